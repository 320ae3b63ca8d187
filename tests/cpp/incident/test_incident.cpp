// Incidents: record forms, the forward-rank rule, SQLite timestamp text, and
// the four store operations against migrated stores on both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../keytrust/backend_fixture.hpp"
#include "incident/incident_store.hpp"

using namespace orvan;
using namespace orvan::incident;

namespace {

// Returns the reader's message, or the empty string when the text decodes; exceptions of other
// types propagate.
std::string decode_error(std::string_view text) {
    try {
        json::decode<Incident>(text);
    } catch (const json::DecodeError& e) {
        return e.display();
    }
    return "";
}

// Every required field with optional ones absent; last_seen_at carries a millisecond fraction, so
// encoding must keep ".250".
const char* kMinimal =
    R"({"incident_id":"x","tenant_id":"t","severity":"high","category":"c","title":"T","correlation_keys":[],)"
    R"("state":"open","first_seen_at":"2024-01-15T10:00:00Z","last_seen_at":"2024-01-15T10:00:00.250Z","occurrences":0})";

}  // namespace

TEST(IncidentRecords, DecodeAndEncode) {
    Incident in = json::decode<Incident>(kMinimal);
    EXPECT_EQ(in.severity, IncidentSeverity::High);
    EXPECT_FALSE(in.description);
    // Absent optionals are left out of the encoding, and field order follows the record's
    // declaration order.
    EXPECT_EQ(json::to_json(in),
              R"({"incident_id":"x","tenant_id":"t","severity":"high","category":"c","title":"T",)"
              R"("correlation_keys":[],"state":"open","first_seen_at":"2024-01-15T10:00:00Z",)"
              R"("last_seen_at":"2024-01-15T10:00:00.250Z","occurrences":0})");

    // A state given as a one-member object with null.
    std::string obj = kMinimal;
    // 14 is the length of "state":"open" including its quotes.
    obj.replace(obj.find(R"("state":"open")"), 14, R"("state":{"open":null})");
    EXPECT_EQ(json::decode<Incident>(obj).state, IncidentState::Open);

    struct Case {
        std::string text;
        std::string expected;  // substring of the reader's message
    };
    std::string no_keys = kMinimal;
    // 22 is the length of "correlation_keys":[], including the trailing comma, so the result stays
    // valid JSON with one field missing.
    no_keys.replace(no_keys.find(R"("correlation_keys":[],)"), 22, "");
    std::string caps = kMinimal;
    caps.replace(caps.find("\"high\""), 6, "\"HIGH\"");
    std::string big = kMinimal;
    // 2147483648 is one past the largest 32-bit signed value, which the reader refuses as an
    // invalid value.
    big.replace(big.find("\"occurrences\":0"), 15, "\"occurrences\":2147483648");
    std::string dup = std::string(kMinimal);
    // Inserting right after the opening brace makes title appear twice.
    dup.insert(1, R"("title":"a",)");
    const Case cases[] = {
        {no_keys, "missing field `correlation_keys`"},
        {caps, "unknown variant `HIGH`, expected one of `info`, `warning`, `error`, `critical`, `low`, `medium`, "
               "`high`"},
        {big, "invalid value"},
        {dup, "duplicate field `title`"},
        {std::string(kMinimal) + "x", "trailing characters"},
        {"[\"x\",\"t\",\"info\",\"c\",\"T\",null,[],\"open\"]", "invalid length 8, expected struct Incident with 24 elements"},
        {"42", "expected struct Incident"},
    };
    // Each expectation is a substring, so only the key part of the reader's message is fixed.
    for (const auto& c : cases) EXPECT_NE(decode_error(c.text).find(c.expected), std::string::npos) << decode_error(c.text);

    // Unknown members are skipped whatever their value.
    std::string extra = kMinimal;
    extra.insert(1, R"("future":{"a":[1,2]},)");
    EXPECT_EQ(decode_error(extra), "");

    // A filter without tenant_id does not decode; with it, has_correlation_keys defaults to empty.
    EXPECT_FALSE(json::try_decode<IncidentFilter>(R"({"state":"open"})"));
    auto f = json::decode<IncidentFilter>(R"({"tenant_id":"t"})");
    EXPECT_TRUE(f.has_correlation_keys.empty());
}

TEST(IncidentRecords, ForwardRankRule) {
    using S = IncidentState;
    const S all[] = {S::Open, S::Investigating, S::Resolved, S::Closed, S::Recurring};
    // Rows: current; columns: requested (open, investigating, resolved, closed, recurring).
    const bool table[5][5] = {
        {false, true, true, true, false},     // open
        {false, false, true, true, false},    // investigating
        {false, false, false, true, false},   // resolved
        {false, false, false, false, false},  // closed
        {false, true, true, true, false},     // recurring
    };
    // c indexes the current state (row) and r the requested one (column); the table is
    // forward-only: no self moves, Closed is terminal, Recurring cannot be requested, and from
    // Recurring the same targets are allowed as from Open.
    for (int c = 0; c < 5; ++c)
        for (int r = 0; r < 5; ++r) EXPECT_EQ(is_legal_incident_transition(all[c], all[r]), table[c][r]) << c << r;
    // State names are parsed case-sensitively: "Open" is not "open".
    EXPECT_EQ(parse_incident_state("Open"), std::nullopt);
    EXPECT_EQ(parse_incident_severity("medium"), IncidentSeverity::Medium);
}

TEST(IncidentRecords, SeverityReader) {
    EXPECT_EQ(json::decode<IncidentSeverity>(R"("high")"), IncidentSeverity::High);
    // Besides a bare name, the one-member object form with a null value is accepted, from text or
    // from a parsed value.
    EXPECT_EQ(json::decode<IncidentSeverity>(R"({"high":null})"), IncidentSeverity::High);
    EXPECT_EQ(json::decode<IncidentSeverity>(json::parse(R"({"info":null})")), IncidentSeverity::Info);
    auto message = [](std::string_view text) {
        try {
            json::decode<IncidentSeverity>(text);
        } catch (const json::DecodeError& e) {
            return e.display();
        }
        return std::string("ok");
    };
    EXPECT_EQ(message(R"("severe")").rfind("unknown variant `severe`, expected one of `info`", 0), 0u);
    // A one-member object whose value is not null is refused at the position of that value, column
    // 9.
    EXPECT_EQ(message(R"({"high":1})"), "invalid type: integer `1`, expected unit at line 1 column 9");
    // Neither a name nor a one-member object: "expected value", at the value.
    for (std::string_view text : {"3", "true", "null", "[\"high\"]", "-0.5"})
        EXPECT_EQ(message(text), "expected value at line 1 column 1") << text;
}

TEST(IncidentRecords, SqliteTimestampText) {
    // The space-separated form without a zone is read as UTC, with or without a millisecond
    // fraction.
    EXPECT_EQ(incident::parse_sqlite_timestamp("2024-01-15 10:00:00").to_rfc3339(), "2024-01-15T10:00:00Z");
    EXPECT_EQ(incident::parse_sqlite_timestamp("2024-01-15 10:00:00.123").to_rfc3339(), "2024-01-15T10:00:00.123Z");
    // An explicit offset is converted, so +02:00 at 12:00 becomes 10:00Z.
    EXPECT_EQ(incident::parse_sqlite_timestamp("2024-01-15T12:00:00+02:00").to_rfc3339(), "2024-01-15T10:00:00Z");
    // Refused: a T form with no zone, a space form with an offset, and the empty string; each
    // error echoes the raw input.
    for (const char* bad : {"2024-01-15T10:00:00", "2024-01-15 10:00:00+00:00", ""}) {
        try {
            incident::parse_sqlite_timestamp(bad);
            ADD_FAILURE() << bad;
        } catch (const IncidentError& e) {
            EXPECT_EQ(e.token(), "incident_backend");
            EXPECT_EQ(e.detail().rfind("datetime parse: ", 0), 0u);
            EXPECT_NE(e.detail().find(std::string("(raw=") + bad + ")"), std::string::npos) << e.detail();
        }
    }
}

namespace {

class IncidentStore : public orvan::testing::BackendTest {
protected:
    std::string table_name() const { return table("rozerivir", "incident_records", "rozerivir_incident_records"); }

    // The counter is static, so ids stay distinct across every test and backend in one process
    // run, starting at ...000000000001.
    static std::string new_id() {
        static std::atomic<int> n{0};
        char buf[40];
        std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++n);
        return buf;
    }
    // last_seen_at starts equal to first_seen_at; tenant "t1" and category "svc" are the defaults
    // the dedup tests match on.
    static Incident make(std::vector<std::string> keys, std::string category = "svc",
                         std::string first = "2024-01-15T10:00:00Z") {
        Incident in;
        in.incident_id = new_id();
        in.tenant_id = "t1";
        in.severity = IncidentSeverity::Error;
        in.category = std::move(category);
        in.title = "boom";
        in.correlation_keys = std::move(keys);
        in.first_seen_at = parse_rfc3339(first).value();
        in.last_seen_at = in.first_seen_at;
        return in;
    }
    // Reading the count as text makes both backends compare the same string form; the id is
    // spliced into the SQL, so only fixture ids are passed.
    std::string occurrences(const std::string& id) const {
        return *scalar("SELECT CAST(occurrences AS TEXT) FROM " + table_name() + " WHERE incident_id = '" + id + "'");
    }
    IncidentFilter tenant(std::string t = "t1") const {
        IncidentFilter f;
        f.tenant_id = std::move(t);
        return f;
    }
    // Returns "token|message" for an IncidentError, or "ok" when none is thrown.
    static std::string token_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const IncidentError& e) {
            return std::string(e.token()) + "|" + e.display();
        }
        return "ok";
    }
};

}  // namespace

TEST_P(IncidentStore, RecordDeduplicates) {
    Incident a = make({"k1", "k2"});
    a.occurrences = 7;
    a.resolved_at = Instant::now();
    // On insert, record_incident returns the incident's own id and stores the given count of 7
    // unchanged.
    EXPECT_EQ(record_incident(backend(), a), a.incident_id);
    EXPECT_EQ(occurrences(a.incident_id), "7");

    // Shares k2: the earlier incident takes the write.
    Incident b = make({"k2"});
    b.title = "other";
    // A match on tenant, category and any shared key returns the existing id and adds one to its
    // count (7 to 8) instead of inserting.
    EXPECT_EQ(record_incident(backend(), b), a.incident_id);
    EXPECT_EQ(occurrences(a.incident_id), "8");
    EXPECT_EQ(count(table_name()), 1);

    // The one shared key may stand last among the most keys a record
    // carries, behind repeats of others.
    std::vector<std::string> many;
    // Thirty-one keys cycling m0 to m6, plus k1, make 32, the largest count allowed; the match
    // still works with the only shared key in last place.
    for (int i = 0; i < 31; ++i) many.push_back("m" + std::to_string(i % 7));
    many.push_back("k1");
    EXPECT_EQ(record_incident(backend(), make(many)), a.incident_id);
    EXPECT_EQ(occurrences(a.incident_id), "9");
    // With k3 in place of k1 nothing overlaps, so g is a new row.
    many.back() = "k3";
    Incident g = make(many);
    EXPECT_EQ(record_incident(backend(), g), g.incident_id);

    // Another category, another tenant, or no keys: new rows.
    Incident c = make({"k1"}, "other");
    EXPECT_EQ(record_incident(backend(), c), c.incident_id);
    Incident d = make({"k1"});
    d.tenant_id = "t2";
    EXPECT_EQ(record_incident(backend(), d), d.incident_id);
    Incident e = make({});
    // A count of -5 is stored as 1 on insert.
    e.occurrences = -5;
    EXPECT_EQ(record_incident(backend(), e), e.incident_id);
    EXPECT_EQ(occurrences(e.incident_id), "1");
    EXPECT_EQ(count(table_name()), 5);

    // A resolved incident absorbs nothing.
    IncidentTransition t{a.incident_id, IncidentState::Resolved, std::string("fixed")};
    // Resolving a takes it out of dedup, so the next record with k1 inserts f.
    transition_state(backend(), t);
    Incident f = make({"k1"});
    EXPECT_EQ(record_incident(backend(), f), f.incident_id);
    EXPECT_EQ(count(table_name(), "resolved_at IS NULL AND incident_id = '" + a.incident_id + "'"), 0);
}

TEST_P(IncidentStore, RecordValidationAndIds) {
    struct Case {
        std::function<void(Incident&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {[](Incident& i) { i.tenant_id = ""; }, "invalid argument: tenant_id required"},
        {[](Incident& i) { i.title = ""; }, "invalid argument: title required"},
        {[](Incident& i) { i.state = IncidentState::Resolved; },
         "invalid argument: record_incident: initial state must be Open or Recurring, got Resolved"},
        {[](Incident& i) { i.correlation_keys.assign(33, "k"); },
         "invalid argument: correlation_keys: 33 exceeds MAX_CORRELATION_KEYS=32"},
        {[](Incident& i) { i.correlation_keys = {"a", ""}; },
         "invalid argument: correlation_keys: empty strings not allowed"},
        {[](Incident& i) { i.correlation_keys = {std::string(257, 'k')}; },
         "invalid argument: correlation_keys: one key is 257 bytes, exceeds MAX_CORRELATION_KEY_BYTES=256"},
    };
    for (const auto& c : cases) {
        Incident in = make({"k"});
        c.change(in);
        EXPECT_EQ(token_of([&] { record_incident(backend(), in); }), "incident_invalid_argument|" + c.expected);
    }
    // Exactly 32 keys of exactly 256 bytes pass, so both limits are inclusive.
    Incident full = make(std::vector<std::string>(32, std::string(256, 'k')));
    EXPECT_EQ(record_incident(backend(), full), full.incident_id);

    // A repeated id on the insert path.
    Incident again = make({});
    again.incident_id = full.incident_id;
    const std::string got = token_of([&] { record_incident(backend(), again); });
    EXPECT_EQ(got.rfind(pg() ? "incident_backend|backend: record_incident insert: "
                             : "incident_invalid_argument|invalid argument: record_incident insert: ",
                        0),
              0u)
        << got;

    Incident upper = make({});
    // Braced uppercase ids are normalized to lowercase hyphenated text, and that form is returned.
    upper.incident_id = "{AAAAAAAA-0000-4000-8000-00000000000F}";
    EXPECT_EQ(record_incident(backend(), upper), "aaaaaaaa-0000-4000-8000-00000000000f");
    Incident bad = make({});
    bad.incident_id = "nope";
    EXPECT_EQ(token_of([&] { record_incident(backend(), bad); }).rfind("incident_invalid_argument|invalid "
                                                                       "argument: incident_id parse: ",
                                                                       0),
              0u);
}

TEST_P(IncidentStore, Transitions) {
    Incident a = make({"k"});
    record_incident(backend(), a);
    auto move = [&](const std::string& id, IncidentState s, std::optional<std::string> notes) {
        return token_of([&] { transition_state(backend(), IncidentTransition{id, s, notes}); });
    };
    // Notes on a transition to a state other than Resolved do not cause an error.
    EXPECT_EQ(move(a.incident_id, IncidentState::Investigating, "ignored"), "ok");
    EXPECT_EQ(move(a.incident_id, IncidentState::Resolved, std::nullopt),
              "incident_invalid_argument|invalid argument: resolution_notes required for transition to Resolved");
    EXPECT_EQ(move(a.incident_id, IncidentState::Resolved, "r1"), "ok");
    // Capturing resolved_at here lets the later close be checked for leaving it unchanged.
    const std::string resolved_at =
        *scalar("SELECT CAST(resolved_at AS TEXT) FROM " + table_name() + " WHERE incident_id = '" + a.incident_id + "'");
    EXPECT_EQ(move(a.incident_id, IncidentState::Investigating, std::nullopt),
              "incident_invalid_transition|invalid transition: Resolved → Investigating is not a legal forward "
              "transition");
    // Closing accepts empty notes, keeps resolved_at and overwrites resolution_notes with the
    // empty string.
    EXPECT_EQ(move(a.incident_id, IncidentState::Closed, ""), "ok");
    EXPECT_EQ(*scalar("SELECT CAST(resolved_at AS TEXT) FROM " + table_name() + " WHERE incident_id = '" +
                      a.incident_id + "'"),
              resolved_at);
    EXPECT_EQ(*scalar("SELECT resolution_notes FROM " + table_name() + " WHERE incident_id = '" + a.incident_id + "'"),
              "");
    EXPECT_EQ(move(a.incident_id, IncidentState::Closed, "x"),
              "incident_invalid_transition|invalid transition: Closed → Closed is not a legal forward transition");

    Incident b = make({});
    b.state = IncidentState::Recurring;
    record_incident(backend(), b);
    EXPECT_EQ(move(b.incident_id, IncidentState::Open, std::nullopt),
              "incident_invalid_transition|invalid transition: Recurring → Open is not a legal forward transition");
    // Recurring may go straight to Closed, which sets resolved_at even without passing through
    // Resolved.
    EXPECT_EQ(move(b.incident_id, IncidentState::Closed, "direct"), "ok");
    EXPECT_EQ(count(table_name(), "resolved_at IS NOT NULL AND incident_id = '" + b.incident_id + "'"), 1);

    const std::string missing = "00000000-0000-4000-8000-FFFFFFFFFFFF";
    // The uppercase id is matched after normalization and reported in lowercase.
    EXPECT_EQ(move(missing, IncidentState::Investigating, std::nullopt),
              "incident_not_found|not found: incident_id 00000000-0000-4000-8000-ffffffffffff");
    // An id that does not parse is reported as not found, not as an invalid argument.
    EXPECT_EQ(move("bad", IncidentState::Investigating, std::nullopt), "incident_not_found|not found: incident_id bad");

    // A stored state outside the vocabulary is reported and left alone.
    if (pg()) {
        // PostgreSQL keeps a check constraint on state, which must be dropped before an unknown
        // value can be stored.
        exec("ALTER TABLE " + table_name() + " DROP CONSTRAINT incident_records_state_check");
        exec("UPDATE " + table_name() + " SET state = 'weird' WHERE incident_id = '" + b.incident_id + "'");
        EXPECT_EQ(move(b.incident_id, IncidentState::Closed, "x"),
                  "incident_backend|backend: unknown current state: weird");
    }
}

TEST_P(IncidentStore, ListPagesAndFilters) {
    // Five incidents, one per minute; the last two share a first-seen time.
    std::vector<std::string> ids;
    const char* times[] = {"2024-01-15T10:00:00Z", "2024-01-15T10:01:00Z", "2024-01-15T10:02:00.5Z",
                           "2024-01-15T10:03:00Z", "2024-01-15T10:03:00Z"};
    for (int i = 0; i < 5; ++i) {
        // Each incident gets its own category, so none dedups into another despite the shared key.
        Incident in = make({"shared", "k" + std::to_string(i)}, "c" + std::to_string(i), times[i]);
        ids.push_back(in.incident_id);
        record_incident(backend(), in);
    }
    Incident other = make({"shared"});
    other.tenant_id = "t2";
    record_incident(backend(), other);

    std::vector<std::string> seen;
    std::optional<IncidentCursor> cursor;
    int pages = 0;
    // Five rows in pages of two give 2, 2 and 1; the short last page ends the loop with no cursor.
    do {
        IncidentListPage page = list_incidents(backend(), tenant(), cursor, 2);
        for (const auto& i : page.items) seen.push_back(i.incident_id);
        cursor = page.next_cursor;
        ++pages;
    } while (cursor);
    EXPECT_EQ(pages, 3);
    // Newest first_seen_at first; the two rows at 10:03 fall back to id order, descending, so
    // ids[4] leads.
    EXPECT_EQ(seen, (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0]}));

    IncidentFilter f = tenant();
    // Every requested key must be present, so only the row holding k2 matches.
    f.has_correlation_keys = {"shared", "k2"};
    auto page = list_incidents(backend(), f, std::nullopt, 10);
    ASSERT_EQ(page.items.size(), 1u);
    // Millisecond fractions are printed to three digits, here .500.
    EXPECT_EQ(page.items[0].first_seen_at.to_rfc3339(), "2024-01-15T10:02:00.500Z");
    EXPECT_FALSE(page.next_cursor);

    // Every wanted key, whether repeated among the wanted or in the row.
    Incident dup = make({"dup", "dup", "d2"});
    dup.tenant_id = "t3";
    record_incident(backend(), dup);
    std::vector<std::string> many(40, "shared");
    many.push_back("k1");
    const struct {
        std::string tenant;
        std::vector<std::string> keys;
        std::size_t listed;
    } key_cases[] = {
        {"t1", {"shared"}, 5}, {"t1", {"k2", "k2", "shared"}, 1}, {"t1", {"k2", "k3"}, 0}, {"t1", {"nope"}, 0},
        {"t1", many, 1},       {"t3", {"dup", "d2"}, 1},          {"t3", {"dup", "x"}, 0}, {"t3", {"dup", "dup"}, 1},
    };
    for (const auto& c : key_cases) {
        IncidentFilter kf = tenant(c.tenant);
        kf.has_correlation_keys = c.keys;
        EXPECT_EQ(list_incidents(backend(), kf, std::nullopt, 10).items.size(), c.listed)
            << c.tenant << " " << c.keys.front() << " +" << c.keys.size() - 1;
    }

    f = tenant();
    f.first_seen_after = parse_rfc3339("2024-01-15T10:01:00Z").value();
    f.first_seen_before = parse_rfc3339("2024-01-15T10:03:00Z").value();
    f.severity = IncidentSeverity::Error;
    // Both bounds are inclusive: 10:01, 10:02.5 and the two 10:03 rows give 4.
    EXPECT_EQ(list_incidents(backend(), f, std::nullopt, 10).items.size(), 4u);
    f.state = IncidentState::Closed;
    EXPECT_EQ(list_incidents(backend(), f, std::nullopt, 10).items.size(), 0u);

    // Exactly full page: a cursor that leads to an empty page.
    page = list_incidents(backend(), tenant("t2"), std::nullopt, 1);
    ASSERT_TRUE(page.next_cursor);
    EXPECT_TRUE(list_incidents(backend(), tenant("t2"), page.next_cursor, 1).items.empty());
    EXPECT_EQ(json::to_json(list_incidents(backend(), tenant("t2"), page.next_cursor, 1)), R"({"items":[]})");

    // The tenant is checked before the limit, whose 0 would also be rejected.
    EXPECT_EQ(token_of([&] { list_incidents(backend(), tenant(""), std::nullopt, 0); }),
              "incident_invalid_argument|invalid argument: tenant_id required (no cross-tenant reads)");
    for (std::int64_t bad : {0LL, -1LL, 10001LL})
        EXPECT_EQ(token_of([&] { list_incidents(backend(), tenant(), std::nullopt, bad); }),
                  "incident_invalid_argument|invalid argument: limit must be in [1, 10000], got " +
                      std::to_string(bad));
    // The version check is case-sensitive, so "V1" is refused.
    IncidentCursor v2{"V1", Instant::now(), ids[0]};
    EXPECT_EQ(token_of([&] { list_incidents(backend(), tenant(), v2, 10); }),
              "incident_invalid_argument|invalid argument: IncidentCursor version V1 unsupported");
    // A cursor id that is no UUID is a position among the ids' texts.
    IncidentCursor not_uuid{"v1", Instant::now(), "zz"};
    // A non-UUID cursor id is compared as text and causes no error.
    EXPECT_EQ(token_of([&] { list_incidents(backend(), tenant(), not_uuid, 10); }), "ok");
}

TEST_P(IncidentStore, CorrelateNewestFirst) {
    // A key repeated within one incident still yields a single reference.
    Incident a = make({"key", "key"}, "a");
    Incident b = make({"key"}, "b", "2024-01-15T11:00:00Z");
    record_incident(backend(), a);
    record_incident(backend(), b);
    transition_state(backend(), IncidentTransition{b.incident_id, IncidentState::Closed, std::string("n")});
    // b was stamped by its close (now), so it comes first; then bump a, which
    // makes it the most recently seen (on SQLite in the other text form).
    auto refs = correlate(backend(), "t1", "key");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].incident_id, b.incident_id);
    EXPECT_EQ(refs[0].state, IncidentState::Closed);
    // The SQLite bump keeps milliseconds only: step past the close's millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // Same tenant, category "a" and key: b is closed, so the record bumps a, which makes a the
    // most recently seen.
    record_incident(backend(), make({"key"}, "a"));
    refs = correlate(backend(), "t1", "key");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].incident_id, a.incident_id);

    // Correlation matches whole keys exactly: a different case or a prefix finds nothing.
    EXPECT_TRUE(correlate(backend(), "t1", "KEY").empty());
    EXPECT_TRUE(correlate(backend(), "t1", "ke").empty());
    EXPECT_TRUE(correlate(backend(), "t9", "key").empty());
    EXPECT_EQ(token_of([&] { correlate(backend(), "", ""); }), "incident_invalid_argument|invalid argument: tenant_id required");
    EXPECT_EQ(token_of([&] { correlate(backend(), "t1", ""); }), "incident_invalid_argument|invalid argument: key must be non-empty");
    // Serialized references carry id, severity, category, state and last_seen_at, in that order.
    EXPECT_EQ(json::to_json(std::vector<IncidentRef>{refs[1]}).rfind(R"([{"incident_id":")" + b.incident_id +
                                                                      R"(","severity":"error","category":"b","state":"closed","last_seen_at":")",
                                                                  0),
              0u);
}

TEST_P(IncidentStore, SqliteBumpFormReadsBack) {
    if (pg()) GTEST_SKIP() << "SQLite text forms";
    Incident a = make({"k"});
    record_incident(backend(), a);
    // The second record dedups into a and rewrites last_seen_at.
    record_incident(backend(), make({"k"}));
    const std::string last =
        *scalar("SELECT last_seen_at FROM " + table_name() + " WHERE incident_id = '" + a.incident_id + "'");
    // The bump writes the same fixed-width form as every other writer.
    ASSERT_EQ(last.size(), 27u) << last;
    EXPECT_EQ(last[10], 'T');
    EXPECT_EQ(last[19], '.');
    EXPECT_EQ(last.back(), 'Z');
    auto page = list_incidents(backend(), tenant(), std::nullopt, 10);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].occurrences, 2);
    EXPECT_GT(page.items[0].last_seen_at, a.last_seen_at);
    // Formatting the instant read back reproduces the stored text exactly.
    EXPECT_EQ(format_sqlite_timestamp(page.items[0].last_seen_at), last);

    // Keys that are not strings fail the read of every listed row.
    exec("UPDATE " + table_name() + " SET correlation_keys = '[1,2]'");
    EXPECT_EQ(token_of([&] { list_incidents(backend(), tenant(), std::nullopt, 10); }).rfind(
                  "incident_backend|backend: correlation_keys JSON decode: ", 0),
              0u);
}

// Rows stored by earlier releases hold SQLite's "YYYY-MM-DD HH:MM:SS.SSS"
// beside the fixed-width form; the probe picks the incident seen last by its
// instant, not by its text.
TEST_P(IncidentStore, SqliteDedupAcrossBothTextForms) {
    if (pg()) GTEST_SKIP() << "SQLite text forms";
    Incident older = make({"k"});
    Incident newer = make({"k"});
    record_incident(backend(), older);
    // Kept apart by key so the second record inserts.
    newer.correlation_keys = {"other"};
    record_incident(backend(), newer);
    // Both rows now share key k, so both are candidates for the same probe.
    exec("UPDATE " + table_name() + " SET correlation_keys = '[\"k\"]'");
    // Same date: the blank form is the later instant but the smaller text.
    const struct {
        const char* older_text;
        const char* newer_text;
    } cases[] = {
        {"2024-01-15T10:00:01.000000Z", "2024-01-15 10:00:05.000"},
        {"2024-01-15 10:00:01.500", "2024-01-15T10:00:01.600000Z"},
        {"2024-01-15 09:59:59.999", "2024-01-15T10:00:00.000000Z"},
    };
    for (const auto& c : cases) {
        // Occurrence counts are reset each round, so only the chosen row reaches 2.
        exec("UPDATE " + table_name() + " SET last_seen_at = '" + c.older_text + "', occurrences = 1 WHERE incident_id = '" +
             older.incident_id + "'");
        exec("UPDATE " + table_name() + " SET last_seen_at = '" + c.newer_text + "', occurrences = 1 WHERE incident_id = '" +
             newer.incident_id + "'");
        EXPECT_EQ(record_incident(backend(), make({"k"})), newer.incident_id) << c.newer_text;
        EXPECT_EQ(occurrences(newer.incident_id), "2");
        EXPECT_EQ(occurrences(older.incident_id), "1");
    }
}

// The probe is served by the partial index of open incidents, with or
// without planner statistics, so closed rows cost nothing.
TEST_P(IncidentStore, SqliteDedupProbeUsesOpenIndex) {
    if (pg()) GTEST_SKIP() << "SQLite plan";
    // 2000 rows with the same tenant, category and key; only every hundredth (20 rows, c100 to
    // c2000) is open.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO " +
         table_name() +
         " (incident_id, tenant_id, severity, category, title, correlation_keys, state, first_seen_at, "
         "last_seen_at, occurrences, persist_row_hash) SELECT 'c' || i, 't1', 'high', 'svc', 'x', '[\"k\"]', "
         "CASE WHEN i % 100 = 0 THEN 'open' ELSE 'closed' END, '2024-01-15T10:00:00.000000Z', "
         "'2024-01-15T10:00:00.000000Z', 1, 'c' || i FROM n");
    // The plan is checked both without statistics and after ANALYZE.
    for (const bool analyzed : {false, true}) {
        if (analyzed) exec("ANALYZE");
        std::string plan;
        {
            auto guard = sqlite_store().lock();
            // Column 3 of each EXPLAIN QUERY PLAN row is its detail text.
            auto st = guard.prepare("EXPLAIN QUERY PLAN " + std::string(kSqliteDedupProbe));
            // Binds tenant, category and the keys as JSON text, matching the probe's parameters.
            st.bind_all("t1", "svc", "[\"k\"]");
            while (st.step()) plan += st.row().get<std::string>(3) + "\n";
        }
        EXPECT_NE(plan.find("USING INDEX incident_open_recent (tenant_id=? AND state=?)"), std::string::npos)
            << (analyzed ? "analyzed\n" : "no statistics\n") << plan;
        // The caller's keys are read once, into a list that no row's keys
        // are joined against.
        EXPECT_NE(plan.find("LIST SUBQUERY"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("CORRELATED LIST SUBQUERY"), std::string::npos) << plan;
    }
    // Same answer as before: the newest open match.
    exec("UPDATE " + table_name() + " SET last_seen_at = '2024-01-15T11:00:00.000000Z' WHERE incident_id = 'c700'");
    // The stored id "c700" is returned as it is, although it is no UUID.
    EXPECT_EQ(record_incident(backend(), make({"k"})), "c700");
    EXPECT_EQ(occurrences("c700"), "2");
}

// Instantiates every IncidentStore test once per backend; the SQLite-only tests skip themselves on
// PostgreSQL.
ORVAN_BOTH_BACKENDS(IncidentStore);
