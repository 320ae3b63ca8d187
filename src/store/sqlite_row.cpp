/*
 * Wraps the SQLite C API for the store. SqliteError values sort driver failures: read-only
 * refusals, commit-hook refusals and lost files are marked lasting, and descriptor exhaustion or
 * another system errno is named in the text. SqliteRow checks each column's storage class, and the
 * UTF-8 of text, before it decodes a value. SqliteStatement binds parameters and steps the
 * statement under the C locale. SqliteStatementCache lends persistent statements by their SQL text
 * and takes them back, reset, when the borrowed SqliteStatement is destroyed.
 */
#include "store/sqlite_row.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/locale_free.hpp"
#include "core/stored_float.hpp"
#include "core/utf8.hpp"

namespace orvan::store {

std::string_view sqlite_type_name(SqliteType t) {
    switch (t) {
        case SqliteType::Null: return "Null";
        case SqliteType::Integer: return "Integer";
        case SqliteType::Real: return "Real";
        case SqliteType::Text: return "Text";
        case SqliteType::Blob: return "Blob";
    }
    // Reached only for a value outside the five enumerators.
    return "Null";
}

namespace {

// What the store's commit hook refused last on this thread (see
// sqlite_note_commit_refusal).
thread_local std::optional<SqliteError> t_commit_refusal;

}  // namespace

// If copying `why` throws, the slot is emptied rather than left holding an older refusal, so
// from_db falls back to file_lost.
void sqlite_note_commit_refusal(const SqliteError& why) noexcept {
    try {
        t_commit_refusal = why;
    } catch (...) {
        t_commit_refusal.reset();
    }
}

std::string sqlite_os_error_text(int error) {
    if (error == EMFILE) return "too many open files in this process (EMFILE)";
    if (error == ENFILE) return "too many open files in the system (ENFILE)";
    // For other codes, glibc's untranslated name and description are used, e.g. ENOENT gives "No
    // such file or directory (ENOENT)". An errno glibc does not know gives "unknown error
    // (<number>)".
    const char* name = ::strerrorname_np(error);
    const char* desc = ::strerrordesc_np(error);
    return std::string(desc ? desc : "unknown error") + " (" + (name ? name : std::to_string(error)) + ")";
}

SqliteError SqliteError::from_db(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    // A null connection or an empty message falls back to SQLite's generic text for `rc`.
    return from_db(db, rc, msg && *msg ? msg : sqlite3_errstr(rc));
}

SqliteError SqliteError::from_db(sqlite3* db, int rc, const std::string& msg) {
    // A write refused by a connection that is read-only: a store keeps one
    // only when its name asked for it ("mode=ro", "immutable"), so no retry
    // of the write can succeed there.
    if (db && (rc & 0xFF) == SQLITE_READONLY && sqlite3_extended_errcode(db) == SQLITE_READONLY &&
        sqlite3_db_readonly(db, "main") == 1)
        return lasting(msg, rc);
    // A commit the store's commit hook refused: the store's file is no longer
    // at its path (the only hook a store's connection carries). Not a
    // constraint of the input: the transaction was rolled back, for good.
    if (db && (rc == SQLITE_CONSTRAINT_COMMITHOOK || sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_COMMITHOOK)) {
        // The noted refusal is taken and cleared in one step, so a later refusal on this thread
        // that noted nothing does not report it again.
        if (std::optional<SqliteError> why = std::exchange(t_commit_refusal, std::nullopt)) return std::move(*why);
        const char* path = sqlite3_db_filename(db, "main");
        return file_lost(path ? path : "");
    }
    // A file that could not be opened for want of descriptors: the driver
    // says only that it could not open it.
    const int primary = rc & 0xFF;
    // Masking with 0xFF keeps the primary class, so extended codes such as SQLITE_IOERR_READ (266)
    // count as SQLITE_IOERR (10).
    if (db && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
        const int error = sqlite3_system_errno(db);
        if (error == EMFILE || error == ENFILE) return SqliteError(msg + ": " + sqlite_os_error_text(error), rc);
    }
    return SqliteError(msg, rc);
}

// Marked lasting with SQLITE_READONLY_DBMOVED, so permanent() is true even though the code alone
// is not an input fault.
SqliteError SqliteError::file_lost(std::string_view path) {
    return lasting("sqlite: " + std::string(path) +
                       " was removed or replaced after the store was opened: the store's file is no longer at its "
                       "path, and nothing is written to it any more",
                   SQLITE_READONLY_DBMOVED);
}

// Not lasting: SQLITE_CANTOPEN is not an input fault, so permanent() stays false and callers may
// retry.
SqliteError SqliteError::file_not_at_path(std::string_view path, int error) {
    return SqliteError("sqlite: store file not found at its path: " + std::string(path) + " (" +
                           sqlite_os_error_text(error) +
                           "), though the file the store opened is still whole: nothing was written; calls work "
                           "again once the path leads to that file again",
                       SQLITE_CANTOPEN);
}

SqliteError SqliteError::with_system_cause(const SqliteError& e, std::string_view path, int error) {
    const int primary = e.code() & 0xFF;
    // A want of descriptors is named by from_db already.
    if (error == 0 || error == EMFILE || error == ENFILE || (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR))
        return e;
    // For example, a SQLITE_CANTOPEN error with ENOENT on "/d/s.db" becomes "<original text>:
    // /d/s.db: No such file or directory (ENOENT)", keeping the original code.
    return SqliteError(std::string(e.what()) + ": " + std::string(path) + ": " + sqlite_os_error_text(error),
                       e.code());
}

// This and the decoding errors below carry the default SQLITE_ERROR code, which is neither lasting
// nor an input fault.
SqliteError SqliteError::invalid_column_type(SqliteType found, int index, std::string_view name) {
    return SqliteError("Invalid column type " + std::string(sqlite_type_name(found)) +
                       " at index: " + std::to_string(index) + ", name: " + std::string(name));
}

SqliteError SqliteError::integer_out_of_range(std::int64_t value, int index) {
    return SqliteError("Integer " + std::to_string(value) + " out of range at index " + std::to_string(index));
}

SqliteError SqliteError::invalid_column_name(std::string_view name) {
    return SqliteError("Invalid column name: " + std::string(name));
}

SqliteError SqliteError::invalid_column_index(int index) {
    return SqliteError("Invalid column index: " + std::to_string(index));
}

SqliteError SqliteError::conversion(SqliteType type, int index, std::string_view message) {
    return SqliteError("Conversion error from type " + std::string(sqlite_type_name(type)) +
                       " at index: " + std::to_string(index) + ", " + std::string(message));
}

int SqliteRow::column_count() const { return sqlite3_column_count(stmt_); }

// A linear, case-sensitive scan; with duplicate column names, the first one wins.
int SqliteRow::index_of(std::string_view name) const {
    const int n = column_count();
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(stmt_, i);
        if (c && name == c) return i;
    }
    throw SqliteError::invalid_column_name(name);
}

std::string_view SqliteRow::name_of(int index) const {
    const char* c = sqlite3_column_name(stmt_, index);
    // A null name from the driver gives an empty view.
    return c ? std::string_view(c) : std::string_view();
}

SqliteType SqliteRow::type_at(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return SqliteType::Integer;
        case SQLITE_FLOAT: return SqliteType::Real;
        case SQLITE_TEXT: return SqliteType::Text;
        case SQLITE_BLOB: return SqliteType::Blob;
        default: return SqliteType::Null;
    }
}

int SqliteRow::resolve(const SqliteColumn& col) const {
    if (const int* i = std::get_if<int>(&col.ref)) {
        // With 3 columns, index 3 or -1 fails with "Invalid column index: 3" or "...: -1".
        if (*i < 0 || *i >= column_count()) throw SqliteError::invalid_column_index(*i);
        return *i;
    }
    return index_of(std::get<std::string_view>(col.ref));
}

std::string SqliteRow::read_text(int i) const {
    // Each reader checks the storage class first; no reader converts between classes except
    // read_f64.
    const SqliteType t = type_at(i);
    if (t != SqliteType::Text) throw SqliteError::invalid_column_type(t, i, name_of(i));
    const auto* p = sqlite3_column_text(stmt_, i);
    // Bytes are read after sqlite3_column_text so the count matches the text pointer's encoding.
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    const std::size_t ok = utf8_valid_prefix(p, n);
    // `ok` is the length of the valid prefix, so a 5-byte text that goes bad at its third byte
    // reports "from index 2".
    if (ok != n) {
        throw SqliteError::conversion(t, i, "invalid utf-8 sequence from index " + std::to_string(ok));
    }
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::int64_t SqliteRow::read_i64(int i) const {
    const SqliteType t = type_at(i);
    if (t != SqliteType::Integer) throw SqliteError::invalid_column_type(t, i, name_of(i));
    return sqlite3_column_int64(stmt_, i);
}

double SqliteRow::read_f64(int i) const {
    const SqliteType t = type_at(i);
    // Passed through without_negative_zero, as bind(double) does, so reads and writes treat the
    // value alike.
    if (t == SqliteType::Real) return without_negative_zero(sqlite3_column_double(stmt_, i));
    // Integers above 2^53 in magnitude lose precision in this conversion.
    if (t == SqliteType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, i));
    throw SqliteError::invalid_column_type(t, i, name_of(i));
}

Bytes SqliteRow::read_blob(int i) const {
    const SqliteType t = type_at(i);
    if (t != SqliteType::Blob) throw SqliteError::invalid_column_type(t, i, name_of(i));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    // A zero-length blob gives an empty vector.
    return Bytes(p, p + n);
}

namespace {

// Compiles the first statement of `sql`; throws the driver's error, or
// "empty statement" when the text holds none.
sqlite3_stmt* compile(sqlite3* db, std::string_view sql, unsigned flags) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // The error is built before finalizing so it carries the connection's message for this
        // failure. Any text after the first statement is ignored.
        SqliteError e = SqliteError::from_db(db, rc);
        sqlite3_finalize(stmt);
        throw e;
    }
    // Text holding only whitespace or comments compiles to no statement. SQLITE_MISUSE makes this
    // error permanent.
    if (!stmt) throw SqliteError("empty statement", SQLITE_MISUSE);
    return stmt;
}

}  // namespace

// Not persistent and not lent, so the destructor finalizes it.
SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db), stmt_(compile(db, sql, 0)) {}

SqliteStatement::~SqliteStatement() {
    // A moved-from statement has a null handle and releases nothing.
    if (!stmt_) return;
    if (lent_) {
        // Back to the cache: a reset statement holds no read or write
        // transaction open and keeps none of this call's values.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *lent_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

SqliteStatement SqliteStatementCache::prepare(sqlite3* db, std::string_view sql) {
    if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
        Entry& e = *it->second;
        // The cached statement is still in use, so the caller gets a separate, uncached statement
        // and the cache is left untouched.
        if (e.lent) return SqliteStatement(db, sql);
        // Moving the entry to the front keeps least-recently-used order; splice keeps the map's
        // iterators valid.
        entries_.splice(entries_.begin(), entries_, it->second);
        e.lent = true;
        return SqliteStatement(db, e.stmt, &e.lent);
    }
    sqlite3_stmt* stmt = compile(db, sql, SQLITE_PREPARE_PERSISTENT);
    entries_.push_front(Entry{std::string(sql), stmt, true});
    // The key views the string inside the list node, which stays in place until the entry is
    // erased.
    by_sql_.emplace(entries_.front().sql, entries_.begin());
    // The new entry is already lent, so eviction cannot drop it. With capacity 2 and entries B,A,
    // preparing C gives C,B,A, and A is finalized unless it is lent.
    evict();
    return SqliteStatement(db, stmt, &entries_.front().lent);
}

void SqliteStatementCache::evict() {
    // Statements in use stay; the cache shrinks back once they return.
    for (auto it = entries_.end(); entries_.size() > capacity_ && it != entries_.begin();) {
        --it;
        if (it->lent) continue;
        sqlite3_finalize(it->stmt);
        by_sql_.erase(it->sql);
        // erase returns the next node, and the loop's --it then moves to the entry before the
        // erased one.
        it = entries_.erase(it);
    }
}

void SqliteStatementCache::abandon() {
    // The map goes first because its keys view the entries' strings.
    by_sql_.clear();
    entries_.clear();
}

void SqliteStatementCache::clear() {
    by_sql_.clear();
    for (Entry& e : entries_) sqlite3_finalize(e.stmt);
    entries_.clear();
}

// Turns a failed bind into SqliteError. For example, an index past the statement's parameters
// gives SQLITE_RANGE, which input_fault() counts as permanent.
#define ORVAN_SQLITE_BIND(call)                                    \
    do {                                                           \
        const int rc_ = (call);                                    \
        if (rc_ != SQLITE_OK) throw SqliteError::from_db(db_, rc_); \
    } while (0)

SqliteStatement& SqliteStatement::bind(int index, SqliteNull) {
    ORVAN_SQLITE_BIND(sqlite3_bind_null(stmt_, index));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call or end
    // in a terminator.
    ORVAN_SQLITE_BIND(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bind_int64(int index, std::int64_t v) {
    ORVAN_SQLITE_BIND(sqlite3_bind_int64(stmt_, index, v));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double v) {
    ORVAN_SQLITE_BIND(sqlite3_bind_double(stmt_, index, without_negative_zero(v)));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const Bytes& blob) {
    // An empty vector's data() may be null, and binding a null pointer stores NULL. The static
    // byte keeps an empty vector a zero-length blob.
    static const std::uint8_t empty = 0;
    ORVAN_SQLITE_BIND(sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(),
                                          SQLITE_TRANSIENT));
    return *this;
}

#undef ORVAN_SQLITE_BIND

// Statements run in the C locale: SQLite's JSON functions read numbers with
// the C library's strtod.
bool SqliteStatement::step() {
    const CLocaleScope c_locale;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    SqliteError e = SqliteError::from_db(db_, rc);
    // The error is captured first; the reset then releases what the failed step held, so the
    // statement can be stepped again.
    sqlite3_reset(stmt_);
    throw e;
}

int SqliteStatement::execute() {
    while (step()) {
    }
    // sqlite3_changes counts the connection's last completed INSERT, UPDATE or DELETE.
    return sqlite3_changes(db_);
}

void SqliteStatement::reset() {
    // Bindings are cleared too, so parameters not bound again read as NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void sqlite_exec(sqlite3* db, std::string_view sql) {
    // Copied so sqlite3_exec gets a terminated string. Statements run in order, and execution
    // stops at the first failure.
    const std::string text(sql);
    char* err = nullptr;
    const CLocaleScope c_locale;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message is copied before sqlite3_free releases SQLite's buffer.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw SqliteError::from_db(db, rc, msg);
    }
}

Instant sqlite_row_time(const SqliteRow& row, SqliteColumn col) {
    const int index = row.resolve(col);
    // Read through get, so a non-text value or invalid UTF-8 fails before parsing.
    const std::string text = row.get<std::string>(index);
    const TimeParseResult t = parse_sqlite_time_text(text);
    if (!t.ok()) {
        throw SqliteError::conversion(SqliteType::Text, index,
                                      "datetime parse: " + t.message() + " (raw=" + text + ")");
    }
    return t.value();
}

std::optional<Instant> sqlite_row_optional_time(const SqliteRow& row, SqliteColumn col) {
    // Only NULL gives nullopt; a value of any other non-text class still fails as
    // invalid_column_type.
    if (row.is_null(col)) return std::nullopt;
    return sqlite_row_time(row, col);
}

}  // namespace orvan::store
