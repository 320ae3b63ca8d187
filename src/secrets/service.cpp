// The secrets store's operations, written once over the per-backend steps of
// postgres.cpp and sqlite.cpp: secret records, direct encryption, incoming-
// text filtering, statistics, and the dispatch of the backend-specific ones.
#include <algorithm>
#include <stdexcept>

#include "core/events.hpp"
#include "core/json_numbers.hpp"
#include "core/key_text.hpp"
#include "secrets/backend_ops.hpp"
#include "secrets/crypto.hpp"
#include "secrets/store.hpp"

// Calls pg_<fn> or sqlite_<fn> with the backend's store and the arguments.
#define SECRETS_DISPATCH(b, fn, ...)                                                       \
    (::orvan::store::is_postgres(b) ? pg_##fn(*std::get<0>(b) __VA_OPT__(, ) __VA_ARGS__) \
                                    : sqlite_##fn(*std::get<1>(b) __VA_OPT__(, ) __VA_ARGS__))

namespace orvan::secrets {

namespace {

// Target name under which process_incoming_text reports its begin and done debug events.
constexpr std::string_view kServiceTarget = "orvan_persist::secrets::service";
// Fixed plaintext that test_encryption seals and opens again; the round trip passes only if the
// opened text equals it byte for byte.
constexpr std::string_view kProbeText = "orvan-encryption-health-probe";

// Appends a row; a failure of the append never changes the caller's outcome.
void log_quietly(const StoreBackend& b, const NewAccessLogEntry& e, bool success,
                 const std::optional<std::string>& error = std::nullopt) {
    // Only SecretsError is caught here, so any other exception type thrown by the append still
    // reaches the caller.
    try {
        insert_access_log(b, e, success, error);
    } catch (const SecretsError&) {
    }
}

// The accessor names every access-log row a call writes and keys one of the
// log's indexes: refused before the call does anything when longer than that
// index holds, so no call acts without the row it logs.
void check_accessor(const std::string& accessor) { check_key_text<SecretsError>("accessor", accessor); }

// Builds the row's identity part only: whether the call succeeded, and its error text, are passed
// to insert_access_log separately.
NewAccessLogEntry entry(std::string accessor, AccessOperation op, std::optional<Uuid> uuid,
                        std::optional<std::string> purpose) {
    NewAccessLogEntry e;
    e.accessor = std::move(accessor);
    e.operation = op;
    e.secret_uuid = std::move(uuid);
    e.purpose = std::move(purpose);
    return e;
}

// Copies the bytes unchanged and checks no encoding, so each caller runs utf8_fault on the
// plaintext before calling this.
std::string as_text(ByteView b) { return std::string(b.begin(), b.end()); }

// Resolves a stored key_ref through the in-process software key table; a row sealed under a key
// this process does not hold fails with a crypto error instead of yielding empty bytes.
SecretBytes master_bytes_of(const std::string& key_ref) {
    auto bytes = software_keys_get(key_ref);
    if (!bytes) throw SecretsError::crypto("master key " + key_ref + " unavailable in-process");
    return std::move(*bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch of the backend-specific operations
// ---------------------------------------------------------------------------

void insert_access_log(const StoreBackend& b, const NewAccessLogEntry& e, bool success,
                       const std::optional<std::string>& error) {
    SECRETS_DISPATCH(b, insert_access_log, e, success, error);
}

// Both this and list_stored_secrets return the backend's text as it is, and neither writes an
// access-log row.
std::string get_access_logs(const StoreBackend& b, const std::optional<std::string>& uuid, std::uint64_t limit) {
    return SECRETS_DISPATCH(b, get_access_logs, uuid, limit);
}

std::string list_stored_secrets(const StoreBackend& b, std::uint64_t limit, const SecretsListFilter& filter) {
    return SECRETS_DISPATCH(b, list_stored_secrets, limit, filter);
}

// Throws when no usable key can be loaded; is_healthy and get_service_stats turn any exception
// from it into a false flag.
ActiveMasterKey active_master_key(const StoreBackend& b) { return SECRETS_DISPATCH(b, active_master_key); }

MasterKeyRef rotate_master_key(const StoreBackend& b, const std::optional<SecretBytes>& new_master,
                               const std::string& accessor) {
    // Checked first, so an over-long accessor refuses the rotation before any key is made or the
    // backend is touched.
    check_accessor(accessor);
    SecretBytes key;
    // A supplied key of any length other than kMasterKeyBytes is refused, and the message reports
    // the length actually given.
    if (new_master) {
        if (new_master->size() != kMasterKeyBytes)
            throw SecretsError::invalid_argument("new_master must be " + std::to_string(kMasterKeyBytes) +
                                                 " bytes (got " + std::to_string(new_master->size()) + ")");
        key = *new_master;
    } else {
        // With no key supplied, the bytes come from random_salt; the temporary Bytes is wiped, so
        // the only remaining copy is the one held in SecretBytes.
        Bytes fresh = random_salt();
        key.assign(fresh.begin(), fresh.end());
        wipe_memory(fresh.data(), fresh.size());
    }
    // The key_ref is a fresh UUID in text form; the same text is returned as a software
    // MasterKeyRef, so the caller can pass it on to reencrypt_all.
    const std::string key_ref = new_uuid().to_string();
    // The backend's own statements are done (and its connection released)
    // before the access-log append runs.
    SECRETS_DISPATCH(b, rotate_master_key, key_ref, std::move(key));
    // Logged as a success only after the backend call returns; if the backend throws, the
    // exception propagates and no rotation row is written.
    log_quietly(b, entry(accessor, AccessOperation::Rotate, std::nullopt, std::nullopt), true);
    return MasterKeyRef::software(key_ref);
}

bool is_healthy(const StoreBackend& b) {
    // The probe runs outside the try, so an exception from the probe itself propagates; only a
    // failure to load the master key becomes false.
    SECRETS_DISPATCH(b, is_healthy_probe);
    try {
        (void)active_master_key(b);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Always throws, with the message chosen by backend kind; the second argument is never read.
void migrate_to_hardware_key(const StoreBackend& b, const std::string&) {
    throw SecretsError::hardware_key_unavailable(
        std::string(store::is_postgres(b) ? kPgHardwareMessage : kSqliteHardwareMessage));
}

RotationResult reencrypt_all(const StoreBackend& b, const MasterKeyRef& target, const std::string& accessor) {
    check_accessor(accessor);
    // Re-encryption, and any logging it does, are left entirely to the backend, which receives the
    // accessor for that purpose.
    return SECRETS_DISPATCH(b, reencrypt_all, target, accessor);
}

FilterConfig get_filter_config(const StoreBackend& b) { return SECRETS_DISPATCH(b, load_filter_config); }

FilterUpdateResult update_filter_config(const StoreBackend& b, const FilterUpdateRequest& request,
                                        const std::string& accessor) {
    check_accessor(accessor);
    // The accessor and the numbers inside new_config are both checked before the backend writes
    // anything.
    json::check_stored_numbers<SecretsError>("new_config", request.new_config);
    return SECRETS_DISPATCH(b, update_filter_config, request, accessor);
}

void decapsulate_secrets_in_parameters(const StoreBackend& b, const std::string&, const json::Value&,
                                       const DecapsulationContext&) {
    // Always throws an internal error, with the message chosen by backend kind.
    throw SecretsError::internal(
        std::string(store::is_postgres(b) ? kPgDecapsulateMessage : kSqliteDecapsulateMessage));
}

SecretsServiceStats get_service_stats(const StoreBackend& b) {
    const StatsCounts k = SECRETS_DISPATCH(b, stats_counts);
    SecretsServiceStats s;
    s.total_secrets = k.total_secrets;
    s.active_filters = k.active_filters;
    s.filter_matches_today = k.filter_matches_today;
    s.last_filter_update = k.last_filter_update;
    s.last_rotation = k.last_rotation;
    s.rotation_count = k.rotation_count;
    // encryption_enabled is true exactly when the active master key loads; hardware_key_active is
    // fixed at false, in line with migrate_to_hardware_key refusing on both backends.
    try {
        (void)active_master_key(b);
        s.encryption_enabled = true;
    } catch (const std::exception&) {
        s.encryption_enabled = false;
    }
    s.hardware_key_active = false;
    return s;
}

// ---------------------------------------------------------------------------
// Secret records
// ---------------------------------------------------------------------------

void store_secret(const StoreBackend& b, const std::string& key, const std::string& value, const std::string& accessor) {
    // Steps run in order: accessor check, new UUID, master key, then sealing. A failure before the
    // insert throws without writing a log row.
    check_accessor(accessor);
    const Uuid uuid = new_uuid();
    const ActiveMasterKey master = active_master_key(b);
    const Sealed sealed = seal(master.key_bytes, value);
    // An insert failure is held rather than thrown at once, so the log row can record its display
    // text before the same error is rethrown.
    std::optional<SecretsError> failure;
    try {
        SECRETS_DISPATCH(b, insert_secret, uuid, sealed.ciphertext, master.key_ref, sealed.salt, sealed.nonce, key);
    } catch (const SecretsError& e) {
        failure = e;
    }
    // The key name goes into the log purpose; for example, key "db" is logged as "manual-keyed:
    // db".
    log_quietly(b, entry(accessor, AccessOperation::Store, uuid, "manual-keyed: " + key), !failure,
                failure ? std::optional<std::string>(failure->display()) : std::nullopt);
    if (failure) throw *failure;
}

std::optional<std::string> retrieve_secret(const StoreBackend& b, const std::string& key, const std::string& accessor) {
    check_accessor(accessor);
    // The key is matched against the stored description column, which is the last value
    // store_secret hands to insert_secret.
    const std::optional<StoredSecretRow> row = SECRETS_DISPATCH(b, lookup_by_description, key);
    if (!row) {
        // An unknown key is logged as a successful retrieval with no uuid and returns nullopt
        // instead of throwing.
        log_quietly(b, entry(accessor, AccessOperation::Retrieve, std::nullopt, key), true);
        return std::nullopt;
    }
    auto parsed = Uuid::parse(row->uuid);
    if (!parsed) throw SecretsError::internal("uuid parse: " + parsed.error());
    // Opens with the row's own key_ref rather than the active key, so rows sealed before a
    // rotation still open as long as their key is held in-process.
    const SecretBytes master = master_bytes_of(row->encryption_key_ref);
    const SecretBytes plain = open_sealed(master, row->salt, row->nonce, row->encrypted_value);
    if (auto fault = utf8_fault(plain)) throw SecretsError::internal("ciphertext was not utf8: " + *fault);
    // The access count is bumped only after decryption and the UTF-8 check both succeed; any
    // failure before this point throws with no log row.
    SECRETS_DISPATCH(b, bump_access, row->uuid);
    log_quietly(b, entry(accessor, AccessOperation::Retrieve, *parsed, key), true);
    return as_text(plain);
}

SecretRecallResult recall_secret(const StoreBackend& b, const std::string& uuid_text, const std::string& purpose,
                                 const std::string& accessor, bool decrypt) {
    check_accessor(accessor);
    const Uuid uuid = parse_uuid_argument(uuid_text);
    const std::optional<StoredSecretRow> row = SECRETS_DISPATCH(b, lookup_by_uuid, uuid);
    SecretRecallResult result;
    // A missing row leaves found false and value empty, but the recall is still logged below.
    if (row) {
        result.found = true;
        // With decrypt false, the call reports only whether the row exists and bumps no access
        // count.
        if (decrypt) {
            const SecretBytes master = master_bytes_of(row->encryption_key_ref);
            const SecretBytes key = derive_key(master, row->salt);
            std::optional<SecretBytes> plain;
            // Only the decryption step is caught: its failure goes into result.error with found
            // still true. Failures in master_bytes_of or derive_key, which run before the try, are
            // thrown.
            try {
                plain = decrypt_with_key(key, row->nonce, row->encrypted_value);
            } catch (const SecretsError& e) {
                result.error = e.display();
            }
            if (plain) {
                // The access count is bumped only when decryption produced a plaintext.
                SECRETS_DISPATCH(b, bump_access, uuid.to_string());
                if (auto fault = utf8_fault(*plain)) throw SecretsError::internal("ciphertext not utf8: " + *fault);
                result.value = as_text(*plain);
            }
        }
    }
    // Every call that returns writes a recall row marked success, including the cases of a missing
    // row and a decryption error.
    log_quietly(b, entry(accessor, AccessOperation::Recall, uuid, purpose), true);
    return result;
}

bool forget_secret(const StoreBackend& b, const std::string& uuid_text, const std::string& accessor) {
    check_accessor(accessor);
    const Uuid uuid = parse_uuid_argument(uuid_text);
    // existed is true when the backend reports at least one deleted row. The log's success flag
    // follows it, so forgetting an unknown uuid writes a failure row and returns false.
    const bool existed = SECRETS_DISPATCH(b, delete_secret, uuid) > 0;
    log_quietly(b, entry(accessor, AccessOperation::Forget, uuid, std::nullopt), existed);
    return existed;
}

// ---------------------------------------------------------------------------
// Direct encryption
// ---------------------------------------------------------------------------

std::string direct_encrypt(const StoreBackend& b, const std::string& plaintext) {
    // Seals under the active key and lays out salt, nonce and ciphertext one after another, so the
    // ciphertext starts at offset kSaltBytes + kNonceBytes of the decoded blob.
    const ActiveMasterKey master = active_master_key(b);
    const Sealed sealed = seal(master.key_bytes, plaintext);
    Bytes blob;
    blob.reserve(sealed.salt.size() + sealed.nonce.size() + sealed.ciphertext.size());
    blob.insert(blob.end(), sealed.salt.begin(), sealed.salt.end());
    blob.insert(blob.end(), sealed.nonce.begin(), sealed.nonce.end());
    blob.insert(blob.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    std::string text = base64_encode(blob);
    // Logged under the fixed accessor "direct"; neither direct call takes an accessor or runs
    // check_accessor.
    log_quietly(b, entry("direct", AccessOperation::Encrypt, std::nullopt, "direct encrypt"), true);
    return text;
}

std::string direct_decrypt(const StoreBackend& b, const std::string& ciphertext_b64) {
    auto decoded = base64_decode(ciphertext_b64);
    if (!decoded) throw SecretsError::invalid_argument("base64 decode: " + decoded.error());
    const Bytes& blob = decoded.value();
    // A blob exactly kSaltBytes + kNonceBytes long passes this check and leaves an empty body for
    // open_sealed.
    if (blob.size() < kSaltBytes + kNonceBytes)
        throw SecretsError::invalid_argument("ciphertext too short: " + std::to_string(blob.size()) + " bytes");
    const Bytes salt(blob.begin(), blob.begin() + kSaltBytes);
    const Bytes nonce(blob.begin() + kSaltBytes, blob.begin() + kSaltBytes + kNonceBytes);
    const Bytes body(blob.begin() + kSaltBytes + kNonceBytes, blob.end());
    // The blob carries no key_ref, so it is always opened with whichever key is active now; a blob
    // sealed before a rotation is opened with the new key.
    const ActiveMasterKey master = active_master_key(b);
    const SecretBytes plain = open_sealed(master.key_bytes, salt, nonce, body);
    if (auto fault = utf8_fault(plain)) throw SecretsError::internal("ciphertext not utf8: " + *fault);
    log_quietly(b, entry("direct", AccessOperation::Decrypt, std::nullopt, "direct decrypt"), true);
    return as_text(plain);
}

bool test_encryption(const StoreBackend& b) {
    // Any exception from either step propagates; the function returns false only when the round
    // trip completes but the texts differ.
    const std::string sealed = direct_encrypt(b, std::string(kProbeText));
    return direct_decrypt(b, sealed) == kProbeText;
}

// ---------------------------------------------------------------------------
// Incoming-text filtering
// ---------------------------------------------------------------------------

namespace {

ClaimResult claim_match(const StoreBackend& b, const CatalogPattern& pattern, const std::string& match,
                        const std::string& accessor) {
    const ActiveMasterKey master = active_master_key(b);
    // The HMAC is keyed by the active master key, so the same match text is looked up afresh after
    // a rotation.
    Bytes hmac = content_hmac(master.key_bytes, match);
    // A secret already stored under this master key is referred to as it is:
    // only a secret that will be inserted pays for a key derivation. The
    // claim's insert stays the arbiter when two callers miss at once.
    ClaimResult claim;
    if (std::optional<SecretReference> existing = SECRETS_DISPATCH(b, find_claimed, hmac)) {
        claim = ClaimResult{false, std::move(*existing)};
    } else {
        ClaimRow row;
        row.hmac = std::move(hmac);
        row.uuid = new_uuid();
        Sealed sealed = seal(master.key_bytes, match);
        row.ciphertext = std::move(sealed.ciphertext);
        row.salt = std::move(sealed.salt);
        row.nonce = std::move(sealed.nonce);
        row.key_ref = master.key_ref;
        row.description = pattern.description;
        row.sensitivity = pattern.sensitivity;
        row.actions = pattern.auto_decapsulate_for_actions;
        row.accessor = accessor;
        // The returned stored flag tells whether this call's row was the one inserted.
        claim = SECRETS_DISPATCH(b, try_claim_secret, row);
    }
    // The claim is logged whether it was newly stored or already there, and the purpose text
    // records which case occurred.
    auto parsed = Uuid::parse(claim.ref.uuid);
    if (!parsed) throw SecretsError::internal("uuid parse: " + parsed.error());
    const std::string purpose = std::string(claim.stored ? "try_claim_secret stored: " : "try_claim_secret already_claimed: ") +
                                pattern.description;
    log_quietly(b, entry(accessor, AccessOperation::Store, *parsed, purpose), true);
    return claim;
}

// The bound of the working text: 16 times the input plus 64 MiB, at most
// 1 GiB unless the input alone is larger. Placeholders holding match texts
// of later replacements would otherwise multiply the text without end.
std::size_t working_text_limit(std::size_t input) {
    constexpr std::size_t kAllowance = std::size_t{64} << 20;
    constexpr std::size_t kCeiling = std::size_t{1} << 30;
    // Worked values: a 1 MiB input gives 16 + 64 = 80 MiB; a 100 MiB input reaches the 1 GiB
    // ceiling; a 2 GiB input is bounded by its own size.
    return std::max(input, std::min(16 * input + kAllowance, kCeiling));
}

}  // namespace

FilteredText process_incoming_text(const StoreBackend& b, const std::string& text, const std::string& source_message_id,
                                   const std::string& accessor) {
    check_accessor(accessor);
    events::debug(kServiceTarget, "process_incoming_text begin", {{"source_message_id", source_message_id}});
    const FilterConfig config = get_filter_config(b);
    json::Value catalogue = json::Value::array();
    // A config that is not an object, or has no "patterns" member, leaves the catalogue empty, and
    // the input is returned unchanged with no refs.
    if (config.config_value.is_object()) {
        if (const json::Value* p = config.config_value.find("patterns")) catalogue = *p;
    }
    std::vector<CatalogPattern> patterns;
    try {
        patterns = parse_catalog_patterns(catalogue);
    } catch (const json::DecodeError& e) {
        // Decode errors are rethrown as internal errors naming the config_id they came from.
        throw SecretsError::internal("filter config patterns decode (config_id=" + config.config_id +
                                     "): " + e.display());
    }
    // The working text is the input itself until a replacement writes a new
    // one. Every text written on the way and every match text is wiped when
    // it is dropped, on the error paths too.
    std::string written;
    WipeOnExit wipe_unfinished(written);
    std::string_view working = text;
    bool replaced = false;
    std::vector<SecretReference> refs;
    // The bound is computed once, from the original input size, and applies to the text produced
    // by every pattern.
    const std::size_t limit = working_text_limit(text.size());
    // Patterns run in catalogue order, each on the text left by the previous ones, so a later
    // pattern also sees the placeholders written earlier.
    for (const auto& pattern : patterns) {
        std::vector<std::string> distinct;
        WipeTextsOnExit wipe_distinct(distinct);
        try {
            distinct = find_distinct_texts(pattern.regex, working, nullptr);
        } catch (const std::invalid_argument& e) {
            // A regex that fails to compile ends the call, even if earlier patterns have already
            // claimed and stored secrets.
            throw SecretsError::internal("filter pattern regex compile (description=" +
                                         quoted_literal(pattern.description) + "): " + e.what());
        }
        if (distinct.empty()) continue;
        // Each match text is claimed and then replaced, in order: a
        // replacement that would take the text past its bound fails the call
        // before the next match text is claimed.
        OrderedReplacement replacement(working, std::vector<std::string_view>(distinct.begin(), distinct.end()),
                                       limit);
        for (const auto& m : distinct) {
            ClaimResult claim = claim_match(b, pattern, m, accessor);
            // For example, uuid U with description "api key" gives "{SECRET:U:api key}"; the
            // description comes from the claim's reference, which is the stored one when the text
            // was already claimed.
            const std::string placeholder = "{SECRET:" + claim.ref.uuid + ":" + claim.ref.description + "}";
            refs.push_back(std::move(claim.ref));
            try {
                replacement.apply_next(placeholder);
            } catch (const TextTooLarge& e) {
                throw SecretsError::invalid_argument(
                    "filtered text too large (description=" + quoted_literal(pattern.description) +
                    "): the replacements would make it " + std::to_string(e.size) + " bytes, past the bound of " +
                    std::to_string(limit) + " bytes for an input of " + std::to_string(text.size()) + " bytes");
            }
        }
        // The result is taken before the old text is wiped, since the replacement may still be
        // reading from it; working is then re-pointed at the new buffer.
        std::string next = replacement.take();
        wipe(written);
        written = std::move(next);
        working = written;
        replaced = true;
    }
    FilteredText done;
    // If no pattern replaced anything, the input is copied as it is and refs is empty.
    if (replaced)
        done.filtered_text = std::move(written);
    else
        done.filtered_text = text;
    done.refs = std::move(refs);
    // Only the source id and the count of references are logged, never the matched texts.
    events::debug(kServiceTarget, "process_incoming_text done",
                  {{"source_message_id", source_message_id},
                   {"detected_count", static_cast<unsigned long long>(done.refs.size())}});
    return done;
}

}  // namespace orvan::secrets
