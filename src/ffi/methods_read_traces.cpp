// Engine methods of the trace read side: counts and the audit-chain
// aggregate under a trace filter, the trace-summary listing, and the
// summary and detail of one trace.
//
// JSON arguments are decoded while the interpreter lock is held; a decoding
// failure is a ValueError "<Record> decode: <reader text>". Read errors of
// the arms escape as ReadError and are mapped in style A by the trampoline
// (bare token, detail in the "read error" event). A result that cannot be
// written raises RuntimeError "<Record> encode: <text>".
#include "ffi/method.hpp"
#include "ffi/read_method_support.hpp"

#include "store/read/traces.hpp"

namespace {

namespace read = orvan::read;
using orvan::ExcClass;
using orvan::ffi::read_methods::decode_or_value_error;
using orvan::ffi::read_methods::raise;
using orvan::ffi::read_methods::run_arm;

read::TraceFilter filter_arg(orvan::ffi::Call& call, std::string_view prefix) {
    const std::string_view text = call.args().text_view("filter_json");
    return decode_or_value_error(prefix, [&] { return read::parse_trace_filter(text); });
}

}  // namespace

ORVAN_METHOD(count_traces) {
    read::TraceFilter filter = filter_arg(call, "TraceFilter decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::int64_t n = run_arm(call, [&] { return read::count_traces(backend, filter); });
    return orvan::ffi::to_py_int(n);
}
ORVAN_METHOD_DOC(count_traces, "Granular: count distinct trace_id matching filter.");

ORVAN_METHOD(count_overrides) {
    read::TraceFilter filter = filter_arg(call, "TraceFilter decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::int64_t n = run_arm(call, [&] { return read::count_overrides(backend, filter); });
    return orvan::ffi::to_py_int(n);
}
ORVAN_METHOD_DOC(count_overrides, "Granular: count traces where conscience overrode the action.");

ORVAN_METHOD(count_identity_changes) {
    read::TraceFilter filter = filter_arg(call, "TraceFilter decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::int64_t n = run_arm(call, [&] { return read::count_identity_changes(backend, filter); });
    return orvan::ffi::to_py_int(n);
}
ORVAN_METHOD_DOC(count_identity_changes, "Granular: count agent_name changes (identity changes).");

ORVAN_METHOD(aggregate_audit_chain) {
    read::TraceFilter filter = filter_arg(call, "TraceFilter decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::string text = run_arm(call, [&] { return read::aggregate_audit_chain(backend, filter); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(aggregate_audit_chain, "Granular: audit-chain aggregate.\nReturns JSON-encoded `AuditChainAggregate`.");

ORVAN_METHOD(list_trace_summaries) {
    const auto& args = call.args();
    const std::string_view filter_text = args.text_view("filter_json");
    const std::optional<std::string> cursor_text = args.opt_text("cursor_json");
    const std::int64_t limit = args.i64("limit");
    read::TraceFilter filter =
        decode_or_value_error("TraceFilter JSON decode: ", [&] { return read::parse_trace_filter(filter_text); });
    std::optional<read::TraceCursor> cursor;
    if (cursor_text)
        cursor = decode_or_value_error("TraceCursor JSON decode: ",
                                       [&] { return read::parse_trace_cursor(*cursor_text); });
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::string text =
        run_arm(call, [&] { return read::list_trace_summaries(backend, filter, cursor, limit); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(list_trace_summaries,
                 "Paged, filtered trace summaries, newest first.\nReturns JSON-encoded `TraceListPage`.");

ORVAN_METHOD(get_trace_summary) {
    std::string trace_id = call.args().text("trace_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::optional<std::string> text = run_arm(call, [&] { return read::get_trace_summary(backend, trace_id); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(get_trace_summary, "Single-trace summary lookup. Returns JSON-encoded\n`TraceSummary` or `None`.");

ORVAN_METHOD(get_trace_detail) {
    std::string trace_id = call.args().text("trace_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::optional<std::string> text = run_arm(call, [&] { return read::get_trace_detail(backend, trace_id); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(get_trace_detail,
                 "Full trace reconstruction. Returns JSON-encoded `TraceDetail`\nor `None`. Drives "
                 "`/repository/traces/{trace_id}`.");
