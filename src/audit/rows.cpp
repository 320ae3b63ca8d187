/*
 * Turns one stored audit row from either backend into an AuditEntry, reading every column by name
 * so the SELECT's column order does not matter. Per-backend helpers wrap the typed column readers
 * and rethrow any failure as a backend AuditError prefixed with a label naming the column, so
 * callers see one error type whatever the driver threw.
 */
#include "audit/rows.hpp"

#include "audit/audit_store.hpp"
#include "core/codec.hpp"
#include "store/pg_decode.hpp"

namespace orvan::audit {

namespace {

// Any std::exception from the typed reader (missing column, wrong type, NULL) becomes a backend
// AuditError of the form "<label>: <driver text>", with the label chosen per column by the callers
// below.
template <class T>
T pg_col(const store::PgRow& row, const char* column, std::string_view label) {
    try {
        return store::pg_read_column<T>(row, column);
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string(label) + ": " + e.what());
    }
}

// entry_id is a uuid column, which the typed column reader does not cover:
// read its raw value (text or binary result format) and normalise it.
std::string pg_uuid_col(const store::PgRow& row) {
    constexpr std::string_view label = "decode entry_id: ";
    const int col = row.find_column("entry_id");
    if (col < 0) throw AuditError::backend(std::string(label) + "no column named entry_id");
    // Only the one column type code accepted here gets through; any other type is reported by the
    // name the store gives it, before the value is looked at.
    if (row.column_type(col) != 2950)
        throw AuditError::backend(std::string(label) + "column entry_id has type " +
                                  store::pg_type_name(row.column_type(col)) + ", expected uuid");
    if (row.is_null(col)) throw AuditError::backend(std::string(label) + "unexpected NULL in column entry_id");
    const std::string_view raw = row.raw(col);
    // A binary-format result carries the raw bytes, which must number exactly sixteen before they
    // are copied into a Uuid.
    if (row.is_binary(col)) {
        if (raw.size() != 16)
            throw AuditError::backend(std::string(label) + "uuid value of " + std::to_string(raw.size()) + " bytes");
        std::array<std::uint8_t, 16> b{};
        std::copy(raw.begin(), raw.end(), b.begin());
        return Uuid(b).to_string();
    }
    // Text results may use any spelling Uuid::parse accepts; to_string then yields the single
    // lower-case hyphenated form, so both result formats give the same string.
    auto parsed = Uuid::parse(raw);
    if (!parsed.ok()) throw AuditError::backend(std::string(label) + parsed.error());
    return parsed.value().to_string();
}

// Same wrapping as pg_col, for SQLite rows read through the row's own typed get.
template <class T>
T sq_col(const store::SqliteRow& row, const char* column, std::string_view label) {
    try {
        return row.get<T>(column);
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string(label) + ": " + e.what());
    }
}

}  // namespace

AuditEntry pg_row_to_audit_entry(const store::PgRow& row) {
    AuditEntry e;
    e.entry_id = pg_uuid_col(row);
    e.sequence_number = pg_col<std::int64_t>(row, "sequence_number", "decode seq");
    e.tenant_id = pg_col<std::string>(row, "tenant_id", "decode tenant_id");
    e.actor_id = pg_col<std::string>(row, "actor_id", "decode actor_id");
    e.action_type = pg_col<std::string>(row, "action_type", "decode action_type");
    e.subject_kind = pg_col<std::string>(row, "subject_kind", "decode subject_kind");
    e.subject_id = pg_col<std::string>(row, "subject_id", "decode subject_id");
    e.payload = pg_col<json::Value>(row, "payload", "decode payload");
    e.prev_hash = pg_col<Bytes>(row, "prev_hash", "decode prev_hash");
    e.entry_hash = pg_col<Bytes>(row, "entry_hash", "decode entry_hash");
    e.recorded_at = pg_col<Instant>(row, "recorded_at", "decode recorded_at");
    e.signature = pg_col<std::string>(row, "signature", "decode signature");
    return e;
}

AuditEntry sqlite_row_to_audit_entry(const store::SqliteRow& row) {
    AuditEntry e;
    // Payload is kept as JSON text and parsed here first, so a bad payload is reported before any
    // other column's fault, through the decoder's display text.
    const std::string payload_text = sq_col<std::string>(row, "payload", "decode payload");
    try {
        e.payload = json::parse(payload_text);
    } catch (const json::DecodeError& err) {
        throw AuditError::backend("payload JSON decode: " + err.display());
    }
    // Fetched as text now but converted only after the other columns; failures of
    // parse_audit_sqlite_timestamp propagate as it raises them, without a label.
    const std::string recorded_text = sq_col<std::string>(row, "recorded_at", "decode recorded_at");
    // Taken exactly as stored, with no UUID normalisation, unlike the PostgreSQL reader.
    e.entry_id = sq_col<std::string>(row, "entry_id", "decode entry_id");
    e.sequence_number = sq_col<std::int64_t>(row, "sequence_number", "decode seq");
    e.tenant_id = sq_col<std::string>(row, "tenant_id", "decode tenant_id");
    e.actor_id = sq_col<std::string>(row, "actor_id", "decode actor_id");
    e.action_type = sq_col<std::string>(row, "action_type", "decode action_type");
    e.subject_kind = sq_col<std::string>(row, "subject_kind", "decode subject_kind");
    e.subject_id = sq_col<std::string>(row, "subject_id", "decode subject_id");
    e.prev_hash = sq_col<Bytes>(row, "prev_hash", "decode prev_hash");
    e.entry_hash = sq_col<Bytes>(row, "entry_hash", "decode entry_hash");
    e.recorded_at = parse_audit_sqlite_timestamp(recorded_text);
    e.signature = sq_col<std::string>(row, "signature", "decode signature");
    return e;
}

}  // namespace orvan::audit
