// Engine methods of the secrets store. Arguments are converted in parameter
// order, JSON and base64 arguments are decoded with the interpreter lock
// held (a failure raises ValueError with the record's label), and the store
// operation runs with the lock released. A SecretsError raises the module
// exception of its token (backend -> Transient, not_found -> NotFound, every
// other -> Permanent) with its display text.
#include "ffi/method.hpp"
#include "ffi/py_text.hpp"
#include "secrets/store.hpp"

namespace {

using orvan::ExcClass;
using orvan::MapStyle;
using orvan::ffi::PlannedError;
namespace json = orvan::json;
namespace secrets = orvan::secrets;

// Builds an exception plan of class ValueError whose argument is the given text, and throws it as
// PlannedError. It never returns, so callers can use it as the last statement of a catch block or
// of a failed check without a value after it.
[[noreturn]] void value_error(std::string text) {
    orvan::ExceptionPlan plan;
    plan.exc = ExcClass::ValueError;
    plan.argument = std::move(text);
    throw PlannedError(std::move(plan));
}

// Decodes a JSON argument into T with the interpreter lock held, before any blocking window. On
// DecodeError the message is the label, a colon and a space, then the decoder's display text. For
// example, a malformed filter gives "SecretsListFilter JSON decode: " followed by that text.
template <class T>
T decode_argument(std::string_view label, const std::string& text) {
    try {
        return json::decode<T>(text);
    } catch (const json::DecodeError& e) {
        value_error(std::string(label) + ": " + e.display());
    }
}

// Returns the engine's store backend by value. Each method therefore holds its own copy, which the
// blocking lambdas capture by reference for the length of the call.
orvan::store::StoreBackend backend_of(orvan::ffi::Call& call) { return call.engine().backend; }

}  // namespace

// ---------------------------------------------------------------------------
// Secret records
// ---------------------------------------------------------------------------

ORVAN_METHOD(secrets_store_secret) {
    // Arguments are read by name, in parameter order.
    const std::string key = call.args().text("key");
    // The value is held in a non-const string so that WipeOnExit can clear it when the method
    // returns, after the store operation has finished reading it.
    std::string value = call.args().text("value");
    secrets::WipeOnExit wipe_value(value);
    const std::string accessor = call.args().text("accessor");
    const auto backend = backend_of(call);
    // The store call runs inside blocking with the lock released. The lambda captures locals by
    // reference, which is valid because blocking returns before any of them goes out of scope.
    call.blocking(MapStyle::B, [&] { secrets::store_secret(backend, key, value, accessor); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(secrets_store_secret,
                 "v0.6.1 — Store a manually-keyed secret. AES-256-GCM encrypts\nunder the active master key; audited.");

ORVAN_METHOD(secrets_retrieve_secret) {
    const std::string key = call.args().text("key");
    const std::string accessor = call.args().text("accessor");
    const auto backend = backend_of(call);
    auto value = call.blocking(MapStyle::B, [&] { return secrets::retrieve_secret(backend, key, accessor); });
    // An empty result, meaning no secret under the key and accessor, is converted at once; there
    // is no plaintext to wipe.
    if (!value) return orvan::ffi::to_py(value);
    // The guard is declared before the return, so its destructor runs after to_py has read the
    // plaintext. The native copy is cleared only once the host value exists.
    secrets::WipeOnExit wipe_value(*value);
    return orvan::ffi::to_py(value);
}
ORVAN_METHOD_DOC(secrets_retrieve_secret, "v0.6.1 — Retrieve a manually-keyed secret. Returns plaintext\nor `None`.");

ORVAN_METHOD(secrets_recall_secret) {
    const std::string uuid = call.args().text("uuid");
    const std::string purpose = call.args().text("purpose");
    const std::string accessor = call.args().text("accessor");
    const bool decrypt = call.args().boolean("decrypt");
    const auto backend = backend_of(call);
    // Serialisation and wiping both happen inside the blocking window. The plaintext in
    // result.value, present only when a value came back, is cleared before the lambda returns, so
    // only the JSON text leaves the window.
    auto text = call.blocking(MapStyle::B, [&] {
        secrets::SecretRecallResult result = secrets::recall_secret(backend, uuid, purpose, accessor, decrypt);
        std::string json_text = json::to_json(result);
        if (result.value) secrets::wipe(*result.value);
        return json_text;
    });
    // The JSON text can carry the decrypted value, so it is wiped as well once to_py has copied
    // it.
    secrets::WipeOnExit wipe_text(text);
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_recall_secret,
                 "v0.6.1 — Recall a secret by uuid, decrypting it only when asked.\n"
                 "Returns JSON-encoded `SecretRecallResult`.");

ORVAN_METHOD(secrets_forget_secret) {
    const std::string uuid = call.args().text("uuid");
    const std::string accessor = call.args().text("accessor");
    const auto backend = backend_of(call);
    // The flag reports whether the uuid existed before the delete, and is passed to the host as a
    // bool.
    const bool existed = call.blocking(MapStyle::B, [&] { return secrets::forget_secret(backend, uuid, accessor); });
    return orvan::ffi::to_py_bool(existed);
}
ORVAN_METHOD_DOC(secrets_forget_secret, "v0.6.1 — Audited delete. Returns `true` if the secret existed.");

// ---------------------------------------------------------------------------
// Listing, access log, direct encryption
// ---------------------------------------------------------------------------

ORVAN_METHOD(secrets_list_stored) {
    // The limit is read as an unsigned 64-bit value and passed unchanged to the listing.
    const uint64_t limit = call.args().u64("limit");
    const std::string filter_json = call.args().text("filter_json");
    // The filter is decoded before the store is touched, so a malformed filter raises ValueError
    // without any store work being done.
    const auto filter = decode_argument<secrets::SecretsListFilter>("SecretsListFilter JSON decode", filter_json);
    const auto backend = backend_of(call);
    auto text = call.blocking(MapStyle::B, [&] { return secrets::list_stored_secrets(backend, limit, filter); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_list_stored, "v0.6.1 — Metadata-only listing. Returns JSON array of\n`SecretReference`.");

ORVAN_METHOD(secrets_get_access_logs) {
    // An absent secret_uuid arrives as an empty optional and is passed through unchanged to
    // get_access_logs.
    const std::optional<std::string> secret_uuid = call.args().opt_text("secret_uuid");
    const uint64_t limit = call.args().u64("limit");
    const auto backend = backend_of(call);
    auto text = call.blocking(MapStyle::B, [&] { return secrets::get_access_logs(backend, secret_uuid, limit); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_get_access_logs,
                 "v0.6.1 — Audit-log query. `secret_uuid=None` returns the\n"
                 "global tail. Returns JSON array of `AccessLogEntry`.");

ORVAN_METHOD(secrets_encrypt) {
    std::string plaintext = call.args().text("plaintext");
    // The plaintext is wiped when the method returns. The encrypted text returned by
    // direct_encrypt is not wiped.
    secrets::WipeOnExit wipe_plaintext(plaintext);
    const auto backend = backend_of(call);
    auto text = call.blocking(MapStyle::B, [&] { return secrets::direct_encrypt(backend, plaintext); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_encrypt, "v0.6.1 — Direct AES-GCM encrypt. Returns\n`base64(salt || nonce || ciphertext)`.");

ORVAN_METHOD(secrets_decrypt) {
    const std::string ciphertext = call.args().text("ciphertext");
    const auto backend = backend_of(call);
    auto text = call.blocking(MapStyle::B, [&] { return secrets::direct_decrypt(backend, ciphertext); });
    // The decrypted text is cleared after to_py has copied it, in the same way as in retrieve.
    secrets::WipeOnExit wipe_text(text);
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_decrypt, "v0.6.1 — Direct AES-GCM decrypt.");

// ---------------------------------------------------------------------------
// Master keys
// ---------------------------------------------------------------------------

ORVAN_METHOD(secrets_rotate_master_key) {
    // The base64 text is optional. When present it holds key material, so it is wiped on return.
    std::optional<std::string> b64 = call.args().opt_text("new_master_b64");
    // WipeOnExit binds to a string reference. When no text was given it binds to this empty local,
    // which is declared before the guard so it is destroyed after it.
    std::string no_text;
    secrets::WipeOnExit wipe_b64(b64 ? *b64 : no_text);
    const std::string accessor = call.args().text("accessor");
    std::optional<secrets::SecretBytes> key;
    if (b64) {
        auto decoded = orvan::base64_decode(*b64);
        // A decode failure raises ValueError prefixed "new_master base64 decode: " before the
        // store is reached.
        if (!decoded) value_error("new_master base64 decode: " + decoded.error());
        auto bytes = std::move(decoded).value();
        // The decoded bytes are copied into SecretBytes and the intermediate buffer is wiped at
        // once. When no text was given, key stays an empty optional.
        key.emplace(bytes.begin(), bytes.end());
        secrets::wipe_memory(bytes.data(), bytes.size());
    }
    const auto backend = backend_of(call);
    // The rotation result is serialised to JSON inside the window, so only text crosses back to
    // the host.
    auto text = call.blocking(MapStyle::B,
                              [&] { return json::to_json(secrets::rotate_master_key(backend, key, accessor)); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_rotate_master_key,
                 "v0.6.1 — Generate a fresh master key (or use supplied bytes).\n"
                 "`new_master_b64` is the base64 text of a 32-byte key, or None to generate one.\n"
                 "Returns JSON-encoded `MasterKeyRef`.");

ORVAN_METHOD(secrets_reencrypt_all) {
    const std::string ref_json = call.args().text("new_master_key_ref_json");
    const std::string accessor = call.args().text("accessor");
    // The target reference is decoded with the lock held. A bad reference raises ValueError
    // labelled "MasterKeyRef decode" before any secret is touched.
    const auto target = decode_argument<secrets::MasterKeyRef>("MasterKeyRef decode", ref_json);
    const auto backend = backend_of(call);
    auto text =
        call.blocking(MapStyle::B, [&] { return json::to_json(secrets::reencrypt_all(backend, target, accessor)); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_reencrypt_all,
                 "v0.6.1 — Re-encrypt every secret under the named master key, retire\n"
                 "the other keys and activate it. Returns JSON-encoded `RotationResult`.");

ORVAN_METHOD(secrets_is_healthy) {
    const auto backend = backend_of(call);
    // Takes no arguments. The probe waits on the store like the other methods, and its bool is
    // returned as a host bool.
    const bool ok = call.blocking(MapStyle::B, [&] { return secrets::is_healthy(backend); });
    return orvan::ffi::to_py_bool(ok);
}
ORVAN_METHOD_DOC(secrets_is_healthy, "v0.6.1 — Liveness probe.");

ORVAN_METHOD(secrets_test_encryption) {
    const auto backend = backend_of(call);
    // Same shape as is_healthy: a round-trip check run with the lock released, returning a bool.
    const bool ok = call.blocking(MapStyle::B, [&] { return secrets::test_encryption(backend); });
    return orvan::ffi::to_py_bool(ok);
}
ORVAN_METHOD_DOC(secrets_test_encryption, "v0.6.1 — Encrypt-decrypt round-trip health check.");

ORVAN_METHOD(secrets_migrate_to_hardware_key) {
    const std::string accessor = call.args().text("accessor");
    const auto backend = backend_of(call);
    // Returns None when the call completes without raising. Any SecretsError reaches the host
    // through the token mapping.
    call.blocking(MapStyle::B, [&] { secrets::migrate_to_hardware_key(backend, accessor); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(secrets_migrate_to_hardware_key,
                 "v0.6.1 — Move the master key to hardware key storage. Not available\n"
                 "yet: always raises `Permanent` (hardware key path unavailable).");

// ---------------------------------------------------------------------------
// Filter catalogue, incoming text, statistics, decapsulation
// ---------------------------------------------------------------------------

ORVAN_METHOD(secrets_get_filter_config) {
    const auto backend = backend_of(call);
    // Takes no arguments. The catalogue is read and serialised to JSON within the window.
    auto text = call.blocking(MapStyle::B, [&] { return json::to_json(secrets::get_filter_config(backend)); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_get_filter_config,
                 "v0.6.1 — Read current filter pattern catalog. Returns\nJSON-encoded `FilterConfig`.");

ORVAN_METHOD(secrets_update_filter_config) {
    const std::string updates_json = call.args().text("updates_json");
    const std::string accessor = call.args().text("accessor");
    // The update request is decoded before the accessor is used. A bad request raises ValueError
    // labelled "FilterUpdateRequest decode".
    const auto request = decode_argument<secrets::FilterUpdateRequest>("FilterUpdateRequest decode", updates_json);
    const auto backend = backend_of(call);
    auto text = call.blocking(
        MapStyle::B, [&] { return json::to_json(secrets::update_filter_config(backend, request, accessor)); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_update_filter_config,
                 "v0.6.1 — Write a new filter pattern catalog. Returns\nJSON-encoded `FilterUpdateResult`.");

ORVAN_METHOD(secrets_process_incoming_text) {
    std::string text = call.args().text("text");
    // The incoming text may hold secrets before filtering, so it is wiped on return; the filtered
    // output is not wiped.
    secrets::WipeOnExit wipe_text(text);
    const std::string source_message_id = call.args().text("source_message_id");
    const std::string accessor = call.args().text("accessor");
    const auto backend = backend_of(call);
    auto out = call.blocking(MapStyle::B, [&] {
        // to_json runs on the result inside the window, so only the output text leaves it.
        return secrets::process_incoming_text(backend, text, source_message_id, accessor).to_json();
    });
    return orvan::ffi::to_py_in_one_allocation(out);
}
ORVAN_METHOD_DOC(secrets_process_incoming_text,
                 "v0.6.1 — Replace every secret the filter catalogue detects in the text\n"
                 "by a `{SECRET:uuid:description}` reference, storing each once.\n"
                 "Returns JSON with `filtered_text` and `refs`.");

ORVAN_METHOD(secrets_decapsulate) {
    const std::string action_type = call.args().text("action_type");
    const std::string params_json = call.args().text("action_params_json");
    const std::string ctx_json = call.args().text("ctx_json");
    json::Value params;
    try {
        // The action parameters are parsed as a free-form JSON value, not decoded into a typed
        // record. A parse failure is therefore reported here with its own "action_params decode: "
        // prefix.
        params = json::parse(params_json);
    } catch (const json::DecodeError& e) {
        value_error("action_params decode: " + e.display());
    }
    // The context is decoded after the parameters, so when both texts are bad only the parameters
    // error is raised.
    const auto ctx = decode_argument<secrets::DecapsulationContext>("DecapsulationContext decode", ctx_json);
    const auto backend = backend_of(call);
    call.blocking(MapStyle::B,
                  [&] { secrets::decapsulate_secrets_in_parameters(backend, action_type, params, ctx); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(secrets_decapsulate, "v0.6.1 — Stub: v0.6.2 wires this. Returns SecretsError::Internal.");

ORVAN_METHOD(secrets_get_service_stats) {
    const auto backend = backend_of(call);
    // The statistics are serialised to JSON inside the window and returned as text.
    auto text = call.blocking(MapStyle::B, [&] { return json::to_json(secrets::get_service_stats(backend)); });
    return orvan::ffi::to_py(text);
}
ORVAN_METHOD_DOC(secrets_get_service_stats,
                 "v0.6.1 — Service-wide observability stats. Returns\nJSON-encoded `SecretsServiceStats`.");
