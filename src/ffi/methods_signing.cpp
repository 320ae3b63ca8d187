// Engine methods of signing and verification: the deployment and local
// signing identities, the canonical-bytes helpers and the signature checks.
//
// Roads: the key-id/key-storage readers, local_sign, the canonicalisers,
// body_sha256 and verify_hybrid compute with the interpreter lock held;
// sign, public_key_b64, local_pqc_sign and local_pqc_public_key_b64 release
// it while the signer works; the directory-backed checks release it for the
// lookup; verify_trace keeps it even while it reads the directory.
#include "ffi/py.hpp"

#include "ffi/engine.hpp"
#include "ffi/method.hpp"

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "crypto/primitives.hpp"
#include "federation/directory.hpp"
#include "federation/records.hpp"
#include "ingest/envelope.hpp"
#include "keyring/keyring.hpp"
#include "signing/local_signer.hpp"
#include "store/directory/directory_store.hpp"
#include "verify/canonical.hpp"
#include "verify/hybrid.hpp"
#include "verify/trace.hpp"

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvan::ffi {
namespace {

// Raised as ValueError by require_local when the engine has no local signer. The text names the
// constructor arguments that configure one.
constexpr std::string_view kNoLocalKey =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";
// Raised as ValueError when there is no local signer. local_pqc_key_id and
// local_pqc_public_key_b64 also raise it when no PQC key or signer is present.
constexpr std::string_view kNoLocalPqcKey =
    "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)";

// Views the string's bytes as unsigned bytes without copying. The span is valid only while the
// string lives and is unchanged.
std::span<const std::uint8_t> as_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Maps the error, then raises ValueError when the mapping asks for it and RuntimeError for every
// other mapped kind, using the mapped message. It never returns.
[[noreturn]] void raise_local_signer_error(const LocalSignerError& e) {
    MappedLocalSignerError m = map_local_signer_error(e);
    raise(m.exception == MappedLocalSignerError::Exception::ValueError ? PyExc_ValueError : PyExc_RuntimeError,
          m.message);
}

// Returns the engine's local signer, or raises ValueError with kNoLocalKey when none is
// configured.
const LocalSigner& require_local(const orvan::Engine& engine) {
    if (!engine.local_signer) raise(PyExc_ValueError, kNoLocalKey);
    return *engine.local_signer;
}

// The failure of a signer operation run without the interpreter lock,
// carried out of the blocking window and raised once the lock is back.
struct SignerFailure {
    // Text of a caught KeyringError, kept as a plain string so it can leave the lock-free window
    // and be raised afterwards.
    std::string text;
};

// ---------------------------------------------------------------------------
// Deployment identity
// ---------------------------------------------------------------------------

ORVAN_METHOD(keyring_path) {
    orvan::Engine& engine = call.engine();
    // Computed from the signer's storage descriptor with the lock held; nothing blocks here.
    return to_py(keyring::keyring_path(engine.signer->storage_descriptor()));
}
ORVAN_METHOD_DOC(keyring_path,
                 "File of the deployment signing key, or None when the key store\n"
                 "keeps no file for it.");

ORVAN_METHOD(keyring_storage_kind) {
    orvan::Engine& engine = call.engine();
    return to_py(keyring::keyring_storage_kind(engine.signer->storage_descriptor()));
}
ORVAN_METHOD_DOC(keyring_storage_kind,
                 "Where the deployment signing key lives, as one token\n"
                 "(\"software_file\", \"hardware_hsm_only\", \"in_memory\", ...).");

ORVAN_METHOD(public_key_b64) {
    orvan::Engine& engine = call.engine();
    // The shared_ptr copy keeps the signer alive for the whole window, even if the engine's member
    // changes meanwhile.
    std::shared_ptr<keyring::HardwareSigner> signer = engine.signer;
    // KeyringError is caught inside the lambda and returned as a SignerFailure, because a host
    // exception can only be raised once the lock is back.
    auto result = call.blocking([&]() -> std::variant<keyring::Bytes, SignerFailure> {
        try {
            return signer->public_key();
        } catch (const keyring::KeyringError& e) {
            return SignerFailure{e.text()};
        }
    });
    // On failure the text is raised as RuntimeError prefixed "public_key: "; on success the raw
    // key is base64-encoded with the lock held.
    if (auto* f = std::get_if<SignerFailure>(&result)) raise(PyExc_RuntimeError, "public_key: " + f->text);
    return to_py(base64_encode(std::get<keyring::Bytes>(result)));
}
ORVAN_METHOD_DOC(public_key_b64, "The deployment signer's public key, standard base64.");

ORVAN_METHOD(sign) {
    // The message is copied out of the host argument before the lock is released, so the signer
    // reads only native memory.
    std::vector<std::uint8_t> message = call.args().bytes("message");
    orvan::Engine& engine = call.engine();
    std::shared_ptr<keyring::HardwareSigner> signer = engine.signer;
    auto result = call.blocking([&]() -> std::variant<keyring::Bytes, SignerFailure> {
        try {
            return signer->sign(message);
        } catch (const keyring::KeyringError& e) {
            return SignerFailure{e.text()};
        }
    });
    // A failure raises RuntimeError prefixed "sign: ". Otherwise the raw signature is returned as
    // bytes.
    if (auto* f = std::get_if<SignerFailure>(&result)) raise(PyExc_RuntimeError, "sign: " + f->text);
    return to_py_bytes(std::get<keyring::Bytes>(result));
}
ORVAN_METHOD_DOC(sign, "Signs exactly the given bytes with the deployment signer.");

// ---------------------------------------------------------------------------
// Local identity
// ---------------------------------------------------------------------------

ORVAN_METHOD(local_public_key_b64) {
    // Raises ValueError with kNoLocalKey when no local signer exists. Otherwise the key is read
    // with the lock held.
    return to_py(require_local(call.engine()).public_key_b64());
}
ORVAN_METHOD_DOC(local_public_key_b64, "The local Ed25519 public key, standard base64 (44 characters).");

ORVAN_METHOD(local_key_id) {
    return to_py(require_local(call.engine()).key_id());
}
ORVAN_METHOD_DOC(local_key_id, "The key id of the local Ed25519 identity.");

ORVAN_METHOD(local_sign) {
    std::vector<std::uint8_t> message = call.args().bytes("message");
    // Unlike sign, local signing runs with the lock held. The fixed-size signature array is copied
    // byte for byte into a bytes object.
    LocalSigner::Ed25519Signature sig = require_local(call.engine()).sign(message);
    return to_py_bytes(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}
ORVAN_METHOD_DOC(local_sign, "The 64-byte Ed25519 signature of the given bytes with the local key.");

ORVAN_METHOD(local_pqc_key_id) {
    orvan::Engine& engine = call.engine();
    // Both a local signer and its PQC key id are needed; either one missing raises the same
    // ValueError.
    if (!engine.local_signer || !engine.local_signer->pqc_key_id()) raise(PyExc_ValueError, kNoLocalPqcKey);
    return to_py(*engine.local_signer->pqc_key_id());
}
ORVAN_METHOD_DOC(local_pqc_key_id, "The key id of the local ML-DSA-65 key.");

ORVAN_METHOD(local_pqc_public_key_b64) {
    orvan::Engine& engine = call.engine();
    // The PQC signer is held through a shared pointer, so it stays alive during the blocking
    // window.
    std::shared_ptr<const keyring::PqcSigner> pqc = engine.local_pqc_signer();
    if (!pqc) raise(PyExc_ValueError, kNoLocalPqcKey);
    auto result = call.blocking([&]() -> std::variant<keyring::Bytes, SignerFailure> {
        try {
            return pqc->public_key();
        } catch (const keyring::KeyringError& e) {
            return SignerFailure{e.text()};
        }
    });
    // A failure to read the public key goes through the same mapped pqc_sign error as a signing
    // failure. The host gets the mapped exception class, not a prefixed RuntimeError.
    if (auto* f = std::get_if<SignerFailure>(&result)) raise_local_signer_error(LocalSignerError::pqc_sign(f->text));
    return to_py(base64_encode(std::get<keyring::Bytes>(result)));
}
ORVAN_METHOD_DOC(local_pqc_public_key_b64, "The local ML-DSA-65 public key, standard base64 (2604 characters).");

ORVAN_METHOD(local_pqc_sign) {
    std::vector<std::uint8_t> message = call.args().bytes("message");
    orvan::Engine& engine = call.engine();
    // These two cases differ. With no local signer at all, ValueError with kNoLocalPqcKey is
    // raised directly. With a local signer but no PQC signer, the mapped pqc_not_configured error
    // is raised.
    if (!engine.local_signer) raise(PyExc_ValueError, kNoLocalPqcKey);
    std::shared_ptr<const keyring::PqcSigner> pqc = engine.local_pqc_signer();
    if (!pqc) raise_local_signer_error(LocalSignerError::pqc_not_configured());
    auto result = call.blocking([&]() -> std::variant<keyring::Bytes, SignerFailure> {
        try {
            return pqc->sign(message);
        } catch (const keyring::KeyringError& e) {
            return SignerFailure{e.text()};
        }
    });
    if (auto* f = std::get_if<SignerFailure>(&result)) raise_local_signer_error(LocalSignerError::pqc_sign(f->text));
    return to_py_bytes(std::get<keyring::Bytes>(result));
}
ORVAN_METHOD_DOC(local_pqc_sign, "The 3309-byte ML-DSA-65 signature of the given bytes with the local key.");

// ---------------------------------------------------------------------------
// Canonical bytes
// ---------------------------------------------------------------------------

json::Value parse_envelope(std::string_view text) {
    // A DecodeError raises ValueError prefixed "envelope JSON decode: ". Since raise never
    // returns, no value is needed after the catch.
    try {
        return json::parse(text);
    } catch (const json::DecodeError& e) {
        raise(PyExc_ValueError, "envelope JSON decode: " + e.display());
    }
}

ORVAN_METHOD(canonicalize_envelope) {
    // The view points into the host argument and is used only while the lock stays held.
    std::string_view text = call.args().text_view("envelope_json");
    // The engine accessor is called and its result discarded, as in the other lock-held helpers
    // here.
    call.engine();
    return to_py_bytes(verify::canonical_bytes(parse_envelope(text)));
}
ORVAN_METHOD_DOC(canonicalize_envelope,
                 "Canonical bytes of a JSON text: members sorted, no white space,\n"
                 "non-ASCII escaped.");

ORVAN_METHOD(canonicalize_envelope_for_signing) {
    std::string_view text = call.args().text_view("envelope_json");
    call.engine();
    return to_py_bytes(verify::canonicalize_envelope_for_signing(parse_envelope(text)));
}
ORVAN_METHOD_DOC(canonicalize_envelope_for_signing,
                 "Canonical bytes of a JSON text without its top-level \"signature\"\n"
                 "and \"signature_pqc\" members: the bytes that get signed.");

ORVAN_METHOD(debug_canonicalize) {
    std::vector<std::uint8_t> body = call.args().bytes("body");
    call.engine();
    // The raw body is parsed as a batch envelope. A SchemaError raises ValueError with its display
    // text, and no entries are built.
    ingest::BatchEnvelope batch;
    try {
        batch = ingest::parse_batch_envelope(std::span<const std::uint8_t>(body));
    } catch (const SchemaError& e) {
        raise(PyExc_ValueError, e.display());
    }
    Ref list = Ref::check(PyList_New(0));
    for (const ingest::BatchEvent& event : batch.events) {
        const ingest::CompleteTrace& trace = event.trace;
        // Both canonical forms of each trace are computed with their SHA-256 values. Each form
        // goes into the entry as base64 together with its byte length, so an empty form shows a
        // length of 0.
        verify::TraceDigests d = verify::trace_canonical_digests(trace);
        Dict entry;
        entry.set("trace_id", to_py(trace.trace_id));
        entry.set("signature_key_id", to_py(trace.signature_key_id));
        entry.set("signature", to_py(trace.signature));
        entry.set("canonical_9field_sha256", to_py(d.sha256_9field));
        entry.set("canonical_9field_b64", to_py(base64_encode(std::string_view(d.bytes_9field))));
        entry.set("canonical_9field_bytes_len", to_py_uint(d.bytes_9field.size()));
        entry.set("canonical_2field_sha256", to_py(d.sha256_2field));
        entry.set("canonical_2field_b64", to_py(base64_encode(std::string_view(d.bytes_2field))));
        entry.set("canonical_2field_bytes_len", to_py_uint(d.bytes_2field.size()));
        // A failed append leaves a host error set, and throwing PyErrSet carries that error out of
        // the method.
        if (PyList_Append(list.get(), entry.get()) < 0) throw PyErrSet{};
    }
    // Ownership of the list passes to the caller.
    return list.release();
}
ORVAN_METHOD_DOC(debug_canonicalize,
                 "For each trace of a raw batch body: its 9-field and 2-field canonical\n"
                 "forms (base64, length, SHA-256), to see why a signature does not verify.");

ORVAN_METHOD(body_sha256) {
    std::vector<std::uint8_t> body = call.args().bytes("body_bytes");
    call.engine();
    // The digest covers the bytes exactly as given, with no parsing or canonicalisation. A 0-byte
    // body still yields a 32-byte digest.
    crypto::Sha256Digest digest = crypto::sha256(body);
    return to_py_bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}
ORVAN_METHOD_DOC(body_sha256, "SHA-256 of the bytes exactly as given (32 raw bytes).");

// ---------------------------------------------------------------------------
// Hybrid checks
// ---------------------------------------------------------------------------

struct PolicyArgs {
    // Parsed policy, which carries the soft-freshness window when one was given.
    verify::HybridPolicy policy;
    // Row age converted from seconds; empty when no row age was passed.
    std::optional<verify::Duration> row_age;
};

// The policy, window and row age of a check; a bad policy or window raises
// the parser's ValueError.
PolicyArgs parse_policy_args(const std::string& policy, std::optional<double> window,
                             std::optional<double> row_age) {
    // The parser returns either a policy or an error text. The text is raised unchanged as
    // ValueError.
    auto parsed = verify::parse_hybrid_policy(policy, window);
    if (auto* text = std::get_if<std::string>(&parsed)) raise(PyExc_ValueError, *text);
    return {std::get<verify::HybridPolicy>(parsed), verify::row_age_from_secs_f64(row_age)};
}

PyObject* outcome_dict(const verify::HybridOutcome& outcome) {
    Dict d;
    d.set("outcome", to_py(outcome.wire_name()));
    // row_age_seconds is always present in the dict. It is a float only for an
    // Ed25519HybridPending outcome that carries a row age, and None otherwise.
    if (outcome.kind == verify::HybridOutcome::Kind::Ed25519HybridPending && outcome.row_age)
        d.set("row_age_seconds", to_py_float(outcome.row_age->as_secs_f64()));
    else
        d.set("row_age_seconds", none());
    return d.release();
}

ORVAN_METHOD(verify_hybrid) {
    const Args& a = call.args();
    // All arguments are read before the policy is parsed, so a missing argument is reported before
    // a bad policy.
    std::vector<std::uint8_t> canonical = a.bytes("canonical_bytes");
    std::string ed_sig = a.text("ed25519_sig_b64");
    std::optional<std::string> pq_sig = a.opt_text("ml_dsa_65_sig_b64");
    std::string ed_pub = a.text("ed25519_pubkey_b64");
    std::optional<std::string> pq_pub = a.opt_text("ml_dsa_65_pubkey_b64");
    std::string policy = a.text("policy");
    std::optional<double> window = a.opt_f64("soft_freshness_window_seconds");
    std::optional<double> row_age = a.opt_f64("row_age_seconds");
    call.engine();
    PolicyArgs p = parse_policy_args(policy, window, row_age);
    // The whole check runs with the lock held. No store is read, because both keys arrive as
    // arguments.
    verify::HybridResult r = verify::verify_hybrid_bytes(canonical, ed_sig, pq_sig, ed_pub, pq_pub, p.policy, p.row_age);
    if (auto* err = std::get_if<verify::HybridVerifyError>(&r)) {
        // The rejection is emitted with false here and with true in the directory path. This path
        // raises the error's own token, while the directory path raises host_token_for instead.
        verify::emit_hybrid_rejected(*err, false);
        raise(PyExc_ValueError, err->token());
    }
    return outcome_dict(std::get<verify::HybridOutcome>(r));
}
ORVAN_METHOD_DOC(verify_hybrid,
                 "Checks a hybrid Ed25519 / ML-DSA-65 signature over the given bytes with the\n"
                 "given keys under a policy (\"strict\", \"soft_freshness\", \"ed25519_fallback\").\n"
                 "Returns {\"outcome\", \"row_age_seconds\"}; raises ValueError with the token.");

// The shared body of the four directory-backed checks.
PyObject* verify_via_directory_for_host(Call& call, std::string canonical, std::string key_id, std::string ed_sig,
                                        std::optional<std::string> pq_sig, const std::string& policy,
                                        std::optional<double> window, std::optional<double> row_age) {
    // The policy is parsed before the window, so a bad policy raises ValueError with the lock held
    // and without touching the store.
    PolicyArgs p = parse_policy_args(policy, window, row_age);
    store::StoreBackend backend = call.engine().backend;  // the call's own reference to the store
    // canonical is owned by this function, so the span made by as_span stays valid through the
    // lookup and check. The key row is read from the store with the lock released.
    verify::HybridResult r = call.blocking([&] {
        return verify::verify_hybrid_via_directory(federation::directory_key_lookup(backend), as_span(canonical),
                                                   key_id, ed_sig, pq_sig, p.policy, p.row_age);
    });
    if (auto* err = std::get_if<verify::HybridVerifyError>(&r)) {
        verify::emit_hybrid_rejected(*err, true);
        raise(PyExc_ValueError, verify::host_token_for(*err));
    }
    return outcome_dict(std::get<verify::HybridOutcome>(r));
}

ORVAN_METHOD(verify_hybrid_via_directory) {
    const Args& a = call.args();
    std::vector<std::uint8_t> canonical = a.bytes("canonical_bytes");
    std::string key_id = a.text("signature_key_id");
    std::string ed_sig = a.text("ed25519_sig_b64");
    std::optional<std::string> pq_sig = a.opt_text("ml_dsa_65_sig_b64");
    std::string policy = a.text("policy");
    std::optional<double> window = a.opt_f64("soft_freshness_window_seconds");
    std::optional<double> row_age = a.opt_f64("row_age_seconds");
    // The argument bytes are copied into a string, because the shared body takes canonical as a
    // string by value.
    return verify_via_directory_for_host(call, std::string(canonical.begin(), canonical.end()), std::move(key_id),
                                         std::move(ed_sig), std::move(pq_sig), policy, window, row_age);
}
ORVAN_METHOD_DOC(verify_hybrid_via_directory,
                 "As verify_hybrid, with the signer's keys read from its federation-key row.");

// Shared path of the three signed-record checks. It reads the record text and policy arguments,
// parses the record with parse, uses pick to reach the signed fields and envelope, and checks the
// scrub signature over the envelope's canonical bytes.
template <class Signed, class Parse, class Pick>
PyObject* verify_signed(Call& call, const char* arg, std::string_view type_name, Parse parse, Pick pick) {
    const Args& a = call.args();
    std::string_view text = a.text_view(arg);
    std::string policy = a.text("policy");
    std::optional<double> window = a.opt_f64("soft_freshness_window_seconds");
    std::optional<double> row_age = a.opt_f64("row_age_seconds");
    call.engine();
    // Signed must be default-constructible, because it is assigned from parse inside the try.
    Signed env;
    try {
        env = parse(text);
    } catch (const json::DecodeError& e) {
        // A DecodeError raises ValueError prefixed by the type name. For example, a bad
        // attestation gives "SignedAttestation JSON decode: " followed by the display text.
        raise(PyExc_ValueError, std::string(type_name) + " JSON decode: " + e.display());
    }
    // rec holds references into env. Its envelope and key fields are turned into by-value
    // arguments before env goes out of scope.
    const auto& rec = pick(env);
    return verify_via_directory_for_host(call, verify::canonical_bytes(rec.envelope), rec.record.scrub_key_id,
                                         rec.record.scrub_signature_classical, rec.record.scrub_signature_pqc,
                                         policy, window, row_age);
}

template <class R>
struct EnvelopeOf {
    // Both members are references, so the pair owns nothing and is valid only while the parsed
    // signed value lives.
    const R& record;
    const json::Value& envelope;
};

ORVAN_METHOD(verify_signed_key_record) {
    return verify_signed<federation::SignedKeyRecord>(
        call, "signed_key_record_json", "SignedKeyRecord", federation::parse_signed_key_record,
        [](const federation::SignedKeyRecord& s) {
            // For a key record, the canonical bytes are taken from its registration envelope.
            return EnvelopeOf<federation::KeyRecord>{s.record, s.record.registration_envelope};
        });
}
ORVAN_METHOD_DOC(verify_signed_key_record,
                 "Checks the scrub signature of a signed key record against the directory\n"
                 "row of its scrub_key_id, without storing anything.");

ORVAN_METHOD(verify_signed_attestation) {
    return verify_signed<federation::SignedAttestation>(
        call, "signed_attestation_json", "SignedAttestation", federation::parse_signed_attestation,
        [](const federation::SignedAttestation& s) {
            // For an attestation, the canonical bytes are taken from its attestation envelope.
            return EnvelopeOf<federation::Attestation>{s.attestation, s.attestation.attestation_envelope};
        });
}
ORVAN_METHOD_DOC(verify_signed_attestation,
                 "Checks the scrub signature of a signed attestation against the directory\n"
                 "row of its scrub_key_id, without storing anything.");

ORVAN_METHOD(verify_signed_revocation) {
    return verify_signed<federation::SignedRevocation>(
        call, "signed_revocation_json", "SignedRevocation", federation::parse_signed_revocation,
        [](const federation::SignedRevocation& s) {
            // For a revocation, the canonical bytes are taken from its revocation envelope.
            return EnvelopeOf<federation::Revocation>{s.revocation, s.revocation.revocation_envelope};
        });
}
ORVAN_METHOD_DOC(verify_signed_revocation,
                 "Checks the scrub signature of a signed revocation against the directory\n"
                 "row of its scrub_key_id, without storing anything.");

// ---------------------------------------------------------------------------
// Trace check
// ---------------------------------------------------------------------------

ORVAN_METHOD(verify_trace) {
    std::string_view text = call.args().text_view("complete_trace_json");
    // The backend is used by reference, not copied, since no lock-free window follows.
    const store::StoreBackend& backend = call.engine().backend;
    // The lookup waits on the store like any blocking call, so the same
    // re-entry rules hold: a host callback running inside another engine
    // call on this thread (or a pool worker) must not start a second wait,
    // which could block on the very connection its caller holds.
    refuse_call_inside_another();
    // The lookup runs on this thread and the interpreter lock stays held
    // throughout: no other host thread runs while the directory is read.
    verify::TraceKeyLookup lookup = federation::trace_key_lookup(backend);
    // Decoding and the check both run here with the lock held; the lookup reads the store during
    // the check.
    verify::VerifyTraceResult r = verify::verify_trace_from_json(text, lookup);
    // There are two failure kinds. A text that does not decode raises its message, and a failed
    // check raises the error's token; both are raised as ValueError.
    if (auto* f = std::get_if<verify::TraceDecodeFailure>(&r)) raise(PyExc_ValueError, f->message);
    if (auto* e = std::get_if<verify::VerifyError>(&r)) raise(PyExc_ValueError, e->token());
    Dict d;
    d.set("verified", to_py_bool(true));
    // On success the result holds the trace's schema version string.
    d.set("schema_version", to_py(std::get<std::string>(r)));
    return d.release();
}
ORVAN_METHOD_DOC(verify_trace,
                 "Checks one CompleteTrace (JSON text) against its signer's key in the\n"
                 "directory. Returns {\"verified\": True, \"schema_version\": ...}; raises\n"
                 "ValueError with the token on failure.");

}  // namespace
}  // namespace orvan::ffi
