// An SQLite store's connection and its transactions: the connection cell
// (one connection per process, opened again after a fork, checked against
// the store's file at every commit), the guard of a unit of work, the
// explicit transaction, the store handle, the reports of a failed unit of
// work in a domain's errors, and the fork's handlers (every connection closed
// before a fork, the claims and checkpoint threads forgotten in the child).
// Builds on the file's identity and claim (sqlite_file, sqlite_claims), the
// waits (sqlite_waits), the fork gate (sqlite_fork), statements (sqlite_row)
// and background checkpoints (sqlite_wal).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/per_process.hpp"
#include "store/sqlite_claims.hpp"
#include "store/sqlite_file.hpp"
#include "store/sqlite_fork.hpp"
#include "store/sqlite_row.hpp"
#include "store/sqlite_wal.hpp"
#include "store/sqlite_waits.hpp"
#include "store/store_error.hpp"

namespace orvan::store {

// The connection cell: one connection and the lock that guards it. The
// connection itself is opened without SQLite's per-connection mutex.
//
// Connection, lock, statement cache and checkpointer belong to the process
// that opened them. A forked child that calls the store gets its own: the
// first unit of work in that process opens a connection of its own to the
// same file (same settings batch, SQL functions and background checkpoints;
// the schema is already migrated, and a file that is gone is not made
// again), and never touches the parent's (SQLite forbids carrying a
// connection across a fork). That open is of the file the store was opened
// on, wherever the process has moved since (see SqliteStoreFile); one that
// SQLite could make only for reading where writing was asked is closed at
// once and the unit of work fails, so the next one opens again. An
// in-memory database (as any without a file of its own) exists only inside
// the process that opened it: a child's unit of work on it fails
// (SQLITE_MISUSE).
//
// SQLite keeps state for each file a process has open (its locks, the
// log's shared index and the mutexes that guard them) apart from the
// connections, and a child inherits it: a child would find there the locks
// of its parent's connections, held for good by connections it does not
// have, and mutexes a parent thread held at the fork. So a fork first waits
// until no unit of work of the engine runs (new ones wait for the fork) and
// the background checkpoints are idle, then closes every file connection of
// every store of the process (and its checkpointer); the child starts
// without any, and the parent's next unit of work opens its connection
// again. A connection whose file is no longer at its path (renamed away,
// say) first moves its log into that file, as a release does: the log at
// the path would keep the rows for whichever file comes there. A fork made
// by a thread inside a unit of work (host code called with a connection
// held, which the engine never does) leaves that one connection open.
//
// Every commit of a file store first checks that the store's file is still
// at its path (a stat): a commit into a file that was removed or replaced
// since (a rename over it, a restore) is rolled back and fails for good, and
// so does every unit of work after it, in this process and in those it forks
// later; the connection is closed at the end of that unit of work. A file
// still whole (held, and linked) but not found at its path at the moment
// (its folder renamed away, a mount over it, the process confined since) is
// no such loss: that commit is rolled back and fails as a passing failure,
// so does a reopen while it lasts, and once the path leads to the file
// again every call works; reads on an open connection go on meanwhile. A
// path the process may not look along (it dropped privileges after the
// open) tells nothing: commits go on into the file the store has open, and
// a reopen fails naming the system's cause.
class SqliteConnection {
public:
    // `db` was opened by the calling process on `file` (see
    // sqlite_store_file), under `claim`. Called with SqliteWork held.
    SqliteConnection(sqlite3* db, SqliteStoreFile file, std::shared_ptr<const SqliteFileClaim> claim);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // The bound of a unit of work's waits for the store (see SqliteGuard):
    // kSqliteBusyTimeoutMs unless set otherwise here.
    void bound_waits(std::chrono::milliseconds bound) { wait_bound_.store(bound, std::memory_order_relaxed); }

    // Hands the checkpoints of a file store's log to a background thread
    // (nothing for a database without a log), in this process and in every
    // process that opens the store's connection again.
    void start_background_checkpoints();

private:
    friend class SqliteGuard;
    // What one process uses. Destroyed only in the process that made it
    // (see PerProcess): a child leaves its parent's as the fork found it.
    struct Local {
        Local() = default;
        ~Local() { close(Closing::Last); }
        Local(const Local&) = delete;
        Local& operator=(const Local&) = delete;
        // How a connection is closed: for a fork (the log stays as it is,
        // the connection is opened again after the fork), for good (the
        // store goes: its statistics are refreshed, and the log is moved
        // into the file when no other connection has it open), or because
        // the file is not at its path (the log is moved into the store's
        // own file and emptied: a file at the path would take its pages for
        // its own, and SQLite moves no log of a file it cannot find there).
        enum class Closing { ForFork, Last, Lost };
        // Closes the connection and its checkpointer, if open.
        void close(Closing how) noexcept;
        SqliteConnectionLock mutex;
        sqlite3* db = nullptr;             // opened on first use in a child, and after a fork
        SqliteStatementCache statements;   // used under mutex
        std::unique_ptr<SqliteWalCheckpointer> checkpointer;
        std::shared_ptr<const SqliteFileClaim> claim;  // while db is open (see SqliteFileClaim)
        std::thread::id owner;             // the thread holding mutex, if any
        // The busy handler of db (installed on every connection opened
        // after Engine()'s, and on that one once Engine() has opened the
        // store), started by each unit of work under mutex.
        SqliteBusyWait busy;
    };
    // Opens this process's connection into `local` (under its lock); throws
    // SqliteError.
    sqlite3* open_here(Local& local) const;
    // Closes this process's connection before a fork (see above).
    void close_for_fork(std::thread::id forking);
    // Throws a lasting SqliteError when the store's file is gone or is
    // another file than the one the store was opened on, a passing one when
    // it is not found at its path at the moment. Returns what it found:
    // the store's file, or a path the process may not look along.
    SqliteAtPath check_same_file() const;
    // The same for a connection `db` just opened again: the file it has open
    // is the one now at the path (SQLite's own check, where the process may
    // look along the path), and that is the store's. A path briefly without
    // the file is not another file.
    void check_opened_file(sqlite3* db) const;
    // The failure `e` of an open again, named by its cause: the file gone,
    // replaced or not at its path (now, or when SQLite looked: `error`,
    // the errno SQLite met), else what the system said.
    SqliteError reopen_failure(const SqliteError& e, int error) const;
    // What is at the store's path (see SqliteAtPath). `error` gets the
    // errno of looking.
    using AtPath = SqliteAtPath;
    AtPath at_path(int* error = nullptr) const { return sqlite_at_path(file_, error); }
    // The same, for the store's checkpoint thread.
    SqliteWhere where() const;
    // The commit hook of every connection of a file store (see above).
    static int before_commit(void* self) noexcept;

public:
    // Before a fork, with no unit of work running: close_for_fork on every
    // store of the process.
    static void close_all_for_fork();

private:
    // The file the store was opened on: a reopen is of that file or fails
    // for good.
    const SqliteStoreFile file_;
    std::atomic<bool> background_checkpoints_{false};
    // A commit found the file gone from its path (see before_commit).
    std::atomic<bool> lost_{false};
    std::atomic<std::chrono::milliseconds> wait_bound_{std::chrono::milliseconds(kSqliteBusyTimeoutMs)};
    mutable PerProcess<Local> local_;
};

// Exclusive access to the connection for one unit of work. Blocks until the
// permit is free (and while a fork waits); releases it when destroyed.
//
// A unit of work waits for the store until its deadline, by the clock: the
// connection's bound (kSqliteBusyTimeoutMs) after the engine call it serves
// began (see SqliteCallWaits), else after it asked. Its turn at the
// connection behind the engine's other threads (see SqliteConnectionLock)
// and its waits for other connections' locks on the file (SQLite's busy
// waits) all end then. So every unit of work of one call shares one bound,
// and the threads of one engine queued behind a lock held elsewhere give up
// together, at the bound, not one bound after another; a unit of work that
// found the connection free and the file unlocked never fails for it,
// however long its statements run.
//
// A unit of work whose turn has not come by its deadline holds nothing: its
// first statement (db()) fails with SQLITE_BUSY, a passing failure.
class SqliteGuard {
public:
    explicit SqliteGuard(std::shared_ptr<SqliteConnection> conn);
    ~SqliteGuard();
    SqliteGuard(SqliteGuard&&) noexcept = default;

    // The connection. In a process that has none yet (a forked child, or
    // the parent after a fork), it is opened here, where the unit of work
    // meets its first statement and a failure is the domain's to report
    // (SqliteError). Once a commit found the store's file gone from its
    // path, it throws that lasting failure instead; without the connection
    // (see above), the passing failure of a busy store.
    sqlite3* db() const {
        return lock_.owns_lock() && local_->db && !conn_->lost_.load(std::memory_order_relaxed) ? local_->db
                                                                                                 : open();
    }
    void exec(std::string_view sql) const { sqlite_exec(db(), sql); }
    // A statement for `sql`, reused from the connection's cache when it was
    // prepared before. It must be gone before this guard is.
    SqliteStatement prepare(std::string_view sql) const {
        sqlite3* const connection = db();
        return local_->statements.prepare(connection, sql);
    }
    // The connection's busy handler, started for this unit of work.
    SqliteBusyWait& busy_wait() const { return local_->busy; }

private:
    sqlite3* open() const;

    const SqliteBusyWait::Clock::time_point asked_ = SqliteBusyWait::Clock::now();
    std::shared_ptr<SqliteConnection> conn_;
    SqliteWork work_;
    SqliteConnection::Local* local_;
    std::unique_lock<SqliteConnectionLock> lock_;
};

// An explicit transaction on a guarded connection. Begins with `begin_sql`;
// rolls back on destruction unless committed, when the connection is still
// inside a transaction. A transaction that may write takes the write lock
// first ("BEGIN IMMEDIATE", waiting out other writers for the busy
// timeout): one that has read cannot take it once another connection has
// written, and fails at once. Only a transaction that never writes begins
// with "BEGIN DEFERRED".
class SqliteTransaction {
public:
    explicit SqliteTransaction(const SqliteGuard& guard, std::string_view begin_sql = "BEGIN IMMEDIATE");
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();
    void rollback();

private:
    sqlite3* db_;
    bool done_ = false;
};

// The store handle held by the engine and by every in-flight operation.
class SqliteStore {
public:
    explicit SqliteStore(std::shared_ptr<SqliteConnection> conn) : conn_(std::move(conn)) {}

    // Takes the connection for one unit of work.
    SqliteGuard lock() const { return SqliteGuard(conn_); }
    const std::shared_ptr<SqliteConnection>& connection() const { return conn_; }

private:
    std::shared_ptr<SqliteConnection> conn_;
};

// Rolls back the connection's open transaction, if any (cleanup after a
// failed unit of work; never throws).
inline void sqlite_rollback_if_open(sqlite3* db) noexcept {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs one SQLite unit of work for a domain whose errors are `Family`: the
// domain's own errors pass through, any other failure is reported as the
// family's backend kind, the way a failed background job would be.
template <class Family, class F>
auto run_sqlite_job(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const Family&) {
        throw;
    } catch (const SqliteError& e) {
        throw statement_failure<Family>(e.permanent(), std::string("blocking job join failed: ") + e.what());
    } catch (const std::exception& e) {
        throw Family::backend(std::string("blocking job join failed: ") + e.what());
    }
}

// The error of `Family` for a failed SQLite statement, carrying `text`
// (statement_failure: a refusal of the input, or a call SQLite refuses, is
// never a transient failure).
template <class Family>
Family sqlite_failure(const SqliteError& e, std::string text) {
    return statement_failure<Family>(e.permanent(), std::move(text));
}

}  // namespace orvan::store
