// PostgreSQL arms of the federation directory.  Each statement runs on a
// pooled client outside any explicit transaction; values are bound.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/codec.hpp"
#include "core/never_destroyed.hpp"
#include "crypto/ed25519.hpp"
#include "core/json_numbers.hpp"
#include "store/directory/columns.hpp"
#include "store/directory/directory_store.hpp"
#include "store/pg.hpp"
#include "store/pg_decode.hpp"

namespace orvan::federation {

using store::Bytes;
using store::PgClient;
using store::PgDecodeError;
using store::PgError;
using store::PgParam;
using store::PgResult;
using store::PgRow;

namespace {

// PostgreSQL type ids used when a parameter must be sent with an explicit type.
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kNumericOid = 1700;
constexpr Oid kUuidOid = 2950;

// How many times a key write retries its insert when the row that blocked it
// is gone again before its content could be compared.
constexpr int kKeyWriteAttempts = 3;

// Takes a client from the store's pool. A pool failure is rethrown through store::pool_failure
// with a FederationError::backend built from the StoreError's display text.
PgClient pool_client(const store::PgStore& store) {
    try {
        return store::pg_pool_get(store);
    } catch (const StoreError& e) {
        throw store::pool_failure(FederationError::backend(e.display()), e);
    }
}

// ---- row decoding -----------------------------------------------------------

template <class T>
T col(const PgRow& row, const char* name) {
    // Decodes one named column, turning a decoder error into FederationError::backend with the
    // decoder's message, so directory callers catch a single error type.
    try {
        return store::pg_read_column<T>(row, name);
    } catch (const PgDecodeError& e) {
        throw FederationError::backend(e.what());
    }
}

// The content hash is stored as bytes and given back to callers as hex text.
std::string read_hash(const PgRow& row) { return hex_encode(col<Bytes>(row, "original_content_hash")); }

// NULL, or an array that is not a plain list of texts, reads as no roles.
std::vector<std::string> read_roles(const PgRow& row) {
    try {
        // Decode errors are swallowed here, unlike col, so a malformed roles array never fails a
        // key read.
        auto v = store::pg_read_column<std::optional<std::vector<std::string>>>(row, "roles");
        return v ? *v : std::vector<std::string>{};
    } catch (const PgDecodeError&) {
        return {};
    }
}

// NUMERIC read as a double, from the text result format.
std::optional<double> read_weight(const PgRow& row) {
    // A missing column is an error and NULL is no weight. Otherwise the value must be in text
    // format and of NUMERIC type or one of the two other listed type ids, and its text is parsed:
    // NUMERIC text "0.75" gives 0.75.
    const int idx = row.find_column("weight");
    if (idx < 0) throw FederationError::backend("decode column weight: column not found");
    if (row.is_null(idx)) return std::nullopt;
    const Oid type = row.column_type(idx);
    if (row.is_binary(idx) || (type != kNumericOid && type != 701 && type != 700))
        throw FederationError::backend("decode column weight: cannot read a " + store::pg_type_name(type) +
                                       " value as a double");
    // A text the float parser rejects, for example one it cannot read as a number, fails with the
    // raw text in the message.
    const auto v = store::parse_pg_float<double>(row.raw(idx));
    if (!v) throw FederationError::backend("decode column weight: invalid numeric text " + std::string(row.raw(idx)));
    return v;
}

// Columns are read by name, so the order of the SELECT list does not matter here. Any required
// column that is NULL or missing fails through col.
KeyRecord key_from_row(const PgRow& row) {
    KeyRecord r;
    r.key_id = col<std::string>(row, "key_id");
    r.pubkey_ed25519_base64 = col<std::string>(row, "pubkey_ed25519_base64");
    r.pubkey_ml_dsa_65_base64 = col<std::optional<std::string>>(row, "pubkey_ml_dsa_65_base64");
    r.algorithm = col<std::string>(row, "algorithm");
    r.identity_type = col<std::string>(row, "identity_type");
    r.identity_ref = col<std::string>(row, "identity_ref");
    r.valid_from = col<Instant>(row, "valid_from");
    r.valid_until = col<std::optional<Instant>>(row, "valid_until");
    r.registration_envelope = col<json::Value>(row, "registration_envelope");
    r.original_content_hash = read_hash(row);
    r.scrub_signature_classical = col<std::string>(row, "scrub_signature_classical");
    r.scrub_signature_pqc = col<std::optional<std::string>>(row, "scrub_signature_pqc");
    r.scrub_key_id = col<std::string>(row, "scrub_key_id");
    r.scrub_timestamp = col<Instant>(row, "scrub_timestamp");
    r.pqc_completed_at = col<std::optional<Instant>>(row, "pqc_completed_at");
    r.persist_row_hash = col<std::string>(row, "persist_row_hash");
    r.roles = read_roles(row);
    return r;
}

// attestation_id arrives as text because the SELECT casts it with ::text.
Attestation attestation_from_row(const PgRow& row) {
    Attestation r;
    r.attestation_id = col<std::string>(row, "attestation_id");
    r.attesting_key_id = col<std::string>(row, "attesting_key_id");
    r.attested_key_id = col<std::string>(row, "attested_key_id");
    r.attestation_type = col<std::string>(row, "attestation_type");
    r.weight = read_weight(row);
    r.asserted_at = col<Instant>(row, "asserted_at");
    r.expires_at = col<std::optional<Instant>>(row, "expires_at");
    r.attestation_envelope = col<json::Value>(row, "attestation_envelope");
    r.original_content_hash = read_hash(row);
    r.scrub_signature_classical = col<std::string>(row, "scrub_signature_classical");
    r.scrub_signature_pqc = col<std::optional<std::string>>(row, "scrub_signature_pqc");
    r.scrub_key_id = col<std::string>(row, "scrub_key_id");
    r.scrub_timestamp = col<Instant>(row, "scrub_timestamp");
    r.pqc_completed_at = col<std::optional<Instant>>(row, "pqc_completed_at");
    r.persist_row_hash = col<std::string>(row, "persist_row_hash");
    return r;
}

Revocation revocation_from_row(const PgRow& row) {
    Revocation r;
    r.revocation_id = col<std::string>(row, "revocation_id");
    r.revoked_key_id = col<std::string>(row, "revoked_key_id");
    r.revoking_key_id = col<std::string>(row, "revoking_key_id");
    r.reason = col<std::optional<std::string>>(row, "reason");
    r.revoked_at = col<Instant>(row, "revoked_at");
    r.effective_at = col<Instant>(row, "effective_at");
    r.revocation_envelope = col<json::Value>(row, "revocation_envelope");
    r.original_content_hash = read_hash(row);
    r.scrub_signature_classical = col<std::string>(row, "scrub_signature_classical");
    r.scrub_signature_pqc = col<std::optional<std::string>>(row, "scrub_signature_pqc");
    r.scrub_key_id = col<std::string>(row, "scrub_key_id");
    r.scrub_timestamp = col<Instant>(row, "scrub_timestamp");
    r.pqc_completed_at = col<std::optional<Instant>>(row, "pqc_completed_at");
    r.persist_row_hash = col<std::string>(row, "persist_row_hash");
    return r;
}

// Built once and kept for the life of the process. The envelope column is replaced by the COALESCE
// expression from pg_read, so each read returns the envelope from its kept text when that text is
// present.
const NeverDestroyed<std::string> kKeySelect("SELECT " + columns::pg_read(columns::kKey, "registration_envelope") + " FROM rozerivir.federation_keys");
const NeverDestroyed<std::string> kAttestationSelect("SELECT attestation_id::text, " + columns::pg_read(columns::kAttestationRest, "attestation_envelope") +
                                       " FROM rozerivir.federation_attestations");
const NeverDestroyed<std::string> kRevocationSelect("SELECT revocation_id::text, " + columns::pg_read(columns::kRevocationRest, "revocation_envelope") +
                                      " FROM rozerivir.federation_revocations");

// Column names of "attestation_id::text" / "revocation_id::text" are "attestation_id"
// and "revocation_id" already: PostgreSQL names a cast after its operand.

template <class Rec, class Decode>
std::vector<Rec> list_read(const store::PgStore& store, const std::string& sql, const std::string& arg,
                           std::string_view label, Decode decode) {
    // One pooled client, one bound text parameter. Each row is decoded in result order, so any
    // ORDER BY in sql decides the order of the list.
    PgClient c = pool_client(store);
    PgResult res;
    try {
        res = c.query(sql, {PgParam(arg)});
    } catch (const PgError& e) {
        // The label names the failing operation in the error text.
        throw store::pg_failure<FederationError>(e, std::string(label) + ": " + e.what());
    }
    std::vector<Rec> out;
    out.reserve(res.size());
    for (const PgRow row : res) out.push_back(decode(row));
    return out;
}

// Bad hex is the caller's fault, so it is reported as invalid_argument before any statement runs.
Bytes content_hash_bytes(const std::string& hex) {
    auto bytes = hex_decode_content_hash(hex);
    if (!bytes) throw FederationError::invalid_argument("original_content_hash hex decode: " + bytes.error());
    return std::move(bytes).value();
}

// The shortest text that reads back as the same double, as a numeric
// parameter (a float8 parameter would be cut to 15 digits on its way into
// the NUMERIC column).
PgParam weight_param(const std::optional<double>& w) {
    // No weight binds SQL NULL.
    if (!w) return PgParam();
    // Sending NUMERIC as the type makes the server parse the full text the parameter carries.
    PgParam p(*w);
    p.type = kNumericOid;
    return p;
}

// A caller's attestation or revocation id as the attach statements bind it:
// the UUID its text spells, or NULL for a text that spells none, which names
// no row (the server's cast would fail the statement instead).
PgParam record_id_param(const std::string& text) {
    // Any spelling the parser accepts is rebound in its canonical text form.
    const auto uuid = Uuid::parse_any_spelling(text);
    return uuid ? PgParam(uuid->to_string()) : PgParam();
}

std::vector<PendingRow> pending_rows(const store::PgStore& store, const std::string& sql,
                                     std::vector<PgParam> params, std::string_view label, const char* id_column,
                                     const char* envelope_column) {
    PgResult res;
    {
        PgClient c = pool_client(store);
        try {
            res = c.query(sql, params);
        } catch (const PgError& e) {
            throw store::pg_failure<FederationError>(e, std::string(label) + ": " + e.what());
        }
    }
    std::vector<PendingRow> out;
    out.reserve(res.size());
    for (const PgRow row : res) {
        // Each pending row carries the id, the envelope, the classical signature and the hex
        // content hash, so a caller can sign the post-quantum half without reading the full
        // record.
        out.push_back({col<std::string>(row, id_column), col<json::Value>(row, envelope_column),
                       col<std::string>(row, "scrub_signature_classical"), read_hash(row)});
    }
    return out;
}

// The row hash of `record` with its envelope as the jsonb column alone gives
// it back, or nothing when that is the envelope as written. A key row that
// an earlier build wrote (one without the envelope's text beside the
// column) holds that form, and its row hash may have been computed over it:
// writing the same record again still finds such a row identical. A row
// written since keeps its envelope's text and is judged by its bytes alone.
std::optional<std::string> jsonb_form_row_hash(const PgClient& c, KeyRecord record) {
    // When jsonb would leave the envelope's numbers unchanged, its jsonb form is the written form,
    // and the caller's hash comparison has already covered it.
    if (!json::jsonb_rewrites_numbers(record.registration_envelope)) return std::nullopt;
    try {
        // The server itself rewrites the envelope through a jsonb cast, so the result is exactly
        // the form a jsonb column would give back. The record is a copy, so the caller's envelope
        // is untouched.
        PgResult res = c.query("SELECT $1::jsonb AS v", {PgParam::jsonb(json::to_compact(record.registration_envelope))});
        record.registration_envelope = col<json::Value>(res[0], "v");
    } catch (const PgError& e) {
        throw store::pg_failure<FederationError>(e, std::string("envelope serialize: ") + e.what());
    }
    // The row hash of the copy, which differs from the caller's only in its envelope.
    return key_record_row_hash(record);
}

// The parameters of an envelope: the jsonb column, and the text kept beside
// it where jsonb would give the envelope back in another text (the row
// hash, the content hash and the signatures cover the envelope as written).
struct EnvelopeParams {
    // Bound as the jsonb envelope column.
    PgParam jsonb;
    // Bound as the envelope's text column.
    PgParam text;
};

EnvelopeParams envelope_params(const json::Value& envelope) {
    std::string text = json::to_compact(envelope);
    // The text column gets what jsonb_kept_text gives for this envelope and its compact text.
    PgParam kept(json::jsonb_kept_text(envelope, text));
    return {PgParam::jsonb(std::move(text)), std::move(kept)};
}

// A key's envelope keeps its text whatever numbers it holds: a key written
// again is compared with the stored one by the bytes of its envelope, and a
// key row without the text is one an earlier build wrote.
EnvelopeParams key_envelope_params(const json::Value& envelope) {
    // Both parameters carry the same compact text; the text column is always set for keys.
    std::string text = json::to_compact(envelope);
    return {PgParam::jsonb(text), PgParam(std::move(text))};
}

}  // namespace

// Row decoders exposed for other code that reads these tables with the same column names.
KeyRecord pg_row_to_key_record(const PgRow& row) { return key_from_row(row); }
Attestation pg_row_to_attestation(const PgRow& row) { return attestation_from_row(row); }
Revocation pg_row_to_revocation(const PgRow& row) { return revocation_from_row(row); }

// ---- writes -----------------------------------------------------------------

KeyWriteOutcome pg_put_public_key(const store::PgStore& store, KeyRecord& record) {
    // Timestamps are truncated before the row hash is computed, so the hash covers the values as
    // written.
    truncate_timestamps(record);
    PgClient c = pool_client(store);
    record.persist_row_hash = key_record_row_hash(record);
    // Hex is decoded before the algorithm check, so a record that is bad in both ways reports the
    // hash error.
    const Bytes hash = content_hash_bytes(record.original_content_hash);
    // Only hybrid keys are accepted; any other algorithm text is rejected before the insert.
    if (record.algorithm != "hybrid")
        throw FederationError::invalid_argument("algorithm must be 'hybrid' (got '" + record.algorithm + "')");

    EnvelopeParams envelope = key_envelope_params(record.registration_envelope);
    // Bound in the order of $1..$18 in the INSERT: the jsonb envelope is $9, roles are $17 (NULL
    // for no roles), and the envelope text is $18.
    const std::vector<PgParam> params{
        PgParam(record.key_id),
        PgParam(record.pubkey_ed25519_base64),
        PgParam(record.pubkey_ml_dsa_65_base64),
        PgParam(record.algorithm),
        PgParam(record.identity_type),
        PgParam(record.identity_ref),
        PgParam(record.valid_from),
        PgParam(record.valid_until),
        envelope.jsonb,
        PgParam(hash),
        PgParam(record.scrub_signature_classical),
        PgParam(record.scrub_signature_pqc),
        PgParam(record.scrub_key_id),
        PgParam(record.scrub_timestamp),
        PgParam(record.pqc_completed_at),
        PgParam(record.persist_row_hash),
        record.roles.empty() ? PgParam() : PgParam::typed(store::pg_array_literal(record.roles), kTextArrayOid),
        envelope.text,
    };
    // A key_id that is taken is judged by its stored row hash.  Should that
    // row vanish before it can be read, the insert is tried again: success is
    // only reported once a row with this content is actually stored.
    for (int attempt = 0; attempt < kKeyWriteAttempts; ++attempt) {
        std::int64_t inserted = 0;
        try {
            // With ON CONFLICT DO NOTHING, a taken key_id makes the insert change 0 rows instead
            // of failing.
            inserted = c.execute(
                "INSERT INTO rozerivir.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
                "algorithm, identity_type, identity_ref, valid_from, valid_until, registration_envelope, "
                "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
                "scrub_timestamp, pqc_completed_at, persist_row_hash, roles, registration_envelope_text) VALUES ($1, "
                "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) ON CONFLICT (key_id) DO "
                "NOTHING",
                params);
        } catch (const PgError& e) {
            throw store::pg_failure<FederationError>(e, std::string("insert federation_keys: ") + e.what());
        }
        // One changed row means this call stored the row.
        if (inserted > 0) return KeyWriteOutcome::Inserted;
        std::optional<std::string> stored;
        bool written_before_kept_text = false;
        try {
            PgResult holder;
            // without_text is true for a key row whose envelope text column is NULL.
            auto row = c.query_opt(holder,
                                   "SELECT persist_row_hash, registration_envelope_text IS NULL AS without_text FROM "
                                   "rozerivir.federation_keys WHERE key_id = $1",
                                   {PgParam(record.key_id)});
            if (row) {
                stored = col<std::string>(*row, "persist_row_hash");
                written_before_kept_text = col<bool>(*row, "without_text");
            }
        } catch (const PgError& e) {
            throw store::pg_failure<FederationError>(e, std::string("conflict check: ") + e.what());
        }
        // The blocking row is gone again, so the loop retries the insert. For example, attempt 1
        // is blocked, the row is deleted, the select finds nothing, and attempt 2 inserts and
        // returns Inserted.
        if (!stored) continue;
        // The jsonb-form hash is tried only for a row without kept text. When jsonb_form_row_hash
        // returns nullopt it equals no stored hash, so a different hash then falls through to
        // conflict.
        if (*stored == record.persist_row_hash ||
            (written_before_kept_text && *stored == jsonb_form_row_hash(c, record)))
            return KeyWriteOutcome::Identical;
        throw FederationError::conflict("key_id " + record.key_id + " already exists with different content");
    }
    // Reached after three attempts in which each insert was blocked and each lookup found no row.
    throw FederationError::backend("insert federation_keys: the row of key_id " + record.key_id +
                                   " kept disappearing while its content was compared");
}

void pg_put_attestation(const store::PgStore& store, Attestation& record) {
    // The id is made canonical first, so the row hash and the uuid parameter both use that form.
    record.attestation_id = canonical_record_id(record.attestation_id, "attestation_id");
    truncate_timestamps(record);
    // Runs before the row hash, so the hash covers the record as adjusted.
    drop_zero_sign(record);
    PgClient c = pool_client(store);
    record.persist_row_hash = attestation_row_hash(record);
    const EnvelopeParams envelope = envelope_params(record.attestation_envelope);
    const Bytes hash = content_hash_bytes(record.original_content_hash);
    // Bound with the uuid type; a text that is no UUID fails the statement on the server.
    const PgParam id = PgParam::typed(record.attestation_id, kUuidOid);
    try {
        // No ON CONFLICT here, so a duplicate id fails the statement and goes through pg_failure.
        c.execute(
            "INSERT INTO rozerivir.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
            "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
            "persist_row_hash, attestation_envelope_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
            "$13, $14, $15, $16)",
            {id, PgParam(record.attesting_key_id), PgParam(record.attested_key_id), PgParam(record.attestation_type),
             weight_param(record.weight), PgParam(record.asserted_at), PgParam(record.expires_at),
             envelope.jsonb, PgParam(hash), PgParam(record.scrub_signature_classical),
             PgParam(record.scrub_signature_pqc), PgParam(record.scrub_key_id), PgParam(record.scrub_timestamp),
             PgParam(record.pqc_completed_at), PgParam(record.persist_row_hash), envelope.text});
    } catch (const PgError& e) {
        const std::string text = e.what();
        if (e.sqlstate() == "23503")  // foreign_key_violation, whatever language the server speaks
            throw FederationError::invalid_argument("FK constraint violated on attestation insert: " + text);
        throw store::pg_failure<FederationError>(e, "insert attestation: " + text);
    }
}

// Same steps as pg_put_attestation without a weight and without drop_zero_sign.
void pg_put_revocation(const store::PgStore& store, Revocation& record) {
    record.revocation_id = canonical_record_id(record.revocation_id, "revocation_id");
    truncate_timestamps(record);
    PgClient c = pool_client(store);
    record.persist_row_hash = revocation_row_hash(record);
    const EnvelopeParams envelope = envelope_params(record.revocation_envelope);
    const Bytes hash = content_hash_bytes(record.original_content_hash);
    const PgParam id = PgParam::typed(record.revocation_id, kUuidOid);
    try {
        c.execute(
            "INSERT INTO rozerivir.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
            "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
            "revocation_envelope_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
            {id, PgParam(record.revoked_key_id), PgParam(record.revoking_key_id), PgParam(record.reason),
             PgParam(record.revoked_at), PgParam(record.effective_at),
             envelope.jsonb, PgParam(hash), PgParam(record.scrub_signature_classical),
             PgParam(record.scrub_signature_pqc), PgParam(record.scrub_key_id), PgParam(record.scrub_timestamp),
             PgParam(record.pqc_completed_at), PgParam(record.persist_row_hash), envelope.text});
    } catch (const PgError& e) {
        const std::string text = e.what();
        if (e.sqlstate() == "23503")  // foreign_key_violation, whatever language the server speaks
            throw FederationError::invalid_argument("FK constraint violated on revocation insert: " + text);
        throw store::pg_failure<FederationError>(e, "insert revocation: " + text);
    }
}

// ---- reads ------------------------------------------------------------------

std::optional<KeyRecord> pg_lookup_key_record(const store::PgStore& store, const std::string& key_id) {
    PgClient c = pool_client(store);
    PgResult res;
    try {
        // key_id selects at most one row here; only the first row of the result is decoded.
        res = c.query(*kKeySelect + " WHERE key_id = $1", {PgParam(key_id)});
    } catch (const PgError& e) {
        throw store::pg_failure<FederationError>(e, std::string("lookup federation_keys: ") + e.what());
    }
    if (res.empty()) return std::nullopt;
    return key_from_row(res[0]);
}

std::vector<KeyRecord> pg_lookup_keys_for_identity(const store::PgStore& store, const std::string& identity_ref) {
    // No ORDER BY, so the keys come in whatever order the server returns.
    return list_read<KeyRecord>(store, *kKeySelect + " WHERE identity_ref = $1", identity_ref,
                                "lookup_keys_for_identity", key_from_row);
}

std::vector<Attestation> pg_list_attestations_for(const store::PgStore& store, const std::string& attested_key_id) {
    // Newest attestations first, by asserted_at.
    return list_read<Attestation>(store, *kAttestationSelect + " WHERE attested_key_id = $1 ORDER BY asserted_at DESC",
                                  attested_key_id, "list_attestations_for", attestation_from_row);
}

std::vector<Attestation> pg_list_attestations_by(const store::PgStore& store, const std::string& attesting_key_id) {
    return list_read<Attestation>(store,
                                  *kAttestationSelect + " WHERE attesting_key_id = $1 ORDER BY asserted_at DESC",
                                  attesting_key_id, "list_attestations_by", attestation_from_row);
}

std::vector<Revocation> pg_revocations_for(const store::PgStore& store, const std::string& revoked_key_id) {
    // Latest effective_at first.
    return list_read<Revocation>(store, *kRevocationSelect + " WHERE revoked_key_id = $1 ORDER BY effective_at DESC",
                                 revoked_key_id, "revocations_for", revocation_from_row);
}

std::optional<Ed25519VerifyingKey> pg_lookup_verifying_key(const store::PgStore& store, const std::string& key_id) {
    // Errors here are StoreError, not FederationError, and the client is taken without
    // pool_client's wrapping.
    PgClient c = store::pg_pool_get(store);
    std::optional<std::string> text;
    try {
        PgResult holder;
        // Only keys still valid by the server's clock: no valid_until, or one after NOW().
        auto row = c.query_opt(holder,
                               "SELECT pubkey_ed25519_base64 FROM rozerivir.federation_keys WHERE key_id = $1 AND "
                               "(valid_until IS NULL OR valid_until > NOW())",
                               {PgParam(key_id)});
        if (row) text = store::decode_pg_column<std::string>(*row, "pubkey_ed25519_base64");
    } catch (const PgError& e) {
        throw StoreError::backend(std::string("lookup_public_key: ") + e.what());
    }
    // An unknown or expired key gives nullopt. A stored key that is malformed throws instead.
    if (!text) return std::nullopt;
    auto bytes = base64_decode(*text);
    if (!bytes) throw StoreError::backend("public_key_base64 decode: " + bytes.error());
    // Must be 32 bytes; a wrong length fails before the key check.
    if (bytes->size() != 32)
        throw StoreError::backend("public_key_base64 wrong length: got " + std::to_string(bytes->size()) +
                                  ", expected 32");
    auto check = crypto::ed25519_check_public_key(*bytes);
    if (!check) throw StoreError::backend("public_key parse: " + check.error().to_string());
    Ed25519VerifyingKey key{};
    // The size check above makes this copy fill the key exactly.
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

PublicKeySample pg_sample_public_keys(const store::PgStore& store, uint64_t n) {
    PgClient c = store::pg_pool_get(store);
    PublicKeySample out;
    PgResult res;
    try {
        // The count and the sample are two separate statements, so rows that change between them
        // can make the two disagree.
        res = c.query(
            "SELECT COUNT(*)::BIGINT FROM rozerivir.federation_keys WHERE valid_until IS NULL OR valid_until > NOW()");
    } catch (const PgError& e) {
        throw StoreError::backend(std::string("count_public_keys: ") + e.what());
    }
    if (!res.empty()) {
        const int64_t count = store::decode_pg_column<int64_t>(res[0], 0);
        // A negative count is reported as 0.
        out.count = count < 0 ? 0 : static_cast<uint64_t>(count);
    }
    try {
        res = c.query(
            "SELECT key_id FROM rozerivir.federation_keys WHERE valid_until IS NULL OR valid_until > NOW() ORDER BY "
            "key_id LIMIT $1",
            {PgParam(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)))});
    } catch (const PgError& e) {
        throw StoreError::backend(std::string("sample_public_keys: ") + e.what());
    }
    // At most n key_ids of valid keys, in key_id order.
    for (const PgRow row : res) out.key_ids.push_back(store::decode_pg_column<std::string>(row, "key_id"));
    return out;
}

// ---- post-quantum completion ----------------------------------------------

void pg_attach_key_pqc_signature(const store::PgStore& store, const std::string& key_id,
                                 const std::string& pubkey_ml_dsa_65_base64, const std::string& scrub_signature_pqc) {
    // The full row is read first so the new row hash can be computed over the whole updated
    // record.
    std::optional<KeyRecord> row = pg_lookup_key_record(store, key_id);
    if (!row) throw FederationError::invalid_argument("federation_keys row " + key_id + " does not exist");
    // A row counts as complete only with all three set. A row with pqc_completed_at set but
    // another part missing passes this check and then fails the guarded UPDATE, which reports it
    // as concurrently completed.
    if (row->pubkey_ml_dsa_65_base64 && row->scrub_signature_pqc && row->pqc_completed_at)
        throw FederationError::conflict("federation_keys row " + key_id + " is already PQC-complete");
    row->pubkey_ml_dsa_65_base64 = pubkey_ml_dsa_65_base64;
    row->scrub_signature_pqc = scrub_signature_pqc;
    // Truncated before hashing so the hash covers the value as stored.
    row->pqc_completed_at = Instant::now().truncate_to_micros();
    row->persist_row_hash = key_record_row_hash(*row);
    PgClient c = pool_client(store);
    std::int64_t changed = 0;
    try {
        // The pqc_completed_at IS NULL guard makes completion happen at most once. Of two
        // concurrent callers, one changes the row and the other changes 0 rows and gets a
        // conflict.
        changed = c.execute(
            "UPDATE rozerivir.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, "
            "pqc_completed_at = $3, persist_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL",
            {PgParam(pubkey_ml_dsa_65_base64), PgParam(scrub_signature_pqc), PgParam(*row->pqc_completed_at),
             PgParam(row->persist_row_hash), PgParam(key_id)});
    } catch (const PgError& e) {
        throw store::pg_failure<FederationError>(e, std::string("attach_key_pqc_signature: ") + e.what());
    }
    if (changed == 0) throw FederationError::conflict("federation_keys row " + key_id + " was concurrently completed");
}

namespace {

// Completes one attestation or revocation row: the two tables differ only in
// their names, their id column and the record's row hash.
template <class Rec>
void attach_record_pqc_signature(const store::PgStore& store, const std::string& table, const std::string& id_column,
                                 const std::string& select, Rec (*decode)(const PgRow&),
                                 std::string (*row_hash)(const Rec&), const std::string& method, const std::string& id,
                                 const std::string& scrub_signature_pqc) {
    PgClient c = pool_client(store);
    PgResult res;
    try {
        // An id that spells no UUID binds NULL, matches no row, and is reported as a row that does
        // not exist.
        res = c.query(select + " WHERE " + id_column + " = $1::uuid", {record_id_param(id)});
    } catch (const PgError& e) {
        throw store::pg_failure<FederationError>(e, std::string("attach lookup: ") + e.what());
    }
    if (res.empty()) throw FederationError::invalid_argument(table + " row " + id + " does not exist");
    // Only the first row is decoded; the id names at most one row.
    Rec row = decode(res[0]);
    if (row.scrub_signature_pqc && row.pqc_completed_at)
        throw FederationError::conflict(table + " row " + id + " is already PQC-complete");
    row.scrub_signature_pqc = scrub_signature_pqc;
    row.pqc_completed_at = Instant::now().truncate_to_micros();
    // The row hash is recomputed over the record with its new post-quantum signature and
    // completion time.
    row.persist_row_hash = row_hash(row);
    std::int64_t changed = 0;
    try {
        // The same client runs the lookup and the update, and the same NULL-guard as for keys
        // limits completion to one caller.
        changed = c.execute("UPDATE rozerivir." + table +
                                " SET scrub_signature_pqc = $1, pqc_completed_at = $2, persist_row_hash = $3 WHERE " +
                                id_column + " = $4::uuid AND pqc_completed_at IS NULL",
                            {PgParam(scrub_signature_pqc), PgParam(*row.pqc_completed_at), PgParam(row.persist_row_hash),
                             record_id_param(id)});
    } catch (const PgError& e) {
        throw store::pg_failure<FederationError>(e, method + ": " + e.what());
    }
    if (changed == 0) throw FederationError::conflict(table + " row " + id + " was concurrently completed");
}

}  // namespace

void pg_attach_attestation_pqc_signature(const store::PgStore& store, const std::string& attestation_id,
                                         const std::string& scrub_signature_pqc) {
    // The table name, id column and SELECT are fixed texts here, not caller input.
    attach_record_pqc_signature<Attestation>(store, "federation_attestations", "attestation_id", *kAttestationSelect,
                                             attestation_from_row, attestation_row_hash,
                                             "attach_attestation_pqc_signature", attestation_id, scrub_signature_pqc);
}

void pg_attach_revocation_pqc_signature(const store::PgStore& store, const std::string& revocation_id,
                                        const std::string& scrub_signature_pqc) {
    attach_record_pqc_signature<Revocation>(store, "federation_revocations", "revocation_id", *kRevocationSelect,
                                            revocation_from_row, revocation_row_hash,
                                            "attach_revocation_pqc_signature", revocation_id, scrub_signature_pqc);
}

// ---- pending listings -----------------------------------------------------

std::vector<PendingRow> pg_list_hybrid_pending_keys(const store::PgStore& store, int64_t batch,
                                                    const std::optional<OwnKeyRow>& own) {
    std::vector<PgParam> params{PgParam(batch)};
    // pg_read on a list that is just the envelope column gives only its COALESCE expression.
    std::string sql =
        "SELECT key_id, " + columns::pg_read("registration_envelope", "registration_envelope") +
        ", scrub_signature_classical, original_content_hash FROM rozerivir.federation_keys WHERE pqc_completed_at IS "
        "NULL";
    // With own set, the listing is limited to that key_id and only while its stored Ed25519 key
    // still matches, bound as $2 and $3.
    if (own) {
        sql += " AND key_id = $2 AND pubkey_ed25519_base64 = $3";
        params.emplace_back(own->key_id);
        params.emplace_back(own->pubkey_ed25519_base64);
    }
    // Oldest valid_from first, at most batch rows ($1).
    sql += " ORDER BY valid_from ASC LIMIT $1";
    return pending_rows(store, sql, std::move(params), "list_hybrid_pending_keys", "key_id",
                        "registration_envelope");
}

std::vector<PendingRow> pg_list_hybrid_pending_attestations(const store::PgStore& store, int64_t batch) {
    // Oldest asserted_at first, at most batch rows. The id is cast to text and aliased so
    // pending_rows can read it by name.
    return pending_rows(store,
                        "SELECT attestation_id::text AS attestation_id, " +
                            columns::pg_read("attestation_envelope", "attestation_envelope") +
                            ", scrub_signature_classical, original_content_hash FROM "
                            "rozerivir.federation_attestations WHERE pqc_completed_at IS NULL ORDER BY asserted_at "
                            "ASC LIMIT $1",
                        {PgParam(batch)}, "list_hybrid_pending_attestations", "attestation_id",
                        "attestation_envelope");
}

std::vector<PendingRow> pg_list_hybrid_pending_revocations(const store::PgStore& store, int64_t batch) {
    // Oldest revoked_at first, at most batch rows.
    return pending_rows(store,
                        "SELECT revocation_id::text AS revocation_id, " +
                            columns::pg_read("revocation_envelope", "revocation_envelope") +
                            ", scrub_signature_classical, original_content_hash FROM "
                            "rozerivir.federation_revocations WHERE pqc_completed_at IS NULL ORDER BY revoked_at ASC "
                            "LIMIT $1",
                        {PgParam(batch)}, "list_hybrid_pending_revocations", "revocation_id",
                        "revocation_envelope");
}

}  // namespace orvan::federation
