// Engine methods of the key trust columns and of the agent public-key
// registry.
#include "ffi/method.hpp"
#include "store/keytrust/registry.hpp"
#include "store/keytrust/trust.hpp"

namespace {

using orvan::ExcClass;
using orvan::ExceptionPlan;
using orvan::ffi::PlannedError;

// Builds an ExceptionPlan with the given class and text and throws it as a PlannedError. Since it
// never returns, callers can use it at the end of a catch block.
[[noreturn]] void raise(ExcClass cls, std::string text) {
    ExceptionPlan plan;
    plan.exc = cls;
    plan.argument = std::move(text);
    throw PlannedError(std::move(plan));
}

// Returns a copy of the engine's backend, which the blocking lambdas then use instead of the
// engine.
orvan::store::StoreBackend backend_of(const orvan::Engine& engine) { return engine.backend; }

}  // namespace

ORVAN_METHOD(register_public_key) {
    const auto& args = call.args();
    orvan::keytrust::PublicKeyRegistration reg;
    reg.key_id = args.text("signature_key_id");
    reg.public_key_base64 = args.text("public_key_b64");
    // When algorithm is None or absent, the label defaults to "Ed25519". Any other text is stored
    // as given.
    reg.algorithm = args.opt_text("algorithm").value_or("Ed25519");
    reg.description = args.opt_text("description");
    const std::optional<std::string> expires = args.opt_text("expires_at");
    reg.added_by = args.opt_text("added_by");
    if (expires) {
        // This uses the relaxed RFC 3339 parser, unlike the stricter parse_rfc3339 used by the
        // audit grant methods. A failure is a ValueError that quotes the text.
        orvan::TimeParseResult t = orvan::parse_rfc3339_relaxed(*expires);
        if (!t.ok()) raise(ExcClass::ValueError, "expires_at must be ISO-8601 (got " + *expires + "): " + t.message());
        reg.expires_at = t.value();
    }
    const auto backend = backend_of(call.engine());
    // The RegistryError is caught inside the blocking lambda. Inputs the registry flags as invalid
    // become ValueError, and every other registry failure becomes RuntimeError, with the
    // registry's text in both cases.
    call.blocking([&] {
        try {
            orvan::keytrust::register_public_key(backend, reg);
        } catch (const orvan::keytrust::RegistryError& e) {
            raise(e.invalid_input() ? ExcClass::ValueError : ExcClass::RuntimeError, e.what());
        }
    });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(register_public_key,
                 "Register an agent's Ed25519 public key for trace signature checks.\n\n"
                 "`signature_key_id` becomes `key_id` (the id agents put on their traces) and\n"
                 "`public_key_b64` becomes `public_key_base64`.\n"
                 "`algorithm`: algorithm label (default \"Ed25519\").\n"
                 "`description`: free annotation.\n"
                 "`expires_at`: optional ISO-8601 timestamp after which the key stops verifying.\n"
                 "`added_by`: who or what registered the key.\n\n"
                 "Registering the same `signature_key_id` again is a no-op; a rotated key is\n"
                 "registered as a new row under a different `signature_key_id`.");

ORVAN_METHOD(federation_grant_trust) {
    const std::string text = call.args().text("trust_grant_json");
    orvan::keytrust::TrustGrant grant;
    try {
        // Only the JSON shape is checked here. Rules such as self-trust and Registry grants
        // needing domains are left to grant_trust in the store.
        grant = orvan::json::decode<orvan::keytrust::TrustGrant>(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(ExcClass::ValueError, "TrustGrant JSON decode: " + e.display());
    }
    const auto backend = backend_of(call.engine());
    call.blocking([&] { orvan::keytrust::grant_trust(backend, grant); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(federation_grant_trust,
                 "Federation directory: grant trust to a key.\n\n"
                 "`trust_grant_json` is a JSON string of `TrustGrant`:\n"
                 "`{\"key\": \"...\", \"trust_type\": \"temporary\"|\"partnered\"|\"anonymous\",\n"
                 "  \"trust_relationship\": \"direct\"|\"registry\",\n"
                 "  \"trust_domains\": [...]|null,\n"
                 "  \"trusted_by\": \"...\", \"expires_at\": \"...\"|null}`.\n"
                 "Raises `ValueError` on self-trust (trusted_by == key),\n"
                 "missing-domains-on-Registry, or unknown key_id.");

ORVAN_METHOD(federation_revoke_trust) {
    const std::string key = call.args().text("key");
    const std::string revoked_by = call.args().text("revoked_by");
    const auto backend = backend_of(call.engine());
    // The store call returns nothing, so the method returns None. Repeat revocations are handled
    // by the store.
    call.blocking([&] { orvan::keytrust::revoke_trust(backend, key, revoked_by); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(federation_revoke_trust,
                 "Federation directory: revoke trust for a key. Idempotent \u2014\n"
                 "revoking an already-expired key is a no-op.");

ORVAN_METHOD(federation_lookup_trust) {
    const std::string key = call.args().text("key");
    const auto backend = backend_of(call.engine());
    // The store returns the row already as JSON text, or nullopt when the key has no grant. That
    // becomes None in Python.
    std::optional<std::string> row = call.blocking([&] { return orvan::keytrust::lookup_trust(backend, key); });
    return orvan::ffi::to_py(row);
}
ORVAN_METHOD_DOC(federation_lookup_trust,
                 "Federation directory: look up the trust row for a key.\n"
                 "Returns a JSON-encoded `TrustRow` string, or `None` if no\n"
                 "trust grant exists.");

ORVAN_METHOD(federation_list_trusted_keys) {
    const std::string text = call.args().text("trust_filter_json");
    orvan::keytrust::TrustFilter filter;
    try {
        // The filter is checked in two steps. The wire form is decoded first, then
        // check_trust_filter validates its text fields. Either failure is a ValueError, and a
        // FilterTextError keeps its own message without a prefix.
        filter = orvan::keytrust::check_trust_filter(orvan::json::decode<orvan::keytrust::TrustFilterWire>(text));
    } catch (const orvan::json::DecodeError& e) {
        raise(ExcClass::ValueError, "TrustFilter JSON decode: " + e.display());
    } catch (const orvan::keytrust::FilterTextError& e) {
        raise(ExcClass::ValueError, e.what());
    }
    const auto backend = backend_of(call.engine());
    // The store returns the matching rows already encoded as a JSON array string.
    std::string rows = call.blocking([&] { return orvan::keytrust::list_trusted_keys(backend, filter); });
    return orvan::ffi::to_py(rows);
}
ORVAN_METHOD_DOC(federation_list_trusted_keys,
                 "Federation directory: list trusted keys matching a filter.\n"
                 "Returns a JSON-array string of `TrustRow` objects.\n\n"
                 "`trust_filter_json` shape:\n"
                 "`{\"trust_type\": \"...\"|null, \"trust_relationship\": \"...\"|null,\n"
                 "  \"domain\": \"...\"|null, \"include_expired\": bool}`.\n"
                 "All fields optional; `include_expired` defaults to false.");
