/*
 * Decodes, serializes and hashes the three directory row kinds (key records, attestations and
 * revocations), and normalizes them before they are stored. Each record decodes from either a JSON
 * object or a positional array, and writes itself member by member as an object. A row hash comes
 * from serializing the record, parsing that text back, dropping persist_row_hash and taking the
 * SHA-256 of the canonical JSON. Truncating timestamps, normalizing the sign of a zero weight and
 * putting ids into canonical form are separate helpers that callers apply to a record.
 */
#include "federation/records.hpp"

#include <exception>

#include "core/errors.hpp"
#include "crypto/primitives.hpp"

namespace orvan::federation {

// Reads a string and parses it with the relaxed RFC 3339 parser; a parse failure is passed to the
// source's fail together with the parser's own message.
Instant TimestampDecoder::read(json::Source& s) const {
    const std::string text(s.read_string("an RFC 3339 date-time string"));
    TimeParseResult r = parse_rfc3339_relaxed(text);
    if (!r) s.fail(r.message());
    return *r;
}

namespace {

// Positional form of a record: the member values in declaration order.  A
// required member missing at the end of the array is reported with its own
// position, so optional members that were left out before it count too.
template <class Rec>
Rec decode_positional(json::Source& s) {
    constexpr std::string_view expecting = Rec::json_expecting;
    const auto fs = Rec::json_fields();
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fs)>>;
    Rec out{};
    s.visit_array([&] {
        std::size_t position = 0;
        // Once one element is missing, ended stays true, so no later field reads from the array
        // again and each of them takes its default or fails.
        bool ended = false;
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (!ended && s.next_element()) {
                         json::detail::read_field(s, out, f);
                     } else {
                         ended = true;
                         // Example: fields (a required, b optional, c required) decoded from [x].
                         // a reads x, b finds the end and takes its default, and c is required at
                         // position 2, so the error reports length 2 against an expected count of
                         // 3.
                         if (f.kind == json::FieldKind::Required)
                             throw json::DecodeError(
                                 json::msg::invalid_length(position, json::msg::count_text(expecting, N)));
                         json::detail::apply_default(out, f);
                     }
                     // position advances for every field, defaulted ones included, so the length
                     // in an error equals the index of the failing field.
                     ++position;
                 }()),
                 ...);
            },
            fs);
    });
    return out;
}

template <class Rec>
Rec decode_any_form(json::Source& s) {
    // The type is peeked, not consumed, so the chosen decoder still sees the whole value; anything
    // other than an array goes to the generic record decoder.
    if (s.peek() == json::Type::Array) return decode_positional<Rec>(s);
    return json::decode_record<Rec>(s);
}

// Timestamps are written as RFC 3339 strings. An absent optional time is left out entirely rather
// than written as null.
void write_time(json::Writer& w, std::string_view name, const Instant& t) { w.key(name).string(t.to_rfc3339()); }
void write_time_if(json::Writer& w, std::string_view name, const std::optional<Instant>& t) {
    if (t) write_time(w, name, *t);
}

template <class T>
std::string list_json(const std::vector<T>& list) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_array();
    // Each element writes its own object, so an empty list serializes as "[]".
    for (const auto& r : list) r.write_json(w);
    w.end_array();
    return out;
}

// The round trip through JSON text means the hash covers exactly what to_json emits.
// persist_row_hash is erased first, so the stored hash does not cover itself and the same record
// hashes alike whether or not that field is filled.
template <class T>
std::string row_hash(const T& r) {
    json::Value v;
    try {
        v = json::parse(json::to_json(r));
    } catch (const std::exception& e) {
        // A serialization or parse failure surfaces as a backend FederationError that carries the
        // original message.
        throw FederationError::backend("serialize for hash: " + std::string(e.what()));
    }
    // as_object relies on the record serializing to an object, which each write_json here does.
    v.as_object().erase("persist_row_hash");
    return canonical_sha256_hex(v);
}

std::optional<Instant> truncated(const std::optional<Instant>& t) {
    return t ? std::optional<Instant>(t->truncate_to_micros()) : std::nullopt;
}

}  // namespace

KeyRecord KeyRecord::json_decode(json::Source& s) { return decode_any_form<KeyRecord>(s); }
Attestation Attestation::json_decode(json::Source& s) { return decode_any_form<Attestation>(s); }
Revocation Revocation::json_decode(json::Source& s) { return decode_any_form<Revocation>(s); }

// member_if leaves out an absent optional string, so a row without a post-quantum half carries no
// pubkey_ml_dsa_65_base64 or scrub_signature_pqc member.
void KeyRecord::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("key_id", key_id);
    w.member("pubkey_ed25519_base64", pubkey_ed25519_base64);
    w.member_if("pubkey_ml_dsa_65_base64", pubkey_ml_dsa_65_base64);
    w.member("algorithm", algorithm);
    w.member("identity_type", identity_type);
    w.member("identity_ref", identity_ref);
    write_time(w, "valid_from", valid_from);
    write_time_if(w, "valid_until", valid_until);
    w.key("registration_envelope").value(registration_envelope);
    w.member("original_content_hash", original_content_hash);
    w.member("scrub_signature_classical", scrub_signature_classical);
    w.member_if("scrub_signature_pqc", scrub_signature_pqc);
    w.member("scrub_key_id", scrub_key_id);
    write_time(w, "scrub_timestamp", scrub_timestamp);
    write_time_if(w, "pqc_completed_at", pqc_completed_at);
    w.member("persist_row_hash", persist_row_hash);
    w.member("roles", roles);
    w.end_object();
}

void Attestation::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("attestation_id", attestation_id);
    w.member("attesting_key_id", attesting_key_id);
    w.member("attested_key_id", attested_key_id);
    w.member("attestation_type", attestation_type);
    // weight is written as a float only when present; otherwise the key is left out.
    if (weight) w.key("weight").f64(*weight);
    write_time(w, "asserted_at", asserted_at);
    write_time_if(w, "expires_at", expires_at);
    w.key("attestation_envelope").value(attestation_envelope);
    w.member("original_content_hash", original_content_hash);
    w.member("scrub_signature_classical", scrub_signature_classical);
    w.member_if("scrub_signature_pqc", scrub_signature_pqc);
    w.member("scrub_key_id", scrub_key_id);
    write_time(w, "scrub_timestamp", scrub_timestamp);
    write_time_if(w, "pqc_completed_at", pqc_completed_at);
    w.member("persist_row_hash", persist_row_hash);
    w.end_object();
}

void Revocation::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("revocation_id", revocation_id);
    w.member("revoked_key_id", revoked_key_id);
    w.member("revoking_key_id", revoking_key_id);
    w.member_if("reason", reason);
    write_time(w, "revoked_at", revoked_at);
    write_time(w, "effective_at", effective_at);
    w.key("revocation_envelope").value(revocation_envelope);
    w.member("original_content_hash", original_content_hash);
    w.member("scrub_signature_classical", scrub_signature_classical);
    w.member_if("scrub_signature_pqc", scrub_signature_pqc);
    w.member("scrub_key_id", scrub_key_id);
    write_time(w, "scrub_timestamp", scrub_timestamp);
    write_time_if(w, "pqc_completed_at", pqc_completed_at);
    w.member("persist_row_hash", persist_row_hash);
    w.end_object();
}

// The signed wrappers emit only their inner record under a single key.
void SignedKeyRecord::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("record");
    record.write_json(w);
    w.end_object();
}
void SignedAttestation::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("attestation");
    attestation.write_json(w);
    w.end_object();
}
void SignedRevocation::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("revocation");
    revocation.write_json(w);
    w.end_object();
}

SignedKeyRecord parse_signed_key_record(std::string_view text) { return json::decode<SignedKeyRecord>(text); }
SignedAttestation parse_signed_attestation(std::string_view text) { return json::decode<SignedAttestation>(text); }
SignedRevocation parse_signed_revocation(std::string_view text) { return json::decode<SignedRevocation>(text); }

std::string to_json(const KeyRecord& r) { return json::to_json(r); }
std::string to_json(const Attestation& r) { return json::to_json(r); }
std::string to_json(const Revocation& r) { return json::to_json(r); }
std::string serialize_key_record_list(const std::vector<KeyRecord>& list) { return list_json(list); }
std::string serialize_attestation_list(const std::vector<Attestation>& list) { return list_json(list); }
std::string serialize_revocation_list(const std::vector<Revocation>& list) { return list_json(list); }

std::string key_record_row_hash(const KeyRecord& r) { return row_hash(r); }
std::string attestation_row_hash(const Attestation& r) { return row_hash(r); }
std::string revocation_row_hash(const Revocation& r) { return row_hash(r); }

// Returns the decode result rather than throwing, so callers decide how to report a bad hash.
CodecResult<Bytes> hex_decode_content_hash(std::string_view text) { return hex_decode(text); }

// Hashes the canonical text of the value, not whatever text it was parsed from, and returns
// lowercase or uppercase hex as crypto::to_hex gives it.
std::string canonical_sha256_hex(const json::Value& value) {
    const std::string bytes = json::canonical(value);
    return crypto::to_hex(crypto::sha256(crypto::bytes_of(bytes)));
}

// Every timestamp of the row is cut to whole microseconds, for example 12:00:00.1234567 becomes
// 12:00:00.123456; absent optional times stay absent.
void truncate_timestamps(KeyRecord& r) {
    r.valid_from = r.valid_from.truncate_to_micros();
    r.valid_until = truncated(r.valid_until);
    r.scrub_timestamp = r.scrub_timestamp.truncate_to_micros();
    r.pqc_completed_at = truncated(r.pqc_completed_at);
}
void truncate_timestamps(Attestation& r) {
    r.asserted_at = r.asserted_at.truncate_to_micros();
    r.expires_at = truncated(r.expires_at);
    r.scrub_timestamp = r.scrub_timestamp.truncate_to_micros();
    r.pqc_completed_at = truncated(r.pqc_completed_at);
}
void truncate_timestamps(Revocation& r) {
    r.revoked_at = r.revoked_at.truncate_to_micros();
    r.effective_at = r.effective_at.truncate_to_micros();
    r.scrub_timestamp = r.scrub_timestamp.truncate_to_micros();
    r.pqc_completed_at = truncated(r.pqc_completed_at);
}

// -0.0 == 0.0 is true, so this replaces a negative zero with positive zero, and both weights then
// serialize and hash the same way.
void drop_zero_sign(Attestation& r) {
    if (r.weight && *r.weight == 0.0) r.weight = 0.0;
}

// Parses the text as a UUID and returns the form Uuid::to_string gives, so different spellings of
// one UUID become one id; a bad value throws invalid_argument prefixed with id_name, e.g.
// "revocation_id is not a valid UUID: …".
std::string canonical_record_id(std::string_view text, std::string_view id_name) {
    auto uuid = Uuid::parse(text);
    if (!uuid)
        throw FederationError::invalid_argument(std::string(id_name) + " is not a valid UUID: " + uuid.error());
    return uuid->to_string();
}

}  // namespace orvan::federation
