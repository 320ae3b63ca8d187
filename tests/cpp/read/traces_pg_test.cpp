// Counts, audit-chain aggregate, summaries, listing and detail on a fresh
// PostgreSQL database (skipped without ORVAN_TEST_PG_DSN).
#include <gtest/gtest.h>

#include <map>

#include "../store/pg_test_support.hpp"
#include "store/read/traces.hpp"

namespace orvan::read {
namespace {

using store::testing::FreshPgDatabase;

// One inserted event; unset members keep their defaults.
struct Ev {
    std::string trace_id;
    std::string event_type = "THOUGHT_START";
    std::string ts = "2024-01-01T00:00:00Z";
    std::string payload = "{}";
    std::map<std::string, std::string> extra = {};  // column -> SQL literal
};

// Each test gets its own fresh database and a store opened on its DSN.
class ReadTracesPg : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs first so that the skip takes effect before any database is created.
        ORVAN_REQUIRE_PG();
        db_ = std::make_unique<FreshPgDatabase>();
        store_ = store::open_postgres_store(db_->dsn());
    }

    // Inserts one trace_events row. Ev's four fields are bound as parameters with casts. Every
    // other column is a default or an Ev::extra entry, inlined as raw SQL text, so extra values
    // must be SQL literals such as "'Bob'" or "NULL".
    void insert(const Ev& e) {
        std::map<std::string, std::string> cols = {
            {"thought_id", "'th-1'"},        {"agent_id_hash", "'agent-a'"}, {"agent_name", "'Ada'"},
            {"trace_level", "'detailed'"},   {"signature", "'sig'"},         {"signing_key_id", "'key-1'"},
            {"signature_verified", "true"},  {"schema_version", "'2.7.0'"},
        };
        // An extra entry overrides a default column of the same name or adds a new column.
        for (const auto& [k, v] : e.extra) cols[k] = v;
        std::string names = "trace_id, event_type, ts, payload";
        std::vector<store::PgParam> params = {e.trace_id, e.event_type, e.ts, e.payload};
        std::string values = "$1, $2, $3::timestamptz, $4::jsonb";
        // std::map iterates in key order, so names and values are appended in step and stay
        // aligned.
        for (const auto& [k, v] : cols) {
            names += ", " + k;
            values += ", " + v;
        }
        auto client = store_->pool->get();
        client.execute("INSERT INTO rozerivir.trace_events (" + names + ") VALUES (" + values + ")", params);
    }
    void sql(const std::string& text) { store_->pool->get().execute(text); }

    std::unique_ptr<FreshPgDatabase> db_;
    std::shared_ptr<store::PgStore> store_;
};

// Formats a ReadError as "token | display", or returns "no error" when the call succeeds; other
// exceptions propagate.
template <class F>
std::string read_error_of(F&& fn) {
    try {
        fn();
    } catch (const ReadError& e) {
        return std::string(e.token()) + " | " + e.display();
    }
    return "no error";
}

TEST_F(ReadTracesPg, CountsUnderFilters) {
    TraceFilter all;
    EXPECT_EQ(pg_count_traces(*store_, all), 0);
    EXPECT_EQ(pg_count_identity_changes(*store_, all), 0);

    insert({"t1", "THOUGHT_START", "2024-01-01T00:00:00Z"});
    // t1 carries one boolean true and one string "true"; the override count below still counts t1
    // once.
    insert({"t1", "CONSCIENCE_RESULT", "2024-01-01T00:00:01Z", R"({"action_was_overridden": true})"});
    insert({"t1", "CONSCIENCE_RESULT", "2024-01-01T00:00:02Z", R"({"action_was_overridden": "true"})"});
    insert({"t2", "CONSCIENCE_RESULT", "2024-01-02T00:00:00Z", R"({"action_was_overridden": false})",
            {{"agent_name", "'Bob'"}}});
    insert({"t3", "CONSCIENCE_RESULT", "2024-01-03T00:00:00Z", R"({"action_was_overridden": true})",
            {{"agent_name", "'Cy'"}, {"cognitive_state", "'DREAM'"}}});
    // t4 has a NULL agent_name.
    insert({"t4", "ACTION_RESULT", "2024-01-04T00:00:00Z", "{}", {{"agent_name", "NULL"}}});

    EXPECT_EQ(pg_count_traces(*store_, all), 4);
    EXPECT_EQ(pg_count_overrides(*store_, all), 2);        // t1 once, t3
    EXPECT_EQ(pg_count_identity_changes(*store_, all), 2);  // Ada, Bob, Cy; NULL ignored

    // The override of t3 falls outside the window: only t1 counts; the event
    // at exactly `until` is outside, the one at `since` inside.
    TraceFilter win = parse_trace_filter(
        R"({"time_window":{"since":"2024-01-01T00:00:01Z","until":"2024-01-03T00:00:00Z"}})");
    // The window [since, until) keeps t1's events at :01 and :02 and t2's event, and drops t3's
    // event at exactly until, giving 2 traces.
    EXPECT_EQ(pg_count_traces(*store_, win), 2);
    // Only t1's override is inside the window.
    EXPECT_EQ(pg_count_overrides(*store_, win), 1);

    EXPECT_EQ(pg_count_traces(*store_, parse_trace_filter(R"({"cognitive_state":"DREAM"})")), 1);
    // A filter on Ada alone leaves a single name, so there is no change.
    EXPECT_EQ(pg_count_identity_changes(*store_, parse_trace_filter(R"({"agent_name":"Ada"})")), 0);
    // An empty agent_name is matched as a value, not ignored, so nothing matches.
    EXPECT_EQ(pg_count_traces(*store_, parse_trace_filter(R"({"agent_name":""})")), 0);

    TraceFilter every = parse_trace_filter(R"({
        "time_window": {"since": "2024-01-01T00:00:00Z", "until": "2024-01-02T00:00:00Z"},
        "agent_id_hash": "agent-a", "agent_name": "Ada", "deployment_domain": "dom", "deployment_type": "typ",
        "trace_level": "detailed", "signature_verified": true, "schema_version": "2.7.0", "cognitive_state": "W"})");
    // Every filter member must match at once; no row yet has the deployment and cognitive_state
    // values.
    EXPECT_EQ(pg_count_traces(*store_, every), 0);
    sql("UPDATE rozerivir.trace_events SET deployment_domain = 'dom', deployment_type = 'typ', "
        "cognitive_state = 'W' WHERE trace_id = 't1'");
    // After the update, t1 alone matches, since only its events fall in the window.
    EXPECT_EQ(pg_count_traces(*store_, every), 1);

    // A payload member that is no boolean is read as none: no override, and
    // no failure of the count.
    insert({"t5", "CONSCIENCE_RESULT", "2024-01-05T00:00:00Z", R"({"action_was_overridden": "maybe"})"});
    EXPECT_EQ(pg_count_overrides(*store_, all), 2);
}

TEST_F(ReadTracesPg, AuditChainAggregate) {
    TraceFilter all;
    // On an empty table all four counts are zero, in this member order.
    EXPECT_EQ(pg_aggregate_audit_chain(*store_, all), R"({"audit_total":0,"audit_signed":0,"audit_hashed":0,"gap_count":0})");
    int i = 0;
    // Six agent-a rows with sequences 1,2,3,5,6,9. Odd numbers are signed, which gives 4
    // (1,3,5,9), and numbers below 5 are hashed, which gives 3 (1,2,3). The single-digit i keeps
    // the seconds field valid.
    for (int seq : {1, 2, 3, 5, 6, 9}) {
        std::map<std::string, std::string> extra = {{"audit_sequence_number", std::to_string(seq)}};
        if (seq % 2) extra["audit_signature"] = "'s'";
        if (seq < 5) extra["audit_entry_hash"] = "'h'";
        insert({"t" + std::to_string(i), "ACTION_RESULT", "2024-01-01T00:00:0" + std::to_string(i) + "Z", "{}", extra});
        ++i;
    }
    // agent-b adds one unsigned, unhashed row; "plain" has no sequence number and is left out of
    // the total of 7.
    insert({"other", "ACTION_RESULT", "2024-01-02T00:00:00Z", "{}",
            {{"agent_id_hash", "'agent-b'"}, {"audit_sequence_number", "4"}}});
    insert({"plain", "THOUGHT_START", "2024-01-02T00:00:00Z"});

    // Without agent_id_hash no gap is computed, holes or not.
    EXPECT_EQ(pg_aggregate_audit_chain_record(*store_, all), (AuditChainAggregate{7, 4, 3, 0}));
    // For agent-a, the holes are {4} and {7,8}, so gap_count is 2: each run of missing numbers
    // counts once.
    EXPECT_EQ(pg_aggregate_audit_chain(*store_, parse_trace_filter(R"({"agent_id_hash":"agent-a"})")),
              R"({"audit_total":6,"audit_signed":4,"audit_hashed":3,"gap_count":2})");

    // Repeated numbers are no gap.
    insert({"dup", "ACTION_RESULT", "2024-01-03T00:00:00Z", "{}",
            {{"agent_id_hash", "'agent-b'"}, {"audit_sequence_number", "4"}}});
    // agent-b now holds 4, 4, 5: the repeat and the step 4→5 leave no gap.
    insert({"dup", "ACTION_RESULT", "2024-01-03T00:00:01Z", "{}",
            {{"agent_id_hash", "'agent-b'"}, {"audit_sequence_number", "5"}}});
    EXPECT_EQ(pg_aggregate_audit_chain_record(*store_, parse_trace_filter(R"({"agent_id_hash":"agent-b"})")).gap_count,
              0);
}

TEST_F(ReadTracesPg, SummaryAggregatesAndJson) {
    // An empty id and an unknown id both yield no value.
    EXPECT_FALSE(get_trace_summary_pg_arm(*store_, "").has_value());
    EXPECT_FALSE(pg_get_trace_detail(*store_, "nope").has_value());

    // The .12Z start comes out as .120Z, and the string "2" for thought_depth becomes the number
    // 2.
    insert({"t1", "THOUGHT_START", "2024-01-01T00:00:00.12Z", R"({"thought_type":"task","thought_depth":"2"})",
            {{"task_id", "'task-9'"}, {"cost_llm_calls", "3"}, {"cost_usd", "0.25"}}});
    // The expected csdma_plausibility_score of 0.75 is the mean of the string "0.5" here and the
    // number 1 in the next event.
    insert({"t1", "DMA_RESULTS", "2024-01-01T00:00:01Z", R"({"csdma_plausibility_score":"0.5","dsdma_domain":"x"})",
            {{"thought_id", "'th-0'"}, {"trace_level", "'full_traces'"}}});
    // One unverified event makes the summary's signature_verified false.
    insert({"t1", "DMA_RESULTS", "2024-01-01T00:00:02Z", R"({"csdma_plausibility_score":1})",
            {{"signature_verified", "false"}}});
    insert({"t1", "CONSCIENCE_RESULT", "2024-01-01T00:00:03.123456Z",
            R"({"conscience_passed":true,"action_was_overridden":false,"coherence_passed":false})"});
    insert({"t1", "ACTION_RESULT", "2024-01-01T00:00:04Z", R"({"action_executed":"speak","success":true})",
            {{"cost_llm_calls", "5"}, {"cost_tokens", "100"}}});

    std::optional<std::string> text = get_trace_summary_pg_arm(*store_, "t1");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"trace_id":"t1","thought_id":"th-0","task_id":"task-9","agent_id_hash":"agent-a","agent_name":"Ada",)"
              R"("agent_role":null,"deployment_domain":null,"deployment_type":null,)"
              R"("started_at":"2024-01-01T00:00:00.120Z","completed_at":"2024-01-01T00:00:04Z",)"
              R"("trace_level":"detailed","schema_version":"2.7.0","signature_verified":false,"cognitive_state":null,)"
              R"("thought_type":"task","thought_depth":2,"csdma_plausibility_score":0.75,"dsdma_domain_alignment":null,)"
              R"("dsdma_domain":"x","idma_k_eff":null,"idma_correlation_risk":null,"idma_fragility_flag":null,)"
              R"("idma_phase":null,"conscience_passed":true,"action_was_overridden":false,"entropy_passed":null,)"
              R"("coherence_passed":false,"optimization_veto_passed":null,"epistemic_humility_passed":null,)"
              R"("selected_action":"speak","action_success":true,"llm_calls":5,"tokens_total":100,"cost_usd":0.25})");

    // A score that is no number is read as none; a level outside the three
    // (never written by ingest) fails as backend.
    insert({"bad2", "DMA_RESULTS", "2024-01-01T00:00:00Z", R"({"csdma_plausibility_score":"high"})"});
    // Empty filter, no cursor: both t1 and bad2 are listed.
    EXPECT_EQ(pg_list_trace_summaries_page(*store_, {}, std::nullopt, 10).items.size(), 2u);
    EXPECT_EQ(pg_get_trace_summary(*store_, "bad2")->csdma_plausibility_score, std::nullopt);
    insert({"bad", "THOUGHT_START", "2024-01-01T00:00:00Z", "{}", {{"trace_level", "'GENERIC'"}}});
    // Only the message prefix is compared.
    EXPECT_EQ(read_error_of([&] { pg_get_trace_summary(*store_, "bad"); }).substr(0, 48),
              "read_backend | backend: trace_level decode: unkn");
}

TEST_F(ReadTracesPg, ListingPagesNewestFirst) {
    // t-a and t-b share their start; t-c is newest; t-old starts before the window.
    insert({"t-a", "THOUGHT_START", "2024-01-02T00:00:00Z"});
    insert({"t-b", "THOUGHT_START", "2024-01-02T00:00:00Z"});
    insert({"t-c", "THOUGHT_START", "2024-01-03T00:00:00Z"});
    insert({"t-old", "THOUGHT_START", "2023-12-31T00:00:00Z"});
    insert({"t-old", "ACTION_RESULT", "2024-01-01T06:00:00Z"});

    // Extracts the trace ids of a page, in page order.
    auto ids = [](const TraceListPage& p) {
        std::vector<std::string> out;
        for (const auto& s : p.items) out.push_back(s.trace_id);
        return out;
    };
    TraceFilter all;
    TraceListPage p1 = pg_list_trace_summaries_page(*store_, all, std::nullopt, 2);
    // Newest start first; t-a and t-b tie on start, and t-b comes before t-a.
    EXPECT_EQ(ids(p1), (std::vector<std::string>{"t-c", "t-b"}));
    ASSERT_TRUE(p1.next_cursor);
    // The cursor round-trips through its JSON text, as the host passes it back.
    TraceCursor c1 = parse_trace_cursor(json::to_json(*p1.next_cursor));
    TraceListPage p2 = pg_list_trace_summaries_page(*store_, all, c1, 2);
    // A full page still returns a cursor even when no rows remain; only the following empty page
    // returns none.
    EXPECT_EQ(ids(p2), (std::vector<std::string>{"t-a", "t-old"}));
    ASSERT_TRUE(p2.next_cursor);
    TraceListPage p3 = pg_list_trace_summaries_page(*store_, all, p2.next_cursor, 2);
    EXPECT_TRUE(p3.items.empty());
    EXPECT_FALSE(p3.next_cursor);
    // The string form of an empty page.
    EXPECT_EQ(pg_list_trace_summaries(*store_, all, p2.next_cursor, 2), R"({"items":[],"next_cursor":null})");

    // A cursor given with an offset compares as the same instant.
    TraceCursor east = parse_trace_cursor(
        R"({"version":"v1","last_started_at":"2024-01-02T02:00:00+02:00","last_trace_id":"t-b"})");
    // 02:00:00+02:00 equals 00:00:00Z, the start shared by t-a and t-b, so listing resumes after
    // t-b.
    EXPECT_EQ(ids(pg_list_trace_summaries_page(*store_, all, east, 10)), (std::vector<std::string>{"t-a", "t-old"}));

    // The window cuts events before grouping.
    TraceFilter win = parse_trace_filter(
        R"({"time_window":{"since":"2024-01-01T00:00:00Z","until":"2024-01-02T00:00:00Z"}})");
    TraceListPage pw = pg_list_trace_summaries_page(*store_, win, std::nullopt, 100);
    ASSERT_EQ(ids(pw), (std::vector<std::string>{"t-old"}));
    // With t-old's 2023 start cut away, its ACTION_RESULT becomes its start; t-a and t-b, at
    // exactly until, are dropped.
    EXPECT_EQ(pw.items[0].started_at.to_rfc3339(), "2024-01-01T06:00:00Z");
    EXPECT_FALSE(pw.next_cursor);

    // Checks come before the database, in order: limit, then cursor version.
    for (std::int64_t bad : {0, -1, 10001})
        EXPECT_EQ(read_error_of([&] { pg_list_trace_summaries(*store_, all, TraceCursor{"v2", {}, ""}, bad); }),
                  "read_invalid_argument | invalid argument: limit must be in 1..=10000, got " + std::to_string(bad));
    // 10000 is the inclusive top of the limit range; the version check is case-sensitive, so "V1"
    // fails.
    EXPECT_EQ(read_error_of([&] { pg_list_trace_summaries(*store_, all, TraceCursor{"V1", {}, ""}, 10000); }),
              "read_invalid_cursor | invalid cursor: cursor version V1 not supported (expected v1)");
}

TEST_F(ReadTracesPg, DetailReconstructsTrace) {
    // Inserted before THOUGHT_START but stamped later. The components below come out in timestamp
    // order, with payload keys sorted at every depth.
    insert({"t1", "DMA_RESULTS", "2024-01-01T00:00:01Z", R"({"b":1,"a":{"z":1,"y":[{"d":1,"c":2}]}})",
            {{"step_point", "'dma'"}, {"attempt_index", "1"}, {"scrub_key_id", "'later'"}}});
    insert({"t1", "THOUGHT_START", "2024-01-01T00:00:00Z", "[1,2]",
            {{"original_content_hash", "'abc'"}, {"scrub_timestamp", "'2024-01-01T00:00:00.5Z'"},
             {"signing_key_id", "'key-9'"}}});
    // The second event's scrub_key_id does not reach the envelope, which shows null for it.
    std::optional<std::string> text = pg_get_trace_detail(*store_, "t1");
    ASSERT_TRUE(text);
    json::Value v = json::parse(*text);
    // The detail embeds the same summary that the summary call returns.
    EXPECT_EQ(v["summary"], json::parse(*get_trace_summary_pg_arm(*store_, "t1")));
    EXPECT_EQ(v["llm_calls"], json::Value::array());
    // Cuts out the components member by text positions, which relies on llm_calls following it.
    const std::string comps = text->substr(text->find("\"components\""), text->rfind(",\"llm_calls\"") - text->find("\"components\""));
    // The first component shows defaults: a null step_point and attempt_index 0. Its "[1,2]"
    // payload comes out as {}.
    EXPECT_EQ(comps,
              R"("components":[{"step_point":null,"event_type":"THOUGHT_START","attempt_index":0,)"
              R"("ts":"2024-01-01T00:00:00Z","payload":{}},{"step_point":"dma","event_type":"DMA_RESULTS",)"
              R"("attempt_index":1,"ts":"2024-01-01T00:00:01Z","payload":{"a":{"y":[{"c":2,"d":1}],"z":1},"b":1}}])");
    // The envelope comes last; signature_key_id is the earliest event's key-9, and the .5 scrub
    // timestamp is written as .500Z.
    EXPECT_EQ(text->substr(text->find(",\"envelope\"")),
              R"(,"envelope":{"signature":"sig","signature_key_id":"key-9","original_content_hash":"abc",)"
              R"("scrub_signature":null,"scrub_key_id":null,"scrub_timestamp":"2024-01-01T00:00:00.500Z",)"
              R"("pii_scrubbed":false}})");

    // LLM call rows are read from their own table, linked by trace_id.
    sql("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, parent_event_type, parent_attempt_index, "
        "attempt_index, ts, duration_ms, handler_name, service_name, status) VALUES "
        "('t1', 'th-1', 'DMA_RESULTS', 0, 0, '2024-01-01T00:00:02Z', 1.5, 'h', 's', 'ok')");
    v = json::parse(*pg_get_trace_detail(*store_, "t1"));
    ASSERT_EQ(v["llm_calls"].as_array().size(), 1u);
    EXPECT_EQ(v["llm_calls"][std::size_t{0}]["status"], json::Value("ok"));

    // An event type outside the twelve fails the whole call.
    insert({"t1", "BOGUS", "2024-01-01T00:00:05Z"});
    EXPECT_EQ(read_error_of([&] { pg_get_trace_detail(*store_, "t1"); }),
              "read_backend | backend: event row decode: backend: unknown event_type in trace_events row: BOGUS");
    // A NULL signature on the earliest event is a column decode failure.
    insert({"t2", "THOUGHT_START", "2024-01-01T00:00:00Z", "{}", {{"signature", "NULL"}}});
    // Only the fixed prefix is compared.
    EXPECT_EQ(read_error_of([&] { pg_get_trace_detail(*store_, "t2"); }).substr(0, 49),
              "read_backend | backend: decode column signature: ");
}

}  // namespace
}  // namespace orvan::read
