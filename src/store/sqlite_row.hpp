// Statements and typed row reads on an SQLite connection.
//
// Row reads fail with SqliteError values whose texts are the SQLite layer's
// own wording ("Invalid column type Text at index: 3, name: ts", ...); the
// domain stores embed these texts in their own backend errors.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/time.hpp"

namespace orvan::store {

using Bytes = std::vector<std::uint8_t>;

// SQLite storage classes, named as they appear in error texts.
enum class SqliteType { Null, Integer, Real, Text, Blob };
std::string_view sqlite_type_name(SqliteType t);

class SqliteError : public std::runtime_error {
public:
    explicit SqliteError(const std::string& text, int code = SQLITE_ERROR)
        : std::runtime_error(text), code_(code) {}
    // The SQLite result code for driver failures; SQLITE_ERROR for the
    // row-decoding failures below.
    int code() const { return code_; }
    // A refusal of the input itself (a violated constraint, a value of the
    // wrong type, a value too big to store, a parameter or column out of
    // range): no retry of the same statement can succeed.
    bool input_fault() const {
        const int primary = code_ & 0xFF;
        return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
               primary == SQLITE_RANGE;
    }

    // No retry can mend it: a refusal of the input, a call the library
    // refuses in this state (SQLITE_MISUSE), or a failure marked lasting.
    bool permanent() const { return lasting_ || input_fault() || (code_ & 0xFF) == SQLITE_MISUSE; }

    // A failure with `text` and `code` that no retry can mend, although its
    // code alone would not say so (a store's file that is gone).
    static SqliteError lasting(const std::string& text, int code) {
        SqliteError e(text, code);
        e.lasting_ = true;
        return e;
    }

    // The driver's failure on `db` with result code `rc` (and the driver's
    // text `msg`, where the call handed it over).
    static SqliteError from_db(sqlite3* db, int rc);
    static SqliteError from_db(sqlite3* db, int rc, const std::string& msg);
    // The lasting failure of a store whose file at `path` was removed or
    // replaced while the store had it open.
    static SqliteError file_lost(std::string_view path);
    // The passing failure of a store whose file, still whole and held, is
    // not found at `path` at the moment (`error`, the errno of looking
    // there): its folder renamed away for a while, a mount over it, a
    // process confined since (chroot, a mount namespace).
    static SqliteError file_not_at_path(std::string_view path, int error);
    // `e`, a file that could not be opened or read (SQLITE_CANTOPEN or
    // SQLITE_IOERR), with what the system said of `path` (`error`, the
    // errno SQLite met: sqlite3_system_errno) when SQLite's text does not
    // name it already; else `e` as it is.
    static SqliteError with_system_cause(const SqliteError& e, std::string_view path, int error);
    // "Invalid column type {type} at index: {index}, name: {name}"
    static SqliteError invalid_column_type(SqliteType found, int index, std::string_view name);
    // "Integer {value} out of range at index {index}"
    static SqliteError integer_out_of_range(std::int64_t value, int index);
    // "Invalid column name: {name}"
    static SqliteError invalid_column_name(std::string_view name);
    // "Invalid column index: {index}"
    static SqliteError invalid_column_index(int index);
    // "Conversion error from type {type} at index: {index}, {message}"
    static SqliteError conversion(SqliteType type, int index, std::string_view message);

private:
    int code_;
    bool lasting_ = false;
};

// The failure the store's commit hook gives the commit it refuses on the
// calling thread: SqliteError::from_db reports it in place of SQLite's
// constraint code for a refused commit (file_lost when none was noted).
void sqlite_note_commit_refusal(const SqliteError& why) noexcept;

// The system's error `error` in words, the same in every locale ("too many
// open files in this process" for EMFILE).
std::string sqlite_os_error_text(int error);

// A column given by name or by zero-based position.
struct SqliteColumn {
    SqliteColumn(const char* name) : ref(std::string_view(name)) {}
    SqliteColumn(std::string_view name) : ref(name) {}
    SqliteColumn(int index) : ref(index) {}
    std::variant<std::string_view, int> ref;
};

// A view of the current row of a stepped statement. Valid until the
// statement is stepped again, reset or destroyed.
class SqliteRow {
public:
    explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int column_count() const;
    // Position of the column with exactly this name; throws
    // invalid_column_name when there is none.
    int index_of(std::string_view name) const;
    std::string_view name_of(int index) const;
    SqliteType type_at(int index) const;
    bool is_null(SqliteColumn col) const { return type_at(resolve(col)) == SqliteType::Null; }
    // Position of a column given by position or name; throws
    // invalid_column_index or invalid_column_name when there is none.
    int resolve(const SqliteColumn& col) const;

    // Typed reads. Supported T: std::string, std::int64_t, std::int32_t,
    // double (REAL or INTEGER), bool (INTEGER, non-zero is true), Bytes
    // (BLOB), and std::optional of each (NULL gives nullopt).
    template <class T>
    T get(SqliteColumn col) const;

private:
    std::string read_text(int i) const;
    std::int64_t read_i64(int i) const;
    double read_f64(int i) const;
    Bytes read_blob(int i) const;

    sqlite3_stmt* stmt_;
};

template <class>
inline constexpr bool kIsOptional = false;
template <class U>
inline constexpr bool kIsOptional<std::optional<U>> = true;

template <class T>
T SqliteRow::get(SqliteColumn col) const {
    const int i = resolve(col);
    if constexpr (kIsOptional<T>) {
        if (type_at(i) == SqliteType::Null) return std::nullopt;
        return get<typename T::value_type>(i);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_text(i);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_i64(i) != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_i64(i);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        const std::int64_t v = read_i64(i);
        if (v < INT32_MIN || v > INT32_MAX) throw SqliteError::integer_out_of_range(v, i);
        return static_cast<std::int32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64(i);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return read_blob(i);
    } else {
        static_assert(sizeof(T) == 0, "unsupported SQLite column type");
    }
}

// A parameter value for SqliteStatement::bind.
struct SqliteNull {};

class SqliteStatementCache;

// A prepared statement (RAII). Parameters are numbered from 1. A statement
// taken from a SqliteStatementCache goes back to it, reset and with its
// bindings cleared, when destroyed; any other is finalized.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), lent_(o.lent_) {
        o.stmt_ = nullptr;
        o.lent_ = nullptr;
    }

    SqliteStatement& bind(int index, SqliteNull);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    SqliteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    SqliteStatement& bind(int index, I v) {
        return bind_int64(index, static_cast<std::int64_t>(v));
    }
    SqliteStatement& bind(int index, bool v) { return bind_int64(index, v ? 1 : 0); }
    SqliteStatement& bind(int index, double v);
    SqliteStatement& bind(int index, const Bytes& blob);
    template <class T>
    SqliteStatement& bind(int index, const std::optional<T>& v) {
        return v ? bind(index, *v) : bind(index, SqliteNull{});
    }
    // Binds every argument in order, starting at parameter 1.
    template <class... A>
    SqliteStatement& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs the statement to completion and returns the number of changed rows.
    int execute();
    SqliteRow row() const { return SqliteRow(stmt_); }
    void reset();
    sqlite3_stmt* raw() const { return stmt_; }

    // True when the statement belongs to a cache (tests).
    bool cached() const { return lent_ != nullptr; }

private:
    friend class SqliteStatementCache;
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, bool* lent) : db_(db), stmt_(stmt), lent_(lent) {}
    SqliteStatement& bind_int64(int index, std::int64_t v);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool* lent_ = nullptr;  // the cache entry's "in use" flag
};

// Prepared statements of one connection, kept by their SQL text for reuse,
// the least recently used dropped beyond `capacity`. A text whose statement
// is already lent out (the same statement open twice at once) gets a fresh
// statement of its own that is finalized after use. Not thread-safe: used
// under the connection's lock, and every statement it lends must be gone
// before it is cleared or destroyed.
class SqliteStatementCache {
public:
    static constexpr std::size_t kDefaultCapacity = 128;

    explicit SqliteStatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    ~SqliteStatementCache() { clear(); }
    SqliteStatementCache(const SqliteStatementCache&) = delete;
    SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;

    // A statement for `sql` on `db`; fails as SqliteStatement's constructor does.
    SqliteStatement prepare(sqlite3* db, std::string_view sql);
    // Finalizes every kept statement.
    void clear();
    // Forgets every kept statement without touching it (a forked child
    // must not use its parent's connection, not even to finalize).
    void abandon();
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
    };
    void evict();

    std::size_t capacity_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> by_sql_;  // keys view entries_' texts
};

// Runs one or more statements without parameters.
void sqlite_exec(sqlite3* db, std::string_view sql);

// The instant held as text in a column of the current row (RFC 3339, or
// SQLite's own clock text read as UTC). A text that does not read fails with
// the column's conversion error "... datetime parse: <fault> (raw=<text>)":
// a stored time is never replaced by another instant.
Instant sqlite_row_time(const SqliteRow& row, SqliteColumn col);
std::optional<Instant> sqlite_row_optional_time(const SqliteRow& row, SqliteColumn col);

}  // namespace orvan::store
