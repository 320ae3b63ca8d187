// PostgreSQL arm of the secrets store (schema rozerivir_secrets).
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <variant>

#include "secrets/backend_ops.hpp"
#include "secrets/crypto.hpp"
#include "store/pg_decode.hpp"

namespace orvan::secrets {

using store::PgClient;
using store::PgError;
using store::PgParam;
using store::PgResult;
using store::PgRow;
using store::PgStore;

namespace {

// PostgreSQL's built-in type OID for uuid. Parameters tagged with it are sent as text and parsed
// by the server as uuid.
constexpr Oid kUuidOid = 2950;
// PostgreSQL's built-in type OID for text[]. The action list is sent as an array literal tagged
// with it, so the server reads it as a text array.
constexpr Oid kTextArrayOid = 1009;

// Takes a client from the store's pool. A pool PgError becomes a backend SecretsError prefixed
// "pool: "; pool_failure also receives the original error.
PgClient client(const PgStore& s) {
    try {
        return s.pool->get();
    } catch (const PgError& e) {
        throw store::pool_failure(SecretsError::backend(std::string("pool: ") + e.what()), e);
    }
}

// Runs f and turns any PgError into a SecretsError whose message is prefixed with the label. The
// return type follows f, so one helper covers queries (PgResult), executes and void calls such as
// a commit. Other exceptions pass through unchanged.
template <class F>
auto run(std::string_view label, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const PgError& e) {
        throw orvan::store::pg_failure<SecretsError>(e, std::string(label) + ": " + e.what());
    }
}

// A column read that the schema guarantees; a mismatch is an internal fault.
template <class T>
T col(const PgRow& row, int index) {
    // Decode failures become std::runtime_error naming the column index, not SecretsError.
    // Handlers below that catch only SecretsError therefore let them through.
    try {
        return store::pg_read_column<T>(row, store::PgColumn(index));
    } catch (const store::PgDecodeError& e) {
        throw std::runtime_error("error retrieving column " + std::to_string(index) + ": " + e.what());
    }
}

// A UUID column selected without a cast arrives as its text form.
std::string uuid_col(const PgRow& row, int index) {
    // A non-null uuid column in text format is taken as its raw text. Every other case, such as
    // binary format or a column already cast with ::text, goes through the generic string decode.
    if (row.column_type(index) == kUuidOid && !row.is_binary(index) && !row.is_null(index))
        return std::string(row.raw(index));
    return col<std::string>(row, index);
}

// Both overloads send the uuid's text form typed as uuid, so a comparison against a uuid column
// needs no cast in the SQL.
PgParam uuid_param(const Uuid& u) { return PgParam::typed(u.to_string(), kUuidOid); }
PgParam uuid_param(const std::string& u) { return PgParam::typed(u, kUuidOid); }
// When there is no uuid, the parameter is default-constructed and given only the uuid type.
PgParam opt_uuid_param(const std::optional<Uuid>& u) {
    if (u) return uuid_param(*u);
    PgParam p;
    p.type = kUuidOid;
    return p;
}

// Column indexes must follow kReferenceColumns exactly, from 0 (secret_uuid as text) to 7
// (last_accessed). The sensitivity text is parsed into its enum here.
SecretReference reference_from_row(const PgRow& r) {
    SecretReference ref;
    ref.uuid = col<std::string>(r, 0);
    ref.description = col<std::string>(r, 1);
    ref.context_hint = col<std::optional<std::string>>(r, 2);
    ref.sensitivity = parse_sensitivity_level(col<std::string>(r, 3));
    ref.detected_pattern = col<std::string>(r, 4);
    ref.auto_decapsulate_actions = col<std::vector<std::string>>(r, 5);
    ref.created_at = col<Instant>(r, 6);
    ref.last_accessed = col<std::optional<Instant>>(r, 7);
    return ref;
}

// Reads consecutive columns from `first`: the uuid (only if with_uuid), then encrypted_value,
// encryption_key_ref, salt and nonce. Every SELECT passed here must list them in that order.
StoredSecretRow stored_row(const PgRow& r, int first, bool with_uuid) {
    StoredSecretRow row;
    int i = first;
    if (with_uuid) row.uuid = uuid_col(r, i++);
    row.encrypted_value = col<Bytes>(r, i++);
    row.encryption_key_ref = col<std::string>(r, i++);
    row.salt = col<Bytes>(r, i++);
    row.nonce = col<Bytes>(r, i++);
    return row;
}

// secret_uuid is cast to text so that reference_from_row can read index 0 as a plain string. Any
// change to this list must be mirrored in reference_from_row.
constexpr std::string_view kReferenceColumns =
    "secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed";

}  // namespace

// ---------------------------------------------------------------------------
// Access log
// ---------------------------------------------------------------------------

void pg_insert_access_log(const PgStore& s, const NewAccessLogEntry& e, bool success,
                          const std::optional<std::string>& error) {
    // secret_uuid may be absent, as in the re-encryption entry, and the operation is stored as
    // text. A failure surfaces as SecretsError, which both internal callers swallow.
    auto c = client(s);
    run("access_log insert", [&] {
        return c.execute(
            "INSERT INTO rozerivir_secrets.access_log (secret_uuid, accessor, operation, action_type, purpose, success, "
            "error, trace_id, thought_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
            {opt_uuid_param(e.secret_uuid), e.accessor,
             std::string(operation_text(e.operation)), e.action_type, e.purpose, success, error, e.trace_id,
             e.thought_id});
    });
}

std::string pg_get_access_logs(const PgStore& s, const std::optional<std::string>& uuid, std::uint64_t limit) {
    // The limit is capped at 10000 before the cast, so the int64 conversion cannot overflow. For
    // example, a limit of 50000 returns at most 10000 entries.
    const std::int64_t n = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 10000));
    std::optional<Uuid> parsed;
    // The uuid argument is parsed before any pool client is taken, so a malformed argument never
    // touches the database.
    if (uuid) parsed = parse_uuid_argument(*uuid);
    auto c = client(s);
    constexpr std::string_view cols =
        "SELECT log_id, secret_uuid::text, accessor, operation, action_type, purpose, success, error, trace_id, "
        "thought_id, created_at FROM rozerivir_secrets.access_log";
    // The limit placeholder is $2 when filtering by secret and $1 otherwise. In both cases the
    // newest log_id comes first.
    PgResult res = run("get_access_logs", [&] {
        if (parsed)
            return c.query(std::string(cols) + " WHERE secret_uuid = $1 ORDER BY log_id DESC LIMIT $2",
                           {uuid_param(*parsed), n});
        return c.query(std::string(cols) + " ORDER BY log_id DESC LIMIT $1", {n});
    });
    std::vector<AccessLogEntry> out;
    out.reserve(res.size());
    for (const PgRow& r : res) {
        AccessLogEntry e;
        e.log_id = col<std::int64_t>(r, 0);
        e.secret_uuid = col<std::optional<std::string>>(r, 1);
        e.accessor = col<std::string>(r, 2);
        e.operation = parse_access_operation(col<std::string>(r, 3));
        e.action_type = col<std::optional<std::string>>(r, 4);
        e.purpose = col<std::optional<std::string>>(r, 5);
        e.success = col<bool>(r, 6);
        e.error = col<std::optional<std::string>>(r, 7);
        e.trace_id = col<std::optional<std::string>>(r, 8);
        e.thought_id = col<std::optional<std::string>>(r, 9);
        e.created_at = col<Instant>(r, 10);
        out.push_back(std::move(e));
    }
    return serialize_access_log_entries(out);
}

// The limit is capped at 10000 as in pg_get_access_logs, and every filter value travels as a bound
// parameter.
std::string pg_list_stored_secrets(const PgStore& s, std::uint64_t limit, const SecretsListFilter& f) {
    const std::int64_t n = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 10000));
    std::vector<std::string> conds;
    std::vector<PgParam> params;
    // The parameter is pushed before its placeholder is numbered, so numbers follow the order in
    // which conditions are added. With a sensitivity and a pattern filter they take $1 and $2, and
    // the limit later gets $3.
    auto add = [&](std::string_view cond, PgParam p) {
        params.push_back(std::move(p));
        conds.push_back(std::string(cond) + "$" + std::to_string(params.size()));
    };
    if (f.sensitivity) add("sensitivity_level = ", std::string(sensitivity_text(*f.sensitivity)));
    if (f.pattern) add("detected_pattern = ", *f.pattern);
    if (f.source_message_id) add("source_message_id = ", *f.source_message_id);
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        // Both the SQL operator and the compared value come from the MicrosBound, not straight
        // from cmp and t.
        const MicrosBound b = micros_bound(cmp, t);
        add(std::string("created_at ") + b.sql_operator() + " ", PgParam(b.at));
    };
    if (f.created_after) time_bound(BoundCmp::GreaterEqual, *f.created_after);
    if (f.created_before) time_bound(BoundCmp::Less, *f.created_before);
    std::string clause;
    // Joins the conditions as "WHERE a AND b"; with no filters the clause stays empty.
    for (std::size_t i = 0; i < conds.size(); ++i) clause += (i == 0 ? "WHERE " : " AND ") + conds[i];
    // The limit is added last, so its placeholder number equals the final size of params.
    params.emplace_back(n);
    const std::string sql = std::string("SELECT ") + std::string(kReferenceColumns) +
                            " FROM rozerivir_secrets.secrets " + clause + " ORDER BY created_at DESC LIMIT $" +
                            std::to_string(params.size());
    auto c = client(s);
    PgResult res = run("list_stored_secrets", [&] { return c.query(sql, params); });
    std::vector<SecretReference> refs;
    refs.reserve(res.size());
    for (const PgRow& r : res) refs.push_back(reference_from_row(r));
    return serialize_secret_reference_list(refs);
}

// ---------------------------------------------------------------------------
// Master keys
// ---------------------------------------------------------------------------

ActiveMasterKey pg_active_master_key(const PgStore& s) {
    auto c = client(s);
    PgResult res = run("active_master_key", [&] {
        return c.query(
            "SELECT key_ref, key_kind, descriptor FROM rozerivir_secrets.master_key_meta WHERE deactivated_at IS NULL");
    });
    // Exactly one key row must have no deactivation time. Zero rows means no key has been
    // initialized, and more than one is treated as an internal fault.
    if (res.empty()) throw SecretsError::crypto("no active master key. Initialize via rotate_master_key first.");
    if (res.size() > 1)
        throw SecretsError::internal(std::to_string(res.size()) + " active master keys; expected exactly 1");
    ActiveMasterKey k;
    k.key_ref = col<std::string>(res[0], 0);
    k.key_kind = col<std::string>(res[0], 1);
    k.descriptor = col<std::optional<std::string>>(res[0], 2);
    // The key bytes live only in the process registry. A key recorded in the table but never
    // inserted in this process cannot be used.
    auto bytes = software_keys_get(k.key_ref);
    if (!bytes)
        throw SecretsError::crypto("active master key " + k.key_ref +
                                   " has no in-memory bytes — restart cleared the in-process key store");
    k.key_bytes = std::move(*bytes);
    return k;
}

// The metadata row is inserted first. The bytes are registered only if that insert succeeded, so a
// failed insert leaves the registry untouched.
void pg_rotate_master_key(const PgStore& s, const std::string& key_ref, SecretBytes key) {
    auto c = client(s);
    run("rotate_master_key insert", [&] {
        return c.execute(
            "INSERT INTO rozerivir_secrets.master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES ($1, "
            "'software', NULL, NOW())",
            {key_ref});
    });
    software_keys_insert(key_ref, std::move(key));
    // Counts other keys still in force. When there are none, as for the very first key, the new
    // key is activated at once. Otherwise it waits for pg_reencrypt_all to activate it and retire
    // the rest.
    PgResult cnt = run("rotate count", [&] {
        return c.query(
            "SELECT COUNT(*) FROM rozerivir_secrets.master_key_meta WHERE deactivated_at IS NULL AND key_ref != $1",
            {key_ref});
    });
    // A COUNT(*) query returns one row; any other shape is reported as a backend error before
    // column 0 is read.
    if (cnt.size() != 1) throw SecretsError::backend("rotate count: query returned " + std::to_string(cnt.size()) + " rows");
    if (col<std::int64_t>(cnt[0], 0) == 0) {
        run("rotate activate", [&] {
            return c.execute("UPDATE rozerivir_secrets.master_key_meta SET activated_at = NOW() WHERE key_ref = $1",
                             {key_ref});
        });
    }
}

// The probe succeeds when a pooled client can be obtained and throws the pool error otherwise. The
// client is released immediately.
void pg_is_healthy_probe(const PgStore& s) { (void)client(s); }

RotationResult pg_reencrypt_all(const PgStore& s, const MasterKeyRef& target, const std::string& accessor) {
    const auto start = std::chrono::steady_clock::now();
    const std::string& target_ref = target.key_ref();
    // The target key's bytes must already be registered in this process, normally by
    // pg_rotate_master_key.
    auto target_bytes = software_keys_get(target_ref);
    if (!target_bytes)
        throw SecretsError::crypto("new master key " + target_ref + " not loaded — call rotate_master_key first");
    RotationResult result;
    {
        auto c = client(s);
        std::optional<store::PgTransaction> tx;
        run("begin tx", [&] { tx.emplace(c); });
        // The keys still in force are locked first: a re-encryption running at
        // the same time from another client holds them until it commits, and
        // this one then finds the keys it retired (its target included)
        // retired, exactly as if the two had run one after the other.
        run("reencrypt_all lock keys", [&] {
            // Locking in key_ref order gives concurrent re-encryptions one consistent lock order.
            return c.query(
                "SELECT key_ref FROM rozerivir_secrets.master_key_meta WHERE deactivated_at IS NULL ORDER BY key_ref "
                "FOR UPDATE");
        });
        // Retirement is final: activation keeps a retired key retired, so moving
        // the secrets onto one would leave the store without an active key.
        PgResult target_state = run("reencrypt_all target", [&] {
            return c.query("SELECT deactivated_at IS NULL FROM rozerivir_secrets.master_key_meta WHERE key_ref = $1",
                           {target_ref});
        });
        // The target must exist in the key table and must not be retired; either failure aborts
        // before any row changes.
        if (target_state.size() != 1)
            throw SecretsError::rotation_conflict("master key " + target_ref + " is unknown to this store");
        if (!col<bool>(target_state[0], 0))
            throw SecretsError::rotation_conflict("master key " + target_ref + " is retired; rotate to a new key");
        PgResult rows = run("reencrypt_all load", [&] {
            return c.query("SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM rozerivir_secrets.secrets");
        });
        // Each row, including any already under the target key, is opened with its own key and
        // sealed again under the target with a fresh salt and nonce.
        for (const PgRow& r : rows) {
            StoredSecretRow row = stored_row(r, 0, true);
            SecretBytes plain;
            try {
                auto old_key = software_keys_get(row.encryption_key_ref);
                // A row whose key has no bytes in memory, or that fails to open with a
                // SecretsError, is listed as a failure and keeps its old ciphertext. Errors from
                // seal or the update propagate and stop the loop before commit.
                if (!old_key) {
                    result.failures.push_back(row.uuid);
                    continue;
                }
                plain = open_sealed(*old_key, row.salt, row.nonce, row.encrypted_value);
            } catch (const SecretsError&) {
                result.failures.push_back(row.uuid);
                continue;
            }
            Sealed sealed = seal(*target_bytes, std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
            run("reencrypt update", [&] {
                return c.execute(
                    "UPDATE rozerivir_secrets.secrets SET encrypted_value = $1, encryption_key_ref = $2, salt = $3, "
                    "nonce = $4 WHERE secret_uuid = $5",
                    {sealed.ciphertext, target_ref, sealed.salt, sealed.nonce, uuid_param(row.uuid)});
            });
            ++result.secrets_reencrypted;
        }
        // Every other key in force is retired with rotated_to naming the target, and this happens
        // whether or not some rows failed.
        run("deactivate old key", [&] {
            return c.execute(
                "UPDATE rozerivir_secrets.master_key_meta SET deactivated_at = NOW(), rotated_to = $1 WHERE "
                "deactivated_at IS NULL AND key_ref != $1",
                {target_ref});
        });
        // COALESCE keeps an earlier activation time, so re-running onto an already active key does
        // not move it.
        run("activate new key", [&] {
            return c.execute(
                "UPDATE rozerivir_secrets.master_key_meta SET activated_at = COALESCE(activated_at, NOW()) WHERE "
                "key_ref = $1",
                {target_ref});
        });
        run("commit reencrypt", [&] { tx->commit(); });
    }
    // Success means no failed rows. With three failures, for example, the log records success
    // false and the error "3 failures".
    result.success = result.failures.empty();
    // Logging is best effort: a SecretsError from it is ignored, and the result is still returned.
    try {
        NewAccessLogEntry e;
        e.accessor = accessor;
        e.operation = AccessOperation::Reencrypt;
        std::optional<std::string> err;
        if (!result.success) err = std::to_string(result.failures.size()) + " failures";
        pg_insert_access_log(s, e, result.success, err);
    } catch (const SecretsError&) {
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The elapsed time is converted to whole milliseconds and clamped at zero before the unsigned
    // cast.
    result.duration_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return result;
}

// ---------------------------------------------------------------------------
// Secret rows
// ---------------------------------------------------------------------------

void pg_insert_secret(const PgStore& s, const Uuid& uuid, const Bytes& ciphertext, const std::string& key_ref,
                      const Bytes& salt, const Bytes& nonce, const std::string& description) {
    // Rows stored this way get a fixed sensitivity "medium" and pattern "manual", with no content
    // HMAC and no action list.
    auto c = client(s);
    run("store_secret", [&] {
        return c.execute(
            "INSERT INTO rozerivir_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
            "description, sensitivity_level, detected_pattern ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            {uuid_param(uuid), ciphertext, key_ref, salt, nonce, description, "medium", "manual"});
    });
}

// When several secrets share a description, the most recently created one is returned.
std::optional<StoredSecretRow> pg_lookup_by_description(const PgStore& s, const std::string& key) {
    auto c = client(s);
    PgResult res = run("retrieve_secret lookup", [&] {
        return c.query(
            "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM rozerivir_secrets.secrets WHERE "
            "description = $1 ORDER BY created_at DESC LIMIT 1",
            {key});
    });
    if (res.empty()) return std::nullopt;
    return stored_row(res[0], 0, true);
}

// The uuid is not selected, so stored_row skips it and the row takes the argument's text form
// instead.
std::optional<StoredSecretRow> pg_lookup_by_uuid(const PgStore& s, const Uuid& uuid) {
    auto c = client(s);
    PgResult res = run("recall_secret lookup", [&] {
        return c.query(
            "SELECT encrypted_value, encryption_key_ref, salt, nonce FROM rozerivir_secrets.secrets WHERE secret_uuid = "
            "$1",
            {uuid_param(uuid)});
    });
    if (res.empty()) return std::nullopt;
    StoredSecretRow row = stored_row(res[0], 0, false);
    row.uuid = uuid.to_string();
    return row;
}

// Any exception, including a pool failure, is swallowed. The guard stops the counter at the int64
// maximum: a row already at 9223372036854775807 is not updated at all, so last_accessed also stays
// unchanged.
void pg_bump_access(const PgStore& s, const std::string& uuid) {
    try {
        auto c = client(s);
        c.execute(
            "UPDATE rozerivir_secrets.secrets SET last_accessed = NOW(), access_count = access_count + 1 WHERE "
            "secret_uuid = $1 AND access_count < 9223372036854775807",
            {uuid_param(uuid)});
    } catch (const std::exception&) {
        // A failed bump changes nothing the caller relies on.
    }
}

// Returns as an int64 whatever execute yields for the DELETE.
std::int64_t pg_delete_secret(const PgStore& s, const Uuid& uuid) {
    auto c = client(s);
    return run("forget_secret", [&] {
        return c.execute("DELETE FROM rozerivir_secrets.secrets WHERE secret_uuid = $1", {uuid_param(uuid)});
    });
}

// Reads the first row carrying this HMAC. The ON CONFLICT (content_hmac) below requires a unique
// index on that column, so at most one row can match.
std::optional<SecretReference> pg_find_claimed(const PgStore& s, const Bytes& hmac) {
    auto c = client(s);
    PgResult res = run("try_claim_secret lookup", [&] {
        return c.query("SELECT " + std::string(kReferenceColumns) +
                           " FROM rozerivir_secrets.secrets WHERE content_hmac = $1",
                       {hmac});
    });
    if (res.empty()) return std::nullopt;
    return reference_from_row(res[0]);
}

namespace {

// The claim on one client: the insert, and the read-back when the HMAC is
// taken. A failed insert is handed back as its error, so that the caller can
// log it once this client is back in the pool.
std::variant<ClaimResult, SecretsError> claim_on_client(const PgStore& s, const ClaimRow& row) {
    // The client is released when this function returns, which is before the caller writes its
    // failure log.
    auto c = client(s);
    PgResult res;
    try {
        // With ON CONFLICT DO NOTHING, RETURNING yields one row when this insert created the
        // secret and none when a row with the same HMAC already exists. The action list is sent as
        // a text[] array literal.
        res = run("try_claim_secret insert", [&] {
            return c.query(
                "INSERT INTO rozerivir_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
                "description, sensitivity_level, detected_pattern, auto_decapsulate_for_actions, content_hmac ) VALUES "
                "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (content_hmac) DO NOTHING RETURNING " +
                    std::string(kReferenceColumns),
                {uuid_param(row.uuid), row.ciphertext, row.key_ref, row.salt, row.nonce, row.description,
                 std::string(sensitivity_text(row.sensitivity)), "manual",
                 PgParam::typed(store::pg_array_literal(row.actions), kTextArrayOid), row.hmac});
        });
    } catch (const SecretsError& e) {
        // Only insert errors are handed back as values. Errors from the row-count check and the
        // read-back below are thrown directly and are not logged.
        return e;
    }
    if (res.size() > 1) throw SecretsError::backend("try_claim_secret insert: query returned more than one row");
    if (res.size() == 1) return ClaimResult{true, reference_from_row(res[0])};
    // The read-back runs as a separate statement. If the conflicting row is gone by then, it finds
    // zero rows and reports a backend error.
    PgResult back = run("try_claim_secret conflict-recovery", [&] {
        return c.query("SELECT " + std::string(kReferenceColumns) +
                           " FROM rozerivir_secrets.secrets WHERE content_hmac = $1",
                       {row.hmac});
    });
    if (back.size() != 1)
        throw SecretsError::backend("try_claim_secret conflict-recovery: query returned " + std::to_string(back.size()) +
                                    " rows where one was expected");
    return ClaimResult{false, reference_from_row(back[0])};
}

}  // namespace

// A claim result is returned as is. A failed insert is logged as a Store operation whose purpose
// is the description, and the original error is then rethrown.
ClaimResult pg_try_claim_secret(const PgStore& s, const ClaimRow& row) {
    auto outcome = claim_on_client(s, row);
    if (auto* claim = std::get_if<ClaimResult>(&outcome)) return std::move(*claim);
    const SecretsError& failure = std::get<SecretsError>(outcome);
    try {
        NewAccessLogEntry entry;
        entry.accessor = row.accessor;
        entry.operation = AccessOperation::Store;
        entry.purpose = row.description;
        pg_insert_access_log(s, entry, false, failure.display());
    } catch (const SecretsError&) {
    }
    throw failure;
}

// ---------------------------------------------------------------------------
// Filter configuration
// ---------------------------------------------------------------------------

FilterConfig pg_load_filter_config(const PgStore& s) {
    // Only the row with config_id 'global' is read. With no such row, the default configuration is
    // returned rather than an error.
    auto c = client(s);
    PgResult res = run("get_filter_config", [&] {
        return c.query(
            "SELECT config_id, config_value, version, updated_at, updated_by FROM rozerivir_secrets.filter_config WHERE "
            "config_id = 'global'");
    });
    if (res.size() > 1) throw SecretsError::backend("get_filter_config: query returned more than one row");
    if (res.empty()) return FilterConfig::default_config();
    FilterConfig f;
    f.config_id = col<std::string>(res[0], 0);
    f.config_value = col<json::Value>(res[0], 1);
    f.version = col<std::int32_t>(res[0], 2);
    f.updated_at = col<Instant>(res[0], 3);
    f.updated_by = col<std::string>(res[0], 4);
    return f;
}

FilterUpdateResult pg_update_filter_config(const PgStore& s, const FilterUpdateRequest& r, const std::string& accessor) {
    auto c = client(s);
    // A new row starts at version 1, and a conflict increments the stored version. When the stored
    // version is already 2147483647, the WHERE blocks the update and RETURNING yields no row. For
    // example, version 5 becomes 6, but a row at the maximum produces the version-at-bound error
    // below.
    PgResult res = run("update_filter_config", [&] {
        PgResult out = c.query(
            "INSERT INTO rozerivir_secrets.filter_config (config_id, config_value, version, updated_at, updated_by) "
            "VALUES ($1, $2, 1, NOW(), $3) ON CONFLICT (config_id) DO UPDATE SET config_value = "
            "EXCLUDED.config_value, version = rozerivir_secrets.filter_config.version + 1, updated_at = NOW(), "
            "updated_by = EXCLUDED.updated_by WHERE rozerivir_secrets.filter_config.version < 2147483647 RETURNING "
            "version, updated_at",
            {r.config_id, PgParam::jsonb(json::to_compact(r.new_config)), accessor});
        // The row-count check sits inside run, so its PgError is converted with this label like
        // any database error.
        if (out.size() > 1) throw PgError("query returned " + std::to_string(out.size()) + " rows");
        return out;
    });
    // Ties the literal in the SQL to the shared version bound; a change to either fails to
    // compile.
    static_assert(kMaxFilterConfigVersion == 2147483647);
    if (res.empty()) throw filter_config_version_at_bound(r.config_id);
    return FilterUpdateResult{col<std::int32_t>(res[0], 0), col<Instant>(res[0], 1)};
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

StatsCounts pg_stats_counts(const PgStore& s) {
    auto c = client(s);
    PgResult res = run("get_service_stats", [&] {
        // One row of scalar subqueries. The counts cover all secrets, configs whose JSON text is
        // not '{}', store and recall log entries from the last 24 hours, and retired keys.
        // last_rotation is the latest activation time among retired keys.
        PgResult out = c.query(
            "SELECT (SELECT COUNT(*)::bigint FROM rozerivir_secrets.secrets) AS total_secrets, (SELECT COUNT(*)::bigint "
            "FROM rozerivir_secrets.filter_config WHERE config_value::text != '{}') AS active_filters, (SELECT "
            "COUNT(*)::bigint FROM rozerivir_secrets.access_log WHERE created_at >= NOW() - INTERVAL '24 hours' AND "
            "operation IN ('store','recall')) AS filter_matches_today, (SELECT MAX(updated_at) FROM "
            "rozerivir_secrets.filter_config) AS last_filter_update, (SELECT MAX(activated_at) FROM "
            "rozerivir_secrets.master_key_meta WHERE deactivated_at IS NOT NULL) AS last_rotation, (SELECT "
            "COUNT(*)::bigint FROM rozerivir_secrets.master_key_meta WHERE deactivated_at IS NOT NULL) AS "
            "rotation_count");
        // Checking for exactly one row inside run makes the res[0] reads below valid.
        if (out.size() != 1) throw PgError("query returned " + std::to_string(out.size()) + " rows");
        return out;
    });
    StatsCounts k;
    k.total_secrets = col<std::int64_t>(res[0], 0);
    k.active_filters = col<std::int64_t>(res[0], 1);
    k.filter_matches_today = col<std::int64_t>(res[0], 2);
    // The two MAX columns are read as optional because MAX over no rows gives NULL.
    k.last_filter_update = col<std::optional<Instant>>(res[0], 3);
    k.last_rotation = col<std::optional<Instant>>(res[0], 4);
    k.rotation_count = col<std::int64_t>(res[0], 5);
    return k;
}

}  // namespace orvan::secrets
