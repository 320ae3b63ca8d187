#include "store/sqlite_open.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/per_process.hpp"
#include "store/sqlite_settings.hpp"
#include "store/sqlite_uri.hpp"

namespace orvan::store {

using sqlite_detail::OpenStep;
using sqlite_detail::configure_connection;
using sqlite_detail::opened_read_only;

namespace {

// What ends Engine()'s waits, once its interrupt said so.
void end_if_interrupted(const SqliteBusyWait& wait) {
    if (wait.ended()) throw StoreOpenError("sqlite open: the wait for a lock on the store's file was interrupted");
}

}  // namespace

namespace {

class SqliteMigrationTarget : public MigrationTarget {
public:
    explicit SqliteMigrationTarget(sqlite3* db) : db_(db) {}
    // A step left open by a failure (a history that does not match the
    // scripts) ends without writing anything.
    ~SqliteMigrationTarget() override { sqlite_rollback_if_open(db_); }
    SqliteMigrationTarget(const SqliteMigrationTarget&) = delete;
    SqliteMigrationTarget& operator=(const SqliteMigrationTarget&) = delete;

    bool begin_locked_step() override {
        if (sqlite3_db_readonly(db_, "main") == 1) return false;
        try {
            sqlite_exec(db_, "BEGIN IMMEDIATE");
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error asserting migrations table: ") + e.what());
        }
        return true;
    }

    void end_locked_step() override {
        try {
            sqlite_exec(db_, "COMMIT");
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error getting applied migrations: ") + e.what());
        }
    }

    void ensure_history_table() override {
        try {
            sqlite_exec(db_, "CREATE TABLE IF NOT EXISTS " + std::string(kSqliteHistoryTable) +
                                 "(version int4 PRIMARY KEY, name VARCHAR(255), "
                                 "applied_on VARCHAR(255), checksum VARCHAR(255));");
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error asserting migrations table: ") + e.what());
        }
    }

    std::vector<AppliedMigration> applied_migrations() override {
        std::vector<AppliedMigration> out;
        try {
            SqliteStatement st(db_, "SELECT version, name, applied_on, checksum FROM " +
                                        std::string(kSqliteHistoryTable) + " ORDER BY version ASC;");
            while (st.step()) {
                const SqliteRow row = st.row();
                AppliedMigration a;
                a.version = row.get<std::int32_t>(0);
                a.name = row.get<std::optional<std::string>>(1).value_or("");
                a.applied_on = row.get<std::optional<std::string>>(2).value_or("");
                // The column is text; a number stored by hand may come back as an integer.
                std::string cs;
                if (row.type_at(3) == SqliteType::Text) cs = row.get<std::string>(3);
                else if (row.type_at(3) == SqliteType::Integer) cs = std::to_string(row.get<std::int64_t>(3));
                std::uint64_t v = 0;
                auto r = std::from_chars(cs.data(), cs.data() + cs.size(), v);
                if (cs.empty() || r.ec != std::errc() || r.ptr != cs.data() + cs.size()) {
                    throw MigrationError("error getting applied migrations: invalid checksum \"" + cs +
                                         "\" for version " + std::to_string(a.version));
                }
                a.checksum = v;
                out.push_back(std::move(a));
            }
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error getting applied migrations: ") + e.what());
        }
        return out;
    }

    void apply(const Migration& m, const std::string& applied_on) override {
        try {
            // Inside a locked step the transaction that read the history is
            // open already.
            if (sqlite3_get_autocommit(db_) != 0) sqlite_exec(db_, "BEGIN IMMEDIATE");
            sqlite_exec(db_, m.sql);
            SqliteStatement st(db_, "INSERT INTO " + std::string(kSqliteHistoryTable) +
                                        " (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)");
            st.bind_all(m.version, m.name, applied_on, std::to_string(m.checksum()));
            st.execute();
            sqlite_exec(db_, "COMMIT");
        } catch (const SqliteError& e) {
            if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw MigrationError("error applying migration " + m.display() + ": " + e.what());
        }
    }

private:
    sqlite3* db_;
};

}  // namespace

namespace {

// The integer result of a one-value query (0 for NULL or no row).
std::int64_t query_int(sqlite3* db, const std::string& sql, const std::string& arg = {}) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        SqliteError e = SqliteError::from_db(db, rc);
        sqlite3_finalize(st);
        throw e;
    }
    if (!arg.empty()) sqlite3_bind_text(st, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    std::int64_t v = 0;
    if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);  // a stat text reads as its leading number
    else if (rc != SQLITE_DONE) {
        SqliteError e = SqliteError::from_db(db, rc);
        sqlite3_finalize(st);
        throw e;
    }
    sqlite3_finalize(st);
    return v;
}

std::string quoted_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void refresh_sqlite_statistics(sqlite3* db) {
    std::vector<std::string> tables;
    {
        sqlite3_stmt* st = nullptr;
        const char* sql =
            "SELECT DISTINCT tbl_name FROM sqlite_master WHERE type = 'index' AND tbl_name NOT LIKE 'sqlite\\_%' "
            "ESCAPE '\\' ORDER BY tbl_name";
        int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (rc != SQLITE_OK) throw SqliteError::from_db(db, rc);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw SqliteError::from_db(db, rc);
    }
    const bool have_stats =
        query_int(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'") > 0;
    for (const auto& table : tables) {
        // The largest rowid: the size of a table rows are mostly added to,
        // read from the end of its b-tree without a scan.
        const std::int64_t size = query_int(db, "SELECT max(rowid) FROM " + quoted_identifier(table));
        if (size <= 0) continue;
        const std::int64_t analysed =
            have_stats ? query_int(db, "SELECT stat FROM sqlite_stat1 WHERE tbl = ?1 LIMIT 1", table) : 0;
        if (analysed > 0 && size < analysed * kSqliteStatisticsDrift && analysed < size * kSqliteStatisticsDrift)
            continue;
        sqlite_exec(db, "ANALYZE " + quoted_identifier(table));
    }
    sqlite_exec(db, "PRAGMA optimize;");
}

MigrationReport run_sqlite_migrations(sqlite3* db, const std::vector<Migration>& scripts) {
    SqliteMigrationTarget target(db);
    return run_migrations(target, scripts);
}

MigrationReport run_sqlite_migrations(const SqliteStore& store, const std::vector<Migration>& scripts) {
    SqliteGuard guard = store.lock();
    return run_sqlite_migrations(guard.db(), scripts);
}

std::shared_ptr<SqliteStore> open_sqlite_store(std::string_view dsn, bool in_memory) {
    return open_sqlite_store(dsn, in_memory, embedded_migrations(MigrationBackend::Sqlite));
}

std::shared_ptr<SqliteStore> open_sqlite_store(std::string_view dsn, bool in_memory,
                                               const std::vector<Migration>& scripts,
                                               const SqliteWaitInterrupted& interrupted) {
    auto open_failure = [](const StoreError& e) { return StoreOpenError("sqlite open: " + e.display()); };

    const std::string file = in_memory ? std::string(":memory:") : sqlite_file_name(dsn);
    // Engine()'s own waits: each step (the settings, the migrations, the
    // statistics) waits for the bound at most, and the host's signal
    // handler ends them; the connection's own wait takes over at the end.
    SqliteBusyWait wait;
    wait.interrupt_by(&interrupted);
    const auto bound = std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    std::shared_ptr<SqliteStore> store;
    SqliteStoreFile opened;  // the file's path and identity, to name a failure's cause
    const auto ended = [&wait] { end_if_interrupted(wait); };
    // Tried again from the open when its settings' wait hands itself back:
    // the connection, not listed yet, is closed first (a fork would not
    // close it).
    sqlite_asking_between_tries(wait, bound, [&] {
        // A fork waits until the connection is listed with the others, to
        // be closed for it.
        SqliteWork opening;
        hold_sqlite_locks_across_forks();
        // An engine of this process, or another process, still has open the
        // file renamed away or removed from this path: the open never makes
        // an empty file there (the earlier engine would then take its file
        // for replaced, and write no more even once it is back at its path).
        // Nothing but a regular file is opened.
        SqliteFileClaim::FirstOpen first{file};
        if (!in_memory) {
            try {
                first = SqliteFileClaim::first_open(file);
                if (!first.path.empty()) sqlite_refuse_special_files(first.path);
            } catch (const SqliteError& e) {
                throw open_failure(StoreError::backend(e.what()));
            }
        }
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(first.name.c_str(), &db, first.flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string text = SqliteError::from_db(db, rc).what();
            const int error = db ? sqlite3_system_errno(db) : 0;
            sqlite_close_unopened(db);
            struct stat st {};
            const auto nothing = [](int e) { return e == ENOENT || e == ENOTDIR; };
            if (first.claimed && (nothing(error) || (::stat(first.path.c_str(), &st) != 0 && nothing(errno))))
                throw open_failure(StoreError::backend(SqliteFileClaim::vacated_path(first.path).what()));
            throw open_failure(StoreError::backend(
                std::string(in_memory ? "sqlite open in-memory: " : "sqlite open: ") + text));
        }
        // A child that a signal handler forked while the opening waited,
        // back in its copy of the wait, leaves the connection alone: it is
        // the parent's (a close could move the parent's log).
        const ProcessGeneration owner = this_process();
        const auto close_if_ours = [owner](sqlite3* c) {
            if (owner == this_process()) sqlite_close_unopened(c);
        };
        SqliteStoreFile target;
        std::shared_ptr<const SqliteFileClaim> claim;
        try {
            target = sqlite_store_file(db, file);
            // Before the connection reads the log (the settings batch does):
            // the log at the path is not another file's.
            // The claim counts as a connection that may have the log open
            // once the look has passed (see SqliteFileClaim::take).
            claim = SqliteFileClaim::take(target, false);
            sqlite_refuse_log_of_another_file(target);
            if (claim) claim->mark_checked();
            configure_connection(db, wait);
            end_if_interrupted(wait);
            if (!target.read_only && sqlite_opened_for_reading_only(db))
                throw opened_read_only(db, target.path.empty() ? file : target.path, OpenStep::First);
            wait.install(db);  // the probe above left none
        } catch (const SqliteError& e) {
            close_if_ours(db);
            claim.reset();  // no longer a connection that may have the log open
            end_if_interrupted(wait);
            // A failure of the first reads of a log that is another file's
            // (held open by another process at this path) names that cause.
            const std::string cause = (e.code() & 0xFF) == SQLITE_IOERR ? sqlite_log_maybe_of_another_file(target) : "";
            throw open_failure(StoreError::backend(cause.empty() ? std::string(e.what()) : cause + " (" + e.what() + ")"));
        } catch (const StoreOpenError&) {
            close_if_ours(db);
            throw;
        }
        opened.path = target.path;
        opened.device = target.device;
        opened.inode = target.inode;
        opened.read_only = target.read_only;
        store = std::make_shared<SqliteStore>(
            std::make_shared<SqliteConnection>(db, std::move(target), std::move(claim)));
    }, ended);
    // The migrations and the statistics run on the store's connection, each
    // try a unit of work of its own (a fork between two tries closes the
    // connection, and the next try opens it again, with the unit's own
    // wait: Engine()'s is put back).
    const auto on_the_connection = [&store, &wait](const auto& work) {
        const SqliteGuard guard = store->lock();
        sqlite3* const db = guard.db();
        wait.install(db);
        work(db);
    };
    try {
        wait.start(bound);
        sqlite_asking_between_tries(
            wait, bound, [&] { on_the_connection([&scripts](sqlite3* db) { run_sqlite_migrations(db, scripts); }); },
            ended);
    } catch (const SqliteError& e) {
        // The connection opened again after a fork (see SqliteGuard::db).
        throw open_failure(StoreError::backend(e.what()));
    } catch (const MigrationError& e) {
        end_if_interrupted(wait);
        // SQLite's text says no more than "disk I/O error" when the log at
        // the path is another file's (held open by another process).
        const std::string cause = std::string_view(e.what()).find("disk I/O error") != std::string_view::npos
                                      ? sqlite_log_maybe_of_another_file(opened)
                                      : "";
        throw StoreOpenError((cause.empty() ? std::string() : cause + ": ") + "migrations: " +
                             StoreError::migration(std::string("sqlite migrations: ") + e.what()).display());
    }
    end_if_interrupted(wait);
    // Without planner statistics SQLite ignores the partial and composite
    // indexes the schema builds and sorts whole tables instead. Statistics
    // are a help, not a condition: an open does not fail on them (a busy
    // file, a read-only one).
    try {
        wait.start(bound);
        sqlite_asking_between_tries(wait, bound, [&] { on_the_connection(refresh_sqlite_statistics); }, ended);
    } catch (const SqliteError& e) {
        events::warn("orvan_persist::store::sqlite", "orvan-persist: planner statistics not refreshed",
                     {{"error", std::string(e.what())}});
    }
    end_if_interrupted(wait);
    try {
        {
            // Later calls wait as every unit of work does (see SqliteGuard).
            const SqliteGuard guard = store->lock();
            guard.busy_wait().install(guard.db());
        }
        store->connection()->start_background_checkpoints();
    } catch (const SqliteError& e) {
        throw open_failure(StoreError::backend(e.what()));
    }
    return store;
}

}  // namespace orvan::store
