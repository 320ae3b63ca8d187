/*
 * Checks contribution records end to end: the fixed text a witness set encodes to and the JSON it
 * rejects, that the contribution signature covers the witness signatures, and how the stores
 * accept, reject, keep and page through contributions on SQLite and Postgres. Each edit to an
 * envelope is followed by resign, so the signature stays valid and the error seen is the one under
 * test. Error checks compare the displayed text exactly, so the wording and the order of argument
 * checks are part of what is tested.
 */
#include "votes_support.hpp"

namespace orvan::diruvazez {
namespace {

using namespace testing;
using Kind = NodeConsensusError::Kind;

// A minimal witness set with one witness. Its input carries a skipped count and a field order that
// the encoded text does not keep.
WitnessSet one_witness() {
    return json::decode<WitnessSet>(
        R"({"diversity_proof":{"jurisdictions":["EU"],"operators_distinct":1,"software_stacks_distinct":2,)"
        R"("cell_expertise_floor_met":true,"skipped":0},"witnesses":[{"witness_id":"w","jurisdiction":"EU",)"
        R"("operator":"op","software_stack":"s","cell_expertise":1,"signature":{"ed25519":"AA==",)"
        R"("signed_at":"2026-01-01T00:00:00.5+00:00"}}]})");
}

TEST(ContributionRecords, WitnessSetEncodingAndDecodingRules) {
    // The encoded form puts witnesses first, drops skipped, writes cell_expertise as 1.0, adds a
    // null ml_dsa_65, and writes signed_at in UTC with three fractional digits and a Z.
    EXPECT_EQ(witness_set_text(one_witness()),
              R"({"witnesses":[{"witness_id":"w","jurisdiction":"EU","operator":"op","software_stack":"s",)"
              R"("cell_expertise":1.0,"signature":{"ed25519":"AA==","ml_dsa_65":null,)"
              R"("signed_at":"2026-01-01T00:00:00.500Z"}}],"diversity_proof":{"jurisdictions":["EU"],)"
              R"("operators_distinct":1,"software_stacks_distinct":2,"cell_expertise_floor_met":true}})");
    // Rejected inputs: a negative operators_distinct, a duplicated key, and a set with no
    // diversity_proof.
    for (const char* bad : {R"({"witnesses":[],"diversity_proof":{"jurisdictions":[],"operators_distinct":-1,)"
                            R"("software_stacks_distinct":0,"cell_expertise_floor_met":false}})",
                            R"({"witnesses":[],"witnesses":[]})", R"({"witnesses":[]})"})
        EXPECT_THROW(json::decode<WitnessSet>(bad), json::DecodeError) << bad;
    // A filter must be a JSON object; a field given as null decodes as absent.
    EXPECT_THROW(json::decode<ContributionsFilter>("[null]"), json::DecodeError);
    EXPECT_FALSE(json::decode<ContributionsFilter>(R"({"domain":null})").domain);
}

TEST(ContributionVerification, WitnessSignatureTextIsSigned) {
    Signer s;
    ContributionEnvelope c = signed_contribution(s, "67e55044-10b1-426f-9247-bb680e5fe0c8", at("2026-01-01T00:00:00Z"));
    c.witness_set = one_witness();
    resign(s, c);
    EXPECT_NO_THROW(verify_contribution(c));
    // Changing a witness signature after signing breaks the contribution's own ed25519 signature,
    // so the witness set is part of the signed text.
    c.witness_set->witnesses[0].signature.ed25519 = "AQ==";
    EXPECT_EQ(expect_error([&] { verify_contribution(c); }).display(), "signature: crypto: ed25519 signature mismatch");
}

class ContributionStore : public BackendTest {
protected:
    std::vector<std::string> ids(const ContributionListPage& p) {
        std::vector<std::string> out;
        for (const auto& i : p.items) out.push_back(i.contribution_id);
        return out;
    }
};

TEST_P(ContributionStore, StepOrderAndConflicts) {
    Signer s;
    ContributionEnvelope c = signed_contribution(s, "01ARZ3NDEKTSV4RRFFQ69G5FAV", at("2026-01-01T00:00:00Z"));
    c.subject.subject.reset();
    resign(s, c);
    // The id is checked first: this id is not UUID text and fails to parse, even though the
    // subject kind is also missing.
    EXPECT_NE(expect_error([&] { put_contribution(backend_, c); }).display().find("id parse: "), std::string::npos);
    // Another spelling of a UUID than the one text the stores keep: the
    // listed record would not verify.
    c.contribution_id = "67E55044-10B1-426F-9247-BB680E5FE0C8";
    resign(s, c);
    EXPECT_EQ(expect_error([&] { put_contribution(backend_, c); }).display(),
              "invalid argument: contribution_id must be lower-case hyphenated UUID text, got "
              "67E55044-10B1-426F-9247-BB680E5FE0C8");
    c.contribution_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    resign(s, c);
    // With a valid id, the missing subject kind is the next error.
    EXPECT_EQ(expect_error([&] { put_contribution(backend_, c); }).display(),
              "invalid argument: subject.subject (subject_kind) required for contributions");
    // An empty string counts as present.
    c.subject.subject = "";
    resign(s, c);
    put_contribution(backend_, c);
    // The same UUID, signed afresh, names the same row.
    c.submitted_at = at("2026-01-01T00:00:01Z");
    resign(s, c);
    // A second put of the same id is a Conflict, not an update; the stored row keeps the first
    // submission's values.
    auto e = expect_error([&] { put_contribution(backend_, c); });
    EXPECT_EQ(e.kind(), Kind::Conflict);
    EXPECT_EQ(e.display().rfind("conflict: put_contribution: ", 0), 0u) << e.display();
    // SQLite keeps the payload number as written (0.50), submitted_at with six fractional digits
    // and a Z, SQL NULL for no witness set, and the empty subject kind.
    if (!pg()) {
        EXPECT_EQ(scalar("", "SELECT payload || '|' || submitted_at || '|' || coalesce(witness_set, 'NULL') || '|' || "
                             "subject_kind FROM diruvazez_contributions"),
                  R"({"a":[1,2],"b":0.50}|2026-01-01T00:00:00.000000Z|NULL|)");
    } else {
        // Postgres stores a missing witness set as JSON null and keeps 0.50 as written;
        // signing_key_id equals author_id for this signer.
        EXPECT_EQ(scalar("SELECT jsonb_typeof(witness_set) || '|' || (payload->'b')::text || '|' || "
                         "(signing_key_id = author_id)::text FROM diruvazez.contributions", ""),
                  "null|0.50|true");
    }
}

TEST_P(ContributionStore, ListingPagesByKeysetAndFilters) {
    Signer s;
    // a and b share one timestamp, so only the id orders them.
    const Instant same = at("2026-03-01T12:00:00.25Z");
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000000", b = "bbbbbbbb-0000-4000-8000-000000000000",
                      old = "cccccccc-0000-4000-8000-000000000000";
    ContributionEnvelope with_ws = signed_contribution(s, a, same);
    with_ws.witness_set = one_witness();
    resign(s, with_ws);
    put_contribution(backend_, with_ws);
    put_contribution(backend_, signed_contribution(s, b, same));
    ContributionEnvelope other = signed_contribution(s, old, at("2026-02-01T00:00:00Z"));
    other.contribution_type = ContributionType::WaCandidacy;
    resign(s, other);
    put_contribution(backend_, other);

    // Pages of two: the tie on submitted_at is broken by id, descending.
    auto p1 = list_contributions(backend_, {}, std::nullopt, 2);
    EXPECT_EQ(ids(p1), (std::vector<std::string>{b, a}));
    ASSERT_TRUE(p1.next_cursor);
    EXPECT_EQ(p1.items[1].witness_set, with_ws.witness_set);
    EXPECT_EQ(p1.items[1].signature.signed_at, same);
    EXPECT_EQ(json::to_compact(p1.items[1].payload), R"({"a":[1,2],"b":0.50})");
    ListCursor upper = *p1.next_cursor;
    // a's id in a braced upper-case spelling still resumes after a: the next page holds only the
    // older record.
    upper.last_id = "{AAAAAAAA-0000-4000-8000-000000000000}";
    auto p2 = list_contributions(backend_, {}, upper, 2);
    EXPECT_EQ(ids(p2), std::vector<std::string>{old});
    EXPECT_FALSE(p2.next_cursor);
    // Cursor built from a tie in the middle.
    auto mid = list_contributions(backend_, {}, ListCursor{"v1", same, b}, 1);
    EXPECT_EQ(ids(mid), std::vector<std::string>{a});
    // Exactly full page then an empty one.
    ContributionsFilter f;
    f.contribution_type = ContributionType::WaCandidacy;
    f.is_canonical = false;
    f.subject_kind = "guideline";
    // A page filled to its limit returns a cursor even when nothing follows; the next page is
    // empty and its cursor is null.
    auto full = list_contributions(backend_, f, std::nullopt, 1);
    EXPECT_EQ(ids(full), std::vector<std::string>{old});
    ASSERT_TRUE(full.next_cursor);
    auto empty = list_contributions(backend_, f, full.next_cursor, 1);
    EXPECT_EQ(empty.to_json(), R"({"items":[],"next_cursor":null})");
    f.is_canonical = true;
    EXPECT_TRUE(list_contributions(backend_, f, std::nullopt, 10).items.empty());

    // Argument checks: limit first, then version, then id.
    EXPECT_EQ(expect_error([&] { list_contributions(backend_, {}, ListCursor{"v2", same, "x"}, 0); }).display(),
              "invalid argument: limit must be in [1, 10000], got 0");
    // The version match is case-sensitive.
    EXPECT_EQ(expect_error([&] { list_contributions(backend_, {}, ListCursor{"V1", same, "x"}, 5); }).display(),
              "invalid argument: ListCursor version V1 unsupported (expected v1)");
    EXPECT_EQ(expect_error([&] { list_contributions(backend_, {}, ListCursor{"v1", same, "x"}, 5); }).kind(),
              Kind::InvalidArgument);
}

TEST_P(ContributionStore, SqliteStoredRowsThatDoNotDecode) {
    // Only the SQLite backend keeps these columns as editable text.
    if (pg()) GTEST_SKIP() << "SQLite stored texts only";
    Signer s;
    put_contribution(backend_, signed_contribution(s, "aaaaaaaa-0000-4000-8000-000000000000", at("2026-01-01T00:00:00Z")));
    {
        // Each guard is scoped, so the lock is released before listing.
        auto g = sqlite_->lock();
        // The text null in the column fails to decode as a witness set, unlike SQL NULL, which
        // reads as no witness set.
        g.exec("UPDATE diruvazez_contributions SET witness_set = 'null'");
    }
    auto e = expect_error([&] { list_contributions(backend_, {}, std::nullopt, 5); });
    EXPECT_EQ(e.kind(), Kind::Backend);
    EXPECT_EQ(e.display().rfind("backend: witness_set decode: ", 0), 0u) << e.display();
    {
        auto g = sqlite_->lock();
        // With the witness set back to SQL NULL, decoding reaches submitted_at and fails there.
        g.exec("UPDATE diruvazez_contributions SET witness_set = NULL, submitted_at = 'later'");
    }
    EXPECT_EQ(expect_error([&] { list_contributions(backend_, {}, std::nullopt, 5); }).display(),
              "backend: datetime parse: input contains invalid characters (raw=later)");
}

// With no name generator, cases are numbered by parameter index rather than named.
INSTANTIATE_TEST_SUITE_P(Backends, ContributionStore, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace orvan::diruvazez
