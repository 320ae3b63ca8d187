// Accusation chain puts and canonical promotion on both backends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../store/pg_test_support.hpp"
#include "core/codec.hpp"
#include "crypto/ed25519.hpp"
#include "diruvazez/envelope.hpp"
#include "diruvazez/moderation.hpp"
#include "diruvazez/promotion.hpp"

namespace orvan::diruvazez {
namespace {

using Kind = NodeConsensusError::Kind;

// These ids form one chain: moderation → slashing → request → reconsideration attestation. Each
// builder's default parent is the previous id.
constexpr const char* kModId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kSlashId = "22222222-2222-4333-8444-555555555555";
constexpr const char* kReqId = "33333333-2222-4333-8444-555555555555";
constexpr const char* kReconId = "44444444-2222-4333-8444-555555555555";

// Every byte of the seed is b, giving a fixed key pair per value.
crypto::Ed25519Seed seed_of(std::uint8_t b) {
    crypto::Ed25519Seed s{};
    s.fill(b);
    return s;
}

// The signer is the base64 of the Ed25519 public key. The store records it as signing_key_id.
std::string signer_of(const crypto::Ed25519Seed& seed) {
    auto pk = crypto::ed25519_public_from_seed(seed);
    return base64_encode(std::span<const std::uint8_t>(pk));
}

// Signs the bytes of signed_object(r) and stores the base64 signature in r.signature.ed25519. It
// must run after every signed member is final, because a later change fails verification (see the
// tampered case).
template <class Record>
void sign(Record& r, const crypto::Ed25519Seed& seed) {
    const std::string bytes = signed_bytes(signed_object(r));
    auto sig = crypto::ed25519_sign(seed, crypto::bytes_of(bytes));
    r.signature.ed25519 = base64_encode(std::span<const std::uint8_t>(sig));
}

Instant at(std::string_view text) { return parse_rfc3339(text).value(); }

// Builds a signed chain record from its JSON text (the decoder the method
// layer uses), then signs it.
template <class Record>
Record signed_record(std::string json_text, const crypto::Ed25519Seed& seed) {
    Record r = json::decode<Record>(json_text);
    sign(r, seed);
    return r;
}

// The member names vary so that one text fits every chain record type. The +02:00 offset and seven
// fraction digits let tests check conversion to UTC and truncation to microseconds. The "x"
// signature is replaced by sign(), and payload's 1.50 checks that number text survives.
std::string chain_json(std::string_view id_member, std::string_view id, std::string_view p2_member,
                       std::string_view p2, std::string_view signer_member, std::string_view signer,
                       std::string_view ts_member, std::string_view payload = R"({"why":"spam","w":1.50})") {
    return "{\"" + std::string(id_member) + "\":\"" + std::string(id) + "\",\"" + std::string(p2_member) + "\":\"" +
           std::string(p2) + "\",\"" + std::string(signer_member) + "\":\"" + std::string(signer) +
           "\",\"payload\":" + std::string(payload) + ",\"" + std::string(ts_member) +
           "\":\"2026-03-04T07:06:07.1234567+02:00\",\"signature\":{\"ed25519\":\"x\",\"signed_at\":"
           "\"2026-03-04T05:06:07Z\"}}";
}

class ModerationStore : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // true selects a fresh PostgreSQL database; false selects an in-memory SQLite store.
        // signer_ is derived from seed_, which is already initialised as a member.
        if (GetParam()) {
            ORVAN_REQUIRE_PG();
            db_.emplace();
            backend_ = store::open_postgres_store(db_->dsn());
        } else {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        }
        signer_ = signer_of(seed_);
    }
    bool pg() const { return GetParam(); }

    // One text value (or nullopt for SQL NULL / no row); PostgreSQL statements
    // cast what they select to text.
    std::optional<std::string> scalar(const std::string& sql) {
        if (pg()) {
            // Alternative 0 of backend_ is the PostgreSQL pool and alternative 1 the SQLite store,
            // matching the choice made in SetUp.
            auto client = store::pg_pool_get(*std::get<0>(backend_));
            auto res = client.query(sql);
            if (res.empty() || res[0].is_null(0)) return std::nullopt;
            return std::string(res[0].raw(0));
        }
        auto guard = std::get<1>(backend_)->lock();
        auto stmt = guard.prepare(sql);
        if (!stmt.step()) return std::nullopt;
        auto row = stmt.row();
        if (row.type_at(0) == store::SqliteType::Integer) return std::to_string(row.get<std::int64_t>(0));
        return row.get<std::optional<std::string>>(0);
    }
    // These are the same names the store puts into its error messages: schema-qualified on
    // PostgreSQL, prefixed on SQLite.
    std::string table(std::string_view name) const {
        return std::string("diruvazez") + (pg() ? "." : "_") + std::string(name);
    }

    // Each builder decodes chain_json with signer_ as accuser or adjudicator, then signs it with
    // seed_.
    ModerationEvent moderation(std::string_view id = kModId) {
        return signed_record<ModerationEvent>(
            chain_json("moderation_id", id, "target_contributor", "bob", "accuser_id", signer_, "filed_at"), seed_);
    }
    SlashingAttestation slashing(std::string_view id = kSlashId, std::string_view parent = kModId) {
        return signed_record<SlashingAttestation>(
            chain_json("slashing_id", id, "moderation_id", parent, "adjudicator_id", signer_, "attested_at"), seed_);
    }
    ReconsiderationRequest request(std::string_view id = kReqId, std::string_view parent = kSlashId) {
        return signed_record<ReconsiderationRequest>(
            chain_json("request_id", id, "slashing_id", parent, "requester_id", signer_, "requested_at"), seed_);
    }
    ReconsiderationAttestation recon(std::string_view id = kReconId, std::string_view parent = kReqId) {
        return signed_record<ReconsiderationAttestation>(
            chain_json("reconsideration_id", id, "request_id", parent, "adjudicator_id", signer_, "attested_at"),
            seed_);
    }

    // Built field by field rather than decoded. signed_at equals attested_at. sign_it = false
    // leaves it unsigned so that the order of refusals can be tested.
    PromotionAttestation promotion(std::string_view id, TargetKind kind, std::vector<std::string> targets,
                                   bool sign_it = true) {
        PromotionAttestation a;
        a.attestation_id = std::string(id);
        a.target_kind = kind;
        a.target_ids = std::move(targets);
        a.attested_by = signer_;
        a.aggregate_evidence = json::parse(R"({"votes":12,"ratio":0.750})");
        a.attested_at = at("2026-03-05T00:00:00Z");
        a.signature.signed_at = a.attested_at;
        if (sign_it) sign(a, seed_);
        return a;
    }

    // Returns the caught error. If nothing was thrown, it records a test failure and returns a
    // placeholder so the caller can continue.
    template <class F>
    NodeConsensusError failure(F&& fn) {
        try {
            fn();
        } catch (const NodeConsensusError& e) {
            return e;
        }
        ADD_FAILURE() << "no NodeConsensusError";
        return NodeConsensusError::internal("none");
    }

    crypto::Ed25519Seed seed_ = seed_of(7);
    std::string signer_;
    // db_ is declared before backend_, so backend_ is destroyed first and closes before the fresh
    // database is torn down.
    std::optional<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
};

TEST_P(ModerationStore, ChainStoresNormalisedRowsAndParentsMatchAnyIdForm) {
    // Own id in braces and upper case; the child names it in the 32-digit and
    // URN forms.
    put_moderation_event(backend_, moderation("{11111111-2222-4333-8444-555555555555}"));
    // The children name their parents in 32-digit, URN and plain forms, and all of these match the
    // stored canonical ids.
    put_slashing_attestation(backend_, slashing(kSlashId, "11111111222243338444555555555555"));
    put_reconsideration_request(backend_, request(kReqId, "urn:uuid:22222222-2222-4333-8444-555555555555"));
    put_reconsideration_attestation(backend_, recon("44444444-2222-4333-8444-555555555555", kReqId));

    // PostgreSQL columns are typed, so selected values are cast to text for scalar().
    const std::string cast = pg() ? "::text" : "";
    EXPECT_EQ(scalar("SELECT moderation_id" + cast + " FROM " + table("moderation_events")), kModId);
    EXPECT_EQ(scalar("SELECT moderation_id" + cast + " FROM " + table("slashing_attestations")), kModId);
    EXPECT_EQ(scalar("SELECT request_id" + cast + " FROM " + table("reconsideration_attestations")), kReqId);
    // The caller's offset is converted; sub-microsecond digits dropped.
    if (pg()) {
        EXPECT_EQ(scalar("SELECT to_char(filed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') FROM " +
                         table("moderation_events")),
                  "2026-03-04T05:06:07.123456");
        EXPECT_EQ(scalar("SELECT payload->>'w' FROM " + table("moderation_events")), "1.50");
    } else {
        // SQLite keeps filed_at as UTC text with six digits and Z: 07:06:07.1234567+02:00 becomes
        // 05:06:07.123456Z. The payload is stored with sorted keys and the original number text.
        EXPECT_EQ(scalar("SELECT filed_at FROM " + table("moderation_events")), "2026-03-04T05:06:07.123456Z");
        EXPECT_EQ(scalar("SELECT payload FROM " + table("moderation_events")), R"({"w":1.50,"why":"spam"})");
    }
    // In every chain table, the row records signer_ as signing_key_id, a persist_row_hash equal to
    // the signature, and the verified flag set.
    for (auto t : {"moderation_events", "slashing_attestations", "reconsideration_requests",
                   "reconsideration_attestations"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(scalar("SELECT count(*)" + cast + " FROM " + table(t) +
                         " WHERE signing_key_id = '" + signer_ + "' AND persist_row_hash = signature AND " +
                         (pg() ? "signature_verified" : "signature_verified = 1")),
                  "1");
    }
    // New rows start non-canonical; only a promotion sets the flag.
    EXPECT_EQ(scalar("SELECT is_canonical" + cast + " FROM " + table("moderation_events")), pg() ? "false" : "0");
}

TEST_P(ModerationStore, DuplicatesConflictAndMissingParentsDifferByBackend) {
    put_moderation_event(backend_, moderation());
    // The same id in a different textual form still conflicts with the stored row.
    auto dup = failure([&] { put_moderation_event(backend_, moderation("11111111-2222-4333-8444-555555555555")); });
    EXPECT_EQ(dup.kind(), Kind::Conflict);
    EXPECT_EQ(dup.display().rfind("conflict: put_moderation_event: ", 0), 0u) << dup.display();

    struct Case {
        const char* name;
        std::function<void()> put;
        const char* op;
    };
    // No stored row has this id, so each child put fails on its parent reference. The backends
    // split the kind just as the ledgers do.
    const char* nowhere = "99999999-2222-4333-8444-555555555555";
    std::vector<Case> cases{
        {"slashing", [&] { put_slashing_attestation(backend_, slashing(kSlashId, nowhere)); },
         "put_slashing_attestation"},
        {"request", [&] { put_reconsideration_request(backend_, request(kReqId, nowhere)); },
         "put_reconsideration_request"},
        {"recon", [&] { put_reconsideration_attestation(backend_, recon(kReconId, nowhere)); },
         "put_reconsideration_attestation"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = failure(c.put);
        if (pg()) {
            EXPECT_EQ(e.kind(), Kind::InvalidArgument);
            EXPECT_EQ(e.detail().rfind(std::string(c.op) + " FK: ", 0), 0u) << e.display();
        } else {
            EXPECT_EQ(e.kind(), Kind::Conflict);
            EXPECT_EQ(e.display(), "conflict: " + std::string(c.op) + ": FOREIGN KEY constraint failed");
        }
    }
}

TEST_P(ModerationStore, ChecksRunInOrderAndNothingIsStored) {
    // Empty signature wins over malformed ids.
    auto bad_ids = slashing("not-a-uuid", "also-bad");
    bad_ids.signature.ed25519.clear();
    auto e = failure([&] { put_slashing_attestation(backend_, bad_ids); });
    EXPECT_EQ(e.display(), "signature: ed25519 signature missing");

    // Own id is reported before the parent id.
    e = failure([&] { put_slashing_attestation(backend_, slashing("not-a-uuid", "also-bad")); });
    EXPECT_EQ(e.kind(), Kind::InvalidArgument);
    // The detail starts with "id parse: " and quotes the record's own id, not the parent's.
    EXPECT_NE(e.detail().find("(id=not-a-uuid) \u2014 expected UUID"), std::string::npos) << e.detail();
    EXPECT_EQ(e.detail().rfind("id parse: ", 0), 0u);

    // A post-quantum signature cannot be checked and is refused.
    auto pqc = moderation();
    // An empty ml_dsa_65 with no matching public key is rejected as an incomplete pair.
    pqc.signature.ml_dsa_65 = "";
    e = failure([&] { put_moderation_event(backend_, pqc); });
    EXPECT_EQ(e.display(), "signature: PQC signature without pubkey (or vice versa) \u2014 both required");

    // Any signed member changed after signing.
    auto tampered = moderation();
    // target_contributor is part of the signed bytes, so changing it after sign() fails
    // verification.
    tampered.target_contributor = "carol";
    e = failure([&] { put_moderation_event(backend_, tampered); });
    EXPECT_EQ(e.display(), "signature: crypto: ed25519 signature mismatch");

    // None of the refused puts left a row behind.
    EXPECT_EQ(scalar("SELECT count(*)" + std::string(pg() ? "::text" : "") + " FROM " + table("moderation_events")),
              "0");
}

TEST_P(ModerationStore, PromotionFlipsAllNamedRowsInOneTransaction) {
    const std::vector<std::string> ids{kModId, "55555555-2222-4333-8444-555555555555",
                                       "66666666-2222-4333-8444-555555555555"};
    for (const auto& id : ids) put_moderation_event(backend_, moderation(id));
    const std::string cast = pg() ? "::text" : "";
    const std::string canonical = pg() ? "is_canonical" : "is_canonical = 1";

    // One id names no row: nothing remains, the message names the table.
    auto e = failure([&] {
        put_promotion_attestation(backend_, promotion("a0000000-0000-4000-8000-000000000001",
                                                      TargetKind::ModerationEvent,
                                                      {ids[0], ids[1], "77777777-2222-4333-8444-555555555555"}));
    });
    EXPECT_EQ(e.display(), "invalid argument: target_ids contains rows not present in " +
                               table("moderation_events") + ": named 3 targets, UPDATE affected 2");
    EXPECT_EQ(scalar("SELECT count(*)" + cast + " FROM " + table("promotion_attestations")), "0");
    EXPECT_EQ(scalar("SELECT count(*)" + cast + " FROM " + table("moderation_events") + " WHERE " + canonical), "0");

    // Upper-case and braced forms name the same rows.
    put_promotion_attestation(backend_, promotion("A0000000-0000-4000-8000-000000000002",
                                                  TargetKind::ModerationEvent,
                                                  {"{" + ids[0] + "}", "55555555222243338444555555555555", ids[2]}));
    // All three rows become canonical with a single shared canonicalized_at.
    EXPECT_EQ(scalar("SELECT count(*)" + cast + " FROM " + table("moderation_events") + " WHERE " + canonical), "3");
    EXPECT_EQ(scalar("SELECT count(DISTINCT canonicalized_at)" + cast + " FROM " + table("moderation_events")), "1");
    if (!pg()) {
        // On SQLite, target ids and the attestation id are stored in normalised lower-case
        // hyphenated form.
        EXPECT_EQ(scalar("SELECT target_ids FROM diruvazez_promotion_attestations"),
                  "[\"" + ids[0] + "\",\"" + ids[1] + "\",\"" + ids[2] + "\"]");
        EXPECT_EQ(scalar("SELECT attestation_id FROM diruvazez_promotion_attestations"),
                  "a0000000-0000-4000-8000-000000000002");
    }

    // Same attestation again: conflict, nothing changes.
    e = failure([&] {
        put_promotion_attestation(backend_, promotion("a0000000-0000-4000-8000-000000000002",
                                                      TargetKind::ModerationEvent, {ids[0]}));
    });
    EXPECT_EQ(e.kind(), Kind::Conflict);
    EXPECT_EQ(e.detail().rfind("put_promotion_attestation: ", 0), 0u) << e.detail();

    // A row of another kind is not present in the named table.
    e = failure([&] {
        put_promotion_attestation(backend_, promotion("a0000000-0000-4000-8000-000000000003",
                                                      TargetKind::SlashingAttestation, {ids[0]}));
    });
    EXPECT_EQ(e.kind(), Kind::InvalidArgument);

    // A repeated id: one statement over the array on PostgreSQL (fails),
    // one update per occurrence on SQLite (succeeds).
    auto dup = promotion("a0000000-0000-4000-8000-000000000004", TargetKind::ModerationEvent, {ids[0], ids[0]});
    // PostgreSQL counts distinct rows (named 2, affected 1). SQLite updates once per occurrence,
    // so the put succeeds, making 2 stored attestations with the earlier one.
    if (pg()) {
        e = failure([&] { put_promotion_attestation(backend_, dup); });
        EXPECT_EQ(e.detail(), "target_ids contains rows not present in diruvazez.moderation_events: named 2 "
                              "targets, UPDATE affected 1");
    } else {
        put_promotion_attestation(backend_, dup);
        EXPECT_EQ(scalar("SELECT count(*) FROM diruvazez_promotion_attestations"), "2");
    }
}

TEST_P(ModerationStore, PromotionRefusesBeforeTouchingTheDatabase) {
    // Empty targets are refused even without a signature.
    auto empty = promotion("a0000000-0000-4000-8000-000000000001", TargetKind::Vote, {}, false);
    auto e = failure([&] { put_promotion_attestation(backend_, empty); });
    EXPECT_EQ(e.display(), "invalid argument: target_ids must not be empty");

    auto unsigned_one = promotion("a0000000-0000-4000-8000-000000000001", TargetKind::Vote, {kModId}, false);
    unsigned_one.signature.ed25519.clear();
    e = failure([&] { put_promotion_attestation(backend_, unsigned_one); });
    EXPECT_EQ(e.display(), "signature: ed25519 signature missing");

    auto bad_second = promotion("a0000000-0000-4000-8000-000000000001", TargetKind::Vote, {kModId, "01ARZ3NDEKTSV4RRFFQ69G5FAV"});
    e = failure([&] { put_promotion_attestation(backend_, bad_second); });
    EXPECT_EQ(e.kind(), Kind::InvalidArgument);
    EXPECT_NE(e.detail().find("(id=01ARZ3NDEKTSV4RRFFQ69G5FAV)"), std::string::npos) << e.detail();
}

TEST_P(ModerationStore, EveryKindUpdatesItsOwnTableAndRepromotionRestamps) {
    // An unknown id under each kind runs the kind's UPDATE against its own
    // table and rolls back with that table's name.
    const std::vector<std::pair<TargetKind, std::string>> kinds{
        {TargetKind::Contribution, "contributions"},
        {TargetKind::Vote, "votes"},
        {TargetKind::ModerationEvent, "moderation_events"},
        {TargetKind::SlashingAttestation, "slashing_attestations"},
        {TargetKind::ReconsiderationAttestation, "reconsideration_attestations"},
    };
    // Each of the five kinds runs its UPDATE on its own table, and the rollback message names that
    // table with 1 named and 0 affected.
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(name);
        auto e = failure([&] {
            put_promotion_attestation(backend_, promotion("b0000000-0000-4000-8000-000000000001", kind, {kModId}));
        });
        EXPECT_EQ(e.detail(), "target_ids contains rows not present in " + table(name) +
                                  ": named 1 targets, UPDATE affected 0");
    }

    // After a first promotion, promoting the same row again under a new attestation id changes
    // canonicalized_at.
    put_moderation_event(backend_, moderation());
    put_promotion_attestation(backend_,
                              promotion("b0000000-0000-4000-8000-000000000002", TargetKind::ModerationEvent, {kModId}));
    const auto first = scalar("SELECT canonicalized_at" + std::string(pg() ? "::text" : "") + " FROM " +
                              table("moderation_events"));
    ASSERT_TRUE(first.has_value());
    put_promotion_attestation(backend_,
                              promotion("b0000000-0000-4000-8000-000000000003", TargetKind::ModerationEvent, {kModId}));
    EXPECT_NE(scalar("SELECT canonicalized_at" + std::string(pg() ? "::text" : "") + " FROM " +
                     table("moderation_events")),
              first);
}

// Parameter false is named "Sqlite" and true "Postgres" in test output.
INSTANTIATE_TEST_SUITE_P(Backends, ModerationStore, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

TEST(ModerationRecords, DecodeObjectAndArrayFormsAlike) {
    const std::string obj = chain_json("moderation_id", kModId, "target_contributor", "", "accuser_id", "k",
                                       "filed_at", "null");
    // The array form takes members in order: moderation_id, target_contributor, accuser_id,
    // payload, filed_at, signature.
    auto a = json::decode<ModerationEvent>(obj);
    auto b = json::decode<ModerationEvent>(
        std::string("[\"") + kModId + R"(","","k",null,"2026-03-04T07:06:07.1234567+02:00",)" +
        R"({"ed25519":"x","signed_at":"2026-03-04T05:06:07Z"}])");
    EXPECT_EQ(json::canonical(signed_object(a)), json::canonical(signed_object(b)));
    EXPECT_TRUE(a.payload.is_null());
    // Canonical JSON sorts keys, writes null members such as ml_dsa_65, and keeps filed_at to
    // nanoseconds (.123456700Z) after UTC conversion. Only the store truncates to microseconds.
    EXPECT_EQ(json::canonical(signed_object(a)),
              std::string(R"({"accuser_id":"k","filed_at":"2026-03-04T05:06:07.123456700Z","moderation_id":")") +
                  kModId + R"(","payload":null,"signature":{"ed25519":"x","ml_dsa_65":null,"signed_at":)"
                           R"("2026-03-04T05:06:07Z"},"target_contributor":""})");

    try {
        // An empty object fails on its first required member, attestation_id.
        json::decode<PromotionAttestation>("{}");
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("missing field `attestation_id`"), std::string::npos) << e.what();
    }
    // This object has every member, yet the decoder itself rejects it.
    EXPECT_THROW(json::decode<PromotionAttestation>(
                     R"({"attestation_id":"x","target_kind":"Vote","target_ids":[],"attested_by":"k",)"
                     R"("aggregate_evidence":null,"signature":{"ed25519":"","signed_at":"2026-01-01T00:00:00Z"},)"
                     R"("attested_at":"2026-01-01T00:00:00Z"})"),
                 json::DecodeError);
}

}  // namespace
}  // namespace orvan::diruvazez
