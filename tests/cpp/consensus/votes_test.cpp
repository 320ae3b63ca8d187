/*
 * Tests the consensus vote layer in three parts. First come the record id parser and the
 * timestamp, cell, cursor and limit helpers. Next, signature verification and decoding: each
 * verification test starts from one signed vote, changes one member and checks the exact error
 * kind and display text. Last, the VoteCast suite runs cast_vote and listing once on SQLite and
 * once on PostgreSQL through BackendTest, reading rows back with scalar to see what the store
 * kept. Each test needs a fresh store, since several queries count rows or read the only row
 * without a WHERE clause.
 */
#include "votes_support.hpp"

#include "diruvazez/vote_list.hpp"

namespace orvan::diruvazez {
namespace {

using namespace testing;
using Kind = NodeConsensusError::Kind;

// The canonical text form: lower-case and hyphenated. Every accepted spelling in the id test must
// print back as this string.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// ------------------------------------------------------------ vocabulary

TEST(ConsensusVocabulary, RecordIdFormsAndFailures) {
    // Undashed upper-case, hyphenated, braced and urn:uuid spellings all normalise to kId through
    // to_string.
    for (const char* form : {"67E5504410B1426F9247BB680E5FE0C8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"})
        EXPECT_EQ(parse_record_id(form).to_string(), kId) << form;
    // A non-UUID id, a UUID with a leading space and empty text. The leading-space case shows
    // parsing does not trim.
    for (const char* bad : {"01ARZ3NDEKTSV4RRFFQ69G5FAV", " 67e55044-10b1-426f-9247-bb680e5fe0c8", ""}) {
        auto e = expect_error([&] { parse_record_id(bad); });
        EXPECT_EQ(e.kind(), Kind::InvalidArgument);
        // rfind at position 0 works as a starts-with check on the display text.
        EXPECT_EQ(e.display().rfind("invalid argument: id parse: ", 0), 0u) << e.display();
        // The rejected text is echoed inside (id=...), so the bad value shows in the message.
        EXPECT_NE(e.display().find("(id=" + std::string(bad) + ") \xE2\x80\x94 expected UUID"), std::string::npos)
            << e.display();
    }
}

TEST(ConsensusVocabulary, TimestampsCellsCursorsAndLimits) {
    // 13:00:00.1234567 at +01:00 is 12:00:00.1234567 UTC. The SQLite text keeps six fractional
    // digits and drops the seventh; the JSON form keeps nanoseconds and pads them to nine digits.
    const Instant t = at("2026-03-01T13:00:00.1234567+01:00");
    EXPECT_EQ(sqlite_timestamp(t), "2026-03-01T12:00:00.123456Z");
    EXPECT_EQ(json_timestamp(read_sqlite_timestamp(sqlite_timestamp(t))), "2026-03-01T12:00:00.123456Z");
    EXPECT_EQ(json_timestamp(t), "2026-03-01T12:00:00.123456700Z");
    // JSON output trims trailing zeros only down to a group of three digits. .250 stays .250, and
    // a whole second has no fraction at all.
    EXPECT_EQ(json_timestamp(at("2026-03-01T12:00:00.250Z")), "2026-03-01T12:00:00.250Z");
    EXPECT_EQ(json_timestamp(at("2026-03-01T12:00:00Z")), "2026-03-01T12:00:00Z");
    // Stored text with a space separator and no zone is read as UTC.
    EXPECT_EQ(read_sqlite_timestamp("2026-03-01 12:00:00.250").to_rfc3339(), "2026-03-01T12:00:00.250Z");
    // Unreadable stored text is a Backend error rather than invalid argument, because it comes out
    // of the store, not from the caller.
    EXPECT_EQ(expect_error([] { read_sqlite_timestamp("yesterday"); }).kind(), Kind::Backend);

    // Unknown members are ignored, and an absent subject compares equal to an explicit null.
    EXPECT_EQ(json::decode<Cell>(R"({"domain":"d","language":"l","extra":1})"),
              json::decode<Cell>(R"({"domain":"d","language":"l","subject":null})"));
    // A repeated key is a decode error rather than last-wins.
    EXPECT_THROW(json::decode<Cell>(R"({"domain":"d","domain":"e","language":"l"})"), json::DecodeError);

    // The cursor's zoned timestamp is normalised to UTC: midnight at +02:00 becomes 22:00:00Z on
    // the previous day.
    auto c = parse_list_cursor(R"({"version":"v1","last_ts":"2026-01-01T00:00:00+02:00","last_id":"x"})");
    std::string out;
    // write_next_cursor writes a member into an object that is already open, so the test wraps the
    // call in begin_object and end_object.
    json::Writer w(out);
    w.begin_object();
    write_next_cursor(w, c);
    w.end_object();
    EXPECT_EQ(out, R"({"next_cursor":{"version":"v1","last_ts":"2025-12-31T22:00:00Z","last_id":"x"}})");
    EXPECT_THROW(parse_list_cursor(R"({"version":"v1","last_ts":"soon","last_id":"x"})"), json::DecodeError);

    // The limit range is inclusive at both ends, 1 and 10000.
    for (std::int64_t ok : {1, 10000}) EXPECT_NO_THROW(check_limit(ok));
    // Zero, a negative value and 10001 all fail with the same message, which ends with the given
    // number.
    for (std::int64_t bad : {0, -5, 10001})
        EXPECT_EQ(expect_error([&] { check_limit(bad); }).display(),
                  "invalid argument: limit must be in [1, 10000], got " + std::to_string(bad));
}

// ------------------------------------------------------------ verification

TEST(VoteVerification, AcceptsValidAndIgnoresSignedAt) {
    Signer s;
    // An upper-case id still verifies. Verification checks the signature over the text as sent;
    // the canonical-form check belongs to cast_vote.
    VoteEnvelope v = signed_vote(s, "67E55044-10B1-426F-9247-BB680E5FE0C8", std::nullopt);
    EXPECT_NO_THROW(verify_vote(v));
    // signed_at is changed after signing and verification still passes, so signed_at lies outside
    // the signed bytes.
    v.signature.signed_at = at("2030-01-01T00:00:00Z");
    EXPECT_NO_THROW(verify_vote(v));
}

TEST(VoteVerification, FailureTexts) {
    Signer s;
    // Score "1" is signed here, so the 1.0 case below differs only in how the number is spelled.
    const VoteEnvelope good = signed_vote(s, kId, std::string(kId), "1");
    struct Case {
        const char* name;
        void (*mutate)(VoteEnvelope&);
        std::string expected;  // display text, or a prefix when it ends with '*'
    };
    const Case cases[] = {
        {"empty signature with bad ids",
         [](VoteEnvelope& v) {
             // The vote has both an empty signature and a bad id, yet the expected text names the
             // missing signature. The signature check runs first.
             v.signature.ed25519.clear();
             v.vote_id = "nope";
         },
         "signature: ed25519 signature missing"},
        {"ml_dsa_65 present", [](VoteEnvelope& v) { v.signature.ml_dsa_65 = ""; },
         "signature: PQC signature without pubkey (or vice versa) \xE2\x80\x94 both required"},
        {"bad signature base64", [](VoteEnvelope& v) { v.signature.ed25519 = "!!!!"; },
         "signature: base64 decode ed25519_sig: *"},
        {"unpadded signer", [](VoteEnvelope& v) { v.voter_id.pop_back(); },
         "signature: base64 decode ed25519_pubkey: *"},
        {"31-byte signer",
         [](VoteEnvelope& v) { v.voter_id = base64_encode(std::string(31, 'k')); },
         "signature: invalid length for ed25519_pubkey: got 31, expected 32"},
        {"score 1 signed, 1.0 sent", [](VoteEnvelope& v) { v.score = json::parse("1.0"); },
         "signature: crypto: ed25519 signature mismatch"},
        {"subject changed", [](VoteEnvelope& v) { v.cell.subject.reset(); },
         "signature: crypto: ed25519 signature mismatch"},
        {"lower-cased id", [](VoteEnvelope& v) { v.vote_id = "67E55044-10B1-426F-9247-BB680E5FE0C8"; },
         "signature: crypto: ed25519 signature mismatch"},
    };
    // Each case starts from a fresh copy of good, so changes never accumulate from one case to the
    // next.
    for (const auto& c : cases) {
        VoteEnvelope v = good;
        c.mutate(v);
        auto e = expect_error([&] { verify_vote(v); });
        EXPECT_EQ(e.kind(), Kind::Signature) << c.name;
        // A trailing '*' marks a prefix match. It is used where the rest of the text comes from
        // the base64 decoder.
        if (c.expected.back() == '*')
            EXPECT_EQ(e.display().rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << c.name << ": " << e.display();
        else
            EXPECT_EQ(e.display(), c.expected) << c.name;
    }
}

TEST(VoteVerification, ExtraSignedMemberAndAbsentContributionId) {
    Signer s;
    VoteEnvelope v = signed_vote(s, kId, std::nullopt);
    // A signer that covered a member the record does not have.
    json::Value form = vote_signed_form(v);
    // The verifier rebuilds the form from the record, so a member that is signed but absent from
    // the record makes the bytes differ.
    form.as_object().set("extra", json::Value(1));
    v.signature.ed25519 = s.sign(form);
    EXPECT_EQ(expect_error([&] { verify_vote(v); }).display(), "signature: crypto: ed25519 signature mismatch");
    // A signer that left contribution_id out instead of writing null.
    form = vote_signed_form(v);
    // Omitting the member and writing null produce different bytes; only the null form matches the
    // verifier's.
    form.as_object().erase("contribution_id");
    v.signature.ed25519 = s.sign(form);
    EXPECT_EQ(expect_error([&] { verify_vote(v); }).kind(), Kind::Signature);
}

TEST(VoteDecoding, ArrayFormAndMembers) {
    // Decoding ignores the unknown extra member, keeps a null score as a JSON null and leaves an
    // absent contribution_id empty.
    auto d = json::decode<VoteEnvelope>(
        R"({"vote_id":"a","voter_id":"b","cell":{"domain":"d","language":"l"},"score":null,"extra":[1],)"
        R"("signature":{"ed25519":"x","signed_at":"2026-01-01T00:00:00Z"},"cast_at":"2026-01-01T00:00:00Z"})");
    EXPECT_TRUE(d.score.is_null());
    EXPECT_FALSE(d.contribution_id);
    try {
        // The decode error must name voter_id, a required member missing from this input.
        json::decode<VoteEnvelope>(R"({"vote_id":"a"})");
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("missing field `voter_id`"), std::string::npos) << e.what();
    }
}

// ------------------------------------------------------------ casting

class VoteCast : public BackendTest {};

TEST_P(VoteCast, StoresRowAndRefusesSecondCastOfSameUuid) {
    Signer s;
    // Another spelling of the id than the one text the stores keep is
    // refused: the listed vote would not verify.
    const std::string braced = "{67E55044-10B1-426F-9247-BB680E5FE0C8}";
    // This check runs before anything is stored, so the later cast of kId does not collide with
    // it.
    EXPECT_EQ(expect_error([&] { cast_vote(backend_, signed_vote(s, braced, std::nullopt)); }).display(),
              "invalid argument: vote_id must be lower-case hyphenated UUID text, got " + braced);
    const VoteEnvelope v = signed_vote(s, kId, std::nullopt);
    cast_vote(backend_, v);
    const std::string where = std::string(" WHERE vote_id = '") + kId + "'";
    // PostgreSQL stores a uuid, which needs ::text to read as text; SQLite keeps the text itself.
    EXPECT_EQ(scalar("SELECT vote_id::text FROM diruvazez.votes" + where, "SELECT vote_id FROM diruvazez_votes" + where), kId);
    EXPECT_EQ(scalar("SELECT contribution_id::text FROM diruvazez.votes", "SELECT contribution_id FROM diruvazez_votes"),
              "<null>");
    // One query checks the state of a freshly cast row: the signing key is the voter, the
    // signature is verified, the row is not canonical, canonicalized_at is NULL and signature
    // equals persist_row_hash. SQLite has no boolean type, so its query builds 'true' with CASE.
    EXPECT_EQ(scalar("SELECT (signing_key_id = voter_id AND signature_verified AND NOT is_canonical AND "
                     "canonicalized_at IS NULL AND signature = persist_row_hash)::text FROM diruvazez.votes",
                     "SELECT CASE WHEN signing_key_id = voter_id AND signature_verified = 1 AND is_canonical = 0 AND "
                     "canonicalized_at IS NULL AND signature = persist_row_hash THEN 'true' END FROM diruvazez_votes"),
              "true");
    // The number keeps its signed spelling 0.50 in the payload, and the rationale the vote lacks
    // is written as null.
    if (pg()) {
        EXPECT_EQ(scalar("SELECT (payload->'score')::text || '|' || (payload->'rationale')::text FROM diruvazez.votes", ""),
                  "0.50|null");
    } else {
        EXPECT_EQ(scalar("", "SELECT payload FROM diruvazez_votes"), R"({"rationale":null,"score":0.50})");
        // SQLite text always keeps six fractional digits, so .25 is stored as .250000.
        EXPECT_EQ(scalar("", "SELECT cast_at FROM diruvazez_votes"), "2026-01-02T03:04:05.250000Z");
    }
    // The same UUID, signed afresh, collides.
    const VoteEnvelope again = signed_vote(s, kId, std::nullopt, "7");
    auto e = expect_error([&] { cast_vote(backend_, again); });
    EXPECT_EQ(e.kind(), Kind::Conflict);
    EXPECT_EQ(e.display().rfind("conflict: cast_vote: ", 0), 0u) << e.display();
}

TEST_P(VoteCast, ContributionReferenceMustExist) {
    Signer s;
    const std::string cid = "11111111-2222-4333-8444-555555555555";
    // The foreign key failure differs by backend. PostgreSQL reports invalid argument with a
    // cast_vote FK prefix; SQLite reports a conflict ending in its constraint message.
    auto e = expect_error([&] { cast_vote(backend_, signed_vote(s, kId, cid)); });
    if (pg()) {
        EXPECT_EQ(e.kind(), Kind::InvalidArgument);
        EXPECT_NE(e.display().find("cast_vote FK: "), std::string::npos) << e.display();
    } else {
        EXPECT_EQ(e.kind(), Kind::Conflict);
        EXPECT_TRUE(e.display().ends_with("FOREIGN KEY constraint failed")) << e.display();
    }
    // Once the referenced contribution exists, the same vote casts.
    put_contribution(backend_, signed_contribution(s, cid, at("2026-01-01T00:00:00Z")));
    cast_vote(backend_, signed_vote(s, kId, cid));
    EXPECT_EQ(scalar("SELECT contribution_id::text FROM diruvazez.votes", "SELECT contribution_id FROM diruvazez_votes"), cid);
}

TEST_P(VoteCast, VerificationAndIdChecksComeBeforeTheStore) {
    Signer s;
    // The signature is valid but the id is not a UUID, so the cast is refused with invalid
    // argument.
    VoteEnvelope bad_id = signed_vote(s, "01ARZ3NDEKTSV4RRFFQ69G5FAV", std::nullopt);
    auto e = expect_error([&] { cast_vote(backend_, bad_id); });
    EXPECT_EQ(e.kind(), Kind::InvalidArgument);
    EXPECT_NE(e.display().find("(id=01ARZ3NDEKTSV4RRFFQ69G5FAV)"), std::string::npos);
    // A malformed contribution reference is also refused with invalid argument.
    VoteEnvelope bad_ref = signed_vote(s, kId, std::string("not-a-uuid"));
    EXPECT_EQ(expect_error([&] { cast_vote(backend_, bad_ref); }).kind(), Kind::InvalidArgument);
    // Zero rows shows that neither refused vote reached the table.
    EXPECT_EQ(scalar("SELECT count(*)::text FROM diruvazez.votes", "SELECT CAST(count(*) AS TEXT) FROM diruvazez_votes"), "0");
}

// Digits below the microsecond are dropped, never rounded, so both backends
// store and compare the same instant.
TEST_P(VoteCast, SubMicrosecondDigitsAreRefusedAndCursorsCompareExactly) {
    Signer s;
    VoteEnvelope v = signed_vote(s, kId, std::nullopt);
    // Seven fractional digits, re-signed so the signature is valid and only the precision check
    // can refuse the vote.
    v.cast_at = at("2026-01-02T03:04:05.9999999Z");
    v.signature.ed25519 = s.sign(vote_signed_form(v));
    // The stores keep whole microseconds: a time signed finer would list
    // back in a form its signature does not cover.
    EXPECT_EQ(expect_error([&] { cast_vote(backend_, v); }).display(),
              "invalid argument: cast_at must be whole microseconds (it is stored so), got "
              "2026-01-02T03:04:05.999999900Z");
    // Contributions apply the same precision rule to submitted_at.
    EXPECT_EQ(expect_error([&] {
                  put_contribution(backend_, signed_contribution(s, kId, at("2026-01-02T03:04:05.9999999Z")));
              }).display(),
              "invalid argument: submitted_at must be whole microseconds (it is stored so), got "
              "2026-01-02T03:04:05.999999900Z");
    // Six fractional digits is the finest time both records accept.
    v.cast_at = at("2026-01-02T03:04:05.999999Z");
    v.signature.ed25519 = s.sign(vote_signed_form(v));
    cast_vote(backend_, v);
    put_contribution(backend_, signed_contribution(s, kId, at("2026-01-02T03:04:05.999999Z")));

    // Without a cursor the listing starts at the beginning.
    const VoteListPage votes = list_votes(backend_, VotesFilter{}, std::nullopt, 10);
    ASSERT_EQ(votes.items.size(), 1u);
    EXPECT_EQ(json_timestamp(votes.items[0].cast_at), "2026-01-02T03:04:05.999999Z");
    const ContributionListPage contributions = list_contributions(backend_, ContributionsFilter{}, std::nullopt, 10);
    ASSERT_EQ(contributions.items.size(), 1u);
    EXPECT_EQ(json_timestamp(contributions.items[0].submitted_at), "2026-01-02T03:04:05.999999Z");

    // A cursor compares as its exact instant, alike on both backends: the
    // row stored at ...05.999999 lies before ...05.9999999 whatever its id,
    // and a cursor at the row's own instant and id excludes it.
    const ListCursor finer{"v1", at("2026-01-02T03:04:05.9999999Z"), kId};
    // The cursor lies 0.9 microseconds past the stored row. Truncating it to microseconds would
    // tie it with the row on time and id and exclude the row, so one item shows the full precision
    // is compared.
    EXPECT_EQ(list_votes(backend_, VotesFilter{}, finer, 10).items.size(), 1u);
    EXPECT_EQ(list_contributions(backend_, ContributionsFilter{}, finer, 10).items.size(), 1u);
    // An exact tie on both time and id means the row is the cursor's own position, so it is
    // excluded.
    const ListCursor same{"v1", at("2026-01-02T03:04:05.999999Z"), kId};
    EXPECT_TRUE(list_votes(backend_, VotesFilter{}, same, 10).items.empty());
    EXPECT_TRUE(list_contributions(backend_, ContributionsFilter{}, same, 10).items.empty());
}

// Each VoteCast test runs once per value; the postgres run skips unless ORVAN_TEST_PG_DSN is set.
INSTANTIATE_TEST_SUITE_P(Backends, VoteCast, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace orvan::diruvazez
