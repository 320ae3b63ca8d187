// Engine methods of the federation directory: signed key, attestation and
// revocation writes, the registration of the engine's own key, key lookups,
// attestation and revocation listings, the post-quantum attach methods and
// the post-quantum sweep.
#include "ffi/method.hpp"

#include "core/codec.hpp"
#include "federation/directory.hpp"

namespace {

namespace fed = orvan::federation;
using orvan::ExcClass;
using orvan::ExceptionPlan;
using orvan::ffi::PlannedError;

// Local equivalent of the thrower in the votes file: it packs the class and text into an
// ExceptionPlan and throws PlannedError. Being noreturn lets callers use it inside catch blocks or
// guards without a following return.
[[noreturn]] void raise(ExcClass cls, std::string text) {
    ExceptionPlan plan;
    plan.exc = cls;
    plan.argument = std::move(text);
    throw PlannedError(std::move(plan));
}

// The lambda captures the engine by reference, so the Spawner is only valid while that Engine
// lives. Each work item goes to engine.spawn, and the Spawner returns whatever spawn returns.
fed::Spawner spawner_of(const orvan::Engine& engine) {
    return [&engine](std::function<void()> work) { return engine.spawn(std::move(work)); };
}

// Derives the post-quantum identity from the engine's local signer. An empty optional means no PQC
// identity, which key_fill and the other fill helpers receive as-is, and which run_pqc_sweep
// rejects.
std::optional<fed::PqcIdentity> pqc_identity(const orvan::Engine& engine) {
    return fed::pqc_identity_of(engine.local_signer);
}

// The decode-and-write road shared by put_public_key and
// register_federation_key.
PyObject* put_public_key_inner(orvan::ffi::Call& call, const std::string& text) {
    // The parsed envelope is declared first and filled in the try block, so a DecodeError is
    // reported as ValueError naming SignedKeyRecord before any store work.
    fed::SignedKeyRecord env;
    try {
        env = fed::parse_signed_key_record(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(ExcClass::ValueError, "SignedKeyRecord JSON decode: " + e.display());
    }
    const orvan::Engine& engine = call.engine();
    // The fill context is computed from the record before the record is moved into put_public_key.
    // Reversing these steps would hand key_fill a moved-from record.
    std::optional<fed::PqcFillContext> fill = fed::key_fill(pqc_identity(engine), env.record);
    const auto backend = engine.backend;
    // Both the record and the fill context are moved into the put, together with a spawner bound
    // to this engine for the cold-path work. Everything after the decode runs off the interpreter
    // lock.
    call.blocking([&] { fed::put_public_key(backend, std::move(env.record), std::move(fill), spawner_of(engine)); });
    return orvan::ffi::none();
}

}  // namespace

// Reads the JSON argument and delegates to the shared decode-and-write path, so external writes
// and register_federation_key go through identical parsing.
ORVAN_METHOD(put_public_key) {
    const std::string text = call.args().text("signed_key_record_json");
    return put_public_key_inner(call, text);
}
ORVAN_METHOD_DOC(put_public_key,
                 "Federation directory: register a public key.\n\n"
                 "`signed_key_record_json` is a JSON string of `SignedKeyRecord`: an object whose\n"
                 "member \"record\" holds the `KeyRecord` fields. The post-quantum fields\n"
                 "`pubkey_ml_dsa_65_base64` and `scrub_signature_pqc` may be absent or null on the\n"
                 "first write: the writer starts ML-DSA-65 signing on the cold path and the\n"
                 "post-quantum half is filled in later with `attach_key_pqc_signature`.\n"
                 "`algorithm` must be \"hybrid\".");

// Same shape as the key path. The attestation is parsed, its fill context is taken from the engine
// identity before the move, and then it is written with the engine's spawner.
ORVAN_METHOD(put_attestation) {
    const std::string text = call.args().text("signed_attestation_json");
    fed::SignedAttestation env;
    try {
        env = fed::parse_signed_attestation(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(ExcClass::ValueError, "SignedAttestation JSON decode: " + e.display());
    }
    const orvan::Engine& engine = call.engine();
    // attestation_fill must run while env.attestation is still intact, because the attestation is
    // moved into put_attestation in the blocking lambda.
    std::optional<fed::PqcFillContext> fill = fed::attestation_fill(pqc_identity(engine), env.attestation);
    const auto backend = engine.backend;
    call.blocking(
        [&] { fed::put_attestation(backend, std::move(env.attestation), std::move(fill), spawner_of(engine)); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(put_attestation, "Federation directory: write an attestation.");

// Mirror of put_attestation for revocations. revocation_fill is derived before env.revocation is
// moved into the write.
ORVAN_METHOD(put_revocation) {
    const std::string text = call.args().text("signed_revocation_json");
    fed::SignedRevocation env;
    try {
        env = fed::parse_signed_revocation(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(ExcClass::ValueError, "SignedRevocation JSON decode: " + e.display());
    }
    const orvan::Engine& engine = call.engine();
    std::optional<fed::PqcFillContext> fill = fed::revocation_fill(pqc_identity(engine), env.revocation);
    const auto backend = engine.backend;
    call.blocking(
        [&] { fed::put_revocation(backend, std::move(env.revocation), std::move(fill), spawner_of(engine)); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(put_revocation, "Federation directory: write a revocation.");

// All arguments are read before the local signer is checked, so a missing required argument is
// reported ahead of the missing-key error.
ORVAN_METHOD(register_federation_key) {
    const auto& args = call.args();
    const std::string identity_type = args.text("identity_type");
    const std::string identity_ref = args.text("identity_ref");
    const std::optional<std::string> valid_until_text = args.opt_text("valid_until");
    const std::optional<std::string> envelope_text = args.opt_text("registration_envelope_json");
    const std::optional<std::vector<std::string>> roles = args.opt_text_list("roles");

    const auto& local = call.engine().local_signer;
    // Without a local signer the record can be neither signed nor self-registered, so the method
    // stops with ValueError before building the KeyRecord.
    if (!local)
        raise(ExcClass::ValueError,
              "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)");

    fed::KeyRecord k;
    // valid_until is optional and parsed with the relaxed RFC 3339 parser. A parse failure quotes
    // the given text and the parser message, and an absent value leaves the field at its default.
    if (valid_until_text) {
        orvan::TimeParseResult t = orvan::parse_rfc3339_relaxed(*valid_until_text);
        if (!t) raise(ExcClass::ValueError, "valid_until must be ISO-8601 (got " + *valid_until_text + "): " + t.message());
        k.valid_until = *t;
    }
    // The envelope defaults to an empty JSON object and is replaced only when
    // registration_envelope_json is given. It is always an object or the parsed value, never left
    // unset, before canonicalisation.
    k.registration_envelope = orvan::json::Value::object();
    if (envelope_text) {
        try {
            k.registration_envelope = orvan::json::parse(*envelope_text);
        } catch (const orvan::json::DecodeError& e) {
            raise(ExcClass::ValueError, "registration_envelope JSON decode: " + e.display());
        }
    }
    // The envelope is written in canonical form into a string, and those bytes are viewed as
    // uint8_t for signing. The reserve only sets an initial capacity.
    std::string canonical;
    canonical.reserve(256);
    orvan::json::write_canonical(k.registration_envelope, canonical);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size());
    // The content hash is computed by canonical_sha256_hex over the same envelope value whose
    // canonical bytes are signed on the next line.
    k.original_content_hash = fed::canonical_sha256_hex(k.registration_envelope);
    // The signature over the canonical bytes is base64-encoded into the classical signature field.
    // The post-quantum half is left for the fill context and cold path.
    const auto signature = local->sign(bytes);
    k.scrub_signature_classical = orvan::base64_encode(std::span<const uint8_t>(signature));
    k.pubkey_ed25519_base64 = local->public_key_b64();
    // key_id and scrub_key_id are both the local key id, which makes the row self-signed: the key
    // vouches for its own registration.
    k.key_id = local->key_id();
    k.scrub_key_id = local->key_id();
    k.algorithm = "hybrid";
    k.identity_type = identity_type;
    k.identity_ref = identity_ref;
    // valid_from is the current time truncated to microseconds, and scrub_timestamp is set to the
    // same instant, so the two fields are equal in each row this method creates.
    k.valid_from = orvan::Instant::now().truncate_to_micros();
    k.scrub_timestamp = k.valid_from;
    // Roles are copied only when a list was passed; otherwise KeyRecord keeps its default roles.
    if (roles) k.roles = *roles;

    // The built record is wrapped in SignedKeyRecord, serialised to JSON and sent through the same
    // parse-and-put path as put_public_key. A self-registration therefore meets the same decoding
    // and store checks as an external one.
    const std::string text = orvan::json::to_json(fed::SignedKeyRecord{k});
    PyObject* result = put_public_key_inner(call, text);
    // The None object returned by the inner path is released here because the method returns the
    // key id string instead.
    Py_DECREF(result);
    return orvan::ffi::to_py(k.key_id);
}
ORVAN_METHOD_DOC(register_federation_key,
                 "Federation directory: enter the engine's local signing key as a self-signed\n"
                 "`federation_keys` row.\n\n"
                 "The registration envelope (`registration_envelope_json`, an empty object when\n"
                 "omitted) is canonicalised with the PythonJsonDumpsCanonicalizer rule (the form\n"
                 "`canonicalize_envelope` gives), hashed into `original_content_hash` and signed\n"
                 "with the local Ed25519 key. `valid_until` is an optional RFC 3339 date-time,\n"
                 "`roles` an optional list of role names. Returns the registered `key_id`.\n"
                 "Raises `ValueError` when no local signing key is configured.");

// The lookup and the JSON encoding both run inside the blocking lambda. An absent key yields an
// empty optional, which to_py turns into None.
ORVAN_METHOD(lookup_public_key) {
    const std::string key_id = call.args().text("key_id");
    const auto backend = call.engine().backend;
    std::optional<std::string> out = call.blocking([&]() -> std::optional<std::string> {
        auto k = fed::lookup_key_record(backend, key_id);
        if (!k) return std::nullopt;
        return fed::to_json(*k);
    });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(lookup_public_key,
                 "Federation directory: lookup a public key by `key_id`.\n"
                 "Returns the JSON-encoded `KeyRecord` string, or `None`.");

// The store result is serialised to a JSON array string while still off the interpreter lock, so
// only a std::string crosses back.
ORVAN_METHOD(lookup_keys_for_identity) {
    const std::string identity_ref = call.args().text("identity_ref");
    const auto backend = call.engine().backend;
    std::string out = call.blocking(
        [&] { return fed::serialize_key_record_list(fed::lookup_keys_for_identity(backend, identity_ref)); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(lookup_keys_for_identity,
                 "Federation directory: lookup all public keys for an identity_ref.\n"
                 "Returns a JSON array string of `KeyRecord` objects.");

// Attestations are looked up by their target key id and serialised to a JSON array inside the
// blocking call.
ORVAN_METHOD(list_attestations_for) {
    const std::string key = call.args().text("attested_key_id");
    const auto backend = call.engine().backend;
    std::string out =
        call.blocking([&] { return fed::serialize_attestation_list(fed::list_attestations_for(backend, key)); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(list_attestations_for, "Federation directory: list attestations targeting `attested_key_id`.");

// Attestations are looked up by their issuing key id. This is the counterpart of
// list_attestations_for.
ORVAN_METHOD(list_attestations_by) {
    const std::string key = call.args().text("attesting_key_id");
    const auto backend = call.engine().backend;
    std::string out =
        call.blocking([&] { return fed::serialize_attestation_list(fed::list_attestations_by(backend, key)); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(list_attestations_by, "Federation directory: list attestations issued by `attesting_key_id`.");

// Revocations are looked up by their target key id and serialised to a JSON array string inside
// the blocking call.
ORVAN_METHOD(revocations_for) {
    const std::string key = call.args().text("revoked_key_id");
    const auto backend = call.engine().backend;
    std::string out = call.blocking([&] { return fed::serialize_revocation_list(fed::revocations_for(backend, key)); });
    return orvan::ffi::to_py(out);
}
ORVAN_METHOD_DOC(revocations_for, "Federation directory: list revocations targeting `revoked_key_id`.");

// All three values are taken as text and passed straight to the store call. Checking that the row
// exists and is still pending happens there, not here.
ORVAN_METHOD(attach_key_pqc_signature) {
    const auto& args = call.args();
    const std::string key_id = args.text("key_id");
    const std::string pubkey = args.text("pubkey_ml_dsa_65_base64");
    const std::string signature = args.text("scrub_signature_pqc");
    const auto backend = call.engine().backend;
    call.blocking([&] { fed::attach_key_pqc_signature(backend, key_id, pubkey, signature); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(attach_key_pqc_signature,
                 "Federation directory: attach the cold-path PQC signature to a\n"
                 "hybrid-pending federation_keys row.\n\n"
                 "This is step 4 of the writer contract: the row was written with its Ed25519\n"
                 "half, ML-DSA-65 signing of its canonical bytes followed by the classical\n"
                 "signature was started off the synchronous path, and this call stores the result\n"
                 "(called once the cold-path ML-DSA-65 sign completes).\n"
                 "Sets `pubkey_ml_dsa_65_base64`, `scrub_signature_pqc` and `pqc_completed_at`\n"
                 "once; a row that is already complete raises `ValueError(\"federation_conflict\")`.");

// The attestation row is identified by attestation_id. Unlike the key attach, only the signature
// is passed, with no public key.
ORVAN_METHOD(attach_attestation_pqc_signature) {
    const auto& args = call.args();
    const std::string id = args.text("attestation_id");
    const std::string signature = args.text("scrub_signature_pqc");
    const auto backend = call.engine().backend;
    call.blocking([&] { fed::attach_attestation_pqc_signature(backend, id, signature); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(attach_attestation_pqc_signature,
                 "Federation directory: attach PQC signature to a hybrid-pending\nfederation_attestations row.");

// Same as the attestation attach, for a revocation row identified by revocation_id.
ORVAN_METHOD(attach_revocation_pqc_signature) {
    const auto& args = call.args();
    const std::string id = args.text("revocation_id");
    const std::string signature = args.text("scrub_signature_pqc");
    const auto backend = call.engine().backend;
    call.blocking([&] { fed::attach_revocation_pqc_signature(backend, id, signature); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(attach_revocation_pqc_signature,
                 "Federation directory: attach PQC signature to a hybrid-pending\nfederation_revocations row.");

// The PQC identity is checked before any store access, so a missing post-quantum key raises
// ValueError and no rows are scanned.
ORVAN_METHOD(run_pqc_sweep) {
    const int64_t batch = call.args().i64("batch_size");
    const orvan::Engine& engine = call.engine();
    std::optional<fed::PqcIdentity> identity = pqc_identity(engine);
    if (!identity)
        raise(ExcClass::ValueError,
              "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)");
    const auto backend = engine.backend;
    // batch_size is passed unchanged to the sweep. The report carries overall totals and one
    // SweepCounts per table.
    const fed::PqcSweepReport r = call.blocking([&] { return fed::run_pqc_sweep(backend, *identity, batch); });
    // Builds one scanned/signed/failed dict from a table's counts. The C++ field signed_ is
    // published under the key "signed".
    auto counts = [](const fed::SweepCounts& c) {
        orvan::ffi::Dict d;
        d.set("scanned", orvan::ffi::to_py_int(c.scanned));
        d.set("signed", orvan::ffi::to_py_int(c.signed_));
        d.set("failed", orvan::ffi::to_py_int(c.failed));
        return d.release();
    };
    orvan::ffi::Dict by_table;
    by_table.set("federation_keys", counts(r.keys));
    by_table.set("federation_attestations", counts(r.attestations));
    by_table.set("federation_revocations", counts(r.revocations));
    orvan::ffi::Dict out;
    // The overall totals are taken from the report's own fields rather than summed here from the
    // three tables.
    out.set("scanned", orvan::ffi::to_py_int(r.scanned));
    out.set("signed", orvan::ffi::to_py_int(r.signed_));
    out.set("failed", orvan::ffi::to_py_int(r.failed));
    out.set("by_table", by_table.release());
    return out.release();
}
ORVAN_METHOD_DOC(run_pqc_sweep,
                 "Federation directory: complete hybrid-pending rows with the engine's ML-DSA-65 key.\n\n"
                 "Walks the rows of federation_keys (the engine's own key row), federation_attestations\n"
                 "and federation_revocations whose `pqc_completed_at` is NULL, oldest first, and drives\n"
                 "the same cold-path fill-in as the completion after a write (`cold_path_pqc_sign`).\n"
                 "Returns {\"scanned\", \"signed\", \"failed\", \"by_table\": {\"federation_keys\",\n"
                 "\"federation_attestations\", \"federation_revocations\"}}, each table with \"scanned\",\n"
                 "\"signed\", \"failed\". Idempotent: the attach refuses a second fill of a row, so\n"
                 "concurrent sweeps waste signatures on the losers but write no incorrect row, and a\n"
                 "row completed elsewhere is not counted as failed.\n"
                 "`batch_size` (default 1000) caps each table's scan in one call. To drain a larger\n"
                 "backlog, call again while a call still signs rows (`signed > 0`): rows that cannot\n"
                 "be completed stay pending and are scanned and counted as failed on every call.\n"
                 "Raises `ValueError` when no local post-quantum key is configured.");
