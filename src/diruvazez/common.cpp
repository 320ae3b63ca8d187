/*
 * Shared helpers for the diruvazez records, covering error mapping, value parsing, JSON shapes and
 * input limits. PostgreSQL and SQLite failures are each mapped onto the same Error kinds, so
 * callers see one taxonomy whichever backend ran. Record ids, timestamps and stored JSON are
 * parsed with distinct error kinds. Client-supplied text gives invalid_argument or a JSON decode
 * error, while text read back from the store gives backend. Cell and list-cursor JSON writing,
 * plus the cell-text and page-limit checks, are kept here so every operation validates and
 * serialises them the same way.
 */
#include "diruvazez/common.hpp"

#include <sqlite3.h>

#include "core/key_text.hpp"
#include "core/signed_fields.hpp"

namespace orvan::diruvazez {

// Constraint SQLSTATEs are split by kind. 23503 (foreign key) and 23514 (check) are caller errors,
// 23505 (unique) is a conflict, and any other state falls through to pg_failure.
Error map_pg_consensus_error(const store::PgError& e, std::string_view operation) {
    const std::string op(operation);
    const std::string msg = e.primary();
    const std::string& state = e.sqlstate();
    if (state == "23503") return Error::invalid_argument(op + " FK: " + msg);
    if (state == "23505") return Error::conflict(op + ": " + msg);
    if (state == "23514") return Error::invalid_argument(op + " CHECK: " + msg);
    return store::pg_failure<Error>(e, op + ": " + msg);
}

Error map_sqlite_consensus_error(const store::SqliteError& e, std::string_view operation) {
    std::string detail = std::string(operation) + ": " + e.what();
    // Masking to the low byte reduces an extended SQLite result code to its primary code. An
    // extended constraint code such as a unique violation therefore still maps to conflict.
    switch (e.code() & 0xff) {
        case SQLITE_CONSTRAINT: return Error::conflict(std::move(detail));
        case SQLITE_MISMATCH: return Error::invalid_argument(std::move(detail));
        default: return store::sqlite_failure<Error>(e, std::move(detail));
    }
}

Error pool_error(std::string_view text) { return Error::backend("pool: " + std::string(text)); }

// The input text is quoted in the error so the caller can see which id failed to parse.
Uuid parse_record_id(std::string_view text) {
    auto r = Uuid::parse(text);
    if (!r) {
        throw Error::invalid_argument("id parse: " + r.error() + " (id=" + std::string(text) +
                                      ") \xE2\x80\x94 expected UUID");
    }
    return r.value();
}

Uuid parse_signed_record_id(std::string_view field, std::string_view text) {
    // Parsing alone is not enough for a signed field: check_uuid_text_as_stored compares the given
    // text with the parsed id, under the field's name.
    const Uuid id = parse_record_id(text);
    check_uuid_text_as_stored<Error>(field, text, id);
    return id;
}

// A signed instant must be whole microseconds; check_whole_micros throws Error naming the field
// otherwise.
void check_signed_time(std::string_view field, const Instant& t) { check_whole_micros<Error>(field, t); }

Instant read_sqlite_timestamp(std::string_view text) {
    TimeParseResult r = parse_sqlite_time_text(text);
    // The text comes from the SQLite store, so an unparsable value is a backend error with the raw
    // text attached.
    if (!r) throw Error::backend("datetime parse: " + r.message() + " (raw=" + std::string(text) + ")");
    return r.value();
}

Instant Rfc3339Json::read(json::Source& s) const {
    std::string_view text = s.read_string("an RFC 3339 formatted date and time string");
    TimeParseResult r = parse_rfc3339(text);
    // Raised as a JSON DecodeError so the decoder reports it like any other malformed field.
    if (!r) throw json::DecodeError(r.message());
    return r.value();
}

json::Value decode_stored_json(std::string_view text) {
    // The error starts empty and is filled by try_parse only when parsing fails.
    json::DecodeError err("");
    auto v = json::try_parse(text, &err);
    if (!v) throw Error::backend("json decode: " + err.display() + " (raw=" + std::string(text) + ")");
    return std::move(*v);
}

std::string encode_json_text(const json::Value& value) {
    try {
        return json::to_compact(value);
    } catch (const std::exception& e) {
        // Any serialisation exception becomes an internal error.
        throw Error::internal(std::string("json serialize: ") + e.what());
    }
}

void Cell::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("domain", domain);
    w.member("language", language);
    w.member("subject", subject);
    w.end_object();
}

json::Value to_json_value(const Cell& cell) {
    json::Object o;
    o.set("domain", json::Value(cell.domain));
    o.set("language", json::Value(cell.language));
    // An absent subject is written as an explicit JSON null rather than being left out.
    o.set("subject", cell.subject ? json::Value(*cell.subject) : json::Value());
    return json::Value(std::move(o));
}

void ListCursor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("version", version);
    w.member("last_ts", json_timestamp(last_ts));
    w.member("last_id", last_id);
    w.end_object();
}

ListCursor parse_list_cursor(std::string_view text) { return json::decode<ListCursor>(text); }

// The next_cursor key is always written, holding null when there is no further page.
void write_next_cursor(json::Writer& w, const std::optional<ListCursor>& cursor) {
    w.key("next_cursor");
    if (cursor)
        cursor->write_json(w);
    else
        w.null();
}

void check_cell_texts(std::string_view domain, std::string_view language, std::optional<std::string_view> subject) {
    check_key_text<Error>("domain", domain, kMaxCellPartBytes);
    check_key_text<Error>("language", language, kMaxCellPartBytes);
    // Subject is optional and is checked only when present; all three parts share the same byte
    // limit.
    if (subject) check_key_text<Error>("subject", *subject, kMaxCellPartBytes);
}

void check_limit(std::int64_t limit) {
    // Both bounds are inclusive, so a limit equal to kMinPageLimit or kMaxPageLimit is accepted.
    if (limit < kMinPageLimit || limit > kMaxPageLimit)
        throw Error::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
}

}  // namespace orvan::diruvazez
