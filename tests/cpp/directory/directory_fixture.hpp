// Shared fixture of the directory tests: a migrated store on either backend
// (an SQLite file, or a fresh PostgreSQL database when ORVAN_TEST_PG_DSN is
// set), and builders of records carrying real Ed25519 scrub signatures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/codec.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"
#include "federation/directory.hpp"
#include "keyring/mldsa65_signer.hpp"
#include "signing/local_signer.hpp"
#include "store/sqlite.hpp"
#include "../store/pg_test_support.hpp"

namespace orvan::federation::testing {

enum class Backend { Sqlite, Postgres };

// Gives the name suffix for each parameterized instance.
inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Fills a seed with byte b, so the same b always gives the same key pair and tests can name keys
// by their seed byte.
inline crypto::Ed25519Seed seed_of(uint8_t b) {
    crypto::Ed25519Seed s{};
    s.fill(b);
    return s;
}

// A signed record builder: envelope, its content hash and an Ed25519
// signature over its canonical bytes by `signer_seed`.
struct Signed {
    json::Value envelope;
    std::string content_hash;
    std::string signature_b64;
};
// The signature is made over the envelope's canonical JSON text, and the hash comes from
// canonical_sha256_hex, so both follow canonical form rather than the source text.
inline Signed sign_envelope(const json::Value& envelope, uint8_t signer_seed) {
    const std::string bytes = json::canonical(envelope);
    auto sig = crypto::ed25519_sign(seed_of(signer_seed), crypto::bytes_of(bytes));
    return {envelope, canonical_sha256_hex(envelope), base64_encode(std::span<const uint8_t>(sig))};
}

// Expects valid RFC 3339 text, since the parse result is dereferenced directly.
inline Instant at(const char* text) { return *parse_rfc3339(text); }

// The registration envelope is signed with the same seed as the public key. An empty scrub_key_id
// falls back to key_id, which makes the key scrubbed by itself, and scrub_timestamp equals
// valid_from.
inline KeyRecord make_key(const std::string& key_id, uint8_t seed, const std::string& scrub_key_id = "",
                          const char* valid_from = "2025-03-01T12:00:00Z") {
    KeyRecord k;
    k.key_id = key_id;
    auto pk = crypto::ed25519_public_from_seed(seed_of(seed));
    k.pubkey_ed25519_base64 = base64_encode(std::span<const uint8_t>(pk));
    k.algorithm = "hybrid";
    k.identity_type = "agent";
    k.identity_ref = "ref-" + key_id;
    k.valid_from = at(valid_from);
    Signed s = sign_envelope(json::parse(R"({"kind":"registration","key":")" + key_id + R"(","n":1.50})"), seed);
    k.registration_envelope = s.envelope;
    k.original_content_hash = s.content_hash;
    k.scrub_signature_classical = s.signature_b64;
    k.scrub_key_id = scrub_key_id.empty() ? key_id : scrub_key_id;
    k.scrub_timestamp = k.valid_from;
    k.persist_row_hash = "anything";
    return k;
}

inline Attestation make_attestation(const std::string& id, const std::string& by, const std::string& about,
                                    const char* asserted_at = "2025-03-01T10:00:00Z") {
    Attestation a;
    a.attestation_id = id;
    a.attesting_key_id = by;
    a.attested_key_id = about;
    a.attestation_type = "vouches_for";
    a.asserted_at = at(asserted_at);
    // The envelope is always signed with seed 1, whatever key by names.
    Signed s = sign_envelope(json::parse(R"({"about":")" + about + R"(","type":"vouches_for"})"), 1);
    a.attestation_envelope = s.envelope;
    a.original_content_hash = s.content_hash;
    a.scrub_signature_classical = s.signature_b64;
    a.scrub_key_id = by;
    a.scrub_timestamp = a.asserted_at;
    return a;
}

inline Revocation make_revocation(const std::string& id, const std::string& revoked, const std::string& by,
                                  const char* effective_at = "2025-03-01T10:00:00Z") {
    Revocation r;
    r.revocation_id = id;
    r.revoked_key_id = revoked;
    r.revoking_key_id = by;
    // revoked_at is fixed one hour before the default effective_at.
    r.revoked_at = at("2025-03-01T09:00:00Z");
    r.effective_at = at(effective_at);
    Signed s = sign_envelope(json::parse(R"({"revoked":")" + revoked + R"("})"), 1);
    r.revocation_envelope = s.envelope;
    r.original_content_hash = s.content_hash;
    r.scrub_signature_classical = s.signature_b64;
    r.scrub_key_id = by;
    r.scrub_timestamp = r.revoked_at;
    return r;
}

// UUID texts for ids (valid on both backends).
inline std::string uuid_n(int n) {
    char buf[40];
    // Pads n to a 12-digit tail; for example uuid_n(42) gives
    // 00000000-0000-4000-8000-000000000042.
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// The engine's local identity with an ML-DSA-65 key.
inline std::shared_ptr<const LocalSigner> local_identity(const std::string& key_id, uint8_t seed = 7) {
    std::array<uint8_t, 32> pqc_seed{};
    // The ML-DSA-65 seed is filled with seed + 1, so it differs from the Ed25519 seed, which
    // seed_of fills with seed itself.
    pqc_seed.fill(static_cast<uint8_t>(seed + 1));
    auto kp = crypto::mldsa65_keypair_from_seed(pqc_seed);
    auto signer = std::make_shared<keyring::MlDsa65SoftwareSigner>("pqc", std::move(kp).value(), std::nullopt);
    return std::make_shared<LocalSigner>(key_id, seed_of(seed), std::string("pqc"), signer);
}

class DirectoryTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // A PostgreSQL run is skipped when no admin DSN is configured, and otherwise gets a fresh
        // database.
        if (GetParam() == Backend::Postgres) {
            if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set";
            pg_db_ = std::make_unique<store::testing::FreshPgDatabase>();
            pg_ = store::open_postgres_store(pg_db_->dsn());
            backend_ = pg_;
        } else {
            // The counter is shared by all instances, so SQLite runs in one process each get their
            // own directory; getpid keeps separate processes apart.
            static std::atomic<int> counter{0};
            dir_ = std::filesystem::temp_directory_path() /
                   ("orvan_directory_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
            std::filesystem::create_directories(dir_);
            lite_ = store::open_sqlite_store("sqlite:///" + (dir_ / "dir.db").string(), false);
            backend_ = lite_;
        }
    }
    // Shuts the pool down first, then drops the backend handle before the owning pointers and the
    // PostgreSQL store before its database. dir_ is set only on SQLite runs, so the directory is
    // removed only for those.
    void TearDown() override {
        pool_.shutdown();
        backend_ = {};
        pg_.reset();
        lite_.reset();
        pg_db_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool pg() const { return GetParam() == Backend::Postgres; }

    // Stores a self-signed key.
    KeyRecord put_key(const std::string& key_id, uint8_t seed = 1, const char* valid_from = "2025-03-01T12:00:00Z") {
        KeyRecord k = make_key(key_id, seed, "", valid_from);
        put_public_key(backend_, k, std::nullopt, {});
        return k;
    }

    TaskPool pool_{2};
    store::StoreBackend backend_;
    std::shared_ptr<store::PgStore> pg_;
    std::shared_ptr<store::SqliteStore> lite_;
    std::unique_ptr<store::testing::FreshPgDatabase> pg_db_;
    std::filesystem::path dir_;
};

// The error a call throws, as its kind and display text.
template <class F>
std::pair<FederationError::Kind, std::string> federation_failure(F&& f) {
    try {
        f();
    } catch (const FederationError& e) {
        return {e.kind(), e.display()};
    }
    ADD_FAILURE() << "no FederationError thrown";
    return {FederationError::Kind::Backend, ""};
}

}  // namespace orvan::federation::testing
