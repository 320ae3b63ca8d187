/*
 * Answers read-side questions about traces from the PostgreSQL event table: counts and audit-chain
 * totals over a TraceFilter, keyset-paged trace summaries, single summaries, and full trace
 * details. Each statement is a text template whose {} slots are filled by fill(), mostly with the
 * where clause and parameters that build_trace_filter_where derives from the filter, and is run
 * through read_query on a pooled client. A summary is one grouped select of TRACE_SUMMARY_COLUMNS
 * over TRACE_SUMMARY_SOURCE, read back by pg_row_to_trace_summary and written by
 * serialize_trace_summary; the task listing reuses all four. A detail is the summary, then the
 * trace's events, then its LLM calls. The public entry points dispatch on the backend, and their
 * SQLite arms hand off to sqlite_not_implemented.
 */
#include "store/read/traces.hpp"

#include "core/never_destroyed.hpp"
#include "store/traces/detail.hpp"
#include "store/float_sum.hpp"

namespace orvan::read {

namespace {

using store::PgParam;

// Runs a one-row count statement and reads its bigint column `n`.
std::int64_t run_count(const store::PgStore& store, const TraceFilter& filter, std::string_view statement,
                       std::string_view label) {
    // Each count takes its own pooled client. The filter's where text, either "WHERE ..." or
    // empty, fills the statement's single placeholder. A result with any row count other than one
    // is a backend error naming the label.
    store::PgClient client = read_pool_client(store);
    WhereClause where = build_trace_filter_where(filter);
    const std::string sql = fill(statement, {where.text});
    store::PgResult res = read_query(client, label, sql, where.params);
    if (res.size() != 1)
        throw ReadError::backend(std::string(label) + ": expected one row, got " + std::to_string(res.size()));
    return col<std::int64_t>(res[0], "n");
}

// Counts distinct trace ids among the matching events, so a trace counts once if any of its events
// matches.
constexpr std::string_view kCountTracesSql =
    "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM rozerivir.trace_events {}";
// Stored payload texts are read with the conversions of store/float_sum.hpp:
// a value the plain cast would refuse reads as NULL for its figure instead
// of failing the statement (and so every listing that passes over it).
const NeverDestroyed<std::string> kCountOverridesSql("SELECT COUNT(*)::bigint AS n FROM ( SELECT trace_id FROM rozerivir.trace_events {} GROUP BY trace_id HAVING "
    "BOOL_OR( event_type = 'CONSCIENCE_RESULT' AND " + store::pg_payload_bool_sql("action_was_overridden") + " ) ) sub");
// Distinct non-null agent names minus one, never below zero. Names A, B and C give 2; a single
// name or no matching events give 0.
constexpr std::string_view kCountIdentityChangesSql =
    "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM rozerivir.trace_events {}";
// One pass over the matching events counts, separately, those with a sequence number, those with a
// signature and those with an entry hash.
constexpr std::string_view kAuditTotalsSql =
    "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, COUNT(*) FILTER "
    "(WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT "
    "NULL)::bigint AS audit_hashed FROM rozerivir.trace_events {}";
// The successor is taken in numeric: a sequence number at bigint's bound has
// none in bigint.
constexpr std::string_view kAuditGapsSql =
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
    "rozerivir.trace_events {} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) "
    "SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1::numeric";

// The payload members the summary reads, each converted once per event and
// only for its event type, in a lateral subquery `pv` beside each event:
// "pv_<member>". OFFSET 0 keeps the subquery apart (pulled up, each
// conversion would be copied into every aggregate that reads the value).
struct SummaryMember {
    // The payload member read, which also names its pv_ column.
    const char* key;
    // The only event type whose rows convert the member; rows of any other type get NULL.
    const char* event_type;
    char kind;  // 'f' float8, 'i' int4, 'b' boolean
};
// Thirteen members, each read once per event. The summary columns refer to each value by its pv_
// name, not by its position here.
constexpr SummaryMember kSummaryMembers[] = {
    {"thought_depth", "THOUGHT_START", 'i'},
    {"csdma_plausibility_score", "DMA_RESULTS", 'f'},
    {"dsdma_domain_alignment", "DMA_RESULTS", 'f'},
    {"idma_k_eff", "IDMA_RESULT", 'f'},
    {"idma_correlation_risk", "IDMA_RESULT", 'f'},
    {"idma_fragility_flag", "IDMA_RESULT", 'b'},
    {"conscience_passed", "CONSCIENCE_RESULT", 'b'},
    {"action_was_overridden", "CONSCIENCE_RESULT", 'b'},
    {"entropy_passed", "CONSCIENCE_RESULT", 'b'},
    {"coherence_passed", "CONSCIENCE_RESULT", 'b'},
    {"optimization_veto_passed", "CONSCIENCE_RESULT", 'b'},
    {"epistemic_humility_passed", "CONSCIENCE_RESULT", 'b'},
    {"success", "ACTION_RESULT", 'b'},
};

// Each member becomes one CASE item, such as CASE WHEN event_type = 'IDMA_RESULT' THEN <float8
// conversion of payload->>'idma_k_eff'> END AS pv_idma_k_eff. Any kind other than 'f' or 'i' takes
// the boolean conversion. The lateral select has no FROM, so it yields exactly one row per event,
// and the join neither drops nor repeats events.
std::string summary_source() {
    std::string items;
    for (const SummaryMember& m : kSummaryMembers) {
        const std::string text = "payload->>'" + std::string(m.key) + "'";
        const std::string value = m.kind == 'f'   ? store::pg_float8_of_text_sql(text)
                                  : m.kind == 'i' ? store::pg_int4_of_text_sql(text)
                                                  : store::pg_bool_of_text_sql(text);
        if (!items.empty()) items += ", ";
        items += "CASE WHEN event_type = '" + std::string(m.event_type) + "' THEN " + value + " END AS pv_" + m.key;
    }
    return "rozerivir.trace_events CROSS JOIN LATERAL ( SELECT " + items + " OFFSET 0 ) pv";
}

// A mean over the values of a payload member, as three select items: the
// member's split sum ("<key>", "<key>_big") and the number of its values
// ("<key>_n"); payload_mean reads them back.
std::string payload_mean_items(std::string_view key) {
    // For "idma_k_eff" this yields the columns idma_k_eff and idma_k_eff_big, the split sum of
    // pv_idma_k_eff. It also yields idma_k_eff_n, the count of that value's non-null rows.
    const std::string k(key);
    return store::split_sum_sql("pv_" + k, k, k + "_big") + ", COUNT(pv_" + k + ") AS " + k + "_n";
}

// The summary columns, over summary_source(). The four means over payload
// members are selected as split sums and counts (payload_mean_items) and
// joined when a row is read, so that no stored value can make the statement
// overflow.
std::string summary_columns() {
    // The column names here are the ones pg_row_to_trace_summary reads. Per trace, identity
    // columns are taken by MIN, and started_at and completed_at are the first and last event
    // times. The passed flags use BOOL_AND, and the override and fragility flags use BOOL_OR. Both
    // ignore NULLs, so a flag is NULL only when no event of the trace carries it. The cost columns
    // are taken by MAX.
    std::string s;
    s += "MIN(trace_id) AS trace_id, MIN(thought_id) AS thought_id, MIN(task_id) AS task_id, "
         "MIN(agent_id_hash) AS agent_id_hash, MIN(agent_name) AS agent_name, MIN(agent_role) AS agent_role, "
         "MIN(deployment_domain) AS deployment_domain, MIN(deployment_type) AS deployment_type, MIN(ts) AS "
         "started_at, MAX(ts) AS completed_at, MIN(trace_level) AS trace_level, MIN(schema_version) AS "
         "schema_version, BOOL_AND(signature_verified) AS signature_verified, MIN(cognitive_state) AS "
         "cognitive_state, MAX(payload->>'thought_type') FILTER (WHERE event_type = 'THOUGHT_START') AS "
         "thought_type, MAX(pv_thought_depth) AS thought_depth, ";
    s += payload_mean_items("csdma_plausibility_score");
    s += ", ";
    s += payload_mean_items("dsdma_domain_alignment");
    // The text columns such as dsdma_domain read payload directly under an event-type filter, not
    // through pv, because they need no conversion.
    s += ", MAX(payload->>'dsdma_domain') FILTER (WHERE event_type = 'DMA_RESULTS') AS dsdma_domain, ";
    s += payload_mean_items("idma_k_eff");
    s += ", ";
    s += payload_mean_items("idma_correlation_risk");
    s += ", BOOL_OR(pv_idma_fragility_flag) AS idma_fragility_flag, MAX(payload->>'idma_phase') FILTER (WHERE "
         "event_type = 'IDMA_RESULT') AS idma_phase, BOOL_AND(pv_conscience_passed) AS conscience_passed, "
         "BOOL_OR(pv_action_was_overridden) AS action_was_overridden, BOOL_AND(pv_entropy_passed) AS "
         "entropy_passed, BOOL_AND(pv_coherence_passed) AS coherence_passed, BOOL_AND(pv_optimization_veto_passed) "
         "AS optimization_veto_passed, BOOL_AND(pv_epistemic_humility_passed) AS epistemic_humility_passed, "
         "MAX(payload->>'action_executed') FILTER (WHERE event_type = 'ACTION_RESULT') AS selected_action, "
         "BOOL_AND(pv_success) AS action_success, MAX(cost_llm_calls) AS llm_calls, MAX(cost_tokens) AS "
         "tokens_total, MAX(cost_usd) AS cost_usd";
    return s;
}

// One page of the listing in two steps, so that a page never groups the
// whole filtered table:
//  - `page` walks the matching events newest first, from the cursor down,
//    and keeps each event that no earlier matching event of its trace
//    precedes: that event's (ts, trace_id) is the trace's (MIN(ts), trace_id)
//    key, so the first `limit` distinct keys are exactly the page's traces,
//    in page order;
//  - the outer statement aggregates only those traces' matching events.
// The filter conditions are unqualified column comparisons; inside the
// NOT EXISTS they resolve to the inner alias `p`, outside to `e`.
// Placeholders: the filter conditions ("AND c1 AND c2 ..." or empty) in the
// three places, the key-set condition, the limit's parameter, the columns,
// their source.
constexpr std::string_view kListSql =
    "WITH page AS ( SELECT DISTINCT ON (e.ts, e.trace_id) e.trace_id, e.ts FROM rozerivir.trace_events e WHERE TRUE "
    "{} {} AND NOT EXISTS ( SELECT 1 FROM rozerivir.trace_events p WHERE p.trace_id = e.trace_id AND p.ts < e.ts {} "
    ") ORDER BY e.ts DESC, e.trace_id DESC LIMIT {} ) SELECT {} FROM {} WHERE trace_id IN ( "
    "SELECT trace_id FROM page ) {} GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC";
// One trace's row, or zero rows when no event carries the id; callers treat zero rows as an absent
// trace.
constexpr std::string_view kSummarySql = "SELECT {} FROM {} WHERE trace_id = $1 GROUP BY trace_id";

// All events of one trace, oldest first, in the column layout the traces detail reader expects.
const NeverDestroyed<std::string> kDetailEventsSql("SELECT " + traces::detail::pg_page_columns() +
                                                   " FROM rozerivir.trace_events WHERE trace_id = $1 ORDER BY ts ASC");
// The trace's LLM calls, oldest first, read straight from their own table.
constexpr std::string_view kDetailCallsSql =
    "SELECT trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, "
    "ts, duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt, "
    "response_text FROM rozerivir.trace_llm_calls WHERE trace_id = $1 ORDER BY ts ASC";

// The texts the two views below show.
const NeverDestroyed<std::string> kSummaryColumns(summary_columns());
const NeverDestroyed<std::string> kSummarySource(summary_source());

}  // namespace

// Views into the strings above, which stay valid because those strings are never destroyed. The
// task listing builds its per-task trace statement from these two.
const std::string_view TRACE_SUMMARY_COLUMNS = *kSummaryColumns;
const std::string_view TRACE_SUMMARY_SOURCE = *kSummarySource;

// ---------------------------------------------------------------------------
// Counts
// ---------------------------------------------------------------------------

void AuditChainAggregate::write_json(json::Writer& w) const {
    // The four counters as one flat object.
    w.begin_object();
    w.member("audit_total", audit_total);
    w.member("audit_signed", audit_signed);
    w.member("audit_hashed", audit_hashed);
    w.member("gap_count", gap_count);
    w.end_object();
}

std::int64_t pg_count_traces(const store::PgStore& store, const TraceFilter& filter) {
    return run_count(store, filter, kCountTracesSql, "count_traces");
}
std::int64_t pg_count_overrides(const store::PgStore& store, const TraceFilter& filter) {
    return run_count(store, filter, *kCountOverridesSql, "count_overrides");
}
std::int64_t pg_count_identity_changes(const store::PgStore& store, const TraceFilter& filter) {
    return run_count(store, filter, kCountIdentityChangesSql, "count_identity_changes");
}

// Both statements share one client and one where clause. The totals run for any filter.
AuditChainAggregate pg_aggregate_audit_chain_record(const store::PgStore& store, const TraceFilter& filter) {
    store::PgClient client = read_pool_client(store);
    WhereClause where = build_trace_filter_where(filter);
    AuditChainAggregate out;
    {
        store::PgResult res =
            read_query(client, "aggregate_audit_chain totals", fill(kAuditTotalsSql, {where.text}), where.params);
        if (res.size() != 1)
            throw ReadError::backend("aggregate_audit_chain totals: expected one row, got " +
                                     std::to_string(res.size()));
        out.audit_total = col<std::int64_t>(res[0], "audit_total");
        out.audit_signed = col<std::int64_t>(res[0], "audit_signed");
        out.audit_hashed = col<std::int64_t>(res[0], "audit_hashed");
    }
    // Gaps only make sense along one agent's chain.
    if (!filter.agent_id_hash) return out;
    // Without an agent hash, gap_count keeps its default. The statement counts each step between
    // consecutive ordered sequence numbers that skips at least one value: 1, 2, 5, 6, 9 give 2
    // gaps, and a repeated number is not a gap.
    store::PgResult res =
        read_query(client, "aggregate_audit_chain gaps", fill(kAuditGapsSql, {where.text}), where.params);
    if (res.size() != 1)
        throw ReadError::backend("aggregate_audit_chain gaps: expected one row, got " + std::to_string(res.size()));
    out.gap_count = col<std::int64_t>(res[0], "gap_count");
    return out;
}

std::string pg_aggregate_audit_chain(const store::PgStore& store, const TraceFilter& filter) {
    AuditChainAggregate agg = pg_aggregate_audit_chain_record(store, filter);
    // Any writer fault is labelled "AuditChainAggregate".
    return encode_result("AuditChainAggregate", [&](json::Writer& w) { agg.write_json(w); });
}

// Each SQLite arm ignores its arguments and passes its text key to sqlite_not_implemented.
void sqlite_count_traces(const store::SqliteStore&, const TraceFilter&) {
    sqlite_not_implemented(sqlite_text::kCountTraces);
}
void sqlite_count_overrides(const store::SqliteStore&, const TraceFilter&) {
    sqlite_not_implemented(sqlite_text::kCountOverrides);
}
void sqlite_count_identity_changes(const store::SqliteStore&, const TraceFilter&) {
    sqlite_not_implemented(sqlite_text::kCountIdentityChanges);
}
void sqlite_aggregate_audit_chain(const store::SqliteStore&, const TraceFilter&) {
    sqlite_not_implemented(sqlite_text::kAggregateAuditChain);
}

std::int64_t count_traces(const store::StoreBackend& backend, const TraceFilter& filter) {
    // The SQLite lambda states its result type so that both arms of dispatch agree on it; the
    // dispatchers below do the same.
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_count_traces(s, filter); },
        [&](const store::SqliteStore& s) -> std::int64_t { sqlite_count_traces(s, filter); });
}
std::int64_t count_overrides(const store::StoreBackend& backend, const TraceFilter& filter) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_count_overrides(s, filter); },
        [&](const store::SqliteStore& s) -> std::int64_t { sqlite_count_overrides(s, filter); });
}
std::int64_t count_identity_changes(const store::StoreBackend& backend, const TraceFilter& filter) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_count_identity_changes(s, filter); },
        [&](const store::SqliteStore& s) -> std::int64_t { sqlite_count_identity_changes(s, filter); });
}
std::string aggregate_audit_chain(const store::StoreBackend& backend, const TraceFilter& filter) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_aggregate_audit_chain(s, filter); },
        [&](const store::SqliteStore& s) -> std::string { sqlite_aggregate_audit_chain(s, filter); });
}

// ---------------------------------------------------------------------------
// Summaries
// ---------------------------------------------------------------------------

namespace {

// The mean selected by payload_mean_items; a mean beyond a double is read as
// infinite and written as null.
std::optional<double> payload_mean(const store::PgRow& row, std::string_view key) {
    // Reads the three columns that payload_mean_items selected under the same key and leaves their
    // combination to split_sum_mean.
    const std::string k(key);
    return store::split_sum_mean(col<std::optional<double>>(row, k.c_str()),
                                 col<std::optional<double>>(row, (k + "_big").c_str()),
                                 col<std::int64_t>(row, (k + "_n").c_str()));
}

}  // namespace

TraceSummary pg_row_to_trace_summary(const store::PgRow& row) {
    TraceSummary s;
    {
        // trace_level is quoted as a JSON string and decoded by TraceLevel's JSON reader. A stored
        // level that reader refuses fails the whole row as a backend error naming the decode.
        const std::string level = col<std::string>(row, "trace_level");
        std::string quoted;
        json::write_compact_string(level, quoted);
        try {
            s.trace_level = json::decode<TraceLevel>(quoted);
        } catch (const json::DecodeError& e) {
            throw ReadError::backend(std::string("trace_level decode: ") + e.what());
        }
    }
    s.trace_id = col<std::string>(row, "trace_id");
    s.thought_id = col<std::string>(row, "thought_id");
    s.task_id = col<std::optional<std::string>>(row, "task_id");
    s.agent_id_hash = col<std::string>(row, "agent_id_hash");
    s.agent_name = col<std::optional<std::string>>(row, "agent_name");
    s.agent_role = col<std::optional<std::string>>(row, "agent_role");
    s.deployment_domain = col<std::optional<std::string>>(row, "deployment_domain");
    s.deployment_type = col<std::optional<std::string>>(row, "deployment_type");
    s.started_at = col<Instant>(row, "started_at");
    s.completed_at = col<Instant>(row, "completed_at");
    s.schema_version = col<std::string>(row, "schema_version");
    // BOOL_AND gives NULL when no event has a value, and that reads as unverified.
    s.signature_verified = col<std::optional<bool>>(row, "signature_verified").value_or(false);
    s.cognitive_state = col<std::optional<std::string>>(row, "cognitive_state");
    s.thought_type = col<std::optional<std::string>>(row, "thought_type");
    s.thought_depth = col<std::optional<std::int32_t>>(row, "thought_depth");
    s.csdma_plausibility_score = payload_mean(row, "csdma_plausibility_score");
    s.dsdma_domain_alignment = payload_mean(row, "dsdma_domain_alignment");
    s.dsdma_domain = col<std::optional<std::string>>(row, "dsdma_domain");
    s.idma_k_eff = payload_mean(row, "idma_k_eff");
    s.idma_correlation_risk = payload_mean(row, "idma_correlation_risk");
    s.idma_fragility_flag = col<std::optional<bool>>(row, "idma_fragility_flag");
    s.idma_phase = col<std::optional<std::string>>(row, "idma_phase");
    s.conscience_passed = col<std::optional<bool>>(row, "conscience_passed");
    s.action_was_overridden = col<std::optional<bool>>(row, "action_was_overridden");
    s.entropy_passed = col<std::optional<bool>>(row, "entropy_passed");
    s.coherence_passed = col<std::optional<bool>>(row, "coherence_passed");
    s.optimization_veto_passed = col<std::optional<bool>>(row, "optimization_veto_passed");
    s.epistemic_humility_passed = col<std::optional<bool>>(row, "epistemic_humility_passed");
    s.selected_action = col<std::optional<std::string>>(row, "selected_action");
    s.action_success = col<std::optional<bool>>(row, "action_success");
    s.llm_calls = col<std::optional<std::int32_t>>(row, "llm_calls");
    s.tokens_total = col<std::optional<std::int32_t>>(row, "tokens_total");
    s.cost_usd = col<std::optional<double>>(row, "cost_usd");
    return s;
}

// Writes every summary field in a fixed order, with absent optionals going through the write_opt_*
// helpers. opt_i32 widens the 32-bit fields for the 64-bit writer.
void serialize_trace_summary(json::Writer& w, const TraceSummary& s) {
    auto opt_i32 = [&](std::string_view name, const std::optional<std::int32_t>& v) {
        write_opt_i64(w, name, v ? std::optional<std::int64_t>(*v) : std::nullopt);
    };
    w.begin_object();
    w.member("trace_id", s.trace_id);
    w.member("thought_id", s.thought_id);
    write_opt_text(w, "task_id", s.task_id);
    w.member("agent_id_hash", s.agent_id_hash);
    write_opt_text(w, "agent_name", s.agent_name);
    write_opt_text(w, "agent_role", s.agent_role);
    write_opt_text(w, "deployment_domain", s.deployment_domain);
    write_opt_text(w, "deployment_type", s.deployment_type);
    write_instant_member(w, "started_at", s.started_at);
    write_instant_member(w, "completed_at", s.completed_at);
    w.key("trace_level").string(name_of(s.trace_level));
    w.member("schema_version", s.schema_version);
    w.member("signature_verified", s.signature_verified);
    write_opt_text(w, "cognitive_state", s.cognitive_state);
    write_opt_text(w, "thought_type", s.thought_type);
    opt_i32("thought_depth", s.thought_depth);
    write_opt_f64(w, "csdma_plausibility_score", s.csdma_plausibility_score);
    write_opt_f64(w, "dsdma_domain_alignment", s.dsdma_domain_alignment);
    write_opt_text(w, "dsdma_domain", s.dsdma_domain);
    write_opt_f64(w, "idma_k_eff", s.idma_k_eff);
    write_opt_f64(w, "idma_correlation_risk", s.idma_correlation_risk);
    write_opt_bool(w, "idma_fragility_flag", s.idma_fragility_flag);
    write_opt_text(w, "idma_phase", s.idma_phase);
    write_opt_bool(w, "conscience_passed", s.conscience_passed);
    write_opt_bool(w, "action_was_overridden", s.action_was_overridden);
    write_opt_bool(w, "entropy_passed", s.entropy_passed);
    write_opt_bool(w, "coherence_passed", s.coherence_passed);
    write_opt_bool(w, "optimization_veto_passed", s.optimization_veto_passed);
    write_opt_bool(w, "epistemic_humility_passed", s.epistemic_humility_passed);
    write_opt_text(w, "selected_action", s.selected_action);
    write_opt_bool(w, "action_success", s.action_success);
    opt_i32("llm_calls", s.llm_calls);
    opt_i32("tokens_total", s.tokens_total);
    write_opt_f64(w, "cost_usd", s.cost_usd);
    w.end_object();
}

// The same three members that parse_trace_cursor reads back.
void TraceCursor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    write_instant_member(w, "last_started_at", last_started_at);
    w.member("last_trace_id", last_trace_id);
    w.end_object();
}

TraceCursor parse_trace_cursor(std::string_view text) { return json::decode<TraceCursor>(text); }

void TraceListPage::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("items").begin_array();
    for (const auto& s : items) serialize_trace_summary(w, s);
    w.end_array();
    w.key("next_cursor");
    // next_cursor is null when the page came back short.
    if (next_cursor)
        next_cursor->write_json(w);
    else
        w.null();
    w.end_object();
}

TraceListPage pg_list_trace_summaries_page(const store::PgStore& store, const TraceFilter& filter,
                                           const std::optional<TraceCursor>& cursor, std::int64_t limit) {
    // The limit and the cursor version are checked before a client is taken, so bad input costs no
    // connection.
    check_page_limit(limit, kTraceLimitText);
    if (cursor) check_cursor_version(cursor->version, kTraceCursorVersionText);
    store::PgClient client = read_pool_client(store);
    WhereClause where = build_trace_filter_where(filter);
    // "WHERE c1 AND c2" -> " AND c1 AND c2" (the statement supplies WHERE).
    std::string conditions;
    // For example, "WHERE ts >= $1" becomes "AND ts >= $1". An empty where leaves conditions
    // empty, and the page scan then reads WHERE TRUE alone.
    if (!where.text.empty()) conditions = "AND " + where.text.substr(std::string_view("WHERE ").size());
    std::string keyset;
    // Built after the filter's parameters, so any values it binds are numbered after theirs. Only
    // the page scan gets it.
    if (cursor)
        keyset = "AND " + keyset_after(where.params, "e.ts", "e.trace_id", cursor->last_started_at,
                                       {PgParam(cursor->last_trace_id)});
    // Always sent as int8, whatever its magnitude.
    PgParam limit_param(limit);
    limit_param.type = 20;
    where.params.push_back(std::move(limit_param));
    // The limit's placeholder is always the last parameter.
    const std::string n = "$" + std::to_string(where.params.size());
    // The conditions fill the page scan, the NOT EXISTS and the outer aggregate, so each summary
    // covers only its trace's matching events.
    const std::string sql =
        fill(kListSql, {conditions, keyset, conditions, n, TRACE_SUMMARY_COLUMNS, TRACE_SUMMARY_SOURCE, conditions});
    store::PgResult res = read_query(client, "list_trace_summaries", sql, where.params);
    TraceListPage page;
    page.items.reserve(static_cast<std::size_t>(res.size()));
    // Rows already come in page order, started_at then trace_id, both descending.
    for (int i = 0; i < res.size(); ++i) page.items.push_back(pg_row_to_trace_summary(res[i]));
    // A full page gets a cursor at its last summary, which the next call resumes below; a short
    // page ends the listing.
    if (static_cast<std::int64_t>(page.items.size()) == limit) {
        const TraceSummary& last = page.items.back();
        page.next_cursor = TraceCursor{std::string(kCursorVersion), last.started_at, last.trace_id};
    }
    return page;
}

std::string pg_list_trace_summaries(const store::PgStore& store, const TraceFilter& filter,
                                    const std::optional<TraceCursor>& cursor, std::int64_t limit) {
    TraceListPage page = pg_list_trace_summaries_page(store, filter, cursor, limit);
    return encode_result("TraceListPage", [&](json::Writer& w) { page.write_json(w); });
}

// Takes its own client. An unknown id gives no row and so no summary.
std::optional<TraceSummary> pg_get_trace_summary(const store::PgStore& store, const std::string& trace_id) {
    store::PgClient client = read_pool_client(store);
    store::PgResult res =
        read_query(client, "get_trace_summary", fill(kSummarySql, {TRACE_SUMMARY_COLUMNS, TRACE_SUMMARY_SOURCE}),
                   {PgParam(trace_id)});
    if (res.empty()) return std::nullopt;
    return pg_row_to_trace_summary(res[0]);
}

std::optional<std::string> get_trace_summary_pg_arm(const store::PgStore& store, const std::string& trace_id) {
    std::optional<TraceSummary> s = pg_get_trace_summary(store, trace_id);
    if (!s) return std::nullopt;
    // Returns nothing when the trace is absent; otherwise returns the summary's JSON.
    return encode_result("TraceSummary", [&](json::Writer& w) { serialize_trace_summary(w, *s); });
}

void sqlite_list_trace_summaries(const store::SqliteStore&, const TraceFilter&, const std::optional<TraceCursor>&,
                                 std::int64_t) {
    sqlite_not_implemented(sqlite_text::kListTraceSummaries);
}
void sqlite_get_trace_summary(const store::SqliteStore&, const std::string&) {
    sqlite_not_implemented(sqlite_text::kGetTraceSummary);
}

std::string list_trace_summaries(const store::StoreBackend& backend, const TraceFilter& filter,
                                 const std::optional<TraceCursor>& cursor, std::int64_t limit) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_list_trace_summaries(s, filter, cursor, limit); },
        [&](const store::SqliteStore& s) -> std::string { sqlite_list_trace_summaries(s, filter, cursor, limit); });
}

std::optional<std::string> get_trace_summary(const store::StoreBackend& backend, const std::string& trace_id) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return get_trace_summary_pg_arm(s, trace_id); },
        [&](const store::SqliteStore& s) -> std::optional<std::string> { sqlite_get_trace_summary(s, trace_id); });
}

// ---------------------------------------------------------------------------
// Detail
// ---------------------------------------------------------------------------

void TraceDetail::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("summary");
    serialize_trace_summary(w, summary);
    w.key("components").begin_array();
    for (const auto& c : components) {
        w.begin_object();
        write_opt_text(w, "step_point", c.step_point);
        traces::write_event_type_str(w, "event_type", c.event_type);
        w.member("attempt_index", c.attempt_index);
        write_instant_member(w, "ts", c.ts);
        // The tree keeps members sorted by name at every level.
        w.key("payload").value(c.payload.is_object() ? c.payload : json::Value::object());
        w.end_object();
    }
    w.end_array();
    traces::write_llm_call_row_json(w, "llm_calls", llm_calls);
    w.key("envelope").begin_object();
    w.member("signature", envelope.signature);
    w.member("signature_key_id", envelope.signature_key_id);
    write_opt_text(w, "original_content_hash", envelope.original_content_hash);
    write_opt_text(w, "scrub_signature", envelope.scrub_signature);
    write_opt_text(w, "scrub_key_id", envelope.scrub_key_id);
    write_instant_member(w, "scrub_timestamp", envelope.scrub_timestamp);
    w.member("pii_scrubbed", envelope.pii_scrubbed);
    w.end_object();
    w.end_object();
}

// The summary comes first, so an unknown trace stops before either detail statement runs. The
// detail statements then run on a second client.
std::optional<TraceDetail> pg_get_trace_detail_record(const store::PgStore& store, const std::string& trace_id) {
    std::optional<TraceSummary> summary = pg_get_trace_summary(store, trace_id);
    if (!summary) return std::nullopt;

    store::PgClient client = read_pool_client(store);
    store::PgResult events = read_query(client, "get_trace_detail components", *kDetailEventsSql, {PgParam(trace_id)});
    // Events can vanish between the summary and this statement, so an empty result is also treated
    // as an absent trace.
    if (events.empty()) return std::nullopt;

    TraceDetail d;
    d.summary = std::move(*summary);
    {
        // The envelope is read from the earliest event only; a NULL pii_scrubbed reads as false.
        const store::PgRow first = events[0];
        d.envelope.signature = col<std::string>(first, "signature");
        d.envelope.signature_key_id = col<std::string>(first, "signing_key_id");
        d.envelope.original_content_hash = col<std::optional<std::string>>(first, "original_content_hash");
        d.envelope.scrub_signature = col<std::optional<std::string>>(first, "scrub_signature");
        d.envelope.scrub_key_id = col<std::optional<std::string>>(first, "scrub_key_id");
        d.envelope.scrub_timestamp = col<std::optional<Instant>>(first, "scrub_timestamp");
        d.envelope.pii_scrubbed = col<std::optional<bool>>(first, "pii_scrubbed").value_or(false);
    }
    d.components.reserve(static_cast<std::size_t>(events.size()));
    for (int i = 0; i < events.size(); ++i) {
        traces::StoredTraceEvent ev;
        try {
            ev = traces::pg_row_to_trace_event_row(events[i]);
        } catch (const StoreError& e) {
            // A row that fails to decode fails the whole detail, carrying the store's message.
            throw ReadError::backend("event row decode: " + e.display());
        }
        TraceDetailComponent c;
        c.step_point = std::move(ev.second.step_point);
        c.event_type = ev.second.event_type;
        c.attempt_index = ev.second.attempt_index;
        c.ts = ev.second.ts;
        c.payload = std::move(ev.second.payload);
        d.components.push_back(std::move(c));
    }

    // The calls are fetched last; a trace with none gets an empty list.
    store::PgResult calls = read_query(client, "get_trace_detail llm_calls", kDetailCallsSql, {PgParam(trace_id)});
    d.llm_calls.reserve(static_cast<std::size_t>(calls.size()));
    for (int i = 0; i < calls.size(); ++i) d.llm_calls.push_back(traces::pg_row_to_llm_call_row(calls[i]));
    return d;
}

std::optional<std::string> pg_get_trace_detail(const store::PgStore& store, const std::string& trace_id) {
    std::optional<TraceDetail> d = pg_get_trace_detail_record(store, trace_id);
    if (!d) return std::nullopt;
    return encode_result("TraceDetail", [&](json::Writer& w) { d->write_json(w); });
}

void sqlite_get_trace_detail(const store::SqliteStore&, const std::string&) {
    sqlite_not_implemented(sqlite_text::kGetTraceDetail);
}

std::optional<std::string> get_trace_detail(const store::StoreBackend& backend, const std::string& trace_id) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_get_trace_detail(s, trace_id); },
        [&](const store::SqliteStore& s) -> std::optional<std::string> { sqlite_get_trace_detail(s, trace_id); });
}

}  // namespace orvan::read
