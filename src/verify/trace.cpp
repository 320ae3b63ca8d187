/*
 * Checks the Ed25519 signature on a CompleteTrace in three layers. verify_trace_from_json decodes
 * the JSON text. verify_trace_with_lookup resolves the signer's key id through the caller's lookup
 * and emits one warning for any rejection. verify_trace_signature decodes the signature, picks the
 * canonical form from the schema version and runs strict Ed25519. Error kinds map to stable tokens
 * through a table indexed by the enum value, and to display text through VerifyError::to_string.
 * JSON decode errors are caught and returned as a TraceDecodeFailure value.
 */
#include "verify/trace.hpp"

#include "core/codec.hpp"
#include "core/events.hpp"
#include "crypto/ed25519.hpp"
#include "verify/canonical.hpp"

namespace orvan::verify {

namespace {

// Ordered to match VerifyError::Kind's values 0..5. verify_error_token indexes this array
// directly, so adding or reordering a kind needs the same change here.
constexpr std::string_view kTokens[] = {
    "verify_signature_mismatch",  "verify_canonicalization_internal", "verify_unknown_key",
    "verify_invalid_signature",   "verify_internal",                  "verify_unsupported_schema_version",
};

// Length of a raw Ed25519 signature. A decoded signature of any other length is refused before any
// canonical bytes are built.
constexpr std::size_t kSignatureBytes = 64;

}  // namespace

// There is no bounds check, so the Kind must be one of the six enumerators; its numeric value is
// the array index.
std::string_view verify_error_token(VerifyError::Kind k) noexcept { return kTokens[static_cast<std::size_t>(k)]; }

std::string_view VerifyError::token() const noexcept { return verify_error_token(kind_); }

// Each kind except SignatureMismatch appends its detail after a fixed prefix, e.g. UnknownKey with
// detail "k1" gives "unknown signing key id: k1".
std::string VerifyError::to_string() const {
    switch (kind_) {
        case Kind::SignatureMismatch: return "signature mismatch";
        case Kind::Canonicalization: return "canonicalization byte-equivalence violated: " + detail_;
        case Kind::UnknownKey: return "unknown signing key id: " + detail_;
        case Kind::InvalidSignature: return "invalid signature encoding: " + detail_;
        case Kind::Internal: return "internal: " + detail_;
        case Kind::UnsupportedSchemaVersion: return "unsupported schema version for verify dispatch: " + detail_;
    }
    // Reached only for a Kind value outside the enumerators, which gives empty text.
    return {};
}

std::optional<VerifyError> verify_trace_signature(const ingest::CompleteTrace& trace, VerifyingKey key) {
    // 1. Standard padded, then URL-safe unpadded, then URL-safe padded; the
    //    last decoder's fault when none accepts the text.
    auto decoded = base64_decode_any_alphabet(trace.signature);
    // The decoder's error text becomes the InvalidSignature detail.
    if (!decoded.ok()) return VerifyError::invalid_signature(decoded.error());
    const Bytes& sig = decoded.value();

    // 2. Exactly one Ed25519 signature.
    if (sig.size() != kSignatureBytes)
        return VerifyError::invalid_signature("expected " + std::to_string(kSignatureBytes) + "-byte signature, got " +
                                              std::to_string(sig.size()));

    // 3. The one canonical form the schema version names; no fallback.
    const std::string& v = trace.trace_schema_version;
    // Only the legacy version uses the tree-built two-field form. The two current versions share
    // write_trace_canonical, with the flag set only for kSchemaV279.
    const bool legacy = v == ingest::kSchemaLegacy;
    if (!legacy && v != ingest::kSchemaV270 && v != ingest::kSchemaV279)
        return VerifyError::unsupported_schema_version(v);

    // 4. Counts form selections, not matches.
    if (events::enabled(events::Level::Info))
        events::info("federation_canonical_match", "federation_canonical_match_total",
                     {{"wire", v}, {"trace_id", trace.trace_id}});

    // 5-6. Canonical bytes, strict Ed25519 (canonical S, no small-order R or A).
    // The two current forms are written straight from the trace; the legacy
    // form drops empty values first and is built as a tree.
    std::string bytes;
    bytes.reserve(1024);
    if (legacy)
        write_canonical_json(trace_canonical_2field(trace), bytes);
    else
        write_trace_canonical(trace, v == ingest::kSchemaV279, bytes);
    // Any strict-verify refusal, including a non-canonical S or a small-order point, is reported
    // as SignatureMismatch, not InvalidSignature.
    if (!crypto::ed25519_verify_strict(key, crypto::bytes_of(bytes), sig)) return VerifyError::signature_mismatch();
    return std::nullopt;
}

std::optional<VerifyError> verify_trace_with_lookup(const ingest::CompleteTrace& trace,
                                                    const TraceKeyLookup& lookup) {
    // err stays empty on success, so the warning below fires only when one of the three branches
    // rejects.
    std::optional<VerifyError> err;
    auto found = lookup(trace.signature_key_id);
    // A store failure becomes InvalidSignature carrying the store text, not UnknownKey. Callers
    // can therefore tell an unreachable directory from a missing key by kind.
    if (auto* store_err = std::get_if<std::string>(&found)) {
        err = VerifyError::invalid_signature("key lookup failed: " + *store_err);
    } else if (auto& key = std::get<0>(found); !key) {
        err = VerifyError::unknown_key(trace.signature_key_id);
    } else {
        // The array inside the optional converts to the fixed-extent span VerifyingKey.
        err = verify_trace_signature(trace, *key);
    }
    // One warning per rejected trace. verify_trace_signature never warns, so its direct callers
    // see only the info event.
    if (err && events::enabled(events::Level::Warn))
        events::warn("orvan_persist::verify", "verify_trace rejected",
                     {{"error", err->to_string()}, {"kind", err->token()}});
    return err;
}

VerifyTraceResult verify_trace_from_json(std::string_view complete_trace_json, const TraceKeyLookup& lookup) {
    ingest::CompleteTrace trace;
    // Only json::DecodeError is turned into a TraceDecodeFailure; other exceptions from decoding
    // propagate.
    try {
        trace = ingest::complete_trace_from_json(complete_trace_json);
    } catch (const json::DecodeError& e) {
        return TraceDecodeFailure{"CompleteTrace JSON decode: " + e.display()};
    }
    // The warning for this failure was already emitted inside verify_trace_with_lookup, so none is
    // emitted here.
    if (auto err = verify_trace_with_lookup(trace, lookup)) return std::move(*err);
    // On success the variant's string alternative holds the trace's schema version.
    return std::move(trace.trace_schema_version);
}

}  // namespace orvan::verify
