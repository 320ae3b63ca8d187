// The PostgreSQL arm of derived evidence: tables rozerivir_derived.
// detection_events and rozerivir_derived.calibration_bundles.
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <stdexcept>

#include "derived/check.hpp"
#include "store/pg_decode.hpp"

namespace orvan::derived {

namespace {

using store::PgClient;
using store::PgError;
using store::PgParam;
using store::PgResult;
using store::PgRow;

// PostgreSQL type OIDs for uuid and real. Parameters are sent with these types, and result columns
// are checked against them before text parsing.
constexpr Oid kUuidOid = 2950;
constexpr Oid kFloat4Oid = 700;

// Byte lengths the columns must hold: a SHA-256 digest, an Ed25519 signature and an ML-DSA-65
// signature.
constexpr std::size_t kBodySha256Bytes = 32;
constexpr std::size_t kEd25519SigBytes = 64;
constexpr std::size_t kMlDsa65SigBytes = 3309;

// Column order here fixes the indices 0 to 14 used by pg_row_to_detection_event; reordering one
// requires reordering the other.
constexpr std::string_view kEventColumns =
    "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, "
    "conformity_payload, zive_core_version, vorlith_calibration_version, canonical_bytes, ed25519_sig, "
    "ml_dsa_65_sig, signing_key_id, ts";

// A duplicate detection_id inserts nothing and reports zero affected rows, which
// pg_put_detection_event takes as the cue to compare canonical bytes.
constexpr std::string_view kInsertEvent =
    "INSERT INTO rozerivir_derived.detection_events (detection_id, trace_id, body_sha256, detector, severity, "
    "cohort_cell, conformity_variant, conformity_payload, zive_core_version, vorlith_calibration_version, "
    "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9, $10, $11, $12, $13, $14, $15) ON CONFLICT (detection_id) DO NOTHING";
constexpr std::string_view kEventBytesById =
    "SELECT canonical_bytes FROM rozerivir_derived.detection_events WHERE detection_id = $1";

// Run inside the bundle transaction before the insert, so the newly inserted row is not itself
// cleared.
constexpr std::string_view kClearCurrent =
    "UPDATE rozerivir_derived.calibration_bundles SET is_current = FALSE WHERE is_current = TRUE";
// A duplicate version inserts nothing and reports zero rows, sending pg_put_calibration_bundle to
// its conflict check.
constexpr std::string_view kInsertBundle =
    "INSERT INTO rozerivir_derived.calibration_bundles (vorlith_calibration_version, projection_version, "
    "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, manifold_threshold_global, "
    "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
    "signing_key_id, inserted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
    "ON CONFLICT (vorlith_calibration_version) DO NOTHING";
constexpr std::string_view kBundleBytesByVersion =
    "SELECT canonical_bytes FROM rozerivir_derived.calibration_bundles WHERE vorlith_calibration_version = $1";
// Both bundle selects list the same fifteen columns in the order pg_row_to_calibration_bundle
// reads them.
constexpr std::string_view kSelectCurrentBundle =
    "SELECT vorlith_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at FROM "
    "rozerivir_derived.calibration_bundles WHERE is_current = TRUE";
constexpr std::string_view kSelectBundleByVersion =
    "SELECT vorlith_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "
    "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
    "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at FROM "
    "rozerivir_derived.calibration_bundles WHERE vorlith_calibration_version = $1";

// Any pool failure becomes a DerivedError backend error passed through pool_failure. StoreError is
// caught before the general handler so its own display text is kept, and other exceptions get the
// "pool get: " prefix.
PgClient take_client(const store::PgStore& store) {
    try {
        return store::pg_pool_get(store);
    } catch (const StoreError& e) {
        throw store::pool_failure(DerivedError::backend(e.display()), e);
    } catch (const std::exception& e) {
        throw store::pool_failure(DerivedError::backend(std::string("pool get: ") + e.what()), e);
    }
}

// Throws invalid_argument naming the field. For a 63-byte ed25519_sig the message is "ed25519_sig
// must be 64 bytes (got 63)".
void check_length(const Bytes& b, std::size_t expected, std::string_view name) {
    if (b.size() != expected)
        throw DerivedError::invalid_argument(std::string(name) + " must be " + std::to_string(expected) +
                                             " bytes (got " + std::to_string(b.size()) + ")");
}

// Runs `fn`, turning a client failure into the backend kind with `prefix`.
template <class F>
auto backend_step(std::string_view prefix, F&& fn) -> decltype(fn()) {
    // Only PgError is translated. The result type follows `fn`, so value-returning steps and void
    // steps such as begin and commit both go through here.
    try {
        return fn();
    } catch (const PgError& e) {
        throw store::pg_failure<DerivedError>(e, std::string(prefix) + e.what());
    }
}

// A typed read whose failure is an internal fault.
template <class T>
T column(const PgRow& row, int index) {
    // Any read failure, including a type mismatch, becomes std::runtime_error with the column
    // index rather than a DerivedError. This matches the internal-fault contract for row decoding.
    try {
        return store::pg_read_column<T>(row, store::PgColumn(index));
    } catch (const std::exception& e) {
        throw std::runtime_error("error retrieving column " + std::to_string(index) + ": " + e.what());
    }
}

// Same message shape as column(), for the hand-decoded uuid and real columns.
[[noreturn]] void column_fault(int index, const std::string& reason) {
    throw std::runtime_error("error retrieving column " + std::to_string(index) + ": " + reason);
}

Uuid uuid_column(const PgRow& row, int index) {
    // A uuid column is accepted only as non-null text of the uuid OID. Binary format or another
    // type is reported with the server's type name.
    if (row.is_null(index)) column_fault(index, "unexpected null");
    if (row.column_type(index) != kUuidOid || row.is_binary(index))
        column_fault(index, "cannot read column of type " + store::pg_type_name(row.column_type(index)) + " as uuid");
    // Parsing the text form can still fail; the parser's own error becomes the reason.
    auto r = Uuid::parse(row.raw(index));
    if (!r.ok()) column_fault(index, r.error());
    return r.value();
}

float float4_column(const PgRow& row, int index) {
    if (row.is_null(index)) column_fault(index, "unexpected null");
    // Only text-format float4 is accepted, so a double precision column cannot be silently
    // narrowed into the float field.
    if (row.column_type(index) != kFloat4Oid || row.is_binary(index))
        column_fault(index, "cannot read column of type " + store::pg_type_name(row.column_type(index)) + " as real");
    // parse_pg_float returns empty for text it cannot read, and the raw text is quoted in the
    // fault.
    const auto v = store::parse_pg_float<float>(row.raw(index));
    if (!v) column_fault(index, "invalid real text " + std::string(row.raw(index)));
    return *v;
}

// A 32-bit float as a float4 parameter, in the server's own text forms.
PgParam float4_param(float v) { return PgParam::typed(store::pg_float_text(v), kFloat4Oid); }

// Sent as text typed uuid so the server parses it as a uuid, not as plain text.
PgParam uuid_param(const Uuid& id) { return PgParam::typed(id.to_string(), kUuidOid); }

// JSON goes as compact text in a jsonb parameter.
PgParam jsonb_param(const json::Value& v) { return PgParam::jsonb(json::to_compact(v)); }

// The stored canonical bytes of an existing key, or nullopt when the row
// is gone.
std::optional<Bytes> stored_canonical_bytes(const PgClient& client, std::string_view sql, const PgParam& key) {
    // Failures are prefixed "conflict check: ". The single column is read while `holder` is still
    // in scope, and no row yields nullopt.
    return backend_step("conflict check: ", [&]() -> std::optional<Bytes> {
        PgResult holder;
        auto row = client.query_opt(holder, sql, {key});
        if (!row) return std::nullopt;
        return column<Bytes>(*row, 0);
    });
}

}  // namespace

// ---- row decoding -------------------------------------------------------------

DetectionEvent pg_row_to_detection_event(const PgRow& row) {
    // Severity and conformity texts are read first, as plain strings, so their original text is
    // available for the unknown-value error messages below.
    const std::string severity = column<std::string>(row, 4);
    const std::string conformity = column<std::string>(row, 6);
    DetectionEvent e;
    e.detection_id = uuid_column(row, 0);
    e.trace_id = column<std::string>(row, 1);
    e.body_sha256 = column<Bytes>(row, 2);
    e.detector = column<std::string>(row, 3);
    auto sev = parse_severity(severity);
    // An unrecognised stored value is a backend error, not an internal fault, unlike unreadable
    // columns.
    if (!sev) throw DerivedError::backend("unknown severity in DB: " + severity);
    e.severity = *sev;
    e.cohort_cell = column<json::Value>(row, 5);
    auto conf = parse_conformity(conformity);
    if (!conf) throw DerivedError::backend("unknown conformity_variant in DB: " + conformity);
    e.conformity_variant = *conf;
    e.conformity_payload = column<json::Value>(row, 7);
    e.zive_core_version = column<std::string>(row, 8);
    e.vorlith_calibration_version = column<std::int32_t>(row, 9);
    e.canonical_bytes = column<Bytes>(row, 10);
    e.ed25519_sig = column<Bytes>(row, 11);
    e.ml_dsa_65_sig = column<Bytes>(row, 12);
    e.signing_key_id = column<std::string>(row, 13);
    e.ts = column<Instant>(row, 14);
    return e;
}

// A missing row, such as no current bundle or an unknown version, passes straight through as
// nullopt.
std::optional<CalibrationBundle> pg_row_to_calibration_bundle(const std::optional<PgRow>& opt) {
    if (!opt) return std::nullopt;
    const PgRow& row = *opt;
    CalibrationBundle b;
    b.vorlith_calibration_version = column<std::int32_t>(row, 0);
    b.projection_version = column<std::string>(row, 1);
    b.calibrated_at = column<Instant>(row, 2);
    b.calibration_corpus_sha256 = column<std::string>(row, 3);
    b.calibration_corpus_n = column<std::int32_t>(row, 4);
    b.sample_size_gate = column<std::int32_t>(row, 5);
    // The real column is decoded by float4_column, which enforces the float4 type, rather than by
    // the generic reader.
    b.manifold_threshold_global = float4_column(row, 6);
    b.projection_metadata = column<json::Value>(row, 7);
    b.cohort_centroids = column<json::Value>(row, 8);
    b.is_current = column<bool>(row, 9);
    b.canonical_bytes = column<Bytes>(row, 10);
    b.ed25519_sig = column<Bytes>(row, 11);
    b.ml_dsa_65_sig = column<Bytes>(row, 12);
    b.signing_key_id = column<std::string>(row, 13);
    b.inserted_at = column<Instant>(row, 14);
    return b;
}

// ---- detection events -------------------------------------------------------

PutResult pg_put_detection_event(const store::PgStore& store, const verify::DirectoryKeyLookup& lookup,
                                 const DetectionEvent& e) {
    // The signature is checked before a connection is taken, so a refused write never touches the
    // pool.
    if (auto refused = check_signature("put_detection_event", lookup, verify_inputs(e))) return *refused;

    PgClient client = take_client(store);
    // Lengths are checked after the client is taken but before any SQL. A wrong-sized digest or
    // signature throws invalid_argument with no insert attempted.
    check_length(e.body_sha256, kBodySha256Bytes, "body_sha256");
    check_length(e.ed25519_sig, kEd25519SigBytes, "ed25519_sig");
    check_length(e.ml_dsa_65_sig, kMlDsa65SigBytes, "ml_dsa_65_sig");

    // ts is cut to whole microseconds to match what the timestamp column keeps.
    const std::int64_t inserted = backend_step("insert detection_events: ", [&] {
        return client.execute(kInsertEvent, {
                                                uuid_param(e.detection_id),
                                                e.trace_id,
                                                e.body_sha256,
                                                e.detector,
                                                severity_text(e.severity),
                                                jsonb_param(e.cohort_cell),
                                                conformity_text(e.conformity_variant),
                                                jsonb_param(e.conformity_payload),
                                                e.zive_core_version,
                                                e.vorlith_calibration_version,
                                                e.canonical_bytes,
                                                e.ed25519_sig,
                                                e.ml_dsa_65_sig,
                                                e.signing_key_id,
                                                e.ts.truncate_to_micros(),
                                            });
    });
    // One row inserted means a fresh store. Zero means detection_id already existed, because ON
    // CONFLICT DO NOTHING suppressed the insert.
    if (inserted > 0) return PutResult{};

    // The key exists: a replay of the same evidence is harmless, other
    // evidence under the same id is a conflict.
    auto stored = stored_canonical_bytes(client, kEventBytesById, uuid_param(e.detection_id));
    // If the row disappeared between the insert and this select, stored is nullopt and the write
    // is still reported as Stored.
    if (stored && *stored != e.canonical_bytes)
        throw DerivedError::conflict("detection_id " + e.detection_id.to_string() +
                                     " already exists with different canonical_bytes");
    return PutResult{};
}

// Filters are optional and combined with AND; "WHERE 1 = 1" lets each one append uniformly.
std::vector<DetectionEvent> pg_get_detection_events(const store::PgStore& store, const EventFilter& filter) {
    PgClient client = take_client(store);
    std::string sql = "SELECT " + std::string(kEventColumns) + " FROM rozerivir_derived.detection_events WHERE 1 = 1";
    std::vector<PgParam> params;
    if (filter.trace_id) {
        // Each placeholder number is taken from params.size() right after the push, so numbering
        // follows the filters present. With trace_id and since set, the SQL reads "trace_id = $1"
        // and "ts >= $2" (or whatever operator the bound chooses).
        params.emplace_back(*filter.trace_id);
        sql += " AND trace_id = $" + std::to_string(params.size());
    }
    if (filter.detector) {
        params.emplace_back(*filter.detector);
        sql += " AND detector = $" + std::to_string(params.size());
    }
    if (filter.since) {
        // Compared as the exact instant would be (micros_bound).
        const MicrosBound b = micros_bound(BoundCmp::GreaterEqual, *filter.since);
        params.emplace_back(b.at);
        sql += std::string(" AND ts ") + b.sql_operator() + " $" + std::to_string(params.size());
    }
    // The cap and ordering are fixed: at most 1000 rows, newest first. No paging is offered.
    sql += " ORDER BY ts DESC LIMIT 1000";

    PgResult rows = backend_step("select detection_events: ", [&] { return client.query(sql, params); });
    std::vector<DetectionEvent> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    // Each row is decoded fully, so one bad row makes the whole read throw.
    for (PgRow row : rows) out.push_back(pg_row_to_detection_event(row));
    return out;
}

// ---- calibration bundles ----------------------------------------------------

PutResult pg_put_calibration_bundle(const store::PgStore& store, const verify::DirectoryKeyLookup& lookup,
                                    const CalibrationBundle& b) {
    // As for events, verification comes first and a refusal returns without taking a client.
    if (auto refused = check_signature("put_calibration_bundle", lookup, verify_inputs(b))) return *refused;

    PgClient client = take_client(store);
    check_length(b.ed25519_sig, kEd25519SigBytes, "ed25519_sig");
    check_length(b.ml_dsa_65_sig, kMlDsa65SigBytes, "ml_dsa_65_sig");

    // Rolled back on every path that does not reach commit().
    std::optional<store::PgTransaction> tx;
    // The transaction is emplaced inside backend_step so a failed START TRANSACTION maps to
    // DerivedError. Once built, leaving scope without commit rolls it back.
    backend_step("begin tx: ", [&] { tx.emplace(client, "START TRANSACTION"); });

    // Clearing only when the new bundle is current keeps the existing designation otherwise.
    // Because it shares the transaction with the insert, a failed insert restores the prior
    // current bundle.
    if (b.is_current) backend_step("clear prior current: ", [&] { return client.execute(kClearCurrent); });

    // Both timestamps are truncated to microseconds, and the threshold is sent explicitly as
    // float4 text.
    const std::int64_t inserted = backend_step("insert calibration_bundles: ", [&] {
        return client.execute(kInsertBundle, {
                                                 b.vorlith_calibration_version,
                                                 b.projection_version,
                                                 b.calibrated_at.truncate_to_micros(),
                                                 b.calibration_corpus_sha256,
                                                 b.calibration_corpus_n,
                                                 b.sample_size_gate,
                                                 float4_param(b.manifold_threshold_global),
                                                 jsonb_param(b.projection_metadata),
                                                 jsonb_param(b.cohort_centroids),
                                                 b.is_current,
                                                 b.canonical_bytes,
                                                 b.ed25519_sig,
                                                 b.ml_dsa_65_sig,
                                                 b.signing_key_id,
                                                 b.inserted_at.truncate_to_micros(),
                                             });
    });

    // Zero rows means the version already exists. The canonical bytes decide between a harmless
    // repeat and a conflict, and a conflict throws before rollback, leaving the transaction to
    // roll back on scope exit.
    if (inserted == 0) {
        auto stored = stored_canonical_bytes(client, kBundleBytesByVersion, PgParam(b.vorlith_calibration_version));
        if (stored && *stored != b.canonical_bytes)
            throw DerivedError::conflict("vorlith_calibration_version " +
                                         std::to_string(b.vorlith_calibration_version) +
                                         " already exists with different canonical_bytes");
        // A repeat of a stored bundle: nothing to write. Rolling back keeps
        // the current designation where it was, also when this bundle says
        // is_current and the clearing above already ran.
        try {
            // Explicit rollback undoes the is_current clearing. Otherwise a repeat of an already
            // stored current bundle would leave no bundle marked current.
            tx->rollback();
        } catch (const PgError&) {
            // The write had nothing to keep; a connection that cannot roll
            // back is closed by the pool rather than reused.
        }
        return PutResult{};
    }

    // Commit makes the clearing and the insert visible together; a commit failure maps to
    // DerivedError and nothing is kept.
    backend_step("commit tx: ", [&] { tx->commit(); });
    return PutResult{};
}

std::optional<CalibrationBundle> pg_get_current_calibration_bundle(const store::PgStore& store) {
    PgClient client = take_client(store);
    PgResult holder;
    // At most one row is expected; query_opt yields nullopt when no bundle is current.
    auto row = backend_step("select current bundle: ", [&] { return client.query_opt(holder, kSelectCurrentBundle); });
    return pg_row_to_calibration_bundle(row);
}

std::optional<CalibrationBundle> pg_get_calibration_bundle_by_version(const store::PgStore& store,
                                                                      std::int32_t version) {
    PgClient client = take_client(store);
    PgResult holder;
    auto row = backend_step("select bundle by version: ",
                            [&] { return client.query_opt(holder, kSelectBundleByVersion, {PgParam(version)}); });
    return pg_row_to_calibration_bundle(row);
}

}  // namespace orvan::derived
