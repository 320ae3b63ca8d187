/*
 * Turns audit entries to and from JSON, builds their canonical form, and derives the two things
 * the chain needs from it. The entry hash is SHA-256 over a preimage with entry_hash and signature
 * emptied. The actor's hybrid signature is checked over the canonical bytes with entry_hash kept.
 * entry_value is the one builder both paths share, so the hash and the signature cover the same
 * twelve members. The file also names trust purposes and decodes trust-grant payloads.
 */
#include "audit/entry.hpp"

#include "core/codec.hpp"
#include "crypto/primitives.hpp"
#include "verify/canonical.hpp"
#include "verify/hybrid.hpp"

namespace orvan::audit {

// Reads a member as base64 text. A decode error is handed to the source's fail with the decoder's
// message, so it is reported against the member being read.
Bytes Base64Member::read(json::Source& s) const {
    std::string_view text = s.read_string("a base64 string");
    auto r = base64_decode(text);
    if (!r.ok()) s.fail(r.error());
    return r.value();
}

void AuditEntry::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("entry_id", entry_id);
    w.member("sequence_number", sequence_number);
    w.member("tenant_id", tenant_id);
    w.member("actor_id", actor_id);
    w.member("action_type", action_type);
    w.member("subject_kind", subject_kind);
    w.member("subject_id", subject_id);
    w.key("payload").value(payload);
    w.member("prev_hash", base64_encode(prev_hash));
    w.member("entry_hash", base64_encode(entry_hash));
    w.member("recorded_at", recorded_at.to_rfc3339());
    w.member("signature", signature);
    w.end_object();
}

std::string serialize_audit_entry(const AuditEntry& e) { return json::to_json(e); }

AuditEntry deserialize_audit_entry(std::string_view text) { return json::decode<AuditEntry>(text); }

// Builds the twelve-member object that both the hash path and the signature path canonicalise.
// With time_as_sent, recorded_at keeps the spelling it arrived with. When no arrival text was
// kept, it falls back to the engine's RFC 3339 form, so an entry built in code hashes the same
// either way.
static json::Value entry_value(const AuditEntry& e, bool time_as_sent = false) {
    json::Object o;
    o.reserve(12);
    o.append("entry_id", json::Value(e.entry_id));
    o.append("sequence_number", json::Value::from_i64(e.sequence_number));
    o.append("tenant_id", json::Value(e.tenant_id));
    o.append("actor_id", json::Value(e.actor_id));
    o.append("action_type", json::Value(e.action_type));
    o.append("subject_kind", json::Value(e.subject_kind));
    o.append("subject_id", json::Value(e.subject_id));
    o.append("payload", e.payload);
    o.append("prev_hash", json::Value(base64_encode(e.prev_hash)));
    o.append("entry_hash", json::Value(base64_encode(e.entry_hash)));
    o.append("recorded_at", json::Value(time_as_sent && !e.recorded_at.text.empty() ? e.recorded_at.text
                                                                                    : e.recorded_at.to_rfc3339()));
    o.append("signature", json::Value(e.signature));
    o.normalize();
    return json::Value(std::move(o));
}

std::string audit_entry_canonical_bytes(const AuditEntry& e) {
    return verify::canonicalize_envelope_for_signing(entry_value(e));
}

std::string audit_entry_hash_preimage(const AuditEntry& e) {
    // Works on a copy so the caller's entry keeps its hash and signature. Both are emptied so that
    // neither can feed into its own hash.
    AuditEntry copy = e;
    copy.entry_hash.clear();
    copy.signature.clear();
    return audit_entry_canonical_bytes(copy);
}

std::array<std::uint8_t, 32> compute_entry_hash_time_as_sent(const AuditEntry& e) {
    AuditEntry copy = e;
    copy.entry_hash.clear();
    copy.signature.clear();
    // Same preimage as audit_entry_hash_preimage, except that recorded_at is taken as sent; the
    // two hashes differ only when the arrival text spells the time differently.
    const std::string pre = verify::canonicalize_envelope_for_signing(entry_value(copy, true));
    return crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(pre.data()), pre.size()));
}

std::array<std::uint8_t, 32> compute_entry_hash(const AuditEntry& e) {
    const std::string pre = audit_entry_hash_preimage(e);
    return crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(pre.data()), pre.size()));
}

void verify_entry_signature(const AuditEntry& e) {
    // Presence of the signature and the actor is checked before any canonicalising. The signed
    // bytes keep entry_hash in place, so an entry_hash changed after signing fails this check.
    if (e.signature.empty()) throw AuditError::signature("signature missing");
    if (e.actor_id.empty()) throw AuditError::invalid_argument("actor_id missing");
    const std::string bytes = audit_entry_canonical_bytes(e);
    auto r = verify::verify_hybrid_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                         e.signature, std::nullopt, e.actor_id, std::nullopt,
                                         verify::HybridPolicy::ed25519_fallback(), std::nullopt);
    if (auto* err = std::get_if<verify::HybridVerifyError>(&r)) throw AuditError::signature(err->to_string());
}

std::string payload_json_bytes(const json::Value& payload) { return json::to_compact(payload); }

std::string_view trust_purpose_name(TrustPurpose p) noexcept {
    switch (p) {
        case TrustPurpose::Technical: return "technical";
        case TrustPurpose::Deferral: return "deferral";
        case TrustPurpose::Contribution: return "contribution";
        case TrustPurpose::Service: return "service";
    }
    // Reached only for a value outside the four named enumerators, which then reads as technical.
    return "technical";
}

TrustGrantPayload trust_grant_payload_from_value(const json::Value& payload) {
    return json::decode<TrustGrantPayload>(payload);
}

}  // namespace orvan::audit
