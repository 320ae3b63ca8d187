// SQLite arm of the secrets store (flat tables prefixed rozerivir_secrets_).
// Every unit of work holds the store's single connection for its duration.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "secrets/backend_ops.hpp"
#include "secrets/crypto.hpp"

namespace orvan::secrets {

using store::SqliteError;
using store::SqliteGuard;
using store::SqliteNull;
using store::SqliteRow;
using store::SqliteStatement;
using store::SqliteStore;

namespace {

// Runs f and rethrows any SqliteError as the store's secrets error tagged with label, so callers
// see which step failed; other exception types pass through unchanged, and f's return value is
// passed back as is.
template <class F>
auto sq(std::string_view label, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SqliteError& e) {
        throw sqlite_secrets_error(label, e);
    }
}

// Converts an optional UUID to its canonical text form for binding; an absent UUID stays absent
// and binds as SQL NULL.
std::optional<std::string> opt_uuid_text(const std::optional<Uuid>& u) {
    if (u) return u->to_string();
    return std::nullopt;
}

// A bound for comparison with the stored "YYYY-MM-DD HH:MM:SS.SSS" text: the
// same layout, with further fraction digits only when the instant has them,
// so that text order is time order.
std::string created_at_bound(const Instant& t) {
    // The RFC 3339 text is rewritten in place: the trailing Z is dropped and the T separator
    // becomes a space, so "...T12:00:00Z" becomes "... 12:00:00".
    std::string s = t.to_rfc3339();  // ...THH:MM:SS[.fff[fff[fff]]]Z
    if (!s.empty() && s.back() == 'Z') s.pop_back();
    if (auto p = s.find('T'); p != std::string::npos) s[p] = ' ';
    // With no fraction, ".000" is appended ("... 12:00:00" becomes "... 12:00:00.000"), so a
    // whole-second bound sorts exactly like a stored value with zero milliseconds.
    if (s.find('.') == std::string::npos) s += ".000";
    return s;
}

// Texts of a reference row, read under the connection lock and decoded after.
struct ReferenceTexts {
    // The fields are in the same order as kReferenceColumns, and reference_texts reads them by
    // that position.
    std::string uuid, description;
    std::optional<std::string> context_hint;
    std::string sensitivity, pattern, actions, created_at;
    std::optional<std::string> last_accessed;
};

// Copies the raw column values by position, so the row must come from a SELECT of
// kReferenceColumns. Nothing is parsed here, which keeps the connection lock from being held
// during decoding.
ReferenceTexts reference_texts(const SqliteRow& r) {
    ReferenceTexts t;
    t.uuid = r.get<std::string>(0);
    t.description = r.get<std::string>(1);
    t.context_hint = r.get<std::optional<std::string>>(2);
    t.sensitivity = r.get<std::string>(3);
    t.pattern = r.get<std::string>(4);
    t.actions = r.get<std::string>(5);
    t.created_at = r.get<std::string>(6);
    t.last_accessed = r.get<std::optional<std::string>>(7);
    return t;
}

// Parses the enum, actions and timestamp texts after the lock is released; any parse failure
// surfaces here instead of inside the locked section. last_accessed is set only when the column
// was non-NULL.
SecretReference decode_reference(const ReferenceTexts& t) {
    SecretReference ref;
    ref.uuid = t.uuid;
    ref.description = t.description;
    ref.context_hint = t.context_hint;
    ref.sensitivity = parse_sensitivity_level(t.sensitivity);
    ref.detected_pattern = t.pattern;
    ref.auto_decapsulate_actions = parse_auto_decapsulate_actions(t.actions);
    ref.created_at = parse_sqlite_timestamp(t.created_at);
    if (t.last_accessed) ref.last_accessed = parse_sqlite_timestamp(*t.last_accessed);
    return ref;
}

// The column order must match the indices read in reference_texts; reordering one without the
// other shifts every field.
constexpr std::string_view kReferenceColumns =
    "secret_uuid, description, context_hint, sensitivity_level, detected_pattern, auto_decapsulate_for_actions, "
    "created_at, last_accessed";

// Reads the first column of the first row as an integer; a query that yields no row is reported as
// an error under label instead of returning zero. The caller must already hold the guard.
std::int64_t count_query(const SqliteGuard& g, std::string_view label, std::string_view sql) {
    return sq(label, [&] {
        auto st = g.prepare(sql);
        if (!st.step()) throw SqliteError("Query returned no rows");
        return st.row().get<std::int64_t>(0);
    });
}

// Same as count_query but for a nullable text result; an aggregate such as MAX over an empty table
// gives one row with NULL, which comes back as nullopt.
std::optional<std::string> text_query(const SqliteGuard& g, std::string_view label, std::string_view sql) {
    return sq(label, [&] {
        auto st = g.prepare(sql);
        if (!st.step()) throw SqliteError("Query returned no rows");
        return st.row().get<std::optional<std::string>>(0);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Access log
// ---------------------------------------------------------------------------

void sqlite_insert_access_log(const SqliteStore& s, const NewAccessLogEntry& e, bool success,
                              const std::optional<std::string>& error) {
    // The UUID and operation text are prepared before the lock is taken, so the guarded section
    // only prepares and executes the statement.
    const auto uuid = opt_uuid_text(e.secret_uuid);
    const std::string op(operation_text(e.operation));
    auto g = s.lock();
    sq("access_log insert", [&] {
        g.prepare(
             "INSERT INTO rozerivir_secrets_access_log (secret_uuid, accessor, operation, action_type, purpose, "
             "success, error, trace_id, thought_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            .bind_all(uuid, e.accessor, op, e.action_type, e.purpose, static_cast<std::int64_t>(success ? 1 : 0),
                      error, e.trace_id, e.thought_id)
            .execute();
    });
}

// Caps the requested limit at 10000 before the narrowing cast: a limit of 50000 becomes 10000, and
// 25 stays 25.
std::string sqlite_get_access_logs(const SqliteStore& s, const std::optional<std::string>& uuid, std::uint64_t limit) {
    const std::int64_t n = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 10000));
    std::optional<std::string> uuid_text;
    // The UUID argument is parsed and re-rendered in canonical form, so the bound text matches how
    // UUIDs are written on insert.
    if (uuid) uuid_text = parse_uuid_argument(*uuid).to_string();
    // The suffix goes into every error label, so failures of the filtered and unfiltered queries
    // can be told apart.
    const std::string suffix = uuid_text ? " (uuid)" : "";
    // Holds the directly typed fields plus the raw operation and timestamp texts, which are
    // decoded only after the lock is released.
    struct RowTexts {
        AccessLogEntry e;
        std::string operation, created_at;
    };
    std::vector<RowTexts> rows;
    {
        auto g = s.lock();
        constexpr std::string_view cols =
            "SELECT log_id, secret_uuid, accessor, operation, action_type, purpose, success, error, trace_id, "
            "thought_id, created_at FROM rozerivir_secrets_access_log";
        auto st = sq("get_access_logs prepare" + suffix, [&] {
            // Placeholder numbering depends on the branch: with a UUID, the limit is ?2; without
            // one, it is ?1. The bind below must follow the same branch.
            return uuid_text ? g.prepare(std::string(cols) + " WHERE secret_uuid = ?1 ORDER BY log_id DESC LIMIT ?2")
                             : g.prepare(std::string(cols) + " ORDER BY log_id DESC LIMIT ?1");
        });
        sq("get_access_logs query" + suffix, [&] {
            if (uuid_text)
                st.bind_all(*uuid_text, n);
            else
                st.bind_all(n);
        });
        // Each step runs under its own error label. Rows come newest first because log_id is
        // ordered descending.
        while (sq("get_access_logs query" + suffix, [&] { return st.step(); })) {
            sq("get_access_logs row" + suffix, [&] {
                const SqliteRow r = st.row();
                RowTexts t;
                t.e.log_id = r.get<std::int64_t>(0);
                t.e.secret_uuid = r.get<std::optional<std::string>>(1);
                t.e.accessor = r.get<std::string>(2);
                t.operation = r.get<std::string>(3);
                t.e.action_type = r.get<std::optional<std::string>>(4);
                t.e.purpose = r.get<std::optional<std::string>>(5);
                t.e.success = r.get<bool>(6);
                t.e.error = r.get<std::optional<std::string>>(7);
                t.e.trace_id = r.get<std::optional<std::string>>(8);
                t.e.thought_id = r.get<std::optional<std::string>>(9);
                t.created_at = r.get<std::string>(10);
                rows.push_back(std::move(t));
            });
        }
    }
    std::vector<AccessLogEntry> out;
    out.reserve(rows.size());
    // Parsing the operation and timestamp happens outside the lock; a bad stored value throws
    // here, after the connection has already been released.
    for (auto& t : rows) {
        t.e.operation = parse_access_operation(t.operation);
        t.e.created_at = parse_sqlite_timestamp(t.created_at);
        out.push_back(std::move(t.e));
    }
    return serialize_access_log_entries(out);
}

std::string sqlite_list_stored_secrets(const SqliteStore& s, std::uint64_t limit, const SecretsListFilter& f) {
    // The limit is capped at 10000 in the same way as for the access logs.
    const std::int64_t n = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 10000));
    // conds and params grow in step, so the nth condition's "?" matches the nth entry of params
    // when they are bound in order.
    std::vector<std::string> conds;
    std::vector<std::string> params;
    if (f.sensitivity) {
        conds.emplace_back("sensitivity_level = ?");
        params.emplace_back(sensitivity_text(*f.sensitivity));
    }
    if (f.pattern) {
        conds.emplace_back("detected_pattern = ?");
        params.push_back(*f.pattern);
    }
    if (f.source_message_id) {
        conds.emplace_back("source_message_id = ?");
        params.push_back(*f.source_message_id);
    }
    if (f.created_after) {
        conds.emplace_back("created_at >= ?");
        // Both time bounds pass through created_at_bound so that comparing them as text against
        // the stored created_at follows time order; the lower bound is inclusive and the upper
        // bound exclusive.
        params.push_back(created_at_bound(*f.created_after));
    }
    if (f.created_before) {
        conds.emplace_back("created_at < ?");
        params.push_back(created_at_bound(*f.created_before));
    }
    std::string clause;
    // Joins the conditions with AND. For example, a sensitivity and a created_after filter give
    // "WHERE sensitivity_level = ? AND created_at >= ?"; with no filters the clause is empty.
    for (std::size_t i = 0; i < conds.size(); ++i) clause += (i == 0 ? "WHERE " : " AND ") + conds[i];
    const std::string sql = "SELECT " + std::string(kReferenceColumns) + " FROM rozerivir_secrets_secrets " + clause +
                            " ORDER BY created_at DESC LIMIT ?";
    std::vector<ReferenceTexts> rows;
    {
        auto g = s.lock();
        auto st = sq("list_stored_secrets prepare", [&] { return g.prepare(sql); });
        sq("list_stored_secrets query", [&] {
            int i = 0;
            // Anonymous "?" placeholders are numbered from 1 in textual order. With two filters,
            // the filter values bind to 1 and 2 and the limit binds to 3, because the LIMIT
            // placeholder is last in the SQL.
            for (const auto& p : params) st.bind(++i, p);
            st.bind(++i, n);
        });
        while (sq("list_stored_secrets query", [&] { return st.step(); }))
            rows.push_back(sq("list_stored_secrets row", [&] { return reference_texts(st.row()); }));
    }
    std::vector<SecretReference> refs;
    refs.reserve(rows.size());
    // Decoding happens after the guard's scope has closed, for the same reason as in the
    // access-log read.
    for (const auto& t : rows) refs.push_back(decode_reference(t));
    return serialize_secret_reference_list(refs);
}

// ---------------------------------------------------------------------------
// Master keys
// ---------------------------------------------------------------------------

ActiveMasterKey sqlite_active_master_key(const SqliteStore& s) {
    ActiveMasterKey k;
    {
        // Only the metadata read runs under the lock; the key bytes come afterwards from the
        // in-process key store.
        auto g = s.lock();
        auto st = sq("active_master_key prepare", [&] {
            // Only non-retired keys qualify. Keys that have been activated sort first, most recent
            // activation first. LIMIT 2 is enough to tell "exactly one" from "more than one".
            return g.prepare(
                "SELECT key_ref, key_kind, descriptor FROM rozerivir_secrets_master_key_meta WHERE deactivated_at IS "
                "NULL ORDER BY activated_at IS NULL, activated_at DESC LIMIT 2");
        });
        // Having no non-retired row at all means nothing has been rotated in yet.
        if (!sq("active_master_key next", [&] { return st.step(); }))
            throw SecretsError::crypto("no active master key. Initialize via rotate_master_key first.");
        const SqliteRow r = st.row();
        k.key_ref = sq("decode key_ref", [&] { return r.get<std::string>(0); });
        k.key_kind = sq("decode key_kind", [&] { return r.get<std::string>(1); });
        k.descriptor = sq("decode descriptor", [&] { return r.get<std::optional<std::string>>(2); });
        // A second row means two non-retired keys exist, and this is treated as an internal error
        // rather than picking one of them.
        if (sq("active_master_key next2", [&] { return st.step(); }))
            throw SecretsError::internal("more than one active master key; expected exactly 1");
    }
    // The metadata row only names the key. Its bytes live in process memory, so a restart leaves
    // the row in place while the bytes are gone.
    auto bytes = software_keys_get(k.key_ref);
    if (!bytes)
        throw SecretsError::crypto("active master key " + k.key_ref +
                                   " has no in-memory bytes — restart cleared the in-process key store");
    k.key_bytes = std::move(*bytes);
    return k;
}

void sqlite_rotate_master_key(const SqliteStore& s, const std::string& key_ref, SecretBytes key) {
    // The same timestamp is used for created_at and, if this key becomes active, for activated_at.
    const std::string now = sqlite_now_text();
    {
        auto g = s.lock();
        // The new key's metadata row is inserted with no activated_at and no deactivated_at, so it
        // counts as non-retired but is not yet activated.
        sq("rotate_master_key insert", [&] {
            g.prepare(
                 "INSERT INTO rozerivir_secrets_master_key_meta (key_ref, key_kind, descriptor, created_at) VALUES "
                 "(?1, 'software', NULL, ?2)")
                .bind_all(key_ref, now)
                .execute();
        });
    }
    // The bytes are registered only after the metadata insert has succeeded, and this happens
    // outside the lock, which is taken again below.
    software_keys_insert(key_ref, std::move(key));
    auto g = s.lock();
    // Counts other non-retired keys. Only when there are none does this key become active right
    // away; otherwise activation is left to sqlite_reencrypt_all.
    const std::int64_t others = sq("rotate count", [&] {
        auto st = g.prepare(
            "SELECT COUNT(*) FROM rozerivir_secrets_master_key_meta WHERE deactivated_at IS NULL AND key_ref != ?1");
        st.bind_all(key_ref);
        if (!st.step()) throw SqliteError("Query returned no rows");
        return st.row().get<std::int64_t>(0);
    });
    if (others == 0) {
        sq("rotate activate", [&] {
            g.prepare("UPDATE rozerivir_secrets_master_key_meta SET activated_at = ?1 WHERE key_ref = ?2")
                .bind_all(now, key_ref)
                .execute();
        });
    }
}

// Returns normally when the connection can run a trivial query; any SQLite failure is rethrown as
// a labelled secrets error.
void sqlite_is_healthy_probe(const SqliteStore& s) {
    auto g = s.lock();
    sq("is_healthy probe", [&] {
        auto st = g.prepare("SELECT 1");
        if (!st.step()) throw SqliteError("Query returned no rows");
        (void)st.row().get<std::int64_t>(0);
    });
}

RotationResult sqlite_reencrypt_all(const SqliteStore& s, const MasterKeyRef& target, const std::string& accessor) {
    const auto start = std::chrono::steady_clock::now();
    const std::string& target_ref = target.key_ref();
    // The target's bytes must already be in the in-process store, which means rotate_master_key
    // has run in this process.
    auto target_bytes = software_keys_get(target_ref);
    if (!target_bytes)
        throw SecretsError::crypto("new master key " + target_ref + " not loaded — call rotate_master_key first");
    // One timestamp serves both retiring the old keys and activating the target, so both changes
    // show the same time.
    const std::string now = sqlite_now_text();
    RotationResult result;
    {
        auto g = s.lock();
        std::optional<store::SqliteTransaction> tx;
        // BEGIN IMMEDIATE takes SQLite's write lock at the start, so the target check, every row
        // rewrite and the key-state changes commit or roll back together. If an exception escapes,
        // the transaction object goes out of scope without commit.
        sq("reencrypt_all begin tx", [&] { tx.emplace(g, "BEGIN IMMEDIATE"); });
        // Retirement is final: activation keeps a retired key retired, so moving
        // the secrets onto one would leave the store without an active key.
        const std::optional<bool> target_unretired = sq("reencrypt_all target", [&]() -> std::optional<bool> {
            // A missing row gives nullopt (the key is unknown); otherwise the query reports
            // whether deactivated_at is still NULL.
            auto st = g.prepare("SELECT deactivated_at IS NULL FROM rozerivir_secrets_master_key_meta WHERE key_ref = ?1");
            st.bind_all(target_ref);
            if (!st.step()) return std::nullopt;
            return st.row().get<std::int64_t>(0) != 0;
        });
        if (!target_unretired)
            throw SecretsError::rotation_conflict("master key " + target_ref + " is unknown to this store");
        if (!*target_unretired)
            throw SecretsError::rotation_conflict("master key " + target_ref + " is retired; rotate to a new key");
        // Every secret row is loaded before any update is issued, so the SELECT statement has
        // finished before rows are rewritten.
        std::vector<StoredSecretRow> rows;
        {
            auto st = sq("reencrypt_all prepare load", [&] {
                return g.prepare(
                    "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM rozerivir_secrets_secrets");
            });
            while (sq("reencrypt_all query load", [&] { return st.step(); })) {
                rows.push_back(sq("reencrypt_all row", [&] {
                    const SqliteRow r = st.row();
                    return StoredSecretRow{r.get<std::string>(0), r.get<Bytes>(1), r.get<std::string>(2),
                                           r.get<Bytes>(3), r.get<Bytes>(4)};
                }));
            }
        }
        for (const auto& row : rows) {
            SecretBytes plain;
            try {
                auto old_key = software_keys_get(row.encryption_key_ref);
                // A row whose key bytes are not loaded is recorded as a failure and skipped, and
                // its ciphertext is left as it was.
                if (!old_key) {
                    result.failures.push_back(row.uuid);
                    continue;
                }
                // Decryption errors of type SecretsError are caught per row, so one bad row does
                // not stop the others from being re-encrypted.
                plain = open_sealed(*old_key, row.salt, row.nonce, row.encrypted_value);
            } catch (const SecretsError&) {
                result.failures.push_back(row.uuid);
                continue;
            }
            // Each re-sealed row gets a fresh salt, nonce and ciphertext from seal, and all three
            // are written together with the target key reference.
            Sealed sealed =
                seal(*target_bytes, std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
            sq("reencrypt update", [&] {
                g.prepare(
                     "UPDATE rozerivir_secrets_secrets SET encrypted_value = ?1, encryption_key_ref = ?2, salt = ?3, "
                     "nonce = ?4 WHERE secret_uuid = ?5")
                    .bind_all(sealed.ciphertext, target_ref, sealed.salt, sealed.nonce, row.uuid)
                    .execute();
            });
            ++result.secrets_reencrypted;
        }
        // Every non-retired key other than the target is stamped as retired, with rotated_to set
        // to the target. The target itself is excluded by key_ref != ?2.
        sq("deactivate old key", [&] {
            g.prepare(
                 "UPDATE rozerivir_secrets_master_key_meta SET deactivated_at = ?1, rotated_to = ?2 WHERE "
                 "deactivated_at IS NULL AND key_ref != ?2")
                .bind_all(now, target_ref)
                .execute();
        });
        // COALESCE keeps an existing activation time. A target that was already active keeps its
        // original activated_at, and a newly added key gets now.
        sq("activate new key", [&] {
            g.prepare(
                 "UPDATE rozerivir_secrets_master_key_meta SET activated_at = COALESCE(activated_at, ?1) WHERE key_ref "
                 "= ?2")
                .bind_all(now, target_ref)
                .execute();
        });
        sq("commit reencrypt", [&] { tx->commit(); });
    }
    // The result counts as successful only when no row failed; secrets_reencrypted counts only the
    // rows that were rewritten.
    result.success = result.failures.empty();
    // The audit entry is written after commit and outside the lock. A SecretsError from logging is
    // swallowed, so a logging failure cannot undo or mask a rotation that has already committed.
    try {
        NewAccessLogEntry e;
        e.accessor = accessor;
        e.operation = AccessOperation::Reencrypt;
        std::optional<std::string> err;
        // For example, 3 failed rows record the error text "3 failures".
        if (!result.success) err = std::to_string(result.failures.size()) + " failures";
        sqlite_insert_access_log(s, e, result.success, err);
    } catch (const SecretsError&) {
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The elapsed time is clamped at zero before the unsigned cast, so a negative count could
    // never wrap to a huge value.
    result.duration_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return result;
}

// ---------------------------------------------------------------------------
// Secret rows
// ---------------------------------------------------------------------------

void sqlite_insert_secret(const SqliteStore& s, const Uuid& uuid, const Bytes& ciphertext, const std::string& key_ref,
                          const Bytes& salt, const Bytes& nonce, const std::string& description) {
    auto g = s.lock();
    // Secrets stored this way always get sensitivity "medium" and pattern "manual", and have no
    // content HMAC.
    sq("store_secret", [&] {
        g.prepare(
             "INSERT INTO rozerivir_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
             "description, sensitivity_level, detected_pattern ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
            .bind_all(uuid.to_string(), ciphertext, key_ref, salt, nonce, description, "medium", "manual")
            .execute();
    });
}

std::optional<StoredSecretRow> sqlite_lookup_by_description(const SqliteStore& s, const std::string& key) {
    auto g = s.lock();
    // If several rows share a description, the most recently created one wins; no match returns
    // nullopt.
    return sq("retrieve_secret lookup", [&]() -> std::optional<StoredSecretRow> {
        auto st = g.prepare(
            "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM rozerivir_secrets_secrets WHERE "
            "description = ?1 ORDER BY created_at DESC LIMIT 1");
        st.bind_all(key);
        if (!st.step()) return std::nullopt;
        const SqliteRow r = st.row();
        return StoredSecretRow{r.get<std::string>(0), r.get<Bytes>(1), r.get<std::string>(2), r.get<Bytes>(3),
                               r.get<Bytes>(4)};
    });
}

std::optional<StoredSecretRow> sqlite_lookup_by_uuid(const SqliteStore& s, const Uuid& uuid) {
    auto g = s.lock();
    return sq("recall_secret lookup", [&]() -> std::optional<StoredSecretRow> {
        // The UUID is not selected because it is already known; it is put back into the returned
        // row from the argument.
        auto st = g.prepare(
            "SELECT encrypted_value, encryption_key_ref, salt, nonce FROM rozerivir_secrets_secrets WHERE secret_uuid = "
            "?1");
        st.bind_all(uuid.to_string());
        if (!st.step()) return std::nullopt;
        const SqliteRow r = st.row();
        return StoredSecretRow{uuid.to_string(), r.get<Bytes>(0), r.get<std::string>(1), r.get<Bytes>(2),
                               r.get<Bytes>(3)};
    });
}

// The update is best effort: every std::exception, including a failure to get the timestamp, is
// swallowed. The access_count guard stops the increment at the largest 64-bit value instead of
// overflowing.
void sqlite_bump_access(const SqliteStore& s, const std::string& uuid) {
    try {
        const std::string now = sqlite_now_text();
        auto g = s.lock();
        g.prepare(
             "UPDATE rozerivir_secrets_secrets SET last_accessed = ?1, access_count = access_count + 1 WHERE "
             "secret_uuid = ?2 AND access_count < 9223372036854775807")
            .bind_all(now, uuid)
            .execute();
    } catch (const std::exception&) {
        // A failed bump changes nothing the caller relies on.
    }
}

std::int64_t sqlite_delete_secret(const SqliteStore& s, const Uuid& uuid) {
    auto g = s.lock();
    // Returns the number of rows deleted: 0 when the UUID is absent, and 1 when it was present,
    // assuming secret_uuid identifies at most one row.
    return sq("forget_secret", [&] {
        return static_cast<std::int64_t>(g.prepare("DELETE FROM rozerivir_secrets_secrets WHERE secret_uuid = ?1")
                                             .bind_all(uuid.to_string())
                                             .execute());
    });
}

// Looks up a secret by its content HMAC; no match returns nullopt, and decoding happens after the
// lock is released.
std::optional<SecretReference> sqlite_find_claimed(const SqliteStore& s, const Bytes& hmac) {
    std::optional<ReferenceTexts> texts;
    {
        auto g = s.lock();
        texts = sq("try_claim_secret lookup", [&]() -> std::optional<ReferenceTexts> {
            auto st = g.prepare("SELECT " + std::string(kReferenceColumns) +
                                " FROM rozerivir_secrets_secrets WHERE content_hmac = ?1");
            st.bind_all(hmac);
            if (!st.step()) return std::nullopt;
            return reference_texts(st.row());
        });
    }
    if (!texts) return std::nullopt;
    return decode_reference(*texts);
}

ClaimResult sqlite_try_claim_secret(const SqliteStore& s, const ClaimRow& row) {
    std::string actions;
    // The actions are serialized before the lock is taken, and a serialization failure is reported
    // as an internal error.
    try {
        actions = json::to_json(row.actions);
    } catch (const std::exception& e) {
        throw SecretsError::internal(std::string("actions serialize: ") + e.what());
    }
    bool stored = false;
    ReferenceTexts texts;
    {
        auto g = s.lock();
        // ON CONFLICT ... DO NOTHING turns a duplicate content_hmac into zero changed rows instead
        // of an error, so stored is true only when this call inserted the row.
        stored = sq("try_claim_secret insert", [&] {
                     return g.prepare(
                                 "INSERT INTO rozerivir_secrets_secrets (secret_uuid, encrypted_value, "
                                 "encryption_key_ref, salt, nonce, description, sensitivity_level, detected_pattern, "
                                 "auto_decapsulate_for_actions, content_hmac ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                                 "?9, ?10) ON CONFLICT (content_hmac) WHERE content_hmac IS NOT NULL DO NOTHING")
                         .bind_all(row.uuid.to_string(), row.ciphertext, row.key_ref, row.salt, row.nonce,
                                   row.description, std::string(sensitivity_text(row.sensitivity)), "manual", actions,
                                   row.hmac)
                         .execute();
                 }) != 0;
        // Runs whether or not the insert happened, under the same lock: it returns either the row
        // just inserted or the existing row that won the conflict. Finding no row here is an
        // error.
        texts = sq("try_claim_secret conflict-recovery", [&] {
            auto st = g.prepare("SELECT " + std::string(kReferenceColumns) +
                                " FROM rozerivir_secrets_secrets WHERE content_hmac = ?1");
            st.bind_all(row.hmac);
            if (!st.step()) throw SqliteError("Query returned no rows");
            return reference_texts(st.row());
        });
    }
    // The caller learns both whether this call stored the secret and the reference that now owns
    // that content.
    return ClaimResult{stored, decode_reference(texts)};
}

// ---------------------------------------------------------------------------
// Filter configuration
// ---------------------------------------------------------------------------

FilterConfig sqlite_load_filter_config(const SqliteStore& s) {
    // Raw column values are held here so that JSON and timestamp parsing happen after the lock is
    // released.
    struct Texts {
        std::string id, value, updated_at, updated_by;
        std::int32_t version = 0;
    };
    std::optional<Texts> t;
    {
        auto g = s.lock();
        t = sq("get_filter_config", [&]() -> std::optional<Texts> {
            auto st = g.prepare(
                "SELECT config_id, config_value, version, updated_at, updated_by FROM rozerivir_secrets_filter_config "
                "WHERE config_id = 'global'");
            if (!st.step()) return std::nullopt;
            const SqliteRow r = st.row();
            Texts x;
            x.id = r.get<std::string>(0);
            x.value = r.get<std::string>(1);
            x.version = r.get<std::int32_t>(2);
            x.updated_at = r.get<std::string>(3);
            x.updated_by = r.get<std::string>(4);
            return x;
        });
    }
    // With no 'global' row, the built-in default is returned and nothing is written.
    if (!t) return FilterConfig::default_config();
    FilterConfig f;
    f.config_id = t->id;
    try {
        f.config_value = json::parse(t->value);
    } catch (const json::DecodeError& e) {
        // The decode error message includes the stored raw text.
        throw SecretsError::backend("config_value JSON decode: " + e.display() + " (raw=" + t->value + ")");
    }
    f.version = t->version;
    f.updated_at = parse_sqlite_timestamp(t->updated_at);
    f.updated_by = t->updated_by;
    return f;
}

FilterUpdateResult sqlite_update_filter_config(const SqliteStore& s, const FilterUpdateRequest& r,
                                               const std::string& accessor) {
    std::string value;
    try {
        // The new config is serialized before locking, and a serialization failure is reported as
        // an internal error.
        value = json::to_compact(r.new_config);
    } catch (const std::exception& e) {
        throw SecretsError::internal(std::string("config_value serialize: ") + e.what());
    }
    const std::string now = Instant::now().to_rfc3339_offset();
    std::int32_t version = 0;
    bool returned = false;
    std::string updated_at;
    {
        auto g = s.lock();
        // The upsert inserts version 1 for a new config_id, or increments the existing version.
        // Its WHERE clause skips the update once the version reaches the 32-bit maximum, in which
        // case RETURNING yields no row.
        sq("update_filter_config", [&] {
            auto st = g.prepare(
                "INSERT INTO rozerivir_secrets_filter_config (config_id, config_value, version, updated_at, updated_by) "
                "VALUES (?1, ?2, 1, ?3, ?4) ON CONFLICT (config_id) DO UPDATE SET config_value = excluded.config_value, "
                "version = rozerivir_secrets_filter_config.version + 1, updated_at = excluded.updated_at, updated_by = "
                "excluded.updated_by WHERE rozerivir_secrets_filter_config.version < 2147483647 RETURNING version, "
                "updated_at");
            st.bind_all(r.config_id, value, now, accessor);
            // No row: the row is at the bound and was left as it was.
            returned = st.step();
            if (!returned) return;
            version = st.row().get<std::int32_t>(0);
            updated_at = st.row().get<std::string>(1);
            // The remaining steps are drained so that the statement runs to completion before it
            // is released.
            while (st.step()) {
            }
        });
    }
    // Ties the SQL literal bound to the shared constant at compile time, so the two cannot drift
    // apart unnoticed.
    static_assert(kMaxFilterConfigVersion == 2147483647);
    // No returned row means the version was already at the bound and the row was left unchanged;
    // the caller gets a dedicated error for that case.
    if (!returned) throw filter_config_version_at_bound(r.config_id);
    return FilterUpdateResult{version, parse_sqlite_timestamp(updated_at)};
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

StatsCounts sqlite_stats_counts(const SqliteStore& s) {
    StatsCounts k;
    std::optional<std::string> last_update, last_rotation;
    {
        // All six queries run under one lock, so the counts come from the same connection without
        // writes from this store interleaving; parsing waits until after the lock is released.
        auto g = s.lock();
        k.total_secrets = count_query(g, "stats total_secrets", "SELECT COUNT(*) FROM rozerivir_secrets_secrets");
        k.active_filters = count_query(g, "stats active_filters",
                                       "SELECT COUNT(*) FROM rozerivir_secrets_filter_config WHERE config_value != '{}'");
        k.filter_matches_today =
            count_query(g, "stats matches",
                        "SELECT COUNT(*) FROM rozerivir_secrets_access_log WHERE created_at >= datetime('now', '-24 "
                        "hours') AND operation IN ('store','recall')");
        last_update =
            text_query(g, "stats last_filter_update", "SELECT MAX(updated_at) FROM rozerivir_secrets_filter_config");
        last_rotation = text_query(
            g, "stats last_rotation",
            "SELECT MAX(activated_at) FROM rozerivir_secrets_master_key_meta WHERE deactivated_at IS NOT NULL");
        k.rotation_count =
            count_query(g, "stats rotation_count",
                        "SELECT COUNT(*) FROM rozerivir_secrets_master_key_meta WHERE deactivated_at IS NOT NULL");
    }
    // MAX over no rows gives NULL, so each timestamp field is set only when a value exists.
    if (last_update) k.last_filter_update = parse_sqlite_timestamp(*last_update);
    if (last_rotation) k.last_rotation = parse_sqlite_timestamp(*last_rotation);
    return k;
}

}  // namespace orvan::secrets
