// The federation directory's statements on both backends: key, attestation
// and revocation writes, the reads by id and by reference, the verifying-key
// lookup and key census used by trace verification, the post-quantum
// completion updates and the listings of rows still waiting for them.
//
// Every operation exists once per backend (pg_* over the pool, sqlite_* on
// the store's one connection, holding it for the whole unit of work) and
// fails with a FederationError unless said otherwise.  The dispatchers on
// StoreBackend live in federation/directory.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "federation/records.hpp"
#include "store/backend.hpp"
#include "store/pg.hpp"

namespace orvan::federation {

// Outcome of a key write that did not fail.
enum class KeyWriteOutcome : uint8_t {
    Inserted,   // a new row was stored
    Identical,  // a row with the same key_id and the same row hash was there
};

// One hybrid-pending row as the sweep receives it.  `content_hash` is the
// stored original_content_hash (lower-case hex) where the backend's envelope
// text may differ from what was written (PostgreSQL keeps JSONB, which
// re-renders numbers); the sweep checks the envelope against it.
struct PendingRow {
    std::string id;
    json::Value envelope;
    std::string classical_signature;
    std::optional<std::string> content_hash;
};

// Count of currently valid keys and the first key ids in key_id order.
struct PublicKeySample {
    uint64_t count = 0;
    std::vector<std::string> key_ids;
};

using Ed25519VerifyingKey = std::array<uint8_t, 32>;

// ---- writes (the record's persist_row_hash is computed and replaced) -------

// Row decoders of the three directory tables, selected with their record
// columns (a result without `roles` reads as no roles). A column that cannot be
// read fails with FederationError Backend "decode column {}: {}".
KeyRecord pg_row_to_key_record(const store::PgRow& row);
Attestation pg_row_to_attestation(const store::PgRow& row);
Revocation pg_row_to_revocation(const store::PgRow& row);

KeyWriteOutcome pg_put_public_key(const store::PgStore& store, KeyRecord& record);
KeyWriteOutcome sqlite_put_public_key(const store::SqliteStore& store, KeyRecord& record);
void pg_put_attestation(const store::PgStore& store, Attestation& record);
void sqlite_put_attestation(const store::SqliteStore& store, Attestation& record);
void pg_put_revocation(const store::PgStore& store, Revocation& record);
void sqlite_put_revocation(const store::SqliteStore& store, Revocation& record);

// ---- reads -----------------------------------------------------------------

std::optional<KeyRecord> pg_lookup_key_record(const store::PgStore& store, const std::string& key_id);
std::optional<KeyRecord> sqlite_lookup_key_record(const store::SqliteStore& store, const std::string& key_id);
std::vector<KeyRecord> pg_lookup_keys_for_identity(const store::PgStore& store, const std::string& identity_ref);
std::vector<KeyRecord> sqlite_lookup_keys_for_identity(const store::SqliteStore& store,
                                                       const std::string& identity_ref);
std::vector<Attestation> pg_list_attestations_for(const store::PgStore& store, const std::string& attested_key_id);
std::vector<Attestation> sqlite_list_attestations_for(const store::SqliteStore& store,
                                                      const std::string& attested_key_id);
std::vector<Attestation> pg_list_attestations_by(const store::PgStore& store, const std::string& attesting_key_id);
std::vector<Attestation> sqlite_list_attestations_by(const store::SqliteStore& store,
                                                     const std::string& attesting_key_id);
std::vector<Revocation> pg_revocations_for(const store::PgStore& store, const std::string& revoked_key_id);
std::vector<Revocation> sqlite_revocations_for(const store::SqliteStore& store, const std::string& revoked_key_id);

// The Ed25519 key of a key row that is still valid (valid_until NULL or in
// the future), or nothing.  Fails with StoreError Backend:
// "lookup_public_key: {}", "public_key_base64 decode: {}",
// "public_key_base64 wrong length: got {}, expected 32", "public_key parse: {}".
std::optional<Ed25519VerifyingKey> pg_lookup_verifying_key(const store::PgStore& store, const std::string& key_id);
std::optional<Ed25519VerifyingKey> sqlite_lookup_verifying_key(const store::SqliteStore& store,
                                                               const std::string& key_id);

// Key census (StoreError Backend "count_public_keys: {}" /
// "sample_public_keys: {}").
PublicKeySample pg_sample_public_keys(const store::PgStore& store, uint64_t n);
PublicKeySample sqlite_sample_public_keys(const store::SqliteStore& store, uint64_t n);

// ---- post-quantum completion ------------------------------------------------

void pg_attach_key_pqc_signature(const store::PgStore& store, const std::string& key_id,
                                 const std::string& pubkey_ml_dsa_65_base64, const std::string& scrub_signature_pqc);
void sqlite_attach_key_pqc_signature(const store::SqliteStore& store, const std::string& key_id,
                                     const std::string& pubkey_ml_dsa_65_base64,
                                     const std::string& scrub_signature_pqc);
void pg_attach_attestation_pqc_signature(const store::PgStore& store, const std::string& attestation_id,
                                         const std::string& scrub_signature_pqc);
void sqlite_attach_attestation_pqc_signature(const store::SqliteStore& store, const std::string& attestation_id,
                                             const std::string& scrub_signature_pqc);
void pg_attach_revocation_pqc_signature(const store::PgStore& store, const std::string& revocation_id,
                                        const std::string& scrub_signature_pqc);
void sqlite_attach_revocation_pqc_signature(const store::SqliteStore& store, const std::string& revocation_id,
                                            const std::string& scrub_signature_pqc);

// The engine's own key row: its key id and its Ed25519 public key as the
// engine writes it (standard base64).
struct OwnKeyRow {
    std::string key_id;
    std::string pubkey_ed25519_base64;
};

// Pending listings, oldest first, at most `batch` rows.  The key listing
// only lists the row of `own` when one is given: the row under its key id
// that holds its public key, never another agent's key stored under that id.
std::vector<PendingRow> pg_list_hybrid_pending_keys(const store::PgStore& store, int64_t batch,
                                                    const std::optional<OwnKeyRow>& own);
std::vector<PendingRow> sqlite_list_hybrid_pending_keys(const store::SqliteStore& store, int64_t batch,
                                                        const std::optional<OwnKeyRow>& own);
std::vector<PendingRow> pg_list_hybrid_pending_attestations(const store::PgStore& store, int64_t batch);
std::vector<PendingRow> sqlite_list_hybrid_pending_attestations(const store::SqliteStore& store, int64_t batch);
std::vector<PendingRow> pg_list_hybrid_pending_revocations(const store::PgStore& store, int64_t batch);
std::vector<PendingRow> sqlite_list_hybrid_pending_revocations(const store::SqliteStore& store, int64_t batch);

}  // namespace orvan::federation
