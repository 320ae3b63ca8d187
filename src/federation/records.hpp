// Federation directory records: public keys, attestations and revocations,
// their signed envelopes, their JSON forms and the row hash the store puts in
// `persist_row_hash`.
//
//   SignedKeyRecord env = federation::parse_signed_key_record(text);   // json::DecodeError
//   std::string json   = federation::to_json(env.record);
//   std::string hash   = federation::key_record_row_hash(env.record);
//
// Records are plain values; copies are deep.  JSON output is compact, members
// in declaration order, absent optional members left out (never null),
// timestamps as RFC 3339 UTC text ending in "Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace orvan::federation {

// Reads a JSON string holding an RFC 3339 date-time with a zone ("Z", a
// numeric offset or "UTC"; "T", "t" or a blank between date and time) as a
// UTC instant.
struct TimestampDecoder {
    Instant read(json::Source& s) const;
};

struct KeyRecord {
    std::string key_id;
    std::string pubkey_ed25519_base64;
    std::optional<std::string> pubkey_ml_dsa_65_base64;
    std::string algorithm;
    std::string identity_type;
    std::string identity_ref;
    Instant valid_from;
    std::optional<Instant> valid_until;
    json::Value registration_envelope;
    std::string original_content_hash;  // hex text
    std::string scrub_signature_classical;
    std::optional<std::string> scrub_signature_pqc;
    std::string scrub_key_id;
    Instant scrub_timestamp;
    std::optional<Instant> pqc_completed_at;
    std::string persist_row_hash;
    std::vector<std::string> roles;

    void write_json(json::Writer& w) const;
    // Object form, or the member values in declaration order as an array.
    static KeyRecord json_decode(json::Source& s);
    static constexpr std::string_view json_expecting = "struct KeyRecord";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("key_id", &KeyRecord::key_id),
            req("pubkey_ed25519_base64", &KeyRecord::pubkey_ed25519_base64),
            optd("pubkey_ml_dsa_65_base64", &KeyRecord::pubkey_ml_dsa_65_base64),
            req("algorithm", &KeyRecord::algorithm),
            req("identity_type", &KeyRecord::identity_type),
            req("identity_ref", &KeyRecord::identity_ref),
            req("valid_from", &KeyRecord::valid_from, TimestampDecoder{}),
            optd("valid_until", &KeyRecord::valid_until, TimestampDecoder{}),
            req("registration_envelope", &KeyRecord::registration_envelope),
            req("original_content_hash", &KeyRecord::original_content_hash),
            req("scrub_signature_classical", &KeyRecord::scrub_signature_classical),
            optd("scrub_signature_pqc", &KeyRecord::scrub_signature_pqc),
            req("scrub_key_id", &KeyRecord::scrub_key_id),
            req("scrub_timestamp", &KeyRecord::scrub_timestamp, TimestampDecoder{}),
            optd("pqc_completed_at", &KeyRecord::pqc_completed_at, TimestampDecoder{}),
            req("persist_row_hash", &KeyRecord::persist_row_hash),
            def("roles", &KeyRecord::roles, [] { return std::vector<std::string>{}; }),
        };
    }
    bool operator==(const KeyRecord&) const = default;
};

struct Attestation {
    std::string attestation_id;
    std::string attesting_key_id;
    std::string attested_key_id;
    std::string attestation_type;
    std::optional<double> weight;
    Instant asserted_at;
    std::optional<Instant> expires_at;
    json::Value attestation_envelope;
    std::string original_content_hash;
    std::string scrub_signature_classical;
    std::optional<std::string> scrub_signature_pqc;
    std::string scrub_key_id;
    Instant scrub_timestamp;
    std::optional<Instant> pqc_completed_at;
    std::string persist_row_hash;

    void write_json(json::Writer& w) const;
    // Object form, or the member values in declaration order as an array.
    static Attestation json_decode(json::Source& s);
    static constexpr std::string_view json_expecting = "struct Attestation";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("attestation_id", &Attestation::attestation_id),
            req("attesting_key_id", &Attestation::attesting_key_id),
            req("attested_key_id", &Attestation::attested_key_id),
            req("attestation_type", &Attestation::attestation_type),
            optd("weight", &Attestation::weight),
            req("asserted_at", &Attestation::asserted_at, TimestampDecoder{}),
            optd("expires_at", &Attestation::expires_at, TimestampDecoder{}),
            req("attestation_envelope", &Attestation::attestation_envelope),
            req("original_content_hash", &Attestation::original_content_hash),
            req("scrub_signature_classical", &Attestation::scrub_signature_classical),
            optd("scrub_signature_pqc", &Attestation::scrub_signature_pqc),
            req("scrub_key_id", &Attestation::scrub_key_id),
            req("scrub_timestamp", &Attestation::scrub_timestamp, TimestampDecoder{}),
            optd("pqc_completed_at", &Attestation::pqc_completed_at, TimestampDecoder{}),
            req("persist_row_hash", &Attestation::persist_row_hash),
        };
    }
    bool operator==(const Attestation&) const = default;
};

struct Revocation {
    std::string revocation_id;
    std::string revoked_key_id;
    std::string revoking_key_id;
    std::optional<std::string> reason;
    Instant revoked_at;
    Instant effective_at;
    json::Value revocation_envelope;
    std::string original_content_hash;
    std::string scrub_signature_classical;
    std::optional<std::string> scrub_signature_pqc;
    std::string scrub_key_id;
    Instant scrub_timestamp;
    std::optional<Instant> pqc_completed_at;
    std::string persist_row_hash;

    void write_json(json::Writer& w) const;
    // Object form, or the member values in declaration order as an array.
    static Revocation json_decode(json::Source& s);
    static constexpr std::string_view json_expecting = "struct Revocation";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("revocation_id", &Revocation::revocation_id),
            req("revoked_key_id", &Revocation::revoked_key_id),
            req("revoking_key_id", &Revocation::revoking_key_id),
            optd("reason", &Revocation::reason),
            req("revoked_at", &Revocation::revoked_at, TimestampDecoder{}),
            req("effective_at", &Revocation::effective_at, TimestampDecoder{}),
            req("revocation_envelope", &Revocation::revocation_envelope),
            req("original_content_hash", &Revocation::original_content_hash),
            req("scrub_signature_classical", &Revocation::scrub_signature_classical),
            optd("scrub_signature_pqc", &Revocation::scrub_signature_pqc),
            req("scrub_key_id", &Revocation::scrub_key_id),
            req("scrub_timestamp", &Revocation::scrub_timestamp, TimestampDecoder{}),
            optd("pqc_completed_at", &Revocation::pqc_completed_at, TimestampDecoder{}),
            req("persist_row_hash", &Revocation::persist_row_hash),
        };
    }
    bool operator==(const Revocation&) const = default;
};

// The signed envelopes: one member holding the record ({"record": {...}}), or
// a one-element array holding it.  Other members are ignored.
struct SignedKeyRecord {
    KeyRecord record;
    void write_json(json::Writer& w) const;
    static constexpr std::string_view json_expecting = "struct SignedKeyRecord";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{req("record", &SignedKeyRecord::record)};
    }
};
struct SignedAttestation {
    Attestation attestation;
    void write_json(json::Writer& w) const;
    static constexpr std::string_view json_expecting = "struct SignedAttestation";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{req("attestation", &SignedAttestation::attestation)};
    }
};
struct SignedRevocation {
    Revocation revocation;
    void write_json(json::Writer& w) const;
    static constexpr std::string_view json_expecting = "struct SignedRevocation";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{req("revocation", &SignedRevocation::revocation)};
    }
};

// Exactly one JSON value (white space may follow).  Throw json::DecodeError.
SignedKeyRecord parse_signed_key_record(std::string_view text);
SignedAttestation parse_signed_attestation(std::string_view text);
SignedRevocation parse_signed_revocation(std::string_view text);

// Compact JSON of one record / of a list as one array ("[]" when empty).
std::string to_json(const KeyRecord& r);
std::string to_json(const Attestation& r);
std::string to_json(const Revocation& r);
std::string serialize_key_record_list(const std::vector<KeyRecord>& list);
std::string serialize_attestation_list(const std::vector<Attestation>& list);
std::string serialize_revocation_list(const std::vector<Revocation>& list);

// Row hashes: lower-case hex SHA-256 of the canonical bytes of the record's
// JSON object without `persist_row_hash`.  A record that cannot be turned
// into JSON fails with FederationError Backend "serialize for hash: {}".
std::string key_record_row_hash(const KeyRecord& r);
std::string attestation_row_hash(const Attestation& r);
std::string revocation_row_hash(const Revocation& r);

// Hex text of `original_content_hash` to bytes (either letter case; the
// empty text gives no bytes).  Faults "Odd number of digits" and
// "Invalid character {c} at position {i}".
CodecResult<Bytes> hex_decode_content_hash(std::string_view text);

// Lower-case hex SHA-256 of the canonical bytes of a JSON value.
std::string canonical_sha256_hex(const json::Value& value);

// Every timestamp of a record cut to whole microseconds (what PostgreSQL
// keeps), so that the stored row reproduces the row hash computed over it.
void truncate_timestamps(KeyRecord& r);
void truncate_timestamps(Attestation& r);
void truncate_timestamps(Revocation& r);

// An attestation's weight as both backends keep it (NUMERIC and REAL hold no
// negative zero: -0.0 is stored and read back as 0.0), so that the stored
// row reproduces the row hash computed over it.
void drop_zero_sign(Attestation& r);

// An attestation or revocation id as both backends keep it: the lower-case
// hyphenated text of the UUID it spells (32 digits, 36 with hyphens, the
// latter in braces or after "urn:uuid:", either case), so that the stored
// row reproduces the row hash computed over it.  Any other text fails with
// FederationError InvalidArgument "{id_name} is not a valid UUID: {}".
std::string canonical_record_id(std::string_view text, std::string_view id_name);

}  // namespace orvan::federation
