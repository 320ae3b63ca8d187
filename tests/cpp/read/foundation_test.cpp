// Filters, windows, WHERE building, paging checks and the SQLite answers of
// the read side (no database needed).
#include <gtest/gtest.h>

#include "store/read/foundation.hpp"
#include "store/read/traces.hpp"

namespace orvan::read {
namespace {

// Serializes a TimeWindow through json::Writer into a string, so the tests compare the canonical
// text the writer produces rather than the struct's fields.
std::string window_text(const TimeWindow& w) {
    std::string out;
    json::Writer wr(out);
    serialize_time_window(wr, w);
    return out;
}

// Parsing accepts offsets, a space or lowercase 't' separator, lowercase 'z', a " UTC" suffix,
// unknown keys and a two-element [since, until] array. Writing always normalizes to UTC with 'Z'.
// For example, 2024-01-01T00:00:00+02:00 becomes 2023-12-31T22:00:00Z. Fractions are widened to
// three digits (.5 to .500) and microseconds are kept (.000001).
TEST(ReadTimeWindow, ReadsRelaxedInstantsAndWritesUtc) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"since":"2024-01-01T00:00:00+02:00","until":"2024-03-01T12:00:00.5Z"})",
         R"({"since":"2023-12-31T22:00:00Z","until":"2024-03-01T12:00:00.500Z"})"},
        {R"({"since":"2024-01-01 00:00:00z","until":"2024-01-01t00:00:01 UTC","other":1})",
         R"({"since":"2024-01-01T00:00:00Z","until":"2024-01-01T00:00:01Z"})"},
        {R"(["2024-01-01T00:00:00Z","2024-01-01T00:00:00.000001Z"])",
         R"({"since":"2024-01-01T00:00:00Z","until":"2024-01-01T00:00:00.000001Z"})"},
    };
    // Streaming c.text makes a failing case name its input.
    for (const auto& c : cases) EXPECT_EQ(window_text(parse_time_window(c.text)), c.expected) << c.text;
}

// Refused inputs: a missing until, a duplicate since, a null until, a date without time, a time
// without offset, an epoch number, arrays of one or three elements, and trailing text after the
// object.
TEST(ReadTimeWindow, RefusesMalformedWindows) {
    const char* bad[] = {
        R"({"since":"2024-01-01T00:00:00Z"})",
        R"({"since":"2024-01-01T00:00:00Z","since":"2024-01-01T00:00:00Z","until":"2024-01-02T00:00:00Z"})",
        R"({"since":"2024-01-01T00:00:00Z","until":null})",
        R"({"since":"2024-01-01","until":"2024-01-02T00:00:00Z"})",
        R"({"since":"2024-01-01T00:00:00","until":"2024-01-02T00:00:00Z"})",
        R"({"since":1704067200,"until":"2024-01-02T00:00:00Z"})",
        R"(["2024-01-01T00:00:00Z"])",
        R"(["2024-01-01T00:00:00Z","2024-01-02T00:00:00Z","2024-01-03T00:00:00Z"])",
        R"({"since":"2024-01-01T00:00:00Z","until":"2024-01-02T00:00:00Z"} x)",
    };
    for (const char* t : bad) EXPECT_THROW(parse_time_window(t), json::DecodeError) << t;
    // Equal bounds are accepted by the reader (they select nothing).
    TimeWindow w = parse_time_window(R"({"since":"2024-01-01T00:00:00Z","until":"2024-01-01T00:00:00Z"})");
    // contains() is half-open, so since == until holds no instant at all, not even since itself.
    EXPECT_FALSE(w.contains(w.since));
    try {
        // Ordering is checked separately from parsing and raises ReadError, not DecodeError. Its
        // message prints instants as "YYYY-MM-DD HH:MM:SS UTC", not in RFC 3339 form.
        check_window_order(w);
        FAIL();
    } catch (const ReadError& e) {
        EXPECT_EQ(e.display(),
                  "invalid argument: TimeWindow: since (2024-01-01 00:00:00 UTC) must be < until (2024-01-01 00:00:00 UTC)");
    }
}

// An empty filter yields empty text and no parameters, so callers can splice the clause in
// unconditionally.
TEST(ReadTraceFilter, ParsesAndBuildsNumberedWhere) {
    TraceFilter empty = parse_trace_filter(" {} ");
    WhereClause w0 = build_trace_filter_where(empty);
    EXPECT_EQ(w0.text, "");
    EXPECT_TRUE(w0.params.empty());

    TraceFilter all = parse_trace_filter(R"({
        "time_window": {"since": "2024-01-01T00:00:00Z", "until": "2024-01-02T00:00:00Z"},
        "agent_id_hash": "h", "agent_name": "n", "deployment_domain": "d", "deployment_type": "t",
        "trace_level": "full_traces", "signature_verified": true, "schema_version": "2.7.0",
        "cognitive_state": "WORK", "limit": 5})");
    // The window takes two placeholders ($1 since with >=, $2 until with <), so nine members give
    // ten parameters.
    WhereClause w = build_trace_filter_where(all);
    EXPECT_EQ(w.text,
              "WHERE ts >= $1 AND ts < $2 AND agent_id_hash = $3 AND agent_name = $4 AND deployment_domain = $5 AND "
              "deployment_type = $6 AND trace_level = $7 AND signature_verified = $8 AND schema_version = $9 AND "
              "cognitive_state = $10");
    ASSERT_EQ(w.params.size(), 10u);
    // Parameters are bound as text: the trace level as its snake_case variant name, and params[7]
    // ($8, signature_verified = true) as "t".
    EXPECT_EQ(*w.params[6].value, "full_traces");
    EXPECT_EQ(*w.params[7].value, "t");

    // Clauses follow member order, not JSON key order, and numbering starts at $1 with only the
    // members present. A false boolean still produces a condition.
    WhereClause w2 = build_trace_filter_where(parse_trace_filter(R"({"signature_verified":false,"agent_name":"a"})"));
    EXPECT_EQ(w2.text, "WHERE agent_name = $1 AND signature_verified = $2");

    // The positional form: nine elements in member order.
    TraceFilter arr = parse_trace_filter(R"([null,null,null,null,null,null,null,null,"S"])");
    // Only the ninth element, cognitive_state, is set, so it becomes $1.
    EXPECT_EQ(build_trace_filter_where(arr).text, "WHERE cognitive_state = $1");
}

TEST(ReadTraceFilter, RefusesMalformedFilters) {
    const char* bad[] = {
        "",
        R"({"agent_name":"a","agent_name":"b"})",
        R"({"agent_name":null,"agent_name":"b"})",
        R"({"signature_verified":"true"})",
        R"({"trace_level":"GENERIC"})",
        R"([null,null])",
        R"([null,null,null,null,null,null,null,null,null,null])",
        R"("x")",
        R"({} {})",
    };
    // Refused inputs: empty text, a repeated key even when the first value is null, a string where
    // a boolean is expected, a variant in the wrong case, arrays of two or ten elements, a bare
    // string, and two top-level objects.
    for (const char* t : bad) EXPECT_THROW(parse_trace_filter(t), json::DecodeError) << t;
    // Re-parses one refused input to check that the message quotes the rejected variant in
    // backticks.
    try {
        parse_trace_filter(R"({"trace_level":"GENERIC"})");
    } catch (const json::DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("unknown variant `GENERIC`"), std::string::npos) << e.what();
    }
}

TEST(ReadPaging, LimitAndCursorChecks) {
    // The accepted limit range is 1..=10000 inclusive at both ends.
    for (std::int64_t ok : {1, 100, 10000}) EXPECT_NO_THROW(check_page_limit(ok, kTraceLimitText));
    // Each out-of-range value gives the read_invalid_argument token, and the message echoes the
    // value. For example, 10001 yields "...got 10001".
    for (std::int64_t bad : {0, -1, 10001}) {
        try {
            check_page_limit(bad, kTraceLimitText);
            FAIL() << bad;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.token(), "read_invalid_argument");
            EXPECT_EQ(e.display(), "invalid argument: limit must be in 1..=10000, got " + std::to_string(bad));
        }
    }
    // The version compare is exact: a different case, trailing whitespace and an empty string are
    // all refused.
    EXPECT_NO_THROW(check_cursor_version("v1", kTraceCursorVersionText));
    for (const char* v : {"v2", "V1", "v1 ", ""}) {
        try {
            // cursor_version_text builds the message from the cursor type name. detail() is
            // checked, and it carries the rejected version verbatim.
            check_cursor_version(v, cursor_version_text("LlmCallCursor"));
            FAIL() << v;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.token(), "read_invalid_cursor");
            EXPECT_EQ(e.detail(), std::string("LlmCallCursor version ") + v + " unsupported; v0.5.5 ships v1");
        }
    }
}

TEST(ReadTraceCursor, RoundTripsAndRefusesGaps) {
    // Decoding does not judge the version ("v9" passes), because that is left to
    // check_cursor_version. Surrounding whitespace and an unknown key are ignored.
    TraceCursor c = parse_trace_cursor(
        R"( {"version":"v9","last_started_at":"2025-01-02T05:04:05.12+02:00","last_trace_id":"t","x":0} )");
    EXPECT_EQ(c.version, "v9");
    // The +02:00 offset is folded into UTC (05:04 becomes 03:04), and .12 is widened to .120.
    EXPECT_EQ(json::to_json(c), R"({"version":"v9","last_started_at":"2025-01-02T03:04:05.120Z","last_trace_id":"t"})");
    // Empty text, a missing last_started_at and an unparsable timestamp are all decode errors.
    EXPECT_THROW(parse_trace_cursor(""), json::DecodeError);
    EXPECT_THROW(parse_trace_cursor(R"({"version":"v1","last_trace_id":"t"})"), json::DecodeError);
    EXPECT_THROW(parse_trace_cursor(R"({"version":"v1","last_started_at":"yesterday","last_trace_id":"t"})"),
                 json::DecodeError);
}

TEST(ReadSqlite, TraceOperationsAnswerNotImplemented) {
    // An in-memory SQLite backend, so the test needs no database server.
    store::StoreBackend backend = store::open_sqlite_store("sqlite::memory:", true);
    // Runs fn and requires a ReadError with the read_not_implemented token, whose display is the
    // fixed text prefixed with "not implemented: ".
    auto expect = [](auto&& fn, std::string_view text) {
        try {
            fn();
            FAIL() << text;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.token(), "read_not_implemented");
            EXPECT_EQ(e.display(), "not implemented: " + std::string(text));
        }
    };
    // A default filter is enough, because the SQLite arms refuse before reading the filter.
    TraceFilter f;
    expect([&] { count_traces(backend, f); }, "count_traces (sqlite v0.5.0)");
    expect([&] { count_overrides(backend, f); }, "count_overrides (sqlite v0.5.0)");
    expect([&] { count_identity_changes(backend, f); }, "count_identity_changes (sqlite v0.5.0)");
    expect([&] { aggregate_audit_chain(backend, f); }, "aggregate_audit_chain (sqlite v0.5.0)");
    // Not even the limit or the cursor version is looked at.
    expect([&] { list_trace_summaries(backend, f, TraceCursor{"v2", {}, "x"}, 0); },
           "list_trace_summaries (sqlite v0.5.0; v0.6.x sovereign-mode track)");
    expect([&] { get_trace_summary(backend, "t"); }, "get_trace_summary (sqlite v0.5.0; v0.6.x sovereign-mode track)");
    expect([&] { get_trace_detail(backend, "t"); }, "get_trace_detail (sqlite v0.5.0; v0.6.x sovereign-mode track)");
}

}  // namespace
}  // namespace orvan::read
