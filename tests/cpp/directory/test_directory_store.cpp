// Directory writes, reads and post-quantum completion on both backends.
#include <thread>
#include <vector>

#include "directory_fixture.hpp"

namespace orvan::federation::testing {
namespace {

using Kind = FederationError::Kind;

TEST_P(DirectoryTest, KeyWriteIsIdempotentAndConflictsOnDifferentContent) {
    KeyRecord k = make_key("k1", 1);
    k.roles = {"b", "a"};
    EXPECT_EQ(put_public_key(backend_, k, std::nullopt, {}), KeyWriteOutcome::Inserted);
    // The persist_row_hash a caller sends has no part in the sameness check: this second write
    // still reports Identical, and the hash actually stored is recomputed from the row, as checked
    // below.
    k.persist_row_hash = "whatever the caller sends";
    EXPECT_EQ(put_public_key(backend_, k, std::nullopt, {}), KeyWriteOutcome::Identical);

    // Dropping one role makes the content different, so the write fails with Conflict and the
    // stored row keeps both roles as first written.
    KeyRecord changed = k;
    changed.roles = {"b"};
    auto [kind, text] = federation_failure([&] { put_public_key(backend_, changed, std::nullopt, {}); });
    EXPECT_EQ(kind, Kind::Conflict);
    EXPECT_EQ(text, "conflicts with existing row: key_id k1 already exists with different content");

    auto stored = lookup_key_record(backend_, "k1");
    ASSERT_TRUE(stored);
    // Roles come back in the order they were written, b before a; the store does not sort them.
    EXPECT_EQ(stored->roles, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(stored->registration_envelope, k.registration_envelope);
    EXPECT_EQ(stored->original_content_hash, k.original_content_hash);
    // The stored hash is the store's own hash of the row as read back, not the text the caller put
    // in persist_row_hash.
    EXPECT_EQ(stored->persist_row_hash, key_record_row_hash(*stored));
    // Key ids are matched case-sensitively, so "K1" finds nothing.
    EXPECT_FALSE(lookup_key_record(backend_, "K1"));
}

// Each case breaks one field of an otherwise valid key. Checks made before the insert (odd-length
// hex, an algorithm not spelled exactly 'hybrid') give InvalidArgument. A scrub_key_id naming no
// stored key is caught only by the insert and gives Backend. Only a prefix is compared because the
// backend's own text follows it.
TEST_P(DirectoryTest, KeyWriteChecksAndForeignKeys) {
    struct Case {
        std::function<void(KeyRecord&)> change;
        Kind kind;
        std::string text_prefix;
    };
    const std::vector<Case> cases{
        {[](KeyRecord& k) { k.original_content_hash = "abc"; }, Kind::InvalidArgument,
         "invalid argument: original_content_hash hex decode: Odd number of digits"},
        {[](KeyRecord& k) { k.algorithm = "Hybrid"; }, Kind::InvalidArgument,
         "invalid argument: algorithm must be 'hybrid' (got 'Hybrid')"},
        {[](KeyRecord& k) { k.scrub_key_id = "nobody"; }, Kind::Backend, "backend: insert federation_keys: "},
    };
    for (const auto& c : cases) {
        // A fresh key for each case, so one case's change cannot carry into the next.
        KeyRecord k = make_key("bad", 2);
        c.change(k);
        auto [kind, text] = federation_failure([&] { put_public_key(backend_, k, std::nullopt, {}); });
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(text.substr(0, c.text_prefix.size()), c.text_prefix) << text;
    }
    // None of the refused writes left a row behind under that id.
    EXPECT_FALSE(lookup_key_record(backend_, "bad"));

    // Empty hash and empty roles: stored as empty bytes and NULL.
    KeyRecord k = make_key("k2", 2);
    // Empty hex decodes to zero bytes, so an empty content hash passes the hex check.
    k.original_content_hash = "";
    put_public_key(backend_, k, std::nullopt, {});
    auto stored = lookup_key_record(backend_, "k2");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->original_content_hash, "");
    EXPECT_TRUE(stored->roles.empty());
    // A key scrubbed by another stored key.
    put_public_key(backend_, make_key("k3", 3, "k2"), std::nullopt, {});
    // The identity ref that make_key gives key k3 is "ref-k3", and exactly one key is found under
    // it.
    EXPECT_EQ(lookup_keys_for_identity(backend_, "ref-k3").size(), 1u);
}

// Eight threads write key "race". The test i % 4 == 3 picks threads 3 and 7 to change
// identity_ref, so six writers share one content and two share another.
TEST_P(DirectoryTest, ConcurrentWritersOfOneKeyAreJudgedByContent) {
    // Identical writers all succeed; a writer with other content gets a
    // conflict, never a backend failure.
    std::vector<std::thread> threads;
    // Atomics, because all eight threads update these counters at once.
    std::atomic<int> ok{0}, conflicts{0}, other{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            KeyRecord k = make_key("race", 4);
            if (i % 4 == 3) k.identity_ref = "other";
            try {
                put_public_key(backend_, k, std::nullopt, {});
                ++ok;
            } catch (const FederationError& e) {
                (e.kind() == Kind::Conflict ? conflicts : other)++;
            }
        });
    }
    for (auto& t : threads) t.join();
    // other counts any FederationError that is not a Conflict.
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ok + conflicts, 8);
    // 6 when the shared content is stored first (six identical writers succeed and two conflict);
    // 2 when the changed content lands first (two succeed and six conflict).
    EXPECT_TRUE(ok == 6 || ok == 2) << ok;  // whichever content landed first wins
}

TEST_P(DirectoryTest, AttestationsAndRevocations) {
    put_key("a", 1);
    put_key("b", 2);
    // Both ends, a and b, were stored above, so the attestation's key references are met.
    Attestation a1 = make_attestation(uuid_n(1), "a", "b", "2025-03-01T10:00:00Z");
    a1.weight = 0.25;
    // Nanosecond input; the store keeps only microseconds.
    Attestation a2 = make_attestation(uuid_n(2), "a", "b", "2025-03-01T11:00:00.123456789Z");
    put_attestation(backend_, a1, std::nullopt, {});
    put_attestation(backend_, a2, std::nullopt, {});

    // Lists attestations whose attested key is b, newest asserted_at first: a2 at 11:00 comes
    // before a1 at 10:00.
    auto listed = list_attestations_for(backend_, "b");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].attestation_id, uuid_n(2));
    EXPECT_EQ(listed[0].asserted_at.to_rfc3339(), "2025-03-01T11:00:00.123456Z");  // cut to microseconds
    // a2's weight was never set, so it reads back empty, while a1 keeps 0.25.
    EXPECT_FALSE(listed[0].weight);
    EXPECT_EQ(listed[1].weight, 0.25);
    // Each stored hash equals the hash of the row as read back, so it covers the microsecond-cut
    // time and not the nanoseconds sent.
    for (const auto& a : listed) EXPECT_EQ(a.persist_row_hash, attestation_row_hash(a));
    // list_attestations_by goes by the attesting key: a made both attestations and b made none.
    EXPECT_EQ(list_attestations_by(backend_, "a").size(), 2u);
    EXPECT_TRUE(list_attestations_by(backend_, "b").empty());

    // Writing a1's id again gives Backend, not the Conflict that key rewrites give.
    auto [k1, t1] = federation_failure([&] { put_attestation(backend_, a1, std::nullopt, {}); });
    EXPECT_EQ(k1, Kind::Backend);
    EXPECT_EQ(t1.rfind("backend: insert attestation: ", 0), 0u) << t1;
    // An attested key that was never stored gives InvalidArgument, not Backend.
    auto [k2, t2] = federation_failure(
        [&] { put_attestation(backend_, make_attestation(uuid_n(3), "a", "ghost"), std::nullopt, {}); });
    EXPECT_EQ(k2, Kind::InvalidArgument);
    EXPECT_EQ(t2.rfind("invalid argument: FK constraint violated on attestation insert: ", 0), 0u) << t2;

    // Three revocations of b by a, written out of time order so the sort is tested.
    Revocation r1 = make_revocation(uuid_n(4), "b", "a", "2025-03-01T10:00:00Z");
    Revocation r2 = make_revocation(uuid_n(5), "b", "a", "2025-03-01T12:00:00Z");
    Revocation r3 = make_revocation(uuid_n(6), "b", "a", "2025-03-01T11:00:00Z");
    r3.reason = "compromised";
    for (auto& r : {r1, r2, r3}) put_revocation(backend_, r, std::nullopt, {});
    // Newest first: r2 at 12:00, then r3 at 11:00, then r1 at 10:00.
    auto revs = revocations_for(backend_, "b");
    ASSERT_EQ(revs.size(), 3u);
    EXPECT_EQ(revs[0].revocation_id, uuid_n(5));
    EXPECT_EQ(revs[1].reason, "compromised");
    EXPECT_EQ(revs[2].revocation_id, uuid_n(4));
    for (const auto& r : revs) EXPECT_EQ(r.persist_row_hash, revocation_row_hash(r));
    auto [k3, t3] = federation_failure(
        [&] { put_revocation(backend_, make_revocation(uuid_n(7), "ghost", "a"), std::nullopt, {}); });
    EXPECT_EQ(k3, Kind::InvalidArgument);
    EXPECT_EQ(t3.rfind("invalid argument: FK constraint violated on revocation insert: ", 0), 0u) << t3;
}

// Attestation ids must parse as UUIDs. Braced, uppercase ids are accepted and stored in lowercase
// hyphenated form, and the row hash is taken over that stored form.
TEST_P(DirectoryTest, AttestationIdForms) {
    put_key("a", 1);
    Attestation odd = make_attestation("abc", "a", "a");
    auto [kind, text] = federation_failure([&] { put_attestation(backend_, odd, std::nullopt, {}); });
    EXPECT_EQ(kind, Kind::InvalidArgument);
    EXPECT_EQ(text.rfind("invalid argument: attestation_id is not a valid UUID: ", 0), 0u) << text;
    Attestation upper = make_attestation("{67E55044-10B1-426F-9247-BB680E5FE0C8}", "a", "a");
    put_attestation(backend_, upper, std::nullopt, {});
    auto listed = list_attestations_for(backend_, "a");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].attestation_id, "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(listed[0].persist_row_hash, attestation_row_hash(listed[0]));
    // Attach finds the row by the id in another spelling; a non-UUID names no row.
    attach_attestation_pqc_signature(backend_, "67E55044-10B1-426F-9247-BB680E5FE0C8", "sig");
    // "abc" cannot name any stored row, so attach reports it as a missing row rather than as a
    // malformed id.
    auto [k2, t2] = federation_failure([&] { attach_attestation_pqc_signature(backend_, "abc", "sig"); });
    EXPECT_EQ(k2, Kind::InvalidArgument);
    EXPECT_EQ(t2, "invalid argument: federation_attestations row abc does not exist") << t2;
}

TEST_P(DirectoryTest, AttachCompletesOnceAndKeepsTheRowHashReproducible) {
    put_key("k", 1);
    // Key a is needed as the other end of the attestation and of the revocation.
    put_key("a", 2);
    put_attestation(backend_, make_attestation(uuid_n(1), "a", "k"), std::nullopt, {});
    put_revocation(backend_, make_revocation(uuid_n(2), "k", "a"), std::nullopt, {});

    const Instant before = Instant::now();
    // Attach stores the given public key and signature text as they are, with no base64 or
    // signature check, and stamps pqc_completed_at.
    attach_key_pqc_signature(backend_, "k", "PUB", "not even base64");
    auto k = lookup_key_record(backend_, "k");
    ASSERT_TRUE(k && k->pqc_completed_at);
    EXPECT_EQ(k->pubkey_ml_dsa_65_base64, "PUB");
    EXPECT_EQ(k->scrub_signature_pqc, "not even base64");
    // Compared with the start time cut to microseconds, because stored times keep only
    // microseconds.
    EXPECT_GE(*k->pqc_completed_at, before.truncate_to_micros());
    // The row hash is recomputed by the attach, so it covers the newly filled columns.
    EXPECT_EQ(k->persist_row_hash, key_record_row_hash(*k));

    attach_attestation_pqc_signature(backend_, uuid_n(1), "S1");
    attach_revocation_pqc_signature(backend_, uuid_n(2), "S2");
    auto a = list_attestations_for(backend_, "k").at(0);
    auto r = revocations_for(backend_, "k").at(0);
    EXPECT_EQ(a.scrub_signature_pqc, "S1");
    EXPECT_EQ(a.persist_row_hash, attestation_row_hash(a));
    EXPECT_EQ(r.persist_row_hash, revocation_row_hash(r));

    struct Case {
        std::function<void()> call;
        Kind kind;
        std::string text;
    };
    // PostgreSQL gets a well-formed UUID that names no row, SQLite a plain word; either way the
    // expected message quotes the id back.
    const std::string missing = pg() ? uuid_n(99) : "missing";
    const std::vector<Case> cases{
        {[&] { attach_key_pqc_signature(backend_, "k", "P2", "S"); }, Kind::Conflict,
         "conflicts with existing row: federation_keys row k is already PQC-complete"},
        {[&] { attach_key_pqc_signature(backend_, "", "P", "S"); }, Kind::InvalidArgument,
         "invalid argument: federation_keys row  does not exist"},
        {[&] { attach_attestation_pqc_signature(backend_, uuid_n(1), "S"); }, Kind::Conflict,
         "conflicts with existing row: federation_attestations row " + uuid_n(1) + " is already PQC-complete"},
        {[&] { attach_attestation_pqc_signature(backend_, missing, "S"); }, Kind::InvalidArgument,
         "invalid argument: federation_attestations row " + missing + " does not exist"},
        {[&] { attach_revocation_pqc_signature(backend_, uuid_n(2), "S"); }, Kind::Conflict,
         "conflicts with existing row: federation_revocations row " + uuid_n(2) + " is already PQC-complete"},
        {[&] { attach_revocation_pqc_signature(backend_, missing, "S"); }, Kind::InvalidArgument,
         "invalid argument: federation_revocations row " + missing + " does not exist"},
    };
    // Every second attach is refused: Conflict once a row is complete, and InvalidArgument when no
    // row has the id, the empty key id included.
    for (const auto& c : cases) {
        auto [kind, text] = federation_failure(c.call);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(text, c.text);
    }
    // The refused second key attach left the first public key in place.
    EXPECT_EQ(lookup_key_record(backend_, "k")->pubkey_ml_dsa_65_base64, "PUB");
}

// A row written with pqc_completed_at already set but no signature makes attach return Conflict.
// The SQLite message leaves out the key id, while the PostgreSQL one names it.
TEST_P(DirectoryTest, RowWithCompletionTimeButNoSignatureIsAConcurrentCompletion) {
    KeyRecord k = make_key("k", 1);
    k.pqc_completed_at = at("2025-03-02T00:00:00Z");
    put_public_key(backend_, k, std::nullopt, {});
    auto [kind, text] = federation_failure([&] { attach_key_pqc_signature(backend_, "k", "P", "S"); });
    EXPECT_EQ(kind, Kind::Conflict);
    EXPECT_EQ(text, pg() ? "conflicts with existing row: federation_keys row k was concurrently completed"
                         : "conflicts with existing row: federation_keys row was concurrently completed");
}

// Three rounds, each on a fresh attestation. Four threads attach at once, and exactly one must win
// while the other three get Conflict.
TEST_P(DirectoryTest, RacingAttachesHaveOneWinner) {
    put_key("k", 1);
    for (int round = 0; round < 3; ++round) {
        const std::string id = uuid_n(10 + round);
        put_attestation(backend_, make_attestation(id, "k", "k"), std::nullopt, {});
        std::atomic<int> ok{0}, conflicts{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                try {
                    attach_attestation_pqc_signature(backend_, id, "sig-" + std::to_string(i));
                    ++ok;
                } catch (const FederationError& e) {
                    // Failures that are not Conflict are counted nowhere, so they would show as ok
                    // + conflicts below four.
                    if (e.kind() == Kind::Conflict) ++conflicts;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(conflicts.load(), 3);
    }
}

// lookup_verifying_key gives the decoded Ed25519 key only for a key whose valid_until has not
// passed; an expired or unknown id gives empty.
TEST_P(DirectoryTest, VerifyingKeyLookupAndCensus) {
    const Instant now = Instant::now();
    // valid_until is set relative to now, so "expired" lapsed 60 s ago and "live" lapses 60 s from
    // now.
    auto with_until = [&](const std::string& id, int64_t offset_s) {
        KeyRecord k = make_key(id, 3);
        k.valid_until = now.plus_seconds(offset_s);
        put_public_key(backend_, k, std::nullopt, {});
    };
    with_until("expired", -60);
    with_until("live", 60);
    put_key("forever", 4, "2999-01-01T00:00:00Z");
    EXPECT_FALSE(lookup_verifying_key(backend_, "expired"));
    EXPECT_FALSE(lookup_verifying_key(backend_, "unknown"));
    auto live = lookup_verifying_key(backend_, "live");
    ASSERT_TRUE(live);
    // A key made from seed 3 decodes to the Ed25519 public key derived from seed_of(3).
    EXPECT_EQ(*live, crypto::ed25519_public_from_seed(seed_of(3)));
    EXPECT_TRUE(lookup_verifying_key(backend_, "forever"));

    // The census counts only unexpired keys: live and forever make 2, and expired is left out.
    // Asked for a sample of 1, it returns the single id "forever".
    PublicKeySample s = sample_public_keys(backend_, 1);
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.key_ids, (std::vector<std::string>{"forever"}));

    struct Case {
        std::string pubkey;
        std::string message;
    };
    // These keys are accepted on write and fail only on lookup. 31 bytes decode but have the wrong
    // length, "AAAA" decodes to 3 bytes, and "AAA" is not padded.
    const std::vector<Case> bad{
        {base64_encode(std::string(31, 'a')), "backend: public_key_base64 wrong length: got 31, expected 32"},
        {"AAAA", "backend: public_key_base64 wrong length: got 3, expected 32"},
        {"AAA", "backend: public_key_base64 decode: Invalid padding"},
    };
    int n = 0;
    for (const auto& c : bad) {
        KeyRecord k = make_key("bad" + std::to_string(n++), 5);
        k.pubkey_ed25519_base64 = c.pubkey;
        put_public_key(backend_, k, std::nullopt, {});
        try {
            // Reaching ADD_FAILURE means the lookup returned without throwing. Failures arrive as
            // StoreError, not FederationError.
            lookup_verifying_key(backend_, k.key_id);
            ADD_FAILURE() << c.pubkey;
        } catch (const StoreError& e) {
            EXPECT_EQ(e.display(), c.message);
        }
    }
}

// Every DirectoryTest runs once per backend; backend_name gives each instance its name.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryTest, ::testing::Values(Backend::Sqlite, Backend::Postgres), backend_name);

}  // namespace
}  // namespace orvan::federation::testing

namespace orvan::federation::testing {
namespace {

// Rows written by other writers: lenient roles and timestamps, strict
// envelopes and column types.
TEST(DirectorySqliteRows, DecodingRules) {
    // An in-memory SQLite store used directly, so raw SQL can put rows into shapes the store's own
    // writes never produce.
    auto store = store::open_sqlite_store("sqlite::memory:", true);
    put_public_key(store::StoreBackend(store), make_key("k", 1), std::nullopt, {});
    // Runs raw SQL under the store's lock.
    auto exec = [&](const std::string& sql) { store->lock().exec(sql); };
    const struct {
        const char* roles;
        std::vector<std::string> expected;
    } roles_cases[] = {{"NULL", {}}, {"''", {}}, {"'[]'", {}}, {"'nope'", {}}, {"'[1]'", {}}, {"'[\"a\",\"b\"]'", {"a", "b"}}};
    for (const auto& c : roles_cases) {
        exec(std::string("UPDATE federation_keys SET roles = ") + c.roles);
        EXPECT_EQ(sqlite_lookup_key_record(*store, "k")->roles, c.expected) << c.roles;
    }
    // A space-separated time with no zone is read as UTC, and a BLOB content hash reads back as
    // lowercase hex.
    exec("UPDATE federation_keys SET valid_until = '2026-03-01 08:15:00', original_content_hash = X'00FF'");
    auto k = sqlite_lookup_key_record(*store, "k");
    EXPECT_EQ(k->valid_until->to_rfc3339(), "2026-03-01T08:15:00Z");  // SQLite's own clock text is UTC
    EXPECT_EQ(k->original_content_hash, "00ff");
    // A stored time that does not read is the row's fault, never the current time.
    exec("UPDATE federation_keys SET valid_until = 'not a time'");
    auto [kind0, text0] = federation_failure([&] { sqlite_lookup_key_record(*store, "k"); });
    EXPECT_EQ(kind0, FederationError::Kind::Backend);
    EXPECT_NE(text0.find("datetime parse: input contains invalid characters (raw=not a time)"), std::string::npos)
        << text0;
    // Restored, so the envelope checks below fail only on the envelope.
    exec("UPDATE federation_keys SET valid_until = NULL");

    // Trailing text after the JSON object. lookup_keys_for_identity fails while converting the
    // column, but the pending-key listing reports an envelope decode error, so the two read paths
    // word the same row's failure differently.
    exec("UPDATE federation_keys SET registration_envelope = '{} x'");
    auto [kind, text] = federation_failure([&] { sqlite_lookup_keys_for_identity(*store, "ref-k"); });
    EXPECT_EQ(kind, FederationError::Kind::Backend);
    EXPECT_EQ(text.rfind("backend: lookup_keys_for_identity: Conversion error from type Text at index: 8, ", 0), 0u)
        << text;
    auto [kind2, text2] = federation_failure([&] { sqlite_list_hybrid_pending_keys(*store, 10, std::nullopt); });
    EXPECT_EQ(text2.rfind("backend: registration_envelope decode: ", 0), 0u) << text2;
    // A valid envelope again, but the content hash is now stored as TEXT instead of a BLOB; the
    // lookup refuses the column type rather than decoding it.
    exec("UPDATE federation_keys SET registration_envelope = '{}', original_content_hash = '00ff'");
    auto [kind3, text3] = federation_failure([&] { sqlite_lookup_key_record(*store, "k"); });
    EXPECT_EQ(text3, "backend: lookup federation_keys: Invalid column type Text at index: 9, name: original_content_hash");
}

}  // namespace
}  // namespace orvan::federation::testing
