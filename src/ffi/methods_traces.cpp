// Engine methods of the trace store: the event page read and the per-agent
// deletion. Store failures surface as RuntimeError with the store error's
// display text.
#include "ffi/method.hpp"

#include "store/traces/traces.hpp"

namespace {

using orvan::ffi::Dict;
using orvan::ffi::Ref;
using orvan::ffi::to_py;
using orvan::ffi::to_py_bool;
using orvan::ffi::to_py_float;
using orvan::ffi::to_py_int;
using orvan::ffi::to_py_uint;
namespace traces = orvan::traces;

// Maps an absent optional to None and a present value to a Python int; used for the two integer
// cost columns.
PyObject* opt_int(const std::optional<std::int64_t>& v) {
    return v ? to_py_int(*v) : orvan::ffi::none();
}

// Builds a fresh dict from one stored event, whose first member is the event id and whose second
// is the row. Each Dict::set takes the value through Ref::check, so a failed conversion ends the
// build by throwing PyErrSet.
PyObject* event_dict(const traces::StoredTraceEvent& pair) {
    const traces::TraceEventRow& r = pair.second;
    std::string payload;
    // A payload that fails to serialize leaves the payload key set to an empty string instead of
    // dropping the event.
    try {
        payload = orvan::json::to_compact(r.payload);
    } catch (const std::exception&) {
        payload.clear();  // an object always writes; keep the entry present regardless
    }
    Dict d;
    d.set("event_id", to_py_int(pair.first));
    d.set("trace_id", to_py(r.trace_id));
    d.set("thought_id", to_py(r.thought_id));
    d.set("task_id", to_py(r.task_id));
    d.set("step_point", to_py(r.step_point));
    // The enum columns event_type and trace_level are sent as their text forms from traces, not as
    // numbers.
    d.set("event_type", to_py(traces::event_type_text(r.event_type)));
    d.set("attempt_index", to_py_uint(r.attempt_index));
    // Timestamps leave as RFC 3339 text with an offset, not as Python datetime objects.
    d.set("ts", to_py(r.ts.to_rfc3339_offset()));
    d.set("agent_name", to_py(r.agent_name));
    d.set("agent_id_hash", to_py(r.agent_id_hash));
    d.set("cognitive_state", to_py(r.cognitive_state));
    d.set("trace_level", to_py(traces::trace_level_text(r.trace_level)));
    d.set("payload", to_py(payload));
    d.set("cost_llm_calls", opt_int(r.cost_llm_calls));
    d.set("cost_tokens", opt_int(r.cost_tokens));
    // cost_usd has no helper like opt_int: it is None when absent and a Python float otherwise.
    d.set("cost_usd", r.cost_usd ? to_py_float(*r.cost_usd) : orvan::ffi::none());
    d.set("signature", to_py(r.signature));
    d.set("signing_key_id", to_py(r.signing_key_id));
    d.set("signature_verified", to_py_bool(r.signature_verified));
    d.set("schema_version", to_py(r.schema_version));
    d.set("pii_scrubbed", to_py_bool(r.pii_scrubbed));
    d.set("agent_role", to_py(r.agent_role));
    d.set("agent_template", to_py(r.agent_template));
    d.set("deployment_domain", to_py(r.deployment_domain));
    d.set("deployment_type", to_py(r.deployment_type));
    d.set("deployment_region", to_py(r.deployment_region));
    d.set("deployment_trust_mode", to_py(r.deployment_trust_mode));
    // release hands the single dict reference to the caller.
    return d.release();
}

}  // namespace

// Reads the page inside call.blocking without a MapStyle, then builds the Python list after it
// returns, so the host objects are made outside the blocking window.
ORVAN_METHOD(fetch_trace_events_page) {
    const auto& args = call.args();
    const std::int64_t after_event_id = args.i64("after_event_id");
    const std::int64_t limit = args.i64("limit");
    const std::optional<std::string> agent_id_hash = args.opt_text("agent_id_hash");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto rows = call.blocking(
        [&] { return traces::fetch_trace_events_page(backend, after_event_id, limit, agent_id_hash); });
    // The list and each item live in Refs until list.release() hands the finished list to the
    // caller.
    Ref list = Ref::check(PyList_New(0));
    for (const auto& pair : rows) {
        // event_dict returns a new reference or null, and Ref::check turns a null into a throw.
        Ref item = Ref::check(event_dict(pair));
        // PyList_Append takes its own reference to the item, so item's Ref still drops one at the
        // end of each iteration. A failed append leaves the Python error set and throws PyErrSet.
        if (PyList_Append(list.get(), item.get()) != 0) throw orvan::ffi::PyErrSet{};
    }
    return list.release();
}
ORVAN_METHOD_DOC(fetch_trace_events_page,
                 "Return up to `limit` stored trace events whose event_id is greater than\n"
                 "`after_event_id`, in ascending event_id order, optionally only those of\n"
                 "one agent (`agent_id_hash`, compared exactly).\n\n"
                 "The engine keeps no cursor: pass the largest \"event_id\" received as the\n"
                 "next `after_event_id`, and stop when a page comes back empty. Rows stored\n"
                 "later have larger ids and appear on later pages.\n\n"
                 "Each event is a dict with 27 keys: event_id, trace_id, thought_id, task_id,\n"
                 "step_point, event_type, attempt_index, ts, agent_name, agent_id_hash,\n"
                 "cognitive_state, trace_level, payload (compact JSON text with sorted\n"
                 "members), cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id,\n"
                 "signature_verified, schema_version, pii_scrubbed, agent_role,\n"
                 "agent_template, deployment_domain, deployment_type, deployment_region and\n"
                 "deployment_trust_mode. Store failures raise RuntimeError.");

// All three arguments are required. signature_key_id selects which of the agent's events go, and
// include_federation_key widens the deletion to the federation rows.
ORVAN_METHOD(delete_traces_for_agent) {
    const auto& args = call.args();
    const std::string agent_id_hash = args.text("agent_id_hash");
    const std::string signature_key_id = args.text("signature_key_id");
    const bool include_federation_key = args.boolean("include_federation_key");
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The whole deletion is one blocking call that yields a DsarDeletionReport of counts and the
    // deletion time.
    const traces::DsarDeletionReport rep = call.blocking([&] {
        return traces::delete_traces_for_agent(backend, agent_id_hash, signature_key_id, include_federation_key);
    });
    Dict d;
    // Every count is unsigned and converted with to_py_uint, so each lands as a non-negative
    // Python int.
    d.set("trace_events_deleted", to_py_uint(rep.trace_events_deleted));
    d.set("trace_llm_calls_deleted", to_py_uint(rep.trace_llm_calls_deleted));
    d.set("federation_keys_deleted", to_py_uint(rep.federation_keys_deleted));
    d.set("federation_attestations_deleted", to_py_uint(rep.federation_attestations_deleted));
    d.set("federation_revocations_deleted", to_py_uint(rep.federation_revocations_deleted));
    // deleted_at is sent as RFC 3339 text with an offset, like the ts of each event.
    d.set("deleted_at", to_py(rep.deleted_at.to_rfc3339_offset()));
    return d.release();
}
ORVAN_METHOD_DOC(delete_traces_for_agent,
                 "Erase one agent's stored traces signed with one key.\n\n"
                 "Deletes the trace_events rows whose agent_id_hash and signing_key_id\n"
                 "match, and the agent's trace_llm_calls rows of the traces those events\n"
                 "belong to, but the calls of LLM_CALL events it keeps (the agent's events\n"
                 "under another key). With include_federation_key=True it also deletes the agent's\n"
                 "federation_keys row of that key id (identity_type 'agent') together with\n"
                 "every attestation and revocation naming the key. Everything runs in one\n"
                 "transaction: either all of it is committed or nothing is. No authority\n"
                 "check is made.\n\n"
                 "Returns a dict: trace_events_deleted, trace_llm_calls_deleted,\n"
                 "federation_keys_deleted, federation_attestations_deleted,\n"
                 "federation_revocations_deleted (ints) and deleted_at (UTC text).\n"
                 "Store failures raise RuntimeError.");
