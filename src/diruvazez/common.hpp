// Shared vocabulary of the consensus stores.
//
//  - Errors: every operation throws NodeConsensusError (core/errors.hpp).
//    Statement failures go through map_pg_consensus_error /
//    map_sqlite_consensus_error with the operation's name ("cast_vote",
//    "list_votes prepare", ...).
//  - Record ids: parse_record_id accepts the 32-digit, hyphenated, braced and
//    urn:uuid: forms; SQLite stores Uuid::to_string() (lower-case hyphenated),
//    PostgreSQL binds the same text as a uuid parameter (uuid_param) and reads
//    ids back through a ::text cast.
//  - Timestamps: JSON input is RFC 3339 with any offset (Rfc3339Json member
//    reader), JSON output json_timestamp() ("Z", 0/3/6/9 fraction digits),
//    SQLite columns sqlite_timestamp() (six fraction digits and "Z"), read
//    back with read_sqlite_timestamp().
//  - Cell and ListCursor records, write_next_cursor, check_limit.
//  - with_pg_client / with_sqlite: run one unit of work on a pooled
//    PostgreSQL client or under the SQLite connection lock, mapping failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/signed_fields.hpp"
#include "core/time.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"

namespace orvan::diruvazez {

using Error = NodeConsensusError;

// ---------------------------------------------------------------- errors

// Statement failure on PostgreSQL: 23503 -> invalid_argument "{op} FK: {msg}",
// 23505 -> conflict "{op}: {msg}", 23514 -> invalid_argument "{op} CHECK: {msg}",
// anything else -> backend "{op}: {msg}". msg is the server's primary message,
// or the client's own text when the server sent no report.
Error map_pg_consensus_error(const store::PgError& e, std::string_view operation);
// Statement failure on SQLite: constraint class -> conflict, datatype
// mismatch -> invalid_argument, anything else -> backend; "{op}: {msg}".
Error map_sqlite_consensus_error(const store::SqliteError& e, std::string_view operation);
// No pooled PostgreSQL client: backend "pool: {}".
Error pool_error(std::string_view text);

// Throws the error as the exception object of its family (NodeConsensusError).
[[noreturn]] inline void fail(Error e) { throw e; }

// ------------------------------------------------------------ record ids

// UUID in one of the accepted forms, or invalid_argument
// "id parse: {parser message} (id={text}) — expected UUID".
Uuid parse_record_id(std::string_view text);

// The id of a signed record: parse_record_id, then invalid_argument
// "{field} must be lower-case hyphenated UUID text, got {text}" for any other
// spelling of it (the stores keep that one text, the signature covers the
// text as written).
Uuid parse_signed_record_id(std::string_view field, std::string_view text);

// A uuid-typed PostgreSQL parameter (OID 2950) carrying the id's text.
inline store::PgParam uuid_param(const Uuid& id) { return store::PgParam::typed(id.to_string(), 2950); }
inline store::PgParam uuid_param(const std::optional<Uuid>& id) {
    return id ? uuid_param(*id) : store::PgParam();
}

// ------------------------------------------------------------ timestamps

// RFC 3339 in UTC with "Z"; no fraction when zero, else 3, 6 or 9 digits.
inline std::string json_timestamp(const Instant& t) { return t.to_rfc3339(); }
// SQLite column text: always six fraction digits (finer digits dropped), "Z".
inline std::string sqlite_timestamp(const Instant& t) { return t.to_rfc3339_micros(); }
// invalid_argument "{field} must be whole microseconds (it is stored so), got
// {time}" for the signed time of a record holding a part of a microsecond.
void check_signed_time(std::string_view field, const Instant& t);
// Reads a stored SQLite timestamp (RFC 3339, or SQLite's own offset-less
// clock text as UTC); failure: backend "datetime parse: {reason} (raw={text})".
Instant read_sqlite_timestamp(std::string_view text);

// Member reader for JSON timestamps: strict RFC 3339 text with any offset,
// held in UTC. Use as the decoder argument of json::fields::req/opt.
struct Rfc3339Json {
    Instant read(json::Source& s) const;
};
// The same for the time member of a signed record, its text kept.
using SignedTimeJson = SignedTimeReader<parse_rfc3339>;

// ------------------------------------------------------------ JSON texts

// Stored JSON text -> value; failure: backend "json decode: {msg} (raw={text})".
json::Value decode_stored_json(std::string_view text);
// Value -> compact JSON text (members in name order, numbers as received);
// failure: internal "json serialize: {}".
std::string encode_json_text(const json::Value& value);

// ------------------------------------------------------------------ Cell

struct Cell {
    std::string domain;
    std::string language;
    std::optional<std::string> subject;
    bool operator==(const Cell&) const = default;

    static constexpr std::string_view json_expecting = "struct Cell";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("domain", &Cell::domain),
            req("language", &Cell::language),
            opt("subject", &Cell::subject),
        };
    }
    // {"domain":..,"language":..,"subject":.. or null}
    void write_json(json::Writer& w) const;
};
// The cell as a JSON object with `subject` null when there is none.
json::Value to_json_value(const Cell& cell);

// ------------------------------------------------------------ ListCursor

inline constexpr std::int64_t kMinPageLimit = 1;
inline constexpr std::int64_t kMaxPageLimit = 10000;

struct ListCursor {
    std::string version;
    Instant last_ts;
    std::string last_id;
    bool operator==(const ListCursor&) const = default;

    static constexpr std::string_view json_expecting = "struct ListCursor";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("version", &ListCursor::version),
            req("last_ts", &ListCursor::last_ts, Rfc3339Json{}),
            req("last_id", &ListCursor::last_id),
        };
    }
    // {"version":..,"last_ts":..,"last_id":..}
    void write_json(json::Writer& w) const;
};

// Decodes a cursor from JSON text; throws json::DecodeError.
ListCursor parse_list_cursor(std::string_view text);
// The cursor of a page's last item: version "v1", its timestamp and id.
inline ListCursor make_cursor(const Instant& ts, const Uuid& id) { return ListCursor{"v1", ts, id.to_string()}; }
// Appends the member "next_cursor" (the cursor object, or null).
void write_next_cursor(json::Writer& w, const std::optional<ListCursor>& cursor);
// invalid_argument "limit must be in [1, 10000], got {}" outside 1..10000.
void check_limit(std::int64_t limit);
// invalid_argument "{part} must be at most 512 bytes, got {}" when a part of
// a cell (domain, language, subject) is longer than the ledgers' keys hold.
void check_cell_texts(std::string_view domain, std::string_view language,
                      std::optional<std::string_view> subject = std::nullopt);

// ------------------------------------------------------------ unit runners

// Runs fn(const store::PgClient&) on one pooled client. A failed checkout is
// pool_error; a store::PgError escaping fn is mapped with `operation`.
template <class F>
auto with_pg_client(const store::PgStore& pg, std::string_view operation, F&& fn) {
    store::PgClient client;
    try {
        client = pg.pool->get();
    } catch (const store::PgError& e) {
        throw store::pool_failure(pool_error(e.what()), e);
    }
    try {
        return fn(client);
    } catch (const store::PgError& e) {
        throw map_pg_consensus_error(e, operation);
    }
}

// Runs fn(const store::SqliteGuard&) holding the connection lock for the
// whole unit. A store::SqliteError escaping fn is mapped with `operation`.
template <class F>
auto with_sqlite(const store::SqliteStore& db, std::string_view operation, F&& fn) {
    auto guard = db.lock();
    try {
        return fn(guard);
    } catch (const store::SqliteError& e) {
        throw map_sqlite_consensus_error(e, operation);
    }
}

}  // namespace orvan::diruvazez
