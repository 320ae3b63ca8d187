// Helpers shared by the trace store's source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/traces/traces.hpp"

namespace orvan::traces::detail {

// The event columns a write binds, in bind order (33).
inline constexpr std::string_view kEventInsertColumns =
    "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode";

// The model-call columns a write binds, in bind order (26).
inline constexpr std::string_view kLlmCallInsertColumns =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, "
    "prompt, response_text";

inline constexpr std::string_view kEventDedupColumns =
    "agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts";

// The identity of a model call: the key of its LLM_CALL event row (agent,
// trace, thought, attempt and the event's time; the type is always
// LLM_CALL), so a batch sent again does not store its model calls twice and
// no two events share one call.
inline constexpr std::string_view kLlmCallDedupColumns = "agent_id_hash, trace_id, thought_id, attempt_index, event_ts";

// Set in a PostgreSQL transaction before its first look-up of an event or
// a model call by its identity (a prepared look-up's plan is made then, and
// kept): with sorts priced out, the look-ups, which ask for their rows in
// the order of the identity's last columns, take the one index that gives
// that order, the identity's unique index, whatever the statistics say
// (kEventLookup in writes_pg.cpp). The price put on a sort would also make
// the server compile every such plan to machine code (about 150 ms a
// statement), so that is turned off too.
inline constexpr std::string_view kPgLookupPlanning =
    "SELECT set_config('enable_sort', 'off', true), set_config('jit', 'off', true)";

// The erasure's two statements for the model calls of the traces it erased,
// run in this order after kPgLookupPlanning (deletion.cpp), each with $1 the
// trace ids and $2 the agent: the agent's own calls; the calls stored
// without an agent under the traces left to the agent alone.
extern const std::string_view kPgDeleteCalls;
extern const std::string_view kPgDeleteAgentlessCalls;

// Class key of the per-agent lock between model-call inserts (shared) and
// the per-agent deletion (exclusive), in the two-key advisory lock space of
// PostgreSQL, keyed by hashtext(agent_id_hash). A model-call insert takes it
// before the statement that checks its events are stored, and a deletion
// before it deletes anything: a deletion that comes second finds the calls
// committed, an insert that comes second finds the events gone. A feature
// update takes it too (shared), so it never waits for rows a deletion holds
// while that deletion waits for the rows it updates.
inline constexpr std::int32_t kAgentCallsLockClass = 0x43414C4C;  // "CALL"

// The page read's select list (34 columns, event_id first).
inline constexpr std::string_view kPageColumns =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
    "agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
    "signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
    "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
    "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode";

// kPageColumns as PostgreSQL reads them: the payload is the text kept beside
// the jsonb column where there is one (the scrub signature covers the
// payload as written; jsonb would print some numbers otherwise), else the
// column.
std::string pg_page_columns();

// A 64-bit count as the 32-bit column holds it: values outside the signed
// 32-bit range are stored as NULL rather than failing the batch.
inline std::optional<std::int32_t> int4_count(const std::optional<std::int64_t>& v) {
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// Fails unless the traces of a featured event insert cover its rows exactly
// (StoreError "insert trace_events: the traces cover {} of {} rows").
inline void check_feature_rows(const std::vector<TraceEventRow>& rows, const std::vector<TraceFeatureRows>& traces) {
    std::size_t covered = 0;
    for (const auto& t : traces) covered += t.rows;
    if (covered != rows.size())
        throw StoreError::backend("insert trace_events: the traces cover " + std::to_string(covered) + " of " +
                                  std::to_string(rows.size()) + " rows");
}

// The compact payload text: no white space, members in name order.
std::string payload_text(const json::Value& payload);

// For each of `calls`, the index in `rows` of the LLM_CALL row it came with:
// of the calls and the LLM_CALL rows of one event key, each taken in the
// order given, the k-th call goes with the k-th row. nullopt for a call
// whose key has no row left for it.
std::vector<std::optional<std::size_t>> call_event_rows(const std::vector<TraceEventRow>& rows,
                                                        const std::vector<TraceLlmCallRow>& calls);


}  // namespace orvan::traces::detail
