// Model-call listing and costs, task classes and listing, corpus shape and
// the directory listings: decoders and SQL building without a database, the
// PostgreSQL arms on a fresh database, and the SQLite not-implemented arms.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "store/pg.hpp"
#include "store/read/calls.hpp"
#include "store/read/corpus.hpp"
#include "store/read/federation_listings.hpp"
#include "store/read/tasks.hpp"
#include "store/sqlite.hpp"
#include "../store/pg_test_support.hpp"

namespace orvan::read {
namespace {

// Runs f and returns the display text of any json::DecodeError. If nothing is thrown it returns
// "<no error>", which makes a later find() fail instead of the test crashing. Other exception
// types propagate.
std::string decode_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::DecodeError& e) {
        return e.display();
    }
    return "<no error>";
}

// Returns the caught ReadError by value so callers can inspect token() and display(). If f returns
// normally, it records a non-fatal failure and returns a placeholder error so the caller still has
// a value to compare.
template <class F>
ReadError read_error(F&& f) {
    try {
        f();
    } catch (const ReadError& e) {
        return e;
    }
    ADD_FAILURE() << "no ReadError";
    return ReadError::backend("none");
}

// ---- decoding and SQL building --------------------------------------------------

TEST(ReadBDecode, FilterAndCursorTexts) {
    // An empty object leaves every member unset.
    EXPECT_TRUE(parse_llm_call_filter(" {} ").model == std::nullopt);
    // Unknown keys are skipped even when their value is an array, an explicit null counts as
    // absent, and the snake_case status maps to its variant.
    const LlmCallFilter f = parse_llm_call_filter(R"({"status":"instructor_retry","x":[1],"model":null})");
    EXPECT_EQ(f.status, traces::LlmCallStatus::InstructorRetry);
    EXPECT_FALSE(f.model.has_value());
    // A duplicate key is refused even when its first value is null.
    EXPECT_NE(decode_error([] { parse_llm_call_filter(R"({"model":null,"model":"m"})"); }).find("duplicate field `model`"),
              std::string::npos);
    // The array form must have exactly eight elements, and the error names the struct and the
    // expected count.
    EXPECT_NE(decode_error([] { parse_llm_call_filter("[null,null]"); })
                  .find("invalid length 2, expected struct LlmCallFilter with 8 elements"),
              std::string::npos);
    EXPECT_NE(decode_error([] { parse_llm_call_filter(R"({"status":"bogus"})"); }).find("unknown variant"),
              std::string::npos);
    EXPECT_NE(decode_error([] { parse_llm_call_cursor(R"({"last_trace_id":"t"})"); }).find("missing field `version`"),
              std::string::npos);
    // The comparison with "<no error>" requires that a negative last_attempt_index fail to decode,
    // since the field is unsigned.
    EXPECT_NE(decode_error([] {
                  parse_llm_call_cursor(R"({"version":"v1","last_ts":"2024-01-01T00:00:00Z","last_trace_id":"t",
                                            "last_attempt_index":-1})");
              }),
              "<no error>");
    // The positional order is version, last_ts, last_trace_id, last_attempt_index. 4294967295
    // (2^32 - 1) still fits the unsigned field. Whether it fits i32 is only checked when listing,
    // in the PostgreSQL test further down.
    const LlmCallCursor c = parse_llm_call_cursor(
        R"(["v9","2024-01-01 00:00:00+02:00","t",4294967295])");
    EXPECT_EQ(c.last_ts.to_rfc3339(), "2023-12-31T22:00:00Z");
    EXPECT_EQ(c.last_attempt_index, 4294967295u);

    // Task class variants are lowercase snake_case, so "Discord" is refused while "discord" passes
    // and the extra key is ignored.
    EXPECT_NE(decode_error([] { parse_task_filter(R"({"task_class":"Discord"})"); }).find("unknown variant `Discord`"),
              std::string::npos);
    EXPECT_EQ(parse_task_filter(R"({"task_class":"discord","other":1})").task_class, TaskClass::Discord);
    EXPECT_NE(decode_error([] { parse_task_cursor("{}"); }).find("missing field `version`"), std::string::npos);
    // time_window is required, and null is a type error rather than "absent".
    EXPECT_NE(decode_error([] { parse_corpus_shape_filter("{}"); }).find("missing field `time_window`"),
              std::string::npos);
    EXPECT_NE(decode_error([] { parse_corpus_shape_filter(R"({"time_window":null})"); }).find("invalid type: null"),
              std::string::npos);
    // revoked must be a JSON boolean. The array form of RevocationFilter takes three elements.
    EXPECT_NE(decode_error([] { json::decode<FederationKeyFilter>(R"({"revoked":"yes"})"); }).find("invalid type"),
              std::string::npos);
    EXPECT_NE(decode_error([] { json::decode<RevocationFilter>("[]"); })
                  .find("invalid length 0, expected struct RevocationFilter with 3 elements"),
              std::string::npos);
    EXPECT_NE(decode_error([] { json::decode<FederationKeyCursor>(R"({"last_valid_from":"2024-01-01T00:00:00Z"})"); })
                  .find("missing field `version`"),
              std::string::npos);
}

// model is assigned before agent_name, yet the event-side condition (e.agent_name) comes first.
// Any event-side member sets event to true.
TEST(ReadBDecode, CallFilterWhere) {
    LlmCallFilter f;
    f.model = "m1";
    f.agent_name = "a1";
    const LlmCallWhere w = build_llm_call_filter_where(f);
    EXPECT_TRUE(w.event);
    EXPECT_EQ(w.where, "WHERE e.agent_name = $1 AND lc.model = $2");
    ASSERT_EQ(w.params.size(), 2u);
    EXPECT_EQ(*w.params[0].value, "a1");
    EXPECT_EQ(*w.params[1].value, "m1");
    // Calls with their event's identity meet it by that identity, the others
    // by parent_event_id; the filter applies to both.
    EXPECT_EQ(llm_call_source(w, false),
              "( SELECT lc.*, e.agent_id_hash AS ev_agent_id_hash, e.agent_name AS ev_agent_name, "
              "e.deployment_domain AS ev_deployment_domain FROM rozerivir.trace_llm_calls lc JOIN "
              "rozerivir.trace_events e ON e.agent_id_hash = lc.agent_id_hash AND e.trace_id = lc.trace_id AND "
              "e.thought_id = lc.thought_id AND e.event_type = 'LLM_CALL' AND e.attempt_index = lc.attempt_index AND "
              "e.ts = lc.event_ts WHERE e.agent_name = $1 AND lc.model = $2 UNION ALL SELECT lc.*, e.agent_id_hash "
              "AS ev_agent_id_hash, e.agent_name AS ev_agent_name, e.deployment_domain AS ev_deployment_domain FROM "
              "rozerivir.trace_llm_calls lc JOIN rozerivir.trace_events e ON e.trace_id = lc.trace_id AND "
              "e.event_id = lc.parent_event_id WHERE e.agent_name = $1 AND lc.model = $2 AND lc.agent_id_hash IS "
              "NULL ) lc");

    LlmCallFilter only_model;
    only_model.model = "m";
    only_model.status = traces::LlmCallStatus::RateLimited;
    // With only call-side members, event stays false, and the source is the bare table with its
    // WHERE appended and no join.
    const LlmCallWhere m = build_llm_call_filter_where(only_model);
    EXPECT_FALSE(m.event);
    EXPECT_EQ(m.where, "WHERE lc.model = $1 AND lc.status = $2");
    EXPECT_EQ(llm_call_source(m, false), "rozerivir.trace_llm_calls lc WHERE lc.model = $1 AND lc.status = $2");
    // Passing true forces the join form even with no filter. The empty clause leaves a double
    // space before UNION ALL, and the parent arm then starts its own WHERE with only the IS NULL
    // test. The 35 characters checked are exactly "WHERE lc.agent_id_hash IS NULL ) lc".
    const std::string all = llm_call_source(LlmCallWhere{}, true);
    EXPECT_NE(all.find("e.ts = lc.event_ts  UNION ALL"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 35), "WHERE lc.agent_id_hash IS NULL ) lc");
    // The status is bound as its snake_case name.
    EXPECT_EQ(*m.params[1].value, "rate_limited");
    EXPECT_EQ(build_llm_call_filter_where(LlmCallFilter{}).where, "");
}

TEST(ReadBTaskClass, FromTaskIdAndPredicates) {
    // Matching is case-sensitive ("QA_1" is Other), and "discord" needs the underscore. A qa
    // prefix wins over a wakeup part, as in qa_wakeup_3. A wakeup part wins over the discord
    // prefix. real_user_cli wins over a trailing wakeup. "real_user_web" has no class of its own.
    const std::vector<std::pair<std::string, TaskClass>> cases = {
        {"qa_", TaskClass::QaEval},
        {"qa-evaluation_1", TaskClass::QaEval},
        {"qa_wakeup_3", TaskClass::QaEval},
        {"QA_1", TaskClass::Other},
        {"discord", TaskClass::Other},
        {"discord_7", TaskClass::Discord},
        {"discord_wakeup_9", TaskClass::WakeupRitual},
        {"real_user_cli_wakeup", TaskClass::RealUserCli},
        {"real_user_discord_1", TaskClass::RealUserDiscord},
        {"real_user_api_1", TaskClass::RealUserApi},
        {"real_user_web_1", TaskClass::Other},
        {"morning-wakeup", TaskClass::WakeupRitual},
    };
    for (const auto& [id, cls] : cases) EXPECT_EQ(task_class_from_task_id(id), cls) << id;
    // The underscore is escaped so LIKE matches it literally and not as any single character. The
    // C++ "\\" is one backslash in the SQL.
    EXPECT_EQ(task_class_predicate(TaskClass::Discord), "task_id LIKE 'discord\\_%' ESCAPE '\\'");
    EXPECT_EQ(task_class_name(TaskClass::RealUserApi), "real_user_api");
}

// Each SQLite listing arm refuses before validating, so limits of 0 or -1 and the cursor version
// v9 still produce not_implemented.
TEST(ReadBSqlite, EveryArmAnswersNotImplemented) {
    auto store = store::open_sqlite_store("sqlite::memory:", true);
    const store::StoreBackend backend = store;
    auto text_of = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const ReadError& e) {
            EXPECT_EQ(e.token(), "read_not_implemented");
            return e.display();
        }
        return std::string("<no error>");
    };
    TaskCursor bad{"v9", {}, "t"};
    EXPECT_EQ(text_of([&] { list_llm_calls(backend, {}, std::nullopt, 0); }),
              "not implemented: list_llm_calls (sqlite v0.5.5; v0.6.x sovereign-mode track)");
    EXPECT_EQ(text_of([&] { aggregate_llm_costs(backend, {}); }),
              "not implemented: aggregate_llm_costs (sqlite v0.5.5; v0.6.x sovereign-mode track)");
    EXPECT_EQ(text_of([&] { list_tasks(backend, {}, bad, -1); }),
              "not implemented: list_tasks (sqlite v0.5.5; v0.6.x sovereign-mode track)");
    EXPECT_EQ(text_of([&] { corpus_shape(backend, {}); }),
              "not implemented: corpus_shape (sqlite v0.5.5; v0.6.x sovereign-mode track)");
    EXPECT_EQ(text_of([&] { list_federation_keys(backend, {}, std::nullopt, 0); }),
              "not implemented: list_federation_keys (sqlite v0.5.5; v0.6.x sovereign-mode track)");
    EXPECT_EQ(text_of([&] { list_attestations(backend, {}, std::nullopt, 0); }),
              "not implemented: list_attestations (sqlite v0.5.5; v0.6.x sovereign-mode track)");
    EXPECT_EQ(text_of([&] { list_revocations(backend, {}, std::nullopt, 0); }),
              "not implemented: list_revocations (sqlite v0.5.5; v0.6.x sovereign-mode track)");
}

// ---- PostgreSQL ---------------------------------------------------------------------

class ReadBPg : public ::testing::Test {
protected:
    // Each test gets its own FreshPgDatabase and a store connected to its DSN. Rows and event ids
    // therefore start empty and from 1 in every test.
    void SetUp() override {
        ORVAN_REQUIRE_PG();
        db_ = std::make_unique<store::testing::FreshPgDatabase>();
        store_ = store::open_postgres_store(db_->dsn());
    }
    // Runs raw SQL text. The helpers below splice their arguments in as literals, so test values
    // must not contain single quotes.
    void exec(const std::string& sql) { store_->pool->get().batch_execute(sql); }

    // One event row; returns nothing (event ids are assigned in insertion order from 1).
    void event(const std::string& trace, const std::string& task, const std::string& ts,
               const std::string& event_type = "THOUGHT_START", const std::string& payload = "{}",
               const std::string& agent = "agent-a", const std::string& extra_cols = "",
               const std::string& extra_vals = "") {
        // thought_id is "th-" plus the trace id, and agent_id_hash is "hash-" plus the agent name.
        // An empty task becomes NULL. extra_cols and extra_vals must each begin with ", " so one
        // column and its value are appended in step.
        exec("INSERT INTO rozerivir.trace_events (trace_id, thought_id, task_id, event_type, ts, agent_name, "
             "agent_id_hash, trace_level, schema_version, payload" + extra_cols + ") VALUES ('" + trace + "', 'th-" + trace + "', " +
             (task.empty() ? "NULL" : "'" + task + "'") + ", '" + event_type + "', '" + ts + "', '" + agent +
             "', 'hash-" + agent + "', 'generic', '2.7', '" + payload + "'" + extra_vals + ")");
    }
    void call(const std::string& trace, int attempt, const std::string& ts, const std::string& model,
              const std::string& status = "ok", const std::string& parent = "NULL", const std::string& tokens = "10",
              const std::string& cost = "0.5") {
        // The call rows never set agent_id_hash, so they reach an event only through
        // parent_event_id. parent, tokens and cost are raw SQL, so "NULL" passes through. An empty
        // model or status becomes NULL, and completion_tokens is always 1.
        exec("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, "
             "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, "
             "completion_tokens, cost_usd, status) VALUES ('" + trace + "', 'th', " + parent +
             ", 'DMA_RESULTS', 0, " + std::to_string(attempt) + ", '" + ts + "', 1.5, 'h', 's', " +
             (model.empty() ? "NULL" : "'" + model + "'") + ", " + tokens + ", 1, " + cost + ", " +
             (status.empty() ? "NULL" : "'" + status + "'") + ")");
    }

    // db_ is declared before store_, so store_ is destroyed first, while its database still
    // exists.
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    std::shared_ptr<store::PgStore> store_;
};

TEST_F(ReadBPg, LlmCallPagingAndFilters) {
    event("t1", "task", "2024-01-01T00:00:00Z");  // event_id 1, agent-a
    call("t1", 0, "2024-01-01T00:00:01Z", "m1", "ok", "1");
    call("t1", 1, "2024-01-01T00:00:02Z", "m1", "timeout", "1");
    call("t2", 0, "2024-01-01T00:00:03Z", "m2");  // no parent event
    call("t3", 0, "2024-01-01T00:00:03Z", "m1");  // same ts, larger trace id
    call("t1", 2, "2024-01-01T00:00:05Z", "", "other_error", "1");

    // Order is newest ts first, then trace id descending at equal ts. Page one is t1#2 (00:05),
    // then t3 and t2 (both 00:03). The cursor is taken from t2, whose call row was the third
    // inserted, hence last_call_id 3.
    const LlmCallListPage p1 = pg_list_llm_calls_page(*store_, {}, std::nullopt, 3);
    ASSERT_EQ(p1.items.size(), 3u);
    EXPECT_EQ(p1.items[0].attempt_index, 2u);
    EXPECT_EQ(p1.items[1].trace_id, "t3");
    EXPECT_EQ(p1.items[2].trace_id, "t2");
    ASSERT_TRUE(p1.next_cursor.has_value());
    const std::string text = encode_llm_call_list_page(p1);
    const json::Value v = json::parse(text);
    const std::string cursor_text = json::to_compact(*v.find("next_cursor"));
    // In the compact form the cursor's keys appear in alphabetical order.
    EXPECT_EQ(cursor_text,
              R"({"last_attempt_index":0,"last_call_id":3,"last_trace_id":"t2","last_ts":"2024-01-01T00:00:03Z",)"
              R"("version":"v1"})");
    // The rest is t1#1 and t1#0. Two items under a limit of 3 means no next cursor.
    const LlmCallListPage p2 = pg_list_llm_calls_page(*store_, {}, parse_llm_call_cursor(cursor_text), 3);
    ASSERT_EQ(p2.items.size(), 2u);
    EXPECT_EQ(p2.items[0].attempt_index, 1u);
    EXPECT_FALSE(p2.next_cursor.has_value());
    // Exactly full page: a cursor, then an empty page.
    const LlmCallListPage full = pg_list_llm_calls_page(*store_, {}, parse_llm_call_cursor(cursor_text), 2);
    ASSERT_TRUE(full.next_cursor.has_value());
    const LlmCallListPage empty = pg_list_llm_calls_page(*store_, {}, full.next_cursor, 2);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(encode_llm_call_list_page(empty), R"({"items":[],"next_cursor":null})");

    LlmCallFilter by_model;
    by_model.model = "m2";
    // Only t2's parentless call has model m2. Adding agent_name forces the event join, which t2
    // lacks, so nothing matches.
    EXPECT_EQ(pg_list_llm_calls_page(*store_, by_model, std::nullopt, 10).items.size(), 1u);
    by_model.agent_name = "agent-a";
    EXPECT_EQ(pg_list_llm_calls_page(*store_, by_model, std::nullopt, 10).items.size(), 0u);
    LlmCallFilter window;
    window.time_window = TimeWindow{*parse_rfc3339("2024-01-01T00:00:02Z"), *parse_rfc3339("2024-01-01T00:00:03Z")};
    // The window [00:02, 00:03) keeps t1#1 and excludes both calls at exactly 00:03.
    EXPECT_EQ(pg_list_llm_calls_page(*store_, window, std::nullopt, 10).items.size(), 1u);

    // The text-producing wrapper checks the limit with a "[1, 10000]" message.
    for (std::int64_t bad : {0LL, -1LL, 10001LL}) {
        const ReadError e = read_error([&] { pg_list_llm_calls(*store_, {}, std::nullopt, bad); });
        EXPECT_EQ(e.display(), "invalid argument: limit must be in [1, 10000], got " + std::to_string(bad));
    }
    EXPECT_NO_THROW(pg_list_llm_calls(*store_, {}, std::nullopt, 10000));
    LlmCallCursor c{"v2", Instant{}, "t", 0};
    EXPECT_EQ(read_error([&] { pg_list_llm_calls(*store_, {}, c, 5); }).display(),
              "invalid cursor: LlmCallCursor version v2 unsupported; v0.5.5 ships v1");
    // 2147483648 is one past the i32 maximum. It decodes, but listing refuses it as an invalid
    // cursor.
    c = LlmCallCursor{"v1", Instant{}, "t", 2147483648u};
    EXPECT_EQ(read_error([&] { pg_list_llm_calls(*store_, {}, c, 5); }).display(),
              "invalid cursor: last_attempt_index 2147483648 out of i32 range");
}

TEST_F(ReadBPg, LlmCostAggregate) {
    // An empty database gives zero totals, empty maps, cost as 0.0, and time_window null when the
    // filter has none.
    EXPECT_EQ(aggregate_llm_costs_pg_arm(*store_, {}),
              R"({"time_window":null,"by_model":{},"by_agent":{},"by_domain":{},"totals":{"call_count":0,)"
              R"("prompt_tokens":0,"completion_tokens":0,"cost_usd":0.0,"error_count":0}})");
    // Event 1 carries domain 'dom'. The second row (event 2) shares agent-a's hash under the name
    // 'zeta' and has no domain.
    event("t1", "task", "2024-01-01T00:00:00Z", "THOUGHT_START", "{}", "agent-a", ", deployment_domain", ", 'dom'");
    exec("INSERT INTO rozerivir.trace_events (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, "
         "trace_level, payload) VALUES ('t1', 'th2', 'DMA_RESULTS', '2024-01-01T00:00:01Z', 'zeta', 'hash-agent-a', "
         "'generic', '{}')");
    // Call 0 hangs off event 1. Call 1 hangs off event 2, with NULL model and NULL prompt_tokens.
    // The t9 call has no parent and a NULL status.
    call("t1", 0, "2024-01-01T00:00:01Z", "m1", "ok", "1");
    call("t1", 1, "2024-01-01T00:00:02Z", "", "timeout", "2", "NULL");
    call("t9", 0, "2024-01-01T00:00:03Z", "m1", "", "NULL");  // no parent, NULL status
    const LlmCostAggregate a = pg_aggregate_llm_costs(*store_, {});
    // Only the timeout counts as an error, not the NULL status. Prompt tokens are 10 + NULL + 10 =
    // 20, and cost is 3 × 0.5 = 1.5.
    EXPECT_EQ(a.totals.call_count, 3);
    EXPECT_EQ(a.totals.error_count, 1);
    EXPECT_EQ(a.totals.prompt_tokens, 20);
    EXPECT_DOUBLE_EQ(a.totals.cost_usd, 1.5);
    // A NULL model groups under "<unknown>". That group's only call, call 1, contributes 0 prompt
    // tokens.
    ASSERT_EQ(a.by_model.count("<unknown>"), 1u);
    EXPECT_EQ(a.by_model.at("<unknown>").prompt_tokens, 0);
    EXPECT_EQ(a.by_model.at("m1").call_count, 2);
    // The parentless t9 call is in neither by_agent nor by_domain. The two parented calls group
    // under one hash, whose expected name is "zeta".
    ASSERT_EQ(a.by_agent.size(), 1u);
    EXPECT_EQ(a.by_agent.at("hash-agent-a").call_count, 2);
    EXPECT_EQ(a.by_agent.at("hash-agent-a").agent_name, "zeta");
    EXPECT_EQ(a.by_domain.at("dom").call_count, 1);
    // Call 1's event has no domain, so it lands under "<unknown>".
    EXPECT_EQ(a.by_domain.at("<unknown>").call_count, 1);

    LlmCallFilter f;
    f.status = traces::LlmCallStatus::Ok;
    // A window with since after until is not refused here. It is echoed back exactly as given.
    f.time_window = TimeWindow{*parse_rfc3339("2024-01-02T00:00:00Z"), *parse_rfc3339("2024-01-01T00:00:00Z")};
    const std::string text = aggregate_llm_costs_pg_arm(*store_, f);
    EXPECT_EQ(text.rfind(R"({"time_window":{"since":"2024-01-02T00:00:00Z","until":"2024-01-01T00:00:00Z"},)", 0), 0u)
        << text;
}

TEST_F(ReadBPg, TaskListing) {
    event("tr1", "discord_wakeup_9", "2024-01-01T00:00:10Z", "THOUGHT_START",
          R"({"task_description":"wake","thought_depth":"1"})");
    event("tr2", "discord_wakeup_9", "2024-01-01T00:00:05Z", "THOUGHT_START", R"({"thought_depth":"0"})");
    event("tr3", "qa_en_12", "2024-01-01T00:00:20Z");
    event("tr4", "qa_fr_1", "2024-01-01T00:00:20Z");
    event("tr5", "", "2024-01-01T00:00:30Z");  // no task

    // Tasks come newest earliest_at first. The tie at 00:20 puts qa_fr_1 before qa_en_12, and
    // tr5's NULL task is left out.
    const TaskListPage p1 = pg_list_tasks(*store_, {}, std::nullopt, 2);
    ASSERT_EQ(p1.items.size(), 2u);
    EXPECT_EQ(p1.items[0].task_id, "qa_fr_1");
    EXPECT_EQ(p1.items[1].task_id, "qa_en_12");
    ASSERT_TRUE(p1.next_cursor.has_value());
    const TaskListPage p2 = pg_list_tasks(*store_, {}, p1.next_cursor, 2);
    ASSERT_EQ(p2.items.size(), 1u);
    const TaskListItem& d = p2.items[0];
    EXPECT_EQ(d.task_class, TaskClass::WakeupRitual);
    // The observation comes from tr1's task_description, although tr2 is the earlier event.
    EXPECT_EQ(d.initial_observation, "wake");
    EXPECT_EQ(d.earliest_at.to_rfc3339(), "2024-01-01T00:00:05Z");
    ASSERT_EQ(d.traces.size(), 2u);
    EXPECT_EQ(d.traces[0].trace_id, "tr2");  // thought_depth 0 first
    EXPECT_FALSE(p2.next_cursor.has_value());

    // The Discord filter uses the LIKE predicate on task_id and so matches discord_wakeup_9. The
    // item still reports the class from task_class_from_task_id, which is wakeup_ritual.
    TaskFilter f;
    f.task_class = TaskClass::Discord;
    // The window drops tr2 at 00:05, so earliest_at becomes 00:10.
    f.time_window = TimeWindow{*parse_rfc3339("2024-01-01T00:00:06Z"), *parse_rfc3339("2024-01-01T00:01:00Z")};
    const TaskListPage only = pg_list_tasks(*store_, f, std::nullopt, 10);
    ASSERT_EQ(only.items.size(), 1u);
    EXPECT_EQ(only.items[0].earliest_at.to_rfc3339(), "2024-01-01T00:00:10Z");
    EXPECT_EQ(only.items[0].traces.size(), 2u);  // traces ignore the window
    const json::Value page = json::parse(encode_task_list_page(only));
    EXPECT_EQ(page.find("items")->as_array()[0].find("task_class")->as_string(), "wakeup_ritual");

    // A wrong-case version is refused, and a limit of 0 gives the argument token.
    EXPECT_EQ(read_error([&] { pg_list_tasks(*store_, {}, TaskCursor{"V1", {}, "x"}, 5); }).display(),
              "invalid cursor: TaskCursor version V1 unsupported; v0.5.5 ships v1");
    EXPECT_EQ(read_error([&] { pg_list_tasks(*store_, {}, std::nullopt, 0); }).token(), "read_invalid_argument");
}

TEST_F(ReadBPg, CorpusShapeCounts) {
    // The agent_template column feeds by_agent_version, and deployment_region on the taskless
    // event d feeds by_deployment_region.
    event("a", "qa_en_12", "2024-01-01T00:00:00Z", "THOUGHT_START", "{}", "agent-a", ", agent_template",
          ", 'v1.0'");
    event("b", "qa-eval-fr-3", "2024-01-01T00:00:01Z");
    event("c", "qa_wakeup_3", "2024-01-01T00:00:02Z");
    event("d", "", "2024-01-01T00:00:03Z", "THOUGHT_START", "{}", "agent-b", ", deployment_region", ", 'eu'");
    event("e", "qa_en", "2024-01-01T00:00:04Z");
    event("z", "qa_en_1", "2025-01-01T00:00:00Z");  // outside the window
    // Trace a has two mb calls and two ma calls, and the expected primary is ma. Trace b's only
    // call has a NULL model and adds no entry.
    call("a", 0, "2024-01-01T00:00:00Z", "mb");
    call("a", 1, "2024-01-01T00:00:00Z", "mb");
    call("a", 2, "2024-01-01T00:00:00Z", "ma");
    call("a", 3, "2024-01-01T00:00:00Z", "ma");
    call("b", 0, "2024-01-01T00:00:00Z", "");

    CorpusShapeFilter f;
    f.time_window = TimeWindow{*parse_rfc3339("2024-01-01T00:00:00Z"), *parse_rfc3339("2024-01-02T00:00:00Z")};
    const CorpusShape s = pg_corpus_shape(*store_, f);
    // Traces a to e fall in the window, and z does not.
    EXPECT_EQ(s.total_traces, 5);
    // QaEval needs a, b, c and e to reach 4, and WakeupRitual also counts c, so class counts can
    // overlap. The taskless d is not counted as Other.
    EXPECT_EQ(s.by_task_class.at(TaskClass::QaEval), 4);
    EXPECT_EQ(s.by_task_class.at(TaskClass::WakeupRitual), 1);
    EXPECT_EQ(s.by_task_class.count(TaskClass::Other), 0u);
    // The language is the segment before a trailing number. qa_en has no number and is not
    // counted.
    EXPECT_EQ(s.by_qa_language.at("en"), 1);
    EXPECT_EQ(s.by_qa_language.at("fr"), 1);
    EXPECT_EQ(s.by_qa_question_num.at(12), 1);
    EXPECT_EQ(s.by_qa_question_num.at(3), 2);  // qa-eval-fr-3 and qa_wakeup_3 (language "wakeup")
    EXPECT_EQ(s.by_qa_language.at("wakeup"), 1);
    EXPECT_EQ(s.by_agent_name.at("agent-a"), 4);
    EXPECT_EQ(s.by_agent_version.at("v1.0"), 1);
    EXPECT_EQ(s.by_deployment_region.at("eu"), 1);
    ASSERT_EQ(s.by_primary_model.size(), 1u);
    EXPECT_EQ(s.by_primary_model.at("ma"), 1);
    const json::Value v = json::parse(encode_corpus_shape(s));
    // Integer map keys become JSON string keys.
    EXPECT_EQ(v.find("by_qa_question_num")->find("12")->to_i64(), std::optional<std::int64_t>(1));
    EXPECT_TRUE(v.find("stationarity_z_score")->is_null());

    CorpusShapeFilter empty;
    // Swapping the bounds gives an inverted window. It is echoed under "window", with zero counts
    // and empty maps.
    empty.time_window = TimeWindow{f.time_window.until, f.time_window.since};
    EXPECT_EQ(corpus_shape_pg_arm(*store_, empty),
              R"({"window":{"since":"2024-01-02T00:00:00Z","until":"2024-01-01T00:00:00Z"},"total_traces":0,)"
              R"("by_task_class":{},"by_qa_language":{},"by_qa_question_num":{},"by_agent_name":{},)"
              R"("by_agent_version":{},"by_primary_model":{},"by_deployment_region":{},"stationarity_z_score":null})");
}

TEST_F(ReadBPg, DirectoryListings) {
    // Inserts a key row whose original_content_hash is the bytea hex literal \xabcd. pqc decides
    // whether pqc_completed_at is set or NULL.
    auto key = [&](const std::string& id, const std::string& valid_from, const std::string& type,
                   const std::string& ref, bool pqc) {
        exec("INSERT INTO rozerivir.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
             "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
             "scrub_key_id, scrub_timestamp, persist_row_hash, pqc_completed_at, roles) VALUES ('" + id +
             "', 'pk', 'hybrid', '" + type + "', '" + ref + "', '" + valid_from +
             "', '{\"a\":1}', '\\xabcd', 'sig', 'k1', '2024-01-01T00:00:00Z', 'rh', " +
             (pqc ? "'2024-01-02T00:00:00Z'" : "NULL") + ", ARRAY['r'])");
    };
    key("k1", "2024-01-01T00:00:00Z", "agent", "h1", true);
    key("k2", "2024-01-02T00:00:00.5Z", "agent", "h2", false);
    key("k3", "2024-01-02T00:00:00.5Z", "node", "h1", false);
    // k2 is revoked with effective_at far in the future. The revoked filter still lists it.
    exec("INSERT INTO rozerivir.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, revoked_at, "
         "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, persist_row_hash) VALUES ('00000000-0000-0000-0000-000000000001', 'k2', 'k1', "
         "'2024-01-03T00:00:00Z', '2099-01-01T00:00:00Z', '{}', '\\x00', 's', 'k1', '2024-01-03T00:00:00Z', 'rh')");
    exec("INSERT INTO rozerivir.federation_attestations (attesting_key_id, attested_key_id, attestation_type, "
         "weight, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, persist_row_hash) VALUES ('k1', 'k2', 'vouch', 0.25, '2024-01-03T00:00:00Z', '{}', "
         "'\\x00', 's', 'k1', '2024-01-03T00:00:00Z', 'rh')");

    // Keys are ordered valid_from descending, then key_id descending, so k3 precedes k2 at the
    // same instant. The hash is returned as hex without the \x prefix.
    const FederationKeyListPage p1 = pg_list_federation_keys_page(*store_, {}, std::nullopt, 1);
    ASSERT_EQ(p1.items.size(), 1u);
    EXPECT_EQ(p1.items[0].key_id, "k3");
    EXPECT_EQ(p1.items[0].roles, std::vector<std::string>{"r"});
    EXPECT_EQ(p1.items[0].original_content_hash, "abcd");
    const json::Value cursor = *json::parse(encode_federation_key_list_page(p1)).find("next_cursor");
    EXPECT_EQ(json::to_compact(cursor),
              R"({"last_key_id":"k3","last_valid_from":"2024-01-02T00:00:00.500Z","version":"v1"})");
    const FederationKeyListPage p2 =
        pg_list_federation_keys_page(*store_, {}, json::decode<FederationKeyCursor>(cursor), 5);
    ASSERT_EQ(p2.items.size(), 2u);
    EXPECT_EQ(p2.items[0].key_id, "k2");
    EXPECT_FALSE(p2.next_cursor.has_value());

    auto ids = [&](const FederationKeyFilter& f) {
        std::string out;
        for (const auto& k : pg_list_federation_keys_page(*store_, f, std::nullopt, 10).items) out += k.key_id;
        return out;
    };
    // k3 has identity_ref h1 but identity_type node, so it is excluded.
    EXPECT_EQ(ids(json::decode<FederationKeyFilter>(R"({"agent_id_hash":"h1"})")), "k1");
    EXPECT_EQ(ids(json::decode<FederationKeyFilter>(R"({"revoked":false})")), "k3k1");
    EXPECT_EQ(ids(json::decode<FederationKeyFilter>(R"({"revoked":true})")), "k2");
    EXPECT_EQ(ids(json::decode<FederationKeyFilter>(R"({"pqc_completed":false})")), "k3k2");
    const std::string keys_text = pg_list_federation_keys(*store_, {}, std::nullopt, 10);
    // A NULL pqc_completed_at is left out of the text entirely rather than written as null.
    EXPECT_EQ(keys_text.find("pqc_completed_at\":null"), std::string::npos);

    // A page with one attestation still carries a cursor, and following it returns nothing.
    const AttestationListPage att = pg_list_attestations_page(*store_, {}, std::nullopt, 1);
    ASSERT_EQ(att.items.size(), 1u);
    EXPECT_EQ(att.items[0].weight, 0.25);
    ASSERT_TRUE(att.next_cursor.has_value());
    EXPECT_TRUE(pg_list_attestations_page(*store_, {}, att.next_cursor, 1).items.empty());
    const std::string rev = pg_list_revocations(*store_, json::decode<RevocationFilter>(R"({"revoked_key_id":"k2"})"),
                                                std::nullopt, 5);
    EXPECT_NE(rev.find(R"("revocation_id":"00000000-0000-0000-0000-000000000001")"), std::string::npos);
    EXPECT_NE(rev.find(R"("next_cursor":null)"), std::string::npos);

    // The trailing space is echoed verbatim, which leaves two spaces before "unsupported".
    EXPECT_EQ(read_error([&] { pg_list_revocations(*store_, {}, RevocationCursor{"v1 ", {}, "x"}, 5); }).display(),
              "invalid cursor: RevocationCursor version v1  unsupported; v0.5.5 ships v1");
    // With both a bad version and limit 0, the limit error is the one reported.
    EXPECT_EQ(read_error([&] { pg_list_attestations(*store_, {}, AttestationCursor{"v2", {}, "x"}, 0); }).display(),
              "invalid argument: limit must be in [1, 10000], got 0");
}

}  // namespace
}  // namespace orvan::read
