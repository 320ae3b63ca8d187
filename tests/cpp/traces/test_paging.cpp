// The event page read and the decoding of stored rows, on both backends.
#include "trace_fixture.hpp"

namespace orvan::traces::testing {
namespace {

using RET = ReasoningEventType;

// Fixture for the paging tests; each test runs once per backend, and `pg()` tells which backend is
// in use.
class TracePaging : public TraceStoreTest {
protected:
    // Seeds seven events, tr-0 to tr-6, one second apart from 1700000000. Even `i` gets agent
    // "agent" and odd `i` gets "Agent", so the two spellings differ only in case.
    void seed() {
        std::vector<TraceEventRow> rows;
        for (int i = 0; i < 7; ++i)
            rows.push_back(make_event("tr-" + std::to_string(i), "th", i % 2 ? "Agent" : "agent", RET::ThoughtStart, 0,
                                      at(1700000000 + i)));
        insert_trace_events(backend_, rows);
    }
    // Keeps only the trace id of each (cursor, row) pair, so a test can compare one ordered list
    // of ids.
    static std::vector<std::string> traces(const std::vector<StoredTraceEvent>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.second.trace_id);
        return out;
    }
};

// Walks the seeded store with limit 3, which yields pages of 3, 3 and 1 rows and then an empty
// page. Each row's cursor is strictly greater than the one passed in, so no row is seen twice.
TEST_P(TracePaging, CursorWalksEveryRowOnce) {
    EXPECT_TRUE(page().empty());
    seed();
    std::vector<std::string> seen;
    std::int64_t cursor = 0;
    for (;;) {
        auto p = page(cursor, 3);
        if (p.empty()) break;
        EXPECT_LE(p.size(), 3u);
        for (const auto& r : p) {
            EXPECT_GT(r.first, cursor);
            cursor = r.first;
            seen.push_back(r.second.trace_id);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"tr-0", "tr-1", "tr-2", "tr-3", "tr-4", "tr-5", "tr-6"}));
    // Past the last cursor nothing is left, and a limit of 0 returns no rows.
    EXPECT_TRUE(page(cursor, 10).empty());
    EXPECT_TRUE(page(0, 0).empty());
    // A negative cursor acts like 0 and still honours the limit.
    EXPECT_EQ(page(-5, 2).size(), 2u);
}

// The agent filter matches case-sensitively: "Agent" gives the odd traces, and "AGENT" matches no
// row.
TEST_P(TracePaging, AgentFilterIsExact) {
    seed();
    EXPECT_EQ(traces(page(0, 100, "Agent")), (std::vector<std::string>{"tr-1", "tr-3", "tr-5"}));
    EXPECT_EQ(traces(page(0, 2, "agent")), (std::vector<std::string>{"tr-0", "tr-2"}));
    EXPECT_TRUE(page(0, 100, "AGENT").empty());
}

// The backends differ here: PostgreSQL rejects a negative limit with a StoreError, while SQLite
// treats a negative LIMIT as having no bound and returns all seven rows.
TEST_P(TracePaging, NegativeLimit) {
    seed();
    if (pg()) {
        try {
            page(0, -1);
            FAIL();
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("backend: fetch_trace_events_page: ", 0), 0u) << e.what();
        }
    } else {
        EXPECT_EQ(page(0, -1).size(), 7u);
    }
}

// Rows stored by other writers are checked on the way out.
TEST_P(TracePaging, StoredRowFaults) {
    // Each expected message is compared as a prefix. A null pair means the row must decode.
    struct Case {
        const char* name;
        const char* set;     // SET clause applied to the one stored row
        const char* pg_err;  // expected message prefix; nullptr: decodes
        const char* sqlite_err;
    };
    // Only the exact text 'UNKNOWN' decodes, to `RET::Unknown`; the lower-case 'unknown' is
    // rejected, so parsing is case-exact.
    const std::vector<Case> cases = {
        {"lower-case type", "event_type = 'unknown'", "backend: unknown event_type in trace_events row: unknown",
         "backend: row map: Conversion error from type Text at index: 5, unknown event_type: unknown"},
        {"both bad", "event_type = 'x', trace_level = 'y'", "backend: unknown event_type in trace_events row: x",
         "backend: row map: Conversion error from type Text at index: 5, unknown event_type: x"},
        {"level", "trace_level = 'Generic'", "backend: unknown trace_level: Generic",
         "backend: row map: Conversion error from type Text at index: 11, unknown trace_level: Generic"},
        {"negative attempt", "attempt_index = -1",
         "backend: attempt_index -1 negative \u2014 schema CHECK should have rejected",
         "backend: row map: Conversion error from type Integer at index: 6, attempt_index out of range: -1"},
        {"null agent", "agent_id_hash = NULL", "backend: decode column agent_id_hash: ",
         "backend: row map: Invalid column type Null at index: 9, name: agent_id_hash"},
        {"null signature", "signature = NULL", "backend: decode column signature: ",
         "backend: row map: Invalid column type Null at index: 16, name: signature"},
        {"UNKNOWN type", "event_type = 'UNKNOWN'", nullptr, nullptr},
    };
    // Each case starts from a table holding one fresh row, so one case's damage cannot leak into
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM " + t("trace_events"));
        insert_trace_events(backend_, {make_event("tr", "th", "agent")});
        // The raw UPDATE bypasses the writer and stores values that it would never produce.
        exec("UPDATE " + t("trace_events") + " SET " + c.set);
        const char* want = pg() ? c.pg_err : c.sqlite_err;
        if (!want) {
            EXPECT_EQ(page().at(0).second.event_type, RET::Unknown);
            continue;
        }
        // `rfind(want, 0) == 0` holds only when the message begins with `want`.
        try {
            page();
            ADD_FAILURE() << "decoded";
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
    }
}

// Valid JSON that is not an object (an array, a string, a number or null) reads back as `{}`
// rather than failing.
TEST_P(TracePaging, NonObjectPayloadsReadAsEmptyObjects) {
    for (const char* payload : {"[1,2]", "\"s\"", "3", "null"}) {
        exec("DELETE FROM " + t("trace_events"));
        insert_trace_events(backend_, {make_event("tr", "th", "agent")});
        exec("UPDATE " + t("trace_events") + " SET payload = '" + payload + "'");
        auto rows = page();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].second.payload, json::Value::object()) << payload;
    }
}

// Checks the looser stored forms that SQLite accepts. The +02:00 offset normalises to 10:00Z, a
// stored 2 reads as true, the integer 3 reads as 3.0, and 4294967295 (the `uint32` maximum) fits.
TEST_P(TracePaging, SqliteOnlyColumnForms) {
    if (pg()) GTEST_SKIP() << "SQLite storage forms";
    insert_trace_events(backend_, {make_event("tr", "th", "agent")});
    const auto set = [&](const std::string& clause) { exec("UPDATE trace_events SET " + clause); };

    set("ts = '2024-01-01T12:00:00+02:00', signature_verified = 2, cost_usd = 3, attempt_index = 4294967295");
    auto r = page().at(0).second;
    EXPECT_EQ(r.ts, *parse_rfc3339("2024-01-01T10:00:00Z"));
    EXPECT_TRUE(r.signature_verified);
    EXPECT_EQ(r.cost_usd, 3.0);
    EXPECT_EQ(r.attempt_index, 4294967295u);

    // Applies `clause` and expects the page read to throw a StoreError starting with `want`.
    const auto fails_with = [&](const std::string& clause, const std::string& want) {
        set(clause);
        try {
            page();
            ADD_FAILURE() << clause;
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
    };
    // A stored time that does not read is the row's fault, never the current time.
    fails_with("ts = 'not a time'", "backend: row map: Conversion error from type Text at index: 7, datetime parse: "
                                    "input contains invalid characters (raw=not a time)");
    // A year before 1 cannot be decoded. The clause is reset to NULL afterwards so that later
    // cases fail on their own column.
    fails_with("ts = '2024-01-01T10:00:00Z', scrub_timestamp = '-0001-12-31T23:30:00+00:00'",
               "backend: row map: Conversion error from type Text at index: ");
    set("scrub_timestamp = NULL");
    // 4294967296 is one past the `uint32` maximum, so it is out of range. It is reset to 0
    // afterwards.
    fails_with("attempt_index = 4294967296",
               "backend: row map: Conversion error from type Integer at index: 6, attempt_index out of range");
    set("attempt_index = 0");
    // Trailing text after a complete JSON object makes the payload column fail.
    fails_with("payload = '{\"a\":1} x'", "backend: row map: Conversion error from type Text at index: 12, ");
    // 2147483648 is one past the `int32` maximum.
    fails_with("payload = '{}', cost_tokens = 2147483648", "backend: row map: Integer 2147483648 out of range at index 14");
}

// Instantiates every test for both SQLite and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, TracePaging, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

}  // namespace
}  // namespace orvan::traces::testing
