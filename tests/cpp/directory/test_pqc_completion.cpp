// Post-quantum completion of directory rows: the task a write starts, the
// sweep and the start-up sweep, on both backends.
#include "core/events.hpp"
#include "directory_fixture.hpp"

namespace orvan::federation::testing {
namespace {

// True when `sig_b64` is an ML-DSA-65 signature by `pub_b64` over the
// canonical bytes of `envelope` followed by the decoded classical signature.
bool pqc_half_verifies(const std::string& pub_b64, const std::string& sig_b64, const json::Value& envelope,
                       const std::string& classical_b64) {
    // The signed message is the canonical JSON text of the envelope followed by the raw bytes of
    // the classical signature. The base64 results are dereferenced directly, so callers here pass
    // only valid base64.
    std::string message = json::canonical(envelope);
    auto classical = base64_decode(classical_b64);
    message.append(classical->begin(), classical->end());
    return crypto::mldsa65_verify(*base64_decode(pub_b64), crypto::bytes_of(message), *base64_decode(sig_b64));
}

// Every test gets a local identity "self" with a PQC signer and a stored key row "self" made from
// seed 7.
class PqcCompletionTest : public DirectoryTest {
protected:
    void SetUp() override {
        DirectoryTest::SetUp();
        // Stops when the base fixture skipped this backend, so no identity or row is built.
        if (IsSkipped()) return;
        local_ = local_identity("self");
        identity_ = pqc_identity_of(local_);
        own_pub_ = base64_encode(local_->pqc_signer()->public_key());
        // Seed 7 gives the row the engine's own classical key; make_key("self", 2) below is
        // another agent under the same key id.
        KeyRecord self = make_key("self", 7);
        self_key_ = self;
        put_public_key(backend_, self, std::nullopt, {});
    }
    // The batch caps how many pending rows each table's listing returns.
    PqcSweepReport sweep(int64_t batch) { return run_pqc_sweep(backend_, *identity_, batch); }

    std::shared_ptr<const LocalSigner> local_;
    std::optional<PqcIdentity> identity_;
    std::string own_pub_;
    KeyRecord self_key_;
};

TEST_P(PqcCompletionTest, AnotherAgentsKeyUnderOwnKeyIdGetsNoCompletion) {
    // key_fill gives a completion only for the engine's own key. The same key id with another seed
    // gets none.
    EXPECT_TRUE(key_fill(identity_, self_key_));
    EXPECT_FALSE(key_fill(identity_, make_key("self", 2)));
}

TEST_P(PqcCompletionTest, WriteStartsCompletionOfNewRows) {
    events::CaptureSink events;
    // Each write gets a fill and a spawner, so its completion task runs on pool_ after the row is
    // stored.
    put_public_key(backend_, make_key("other", 2), key_fill(identity_, make_key("other", 2)), spawner_of(pool_));
    Attestation a = make_attestation(uuid_n(1), "self", "other");
    put_attestation(backend_, a, attestation_fill(identity_, a), spawner_of(pool_));
    Revocation r = make_revocation(uuid_n(2), "other", "self");
    put_revocation(backend_, r, revocation_fill(identity_, r), spawner_of(pool_));
    // The engine's own row, re-written identically: the write succeeds and
    // the completion runs.
    put_public_key(backend_, self_key_, key_fill(identity_, self_key_), spawner_of(pool_));
    // The completions run on the pool, so the rows are read only after every task has finished.
    pool_.wait_idle();

    auto self = lookup_key_record(backend_, "self");
    ASSERT_TRUE(self->pqc_completed_at);
    EXPECT_EQ(self->pubkey_ml_dsa_65_base64, own_pub_);
    // The signature covers the envelope and classical signature exactly as first written.
    EXPECT_TRUE(pqc_half_verifies(own_pub_, *self->scrub_signature_pqc, self_key_.registration_envelope,
                                  self_key_.scrub_signature_classical));
    EXPECT_EQ(self->persist_row_hash, key_record_row_hash(*self));

    auto att = list_attestations_for(backend_, "other").at(0);
    ASSERT_TRUE(att.pqc_completed_at);
    EXPECT_TRUE(pqc_half_verifies(own_pub_, *att.scrub_signature_pqc, a.attestation_envelope,
                                  a.scrub_signature_classical));
    auto rev = revocations_for(backend_, "other").at(0);
    ASSERT_TRUE(rev.pqc_completed_at);
    EXPECT_EQ(rev.persist_row_hash, revocation_row_hash(rev));

    // Another identity's key row does not receive the engine's key.
    auto other = lookup_key_record(backend_, "other");
    // key_fill returned none for this key, so no task ran: the row stays pending and no failure is
    // logged.
    EXPECT_FALSE(other->pqc_completed_at);
    EXPECT_FALSE(other->pubkey_ml_dsa_65_base64);
    EXPECT_TRUE(events.with_message("cold-path PQC sign failed; row stays hybrid-pending").empty());

    // The first text written again now differs from the completed row.
    EXPECT_THROW(put_public_key(backend_, self_key_, std::nullopt, {}), FederationError);
}

// Both writes succeed. Each completion failure shows up only as an event, and the row is left as
// written.
TEST_P(PqcCompletionTest, CompletionFailuresAreOnlyLogged) {
    events::CaptureSink events;
    Attestation bad = make_attestation(uuid_n(1), "self", "self");
    // Not valid base64, so the completion fails while signing, before any attach.
    bad.scrub_signature_classical = "not_base64-";
    put_attestation(backend_, bad, attestation_fill(identity_, bad), spawner_of(pool_));
    Attestation done = make_attestation(uuid_n(2), "self", "self");
    done.scrub_signature_pqc = "given";
    // Already complete when written, so the task's attach meets Conflict.
    done.pqc_completed_at = at("2025-03-02T00:00:00Z");
    put_attestation(backend_, done, attestation_fill(identity_, done), spawner_of(pool_));
    pool_.wait_idle();

    auto sign_failed = events.find("cold-path PQC sign failed; row stays hybrid-pending");
    ASSERT_TRUE(sign_failed);
    EXPECT_EQ(sign_failed->field("attestation_id"), uuid_n(1));
    EXPECT_EQ(sign_failed->field("error")->rfind("classical_sig base64 decode: ", 0), 0u);
    auto attach_failed = events.find("cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending");
    ASSERT_TRUE(attach_failed);
    EXPECT_EQ(attach_failed->field("error"), "conflicts with existing row: federation_attestations row " +
                                                 uuid_n(2) + " is already PQC-complete");
    auto rows = list_attestations_for(backend_, "self");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        if (row.attestation_id == uuid_n(1)) EXPECT_FALSE(row.pqc_completed_at);
        if (row.attestation_id == uuid_n(2)) EXPECT_EQ(row.scrub_signature_pqc, "given");
    }
}

TEST_P(PqcCompletionTest, SweepDrainsInBatchesOldestFirst) {
    put_key("other", 2);  // another identity's key: never swept with the engine's key
    for (int i = 0; i < 5; ++i) {
        // Five attestations asserted one second apart; uuid_n(i) is the i-th oldest.
        const std::string ts = "2025-03-01T10:00:0" + std::to_string(i) + "Z";
        put_attestation(backend_, make_attestation(uuid_n(i), "self", "other", ts.c_str()), std::nullopt, {});
    }
    events::CaptureSink events;
    // With batch 2, keys scan and sign the one pending engine row (self), and attestations take
    // the two oldest. SweepCounts reads as scanned, signed, failed, matching the totals 3 and 3.
    PqcSweepReport r = sweep(2);
    EXPECT_EQ(r.keys, (SweepCounts{1, 1, 0}));
    EXPECT_EQ(r.attestations, (SweepCounts{2, 2, 0}));
    EXPECT_EQ(r.revocations, (SweepCounts{0, 0, 0}));
    EXPECT_EQ(r.scanned, 3);
    EXPECT_EQ(r.signed_, 3);
    for (const auto& a : list_attestations_for(backend_, "other")) {
        const bool oldest = a.attestation_id == uuid_n(0) || a.attestation_id == uuid_n(1);
        EXPECT_EQ(a.pqc_completed_at.has_value(), oldest) << a.attestation_id;
    }
    // The next sweeps take two rows and then the last one: 5 = 2 + 2 + 1.
    EXPECT_EQ(sweep(2).attestations, (SweepCounts{2, 2, 0}));
    EXPECT_EQ(sweep(2).attestations, (SweepCounts{1, 1, 0}));
    PqcSweepReport last = sweep(2);
    // A fourth sweep finds nothing pending.
    EXPECT_EQ(last.scanned + last.signed_ + last.failed, 0);
    // Key "other" stays pending through every sweep.
    EXPECT_FALSE(lookup_key_record(backend_, "other")->pqc_completed_at);
    EXPECT_EQ(lookup_key_record(backend_, "self")->pubkey_ml_dsa_65_base64, own_pub_);
    // Draining logged no warnings at any point.
    for (const auto& e : events.events()) EXPECT_NE(e.level, events::Level::Warn) << e.message;
}

TEST_P(PqcCompletionTest, SweepCountsFailuresAndRefusesOddBatches) {
    // "AAA" has bad padding, and this row is the older of the two pending attestations.
    Attestation bad = make_attestation(uuid_n(1), "self", "self", "2025-03-01T09:00:00Z");
    bad.scrub_signature_classical = "AAA";
    put_attestation(backend_, bad, std::nullopt, {});
    put_attestation(backend_, make_attestation(uuid_n(2), "self", "self"), std::nullopt, {});

    events::CaptureSink events;
    // batch 0 lists nothing; a negative batch fails every listing on both backends.
    PqcSweepReport zero = sweep(0);
    EXPECT_EQ(zero.scanned, 0);
    // No listing ran and nothing was logged.
    EXPECT_EQ(events.size(), 0u);
    PqcSweepReport negative = sweep(-1);
    EXPECT_EQ(negative.scanned + negative.signed_ + negative.failed, 0);
    // Each of the three listings fails on its own and logs once.
    EXPECT_EQ(events.with_message("sweep_keys: list_hybrid_pending_keys failed").size(), 1u);
    EXPECT_EQ(events.with_message("sweep_attestations: list failed").size(), 1u);
    EXPECT_EQ(events.with_message("sweep_revocations: list failed").size(), 1u);
    events.clear();

    // A row that cannot be signed stays pending and is counted on every call.
    PqcSweepReport first = sweep(10);
    // The two attestations are scanned: uuid_n(2) is signed and uuid_n(1) fails. The self key row
    // is counted separately under keys.
    EXPECT_EQ(first.attestations, (SweepCounts{2, 1, 1}));
    auto warn = events.find("sweep: cold_path_pqc_sign failed");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->field("attestation_id"), uuid_n(1));
    PqcSweepReport second = sweep(10);
    // Only the bad row is left: scanned again and failed again, never signed.
    EXPECT_EQ(second.attestations, (SweepCounts{1, 0, 1}));
    EXPECT_EQ(second.signed_, 0);  // nothing more to gain: a draining caller stops here
}

TEST_P(PqcCompletionTest, SweepSignsOnlyTheBytesTheContentHashNames) {
    // Envelopes read back as written on both backends, numbers PostgreSQL's
    // jsonb would print otherwise (1e2 as 100, -0.0 as 0.0) included: the
    // row hash, the content hash and the sweep's signature cover them.
    Attestation a = make_attestation(uuid_n(1), "self", "self");
    // sign_envelope returns an envelope, a content hash and a classical signature that match one
    // another.
    Signed s = sign_envelope(json::parse(R"({"n":1e2,"s":"x"})"), 1);
    a.attestation_envelope = s.envelope;
    a.original_content_hash = s.content_hash;
    a.scrub_signature_classical = s.signature_b64;
    put_attestation(backend_, a, std::nullopt, {});
    KeyRecord k = make_key("exp", 3);
    // Exponents in both cases and two spellings of negative zero, so canonical text must survive
    // the round trip unchanged.
    k.registration_envelope = json::parse(R"({"n":[1E+2,2.5e-3],"z":-0.0,"w":-0.00})");
    EXPECT_EQ(put_public_key(backend_, k, std::nullopt, {}), KeyWriteOutcome::Inserted);
    // Identical on rewrite shows the envelope read back matches the one written.
    EXPECT_EQ(put_public_key(backend_, k, std::nullopt, {}), KeyWriteOutcome::Identical);
    auto stored = lookup_key_record(backend_, "exp");
    EXPECT_EQ(json::canonical(stored->registration_envelope), json::canonical(k.registration_envelope));
    EXPECT_EQ(stored->persist_row_hash, key_record_row_hash(*stored));

    PqcSweepReport r = sweep(10);
    auto row = list_attestations_for(backend_, "self").at(0);
    EXPECT_EQ(r.attestations, (SweepCounts{1, 1, 0}));
    EXPECT_EQ(row.persist_row_hash, attestation_row_hash(row));
    EXPECT_TRUE(pqc_half_verifies(own_pub_, *row.scrub_signature_pqc, a.attestation_envelope,
                                  a.scrub_signature_classical));
    // The rest clears PostgreSQL text columns, so it runs only on that backend.
    if (!pg()) return;

    // Rows PostgreSQL stored before envelopes kept their text hold only the
    // jsonb form, their row hash computed over it: such an envelope no longer
    // hashes to original_content_hash, so the sweep leaves the row pending
    // rather than sign other bytes, and the same key written again is still
    // recognised as identical.
    Attestation old = a;
    // The same content under a new id, so only this row is pending when the sweep below runs.
    old.attestation_id = uuid_n(2);
    put_attestation(backend_, old, std::nullopt, {});
    // Each statement takes a pooled connection of its own and gives it back:
    // the store's calls between them take theirs.
    auto exec = [&](const std::string& sql, std::vector<store::PgParam> params = {}) {
        store::pg_pool_get(*pg_).execute(sql, std::move(params));
    };
    exec("UPDATE rozerivir.federation_attestations SET attestation_envelope_text = NULL WHERE attestation_id = $1",
         {store::PgParam::typed(uuid_n(2), 2950)});
    exec("UPDATE rozerivir.federation_keys SET registration_envelope_text = NULL WHERE key_id = 'exp'");
    // Row hashes are recomputed over what now reads back, the way rows of that older kind hold
    // them.
    for (const auto& listed : list_attestations_for(backend_, "self"))
        exec("UPDATE rozerivir.federation_attestations SET persist_row_hash = $1 WHERE attestation_id = $2",
             {attestation_row_hash(listed), store::PgParam::typed(listed.attestation_id, 2950)});
    stored = lookup_key_record(backend_, "exp");
    // The jsonb-only form no longer matches the written envelope's canonical text.
    EXPECT_NE(json::canonical(stored->registration_envelope), json::canonical(k.registration_envelope));
    exec("UPDATE rozerivir.federation_keys SET persist_row_hash = $1 WHERE key_id = 'exp'",
         {key_record_row_hash(*stored)});
    EXPECT_EQ(put_public_key(backend_, k, std::nullopt, {}), KeyWriteOutcome::Identical);

    events::CaptureSink events;
    // One row scanned, none signed and one failed: uuid_n(1) was completed by the earlier sweep,
    // so only the old-form row is pending.
    EXPECT_EQ(sweep(10).attestations, (SweepCounts{1, 0, 1}));
    ASSERT_TRUE(events.find("sweep: cold_path_pqc_sign failed"));
}

TEST_P(PqcCompletionTest, StartupSweep) {
    put_attestation(backend_, make_attestation(uuid_n(1), "self", "self"), std::nullopt, {});
    events::CaptureSink events;
    // Returns whether a sweep was started. It does not start when the boolean is false, when the
    // signer has no PQC key, or when the signer is null.
    EXPECT_FALSE(start_pqc_sweep_on_init(spawner_of(pool_), backend_, local_, false));
    // std::nullopt in place of the PQC part makes this signer classical only.
    auto classical_only = std::make_shared<LocalSigner>("self", seed_of(7), std::nullopt, nullptr);
    EXPECT_FALSE(start_pqc_sweep_on_init(spawner_of(pool_), backend_, classical_only, true));
    EXPECT_FALSE(start_pqc_sweep_on_init(spawner_of(pool_), backend_, nullptr, true));
    const bool started = start_pqc_sweep_on_init(spawner_of(pool_), backend_, local_, true);
    // With everything in place the sweep starts only on PostgreSQL; on SQLite nothing is spawned
    // and the row stays pending.
    EXPECT_EQ(started, pg());
    pool_.wait_idle();
    auto done = events.find("orvan-persist v0.3.2: cold-path PQC sweep on init complete");
    if (!pg()) {
        EXPECT_FALSE(done);
        EXPECT_FALSE(list_attestations_for(backend_, "self").at(0).pqc_completed_at);
        return;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->level, events::Level::Info);
    // Two rows: the self key row and the one attestation.
    EXPECT_EQ(done->field("scanned"), "2");
    EXPECT_EQ(done->field("signed"), "2");
    EXPECT_EQ(done->field("failed"), "0");
    EXPECT_EQ(done->field("keys_signed"), "1");
    EXPECT_EQ(done->field("attestations_signed"), "1");
    EXPECT_EQ(done->field("revocations_signed"), "0");
    EXPECT_TRUE(list_attestations_for(backend_, "self").at(0).pqc_completed_at);
}

INSTANTIATE_TEST_SUITE_P(Backends, PqcCompletionTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backend_name);

}  // namespace
}  // namespace orvan::federation::testing
