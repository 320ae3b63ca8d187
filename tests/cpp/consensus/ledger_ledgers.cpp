// Credits and expertise ledgers, routing and vote weight: record forms and
// the store operations on both backends.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diruvazez/ledger.hpp"
#include "diruvazez/weight.hpp"
#include "ledger_test_support.hpp"

using namespace orvan;
using namespace orvan::diruvazez;

namespace {

const std::string kC1 = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a01";
const std::string kC2 = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a02";

// Runs fn and returns the display text of the NodeConsensusError it throws, or "" when fn returns
// normally. When kind is non-null, the error's kind is also written there. Exceptions of any other
// type pass through to the test.
template <class F>
std::string error_of(F&& fn, NodeConsensusError::Kind* kind = nullptr) {
    try {
        fn();
    } catch (const NodeConsensusError& e) {
        if (kind) *kind = e.kind();
        return e.display();
    }
    return "";
}

// Same pattern for json::decode<CreditsUpdate>. Returning "" on success lets the table below mark
// "must decode" with an empty fragment.
std::string decode_error(const std::string& text) {
    try {
        json::decode<CreditsUpdate>(text);
    } catch (const json::DecodeError& e) {
        return e.display();
    }
    return "";
}

}  // namespace

// The positional array form fills fields in declaration order (contributor_id, domain, language,
// subject, new_balance, source_contribution), so 5 lands in new_balance and "s" in subject.
TEST(LedgerRecords, UpdateDecoding) {
    const CreditsUpdate u =
        json::decode<CreditsUpdate>(R"(["c","d","en","s",5,"6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a01"])");
    EXPECT_EQ(u.new_balance, 5.0);
    EXPECT_EQ(u.subject, "s");
    struct Case {
        std::string text;
        std::string fragment;  // "" = decodes
    };
    // These cases pin the decoder's rules. An unknown member such as "extra" is ignored. A numeric
    // string "5" is not taken as a number. A repeated key is an error even when both values are
    // equal. null is a type error for a string member. An array with a string in the balance slot
    // fails on type.
    const Case cases[] = {
        {R"({"contributor_id":"c","domain":"d","language":"en","subject":"s","new_balance":1.5,)"
         R"("source_contribution":"x","extra":[1]})",
         ""},
        {"{}", "missing field `contributor_id`"},
        {R"({"contributor_id":"c","domain":"d","language":"en","subject":"s"})", "missing field `new_balance`"},
        {R"({"contributor_id":"c","domain":"d","language":"en","subject":"s","new_balance":"5",)"
         R"("source_contribution":"x"})",
         "invalid type"},
        {R"({"contributor_id":"c","contributor_id":"c"})", "duplicate field `contributor_id`"},
        {R"(["c","d","en","s","x",5])", "invalid type"},
        {R"({"contributor_id":null,"domain":"d","language":"en","subject":"s","new_balance":1,)"
         R"("source_contribution":"x"})",
         "invalid type"},
    };
    // Each case either decodes with no error, or its error text must contain the fragment. The
    // streamed text shows the input and the actual error when an expectation fails.
    for (const Case& c : cases) {
        const std::string err = decode_error(c.text);
        if (c.fragment.empty())
            EXPECT_EQ(err, "") << c.text;
        else
            EXPECT_NE(err.find(c.fragment), std::string::npos) << c.text << " -> " << err;
    }
    // new_active_tier is required. FAIL() is reached only if decoding unexpectedly succeeds.
    try {
        json::decode<ExpertiseUpdate>(R"({"contributor_id":"c","domain":"d","language":"en","new_expertise":1})");
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_NE(e.display().find("missing field `new_active_tier`"), std::string::npos);
    }
    // The brace initialisers below give the field order expertise, active tier, contribution. This
    // array puts a boolean where the expertise number goes, so it is rejected.
    EXPECT_THROW(json::decode<ExpertiseUpdate>(R"(["c","d","en",true,0.5,"x"])"), json::DecodeError);
}

// check_expertise_range accepts the closed interval [0, 1], and -0.0 passes as well. Any other
// value is reported in shortest round-trip decimal without an exponent. For example, 2.0 shows as
// "2" and the next double above 1 shows all 17 significant digits. Huge and tiny values are
// written out in full positional form. NaN and infinity appear as "NaN" and "inf".
TEST(LedgerRecords, ExpertiseRangeText) {
    const struct {
        double v;
        const char* shown;  // nullptr = accepted
    } cases[] = {
        {0.0, nullptr},
        {1.0, nullptr},
        {-0.0, nullptr},
        {std::nextafter(1.0, 2.0), "1.0000000000000002"},
        {1.5, "1.5"},
        {2.0, "2"},
        {-0.25, "-0.25"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {1e23, "100000000000000000000000"},
        {-1e-7, "-0.0000001"},
        {-5e-324, "-0.00000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                  "0000005"},
        {1.7976931348623157e308, "17976931348623157000000000000000000000000000000000000000000000000000000000000000"
                                 "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                 "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                 "000000000000000000000000000000000000000000000000000000000000000000000"},
    };
    // A nullptr in shown means the value is accepted and err must be empty. Otherwise the whole
    // message must match exactly.
    for (const auto& c : cases) {
        const std::string err = error_of([&] { check_expertise_range(c.v); });
        if (!c.shown)
            EXPECT_EQ(err, "") << c.v;
        else
            EXPECT_EQ(err, std::string("invalid argument: new_expertise must be in [0, 1] (got ") + c.shown + ")");
    }
}

// These cases fix the arithmetic. expertise_multiplier is 1 + 4 × expertise (0 → 1, 0.25 → 2, 1 →
// 5). active_tier_multiplier is 1.5 when active and 0.5 otherwise. weight is credits times both,
// e.g. 2 × 5 × 1.5 = 15 and -4 × 2 × 0.5 = -4. Zero credits (including -0.0) with zero expertise
// and an inactive tier give nullopt. An active tier alone still yields a record of weight 0.
TEST(LedgerRecords, VoteWeightArithmeticAndJson) {
    const struct {
        WeightInputs in;
        std::optional<std::string> json;
    } cases[] = {
        {{0, 0, false}, std::nullopt},
        {{-0.0, 0, false}, std::nullopt},
        {{10, 0, false}, R"({"contributor_id":"c","domain":"d","language":"en","subject":"","credits":10.0,)"
                         R"("expertise_multiplier":1.0,"active_tier_multiplier":0.5,"weight":5.0})"},
        {{0, 0, true}, R"({"contributor_id":"c","domain":"d","language":"en","subject":"","credits":0.0,)"
                       R"("expertise_multiplier":1.0,"active_tier_multiplier":1.5,"weight":0.0})"},
        {{2, 1, true}, R"({"contributor_id":"c","domain":"d","language":"en","subject":"","credits":2.0,)"
                       R"("expertise_multiplier":5.0,"active_tier_multiplier":1.5,"weight":15.0})"},
        {{-4, 0.25, false}, R"({"contributor_id":"c","domain":"d","language":"en","subject":"","credits":-4.0,)"
                            R"("expertise_multiplier":2.0,"active_tier_multiplier":0.5,"weight":-4.0})"},
    };
    // Presence must match the case. When present, the whole JSON text must match, including the
    // empty subject and doubles written with ".0".
    for (const auto& c : cases) {
        const auto w = compute_vote_weight("c", "d", "en", "", c.in);
        ASSERT_EQ(w.has_value(), c.json.has_value());
        if (w) EXPECT_EQ(json::to_json(*w), *c.json);
    }
    // NaN is standing (it is not zero) and writes as null.
    const auto nan = compute_vote_weight("c", "d", "en", "", {std::nan(""), 0, false});
    ASSERT_TRUE(nan);
    EXPECT_NE(json::to_json(*nan).find(R"("credits":null)"), std::string::npos);
}

// The TEST_P cases below branch on pg(), so each must hold on the PostgreSQL store and on SQLite
// alike. The helpers come from ConsensusRows.
class Ledgers : public orvan::testing::ConsensusRows {};
ORVAN_BOTH_BACKENDS(Ledgers);

TEST_P(Ledgers, CreditsUpsertReplacesAndKeepsCreatedAt) {
    // Both contributions must exist first, because a ledger update's source contribution is
    // checked as a foreign key (see UpdateFailuresWriteNothing).
    insert_contribution(kC1);
    insert_contribution(kC2);
    EXPECT_FALSE(get_credits_ledger(backend(), "c", "d", "en", "s"));
    // The row key is (contributor, domain, language, subject). On the first write, created_at
    // equals last_updated_at.
    update_credits_ledger(backend(), {"c", "d", "en", "s", 5.0, kC1});
    const auto first = get_credits_ledger(backend(), "c", "d", "en", "s");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->created_at, first->last_updated_at);
    // Upper case, braces and URN forms all name the same contribution.
    update_credits_ledger(backend(), {"c", "d", "en", "s", 3.0, "{" + kC2 + "}"});
    update_credits_ledger(backend(), {"c", "d", "en", "s2", -2.5, "urn:uuid:6F1C1A52-3B0E-4C53-9C55-2A4F6D0E7A02"});
    const auto second = get_credits_ledger(backend(), "c", "d", "en", "s");
    ASSERT_TRUE(second);
    // The second write on "s" replaces balance and last_update_contribution, keeps created_at, and
    // never moves last_updated_at backwards.
    EXPECT_EQ(second->balance, 3.0);
    // The id is stored in lower-case hyphenated form, although it was given in braces.
    EXPECT_EQ(second->last_update_contribution, kC2);
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_GE(second->last_updated_at, first->last_updated_at);
    // The "s2" row was written naming kC2 in upper-case URN form, and the foreign key still
    // matched. Negative balances are stored as given.
    EXPECT_EQ(get_credits_ledger(backend(), "c", "d", "en", "s2")->balance, -2.5);
    // Keys are exact.
    EXPECT_FALSE(get_credits_ledger(backend(), "C", "d", "en", "s"));
    EXPECT_FALSE(get_credits_ledger(backend(), "c", "d", "en", " s"));

    // The JSON up to last_updated_at is compared exactly: member order, a balance written as 3.0,
    // and the normalised contribution id. created_at is only checked for presence, since its value
    // comes from the store clock.
    const std::string text = json::to_json(*second);
    EXPECT_EQ(text.substr(0, text.find(R"(,"last_updated_at")")),
              R"({"contributor_id":"c","domain":"d","language":"en","subject":"s","balance":3.0,)"
              R"("last_update_contribution":")" + kC2 + "\"");
    EXPECT_EQ(text.find(R"(,"created_at":")") != std::string::npos, true);
}

// Every refused update below must leave both ledger tables empty; this is checked at the end.
TEST_P(Ledgers, UpdateFailuresWriteNothing) {
    insert_contribution(kC1);
    NodeConsensusError::Kind kind{};
    // Not a UUID: refused before the store.
    std::string err = error_of([&] { update_credits_ledger(backend(), {"c", "d", "en", "s", 1, "01ARZ3NDEKTSV4RRFFQ69G5FAV"}); }, &kind);
    EXPECT_EQ(kind, NodeConsensusError::Kind::InvalidArgument);
    EXPECT_NE(err.find("(id=01ARZ3NDEKTSV4RRFFQ69G5FAV) \xE2\x80\x94 expected UUID"), std::string::npos) << err;
    // A well-formed id naming no contribution: the foreign key.
    const std::string missing = "00000000-0000-4000-8000-000000000000";
    // The backends classify a missing contribution differently. PostgreSQL reports InvalidArgument
    // with an "FK:" prefix. SQLite reports Conflict carrying its own constraint text. Callers that
    // switch on kind must allow for both.
    err = error_of([&] { update_credits_ledger(backend(), {"c", "d", "en", "s", 1, missing}); }, &kind);
    if (pg()) {
        EXPECT_EQ(kind, NodeConsensusError::Kind::InvalidArgument);
        EXPECT_EQ(err.rfind("invalid argument: update_credits_ledger FK: ", 0), 0u) << err;
    } else {
        EXPECT_EQ(kind, NodeConsensusError::Kind::Conflict);
        EXPECT_EQ(err, "conflict: update_credits_ledger: FOREIGN KEY constraint failed");
    }
    // The expertise ledger shows the same backend split.
    err = error_of([&] { update_expertise_ledger(backend(), {"c", "d", "en", 0.5, true, missing}); }, &kind);
    EXPECT_EQ(kind, pg() ? NodeConsensusError::Kind::InvalidArgument : NodeConsensusError::Kind::Conflict) << err;
    // The range check comes before the id parse.
    err = error_of([&] { update_expertise_ledger(backend(), {"c", "d", "en", 1.5, true, "abc"}); });
    EXPECT_EQ(err, "invalid argument: new_expertise must be in [0, 1] (got 1.5)");
    // t() yields the schema-qualified name on PostgreSQL and the prefixed name on SQLite.
    EXPECT_EQ(count(t("credits_ledger")), 0);
    EXPECT_EQ(count(t("expertise_ledger")), 0);
}

TEST_P(Ledgers, ExpertiseUpsertLookupAndRouting) {
    insert_contribution(kC1);
    insert_contribution(kC2);
    EXPECT_FALSE(get_expertise_ledger(backend(), "a", "d", "en"));
    update_expertise_ledger(backend(), {"a", "d", "en", 0.2, false, kC1});
    const auto first = get_expertise_ledger(backend(), "a", "d", "en");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->created_at, first->last_updated_at);
    // The 32-digit form without hyphens, in upper case, also resolves to kC2.
    update_expertise_ledger(backend(), {"a", "d", "en", 0.9, true, "6F1C1A523B0E4C539C552A4F6D0E7A02"});
    const auto e = get_expertise_ledger(backend(), "a", "d", "en");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->expertise, 0.9);
    EXPECT_TRUE(e->is_active);
    EXPECT_EQ(e->last_update_contribution, kC2);
    EXPECT_EQ(e->created_at, first->created_at);
    // The expertise record's JSON goes straight from is_active to last_updated_at.
    const std::string text = json::to_json(*e);
    EXPECT_EQ(text.rfind(R"({"contributor_id":"a","domain":"d","language":"en","expertise":0.9,"is_active":true,)"
                         R"("last_updated_at":")",
                         0),
              0u)
        << text;

    // Routing fixture for domain d: b is active at 0.5, c is inactive at 0.7, and z is active at
    // 0.0. o is active but only for "fr".
    update_expertise_ledger(backend(), {"b", "d", "en", 0.5, true, kC1});
    update_expertise_ledger(backend(), {"c", "d", "en", 0.7, false, kC1});
    update_expertise_ledger(backend(), {"z", "d", "en", 0.0, true, kC1});
    update_expertise_ledger(backend(), {"o", "d", "fr", 1.0, true, kC1});
    // Only a and b are routable for (d, en). c is excluded as inactive and z for its zero
    // expertise. The language must match exactly, so "de" gives an empty array.
    EXPECT_EQ(routable_contributors_json(routable_contributors(backend(), "d", "en")),
              R"([{"contributor_id":"a","expertise":0.9},{"contributor_id":"b","expertise":0.5}])");
    EXPECT_EQ(routable_contributors_json(routable_contributors(backend(), "d", "de")), "[]");
    EXPECT_EQ(routable_contributors_json(routable_contributors(backend(), "d", "fr")),
              R"([{"contributor_id":"o","expertise":1.0}])");
}

// read_vote_weight joins the credits row for (contributor, domain, language, subject) with the
// expertise row for (contributor, domain, language). With no rows it returns nullopt.
TEST_P(Ledgers, VoteWeightReadsBothLedgers) {
    insert_contribution(kC1);
    EXPECT_FALSE(read_vote_weight(backend(), "c", "d", "en", "s"));
    // Zero rows count as no standing.
    update_credits_ledger(backend(), {"c", "d", "en", "s", 0, kC1});
    update_expertise_ledger(backend(), {"c", "d", "en", 0, false, kC1});
    EXPECT_FALSE(read_vote_weight(backend(), "c", "d", "en", "s"));

    // With credits 2 and an active expertise of 1, the weight is 2 × 5 × 1.5 = 15.
    update_credits_ledger(backend(), {"c", "d", "en", "s", 2, kC1});
    update_expertise_ledger(backend(), {"c", "d", "en", 1, true, kC1});
    auto w = read_vote_weight(backend(), "c", "d", "en", "s");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->weight, 15.0);
    // Another subject of the cell: no credits, but the cell's expertise counts.
    w = read_vote_weight(backend(), "c", "d", "en", "other");
    ASSERT_TRUE(w);
    // Missing credits read as 0.0. The record echoes the requested subject, not a stored one.
    EXPECT_EQ(w->credits, 0.0);
    EXPECT_EQ(w->expertise_multiplier, 5.0);
    EXPECT_EQ(w->subject, "other");
    // The contributor id is matched exactly here as well.
    EXPECT_FALSE(read_vote_weight(backend(), "C", "d", "en", "s"));
}

// SQLite keeps timestamps as text. A space-separated value with no zone is read as UTC. Fractions
// are shown trimmed: .250 is kept, while .000000 is dropped. An omitted last_update_contribution
// reads as null.
TEST_P(Ledgers, SqliteDefaultTimestampFormReadsAsUtc) {
    if (pg()) GTEST_SKIP() << "SQLite stored text forms";
    exec("INSERT INTO diruvazez_credits_ledger (contributor_id, domain, language, subject, balance, "
         "last_updated_at, created_at) VALUES ('c', 'd', 'en', 's', 1, '2026-03-01 12:00:00.250', "
         "'2026-03-01T12:00:00.000000Z')");
    const auto e = get_credits_ledger(backend(), "c", "d", "en", "s");
    ASSERT_TRUE(e);
    EXPECT_EQ(json::to_json(*e), R"({"contributor_id":"c","domain":"d","language":"en","subject":"s","balance":1.0,)"
                                 R"("last_update_contribution":null,"last_updated_at":"2026-03-01T12:00:00.250Z",)"
                                 R"("created_at":"2026-03-01T12:00:00Z"})");
    exec("INSERT INTO diruvazez_expertise_ledger (contributor_id, domain, language, expertise, is_active, "
         "last_updated_at, created_at) VALUES ('c', 'd', 'en', 0.5, 1, 'yesterday', 'x')");
    // Text that is not a timestamp makes the read throw a backend error quoting the raw value.
    const std::string err = error_of([&] { get_expertise_ledger(backend(), "c", "d", "en"); });
    EXPECT_EQ(err.rfind("backend: datetime parse: ", 0), 0u) << err;
    EXPECT_NE(err.find("(raw=yesterday)"), std::string::npos) << err;
}
