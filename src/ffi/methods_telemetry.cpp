// Engine methods of telemetry: recording observations, the tenant-scoped
// listing and the period consolidation.  TelemetryError values are mapped in
// style B (backend -> Transient, everything else -> Permanent, the display
// text as message); undecodable arguments raise ValueError.
#include "ffi/method.hpp"
#include "telemetry/telemetry.hpp"

namespace {

namespace tel = orvan::telemetry;
using orvan::ExcClass;
using orvan::MapStyle;

// Same shape as the task methods' helper: the class and text go into an ExceptionPlan that is
// thrown as a PlannedError, and the function never returns.
[[noreturn]] void raise(ExcClass cls, std::string text) {
    orvan::ExceptionPlan plan;
    plan.exc = cls;
    plan.argument = std::move(text);
    throw orvan::ffi::PlannedError(std::move(plan));
}

// Decodes `text` as T, or raises ValueError "{what} decode: {reader's text}".
template <class T>
T decode_arg(const std::string& text, std::string_view what) {
    try {
        return orvan::json::decode<T>(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(ExcClass::ValueError, std::string(what) + " decode: " + e.display());
    }
}

}  // namespace

// The observation is decoded into a const value and passed to record_metric by reference from
// inside the blocking lambda. A decode failure raises ValueError "MetricObservation decode: ..."
// before any store work.
ORVAN_METHOD(telemetry_record_metric) {
    const std::string text = call.args().text("obs_json");
    const auto obs = decode_arg<tel::MetricObservation>(text, "MetricObservation");
    const auto backend = call.engine().backend;
    call.blocking(MapStyle::B, [&] { tel::record_metric(backend, obs); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(telemetry_record_metric,
                 "Record one metric observation (a `MetricObservation` JSON object).\n"
                 "`metric_id` defaults to a fresh UUID and `expires_at` to observed_at + 24h.\n"
                 "Returns None.");

// The whole JSON array is decoded before the store is called, so one malformed element fails the
// call with ValueError and nothing reaches record_metrics_batch.
ORVAN_METHOD(telemetry_record_metrics_batch) {
    const std::string text = call.args().text("obs_json");
    const auto obs = decode_arg<std::vector<tel::MetricObservation>>(text, "Vec<MetricObservation>");
    const auto backend = call.engine().backend;
    // n is unsigned 64-bit and converted with to_py_uint, so counts above the signed range stay
    // exact.
    const std::uint64_t n = call.blocking(MapStyle::B, [&] { return tel::record_metrics_batch(backend, obs); });
    return orvan::ffi::to_py_uint(n);
}
ORVAN_METHOD_DOC(telemetry_record_metrics_batch,
                 "Record a JSON array of metric observations, all or nothing.\n"
                 "Returns the number of rows written.");

// The filter is required and the cursor optional, as in task_list. Unlike the task methods, the
// page is encoded to JSON after the blocking call returns, so an encode exception leaves this
// method directly instead of through a parked error.
ORVAN_METHOD(telemetry_list_metrics) {
    const std::string filter_text = call.args().text("filter_json");
    const std::optional<std::string> cursor_text = call.args().opt_text("cursor_json");
    const std::int64_t limit = call.args().i64("limit");
    const auto filter = decode_arg<tel::MetricFilter>(filter_text, "MetricFilter");
    std::optional<tel::MetricCursor> cursor;
    if (cursor_text) cursor = decode_arg<tel::MetricCursor>(*cursor_text, "MetricCursor");
    const auto backend = call.engine().backend;
    const auto page = call.blocking(MapStyle::B, [&] { return tel::list_metrics(backend, filter, cursor, limit); });
    return orvan::ffi::to_py(orvan::json::to_json(page));
}
ORVAN_METHOD_DOC(telemetry_list_metrics,
                 "Cursor-paged, tenant-scoped metric listing, newest observation first.\n"
                 "`filter_json` must name a non-empty `tenant_id`; `cursor_json` is None for the\n"
                 "first page or a previous page's `next_cursor`; `limit` lies in 1..10000.\n"
                 "Returns the `MetricListPage` JSON text.");

// The request is decoded up front, and the outcome is serialized with
// serialize_consolidation_outcome after the blocking window, as telemetry_list_metrics does with
// its page.
ORVAN_METHOD(telemetry_consolidate_period) {
    const std::string text = call.args().text("req_json");
    const auto req = decode_arg<tel::ConsolidationRequest>(text, "ConsolidationRequest");
    const auto backend = call.engine().backend;
    const auto outcome = call.blocking(MapStyle::B, [&] { return tel::consolidate_period(backend, req); });
    return orvan::ffi::to_py(tel::serialize_consolidation_outcome(outcome));
}
ORVAN_METHOD_DOC(telemetry_consolidate_period,
                 "Roll one tenant's period up into tsdb_summary graph nodes (6-hour rollups by\n"
                 "convention; any period is accepted) under a per-period lock; a lock older than\n"
                 "3600 seconds is taken over. Returns the `ConsolidationOutcome` JSON text.");
