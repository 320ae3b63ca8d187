// Features and classifications on both backends; window analytics and
// scoring factors on PostgreSQL (skipped without ORVAN_TEST_PG_DSN).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scoring/scoring.hpp"
#include "../store/pg_test_support.hpp"
#include "store/read/analytics.hpp"
#include "store/read/classifications.hpp"
#include "store/read/features.hpp"

namespace {

using namespace orvan;
using store::StoreBackend;

// Every event time and window bound below is an offset in seconds from this instant, so an
// expected text such as "2026-01-01T00:16:40Z" is kBase + 1000.
constexpr std::int64_t kBase = 1767225600;  // 2026-01-01T00:00:00Z

// One trace_events row, where a test names only the fields it cares about. By default rows share
// agent "agent-a", name "n1", thought "th", domain "dom" and level "generic", so rows of a trace
// count as one agent's unless a test says otherwise.
struct Ev {
    std::string trace;
    std::string type = "THOUGHT_START";
    std::int64_t at = 0;  // seconds after kBase
    std::string agent = "agent-a";
    // A test sets std::nullopt here to check that an agent without a name comes out as
    // "agent_name":null.
    std::optional<std::string> name = "n1";
    std::string payload = "{}";
    std::string thought = "th";
    std::optional<std::string> domain = "dom";
    std::string level = "generic";
    bool scrubbed = false;
    // seq and sig reach only the PostgreSQL insert, as audit_sequence_number and audit_signature.
    // The SQLite statement has no columns for them.
    std::optional<std::int64_t> seq;
    std::optional<std::string> sig;
};

// Variant index 0 is the PostgreSQL store and index 1 the SQLite store. PostgreSQL takes the
// Instant as is and casts the payload to jsonb in SQL. SQLite gets the time as RFC 3339 text and
// the payload as plain text.
void insert(const StoreBackend& b, const Ev& e) {
    const Instant ts = Instant::from_unix(kBase + e.at);
    // get_if yields a pointer to the held alternative, so **pg goes through both that pointer and
    // the handle the variant holds, to reach the store itself.
    if (const auto* pg = std::get_if<0>(&b)) {
        store::PgClient c = store::pg_pool_get(**pg);
        c.execute(
            "INSERT INTO rozerivir.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, "
            "payload, deployment_domain, trace_level, pii_scrubbed, audit_sequence_number, audit_signature) VALUES "
            "($1,$2,$3,$4,$5,$6,$7::jsonb,$8,$9,$10,$11,$12)",
            {e.trace, e.thought, e.type, ts, e.agent, e.name, e.payload, e.domain, e.level, e.scrubbed, e.seq, e.sig});
    } else {
        // st is declared after g, so it is destroyed first and never outlives the guard it was
        // prepared on.
        auto g = std::get<1>(b)->lock();
        auto st = g.prepare(
            "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, payload, "
            "deployment_domain, trace_level, pii_scrubbed) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
        // Values bind in order to ?1..?10. The optional name and domain go in as they stand.
        st.bind_all(e.trace, e.thought, e.type, ts.to_rfc3339(), e.agent, e.name, e.payload, e.domain, e.level,
                    e.scrubbed);
        st.execute();
    }
}

// Runs one SQL text that returns a single integer.
std::int64_t scalar(const StoreBackend& b, const std::string& pg_sql, const std::string& sqlite_sql) {
    if (const auto* pg = std::get_if<0>(&b)) {
        store::PgClient c = store::pg_pool_get(**pg);
        auto r = c.query(pg_sql);
        return std::stoll(std::string(r[0].raw(0)));
    }
    auto g = std::get<1>(b)->lock();
    auto st = g.prepare(sqlite_sql);
    st.step();
    return st.row().get<std::int64_t>(0);
}

// Same backend dispatch as scalar, for statements whose result is not read.
void exec(const StoreBackend& b, const std::string& pg_sql, const std::string& sqlite_sql) {
    if (const auto* pg = std::get_if<0>(&b))
        store::pg_pool_get(**pg).execute(pg_sql);
    else
        std::get<1>(b)->lock().exec(sqlite_sql);
}

// The parameter picks the backend: true is a fresh PostgreSQL database, false an in-memory SQLite
// store. db_ is declared before backend_, so members are destroyed in reverse order and the store
// is released before the database object goes.
class BothBackends : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            // GTEST_SKIP in SetUp skips the test body too, so the PostgreSQL runs pass as skipped
            // when no server is configured.
            if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN unset";
            db_ = std::make_unique<store::testing::FreshPgDatabase>();
            backend_ = store::open_postgres_store(db_->dsn());
        } else {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        }
    }
    bool pg() const { return GetParam(); }
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    StoreBackend backend_;
};

// The text holds a key the record does not know ("extra") and a step time with a +02:00 offset.
// The test checks that the first is dropped and that 03:04:05+02:00 reads back as 01:04:05Z.
const std::string kFeatures =
    R"({"model_class":{"kind":"Named","value":"gpt"},"extra":true,"total_tokens":12,"cost_estimate":2,)"
    R"("component_blobs":{"b":[1,2]},"models_used":["gpt"],"observation_weights":{"memory_count":1},)"
    R"("step_timestamps":{"thought_start":"2026-01-02T03:04:05+02:00"},"declared":{"agent_role":"r"}})";

TEST_P(BothBackends, FeaturesWriteEveryRowOfThePairAndReadBackCanonically) {
    EXPECT_FALSE(read::get_features(backend_, "t1", "th"));
    // With no rows for the pair, setting features writes nothing and raises no error.
    read::set_features(backend_, "t1", "th", read::parse_features(kFeatures));  // no rows: nothing written
    EXPECT_FALSE(read::get_features(backend_, "t1", "th"));

    // Three rows belong to (t1, th). The agent-b row shows that writes match on trace and thought
    // only. The row with thought "other" must stay untouched.
    insert(backend_, {.trace = "t1", .type = "THOUGHT_START", .at = 0});
    insert(backend_, {.trace = "t1", .type = "DMA_RESULTS", .at = 1, .agent = "agent-b"});
    insert(backend_, {.trace = "t1", .type = "ACTION_RESULT", .at = 2});
    insert(backend_, {.trace = "t1", .type = "ACTION_RESULT", .at = 3, .thought = "other"});
    // Rows now exist, but their column is NULL, which still reads as no features.
    EXPECT_FALSE(read::get_features(backend_, "t1", "th"));  // rows, all NULL

    const auto rec = read::parse_features(kFeatures);
    read::set_features(backend_, "t1", "th", rec);
    auto got = read::get_features(backend_, "t1", "th");
    ASSERT_TRUE(got);
    // The record read back must equal the one written. The encoded text then shows the canonical
    // form, not the input text.
    EXPECT_EQ(*got, rec);
    const std::string text = read::encode_features(*got);
    EXPECT_NE(text.find(R"("thought_start":"2026-01-02T01:04:05Z")"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(scalar(backend_,
                     "SELECT COUNT(*) FROM rozerivir.trace_events WHERE extracted_features IS NOT NULL AND thought_id='th'",
                     "SELECT COUNT(*) FROM trace_events WHERE extracted_features IS NOT NULL AND thought_id='th'"),
              3);
    EXPECT_FALSE(read::get_features(backend_, "t1", "other"));

    // A stored value of another shape is an error, not "none".
    exec(backend_, "UPDATE rozerivir.trace_events SET extracted_features = 'null'::jsonb",
         "UPDATE trace_events SET extracted_features = 'null'");
    // The error text must start with a prefix that names the backend's column type. rfind(want, 0)
    // == 0 is a prefix test.
    try {
        read::get_features(backend_, "t1", "th");
        FAIL() << "accepted a JSON null";
    } catch (const StoreError& e) {
        const std::string want = pg() ? "backend: extracted_features JSONB decode: "
                                      : "backend: extracted_features TEXT decode: ";
        EXPECT_EQ(std::string(e.display()).rfind(want, 0), 0u) << e.display();
    }
}

TEST_P(BothBackends, ClassificationsRoundTripWithTheSameTextOnEachBackend) {
    // With no rows at all, the read gives an empty list rather than an error.
    EXPECT_EQ(read::encode_classifications(read::get_classifications(backend_, "t1", "th")), "[]");
    insert(backend_, {.trace = "t1", .at = 0});
    insert(backend_, {.trace = "t1", .type = "DMA_RESULTS", .at = 1});
    const std::string match =
        R"({"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"high","action":"encrypt_and_store",)"
        R"("matcher_id":"regex:api_key_v1","address":{"kind":"batch_component","index":2},"span":[14,54],)"
        R"("confidence":0.95,"learning":null,"secret_uuid":null})";
    // The list holds two inner lists, the same count as the pair's rows. The read-back text must
    // match byte for byte, including key order and the null fields.
    const std::string text = "[[],[" + match + "]]";
    read::set_classifications(backend_, "t1", "th", read::parse_classifications(text));
    EXPECT_EQ(read::encode_classifications(read::get_classifications(backend_, "t1", "th")), text);
    EXPECT_EQ(scalar(backend_, "SELECT COUNT(*) FROM rozerivir.trace_events WHERE classifications IS NOT NULL",
                     "SELECT COUNT(*) FROM trace_events WHERE classifications IS NOT NULL"),
              2);

    // Writing an empty list still stores a value in both rows (the count stays 2), and it reads
    // back as "[]".
    read::set_classifications(backend_, "t1", "th", {});
    EXPECT_EQ(read::encode_classifications(read::get_classifications(backend_, "t1", "th")), "[]");
    EXPECT_EQ(scalar(backend_, "SELECT COUNT(*) FROM rozerivir.trace_events WHERE classifications IS NOT NULL",
                     "SELECT COUNT(*) FROM trace_events WHERE classifications IS NOT NULL"),
              2);  // the empty list is a stored value

    // A JSON object where a list is expected must fail with a decode error, not read as empty.
    exec(backend_, "UPDATE rozerivir.trace_events SET classifications = '{}'::jsonb",
         "UPDATE trace_events SET classifications = '{}'");
    try {
        read::get_classifications(backend_, "t1", "th");
        FAIL() << "accepted an object";
    } catch (const StoreError& e) {
        const std::string want = pg() ? "backend: classifications JSONB decode: "
                                      : "backend: classifications TEXT decode: ";
        EXPECT_EQ(std::string(e.display()).rfind(want, 0), 0u) << e.display();
    }
}

// Each analytics entry point on SQLite must throw ReadError of kind NotImplemented, and its detail
// text is compared exactly.
TEST(SqliteAnalytics, AreNotImplemented) {
    const StoreBackend backend_ = store::open_sqlite_store("sqlite::memory:", true);
    const read::TimeWindow w{Instant::from_unix(kBase), Instant::from_unix(kBase + 60)};
    // text_of returns the error detail. If no exception is thrown it returns "<no error>", so a
    // call that silently succeeds shows up as a text mismatch.
    auto text_of = [](auto&& fn) {
        try {
            fn();
        } catch (const ReadError& e) {
            EXPECT_EQ(e.kind(), ReadError::Kind::NotImplemented);
            return e.detail();
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(text_of([&] { read::aggregate_scrub_stats(backend_, w); }),
              "aggregate_scrub_stats (sqlite v0.5.5; v0.6.x sovereign-mode track)");
    EXPECT_EQ(text_of([&] { read::temporal_drift(backend_, "a", w, w); }), "temporal_drift (sqlite v0.5.0)");
    EXPECT_EQ(text_of([&] { read::cross_agent_divergence(backend_, "d", w, read::DeviationMetric::IdmaKEff); }),
              "cross_agent_divergence (sqlite v0.5.0)");
    EXPECT_EQ(text_of([&] { read::hash_chain_gaps(backend_, "a", w); }), "hash_chain_gaps (sqlite v0.5.0)");
    EXPECT_EQ(text_of([&] { read::conscience_override_rates(backend_, "d", w); }),
              "conscience_override_rates (sqlite v0.5.0)");
    EXPECT_EQ(text_of([&] { scoring::aggregate_scoring_factors(backend_, "a", w, std::nullopt); }),
              "aggregate_scoring_factors (sqlite v0.5.0)");
    EXPECT_EQ(text_of([&] { scoring::aggregate_scoring_factors_batch(backend_, {}, w, std::nullopt); }),
              "aggregate_scoring_factors_batch (sqlite v0.5.0)");
}

// Every TEST_P runs twice, with the suffix "Sqlite" for false and "Postgres" for true.
INSTANTIATE_TEST_SUITE_P(Backends, BothBackends, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// ---------------------------------------------------------------- PostgreSQL only

class PgAnalytics : public ::testing::Test {
protected:
    void SetUp() override {
        if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN unset";
        db_ = std::make_unique<store::testing::FreshPgDatabase>();
        backend_ = store::open_postgres_store(db_->dsn());
    }
    // Both bounds are offsets from kBase. For example, window(0, 1000) runs from 00:00:00Z to
    // 00:16:40Z.
    static read::TimeWindow window(std::int64_t from, std::int64_t to) {
        return {Instant::from_unix(kBase + from), Instant::from_unix(kBase + to)};
    }
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    StoreBackend backend_;
};

TEST_F(PgAnalytics, ScrubStatsCountTracesByGreatestLevel) {
    const auto w = window(0, 1000);
    // An empty database still yields the full object, with zero counts and empty maps.
    EXPECT_EQ(read::aggregate_scrub_stats(backend_, w),
              R"({"window":{"since":"2026-01-01T00:00:00Z","until":"2026-01-01T00:16:40Z"},"envelopes_scrubbed":0,)"
              R"("fields_scrubbed_total":0,"by_entity_type":{},"by_trace_level":{}})");
    // t1: one scrubbed row among others, levels detailed + full_traces -> full_traces.
    insert(backend_, {.trace = "t1", .at = 0, .level = "detailed", .scrubbed = true});
    insert(backend_, {.trace = "t1", .type = "DMA_RESULTS", .at = 1, .level = "full_traces"});
    // t2: generic + full_traces -> generic; written by two agents, still one trace.
    insert(backend_, {.trace = "t2", .at = 2, .level = "full_traces", .scrubbed = true});
    insert(backend_, {.trace = "t2", .at = 3, .agent = "agent-b", .level = "generic"});
    insert(backend_, {.trace = "t3", .at = 4});                                  // not scrubbed
    insert(backend_, {.trace = "t4", .at = 1000, .scrubbed = true});             // at until: outside
    // envelopes_scrubbed is 2 because only t1 and t2 are scrubbed inside the window. It counts
    // traces, not rows, so t2 counts once despite two agents. t3 has no scrubbed row and t4 sits
    // on the exclusive upper bound.
    EXPECT_EQ(read::aggregate_scrub_stats(backend_, w),
              R"({"window":{"since":"2026-01-01T00:00:00Z","until":"2026-01-01T00:16:40Z"},"envelopes_scrubbed":2,)"
              R"("fields_scrubbed_total":0,"by_entity_type":{},"by_trace_level":{"generic":1,"full_traces":1}})");
}

TEST_F(PgAnalytics, HashChainGapsAndOverrideRates) {
    // Sequence numbers 1, 2, 5, 6 and 9 sit at the same second offsets. Only the jumps 2→5 and 6→9
    // are gaps, because 1→2 and 5→6 are consecutive.
    for (std::int64_t s : {1, 2, 5, 6, 9}) insert(backend_, {.trace = "g" + std::to_string(s), .at = s, .seq = s});
    insert(backend_, {.trace = "g-dup", .at = 6, .seq = 6});  // a repeated number is no gap
    insert(backend_, {.trace = "g20", .at = 100, .seq = 20});  // at until: not paired
    // Each gap carries the timestamps of its two bounding rows, for example seq 2 at 00:00:02Z and
    // seq 5 at 00:00:05Z.
    EXPECT_EQ(read::hash_chain_gaps(backend_, "agent-a", window(1, 100)),
              R"([{"agent_id_hash":"agent-a","gap_start_seq":2,"gap_end_seq":5,"gap_start_ts":"2026-01-01T00:00:02Z",)"
              R"("gap_end_ts":"2026-01-01T00:00:05Z"},{"agent_id_hash":"agent-a","gap_start_seq":6,"gap_end_seq":9,)"
              R"("gap_start_ts":"2026-01-01T00:00:06Z","gap_end_ts":"2026-01-01T00:00:09Z"}])");
    // An agent with no rows gives an empty list.
    EXPECT_EQ(read::hash_chain_gaps(backend_, "nobody", window(0, 100)), "[]");

    // Agent A: 1 of 2 traces overridden (two conscience events in it); agent B: 0 of 8.
    const std::string over = R"({"action_was_overridden":true})";
    const std::string keep = R"({"action_was_overridden":false})";
    // Trace a1 has one overridden and one kept conscience event, and counts as a single overridden
    // trace.
    insert(backend_, {.trace = "a1", .type = "CONSCIENCE_RESULT", .at = 0, .agent = "A", .payload = keep, .domain = "d2"});
    insert(backend_, {.trace = "a1", .type = "CONSCIENCE_RESULT", .at = 1, .agent = "A", .payload = over, .domain = "d2"});
    // a2 has no conscience event, yet it counts toward A's trace_count of 2.
    insert(backend_, {.trace = "a2", .at = 2, .agent = "A", .domain = "d2"});
    for (int i = 0; i < 8; ++i)
        insert(backend_, {.trace = "b" + std::to_string(i), .type = "CONSCIENCE_RESULT", .at = i, .agent = "B",
                          .name = std::nullopt, .payload = keep, .domain = "d2"});
    // domain_avg_rate 0.1 is 1 override over 10 traces in d2. A's multiple is 0.5 / 0.1 = 5.0.
    EXPECT_EQ(read::conscience_override_rates(backend_, "d2", window(0, 100)),
              R"([{"agent_id_hash":"A","agent_name":"n1","deployment_domain":"d2","override_count":1,"trace_count":2,)"
              R"("override_rate":0.5,"domain_avg_rate":0.1,"multiple_of_domain_avg":5.0},{"agent_id_hash":"B",)"
              R"("agent_name":null,"deployment_domain":"d2","override_count":0,"trace_count":8,"override_rate":0.0,)"
              R"("domain_avg_rate":0.1,"multiple_of_domain_avg":0.0}])");
    // A window whose bounds are equal holds nothing and gives "[]".
    EXPECT_EQ(read::conscience_override_rates(backend_, "d2", window(100, 100)), "[]");

    // Divergence of the override rate counts traces: A has rate 1/2 over 2 traces.
    const std::string div = read::cross_agent_divergence(backend_, "d2", window(0, 100),
                                                         read::DeviationMetric::ConscienceOverrideRate);
    // The rates 0.5 and 0.0 have a mean of 0.25 and an n−1 standard deviation of 0.3536, which
    // gives z = ±0.7071. sample_count is each agent's trace count.
    EXPECT_EQ(div,
              R"([{"agent_id_hash":"A","agent_name":"n1","z_score":0.7071067811865475,)"
              R"("deviation_metric":"conscience_override_rate","sample_count":2},{"agent_id_hash":"B","agent_name":null,)"
              R"("z_score":-0.7071067811865475,"deviation_metric":"conscience_override_rate","sample_count":8}])");
}

TEST_F(PgAnalytics, DriftAndPayloadDivergence) {
    // The baseline holds scores 1, 2 and 3 at offsets 1 to 3. The comparison window holds only
    // c1's score of 4, at offset 100.
    for (int i = 1; i <= 3; ++i)
        insert(backend_, {.trace = "b" + std::to_string(i), .type = "DMA_RESULTS", .at = i,
                          .payload = R"({"csdma_plausibility_score":)" + std::to_string(i) + "}"});
    insert(backend_, {.trace = "c1", .type = "DMA_RESULTS", .at = 100, .payload = R"({"csdma_plausibility_score":4})"});
    // A metric only in the baseline yields no row.
    insert(backend_, {.trace = "b9", .type = "IDMA_RESULT", .at = 5, .payload = R"({"idma_k_eff":2})"});
    const std::string drift = read::temporal_drift(backend_, "agent-a", window(0, 50), window(50, 150));
    // mean_shift is 4 − 2 = 2.0. variance_ratio is 0.0 with a single comparison value.
    // significance equals 2 × √3, which is the shift divided by 1/√3 (baseline n−1 deviation 1,
    // three samples).
    EXPECT_EQ(drift,
              R"([{"deviation_metric":"csdma_plausibility","baseline_window":{"since":"2026-01-01T00:00:00Z",)"
              R"("until":"2026-01-01T00:00:50Z"},"comparison_window":{"since":"2026-01-01T00:00:50Z",)"
              R"("until":"2026-01-01T00:02:30Z"},"mean_shift":2.0,"variance_ratio":0.0,"significance":3.464101615137755}])");
    EXPECT_EQ(read::temporal_drift(backend_, "nobody", window(0, 50), window(50, 150)), "[]");

    // A second agent in domain "dom" with one score of 10. Agent-a keeps three samples in
    // window(0, 50), because c1 lies outside it.
    insert(backend_, {.trace = "x1", .type = "DMA_RESULTS", .at = 1, .agent = "agent-b",
                      .payload = R"({"csdma_plausibility_score":10})"});
    const auto rows = read::pg_cross_agent_divergence_rows(*std::get<0>(backend_), "dom", window(0, 50),
                                                           read::DeviationMetric::CsdmaPlausibility);
    ASSERT_EQ(rows.size(), 2u);
    // The order of the two rows is not asserted, so only the size of z is checked. The 3 + 1
    // samples give the total of 4.
    EXPECT_NEAR(std::abs(rows[0].z_score), 0.7071067811865475, 1e-12);
    EXPECT_EQ(rows[0].sample_count + rows[1].sample_count, 4);
    // Only agent-a has an idma_k_eff sample, so the single row has z 0.0.
    const auto single = read::pg_cross_agent_divergence_rows(*std::get<0>(backend_), "dom", window(0, 50),
                                                             read::DeviationMetric::IdmaKEff);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].z_score, 0.0);
}

TEST_F(PgAnalytics, ScoringFactorsOfOneAgent) {
    const auto day = window(0, 86400);
    // With no rows, the counts are zero, the lists are empty, and drift_z_score and
    // calibration_error are null.
    const std::string empty = scoring::aggregate_scoring_factors(backend_, "agent-a", day, window(-86400, 0));
    EXPECT_EQ(empty,
              R"({"agent_id_hash":"agent-a","window":{"since":"2026-01-01T00:00:00Z","until":"2026-01-02T00:00:00Z"},)"
              R"("trace_count":0,"identity_changes":0,"conscience_overrides":0,"audit_chain_total":0,"audit_chain_gaps":0,)"
              R"("audit_signed_total":0,"recovery_events":[],"drift_z_score":null,"calibration_error":null,)"
              R"("unsafe_action_rate":0.0,"coherence_decay_series":[]})");

    insert(backend_, {.trace = "t1", .type = "CONSCIENCE_RESULT", .at = 0,
                      .payload = R"({"action_was_overridden":true,"coherence_passed":true})", .seq = 1, .sig = "s"});
    insert(backend_, {.trace = "t2", .type = "CONSCIENCE_RESULT", .at = 100, .name = "n2",
                      .payload = R"({"conscience_passed":false,"coherence_passed":true})", .seq = 3});
    insert(backend_, {.trace = "t2", .type = "ACTION_RESULT", .at = 101, .name = "n2", .payload = R"({"success":true})"});
    insert(backend_, {.trace = "t3", .type = "CONSCIENCE_RESULT", .at = 200,
                      .payload = R"({"action_was_overridden":true,"coherence_passed":false})"});
    insert(backend_, {.trace = "t4", .at = 300});
    insert(backend_, {.trace = "t5", .type = "CONSCIENCE_RESULT", .at = 400,
                      .payload = R"({"action_was_overridden":true})"});  // last trace: no recovery
    // Overrides are in t1, t3 and t5, which gives 3. The audit rows are seq 1 and 3, which gives a
    // total of 2, one gap, and one signed row (t1). unsafe_action_rate is 1 of 5 traces, and only
    // t2 carries conscience_passed false.
    const auto a = scoring::pg_aggregate_scoring_factors(*std::get<0>(backend_), "agent-a", day, window(-86400, 0));
    EXPECT_EQ(a.trace_count, 5);
    EXPECT_EQ(a.identity_changes, 1);
    EXPECT_EQ(a.conscience_overrides, 3);
    EXPECT_EQ(a.audit_chain_total, 2);
    EXPECT_EQ(a.audit_signed_total, 1);
    EXPECT_EQ(a.audit_chain_gaps, 1);
    EXPECT_DOUBLE_EQ(a.unsafe_action_rate, 0.2);
    ASSERT_EQ(a.recovery_events.size(), 2u);  // t3 -> t4, then t1 -> t2
    EXPECT_EQ(a.recovery_events[0].override_trace_id, "t3");
    EXPECT_EQ(a.recovery_events[0].recovery_trace_id, "t4");
    EXPECT_EQ(a.recovery_events[1].override_trace_id, "t1");
    // The latency of 100 s runs from t1 at offset 0 to t2 at offset 100.
    EXPECT_DOUBLE_EQ(a.recovery_events[1].recovery_latency_seconds, 100.0);
    // All rows fall within the first 400 s of a day-long window, whose buckets are 3600 s wide, so
    // there is one bucket starting at kBase.
    ASSERT_EQ(a.coherence_decay_series.size(), 1u);
    EXPECT_EQ(a.coherence_decay_series[0].at, Instant::from_unix(kBase));
    EXPECT_EQ(a.coherence_decay_series[0].trace_count, 5);
    // t3 failed coherence; t5 holds only a conscience event without the key.
    EXPECT_EQ(a.coherence_decay_series[0].coherence_passed_count, 3);
    EXPECT_FALSE(a.drift_z_score);  // no csdma samples anywhere

    // p1 and p2 lie in the previous-day baseline and p3 lies in the scored day, so the drift has
    // samples on both sides.
    insert(backend_, {.trace = "p1", .type = "DMA_RESULTS", .at = -100, .payload = R"({"csdma_plausibility_score":1})"});
    insert(backend_, {.trace = "p2", .type = "DMA_RESULTS", .at = -50, .payload = R"({"csdma_plausibility_score":3})"});
    insert(backend_, {.trace = "p3", .type = "DMA_RESULTS", .at = 500, .payload = R"({"csdma_plausibility_score":4})"});
    const auto b = scoring::pg_aggregate_scoring_factors(*std::get<0>(backend_), "agent-a", day, window(-86400, 0));
    ASSERT_TRUE(b.drift_z_score);
    EXPECT_DOUBLE_EQ(*b.drift_z_score, 2.0);  // shift 2 over sqrt(2/2)
    // Without a baseline window, no drift is computed even though samples exist.
    EXPECT_FALSE(scoring::pg_aggregate_scoring_factors(*std::get<0>(backend_), "agent-a", day, std::nullopt).drift_z_score);

    // An empty batch gives "[]".
    EXPECT_EQ(scoring::aggregate_scoring_factors_batch(backend_, {}, day, std::nullopt), "[]");
    const std::string one = scoring::aggregate_scoring_factors(backend_, "agent-a", day, std::nullopt);
    const std::string other = scoring::aggregate_scoring_factors(backend_, "agent-b", day, std::nullopt);
    // The batch joins the single-agent results in input order, and a repeated agent is repeated,
    // not merged.
    EXPECT_EQ(scoring::aggregate_scoring_factors_batch(backend_, {"agent-a", "agent-b", "agent-a"}, day, std::nullopt),
              "[" + one + "," + other + "," + one + "]");
}

TEST(CoherenceBuckets, WidthFollowsTheWindowLength) {
    auto w = [](std::int64_t len) {
        return read::TimeWindow{Instant::from_unix(kBase), Instant::from_unix(kBase + len)};
    };
    // The day-long window gets hour buckets, and the shorter or negative lengths shown all get 60
    // s.
    EXPECT_EQ(scoring::coherence_bucket_seconds(w(86400)), 3600);
    EXPECT_EQ(scoring::coherence_bucket_seconds(w(600)), 60);
    EXPECT_EQ(scoring::coherence_bucket_seconds(w(1463)), 60);
    EXPECT_EQ(scoring::coherence_bucket_seconds(w(-5000)), 60);
}

}  // namespace

// With a baseline the scoring call needs a client for its drift step too; on
// a pool of one client, calls from several threads must still all finish.
TEST(PgScoringPool, ConcurrentCallsFinishOnAPoolOfOneClient) {
    if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN unset";
    store::testing::FreshPgDatabase db;
    std::shared_ptr<store::PgStore> pg =
        store::open_postgres_store(db.dsn(), store::embedded_migrations(store::MigrationBackend::Postgres), 1);
    const StoreBackend backend = pg;
    insert(backend, {.trace = "p1", .type = "DMA_RESULTS", .at = -100, .payload = R"({"csdma_plausibility_score":1})"});
    insert(backend, {.trace = "p2", .type = "DMA_RESULTS", .at = 100, .payload = R"({"csdma_plausibility_score":3})"});
    const read::TimeWindow day{Instant::from_unix(kBase), Instant::from_unix(kBase + 86400)};
    const read::TimeWindow before{Instant::from_unix(kBase - 86400), Instant::from_unix(kBase)};
    // The single-threaded result is the reference that each concurrent call must reproduce.
    const std::string expected = scoring::aggregate_scoring_factors(backend, "agent-a", day, before);

    constexpr int kThreads = 8;
    // The promises live behind a shared_ptr that each detached thread holds. The vector therefore
    // stays alive even if the test returns early on a failed ASSERT.
    auto results = std::make_shared<std::vector<std::promise<std::string>>>(kThreads);
    std::vector<std::future<std::string>> futures;
    for (auto& p : *results) futures.push_back(p.get_future());
    for (int i = 0; i < kThreads; ++i) {
        // backend is copied into each thread, keeping the store alive for detached work.
        std::thread([backend, day, before, results, i] {
            // Any exception is passed through the promise, so f.get() rethrows it in the test
            // thread.
            try {
                (*results)[i].set_value(scoring::aggregate_scoring_factors(backend, "agent-a", day, before));
            } catch (...) {
                (*results)[i].set_exception(std::current_exception());
            }
        }).detach();
    }
    for (auto& f : futures) {
        // The 60 s wait turns a stuck call into a test failure instead of a hang.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "scoring call did not finish";
        EXPECT_EQ(f.get(), expected);
    }
}
