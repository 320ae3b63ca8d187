// Audit entries: one signed link of a tenant's hash chain.
//
// entry_hash = SHA-256 of the entry's canonical bytes with entry_hash emptied
// (the hash preimage); the actor's Ed25519 signature covers the canonical
// bytes with entry_hash in place (the signature preimage). Canonical bytes
// never include the "signature" member.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/signed_fields.hpp"
#include "core/time.hpp"
#include "signing/records.hpp"

namespace orvan::audit {

using Bytes = std::vector<std::uint8_t>;

// Standard padded base64 text <-> bytes for record members (strict reading).
struct Base64Member {
    Bytes read(json::Source& s) const;
};

struct AuditEntry {
    std::string entry_id;
    std::int64_t sequence_number = 0;
    std::string tenant_id;
    std::string actor_id;  // base64 Ed25519 public key
    std::string action_type;
    std::string subject_kind;
    std::string subject_id;
    json::Value payload;
    Bytes prev_hash;
    Bytes entry_hash;
    SignedTime recorded_at;  // its text as it arrived kept (see core/signed_fields.hpp)
    std::string signature;  // base64 Ed25519 signature
    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;

    static constexpr std::string_view json_expecting = "struct AuditEntry";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("entry_id", &AuditEntry::entry_id),
            req("sequence_number", &AuditEntry::sequence_number),
            req("tenant_id", &AuditEntry::tenant_id),
            req("actor_id", &AuditEntry::actor_id),
            req("action_type", &AuditEntry::action_type),
            req("subject_kind", &AuditEntry::subject_kind),
            req("subject_id", &AuditEntry::subject_id),
            req("payload", &AuditEntry::payload),
            req("prev_hash", &AuditEntry::prev_hash, Base64Member{}),
            req("entry_hash", &AuditEntry::entry_hash, Base64Member{}),
            req("recorded_at", &AuditEntry::recorded_at, SignedTimeReader<parse_rfc3339_relaxed>{}),
            req("signature", &AuditEntry::signature),
        };
    }
    // Compact JSON, the twelve members in declaration order.
    void write_json(json::Writer& w) const;
};

// Compact JSON text of an entry.
std::string serialize_audit_entry(const AuditEntry& e);
// Reads an entry from JSON text (or bytes). Throws json::DecodeError.
AuditEntry deserialize_audit_entry(std::string_view text);

// Canonical bytes (sorted members, ASCII escapes, no "signature").
std::string audit_entry_canonical_bytes(const AuditEntry& e);
// The hash preimage: canonical bytes with entry_hash empty.
std::string audit_entry_hash_preimage(const AuditEntry& e);
std::array<std::uint8_t, 32> compute_entry_hash(const AuditEntry& e);
// The same with recorded_at written as it arrived (recorded_at.text), not as
// the engine writes it: what a caller hashed who wrote another spelling.
std::array<std::uint8_t, 32> compute_entry_hash_time_as_sent(const AuditEntry& e);
// Checks the actor's Ed25519 signature over the signature preimage.
// Throws AuditError (signature, or invalid_argument for a missing actor).
void verify_entry_signature(const AuditEntry& e);

// Compact payload text (name order, raw UTF-8).
std::string payload_json_bytes(const json::Value& payload);

enum class TrustPurpose : std::uint8_t { Technical, Deferral, Contribution, Service };
std::string_view trust_purpose_name(TrustPurpose p) noexcept;

struct TrustGrantPayload {
    std::string grantee_key;
    TrustPurpose purpose = TrustPurpose::Technical;
    std::string scope;
    std::optional<Instant> expires_at;
    std::string rationale;

    static constexpr std::string_view json_expecting = "struct TrustGrantPayload";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("grantee_key", &TrustGrantPayload::grantee_key),
            req("purpose", &TrustGrantPayload::purpose),
            req("scope", &TrustGrantPayload::scope),
            opt("expires_at", &TrustGrantPayload::expires_at, Rfc3339Member{}),
            req("rationale", &TrustGrantPayload::rationale),
        };
    }
};

// Throws json::DecodeError.
TrustGrantPayload trust_grant_payload_from_value(const json::Value& payload);

}  // namespace orvan::audit

namespace orvan::json {
template <>
struct EnumTraits<audit::TrustPurpose> {
    static constexpr EnumItem<audit::TrustPurpose> items[] = {
        {"technical", audit::TrustPurpose::Technical},
        {"deferral", audit::TrustPurpose::Deferral},
        {"contribution", audit::TrustPurpose::Contribution},
        {"service", audit::TrustPurpose::Service},
    };
};
}  // namespace orvan::json
