// Engine methods of the incident store. JSON arguments are decoded with the
// interpreter lock held (a decode failure is a ValueError naming the record);
// store failures are IncidentError values mapped in the family's style
// (backend -> Transient, not found -> NotFound, the rest -> Permanent, with
// the display text as message).
#include "ffi/method.hpp"

#include "incident/incident_store.hpp"

namespace {

namespace incident = orvan::incident;

// Builds an ExceptionPlan and throws it as a PlannedError. Because it never returns, decode_arg
// and encode_result can end their catch blocks without a return.
[[noreturn]] void raise(orvan::ExcClass exc, std::string text) {
    orvan::ExceptionPlan plan;
    plan.exc = exc;
    plan.argument = std::move(text);
    throw orvan::ffi::PlannedError(std::move(plan));
}

// For example, bad incident_json raises ValueError("Incident decode: ..."). The record name given
// by the caller starts the message.
template <class T>
T decode_arg(const std::string& text, std::string_view record) {
    try {
        return orvan::json::decode<T>(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(orvan::ExcClass::ValueError, std::string(record) + " decode: " + e.display());
    }
}

// Encoding failures become a RuntimeError named after the record, for example "IncidentListPage
// encode: ...".
template <class T>
std::string encode_result(const T& value, std::string_view what) {
    try {
        return orvan::json::to_json(value);
    } catch (const std::exception& e) {
        raise(orvan::ExcClass::RuntimeError, std::string(what) + " encode: " + e.what());
    }
}

}  // namespace

ORVAN_METHOD(incident_record) {
    const std::string text = call.args().text("incident_json");
    // The incident is decoded before the lock is released. It is then moved into the store call,
    // so it must not be read after the blocking call.
    incident::Incident in = decode_arg<incident::Incident>(text, "Incident");
    const auto backend = call.engine().backend;
    std::string id = call.blocking(orvan::MapStyle::B,
                                   [&] { return incident::record_incident(backend, std::move(in)); });
    return orvan::ffi::to_py(id);
}
ORVAN_METHOD_DOC(incident_record,
                 "Record an incident with correlation-keyed deduplication: a record that shares a\n"
                 "correlation key with an open or investigating incident of the same tenant and\n"
                 "category bumps that incident's occurrences instead of adding a row.\n"
                 "Returns the incident_id of the row that took the write.");

ORVAN_METHOD(incident_transition) {
    const std::string text = call.args().text("transition_json");
    incident::IncidentTransition t = decode_arg<incident::IncidentTransition>(text, "IncidentTransition");
    const auto backend = call.engine().backend;
    // The store call returns nothing and the method returns None. Invalid transitions surface as
    // IncidentError through style B.
    call.blocking(orvan::MapStyle::B, [&] { incident::transition_state(backend, std::move(t)); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(incident_transition,
                 "State-machine transition of one incident (forward only: open/recurring ->\n"
                 "investigating -> resolved -> closed). resolution_notes are required for\n"
                 "Resolved and Closed targets.");

ORVAN_METHOD(incident_list) {
    const std::string filter_text = call.args().text("filter_json");
    const std::optional<std::string> cursor_text = call.args().opt_text("cursor_json");
    const std::int64_t limit = call.args().i64("limit");
    incident::IncidentFilter filter = decode_arg<incident::IncidentFilter>(filter_text, "IncidentFilter");
    std::optional<incident::IncidentCursor> cursor;
    // Without a cursor, the first page is returned. With one, the listing continues from that
    // cursor.
    if (cursor_text) cursor = decode_arg<incident::IncidentCursor>(*cursor_text, "IncidentCursor");
    const auto backend = call.engine().backend;
    incident::IncidentListPage page = call.blocking(orvan::MapStyle::B, [&] {
        // The filter and cursor are moved into the store call, so they are not used again after
        // this point.
        return incident::list_incidents(backend, std::move(filter), std::move(cursor), limit);
    });
    return orvan::ffi::to_py(encode_result(page, "IncidentListPage"));
}
ORVAN_METHOD_DOC(incident_list,
                 "One page of a tenant's incidents, newest first_seen_at first, as JSON\n"
                 "{\"items\": [...], \"next_cursor\": {...}}; pass next_cursor back for the next page.");

ORVAN_METHOD(incident_correlate) {
    std::string tenant_id = call.args().text("tenant_id");
    std::string key = call.args().text("key");
    const auto backend = call.engine().backend;
    // Both strings are moved into the call. The resulting references are encoded as a JSON array,
    // which is empty when no incident carries the key.
    std::vector<incident::IncidentRef> refs = call.blocking(orvan::MapStyle::B, [&] {
        return incident::correlate(backend, std::move(tenant_id), std::move(key));
    });
    return orvan::ffi::to_py(encode_result(refs, "Vec<IncidentRef>"));
}
ORVAN_METHOD_DOC(incident_correlate,
                 "Every incident of a tenant whose correlation keys contain `key`, most recently\n"
                 "seen first, as a JSON array of {incident_id, severity, category, state, last_seen_at}.");
