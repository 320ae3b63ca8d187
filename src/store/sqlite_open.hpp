// Opening an SQLite store (Engine()): the first connection, its settings,
// the migrations and the planner statistics, with the waits of the open and
// the texts of its failures. Builds on the connection and its store handle
// (sqlite_connection), the settings (sqlite_settings) and the migration
// runner (migrations).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "store/migrations.hpp"
#include "store/open_error.hpp"
#include "store/sqlite_connection.hpp"
#include "store/sqlite_waits.hpp"

namespace orvan::store {

// Planner statistics, refreshed when a store is opened (after its
// migrations) and when its connection closes, by PRAGMA optimize. Before
// that, at open, every table whose statistics are missing or off by a factor
// of 25 or more from its current size is analysed: the rule PRAGMA optimize
// follows, applied to all tables (SQLite 3.40's optimize only looks at
// tables the connection has already queried, none at open).
inline constexpr int kSqliteStatisticsDrift = 25;

// Opens the connection (a private in-memory database when `in_memory`),
// applies the settings batch and runs the SQLite migrations. Failures throw
// StoreOpenError with the constructor's texts ("sqlite open: backend: ...",
// "migrations: migration: sqlite migrations: ...").
std::shared_ptr<SqliteStore> open_sqlite_store(std::string_view dsn, bool in_memory);
// The same with an explicit migration set in place of the embedded one, and
// what ends the opening's waits for a lock on the file: the wait then ends
// at once, nothing more is migrated, and StoreOpenError is thrown. Past
// the busy timeout the wait fails as any other.
std::shared_ptr<SqliteStore> open_sqlite_store(std::string_view dsn, bool in_memory,
                                               const std::vector<Migration>& scripts,
                                               const SqliteWaitInterrupted& interrupted = {});

// Analyses the tables whose statistics are missing or stale, then runs
// PRAGMA optimize; throws SqliteError.
void refresh_sqlite_statistics(sqlite3* db);

// Runs `scripts` while holding the store's connection.
MigrationReport run_sqlite_migrations(const SqliteStore& store, const std::vector<Migration>& scripts);

}  // namespace orvan::store
