// Event and model-call writes, audit columns, feature update, on both backends.
#include <array>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "trace_fixture.hpp"

namespace orvan::traces::testing {
namespace {

using RET = ReasoningEventType;

class TraceWrites : public TraceStoreTest {};

TEST_P(TraceWrites, FullRowRoundTripsThroughThePageRead) {
    TraceEventRow r = make_event("tr-1", "th-1", "agent-a", RET::ActionResult, 3, at(1700000000, 123456000));
    r.task_id = "task";
    r.step_point = "sp";
    r.agent_name = "alpha";
    r.cognitive_state = "WORK";
    r.trace_level = TraceLevel::FullTraces;
    r.payload = json::parse(R"({"z": {"b": 1.50, "a": [1, 2]}, "a": "x\u00e9", "n": 12345678901234567890})");
    r.cost_llm_calls = 3;
    r.cost_tokens = 0;
    r.cost_usd = 0.0;
    r.pii_scrubbed = true;
    r.original_content_hash = "hash";
    r.scrub_signature = "ssig";
    r.scrub_key_id = "skey";
    r.scrub_timestamp = at(1700000001, 500000000);
    r.agent_role = "role";
    r.agent_template = "tpl";
    r.deployment_domain = "dom";
    r.deployment_type = "type";
    r.deployment_region = "eu";
    r.deployment_trust_mode = "mode";
    TraceEventRow bare = make_event("tr-2", "th-2", "agent-b");

    EXPECT_EQ(insert_trace_events(backend_, {r, bare}), (EventInsertCounts{2, 0}));
    auto rows = page();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_LT(rows[0].first, rows[1].first);
    EXPECT_EQ(rows[0].second, r);
    EXPECT_EQ(rows[1].second, bare);
    EXPECT_EQ(json::to_compact(rows[0].second.payload),
              R"({"a":"x)" "\xc3\xa9" R"(","n":12345678901234567890,"z":{"a":[1,2],"b":1.50}})");
    if (!pg()) {
        // Timestamps are stored as offset text, payloads as sorted compact JSON.
        EXPECT_EQ(scalar("SELECT ts FROM trace_events WHERE trace_id = 'tr-1'"), "2023-11-14T22:13:20.123456+00:00");
        EXPECT_EQ(scalar("SELECT ts FROM trace_events WHERE trace_id = 'tr-2'"), "2023-11-14T22:13:20+00:00");
    }
}

TEST_P(TraceWrites, DuplicatesAreSkippedAndCounted) {
    const auto a = make_event("tr", "th", "agent-a");
    const auto later = make_event("tr", "th", "agent-a", RET::ThoughtStart, 0, at(1700000001));
    const auto other_agent = make_event("tr", "th", "agent-b");
    EXPECT_EQ(insert_trace_events(backend_, {a, a, later}), (EventInsertCounts{2, 1}));
    EXPECT_EQ(insert_trace_events(backend_, {a, later}), (EventInsertCounts{0, 2}));
    // Same six-tuple except the agent: another agent's row is never displaced.
    EXPECT_EQ(insert_trace_events(backend_, {other_agent}), (EventInsertCounts{1, 0}));
    EXPECT_EQ(insert_trace_events(backend_, {}), (EventInsertCounts{0, 0}));
    EXPECT_EQ(count("trace_events"), 3);
}

TEST_P(TraceWrites, AuditColumnsComeFromActionResultPayloadsOnly) {
    struct Case {
        const char* trace;
        RET type;
        const char* payload;
        std::optional<std::string> seq, hash, sig;
    };
    const std::vector<Case> cases = {
        {"full", RET::ActionResult, R"({"audit_sequence_number": 42, "audit_entry_hash": "h", "audit_signature": "s"})",
         "42", "h", "s"},
        {"other-type", RET::DmaResults,
         R"({"audit_sequence_number": 42, "audit_entry_hash": "h", "audit_signature": "s"})", {}, {}, {}},
        {"fraction", RET::ActionResult, R"({"audit_sequence_number": 4.5, "audit_entry_hash": 7})", {}, {}, {}},
        {"exponent", RET::ActionResult, R"({"audit_sequence_number": 1e3})", {}, {}, {}},
        {"too-big", RET::ActionResult, R"({"audit_sequence_number": 9223372036854775808})", {}, {}, {}},
        {"as-string", RET::ActionResult, R"({"audit_sequence_number": "5", "audit_signature": "s\"q"})", {}, {},
         "s\"q"},
        {"empty", RET::ActionResult, R"({})", {}, {}, {}},
    };
    std::vector<TraceEventRow> rows;
    for (const auto& c : cases) {
        auto r = make_event(c.trace, "th", "agent", c.type);
        r.payload = json::parse(c.payload);
        rows.push_back(r);
    }
    insert_trace_events(backend_, rows);
    for (const auto& c : cases) {
        const std::string where = " FROM " + t("trace_events") + " WHERE trace_id = '" + c.trace + "'";
        EXPECT_EQ(scalar("SELECT audit_sequence_number" + where), c.seq) << c.trace;
        EXPECT_EQ(scalar("SELECT audit_entry_hash" + where), c.hash) << c.trace;
        EXPECT_EQ(scalar("SELECT audit_signature" + where), c.sig) << c.trace;
    }
}

TEST_P(TraceWrites, CostCountsOutsideTheColumnRangeAreStoredAsNull) {
    auto big = make_event("tr-big", "th", "agent", RET::ActionResult);
    big.cost_llm_calls = 2147483648LL;
    big.cost_tokens = -2147483649LL;
    auto edge = make_event("tr-edge", "th", "agent", RET::ActionResult);
    edge.cost_llm_calls = 2147483647;
    edge.cost_tokens = -2147483648LL;
    EXPECT_EQ(insert_trace_events(backend_, {big, edge}).inserted, 2u);
    auto rows = page();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].second.cost_llm_calls, std::nullopt);
    EXPECT_EQ(rows[0].second.cost_tokens, std::nullopt);
    EXPECT_EQ(rows[1].second.cost_llm_calls, 2147483647);
    EXPECT_EQ(rows[1].second.cost_tokens, -2147483648LL);
}

TEST_P(TraceWrites, AttemptIndexBeyondInt4) {
    auto ok = make_event("tr-ok", "th", "agent");
    auto big = make_event("tr-big", "th", "agent", RET::ThoughtStart, 2147483648u);
    if (pg()) {
        try {
            insert_trace_events(backend_, {ok, big});
            FAIL() << "expected a range failure";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Kind::Backend);
            EXPECT_NE(std::string(e.what()).find("attempt_index 2147483648 exceeds"), std::string::npos) << e.what();
        }
        EXPECT_EQ(count("trace_events"), 0);
        auto call = make_call("tr", "th");
        call.parent_attempt_index = 2147483648u;
        call.attempt_index = 4294967295u;
        try {
            insert_model_calls(backend_, {call});
            FAIL();
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find("parent_attempt_index 2147483648"), std::string::npos) << e.what();
        }
    } else {
        EXPECT_EQ(insert_trace_events(backend_, {ok, big}).inserted, 2u);
        auto rows = page();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].second.attempt_index, 2147483648u);
    }
}

// Past what one PostgreSQL statement binds (65535 parameters: 1985 event
// rows, 2520 model calls) a batch is written by several statements of one
// transaction: every row lands once, a replay conflicts on all of them, and
// a failure in a later statement leaves nothing of the batch.
TEST_P(TraceWrites, BatchesPastTheParameterLimitOfOneStatement) {
    std::vector<TraceEventRow> rows;
    for (int i = 0; i < 4000; ++i) rows.push_back(make_event("tr", "th-" + std::to_string(i), "agent"));
    EXPECT_EQ(insert_trace_events(backend_, rows), (EventInsertCounts{4000, 0}));
    EXPECT_EQ(insert_trace_events(backend_, rows), (EventInsertCounts{0, 4000}));
    EXPECT_EQ(count("trace_events"), 4000);

    std::vector<TraceLlmCallRow> calls;
    for (int i = 0; i < 5100; ++i) calls.push_back(make_call("tr", "th-" + std::to_string(i)));
    EXPECT_EQ(insert_calls_with_events(calls), 5100u);
    EXPECT_EQ(insert_model_calls(backend_, calls), 0u);
    EXPECT_EQ(count("trace_llm_calls"), 5100);

    exec("DELETE FROM " + t("trace_events"));
    std::vector<TraceEventRow> late_fault(rows.begin(), rows.begin() + 2500);
    if (pg()) {
        late_fault.back().payload = json::Value::object({{"s", json::Value(std::string("a\0b", 3))}});
    } else {
        exec("CREATE TRIGGER refuse BEFORE INSERT ON trace_events WHEN NEW.thought_id = 'th-2499' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    try {
        insert_trace_events(backend_, late_fault);
        FAIL();
    } catch (const StoreError& e) {
        // PostgreSQL: the binder refuses the text before sending it.
        const std::string kind = pg() ? "invalid argument: " : "backend: ";
        EXPECT_EQ(std::string(e.what()).rfind(kind + "insert trace_events: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(count("trace_events"), 0);
}

// A model call is stored once per LLM_CALL event row: its identity is that
// event's key (agent, trace, thought, attempt, the event's time), whatever
// the call's own time; and it is stored only while its event is.
TEST_P(TraceWrites, ModelCallsAreStoredOncePerEvent) {
    auto full = make_call("tr", "th");
    full.task_id = "task";
    full.parent_event_id = 77;
    full.parent_attempt_index = 2;
    full.attempt_index = 1;
    full.model = "m";
    full.prompt_tokens = 10;
    full.cost_usd = 0.25;
    full.retry_count = 0;
    full.response_text = "r";
    // Another event of the same thought and attempt, a second later, whose
    // call carries the same time of its own.
    auto second = make_call("tr", "th", "agent", at(1700000001));
    second.attempt_index = 1;
    insert_trace_events(backend_, {call_event(full), call_event(second)});
    EXPECT_EQ(insert_model_calls(backend_, {full, second}), 2u);

    // The same event again, with other values and another time of its own:
    // not stored. Another agent's event under the same ids: stored. A call
    // whose LLM_CALL event is not stored (only an event of another type at
    // its key): not stored.
    auto again = full;
    again.model = "other";
    again.ts = at(1700000000, 9000000);
    auto other_agent = full;
    other_agent.agent_id_hash = "agent-2";
    auto orphan = second;
    orphan.event_ts = at(1700000002);
    insert_trace_events(backend_, {call_event(other_agent),
                                   make_event("tr", "th", "agent", RET::ThoughtStart, 1, at(1700000002))});
    EXPECT_EQ(insert_model_calls(backend_, {again, other_agent, orphan, other_agent, second}), 1u);
    EXPECT_EQ(insert_model_calls(backend_, {}), 0u);
    EXPECT_EQ(count("trace_llm_calls"), 3);
    using Col = std::vector<std::optional<std::string>>;
    EXPECT_EQ(column("SELECT model FROM " + t("trace_llm_calls") + " ORDER BY call_id"), (Col{"m", std::nullopt, "m"}));
    EXPECT_EQ(column("SELECT agent_id_hash FROM " + t("trace_llm_calls") + " ORDER BY call_id"),
              (Col{"agent", "agent", "agent-2"}));
    if (pg()) {
        {
            auto client = store::pg_pool_get(*pg_);
            auto res = client.query("SELECT * FROM rozerivir.trace_llm_calls ORDER BY call_id");
            // Rows read back carry no event identity.
            auto read_back = full;
            read_back.agent_id_hash.clear();
            read_back.event_ts = Instant();
            EXPECT_EQ(pg_row_to_llm_call_row(res[0]), read_back);
        }
        EXPECT_EQ(column("SELECT extract(epoch FROM event_ts)::bigint FROM rozerivir.trace_llm_calls ORDER BY call_id"),
                  (Col{"1700000000", "1700000001", "1700000000"}));
    } else {
        EXPECT_EQ(column("SELECT ts || ' ' || event_ts FROM trace_llm_calls ORDER BY call_id"),
                  (Col{"2023-11-14T22:13:20.005+00:00 2023-11-14T22:13:20+00:00",
                       "2023-11-14T22:13:20.005+00:00 2023-11-14T22:13:21+00:00",
                       "2023-11-14T22:13:20.005+00:00 2023-11-14T22:13:20+00:00"}));
    }
}

TEST_P(TraceWrites, StoredModelCallFaults) {
    if (!pg()) GTEST_SKIP() << "model-call rows are read back on PostgreSQL only";
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"status = NULL", "backend: decode column status: "},
        {"status = 'OK'", "backend: unknown llm_call status: OK"},
        {"parent_event_type = 'llm_call'", "backend: unknown parent_event_type in trace_llm_calls: llm_call"},
        {"parent_attempt_index = -2", "backend: parent_attempt_index -2 negative"},
        {"attempt_index = -3", "backend: attempt_index -3 negative"},
        {"handler_name = NULL", "backend: decode column handler_name: "},
    };
    for (const auto& [set, want] : cases) {
        exec("DELETE FROM rozerivir.trace_llm_calls");
        insert_calls_with_events({make_call("tr", "th")});
        exec(std::string("UPDATE rozerivir.trace_llm_calls SET ") + set);
        auto client = store::pg_pool_get(*pg_);
        auto res = client.query("SELECT * FROM rozerivir.trace_llm_calls");
        try {
            pg_row_to_llm_call_row(res[0]);
            ADD_FAILURE() << set;
        } catch (const ReadError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
    }
}

TEST_P(TraceWrites, FeatureUpdateStaysWithinTheAgent) {
    insert_trace_events(backend_, {make_event("tr", "th", "agent-a"),
                                   make_event("tr", "th", "agent-a", RET::DmaResults),
                                   make_event("tr", "th", "agent-b"), make_event("tr", "th-2", "agent-a")});
    const auto n = update_features_batch(
        backend_, {FeatureUpdate{"tr", "th", "agent-a", json::parse(R"({"total_tokens": 5, "models_used": ["m"]})")}});
    EXPECT_EQ(n, 2u);
    const auto where = [&](const char* agent, const char* thought) {
        return "SELECT extracted_features FROM " + t("trace_events") + " WHERE agent_id_hash = '" + agent +
               "' AND thought_id = '" + thought + "'";
    };
    for (const auto& v : column(where("agent-a", "th"))) {
        ASSERT_TRUE(v);
        EXPECT_EQ(json::parse(*v), json::parse(R"({"models_used":["m"],"total_tokens":5})"));
    }
    EXPECT_EQ(scalar(where("agent-b", "th")), std::nullopt);
    EXPECT_EQ(scalar(where("agent-a", "th-2")), std::nullopt);
    EXPECT_EQ(update_features_batch(backend_, {}), 0u);
    // The same features again write nothing; other features rewrite both rows.
    EXPECT_EQ(update_features_batch(backend_, {FeatureUpdate{"tr", "th", "agent-a",
                                                             json::parse(R"({"total_tokens": 5, "models_used": ["m"]})")}}),
              0u);
    EXPECT_EQ(update_features_batch(backend_, {FeatureUpdate{"tr", "th", "agent-a", json::parse(R"({"total_tokens":6})")}}),
              2u);
    for (const auto& v : column(where("agent-a", "th"))) EXPECT_EQ(json::parse(v.value()), json::parse(R"({"total_tokens":6})"));
}

TEST_P(TraceWrites, LargeFeaturesReadBackWholeAndLeaveThePooledSessionAsItWas) {
    if (!pg()) GTEST_SKIP() << "compression of stored values is a PostgreSQL matter";
    insert_trace_events(backend_, {make_event("tr", "th", "agent-a"), make_event("tr", "th", "agent-a", RET::DmaResults)});
    std::string blob;
    for (int i = 0; i < 400; ++i) blob += "word" + std::to_string(i % 37) + " ";
    const json::Value features = json::parse(R"({"component_blobs":{"dma_results":{"text":")" + blob + R"("}}})");
    ASSERT_EQ(update_features_batch(backend_, {FeatureUpdate{"tr", "th", "agent-a", features}}), 2u);
    for (const auto& v : column("SELECT extracted_features FROM rozerivir.trace_events")) {
        ASSERT_TRUE(v);
        EXPECT_EQ(json::parse(*v), features);
    }
    // Stored compressed (the values exceed the in-row threshold), and the
    // pool's connection is handed back with the server's default method.
    const auto method = scalar("SELECT DISTINCT pg_column_compression(extracted_features) FROM rozerivir.trace_events");
    ASSERT_TRUE(method);
    EXPECT_EQ(*method, "lz4");
    EXPECT_EQ(scalar("SHOW default_toast_compression"), std::optional<std::string>("pglz"));
}

// The event insert that carries each trace's features: every row gets its
// own trace's value (or NULL), and the traces whose key had rows the insert
// did not write are handed back for the feature update.
TEST_P(TraceWrites, FeaturedInsertBindsEachTracesFeaturesAndNamesTracesToRefresh) {
    auto insert = [&](const std::vector<TraceEventRow>& rows, const std::vector<TraceFeatureRows>& traces) {
        return pg() ? pg_insert_trace_events_with_features(*pg_, rows, traces)
                    : sqlite_insert_trace_events_with_features(*sqlite_, rows, traces);
    };
    auto trace = [](std::string id, std::string agent, std::size_t rows, std::optional<std::string> f) {
        return TraceFeatureRows{std::move(id), "th", std::move(agent), rows, std::move(f)};
    };
    auto features_of = [&](const std::string& tr, const std::string& agent) {
        std::vector<std::optional<std::string>> out;
        for (const auto& v : column("SELECT extracted_features FROM " + t("trace_events") + " WHERE trace_id = '" + tr +
                                   "' AND agent_id_hash = '" + agent + "' ORDER BY event_id"))
            out.push_back(v ? std::optional<std::string>(json::to_compact(json::parse(*v))) : std::nullopt);
        return out;
    };
    const std::string fa = R"({"k":"a"})", fb = R"({"k":"b"})", fc = R"({"k":"c"})";
    // a: 2 rows, b: no features, c: 3 rows.
    auto first = insert({make_event("a", "th", "x"), make_event("a", "th", "x", RET::DmaResults),
                         make_event("b", "th", "x"), make_event("c", "th", "x"),
                         make_event("c", "th", "x", RET::DmaResults), make_event("c", "th", "x", RET::ActionResult)},
                        {trace("a", "x", 2, fa), trace("b", "x", 1, std::nullopt), trace("e", "x", 0, fb),
                         trace("c", "x", 3, fc)});
    EXPECT_EQ(first.counts, (EventInsertCounts{6, 0}));
    EXPECT_EQ(first.stored_before, std::vector<std::size_t>{});
    using Col = std::vector<std::optional<std::string>>;
    EXPECT_EQ(features_of("a", "x"), (Col{fa, fa}));
    EXPECT_EQ(features_of("b", "x"), (Col{std::nullopt}));
    EXPECT_EQ(features_of("c", "x"), (Col{fc, fc, fc}));

    // New rows of a stored trace (no conflict), a new trace, the same ids of
    // another agent, and a trace given twice.
    auto second = insert({make_event("a", "th", "x", RET::IdmaResult), make_event("d", "th", "x"),
                          make_event("a", "th", "y"), make_event("d", "th", "x", RET::DmaResults)},
                         {trace("a", "x", 1, fb), trace("d", "x", 1, fa), trace("a", "y", 1, fa),
                          trace("d", "x", 1, fc)});
    EXPECT_EQ(second.counts, (EventInsertCounts{4, 0}));
    // SQLite names every trace whose key had rows before its own; PostgreSQL
    // names the last occurrence of each such key.
    EXPECT_EQ(second.stored_before, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(features_of("a", "y"), (Col{fa}));

    // A replay conflicts: every trace of the batch is named.
    auto replay = insert({make_event("c", "th", "x")}, {trace("c", "x", 1, fb)});
    EXPECT_EQ(replay.counts, (EventInsertCounts{0, 1}));
    EXPECT_EQ(replay.stored_before, std::vector<std::size_t>{0});

    if (pg()) {
        const auto method =
            scalar("SELECT DISTINCT pg_column_compression(extracted_features) FROM rozerivir.trace_events "
                   "WHERE pg_column_compression(extracted_features) IS NOT NULL");
        // Values this small stay uncompressed; the session settings of the
        // insert's transaction do not outlive it.
        EXPECT_EQ(method, std::nullopt);
        EXPECT_EQ(scalar("SHOW default_toast_compression"), std::optional<std::string>("pglz"));
        EXPECT_EQ(scalar("SHOW plan_cache_mode"), std::optional<std::string>("auto"));
    }
    try {
        insert({make_event("f", "th", "x")}, {trace("f", "x", 2, fa)});
        FAIL();
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "backend: insert trace_events: the traces cover 2 of 1 rows");
    }
}

TEST_P(TraceWrites, FailedEventBatchStoresNothing) {
    // A payload string PostgreSQL's jsonb refuses / an SQLite trigger failing
    // the second row: either way the first row must not stay.
    auto good = make_event("tr-1", "th", "agent");
    auto bad = make_event("tr-2", "th", "agent");
    if (pg()) {
        bad.payload = json::Value::object({{"s", json::Value(std::string("a\0b", 3))}});
    } else {
        exec("CREATE TRIGGER refuse BEFORE INSERT ON trace_events WHEN NEW.trace_id = 'tr-2' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    try {
        insert_trace_events(backend_, {good, bad});
        FAIL();
    } catch (const StoreError& e) {
        // PostgreSQL: the binder refuses the text before sending it.
        const std::string kind = pg() ? "invalid argument: " : "backend: ";
        EXPECT_EQ(std::string(e.what()).rfind(kind + "insert trace_events: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(count("trace_events"), 0);
    // The connection is usable afterwards.
    EXPECT_EQ(insert_trace_events(backend_, {good}).inserted, 1u);
}

// The multi-row inserts are prepared once per connection and row count; a
// connection that lost its statements (its session was reset) still stores
// every row, counted once, and prepares them anew.
TEST_P(TraceWrites, PreparedInsertsSurviveASessionReset) {
    if (!pg()) GTEST_SKIP() << "prepared statements are a PostgreSQL matter";
    auto prepared = [&] {
        return column("SELECT name FROM pg_prepared_statements WHERE name LIKE 'orvan_insert_%' ORDER BY name");
    };
    // The calls' events, written unprepared.
    for (const char* tr : {"tr-1", "tr-3", "tr-4"}) {
        exec(std::string("INSERT INTO rozerivir.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
                         "trace_level, payload, signature, signing_key_id, schema_version) VALUES ('") + tr +
             "', 'th', 'LLM_CALL', to_timestamp(1700000000), 'a', 'generic', '{}', 's', 'k', '2.7.0')");
    }
    EXPECT_EQ(insert_trace_events(backend_, {make_event("tr-1", "th", "a"), make_event("tr-2", "th", "a")}).inserted,
              2u);
    EXPECT_EQ(insert_model_calls(backend_, {make_call("tr-1", "th", "a")}), 1u);
    EXPECT_EQ(prepared(), (std::vector<std::optional<std::string>>{"orvan_insert_events_2", "orvan_insert_llm_calls_1"}));

    exec("DEALLOCATE ALL");
    EXPECT_EQ(prepared(), (std::vector<std::optional<std::string>>{}));
    const auto again = insert_trace_events(backend_, {make_event("tr-1", "th", "a"), make_event("tr-3", "th", "a")});
    EXPECT_EQ(again, (EventInsertCounts{1, 1}));
    exec("DEALLOCATE ALL");
    EXPECT_EQ(insert_model_calls(backend_, {make_call("tr-1", "th", "a")}), 0u);
    EXPECT_EQ(insert_model_calls(backend_, {make_call("tr-3", "th", "a")}), 1u);
    exec("DEALLOCATE orvan_insert_llm_calls_1");
    EXPECT_EQ(insert_model_calls(backend_, {make_call("tr-4", "th", "a")}), 1u);
    EXPECT_EQ(count("trace_events", "event_type <> 'LLM_CALL'"), 3);
    EXPECT_EQ(count("trace_llm_calls"), 3);

    // Every row count works; a connection keeps a bounded number of them.
    std::uint64_t stored = 0;
    for (int n = 1; n <= 24; ++n) {
        std::vector<TraceEventRow> rows;
        for (int i = 0; i < n; ++i) rows.push_back(make_event("tr-n" + std::to_string(n), "th-" + std::to_string(i), "a"));
        stored += insert_trace_events(backend_, rows).inserted;
    }
    EXPECT_EQ(stored, 24u * 25u / 2u);
    EXPECT_LE(column("SELECT name FROM pg_prepared_statements WHERE name LIKE 'orvan_insert_events_%'").size(), 16u);
    auto rows = page();
    ASSERT_EQ(rows.size(), 3u + 3u + 300u);
    EXPECT_EQ(rows.back().second, make_event("tr-n24", "th-23", "a"));
}

// The featured insert taken part by part, as ingest hands it over: more
// rows than one statement takes, with traces across the statements' bounds,
// each row stored with its own trace's features. A connection that lost its
// statements on the way stores every row once; a part that cannot be made
// ends the insert with nothing stored and the connection fit for the next.
TEST_P(TraceWrites, FeaturedInsertTakenPartByPart) {
    struct Part {
        std::vector<TraceEventRow> rows;
        std::vector<TraceFeatureRows> traces;
    };
    // Traces of 1, 7, 13 and 30 rows in turn, five to a part, 345 rows in all.
    auto parts_of = [](const std::string& prefix) {
        std::vector<Part> parts;
        std::size_t total = 0;
        for (int k = 0; total < 345; ++k) {
            if (k % 5 == 0) parts.emplace_back();
            const std::size_t n = std::min<std::size_t>(std::array<std::size_t, 4>{1, 7, 13, 30}[k % 4], 345 - total);
            const std::string id = prefix + std::to_string(k);
            for (std::size_t i = 0; i < n; ++i)
                parts.back().rows.push_back(make_event(id, "th", "x", ReasoningEventType::ThoughtStart,
                                                       static_cast<std::uint32_t>(i)));
            parts.back().traces.push_back(TraceFeatureRows{id, "th", "x", n, R"({"trace":")" + id + R"("})"});
            total += n;
        }
        return parts;
    };
    auto source = [](std::vector<Part>& parts, std::size_t fail_at = SIZE_MAX) {
        return [&parts, fail_at, next = std::size_t{0}]() mutable -> std::optional<FeatureRowsPart> {
            if (next == fail_at) throw std::runtime_error("part not made");
            if (next == parts.size()) return std::nullopt;
            Part& p = parts[next++];
            return FeatureRowsPart{&p.rows, &p.traces};
        };
    };
    auto insert = [&](std::vector<Part>& parts, std::size_t fail_at = SIZE_MAX) {
        return pg() ? pg_insert_trace_events_with_features(*pg_, source(parts, fail_at))
                    : sqlite_insert_trace_events_with_features(*sqlite_, source(parts, fail_at));
    };
    // Every stored row of traces starting with `prefix` holds its own trace's features.
    auto check_features = [&](const std::string& prefix, std::int64_t rows) {
        const auto ids = column("SELECT trace_id FROM " + t("trace_events") + " WHERE trace_id LIKE '" + prefix +
                                "%' ORDER BY event_id");
        const auto features = column("SELECT extracted_features FROM " + t("trace_events") +
                                     " WHERE trace_id LIKE '" + prefix + "%' ORDER BY event_id");
        ASSERT_EQ(static_cast<std::int64_t>(ids.size()), rows);
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(json::parse(features[i].value()), json::parse(R"({"trace":")" + *ids[i] + R"("})")) << i;
    };

    auto first = parts_of("a");
    EXPECT_EQ(insert(first).counts, (EventInsertCounts{345, 0}));
    check_features("a", 345);
    if (pg()) exec("DEALLOCATE ALL");
    auto second = parts_of("b");
    EXPECT_EQ(insert(second).counts, (EventInsertCounts{345, 0}));
    check_features("b", 345);
    if (pg())
        EXPECT_GE(column("SELECT name FROM pg_prepared_statements WHERE name LIKE 'orvan_insert_featured_%'").size(),
                  2u);

    auto third = parts_of("c");
    try {
        insert(third, 4);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "part not made");
    }
    EXPECT_EQ(count("trace_events"), 690);
    auto fourth = parts_of("d");
    EXPECT_EQ(insert(fourth).counts, (EventInsertCounts{345, 0}));
    check_features("d", 345);
}

// The featured insert writes the model calls of its LLM_CALL rows in its own
// transaction, each only beside a stored event row with the bytes of the
// row it came with: a call whose row conflicted with a row of other data
// (another delivery's, or an earlier row of the same insert) is not stored,
// and a call lost from the store comes back with a copy of its row. On
// PostgreSQL a connection that lost the calls' statement runs the whole
// transaction again, every row and call stored once.
TEST_P(TraceWrites, FeaturedInsertStoresTheCallsOfTheEventRowsItWrote) {
    struct Part {
        std::vector<TraceEventRow> rows;
        std::vector<TraceFeatureRows> traces;
        std::vector<TraceLlmCallRow> calls;
    };
    // Trace `id`: a THOUGHT_START, then an LLM_CALL row per call (given in
    // key order), each with the call's model in its payload.
    auto part_of = [](const std::string& id, std::vector<TraceLlmCallRow> calls) {
        Part p;
        p.rows.push_back(make_event(id, "th", "agent"));
        for (auto& c : calls) {
            c.trace_id = id;
            auto e = call_event(c);
            e.payload = json::Value::object({{"model", json::Value(c.model.value_or(""))}});
            p.rows.push_back(e);
        }
        p.traces.push_back(TraceFeatureRows{id, "th", "agent", p.rows.size(), std::nullopt});
        p.calls = std::move(calls);
        return p;
    };
    auto insert = [&](Part& part) {
        bool given = false;
        FeatureRowsSource next = [&]() -> std::optional<FeatureRowsPart> {
            if (std::exchange(given, true)) return std::nullopt;
            return FeatureRowsPart{&part.rows, &part.traces, &part.calls};
        };
        return pg() ? pg_insert_trace_events_with_features(*pg_, next)
                    : sqlite_insert_trace_events_with_features(*sqlite_, next);
    };
    auto call = [](const char* model, std::int64_t second) {
        auto c = make_call("", "th", "agent", at(second));
        c.model = model;
        return c;
    };
    auto models = [&](const std::string& trace) {
        return column("SELECT model FROM " + t("trace_llm_calls") + " WHERE trace_id = '" + trace +
                      "' ORDER BY event_ts");
    };
    using Col = std::vector<std::optional<std::string>>;

    // Another delivery stored the LLM_CALL row of second 2 (with its own call).
    auto taken = part_of("tr", {call("theirs", 1700000002)});
    ASSERT_EQ(insert(taken).calls_inserted, 1u);
    // Second 1 twice in one insert (the first copy's row and call are
    // stored), second 2 taken, second 3 new.
    auto part = part_of("tr", {call("first", 1700000001), call("copy", 1700000001), call("mine", 1700000002),
                               call("new", 1700000003)});
    const FeatureRowsInsert written = insert(part);
    EXPECT_EQ(written.counts, (EventInsertCounts{2, 3}));
    EXPECT_EQ(written.calls_inserted, 2u);
    EXPECT_EQ(models("tr"), (Col{"first", "theirs", "new"}));
    // Sent again with other data: nothing stored, nothing counted.
    auto again = part_of("tr", {call("again", 1700000001), call("again", 1700000003)});
    EXPECT_EQ(insert(again).calls_inserted, 0u);
    EXPECT_EQ(models("tr"), (Col{"first", "theirs", "new"}));
    // Two calls lost: a copy with the same data restores the one whose row
    // it matches ("new"), not the one whose row holds other data ("first").
    exec("DELETE FROM " + t("trace_llm_calls") + " WHERE model IN ('first', 'new')");
    auto copy = part_of("tr", {call("other", 1700000001), call("new", 1700000003)});
    EXPECT_EQ(insert(copy).calls_inserted, 1u);
    EXPECT_EQ(models("tr"), (Col{"theirs", "new"}));

    if (pg()) {
        auto stale = part_of("tr-stale", {call("a", 1700000001), call("b", 1700000002)});
        auto primed = part_of("tr-primed", {call("a", 1700000001), call("b", 1700000002)});
        ASSERT_EQ(insert(primed).calls_inserted, 2u);
        ASSERT_EQ(scalar("SELECT count(*) FROM pg_prepared_statements WHERE name = 'orvan_insert_written_calls_2'"),
                  std::optional<std::string>("1"));
        exec("DEALLOCATE orvan_insert_written_calls_2");
        const FeatureRowsInsert after = insert(stale);
        EXPECT_EQ(after.counts, (EventInsertCounts{3, 0}));
        EXPECT_EQ(after.calls_inserted, 2u);
        EXPECT_EQ(models("tr-stale"), (Col{"a", "b"}));
        EXPECT_EQ(count("trace_events", "trace_id = 'tr-stale'"), 3);
    }
}

// On a new PostgreSQL store, whose planner knows no statistics, the model
// calls of 20 traces whose LLM_CALL rows share their agent and their 10
// times: the calls of rows the insert stored are written without reading
// trace_events, and those of a batch sent again (its calls lost) look each
// event up by its whole identity in the events' unique index, never through
// an index that holds the rows of a trace, an agent or a type at that time,
// nor by a scan of the table.
TEST_P(TraceWrites, ModelCallInsertsLookUpEachEventByItsWholeIdentityOnANewStore) {
    if (!pg()) GTEST_SKIP() << "the plans are PostgreSQL's";
    std::vector<TraceEventRow> rows;
    std::vector<TraceFeatureRows> traces;
    std::vector<TraceLlmCallRow> calls;
    for (int k = 0; k < 20; ++k) {
        const std::string id = "tr-" + std::to_string(k);
        for (int s = 1; s <= 10; ++s) {
            auto c = make_call(id, "th", "agent", at(1700000000 + s));
            rows.push_back(call_event(c));
            calls.push_back(c);
        }
        traces.push_back(TraceFeatureRows{id, "th", "agent", 10, std::nullopt});
    }
    auto insert = [&] {
        bool given = false;
        std::vector<TraceEventRow> copy = rows;  // the insert moves its rows away
        return pg_insert_trace_events_with_features(*pg_, [&]() -> std::optional<FeatureRowsPart> {
            if (std::exchange(given, true)) return std::nullopt;
            return FeatureRowsPart{&copy, &traces, &calls};
        });
    };
    EXPECT_EQ(insert().calls_inserted, 200u);
    exec("DELETE FROM rozerivir.trace_llm_calls");
    EXPECT_EQ(insert().calls_inserted, 200u);
    EXPECT_EQ(insert().calls_inserted, 0u);

    // The generic plans of the statements the insert prepared.
    auto client = store::pg_pool_get(*pg_);
    client.batch_execute("SET plan_cache_mode = force_generic_plan");
    std::map<std::string, std::string> plans;
    for (const store::PgRow row : client.query("SELECT name, cardinality(parameter_types) FROM pg_prepared_statements "
                                               "WHERE name LIKE 'orvan_insert_%calls_%'")) {
        const std::string name(row.raw(0));
        std::string sql = "EXPLAIN EXECUTE " + name + "(";
        for (int i = 0; i < std::stoi(std::string(row.raw(1))); ++i) sql += i ? ",NULL" : "NULL";
        for (const store::PgRow line : client.query(sql + ")")) plans[name] += std::string(line.raw(0)) + "\n";
    }
    client.batch_execute("RESET plan_cache_mode");
    ASSERT_TRUE(plans.count("orvan_insert_written_calls_200"));
    ASSERT_TRUE(plans.count("orvan_insert_event_calls_200"));
    for (const auto& [name, plan] : plans) {
        SCOPED_TRACE(name + ":\n" + plan);
        std::size_t reads = 0;
        std::istringstream lines(plan);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" on trace_events ") == std::string::npos) continue;
            ++reads;
            // The events' unique index, with every column of the identity
            // bound: never an index that walks the rows of a trace, an
            // agent or a type at one instant.
            EXPECT_NE(line.find("Scan using trace_events_dedup "), std::string::npos) << line;
            std::string cond;
            std::getline(lines, cond);
            for (const char* column : {"(agent_id_hash = ", "(trace_id = ", "(thought_id = ", "(event_type = ",
                                       "ROW(attempt_index, ts) >= ", "ROW(attempt_index, ts) <= "})
                EXPECT_NE(cond.find(column), std::string::npos) << cond;
        }
        EXPECT_EQ(reads, name.starts_with("orvan_insert_written_") ? 0u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TraceWrites, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

}  // namespace
}  // namespace orvan::traces::testing

