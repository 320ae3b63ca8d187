// Vote listing on both backends: statement building, keyset paging, filters,
// item shape and the argument checks.
#include <gtest/gtest.h>

#include "diruvazez/vote_list.hpp"
#include "ledger_test_support.hpp"

using namespace orvan;
using namespace orvan::diruvazez;

namespace {

const std::string kC1 = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a01";
// Vote ids in ascending order.
std::string vid(int n) {
    char buf[40];
    // The last group is zero-padded to 12 digits, so small n give valid UUIDs whose text order
    // matches numeric order.
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Returns the display text of a thrown NodeConsensusError, or "" if list_votes returned.
template <class F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const NodeConsensusError& e) {
        return e.display();
    }
    return "";
}

// Vote ids in page order, for whole-sequence comparisons.
std::vector<std::string> ids(const VoteListPage& page) {
    std::vector<std::string> out;
    for (const auto& v : page.items) out.push_back(v.vote_id);
    return out;
}

}  // namespace

// The second member of the filter is the placeholder number for LIMIT: 1 gives $1 and 4 gives ?4.
// With the flag false, the PostgreSQL form casts ids to text and prefers payload_text over payload
// as JSON. It also wraps the ordered, limited query in an outer SELECT that repeats the order. An
// empty where clause leaves a double space. With true, the SQLite form uses ?N and the prefixed
// table.
TEST(VoteListSql, Templates) {
    EXPECT_EQ(vote_list_sql({"", 1}, false),
              "SELECT vote_id::text, contribution_id::text, voter_id, domain, language, "
              "COALESCE(payload_text::json, payload::json) AS payload, cast_at, signature FROM (SELECT vote_id, "
              "contribution_id, voter_id, domain, language, payload, payload_text, cast_at, signature FROM "
              "diruvazez.votes  ORDER BY cast_at DESC, vote_id DESC LIMIT $1) AS page ORDER BY page.cast_at DESC, page.vote_id DESC");
    EXPECT_EQ(vote_list_sql({"is_canonical = ?1", 4}, true),
              "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature FROM "
              "diruvazez_votes WHERE is_canonical = ?1 ORDER BY cast_at DESC, vote_id DESC LIMIT ?4");
}

class VoteList : public orvan::testing::ConsensusRows {
protected:
    // Returning when the base skipped avoids inserting rows into a backend that is not there.
    void SetUp() override {
        ConsensusRows::SetUp();
        if (IsSkipped()) return;
        insert_contribution(kC1);
        // Two votes share a timestamp; ids break the tie.
        insert_vote(vid(1), "2025-03-01T10:00:00.000000Z", R"({"score":1.50,"rationale":"good"})", "alice", kC1, true);
        insert_vote(vid(2), "2025-03-01T10:00:00.250000Z", R"({"score":"x","rationale":7})", "bob");
        insert_vote(vid(3), "2025-03-01T10:00:00.250000Z", R"({"rationale":"r"})", "alice", kC1);
        insert_vote(vid(4), "2025-03-01T10:00:01.123456Z", R"([1,2])", "Alice", "", true);
    }
};
ORVAN_BOTH_BACKENDS(VoteList);

TEST_P(VoteList, PagesNewestFirstWithExactKeyset) {
    // Order is cast_at descending, then vote_id descending. That gives vid(4), then the tie vid(3)
    // before vid(2), then vid(1). A page shorter than the limit carries no cursor.
    VoteListPage page = list_votes(backend(), {}, std::nullopt, 10);
    EXPECT_EQ(ids(page), (std::vector<std::string>{vid(4), vid(3), vid(2), vid(1)}));
    EXPECT_FALSE(page.next_cursor);

    // Pages of one: each tie member exactly once, and a full last page
    // carries a cursor that leads to an empty page.
    std::vector<std::string> walked;
    std::optional<ListCursor> cursor;
    // Five rounds cover four full pages plus the empty one. The page holding vid(1) is full (1 of
    // 1), so it still returns a cursor.
    for (int i = 0; i < 5; ++i) {
        page = list_votes(backend(), {}, cursor, 1);
        for (auto& id : ids(page)) walked.push_back(id);
        cursor = page.next_cursor;
        if (!cursor) break;
    }
    EXPECT_EQ(walked, (std::vector<std::string>{vid(4), vid(3), vid(2), vid(1)}));
    EXPECT_TRUE(page.items.empty());
    EXPECT_FALSE(page.next_cursor);

    // The cursor's time read under another offset names the same instant.
    ListCursor shifted = parse_list_cursor(
        R"({"version":"v1","last_ts":"2025-03-01T11:00:00.25+01:00","last_id":")" + vid(3) + "\"}");
    EXPECT_EQ(ids(list_votes(backend(), {}, shifted, 10)), (std::vector<std::string>{vid(2), vid(1)}));
}

// Filter fields, in order, are contribution id (any UUID form), voter, domain, language and
// canonical flag. Voter and domain match case-sensitively, so "ALICE" and "D" find nothing, and
// "alice" skips vid(4)'s "Alice".
TEST_P(VoteList, Filters) {
    const struct {
        VotesFilter f;
        std::vector<std::string> expected;
    } cases[] = {
        {{"6F1C1A523B0E4C539C552A4F6D0E7A01", {}, {}, {}, {}}, {vid(3), vid(1)}},
        {{{}, "alice", {}, {}, {}}, {vid(3), vid(1)}},
        {{{}, "ALICE", {}, {}, {}}, {}},
        {{{}, {}, "d", "en", false}, {vid(3), vid(2)}},
        {{{}, {}, {}, {}, true}, {vid(4), vid(1)}},
        {{{}, "alice", {}, {}, true}, {vid(1)}},
        {{{}, {}, "D", {}, {}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(list_votes(backend(), c.f, std::nullopt, 10)), c.expected);
    // A filter and a cursor together: the cursor condition comes last.
    const ListCursor after4{"v1", *parse_rfc3339("2025-03-01T10:00:01.123456Z").to_optional(), vid(4)};
    EXPECT_EQ(ids(list_votes(backend(), {{}, {}, {}, {}, true}, after4, 10)), (std::vector<std::string>{vid(1)}));
}

TEST_P(VoteList, ItemShape) {
    // A limit of 4 equals the row count. The page is full, so it still carries a next_cursor built
    // from its last item, vid(1).
    const VoteListPage page = list_votes(backend(), {}, std::nullopt, 4);
    const std::string text = json::to_json(page);
    // Each item nests domain and language under cell with a null subject. The stored signature
    // becomes signature.ed25519, with ml_dsa_65 null and signed_at equal to cast_at. A non-object
    // payload yields null score and rationale.
    const std::string v4 =
        R"({"vote_id":")" + vid(4) +
        R"(","voter_id":"Alice","contribution_id":null,"cell":{"domain":"d","language":"en","subject":null},)"
        R"("score":null,"rationale":null,"signature":{"ed25519":"sig-0000","ml_dsa_65":null,)"
        R"("signed_at":"2025-03-01T10:00:01.123456Z"},"cast_at":"2025-03-01T10:00:01.123456Z"})";
    EXPECT_EQ(text.rfind("{\"items\":[" + v4 + ",", 0), 0u) << text;
    // A string score passes through. A numeric rationale (vid(2)'s 7) comes out null.
    EXPECT_NE(text.find(R"("score":"x","rationale":null)"), std::string::npos);
    // The score keeps its number text, so 1.50 is not rewritten.
    EXPECT_NE(text.find(R"("score":1.50,"rationale":"good")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("contribution_id":")" + kC1 + "\""), std::string::npos);
    // Stored six-digit fractions are trimmed: .250000 shows as .250, and .000000 is dropped.
    EXPECT_NE(text.find(R"("cast_at":"2025-03-01T10:00:00.250Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("cast_at":"2025-03-01T10:00:00Z")"), std::string::npos);
    EXPECT_EQ(text.substr(text.find("]," + std::string("\"next_cursor\""))),
              R"(],"next_cursor":{"version":"v1","last_ts":"2025-03-01T10:00:00Z","last_id":")" + vid(1) + "\"}}");
}

// Checks run in this order: limit range first (even with a bad filter id), then the filter's id
// parse, then the cursor version (compared case-sensitively, so "V1" fails), then the cursor id.
// 10000 is accepted as the upper bound.
TEST_P(VoteList, ArgumentChecksInOrder) {
    const ListCursor v2{"v2", Instant(), vid(1)};
    const ListCursor bad_id{"v1", Instant(), "abc"};
    const struct {
        VotesFilter f;
        std::optional<ListCursor> c;
        std::int64_t limit;
        std::string expected;
    } cases[] = {
        {{}, std::nullopt, 0, "invalid argument: limit must be in [1, 10000], got 0"},
        {{}, std::nullopt, 10001, "invalid argument: limit must be in [1, 10000], got 10001"},
        {{"abc", {}, {}, {}, {}}, std::nullopt, -5, "invalid argument: limit must be in [1, 10000], got -5"},
        {{}, std::nullopt, 10000, ""},
        {{"abc", {}, {}, {}, {}}, v2, 1, "id parse"},
        {{}, v2, 1, "invalid argument: ListCursor version v2 unsupported"},
        {{}, ListCursor{"V1", Instant(), vid(1)}, 1, "invalid argument: ListCursor version V1 unsupported"},
        {{}, bad_id, 1, "id parse"},
    };
    for (const auto& c : cases) {
        const std::string err = error_of([&] { list_votes(backend(), c.f, c.c, c.limit); });
        if (c.expected == "id parse")
            EXPECT_EQ(err.rfind("invalid argument: id parse: ", 0), 0u) << err;
        else
            EXPECT_EQ(err, c.expected);
    }
}

// A payload that is not JSON is stored as-is on SQLite and only fails when listing. The error is a
// backend json decode error quoting the raw text.
TEST_P(VoteList, SqliteUnreadableStoredPayload) {
    if (pg()) GTEST_SKIP() << "stored JSON is checked by PostgreSQL itself";
    insert_vote(vid(9), "2025-03-02T00:00:00.000000Z", "{oops");
    const std::string err = error_of([&] { list_votes(backend(), {}, std::nullopt, 10); });
    EXPECT_EQ(err.rfind("backend: json decode: ", 0), 0u) << err;
    EXPECT_NE(err.find("(raw={oops)"), std::string::npos) << err;
}
