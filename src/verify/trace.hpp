// Trace signature verification: an agent signs each CompleteTrace with its
// Ed25519 key over the one canonical form its trace_schema_version names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <array>
#include <functional>
#include <variant>

#include "ingest/wire.hpp"

namespace orvan::verify {

// Failure of a trace signature check.
class VerifyError {
public:
    enum class Kind : std::uint8_t {
        SignatureMismatch = 0,
        Canonicalization = 1,
        UnknownKey = 2,
        InvalidSignature = 3,
        Internal = 4,
        UnsupportedSchemaVersion = 5,
    };

    static VerifyError signature_mismatch() { return VerifyError(Kind::SignatureMismatch, {}); }
    static VerifyError canonicalization(std::string t) { return VerifyError(Kind::Canonicalization, std::move(t)); }
    static VerifyError unknown_key(std::string key_id) { return VerifyError(Kind::UnknownKey, std::move(key_id)); }
    static VerifyError invalid_signature(std::string t) { return VerifyError(Kind::InvalidSignature, std::move(t)); }
    static VerifyError internal(std::string t) { return VerifyError(Kind::Internal, std::move(t)); }
    static VerifyError unsupported_schema_version(std::string v) {
        return VerifyError(Kind::UnsupportedSchemaVersion, std::move(v));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    // "verify_signature_mismatch" ... "verify_unsupported_schema_version".
    std::string_view token() const noexcept;
    // Display text, e.g. "unknown signing key id: k1".
    std::string to_string() const;

    bool operator==(const VerifyError&) const = default;

private:
    VerifyError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

std::string_view verify_error_token(VerifyError::Kind k) noexcept;

// A 32-byte Ed25519 verifying key as the directory returns it.
using VerifyingKey = std::span<const std::uint8_t, 32>;

// Checks the trace's signature with `key`: decodes the signature (standard
// base64, then URL-safe unpadded, then URL-safe padded), requires 64 bytes,
// builds the canonical form of the trace's schema version (no fallback to
// another form) and verifies by strict Ed25519. Emits the info event
// "federation_canonical_match_total" once per form selected.
std::optional<VerifyError> verify_trace_signature(const ingest::CompleteTrace& trace, VerifyingKey key);

// Lookup of the verifying key of a key id for one backend: the key, nothing
// when no valid row has that id, or the store error's display text.
using TraceKeyLookupResult = std::variant<std::optional<std::array<std::uint8_t, 32>>, std::string>;
using TraceKeyLookup = std::function<TraceKeyLookupResult(std::string_view key_id)>;

// The whole check of one trace against the directory: a failed lookup is
// InvalidSignature "key lookup failed: {}", no key is UnknownKey with the
// key id, otherwise verify_trace_signature. On failure emits the warning
// event "verify_trace rejected" (fields error, kind).
std::optional<VerifyError> verify_trace_with_lookup(const ingest::CompleteTrace& trace,
                                                    const TraceKeyLookup& lookup);

// One trace given as JSON text, checked against the directory: on success
// the trace's trace_schema_version ("2.7.legacy" when the member is absent).
// A text that does not read as a CompleteTrace gives DecodeFailure with the
// message "CompleteTrace JSON decode: {}" (no event); a failed check gives the
// VerifyError (after the "verify_trace rejected" event).
struct TraceDecodeFailure {
    std::string message;
};
using VerifyTraceResult = std::variant<std::string, TraceDecodeFailure, VerifyError>;
VerifyTraceResult verify_trace_from_json(std::string_view complete_trace_json, const TraceKeyLookup& lookup);

}  // namespace orvan::verify
