// Per-agent deletion on both backends.
#include <sstream>
#include <tuple>

#include "store/traces/detail.hpp"
#include "trace_fixture.hpp"

namespace orvan::traces::testing {
namespace {

class TraceDeletion : public TraceStoreTest {
protected:
    TraceEventRow ev(const std::string& trace, const std::string& agent, const std::string& key) {
        auto r = make_event(trace, "th-" + agent + key, agent);
        r.signing_key_id = key;
        return r;
    }

    // A directory key row (columns other writers own, filled minimally).
    void add_key(const std::string& key_id, const std::string& identity_type, const std::string& identity_ref,
                 const std::string& scrub_key_id) {
        const std::string ts = pg() ? "now()" : "'2024-01-01T00:00:00+00:00'";
        exec("INSERT INTO " + t("federation_keys") +
             " (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
             "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
             "scrub_timestamp, persist_row_hash) VALUES ('" + key_id + "', 'pk', 'hybrid', '" + identity_type +
             "', '" + identity_ref + "', " + ts + ", '{}', " + (pg() ? "'\\x00'" : "X'00'") + ", 'sig', '" +
             scrub_key_id + "', " + ts + ", 'h')");
    }
    void add_attestation(const std::string& id, const std::string& by, const std::string& about,
                         const std::string& scrub) {
        const std::string ts = pg() ? "now()" : "'2024-01-01T00:00:00+00:00'";
        const std::string rid = pg() ? "gen_random_uuid()" : "'" + id + "'";
        exec("INSERT INTO " + t("federation_attestations") +
             " (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, "
             "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
             "scrub_timestamp, persist_row_hash) VALUES (" + rid + ", '" + by + "', '" + about + "', 'vouch', " +
             ts + ", '{}', " + (pg() ? "'\\x00'" : "X'00'") + ", 'sig', '" + scrub + "', " + ts + ", 'h')");
    }
    void add_revocation(const std::string& id, const std::string& revoked, const std::string& by,
                        const std::string& scrub) {
        const std::string ts = pg() ? "now()" : "'2024-01-01T00:00:00+00:00'";
        const std::string rid = pg() ? "gen_random_uuid()" : "'" + id + "'";
        exec("INSERT INTO " + t("federation_revocations") +
             " (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
             "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
             "VALUES (" + rid + ", '" + revoked + "', '" + by + "', " + ts + ", " + ts + ", '{}', " +
             (pg() ? "'\\x00'" : "X'00'") + ", 'sig', '" + scrub + "', " + ts + ", 'h')");
    }

    DsarDeletionReport erase(const std::string& agent, const std::string& key, bool fed = false) {
        return delete_traces_for_agent(backend_, agent, key, fed);
    }
};

TEST_P(TraceDeletion, DeletesOnlyTheAgentsEventsUnderTheKeyAndTheirTracesModelCalls) {
    insert_trace_events(backend_, {ev("t1", "a", "k"), ev("t1", "a", "k2"), ev("t1", "b", "k"), ev("t2", "a", "k"),
                                   ev("t3", "b", "k")});
    for (const auto& [trace, thought, agent] : {std::tuple{"t1", "x", "a"}, {"t1", "y", "b"}, {"t1", "z", ""},
                                                {"t2", "x", "a"}, {"t2", "y", ""}, {"t3", "x", ""}})
        put_call(trace, thought, agent);
    const Instant before = Instant::now();
    auto rep = erase("a", "k");
    EXPECT_EQ(rep.trace_events_deleted, 2u);
    // The agent's calls of t1 and t2, and t2's call without an agent (no
    // other agent has events under t2; b has under t1).
    EXPECT_EQ(rep.trace_llm_calls_deleted, 3u);
    EXPECT_EQ(rep.federation_keys_deleted + rep.federation_attestations_deleted + rep.federation_revocations_deleted,
              0u);
    EXPECT_GE(rep.deleted_at, before);
    EXPECT_EQ(count("trace_events"), 3);  // a/k2, b/k on t1, b/k on t3
    EXPECT_EQ(column("SELECT thought_id FROM " + t("trace_llm_calls") + " WHERE trace_id = 't1' ORDER BY thought_id"),
              (std::vector<std::optional<std::string>>{"y", "z"}));
    EXPECT_EQ(count("trace_llm_calls"), 3);

    auto again = erase("a", "k");
    EXPECT_EQ(again.trace_events_deleted + again.trace_llm_calls_deleted, 0u);
    EXPECT_EQ(erase("", "").trace_events_deleted, 0u);
}

// Ingest's model-call step coming after a deletion removed the events it
// committed (the order a deletion racing ingest can take) stores nothing.
// On a new PostgreSQL store, whose planner knows no statistics, with the
// LLM_CALL rows of 40 thoughts of one trace and two agents at one instant:
// the erasure looks each call's kept event up by its whole identity in the
// events' unique index, never through an index that walks the rows of the
// trace, an agent or a type at that instant.
TEST_P(TraceDeletion, KeptEventsAreLookedUpByTheirWholeIdentityOnANewStore) {
    if (!pg()) GTEST_SKIP() << "the plans are PostgreSQL's";
    std::vector<TraceLlmCallRow> calls;
    for (const char* agent : {"a", "b"})
        for (int k = 0; k < 40; ++k)
            for (std::uint32_t attempt = 0; attempt < 5; ++attempt) {
                auto c = make_call("t1", "th-" + std::to_string(k), agent);
                c.attempt_index = attempt;
                calls.push_back(c);
            }
    insert_calls_with_events(calls);
    std::string plan;
    {
        // (The connection goes back to the pool before the erasure takes one.)
        auto client = store::pg_pool_get(*pg_);
        client.batch_execute("BEGIN");
        client.query(detail::kPgLookupPlanning, {});
        for (const store::PgRow line : client.query("EXPLAIN " + std::string(detail::kPgDeleteCalls),
                                                    {store::PgParam("{t1}"), store::PgParam("a")}))
            plan += std::string(line.raw(0)) + "\n";
        client.batch_execute("ROLLBACK");
    }
    SCOPED_TRACE(plan);
    std::size_t lookups = 0;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" on trace_events ") == std::string::npos || line.find("Scan using trace_events_dedup ") ==
                                                                          std::string::npos)
            continue;
        ++lookups;
        std::string cond;
        std::getline(lines, cond);
        for (const char* column : {"(agent_id_hash = c.agent_id_hash)", "(trace_id = c.trace_id)",
                                   "(thought_id = c.thought_id)", "(event_type = ", "ROW(attempt_index, ts) >= ",
                                   "ROW(attempt_index, ts) <= "})
            EXPECT_NE(cond.find(column), std::string::npos) << cond;
    }
    EXPECT_EQ(lookups, 1u);
    EXPECT_EQ(plan.find("trace_events_agent_hash_ts"), std::string::npos);
    EXPECT_EQ(plan.find("trace_events_type_ts"), std::string::npos);
    EXPECT_EQ(plan.find("trace_events_journey"), std::string::npos);
    EXPECT_EQ(erase("a", "key-1").trace_llm_calls_deleted, 200u);
    EXPECT_EQ(count("trace_llm_calls"), 200);
}

// Calls stored without an agent under traces that other agents fill with
// thousands of rows, the server's hash memory at its least, its statistics
// knowing no rows and then every row: each check of the erasure's
// statements is a probe of the events' indexes, never a set of rows held in
// memory, which past that memory the server would read again for every
// call; and the calls stored without an agent are read, for all the traces
// in one statement, through the calls' identity index by the missing agent
// and the trace, never by walking every call of the traces.
TEST_P(TraceDeletion, ErasureChecksProbeIndexesWhateverTheServersMemory) {
    if (!pg()) GTEST_SKIP() << "the plans are PostgreSQL's";
    std::vector<TraceLlmCallRow> calls;
    for (const char* trace : {"t0", "t1", "t9"}) calls.push_back(make_call(trace, "th-a", "a"));
    insert_calls_with_events(calls);
    for (int k = 0; k < 30; ++k) put_call(k % 3 == 2 ? "t9" : "t" + std::to_string(k % 3), "th-" + std::to_string(k));
    exec("INSERT INTO rozerivir.trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
         "trace_level, payload, signing_key_id, signature_verified, pii_scrubbed) SELECT 't' || (n % 2), 'th-' || "
         "n, 'LLM_CALL', 0, '2024-01-01T12:00:00+00:00', 'b' || n, 'detailed', '{}', 'k', true, false FROM "
         "generate_series(1, 20000) AS n");
    for (const char* statistics : {"", "ANALYZE rozerivir.trace_events; ANALYZE rozerivir.trace_llm_calls"}) {
        if (*statistics) exec(statistics);
        std::string plans[2];
        {
            auto client = store::pg_pool_get(*pg_);
            client.batch_execute("BEGIN; SET LOCAL work_mem = '64kB'");
            client.query(detail::kPgLookupPlanning, {});
            for (int k = 0; k < 2; ++k)
                for (const store::PgRow line :
                     client.query("EXPLAIN " + std::string(k == 0 ? detail::kPgDeleteCalls
                                                                  : detail::kPgDeleteAgentlessCalls),
                                  {store::PgParam("{t0,t1,t9}"), store::PgParam("a")}))
                    plans[k] += std::string(line.raw(0)) + "\n";
            client.batch_execute("ROLLBACK");
        }
        SCOPED_TRACE(plans[0] + plans[1]);
        for (int k = 0; k < 2; ++k) {
            std::istringstream lines(plans[k]);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_EQ(line.find("Materialize"), std::string::npos);
                EXPECT_EQ(line.find("hashed SubPlan"), std::string::npos);
                if (line.find(" on trace_events ") != std::string::npos)
                    EXPECT_TRUE(line.find(" Scan using trace_events_dedup ") != std::string::npos ||
                                line.find(" Scan using trace_events_trace_ts ") != std::string::npos)
                        << line;
                if (k == 1 && line.find("Scan") != std::string::npos &&
                    line.find(" on trace_llm_calls ") != std::string::npos) {
                    EXPECT_NE(line.find(" Scan using trace_llm_calls_event "), std::string::npos) << line;
                    std::string cond;
                    std::getline(lines, cond);
                    EXPECT_NE(cond.find("(agent_id_hash IS NULL)"), std::string::npos) << cond;
                }
            }
        }
    }
    // The agent's three calls and the ten without an agent under t9, where
    // no other agent has events.
    EXPECT_EQ(erase("a", "key-1").trace_llm_calls_deleted, 13u);
    EXPECT_EQ(count("trace_llm_calls"), 20);
    EXPECT_EQ(count("trace_llm_calls", "trace_id = 't9'"), 0);
}

TEST_P(TraceDeletion, ModelCallsOfDeletedEventsAreNotStored) {
    const auto call = make_call("t1", "x", "a");
    auto event = call_event(call);
    event.signing_key_id = "k";
    insert_trace_events(backend_, {event, ev("t2", "a", "k")});
    EXPECT_EQ(erase("a", "k").trace_events_deleted, 2u);
    EXPECT_EQ(insert_model_calls(backend_, {call}), 0u);
    EXPECT_EQ(count("trace_llm_calls"), 0);
}

TEST_P(TraceDeletion, FederationKeyWithItsAttestationsAndRevocations) {
    add_key("root", "node", "root", "root");
    add_key("k", "agent", "a", "root");
    add_key("other-agent-key", "agent", "b", "root");
    add_key("k-node", "node", "a", "root");
    add_attestation("at1", "root", "k", "root");
    add_attestation("at2", "k", "root", "root");
    add_attestation("at3", "root", "other-agent-key", "k");
    add_attestation("at4", "root", "k-node", "root");
    add_revocation("rv1", "k", "root", "root");
    add_revocation("rv2", "root", "k", "root");
    add_revocation("rv3", "other-agent-key", "root", "root");
    insert_trace_events(backend_, {ev("t1", "a", "k")});

    // Another agent's key row or a non-agent key row never qualifies.
    auto none = erase("a", "k-node", true);
    EXPECT_EQ(none.federation_keys_deleted, 0u);
    EXPECT_EQ(erase("b", "k", true).federation_keys_deleted, 0u);

    auto rep = erase("a", "k", true);
    EXPECT_EQ(rep.trace_events_deleted, 1u);
    EXPECT_EQ(rep.federation_keys_deleted, 1u);
    EXPECT_EQ(rep.federation_attestations_deleted, 3u);
    EXPECT_EQ(rep.federation_revocations_deleted, 2u);
    EXPECT_EQ(count("federation_keys"), 3);
    EXPECT_EQ(count("federation_attestations"), 1);
    EXPECT_EQ(count("federation_revocations"), 1);
}

TEST_P(TraceDeletion, KeyStillReferencedRollsEverythingBack) {
    add_key("root", "node", "root", "root");
    add_key("k", "agent", "a", "root");
    add_key("child", "node", "c", "k");  // another key row scrubbed by k: checked at commit
    add_attestation("at1", "root", "k", "root");
    insert_trace_events(backend_, {ev("t1", "a", "k")});
    put_call("t1", "x");
    try {
        erase("a", "k", true);
        FAIL() << "expected the deletion to fail";
    } catch (const StoreError& e) {
        const std::string want = pg() ? "backend: commit dsar tx: " : "backend: dsar tx: ";
        EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        EXPECT_TRUE(e.permanent()) << "no retry mends it";
    }
    EXPECT_EQ(count("trace_events"), 1);
    EXPECT_EQ(count("trace_llm_calls"), 1);
    EXPECT_EQ(count("federation_keys"), 3);
    EXPECT_EQ(count("federation_attestations"), 1);
    // Without the key the traces still go.
    EXPECT_EQ(erase("a", "k").trace_events_deleted, 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, TraceDeletion, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backend_name);

}  // namespace
}  // namespace orvan::traces::testing
