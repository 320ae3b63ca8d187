// Batch writes and the feature update on SQLite: one deferred transaction
// per batch holding the connection, one prepared single-row statement
// executed per row. Also the backend dispatchers of the writes.
#include <string>
#include <utility>

#include "core/never_destroyed.hpp"
#include "store/traces/detail.hpp"
#include "store/traces/traces.hpp"

namespace orvan::traces {

using store::SqliteError;
using store::SqliteGuard;
using store::SqliteNull;
using store::SqliteStatement;

namespace {

std::string placeholders(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) s += ", ";
        s += "?" + std::to_string(i);
    }
    return s;
}

const std::string& event_insert_sql() {
    static const NeverDestroyed<std::string> sql("INSERT INTO trace_events (" + std::string(detail::kEventInsertColumns) +
                                   ") VALUES (" + placeholders(33) + ") ON CONFLICT (" +
                                   std::string(detail::kEventDedupColumns) + ") DO NOTHING");
    return *sql;
}

const std::string& event_insert_with_features_sql() {
    static const NeverDestroyed<std::string> sql("INSERT INTO trace_events (" + std::string(detail::kEventInsertColumns) +
                                   ", extracted_features) VALUES (" + placeholders(34) + ") ON CONFLICT (" +
                                   std::string(detail::kEventDedupColumns) + ") DO NOTHING");
    return *sql;
}

// A call is stored only while its LLM_CALL event is (checked inside the
// insert's transaction, which holds the database's write lock), and once
// per event. `alike`: only beside an event row of the same bytes as the one
// it came with, its payload text ?29 and its task (?3), whoever stored it.
std::string llm_insert_sql(bool alike) {
    return "INSERT INTO trace_llm_calls (" + std::string(detail::kLlmCallInsertColumns) +
           ", agent_id_hash, event_ts) SELECT " + placeholders(28) +
           " WHERE EXISTS (SELECT 1 FROM trace_events WHERE agent_id_hash = ?27 AND trace_id = ?1 AND "
           "thought_id = ?2 AND event_type = 'LLM_CALL' AND attempt_index = ?7 AND ts = ?28" +
           (alike ? " AND payload = ?29 AND task_id IS ?3" : "") + ") ON CONFLICT (" +
           std::string(detail::kLlmCallDedupColumns) + ") DO NOTHING";
}

const std::string& llm_insert_stored_sql() {
    static const NeverDestroyed<std::string> sql(llm_insert_sql(false));
    return *sql;
}

const std::string& llm_insert_alike_sql() {
    static const NeverDestroyed<std::string> sql(llm_insert_sql(true));
    return *sql;
}

// Whether a model call is stored under the identity ?1 .. ?5 (a probe of the
// calls' unique index).
constexpr std::string_view kStoredCallSql =
    "SELECT 1 FROM trace_llm_calls WHERE agent_id_hash = ?1 AND trace_id = ?2 AND thought_id = ?3 AND "
    "attempt_index = ?4 AND event_ts = ?5";

// Binds the 28 values of `r` to ?1 .. ?28.
void bind_llm_call_row(SqliteStatement& st, const TraceLlmCallRow& r) {
    st.reset();
    st.bind_all(r.trace_id, r.thought_id, r.task_id, r.parent_event_id, event_type_text(r.parent_event_type),
                static_cast<std::int64_t>(r.parent_attempt_index), static_cast<std::int64_t>(r.attempt_index),
                r.ts.to_rfc3339_offset(), r.duration_ms, r.handler_name, r.service_name, r.model, r.base_url,
                r.response_model, r.prompt_tokens, r.completion_tokens, r.prompt_bytes, r.completion_bytes,
                r.cost_usd, llm_call_status_name(r.status), r.error_class, r.attempt_count, r.retry_count,
                r.prompt_hash, r.prompt, r.response_text, r.agent_id_hash, r.event_ts.to_rfc3339_offset());
}

std::optional<std::string> opt_ts_text(const std::optional<Instant>& t) {
    if (!t) return std::nullopt;
    return t->to_rfc3339_offset();
}

// Runs `body` between "BEGIN IMMEDIATE" and "COMMIT" on the guarded
// connection: the write lock is taken first, waiting out another writer,
// since a transaction that has read cannot take it once another connection
// has written. On any failure after BEGIN (COMMIT included) the transaction
// is rolled back when still open, ignoring the rollback's own failure.
template <class F>
auto in_write_tx(const SqliteGuard& guard, F&& body) -> decltype(body()) {
    guard.exec("BEGIN IMMEDIATE");
    try {
        auto result = body();
        guard.exec("COMMIT");
        return result;
    } catch (...) {
        if (sqlite3_get_autocommit(guard.db()) == 0) sqlite3_exec(guard.db(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace

// Binds the 33 event columns of `r` to ?1 .. ?33 (`payload` is scratch
// space; `ts` receives the text of the row's time).
void bind_event_row(SqliteStatement& st, const TraceEventRow& r, std::string& payload, std::string& ts) {
    const AuditColumns audit = derive_audit_columns(r);
    ts = r.ts.to_rfc3339_offset();
    payload.clear();
    payload.reserve(128);
    json::write_compact(r.payload, payload);
    st.reset();
    st.bind_all(r.trace_id, r.thought_id, r.task_id, r.step_point, event_type_text(r.event_type),
                static_cast<std::int64_t>(r.attempt_index), ts, r.agent_name, r.agent_id_hash,
                r.cognitive_state, trace_level_text(r.trace_level), payload, detail::int4_count(r.cost_llm_calls),
                detail::int4_count(r.cost_tokens), r.cost_usd, r.signature, r.signing_key_id, r.signature_verified,
                r.schema_version, r.pii_scrubbed, audit.audit_sequence_number, audit.audit_entry_hash,
                audit.audit_signature, r.original_content_hash, r.scrub_signature, r.scrub_key_id,
                opt_ts_text(r.scrub_timestamp), r.agent_role, r.agent_template, r.deployment_domain,
                r.deployment_type, r.deployment_region, r.deployment_trust_mode);
}

std::uint64_t sqlite_insert_trace_events_blocking(const store::SqliteStore& store,
                                                  const std::vector<TraceEventRow>& rows) {
    SqliteGuard guard = store.lock();
    return in_write_tx(guard, [&] {
        std::uint64_t count = 0;
        SqliteStatement st(guard.db(), event_insert_sql());
        std::string payload, ts;
        for (const TraceEventRow& r : rows) {
            bind_event_row(st, r, payload, ts);
            count += static_cast<std::uint64_t>(st.execute());
        }
        return count;
    });
}

FeatureRowsInsert sqlite_insert_trace_events_with_features(const store::SqliteStore& store,
                                                           const FeatureRowsSource& next) {
    FeatureRowsInsert out;
    std::uint64_t inserted = 0;
    std::size_t offered = 0;
    std::string_view table = "trace_events";
    try {
        SqliteGuard guard = store.lock();
        inserted = in_write_tx(guard, [&] {
            std::uint64_t count = 0;
            SqliteStatement st(guard.db(), event_insert_with_features_sql());
            // The model calls of the LLM_CALL rows, each stored beside its
            // event row when this transaction stored that row or it holds the
            // same bytes (a batch sent again stores the calls the store lost).
            // A row this transaction stored takes its call without a look at
            // its data; another's only when its identity has no call stored,
            // so a batch sent again costs one probe a call.
            std::optional<SqliteStatement> calls, alike, stored_call;
            // Per row of the part: the text of an LLM_CALL row's time, which
            // the probe of its call binds.
            std::vector<std::string> call_row_ts;
            std::vector<char> written;
            // Rows of the same trace, thought and agent stored before (by an
            // earlier batch or earlier in this one) keep receiving the latest
            // features: the caller refreshes those traces afterwards.
            SqliteStatement probe(guard.db(),
                                  "SELECT 1 FROM trace_events WHERE agent_id_hash = ?1 AND trace_id = ?2 "
                                  "AND thought_id = ?3 LIMIT 1");
            std::string payload, ts;
            std::size_t traces_before = 0;
            while (const std::optional<FeatureRowsPart> part = next()) {
                const std::vector<TraceEventRow>& rows = *part->rows;
                const std::vector<TraceFeatureRows>& traces = *part->traces;
                detail::check_feature_rows(rows, traces);
                std::size_t row = 0;
                written.assign(rows.size(), 0);
                call_row_ts.assign(part->calls && !part->calls->empty() ? rows.size() : 0, std::string());
                for (std::size_t i = 0; i < traces.size(); ++i) {
                    const TraceFeatureRows& t = traces[i];
                    probe.reset();
                    probe.bind_all(t.agent_id_hash, t.trace_id, t.thought_id);
                    if (probe.step()) out.stored_before.push_back(traces_before + i);
                    for (std::size_t k = 0; k < t.rows; ++k, ++row) {
                        bind_event_row(st, rows[row], payload, ts);
                        st.bind(34, t.features);
                        written[row] = st.execute() > 0;
                        if (!call_row_ts.empty() && rows[row].event_type == ReasoningEventType::LlmCall)
                            call_row_ts[row] = std::move(ts);
                        count += static_cast<std::uint64_t>(written[row]);
                    }
                }
                traces_before += traces.size();
                offered += rows.size();
                if (part->calls && !part->calls->empty()) {
                    table = "trace_llm_calls";
                    const auto event_rows = detail::call_event_rows(rows, *part->calls);
                    for (std::size_t c = 0; c < event_rows.size(); ++c) {
                        if (!event_rows[c]) continue;
                        const TraceLlmCallRow& r = (*part->calls)[c];
                        if (written[*event_rows[c]]) {
                            if (!calls) calls.emplace(guard.db(), llm_insert_stored_sql());
                            bind_llm_call_row(*calls, r);
                            out.calls_inserted += static_cast<std::uint64_t>(calls->execute());
                            continue;
                        }
                        if (!stored_call) stored_call.emplace(guard.db(), std::string(kStoredCallSql));
                        // The event row's time as bound, when the call's is the
                        // same instant (it may differ below a microsecond).
                        const std::string* event_ts = &call_row_ts[*event_rows[c]];
                        std::string formatted;
                        if (event_ts->empty() || rows[*event_rows[c]].ts != r.event_ts) {
                            formatted = r.event_ts.to_rfc3339_offset();
                            event_ts = &formatted;
                        }
                        stored_call->reset();
                        stored_call->bind_all(r.agent_id_hash, r.trace_id, r.thought_id,
                                              static_cast<std::int64_t>(r.attempt_index), *event_ts);
                        if (stored_call->step()) continue;
                        if (!alike) alike.emplace(guard.db(), llm_insert_alike_sql());
                        bind_llm_call_row(*alike, r);
                        alike->bind(29, detail::payload_text(rows[*event_rows[c]].payload));
                        out.calls_inserted += static_cast<std::uint64_t>(alike->execute());
                    }
                    table = "trace_events";
                }
            }
            return count;
        });
    } catch (const SqliteError& e) {
        throw StoreError::backend("insert " + std::string(table) + ": " + e.what());
    }
    out.counts = {inserted, offered > inserted ? offered - inserted : 0};
    return out;
}

FeatureRowsInsert sqlite_insert_trace_events_with_features(const store::SqliteStore& store,
                                                           const std::vector<TraceEventRow>& rows,
                                                           const std::vector<TraceFeatureRows>& traces) {
    bool given = false;
    return sqlite_insert_trace_events_with_features(store, [&]() -> std::optional<FeatureRowsPart> {
        if (std::exchange(given, true)) return std::nullopt;
        // The SQLite insert only reads the rows it is given.
        return FeatureRowsPart{const_cast<std::vector<TraceEventRow>*>(&rows), &traces};
    });
}

std::uint64_t sqlite_insert_llm_calls_blocking(const store::SqliteStore& store,
                                               const std::vector<TraceLlmCallRow>& rows) {
    SqliteGuard guard = store.lock();
    return in_write_tx(guard, [&] {
        std::uint64_t count = 0;
        SqliteStatement st(guard.db(), llm_insert_stored_sql());
        for (const TraceLlmCallRow& r : rows) {
            bind_llm_call_row(st, r);
            count += static_cast<std::uint64_t>(st.execute());
        }
        return count;
    });
}

EventInsertCounts sqlite_insert_trace_events(const store::SqliteStore& store, const std::vector<TraceEventRow>& rows) {
    std::uint64_t inserted = 0;
    try {
        inserted = sqlite_insert_trace_events_blocking(store, rows);
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("insert trace_events: ") + e.what());
    }
    return {inserted, rows.size() > inserted ? rows.size() - inserted : 0};
}

std::uint64_t sqlite_insert_llm_calls(const store::SqliteStore& store, const std::vector<TraceLlmCallRow>& rows) {
    try {
        return sqlite_insert_llm_calls_blocking(store, rows);
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("insert trace_llm_calls: ") + e.what());
    }
}

std::uint64_t sqlite_update_features_batch(const store::SqliteStore& store, const std::vector<FeatureUpdate>& entries) {
    if (entries.empty()) return 0;
    try {
        SqliteGuard guard = store.lock();
        return in_write_tx(guard, [&] {
            std::uint64_t count = 0;
            // Rows that already hold the same features are not written again.
            SqliteStatement st(guard.db(),
                               "UPDATE trace_events SET extracted_features = ?1 "
                               "WHERE trace_id = ?2 AND thought_id = ?3 AND agent_id_hash = ?4 "
                               "AND extracted_features IS NOT ?1");
            for (const FeatureUpdate& e : entries) {
                st.reset();
                st.bind_all(json::to_compact(e.features), e.trace_id, e.thought_id, e.agent_id_hash);
                count += static_cast<std::uint64_t>(st.execute());
            }
            return count;
        });
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("update_features_batch: ") + e.what());
    }
}

// ------------------------------------------------------------ dispatchers

EventInsertCounts insert_trace_events(const store::StoreBackend& backend, const std::vector<TraceEventRow>& rows) {
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_insert_trace_events(**pg, rows);
    return sqlite_insert_trace_events(*std::get<std::shared_ptr<store::SqliteStore>>(backend), rows);
}

std::uint64_t insert_model_calls(const store::StoreBackend& backend, const std::vector<TraceLlmCallRow>& rows) {
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_insert_llm_calls(**pg, rows);
    return sqlite_insert_llm_calls(*std::get<std::shared_ptr<store::SqliteStore>>(backend), rows);
}

std::uint64_t update_features_batch(const store::StoreBackend& backend, const std::vector<FeatureUpdate>& entries) {
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_update_features_batch(**pg, entries);
    return sqlite_update_features_batch(*std::get<std::shared_ptr<store::SqliteStore>>(backend), entries);
}

}  // namespace orvan::traces
