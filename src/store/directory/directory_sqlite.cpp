// SQLite arms of the federation directory.  Each operation takes the store's
// connection for its whole unit of work; values are bound, never pasted.
#include <exception>
#include <string>

#include "core/codec.hpp"
#include "core/never_destroyed.hpp"
#include "crypto/ed25519.hpp"
#include "store/directory/columns.hpp"
#include "store/directory/directory_store.hpp"
#include "store/sqlite.hpp"

namespace orvan::federation {

using store::Bytes;
using store::SqliteError;
using store::SqliteGuard;
using store::SqliteNull;
using store::SqliteRow;
using store::SqliteStatement;
using store::SqliteType;

namespace {

// Renders an Instant as RFC 3339 text with its offset, which is the form every time column is
// written in. The optional overload maps an absent time to nullopt rather than to text, so an
// unset valid_until, expires_at or pqc_completed_at stays unset.
std::string ts_text(const Instant& t) { return t.to_rfc3339_offset(); }
std::optional<std::string> ts_text(const std::optional<Instant>& t) {
    return t ? std::optional<std::string>(ts_text(*t)) : std::nullopt;
}

// ---- row decoding -----------------------------------------------------------

Instant read_time(const SqliteRow& row, std::string_view col) { return store::sqlite_row_time(row, col); }
// Optional time columns such as valid_until and pqc_completed_at come through this helper.
std::optional<Instant> read_opt_time(const SqliteRow& row, std::string_view col) {
    return store::sqlite_row_optional_time(row, col);
}
// Parses the column's text as JSON. A decode failure is rethrown as a SqliteError text-conversion
// error that carries the column index. Callers' SqliteError handlers (list_read, the lookups, the
// attach paths) therefore report a bad stored envelope through the same Backend path as a driver
// failure.
json::Value read_envelope(const SqliteRow& row, std::string_view col) {
    const int idx = row.index_of(col);
    const std::string text = row.get<std::string>(idx);
    try {
        return json::parse(text);
    } catch (const json::DecodeError& e) {
        throw SqliteError::conversion(SqliteType::Text, idx, e.display());
    }
}
// The original_content_hash column holds raw bytes, and this hex-encodes them. The write paths
// hex-decode the same field through content_hash_bytes, so a stored record reads back with the hex
// text it was written with.
std::string read_hash(const SqliteRow& row) { return hex_encode(row.get<Bytes>("original_content_hash")); }

// NULL, a non-text value, or a text that is not a JSON array of strings all
// read as no roles.
std::vector<std::string> read_roles(const SqliteRow& row) {
    const int idx = row.index_of("roles");
    // The type is checked before get is called, so a NULL or a numeric value returns no roles
    // without raising a conversion error.
    if (row.type_at(idx) != SqliteType::Text) return {};
    std::string text;
    try {
        text = row.get<std::string>(idx);
    } catch (const SqliteError&) {
        return {};
    }
    auto v = json::try_parse(text);
    std::vector<std::string> out;
    // Example: '{"a":1}' parses but is not an array, so it yields no roles.
    if (!v || !v->is_array()) return {};
    for (const auto& e : v->as_array()) {
        // A single non-string element empties the whole result. For example, '["admin", 2]' gives
        // no roles, not ["admin"].
        if (!e.is_string()) return {};
        out.push_back(e.as_string());
    }
    return out;
}

// Reads every column by name, so the column list in columns::kKey must supply each name used here.
// Only roles is read leniently. Any other missing or mistyped column, or a bad envelope,
// propagates as SqliteError to the caller's handler.
KeyRecord key_from_row(const SqliteRow& row) {
    KeyRecord r;
    r.key_id = row.get<std::string>("key_id");
    r.pubkey_ed25519_base64 = row.get<std::string>("pubkey_ed25519_base64");
    r.pubkey_ml_dsa_65_base64 = row.get<std::optional<std::string>>("pubkey_ml_dsa_65_base64");
    r.algorithm = row.get<std::string>("algorithm");
    r.identity_type = row.get<std::string>("identity_type");
    r.identity_ref = row.get<std::string>("identity_ref");
    r.valid_from = read_time(row, "valid_from");
    r.valid_until = read_opt_time(row, "valid_until");
    r.registration_envelope = read_envelope(row, "registration_envelope");
    r.original_content_hash = read_hash(row);
    r.scrub_signature_classical = row.get<std::string>("scrub_signature_classical");
    r.scrub_signature_pqc = row.get<std::optional<std::string>>("scrub_signature_pqc");
    r.scrub_key_id = row.get<std::string>("scrub_key_id");
    r.scrub_timestamp = read_time(row, "scrub_timestamp");
    r.pqc_completed_at = read_opt_time(row, "pqc_completed_at");
    r.persist_row_hash = row.get<std::string>("persist_row_hash");
    r.roles = read_roles(row);
    return r;
}

// Reads by column name, like key_from_row. The column names must match those that
// kAttestationSelect selects.
Attestation attestation_from_row(const SqliteRow& row) {
    Attestation r;
    r.attestation_id = row.get<std::string>("attestation_id");
    r.attesting_key_id = row.get<std::string>("attesting_key_id");
    r.attested_key_id = row.get<std::string>("attested_key_id");
    r.attestation_type = row.get<std::string>("attestation_type");
    r.weight = row.get<std::optional<double>>("weight");
    r.asserted_at = read_time(row, "asserted_at");
    r.expires_at = read_opt_time(row, "expires_at");
    r.attestation_envelope = read_envelope(row, "attestation_envelope");
    r.original_content_hash = read_hash(row);
    r.scrub_signature_classical = row.get<std::string>("scrub_signature_classical");
    r.scrub_signature_pqc = row.get<std::optional<std::string>>("scrub_signature_pqc");
    r.scrub_key_id = row.get<std::string>("scrub_key_id");
    r.scrub_timestamp = read_time(row, "scrub_timestamp");
    r.pqc_completed_at = read_opt_time(row, "pqc_completed_at");
    r.persist_row_hash = row.get<std::string>("persist_row_hash");
    return r;
}

// Needs the column names supplied by kRevocationSelect. Here effective_at is required, while
// reason is optional.
Revocation revocation_from_row(const SqliteRow& row) {
    Revocation r;
    r.revocation_id = row.get<std::string>("revocation_id");
    r.revoked_key_id = row.get<std::string>("revoked_key_id");
    r.revoking_key_id = row.get<std::string>("revoking_key_id");
    r.reason = row.get<std::optional<std::string>>("reason");
    r.revoked_at = read_time(row, "revoked_at");
    r.effective_at = read_time(row, "effective_at");
    r.revocation_envelope = read_envelope(row, "revocation_envelope");
    r.original_content_hash = read_hash(row);
    r.scrub_signature_classical = row.get<std::string>("scrub_signature_classical");
    r.scrub_signature_pqc = row.get<std::optional<std::string>>("scrub_signature_pqc");
    r.scrub_key_id = row.get<std::string>("scrub_key_id");
    r.scrub_timestamp = read_time(row, "scrub_timestamp");
    r.pqc_completed_at = read_opt_time(row, "pqc_completed_at");
    r.persist_row_hash = row.get<std::string>("persist_row_hash");
    return r;
}

// The SELECT prefixes are built once and never destroyed, so the static strings stay valid for
// every later call. The attestation and revocation forms put their id column first, followed by
// the shared remaining column list.
const NeverDestroyed<std::string> kKeySelect("SELECT " + std::string(columns::kKey) + " FROM federation_keys");
const NeverDestroyed<std::string> kAttestationSelect("SELECT attestation_id, " + std::string(columns::kAttestationRest) + " FROM federation_attestations");
const NeverDestroyed<std::string> kRevocationSelect("SELECT revocation_id, " + std::string(columns::kRevocationRest) + " FROM federation_revocations");

// Runs a one-argument read and decodes every row; any failure becomes
// Backend "{label}: {driver text}" and no partial list is returned.
template <class Rec, class Decode>
std::vector<Rec> list_read(const store::SqliteStore& store, const std::string& sql, const std::string& arg,
                           std::string_view label, Decode decode) {
    // The guard stays held for the whole step loop, and rows are decoded under it. Envelope decode
    // errors surface as SqliteError too, so they are caught below. When that happens, out is
    // discarded and the caller never sees part of a list.
    std::vector<Rec> out;
    try {
        SqliteGuard g = store.lock();
        SqliteStatement st = g.prepare(sql);
        st.bind(1, arg);
        while (st.step()) out.push_back(decode(st.row()));
    } catch (const SqliteError& e) {
        throw FederationError::backend(std::string(label) + ": " + e.what());
    }
    return out;
}

// Takes a guard the caller already holds, so a lookup can share one locked unit of work with a
// later update. Only the first row is decoded, and no row gives nullopt.
template <class Rec, class Decode>
std::optional<Rec> row_by_id(const SqliteGuard& g, const std::string& sql, const std::string& id, Decode decode) {
    SqliteStatement st = g.prepare(sql);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return decode(st.row());
}

// A hex decode failure is reported as a caller error, invalid_argument. The write paths call this
// before taking the store lock, so bad input never opens a unit of work.
Bytes content_hash_bytes(const std::string& hex) {
    auto bytes = hex_decode_content_hash(hex);
    if (!bytes) throw FederationError::invalid_argument("original_content_hash hex decode: " + bytes.error());
    return std::move(bytes).value();
}

// The comparison is exact and case-sensitive, so 'Hybrid' or 'hybrid ' is refused.
void require_hybrid(const std::string& algorithm) {
    if (algorithm != "hybrid")
        throw FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + algorithm + "')");
}

// Classifies a driver failure by searching its message text for the substring. Any constraint
// failure whose text lacks it is reported as a backend error.
bool is_foreign_key_failure(const std::string& text) { return text.find("FOREIGN KEY") != std::string::npos; }

// Earlier releases stored an attestation or revocation id as its caller
// wrote it. A row stored so under the very text given now is the record
// this write repeats, and the write fails as the repeat it is, as it did
// then.
void refuse_earlier_spelling(const SqliteGuard& g, const std::string& table, const std::string& id_column,
                             const std::string& given, const std::string& id, const std::string& label) {
    // Nothing needs probing when the canonical id and the given text match. For example, an
    // upper-case UUID whose canonical form is lower-case is probed under its upper-case text. The
    // probe runs under the caller's guard, before that caller's insert.
    if (given == id) return;
    SqliteStatement probe = g.prepare("SELECT 1 FROM " + table + " WHERE " + id_column + " = ?1");
    probe.bind(1, given);
    if (probe.step())
        throw FederationError::backend(label + ": " + table + "." + id_column + " " + given + " is already stored");
}

std::vector<PendingRow> pending_rows(const store::SqliteStore& store, const std::string& sql, int64_t batch,
                                     const std::optional<OwnKeyRow>& own, std::string_view label,
                                     std::string_view envelope_column) {
    // A negative LIMIT means "no limit" to SQLite; the same request fails on
    // PostgreSQL, and one call must never be able to pull in every pending
    // row, so it is refused here as well.
    if (batch < 0) throw FederationError::backend(std::string(label) + ": LIMIT must not be negative");
    // Raw texts are collected while the guard is held and parsed only after the guard's scope
    // ends. This keeps JSON parsing out of the locked section.
    struct Texts {
        std::string id, envelope, signature;
    };
    std::vector<Texts> texts;
    try {
        SqliteGuard g = store.lock();
        SqliteStatement st = g.prepare(sql);
        // Parameter 1 is always the LIMIT. Parameters 2 and 3 are bound only when own is set, so
        // the SQL text must reference ?2 and ?3 in exactly that case.
        st.bind(1, batch);
        if (own) {
            st.bind(2, own->key_id);
            st.bind(3, own->pubkey_ed25519_base64);
        }
        while (st.step()) {
            SqliteRow row = st.row();
            // Reads by position, so the SELECT must list the id, then the envelope, then the
            // classical signature.
            texts.push_back({row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)});
        }
    } catch (const SqliteError& e) {
        throw FederationError::backend(std::string(label) + ": " + e.what());
    }
    std::vector<PendingRow> out;
    out.reserve(texts.size());
    for (auto& t : texts) {
        json::Value envelope;
        try {
            envelope = json::parse(t.envelope);
        } catch (const json::DecodeError& e) {
            // One undecodable envelope fails the whole call, names its column, and returns no
            // partial batch.
            throw FederationError::backend(std::string(envelope_column) + " decode: " + e.display());
        }
        // The last member is always left empty here.
        out.push_back({std::move(t.id), std::move(envelope), std::move(t.signature), std::nullopt});
    }
    return out;
}

}  // namespace

// ---- writes -----------------------------------------------------------------

KeyWriteOutcome sqlite_put_public_key(const store::SqliteStore& store, KeyRecord& record) {
    // Timestamps are truncated before the row hash is computed, so the hash covers the values that
    // are actually stored. The record is taken by reference, so the caller sees the truncated
    // times and the new persist_row_hash.
    truncate_timestamps(record);
    record.persist_row_hash = key_record_row_hash(record);
    // Both the content hash and the algorithm are validated before any lock is taken, and each
    // failure is reported as invalid_argument.
    const Bytes hash = content_hash_bytes(record.original_content_hash);
    require_hybrid(record.algorithm);
    std::string envelope;
    try {
        envelope = json::to_compact(record.registration_envelope);
    } catch (const std::exception& e) {
        throw FederationError::backend(std::string("envelope serialize: ") + e.what());
    }
    std::optional<std::string> roles;
    // An empty role list is stored as an absent value. read_roles reads both absent and NULL as an
    // empty list, so the list reads back the same.
    if (!record.roles.empty()) {
        try {
            roles = json::to_json(record.roles);
        } catch (const std::exception& e) {
            throw FederationError::backend(std::string("roles serialize: ") + e.what());
        }
    }

    // The probe and the insert form one unit of work inside one write
    // transaction, so a concurrent write of the same key_id (from this engine
    // or another process) is judged by content rather than failing on the
    // primary key.
    SqliteGuard g = store.lock();
    // The transaction is held in an optional so it can be opened inside the try while staying
    // reachable for commit and rollback further down.
    std::optional<store::SqliteTransaction> tx;
    std::optional<std::string> stored;
    try {
        // BEGIN IMMEDIATE takes the write lock before the probe. Another writer therefore cannot
        // insert the same key_id between the probe and the insert.
        tx.emplace(g, "BEGIN IMMEDIATE");
        SqliteStatement probe = g.prepare("SELECT persist_row_hash FROM federation_keys WHERE key_id = ?1");
        probe.bind(1, record.key_id);
        if (probe.step()) stored = probe.row().get<std::string>(0);
    } catch (const SqliteError& e) {
        throw FederationError::backend(std::string("conflict check: ") + e.what());
    }
    if (stored) {
        // A repeat is judged only by persist_row_hash. Resubmitting a record whose normalized
        // fields hash the same returns Identical, and any other stored content with the same
        // key_id is a conflict.
        if (*stored == record.persist_row_hash) return KeyWriteOutcome::Identical;
        throw FederationError::conflict("key_id " + record.key_id + " already exists with different content");
    }
    try {
        SqliteStatement ins = g.prepare(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
            "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
            "persist_row_hash, roles) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
            "?16, ?17)");
        ins.bind_all(record.key_id, record.pubkey_ed25519_base64, record.pubkey_ml_dsa_65_base64, record.algorithm,
                     record.identity_type, record.identity_ref, ts_text(record.valid_from),
                     ts_text(record.valid_until), envelope, hash, record.scrub_signature_classical,
                     record.scrub_signature_pqc, record.scrub_key_id, ts_text(record.scrub_timestamp),
                     ts_text(record.pqc_completed_at), record.persist_row_hash, roles);
        ins.execute();
        // The self-reference of scrub_key_id is checked here, at commit.
        tx->commit();
    } catch (const SqliteError& e) {
        // A failed COMMIT leaves the transaction open; end it here.
        try {
            // A failure during rollback is swallowed so that the insert or commit error is the one
            // reported.
            tx->rollback();
        } catch (const SqliteError&) {
        }
        throw FederationError::backend(std::string("insert federation_keys: ") + e.what());
    }
    // Reached only after a successful commit.
    return KeyWriteOutcome::Inserted;
}

// The id is made canonical before the timestamps are truncated and the row hash is computed, so
// the stored hash covers the canonical id. drop_zero_sign also runs before hashing. The record is
// changed in place for the caller. The probe and the insert share one guard but run without an
// explicit transaction.
void sqlite_put_attestation(const store::SqliteStore& store, Attestation& record) {
    const std::string given = record.attestation_id;
    record.attestation_id = canonical_record_id(given, "attestation_id");
    truncate_timestamps(record);
    drop_zero_sign(record);
    record.persist_row_hash = attestation_row_hash(record);
    const Bytes hash = content_hash_bytes(record.original_content_hash);
    std::string envelope;
    try {
        envelope = json::to_compact(record.attestation_envelope);
    } catch (const std::exception& e) {
        throw FederationError::backend(std::string("envelope serialize: ") + e.what());
    }
    try {
        SqliteGuard g = store.lock();
        refuse_earlier_spelling(g, "federation_attestations", "attestation_id", given, record.attestation_id,
                                "insert attestation");
        SqliteStatement ins = g.prepare(
            "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
            "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
            "persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
        ins.bind_all(record.attestation_id, record.attesting_key_id, record.attested_key_id, record.attestation_type,
                     record.weight, ts_text(record.asserted_at), ts_text(record.expires_at), envelope, hash,
                     record.scrub_signature_classical, record.scrub_signature_pqc, record.scrub_key_id,
                     ts_text(record.scrub_timestamp), ts_text(record.pqc_completed_at), record.persist_row_hash);
        ins.execute();
    } catch (const SqliteError& e) {
        // A foreign-key failure is reported as a caller error, invalid_argument. Every other
        // driver failure, including one raised by refuse_earlier_spelling's probe, becomes a
        // backend error.
        const std::string text = e.what();
        if (is_foreign_key_failure(text))
            throw FederationError::invalid_argument("FK constraint violated on attestation insert: " + text);
        throw FederationError::backend("insert attestation: " + text);
    }
}

// Follows the attestation path: canonical id, truncated times, row hash, a content-hash check,
// then a probe and insert under one guard. It has no drop_zero_sign step.
void sqlite_put_revocation(const store::SqliteStore& store, Revocation& record) {
    const std::string given = record.revocation_id;
    record.revocation_id = canonical_record_id(given, "revocation_id");
    truncate_timestamps(record);
    record.persist_row_hash = revocation_row_hash(record);
    const Bytes hash = content_hash_bytes(record.original_content_hash);
    std::string envelope;
    try {
        envelope = json::to_compact(record.revocation_envelope);
    } catch (const std::exception& e) {
        throw FederationError::backend(std::string("envelope serialize: ") + e.what());
    }
    try {
        SqliteGuard g = store.lock();
        refuse_earlier_spelling(g, "federation_revocations", "revocation_id", given, record.revocation_id,
                                "insert revocation");
        SqliteStatement ins = g.prepare(
            "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
            "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
        ins.bind_all(record.revocation_id, record.revoked_key_id, record.revoking_key_id, record.reason,
                     ts_text(record.revoked_at), ts_text(record.effective_at), envelope, hash,
                     record.scrub_signature_classical, record.scrub_signature_pqc, record.scrub_key_id,
                     ts_text(record.scrub_timestamp), ts_text(record.pqc_completed_at), record.persist_row_hash);
        ins.execute();
    } catch (const SqliteError& e) {
        const std::string text = e.what();
        // Foreign-key failures become invalid_argument, and any other driver error becomes a
        // backend error labelled "insert revocation".
        if (is_foreign_key_failure(text))
            throw FederationError::invalid_argument("FK constraint violated on revocation insert: " + text);
        throw FederationError::backend("insert revocation: " + text);
    }
}

// ---- reads ------------------------------------------------------------------

std::optional<KeyRecord> sqlite_lookup_key_record(const store::SqliteStore& store, const std::string& key_id) {
    // Builds the record from the first matching row, if one exists. Driver errors and envelope
    // decode errors both become a backend error with the lookup label.
    try {
        SqliteGuard g = store.lock();
        return row_by_id<KeyRecord>(g, *kKeySelect + " WHERE key_id = ?1", key_id, key_from_row);
    } catch (const SqliteError& e) {
        throw FederationError::backend(std::string("lookup federation_keys: ") + e.what());
    }
}

std::vector<KeyRecord> sqlite_lookup_keys_for_identity(const store::SqliteStore& store,
                                                       const std::string& identity_ref) {
    // The query has no ORDER BY, so the keys come back in whatever order SQLite returns them.
    return list_read<KeyRecord>(store, *kKeySelect + " WHERE identity_ref = ?1", identity_ref,
                                "lookup_keys_for_identity", key_from_row);
}

std::vector<Attestation> sqlite_list_attestations_for(const store::SqliteStore& store,
                                                      const std::string& attested_key_id) {
    // Sorted by asserted_at in descending order, so the latest attestation about the key comes
    // first.
    return list_read<Attestation>(store, *kAttestationSelect + " WHERE attested_key_id = ?1 ORDER BY asserted_at DESC",
                                  attested_key_id, "list_attestations_for", attestation_from_row);
}

std::vector<Attestation> sqlite_list_attestations_by(const store::SqliteStore& store,
                                                     const std::string& attesting_key_id) {
    // The same listing as above, but filtered by the key that made the attestations rather than
    // the key they are about.
    return list_read<Attestation>(store,
                                  *kAttestationSelect + " WHERE attesting_key_id = ?1 ORDER BY asserted_at DESC",
                                  attesting_key_id, "list_attestations_by", attestation_from_row);
}

std::vector<Revocation> sqlite_revocations_for(const store::SqliteStore& store, const std::string& revoked_key_id) {
    // Sorted by effective_at in descending order, so the most recently effective revocation comes
    // first.
    return list_read<Revocation>(store, *kRevocationSelect + " WHERE revoked_key_id = ?1 ORDER BY effective_at DESC",
                                 revoked_key_id, "revocations_for", revocation_from_row);
}

// julianday compares valid_until as a point in time rather than as text. An expired key gives
// nullopt, just as a missing one does. Failures here are StoreError, not FederationError. The
// fetched text must decode as base64 to exactly 32 bytes and pass the Ed25519 public-key check
// before it is copied into the fixed-size key.
std::optional<Ed25519VerifyingKey> sqlite_lookup_verifying_key(const store::SqliteStore& store,
                                                               const std::string& key_id) {
    std::optional<std::string> text;
    try {
        SqliteGuard g = store.lock();
        SqliteStatement st = g.prepare(
            "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1 AND (valid_until IS NULL OR "
            "julianday(valid_until) > julianday('now'))");
        st.bind(1, key_id);
        if (st.step()) text = st.row().get<std::string>(0);
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("lookup_public_key: ") + e.what());
    }
    if (!text) return std::nullopt;
    auto bytes = base64_decode(*text);
    if (!bytes) throw StoreError::backend("public_key_base64 decode: " + bytes.error());
    if (bytes->size() != 32)
        throw StoreError::backend("public_key_base64 wrong length: got " + std::to_string(bytes->size()) +
                                  ", expected 32");
    auto check = crypto::ed25519_check_public_key(*bytes);
    if (!check) throw StoreError::backend("public_key parse: " + check.error().to_string());
    Ed25519VerifyingKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Both queries run under one guard, so the count and the sample see the same set of valid keys.
// The count covers every currently valid key, while key_ids holds at most n of them in key_id
// order.
PublicKeySample sqlite_sample_public_keys(const store::SqliteStore& store, uint64_t n) {
    PublicKeySample out;
    try {
        SqliteGuard g = store.lock();
        SqliteStatement count = g.prepare(
            "SELECT COUNT(*) FROM federation_keys WHERE valid_until IS NULL OR julianday(valid_until) > "
            "julianday('now')");
        if (count.step()) {
            const int64_t c = count.row().get<int64_t>(0);
            // Guards the conversion against a negative count, which would otherwise wrap when cast
            // to unsigned.
            out.count = c < 0 ? 0 : static_cast<uint64_t>(c);
        }
        SqliteStatement ids = g.prepare(
            "SELECT key_id FROM federation_keys WHERE valid_until IS NULL OR julianday(valid_until) > "
            "julianday('now') ORDER BY key_id LIMIT ?1");
        // n is clamped so the bound value stays non-negative. For example, n = 2^64-1 binds as
        // INT64_MAX rather than wrapping to -1, which SQLite would treat as no limit.
        ids.bind(1, static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
        while (ids.step()) out.key_ids.push_back(ids.row().get<std::string>(0));
    } catch (const SqliteError& e) {
        throw StoreError::backend(std::string("sample_public_keys: ") + e.what());
    }
    return out;
}

// ---- post-quantum completion ----------------------------------------------

void sqlite_attach_key_pqc_signature(const store::SqliteStore& store, const std::string& key_id,
                                     const std::string& pubkey_ml_dsa_65_base64,
                                     const std::string& scrub_signature_pqc) {
    // The guard is held across the read, the rehash and the update, so all three happen in one
    // locked unit of work.
    SqliteGuard g = store.lock();
    std::optional<KeyRecord> row;
    try {
        row = row_by_id<KeyRecord>(g, *kKeySelect + " WHERE key_id = ?1", key_id, key_from_row);
    } catch (const SqliteError& e) {
        throw FederationError::backend(std::string("lookup federation_keys: ") + e.what());
    }
    if (!row) throw FederationError::invalid_argument("federation_keys row " + key_id + " does not exist");
    // A row counts as complete only when all three PQC fields are present. A row missing any one
    // of them passes this check and goes on to the update.
    if (row->pubkey_ml_dsa_65_base64 && row->scrub_signature_pqc && row->pqc_completed_at)
        throw FederationError::conflict("federation_keys row " + key_id + " is already PQC-complete");
    row->pubkey_ml_dsa_65_base64 = pubkey_ml_dsa_65_base64;
    row->scrub_signature_pqc = scrub_signature_pqc;
    // The time is truncated to microseconds before it enters the row hash, together with the new
    // key and signature.
    row->pqc_completed_at = Instant::now().truncate_to_micros();
    row->persist_row_hash = key_record_row_hash(*row);
    int changed = 0;
    try {
        SqliteStatement up = g.prepare(
            "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = "
            "?3, persist_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL");
        up.bind_all(pubkey_ml_dsa_65_base64, scrub_signature_pqc, ts_text(*row->pqc_completed_at),
                    row->persist_row_hash, key_id);
        changed = up.execute();
    } catch (const SqliteError& e) {
        throw FederationError::backend(std::string("attach_key_pqc_signature: ") + e.what());
    }
    // Zero changed rows is reported as a conflict. This covers another writer finishing first. It
    // also covers a row that has pqc_completed_at set but lacks another field, which passed the
    // check above.
    if (changed == 0) throw FederationError::conflict("federation_keys row was concurrently completed");
}

namespace {

// Completes one attestation or revocation row: the two tables differ only in
// their names, their id column and member and the record's row hash.
//
// The row is the one stored under the lower-case text of the UUID `id`
// spells, as on PostgreSQL, or else one an earlier release stored under
// exactly the text `id` (such ids were kept as their caller wrote them); a
// text that spells no UUID and was never stored names no row.
template <class Rec>
void attach_record_pqc_signature(const store::SqliteStore& store, const std::string& table,
                                 const std::string& id_column, std::string Rec::*id_member, const std::string& select,
                                 Rec (*decode)(const SqliteRow&), std::string (*row_hash)(const Rec&),
                                 const std::string& method, const std::string& id,
                                 const std::string& scrub_signature_pqc) {
    // Any accepted UUID spelling becomes its canonical text. Text that is not a UUID is used
    // unchanged, so canonical equals id.
    const auto uuid = Uuid::parse_any_spelling(id);
    const std::string canonical = uuid ? uuid->to_string() : id;
    SqliteGuard g = store.lock();
    std::optional<Rec> row;
    try {
        // The IN list matches either spelling. ORDER BY (col = ?1) DESC sorts the canonical match
        // first, so when rows exist under both texts, the canonical one wins.
        SqliteStatement st = g.prepare(select + " WHERE " + id_column + " IN (?1, ?2) ORDER BY " + id_column +
                                       " = ?1 DESC LIMIT 1");
        st.bind_all(canonical, id);
        if (st.step()) row = decode(st.row());
    } catch (const SqliteError& e) {
        throw FederationError::backend(std::string("attach lookup: ") + e.what());
    }
    if (!row) throw FederationError::invalid_argument(table + " row " + id + " does not exist");
    // The update targets the id of the row actually found, not the text the caller gave. A row
    // stored under an earlier spelling is therefore the one updated.
    const std::string stored_id = (*row).*id_member;
    // Unlike the key path, completeness here needs only the signature and the completion time.
    if (row->scrub_signature_pqc && row->pqc_completed_at)
        throw FederationError::conflict(table + " row " + id + " is already PQC-complete");
    row->scrub_signature_pqc = scrub_signature_pqc;
    row->pqc_completed_at = Instant::now().truncate_to_micros();
    // The hash is recomputed through the per-table function passed in, over the updated record
    // including its new completion time.
    row->persist_row_hash = row_hash(*row);
    int changed = 0;
    try {
        SqliteStatement up = g.prepare("UPDATE " + table +
                                       " SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, persist_row_hash = ?3 WHERE " +
                                       id_column + " = ?4 AND pqc_completed_at IS NULL");
        up.bind_all(scrub_signature_pqc, ts_text(*row->pqc_completed_at), row->persist_row_hash, stored_id);
        changed = up.execute();
    } catch (const SqliteError& e) {
        throw FederationError::backend(method + ": " + e.what());
    }
    // No changed row means the row gained a completion time after it was read, or already had one
    // while its signature was missing.
    if (changed == 0) throw FederationError::conflict(table + " row was concurrently completed");
}

}  // namespace

void sqlite_attach_attestation_pqc_signature(const store::SqliteStore& store, const std::string& attestation_id,
                                             const std::string& scrub_signature_pqc) {
    // Supplies the attestation table's names, id member, decoder and row-hash function to the
    // shared completion routine.
    attach_record_pqc_signature<Attestation>(store, "federation_attestations", "attestation_id",
                                             &Attestation::attestation_id, *kAttestationSelect, attestation_from_row,
                                             attestation_row_hash, "attach_attestation_pqc_signature", attestation_id,
                                             scrub_signature_pqc);
}

void sqlite_attach_revocation_pqc_signature(const store::SqliteStore& store, const std::string& revocation_id,
                                            const std::string& scrub_signature_pqc) {
    // Supplies the revocation table's names, id member, decoder and row-hash function to the
    // shared completion routine.
    attach_record_pqc_signature<Revocation>(store, "federation_revocations", "revocation_id",
                                            &Revocation::revocation_id, *kRevocationSelect, revocation_from_row,
                                            revocation_row_hash, "attach_revocation_pqc_signature", revocation_id,
                                            scrub_signature_pqc);
}

// ---- pending listings -----------------------------------------------------

std::vector<PendingRow> sqlite_list_hybrid_pending_keys(const store::SqliteStore& store, int64_t batch,
                                                        const std::optional<OwnKeyRow>& own) {
    // With own set, the listing is narrowed to that single key, and only while its stored Ed25519
    // key still equals the one given. Otherwise it lists every incomplete key. Both forms return
    // the oldest valid_from first, up to the batch limit.
    const std::string sql =
        own ? "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys WHERE "
              "pqc_completed_at IS NULL AND key_id = ?2 AND pubkey_ed25519_base64 = ?3 ORDER BY valid_from ASC "
              "LIMIT ?1"
            : "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys WHERE "
              "pqc_completed_at IS NULL ORDER BY valid_from ASC LIMIT ?1";
    return pending_rows(store, sql, batch, own, "list_hybrid_pending_keys", "registration_envelope");
}

std::vector<PendingRow> sqlite_list_hybrid_pending_attestations(const store::SqliteStore& store, int64_t batch) {
    // Incomplete attestations are listed oldest asserted_at first. No own filter applies, so
    // parameters 2 and 3 stay unbound.
    return pending_rows(store,
                        "SELECT attestation_id, attestation_envelope, scrub_signature_classical FROM "
                        "federation_attestations WHERE pqc_completed_at IS NULL ORDER BY asserted_at ASC LIMIT ?1",
                        batch, std::nullopt, "list_hybrid_pending_attestations", "attestation_envelope");
}

std::vector<PendingRow> sqlite_list_hybrid_pending_revocations(const store::SqliteStore& store, int64_t batch) {
    // Incomplete revocations are listed oldest revoked_at first, using the same three-column shape
    // as the other pending listings.
    return pending_rows(store,
                        "SELECT revocation_id, revocation_envelope, scrub_signature_classical FROM "
                        "federation_revocations WHERE pqc_completed_at IS NULL ORDER BY revoked_at ASC LIMIT ?1",
                        batch, std::nullopt, "list_hybrid_pending_revocations", "revocation_envelope");
}

}  // namespace orvan::federation
