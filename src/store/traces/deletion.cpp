// Per-agent erasure: one agent's events under one signing key, the agent's
// model calls of their traces (but those of events it keeps) and, on
// request, the agent's key row with every attestation and revocation naming
// it, all in one transaction.
#include <string>

#include "store/pg_decode.hpp"
#include "store/traces/detail.hpp"
#include "store/traces/traces.hpp"

namespace orvan::traces {

using store::PgError;
using store::PgParam;
using store::SqliteError;
using store::SqliteStatement;

namespace detail {

// The model calls of the deleted traces that go with the agent, run once the
// events are deleted: its own, and the rows stored without an agent (before
// calls carried one) under a trace id no other agent has events under. Two
// agents may use one trace id; the other agent's calls stay. So does the call
// of an LLM_CALL event the deletion keeps (the agent's event under another
// signing key): of a call stored without an agent, any kept LLM_CALL event
// of its thought and attempt may be the one it belongs to.
//
// Every check is a probe of an index that stops at the first row it finds,
// never a set the server reads into memory: a subquery set larger than the
// server's hash memory is read again for every call, so its cost would grow
// with calls times rows. With sorts priced out (detail::kPgLookupPlanning,
// set before), each probe asks for the order of the one index that serves
// it, whatever the statistics say.
//
// The agent's own calls: each call's kept event is looked for by the call's
// whole identity through the events' unique index (see kEventLookup in
// writes_pg.cpp), one probe a call whatever else the trace holds at that
// instant.
const std::string_view kPgDeleteCalls =
    "DELETE FROM rozerivir.trace_llm_calls AS c WHERE c.trace_id = ANY($1::text[]) AND c.agent_id_hash = $2 "
    "AND (SELECT 1 FROM rozerivir.trace_events AS e WHERE e.agent_id_hash = c.agent_id_hash AND e.trace_id = "
    "c.trace_id AND e.thought_id = c.thought_id AND e.event_type = 'LLM_CALL' AND (e.attempt_index, e.ts) >= "
    "(c.attempt_index, c.event_ts) AND (e.attempt_index, e.ts) <= (c.attempt_index, c.event_ts) AND e.ts = "
    "c.event_ts ORDER BY e.attempt_index, e.ts LIMIT 1) IS NULL";

// The calls stored without an agent under the erased traces ($1) that are
// left to the agent ($2) alone, but those whose thought and attempt keep an
// LLM_CALL event: one statement for every trace, planned once. The traces
// are chosen first, in a set the statement makes once (an array, so that no
// set is read again a call): of the erased ones, those that hold such a call
// at all, one probe a trace of the calls' identity index, whose first column
// is the agent (so a trace without such calls, the ordinary one, costs that
// probe and nothing more); of those, the ones under which every event left
// is the agent's, one probe a trace of the index of a trace's rows by time,
// which passes over the agent's own rows of that trace (those just deleted
// among them) until it meets another's. The trace is bound as a range of
// (trace, time) pairs that holds its rows alone, so that the order asked for
// is the trace's before the time's, which that index alone gives (a trace
// bound by equality would leave the time's order, which the index of every
// trace's rows by time gives too, walked from its start). The calls are then
// read under those traces through the calls' identity index (a planner that
// knows no rows of the calls may read every call stored without an agent
// there instead, once), and for each
// the kept event is looked for in the events' unique index by the agent
// (every event left there is the agent's), trace, thought and type, and the
// attempt as a range of (attempt, time) pairs (in the same way, so that no
// index of a thought's rows by time serves it), one probe a call.
const std::string_view kPgDeleteAgentlessCalls =
    "DELETE FROM rozerivir.trace_llm_calls AS c WHERE c.agent_id_hash IS NULL AND c.trace_id = ANY(ARRAY(SELECT t "
    "FROM unnest($1::text[]) AS t WHERE CASE WHEN (SELECT 1 FROM rozerivir.trace_llm_calls AS d WHERE "
    "d.agent_id_hash IS NULL AND d.trace_id = t ORDER BY d.agent_id_hash, d.trace_id LIMIT 1) IS NULL THEN false "
    "ELSE (SELECT 1 FROM rozerivir.trace_events AS e WHERE (e.trace_id, e.ts) >= (t, '-infinity'::timestamptz) AND "
    "(e.trace_id, e.ts) <= (t, 'infinity'::timestamptz) AND e.agent_id_hash IS DISTINCT FROM $2 ORDER BY "
    "e.trace_id, e.ts LIMIT 1) IS NULL END)) "
    "AND (SELECT 1 FROM rozerivir.trace_events AS e WHERE e.agent_id_hash = $2 AND e.trace_id = c.trace_id AND "
    "e.thought_id = c.thought_id AND e.event_type = 'LLM_CALL' AND (e.attempt_index, e.ts) >= (c.attempt_index, "
    "'-infinity'::timestamptz) AND (e.attempt_index, e.ts) <= (c.attempt_index, 'infinity'::timestamptz) ORDER BY "
    "e.attempt_index, e.ts LIMIT 1) IS NULL";

}  // namespace detail

namespace {

std::uint64_t count_of(std::int64_t n) { return static_cast<std::uint64_t>(n < 0 ? 0 : n); }

// The same on SQLite, one trace at a time: each kept event is looked up by
// the call's whole identity (the events' unique index serves it, and SQLite
// takes a unique index whose columns are all bound), and the kept events of
// calls stored without an agent are read once per trace.
constexpr std::string_view kSqliteDeleteCalls =
    "DELETE FROM trace_llm_calls AS c WHERE c.trace_id = ?1 AND (c.agent_id_hash = ?2 OR (c.agent_id_hash IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM trace_events WHERE trace_id = ?1 AND agent_id_hash IS NOT ?2))) "
    "AND (c.agent_id_hash IS NULL OR NOT EXISTS (SELECT 1 FROM trace_events AS e WHERE e.agent_id_hash = "
    "c.agent_id_hash AND e.trace_id = ?1 AND e.thought_id = c.thought_id AND e.event_type = 'LLM_CALL' AND "
    "e.attempt_index = c.attempt_index AND e.ts = c.event_ts)) "
    "AND (c.agent_id_hash IS NOT NULL OR (c.thought_id, c.attempt_index) NOT IN (SELECT e.thought_id, "
    "e.attempt_index FROM trace_events AS e WHERE e.trace_id = ?1 AND e.event_type = 'LLM_CALL'))";

template <class F>
auto pg_step(std::string_view step, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string(step) + ": " + e.what());
    }
}

std::vector<std::string> pg_collect_texts(const store::PgResult& result) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(result.size()));
    for (const store::PgRow row : result) out.push_back(store::decode_pg_column_text_at(row, 0));
    return out;
}

std::vector<std::string> collect_text_column_rows(SqliteStatement& st) {
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.row().get<std::string>(0));
    return out;
}

}  // namespace

DsarDeletionReport pg_delete_traces_for_agent(const store::PgStore& store, const std::string& agent_id_hash,
                                              const std::string& signature_key_id, bool include_federation_key) {
    store::PgClient client;
    try {
        client = store.pool->get();
    } catch (const PgError& e) {
        throw store::pool_failure(StoreError::backend(std::string("pool: ") + e.what()), e);
    }
    DsarDeletionReport report;
    std::optional<store::PgTransaction> tx;
    pg_step("begin tx", [&] { tx.emplace(client); });

    // The agent's lock against model-call inserts (see kAgentCallsLockClass),
    // then the events, and the agent's model calls of their traces after
    // them in a statement of its own, which sees every call an insert that
    // held the lock committed and the events the deletion keeps. The trace ids are those of the rows deleted,
    // not of an earlier read that rows stored meanwhile would miss.
    pg_step("lock agent", [&] {
        client.query("SELECT pg_advisory_xact_lock($1::int4, hashtext($2))",
                     {PgParam(detail::kAgentCallsLockClass), PgParam(agent_id_hash)});
    });
    const store::PgResult deleted = pg_step("delete trace_events", [&] {
        return client.query(
            "WITH gone AS (DELETE FROM rozerivir.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2 "
            "RETURNING trace_id) SELECT trace_id, count(*) FROM gone GROUP BY trace_id",
            {PgParam(agent_id_hash), PgParam(signature_key_id)});
    });
    std::vector<std::string> trace_ids;
    trace_ids.reserve(static_cast<std::size_t>(deleted.size()));
    for (const store::PgRow row : deleted) {
        trace_ids.push_back(store::decode_pg_column_text_at(row, 0));
        report.trace_events_deleted += count_of(std::stoll(std::string(row.raw(1))));
    }
    if (!trace_ids.empty()) {
        report.trace_llm_calls_deleted = count_of(pg_step("delete trace_llm_calls", [&] {
            // (No later statement of the transaction sorts.)
            client.query(detail::kPgLookupPlanning, {});
            const PgParam traces(store::pg_array_literal(trace_ids));
            const std::int64_t own = client.execute(detail::kPgDeleteCalls, {traces, PgParam(agent_id_hash)});
            return own + client.execute(detail::kPgDeleteAgentlessCalls, {traces, PgParam(agent_id_hash)});
        }));
    }

    if (include_federation_key) {
        const auto keys = pg_collect_texts(pg_step("collect target_key_ids", [&] {
            return client.query("SELECT key_id FROM rozerivir.federation_keys WHERE identity_type = 'agent' AND "
                                "identity_ref = $1 AND key_id = $2",
                                {PgParam(agent_id_hash), PgParam(signature_key_id)});
        }));
        if (!keys.empty()) {
            const std::vector<PgParam> ids{PgParam(store::pg_array_literal(keys))};
            report.federation_revocations_deleted = count_of(pg_step("delete federation_revocations", [&] {
                return client.execute(
                    "DELETE FROM rozerivir.federation_revocations WHERE revoked_key_id = ANY($1::text[]) OR "
                    "revoking_key_id = ANY($1::text[]) OR scrub_key_id    = ANY($1::text[])",
                    ids);
            }));
            report.federation_attestations_deleted = count_of(pg_step("delete federation_attestations", [&] {
                return client.execute(
                    "DELETE FROM rozerivir.federation_attestations WHERE attesting_key_id = ANY($1::text[]) OR "
                    "attested_key_id  = ANY($1::text[]) OR scrub_key_id     = ANY($1::text[])",
                    ids);
            }));
            report.federation_keys_deleted = count_of(pg_step("delete federation_keys", [&] {
                return client.execute("DELETE FROM rozerivir.federation_keys WHERE key_id = ANY($1::text[])", ids);
            }));
        }
    }
    pg_step("commit dsar tx", [&] { tx->commit(); });
    report.deleted_at = Instant::now();
    return report;
}

DsarDeletionReport sqlite_delete_traces_for_agent(const store::SqliteStore& store, const std::string& agent_id_hash,
                                                  const std::string& signature_key_id, bool include_federation_key) {
    DsarDeletionReport report;
    try {
        // The connection is opened here in a process that has none (after a
        // fork): a store that cannot be opened fails as any statement does.
        store::SqliteGuard guard = store.lock();
        sqlite3* db = guard.db();
        guard.exec("BEGIN IMMEDIATE");  // reads the trace ids, then deletes: take the write lock first
        try {
            std::vector<std::string> trace_ids;
            {
                SqliteStatement st(db,
                                   "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1 AND "
                                   "signing_key_id = ?2");
                st.bind_all(agent_id_hash, signature_key_id);
                trace_ids = collect_text_column_rows(st);
            }
            {
                SqliteStatement st(db, "DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2");
                st.bind_all(agent_id_hash, signature_key_id);
                report.trace_events_deleted = static_cast<std::uint64_t>(st.execute());
            }
            if (!trace_ids.empty()) {
                SqliteStatement st(db, std::string(kSqliteDeleteCalls));
                for (const auto& id : trace_ids) {
                    st.reset();
                    st.bind_all(id, agent_id_hash);
                    report.trace_llm_calls_deleted += static_cast<std::uint64_t>(st.execute());
                }
            }
            if (include_federation_key) {
                std::vector<std::string> keys;
                {
                    SqliteStatement st(db,
                                       "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND "
                                       "identity_ref = ?1 AND key_id = ?2");
                    st.bind_all(agent_id_hash, signature_key_id);
                    keys = collect_text_column_rows(st);
                }
                if (!keys.empty()) {
                    SqliteStatement revocations(db,
                                                "DELETE FROM federation_revocations WHERE revoked_key_id = ?1 OR "
                                                "revoking_key_id = ?1 OR scrub_key_id    = ?1");
                    SqliteStatement attestations(db,
                                                 "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR "
                                                 "attested_key_id  = ?1 OR scrub_key_id     = ?1");
                    SqliteStatement key_rows(db, "DELETE FROM federation_keys WHERE key_id = ?1");
                    for (SqliteStatement* st : {&revocations, &attestations, &key_rows}) {
                        const int n = sqlite3_bind_parameter_count(st->raw());
                        if (n != 1)
                            throw SqliteError("Wrong number of parameters passed to query. Got 1, needed " +
                                              std::to_string(n));
                    }
                    for (const auto& key : keys) {
                        revocations.reset();
                        revocations.bind(1, key);
                        report.federation_revocations_deleted += static_cast<std::uint64_t>(revocations.execute());
                        attestations.reset();
                        attestations.bind(1, key);
                        report.federation_attestations_deleted += static_cast<std::uint64_t>(attestations.execute());
                        key_rows.reset();
                        key_rows.bind(1, key);
                        report.federation_keys_deleted += static_cast<std::uint64_t>(key_rows.execute());
                    }
                }
            }
            guard.exec("COMMIT");
        } catch (...) {
            if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const SqliteError& e) {
        // A key row that names the erased key as its scrub key fails the
        // commit on its foreign key: no retry mends that.
        throw store::sqlite_failure<StoreError>(e, std::string("dsar tx: ") + e.what());
    }
    report.deleted_at = Instant::now();
    return report;
}

DsarDeletionReport delete_traces_for_agent(const store::StoreBackend& backend, const std::string& agent_id_hash,
                                           const std::string& signature_key_id, bool include_federation_key) {
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_delete_traces_for_agent(**pg, agent_id_hash, signature_key_id, include_federation_key);
    return sqlite_delete_traces_for_agent(*std::get<std::shared_ptr<store::SqliteStore>>(backend), agent_id_hash,
                                          signature_key_id, include_federation_key);
}

}  // namespace orvan::traces
