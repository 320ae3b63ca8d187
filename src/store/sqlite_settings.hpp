// What every connection of an SQLite store carries, at its first open as at
// every open again: the settings batch (and its tries while another opener
// holds the file), extended result codes, the busy handler and the SQL
// functions. Builds on the busy wait (sqlite_waits) and the SQL functions
// (sqlite_json).
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string_view>

#include "store/sqlite_waits.hpp"

namespace orvan::store {

// The settings batch applied once after opening. It sets no busy timeout:
// SQLite's own counts planned sleeps, not time (see SqliteBusyWait).
inline constexpr std::string_view kSqlitePragmaBatch =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA wal_autocheckpoint = 10000;";

// Applies the settings batch to an open connection, waiting out (for the
// busy timeout) another opener that holds the file's lock. Throws
// SqliteError.
// Between its tries, `stop` (when given) is asked: true ends the wait, with
// the last try's failure.
void apply_sqlite_pragmas(sqlite3* db, const std::function<bool()>& stop = {});

namespace sqlite_detail {

// Result codes and busy handler (`wait`), the settings batch and the SQL
// functions: what every connection of a store carries. Throws SqliteError,
// its text prefixed with the step that failed.
void configure_connection(sqlite3* db, SqliteBusyWait& wait);

}  // namespace sqlite_detail

}  // namespace orvan::store
