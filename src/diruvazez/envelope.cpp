/*
 * Checks record signatures. signature_json_value renders a NodeSignature as the `signature`
 * member. verify_signed_form puts that member into the signed form, canonicalizes it through
 * signed_bytes, and passes the bytes, both signature texts and the signer key to the hybrid
 * verifier under its ed25519_fallback policy. The overload that takes a time member runs the plain
 * check first. It retries with the received time text only when that check fails with a signature
 * error and the time arrived spelled otherwise. If the retry passes, refuse_signed_time_spelling
 * is called; if not, the first error is rethrown.
 */
#include "diruvazez/envelope.hpp"

#include <span>

#include "verify/canonical.hpp"
#include "verify/hybrid.hpp"

namespace orvan::diruvazez {

json::Value signature_json_value(const NodeSignature& signature) {
    json::Object o;
    o.set("ed25519", json::Value(signature.ed25519));
    // An absent ML-DSA-65 signature becomes JSON null rather than a missing member, so the
    // signature object always has the same three members.
    o.set("ml_dsa_65", signature.ml_dsa_65 ? json::Value(*signature.ml_dsa_65) : json::Value());
    // signed_at goes through json_timestamp, the same writer the record forms use for their own
    // times.
    o.set("signed_at", json::Value(json_timestamp(signature.signed_at)));
    return json::Value(std::move(o));
}

std::string signed_bytes(const json::Value& object) { return verify::canonicalize_envelope_for_signing(object); }

void verify_signed_form(const json::Value& object, const NodeSignature& signature, std::string_view signer_b64) {
    // This is checked before anything is serialized, so an unsigned record never reaches the
    // verifier and never causes an internal error.
    if (signature.ed25519.empty()) throw Error::signature("ed25519 signature missing");
    std::string bytes;
    try {
        // The copy leaves the caller's object untouched, and set replaces any `signature` member
        // it already had.
        json::Value full = object;
        // This is raised as logic_error so that the catch below turns it into an internal error,
        // not a signature error.
        if (!full.is_object()) throw std::logic_error("signed form is not an object");
        full.as_object().set("signature", signature_json_value(signature));
        bytes = signed_bytes(full);
    } catch (const std::exception& e) {
        // Serialization faults become Error::internal with the "envelope serialize: " prefix, so
        // the time-spelling overload rethrows them without retrying.
        throw Error::internal(std::string("envelope serialize: ") + e.what());
    }
    // This only views the string's characters as bytes; `bytes` lives until the function returns,
    // so the span stays valid through the call.
    auto data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    verify::HybridResult r = verify::verify_hybrid_bytes(data, signature.ed25519, signature.ml_dsa_65, signer_b64,
                                                         std::nullopt, verify::HybridPolicy::ed25519_fallback(),
                                                         std::nullopt);
    // Only the HybridVerifyError alternative counts as failure, and its display text becomes the
    // signature error message; any other result returns normally.
    if (auto* err = std::get_if<verify::HybridVerifyError>(&r)) throw Error::signature(err->to_string());
}

void verify_signed_form(const json::Value& object, const NodeSignature& signature, std::string_view signer_b64,
                        std::string_view field, const SignedTime& time, bool whole_micros) {
    try {
        verify_signed_form(object, signature, signer_b64);
    } catch (const Error& e) {
        // The error is rethrown unchanged when it is not a signature error, when the time has no
        // other spelling, or when the form is not an object, since as_object is needed below.
        if (e.kind() != Error::Kind::Signature || !time.sent_otherwise() || !object.is_object()) throw;
        json::Value as_sent = object;
        // Only the time member is replaced by its text as received; the other members and the
        // signature stay as they were.
        as_sent.as_object().set(std::string(field), json::Value(time.text));
        try {
            verify_signed_form(as_sent, signature, signer_b64);
        } catch (const Error&) {
            // If the retry also fails, the caller gets the first error, from the engine's
            // spelling, not the retry's.
            throw e;
        }
        // This is reached only when the signature covers the as-received spelling.
        refuse_signed_time_spelling<Error>(field, time, whole_micros);
    }
}

}  // namespace orvan::diruvazez
