// Versioned schema migrations: the embedded script sets, their checksums and
// the runner that applies the missing ones and records them in a history
// table inside the database.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace orvan::store {

enum class MigrationBackend { Postgres, Sqlite };

// History table used on both backends.
inline constexpr std::string_view kPostgresHistoryTable = "orvan_persist_schema_history";
inline constexpr std::string_view kSqliteHistoryTable = "orvan_persist_schema_history";

struct Migration {
    std::int32_t version = 0;
    std::string name;  // text after "__", without the ".sql" suffix
    std::string sql;   // exact script bytes

    // SipHash-1-3 (zero keys) of: name bytes, 0xFF, version as 4 bytes
    // little-endian, script bytes, 0xFF.
    std::uint64_t checksum() const;
    // "V{version}__{name}" with the version written without leading zeros.
    std::string display() const;
};

std::uint64_t migration_checksum(std::string_view name, std::int32_t version, std::string_view sql);

// Builds a migration from a file name of the form "V<digits>__<name>[.sql]".
// Returns nullopt for any other name.
std::optional<Migration> migration_from_file(std::string_view file_name, std::string sql);

// The scripts compiled into the library for a backend, in version order.
const std::vector<Migration>& embedded_migrations(MigrationBackend backend);

// A failure of a migration run. `what()` is the runner's text; when the
// failure came from the database server, `sqlstate()` holds its
// five-character code.
class MigrationError : public std::runtime_error {
public:
    explicit MigrationError(const std::string& text, std::string sqlstate = {})
        : std::runtime_error(text), sqlstate_(std::move(sqlstate)) {}
    const std::string& sqlstate() const { return sqlstate_; }

private:
    std::string sqlstate_;
};

// Summary of one run: the versions applied by it, in order.
struct MigrationReport {
    std::vector<std::int32_t> applied;
};

// One row of the history table.
struct AppliedMigration {
    std::int32_t version = 0;
    std::string name;
    std::string applied_on;
    std::uint64_t checksum = 0;
};

// What the runner needs of a database. Each call either succeeds or throws
// MigrationError with the runner's text.
class MigrationTarget {
public:
    virtual ~MigrationTarget() = default;
    virtual void ensure_history_table() = 0;
    virtual std::vector<AppliedMigration> applied_migrations() = 0;
    // Runs the script and records its history row in one transaction.
    virtual void apply(const Migration& m, const std::string& applied_on) = 0;

    // For a database without a lock around the whole run (SQLite, whose
    // openers in several processes only meet its file locks): opens a write
    // transaction, waiting for other writers, in which the runner reads the
    // history and applies at most one script; apply() then commits it, and
    // end_locked_step() ends a step that applied nothing. Returns false when
    // the run needs no such step (PostgreSQL's runs are serialised by their
    // advisory lock; a read-only database can apply nothing).
    virtual bool begin_locked_step() { return false; }
    virtual void end_locked_step() {}
};

// The backend-independent algorithm: verifies the recorded history against
// `scripts` and applies every script that is due, in ascending order. With
// locked steps, the history is read again under the write lock before each
// script, so that of several openers racing on one database each script is
// applied by one, and the others find it recorded.
MigrationReport run_migrations(MigrationTarget& target, std::vector<Migration> scripts);

// Runs `scripts` on an SQLite connection the caller holds exclusively.
MigrationReport run_sqlite_migrations(sqlite3* db, const std::vector<Migration>& scripts);

}  // namespace orvan::store
