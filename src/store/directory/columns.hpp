// Column lists of the directory's full-row reads, in record order.
#pragma once

#include <string>
#include <string_view>

namespace orvan::federation::columns {

inline constexpr std::string_view kKey =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, valid_from, "
    "valid_until, registration_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles";

// Attestation and revocation columns after their id column.
inline constexpr std::string_view kAttestationRest =
    "attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash";
inline constexpr std::string_view kRevocationRest =
    "revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, revocation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "persist_row_hash";

// The column list `list` as PostgreSQL reads it: its envelope column
// `envelope` from the text kept beside it (`envelope`_text, where jsonb
// would give the signed envelope back in another text), else from jsonb.
inline std::string pg_read(std::string_view list, std::string_view envelope) {
    const std::size_t at = list.find(envelope);
    const std::string name(envelope);
    return std::string(list.substr(0, at)) + "COALESCE(" + name + "_text::json, " + name + "::json) AS " + name +
           std::string(list.substr(at + envelope.size()));
}

}  // namespace orvan::federation::columns
