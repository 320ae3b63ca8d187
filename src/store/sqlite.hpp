// The SQLite backend: one connection per store, shared by every operation of
// an engine behind a single-permit lock.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/per_process.hpp"
#include "store/migrations.hpp"
#include "store/open_error.hpp"
#include "store/store_error.hpp"
#include "store/sqlite_row.hpp"
#include "store/sqlite_wal.hpp"

namespace orvan::store {

// Flags the connection is opened with: READWRITE | CREATE | URI | NOMUTEX.
inline constexpr int kSqliteOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// How long a unit of work waits, in all, for the store (see SqliteBusyWait
// and SqliteGuard), in milliseconds.
inline constexpr int kSqliteBusyTimeoutMs = 30000;

// The settings batch applied once after opening. It sets no busy timeout:
// SQLite's own counts planned sleeps, not time (see SqliteBusyWait).
inline constexpr std::string_view kSqlitePragmaBatch =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA wal_autocheckpoint = 10000;";

// Asked while a wait for another connection's lock on the file pauses: true
// ends the wait (the host's signal handler raised, while Engine() opens).
using SqliteWaitInterrupted = std::function<bool()>;

// The wait of a store's connection for another connection's lock on the
// file, its busy handler, kept by the steady clock: SQLite's own busy
// timeout adds up the pauses it plans, and every signal the thread takes
// cuts one short (a thousand signals a second made 30 s into 0.3 s). It
// pauses 1 ms, doubling up to 50 ms, and gives up once the time it was
// given has passed in its waits (start: the whole time from SQLite's first
// refusal to its last, whatever signals arrive meanwhile), or once a given
// moment has come (start_until: a unit of work's deadline).
class SqliteBusyWait {
public:
    using Clock = std::chrono::steady_clock;

    // Makes this wait the busy handler of `db` (replacing any other).
    void install(sqlite3* db) { sqlite3_busy_handler(db, &SqliteBusyWait::busy, this); }
    // From now on, the waits end once `bound` has passed in them.
    void start(Clock::duration bound) {
        left_ = bound;
        deadline_ = Clock::time_point::max();
    }
    // From now on, the waits end at `deadline`, however long they took.
    void start_until(Clock::time_point deadline) {
        left_ = Clock::duration::max();
        deadline_ = deadline;
    }
    // The moment the waits end at (the time point's maximum when they are
    // bounded by their length instead).
    Clock::time_point deadline() const { return deadline_; }
    // Asked between pauses while set; once it says so, every later wait
    // ends at once.
    void interrupt_by(const SqliteWaitInterrupted* interrupted) { interrupted_ = interrupted; }
    // Whether the waits are to end (asks the interrupt until it says so).
    bool stop();
    bool ended() const { return ended_; }

private:
    static int busy(void* self, int count);
    Clock::duration left_ = std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point last_{};  // the handler's last call in this wait
    const SqliteWaitInterrupted* interrupted_ = nullptr;
    bool ended_ = false;
};

// The lock of a store's connection in one process: one holder at a time,
// and a wait that ends at a deadline by the steady clock, whatever signals
// the thread takes meanwhile. A thread that finds it free takes it, ahead of
// one woken for it but not yet running (short units of work then pass the
// lock on without a sleep between them); but once the first thread queued
// has waited kSqliteLockTurnAfter, the lock is handed to it at its next
// release, and to those behind it in the order they asked: a thread that
// lets go and asks again at once keeps nobody waiting longer than that.
inline constexpr std::chrono::milliseconds kSqliteLockTurnAfter{2};

class SqliteConnectionLock {
public:
    using Clock = std::chrono::steady_clock;

    SqliteConnectionLock() = default;
    SqliteConnectionLock(const SqliteConnectionLock&) = delete;
    SqliteConnectionLock& operator=(const SqliteConnectionLock&) = delete;

    // Takes the lock by `deadline`; false (the lock not taken) once the
    // deadline has come first. A free lock nobody is owed is taken
    // whatever the deadline.
    bool lock_until(Clock::time_point deadline);
    void lock() { lock_until(Clock::time_point::max()); }
    // Lets go of the lock: hands it to the first thread queued when that one
    // is owed it, else frees it and wakes that one.
    void unlock();

private:
    // A thread queued, woken by the thread that lets go of the lock.
    struct Waiter {
        std::condition_variable cv;
        Clock::time_point owed_from;  // it is owed the lock from then on
        bool owed = false;
        bool granted = false;
    };
    std::mutex mu_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;  // first asked first
};

// One call of the engine on the calling thread (made at its entry): every
// unit of work the call runs on a store waits for it (its turn at the
// connection, its waits for other connections' locks on the file) until one
// moment, the connection's bound after the call began, not for a bound of
// its own. Without one (background work, an engine's open or release), each
// unit of work is bounded from the moment it asks. A call made inside
// another on the same thread has its own; the outer one's holds again after.
class SqliteCallWaits {
public:
    SqliteCallWaits() noexcept;
    ~SqliteCallWaits();
    SqliteCallWaits(const SqliteCallWaits&) = delete;
    SqliteCallWaits& operator=(const SqliteCallWaits&) = delete;

    // When the calling thread's call began, if it is inside one.
    static std::optional<SqliteBusyWait::Clock::time_point> began() noexcept;

private:
    std::optional<SqliteBusyWait::Clock::time_point> outer_;
};

// Planner statistics, refreshed when a store is opened (after its
// migrations) and when its connection closes, by PRAGMA optimize. Before
// that, at open, every table whose statistics are missing or off by a factor
// of 25 or more from its current size is analysed: the rule PRAGMA optimize
// follows, applied to all tables (SQLite 3.40's optimize only looks at
// tables the connection has already queried, none at open).
inline constexpr int kSqliteStatisticsDrift = 25;

// The file name a connection string names: the text after "sqlite:///", else
// after "sqlite://", else the whole string.
std::string sqlite_file_name(std::string_view dsn);

// True for the in-memory forms "sqlite::memory:", "sqlite://:memory:" and
// "sqlite:///:memory:".
bool is_sqlite_memory_dsn(std::string_view dsn);

// The parameters of an SQLite URI file name ("file:...?key=value&..."), in
// order, decoded as SQLite decodes them: "%XX" escapes, "%00" cutting the
// rest of its key or value, an empty key dropping its pair, '#' ending the
// name. Empty for a name that is not a URI.
std::vector<std::pair<std::string, std::string>> sqlite_uri_parameters(std::string_view name);

// A descriptor that only names a file (O_PATH): it neither reads nor locks
// it, and closing it leaves the process's locks on the file alone (closing
// any other descriptor of a file drops them all, SQLite's included). While
// it is open the file's inode cannot be freed, so no other file on its
// device gets its number. Closed when destroyed.
class SqliteHeldFile {
public:
    SqliteHeldFile() = default;
    explicit SqliteHeldFile(int fd) : fd_(fd) {}
    ~SqliteHeldFile();
    SqliteHeldFile(SqliteHeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SqliteHeldFile& operator=(SqliteHeldFile&& other) noexcept;
    SqliteHeldFile(const SqliteHeldFile&) = delete;
    SqliteHeldFile& operator=(const SqliteHeldFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The file a file store lives in, resolved once, when the store is opened:
// every later open of the store (the parent's after a fork, a forked
// child's) is of that very file, found by its full path and checked by
// device and inode after the open, or fails for good; a name relative to
// the working folder is never read again. The file is held (see
// SqliteHeldFile) for the store's life, so that its device and inode name
// it alone: a file made again at its path after it was removed is another.
struct SqliteStoreFile {
    // The full path SQLite opened (made absolute against the working folder
    // at the open, symbolic links and ".." resolved). Empty for a database
    // without a file of its own (in-memory, temporary, or kept by a VFS
    // without files): such a database lives only in the connection that
    // opened it, in the process that opened it.
    std::string path;
    // What a later open hands SQLite (with kSqliteReopenFlags): `path`
    // itself when the store was named by a plain path; for a URI, a URI of
    // `path` carrying the same parameters (vfs, cache, immutable, ...), with
    // "mode=rwc" read as "mode=rw" (a later open never creates the file) and
    // a relative "modeof" made absolute.
    std::string reopen_name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Shared with the store's checkpoint thread, which may outlive the store.
    std::shared_ptr<const SqliteHeldFile> held;
    // The name asks for a read-only connection ("mode=ro", "immutable").
    // Otherwise a connection SQLite could open only for reading (the file,
    // its log or the log's index not writable at that moment) is never kept.
    bool read_only = false;
    // The name says the file never changes ("immutable"): SQLite then reads
    // the file alone, never the log beside it. A store with a log beside its
    // file is not opened so (see sqlite_refuse_ignored_log).
    bool immutable = false;
};

// What is at `file`'s path now (see SqliteAtPath); `error` gets the errno
// of looking.
SqliteAtPath sqlite_at_path(const SqliteStoreFile& file, int* error = nullptr);

// A file store's file and path taken by one of its SQLite connections in
// this process (and that connection's checkpoint thread), from before the
// connection first reads until it has closed. SQLite names a file's log and
// the log's index by the path the file was opened at, and within a process
// keeps one index per file: another file at that path (the earlier one
// renamed away or removed, a new one made there) would share the earlier
// file's log and index, and the same file opened at a new path would have a
// log of its own beside an index that names the other. So neither is
// opened while the claim lasts.
class SqliteFileClaim {
public:
    // Takes the claim for `file` (nothing for a database without a file).
    // Throws SqliteError (SQLITE_CANTOPEN), naming the cause and what to do,
    // when this process has a connection open on another file at that path,
    // or on that file at another path.
    static std::shared_ptr<const SqliteFileClaim> take(const SqliteStoreFile& file);
    // Before the open of the file name `name`, when nothing is at the path
    // it leads to (an open would make an empty file there): throws that
    // same SqliteError when an engine of this process has open the file it
    // opened at that path, and the one sqlite_refuse_log_of_another_file
    // throws when another process holds the log's index beside the path.
    static void refuse_vacated_path(const std::string& name);
    ~SqliteFileClaim();
    SqliteFileClaim(const SqliteFileClaim&) = delete;
    SqliteFileClaim& operator=(const SqliteFileClaim&) = delete;

    // In a forked child: the parent's claims are its parent's (the child has
    // none of its connections) and are forgotten.
    static void forget_in_child();

private:
    SqliteFileClaim(std::string path, std::uint64_t device, std::uint64_t inode);
    const std::string path_;
    const std::uint64_t device_;
    const std::uint64_t inode_;
    const ProcessGeneration process_;
};

// Before Engine() opens `file` for its first read: throws SqliteError when
// the log's index beside its path is held by another process that does not
// have the file open (it has the file that was at the path before: renamed
// away or removed while that process kept it open), naming the process.
void sqlite_refuse_log_of_another_file(const SqliteStoreFile& file);
// After a failure of the first reads (SQLite says "disk I/O error"): the
// text of that cause when another process holds the log's index and has,
// or may have, another file than `file` open (its descriptors cannot be
// seen), else empty.
std::string sqlite_log_maybe_of_another_file(const SqliteStoreFile& file);

// The flags of every open after the first: the file is never created.
inline constexpr int kSqliteReopenFlags = kSqliteOpenFlags & ~SQLITE_OPEN_CREATE;

// The file `db`, just opened from `name`, has open. Throws SqliteError when
// the file at its path changed while it was being opened, when the file
// cannot be held (no descriptor left: a store with a file is never taken
// for one without), when `db` is read-only though `name` asks for reading
// and writing (see read_only), and when `name` says immutable while a log
// lies beside the file.
SqliteStoreFile sqlite_store_file(sqlite3* db, std::string_view name);

// True when `db`, opened for reading and writing, can only read: its file,
// or the log or the log's index beside it, could be opened for reading only
// (SQLite then keeps them so for the connection's life). Asks for the write
// lock without waiting for it; a lock held elsewhere tells nothing. Leaves
// `db` without a busy handler: the caller installs its own after.
bool sqlite_opened_for_reading_only(sqlite3* db);

// Why `db` could open for reading only what it was to open for reading and
// writing (its file, else the log or the log's index): what the system says
// of writing them now (a permission, a read-only mount, an immutable file),
// with `permission` set; else the want of a descriptor, which SQLite's
// open for reading alone may not have met a moment later.
struct SqliteReadOnlyCause {
    bool permission = false;
    std::string text;
};
SqliteReadOnlyCause sqlite_read_only_cause(sqlite3* db);

// Throws SqliteError when a log that holds frames lies beside the file at
// `path`: a connection that takes the file as immutable would not read it,
// and would miss the rows committed to it.
void sqlite_refuse_ignored_log(const std::string& path);

// The engine's SQLite work in this process, counted so that a fork can wait
// for it (see SqliteConnection): held by every unit of work, and while a
// connection is opened or closed. While a fork waits, a thread that holds
// none waits too; one that holds one already (nested work) goes on.
class SqliteWork {
public:
    SqliteWork();
    ~SqliteWork();
    SqliteWork(SqliteWork&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    SqliteWork(const SqliteWork&) = delete;
    SqliteWork& operator=(const SqliteWork&) = delete;
    SqliteWork& operator=(SqliteWork&&) = delete;

private:
    bool held_ = true;
};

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

// From the first call on, every fork of the process takes SQLite's
// process-wide locks first and frees them after it, in the parent and in the
// child: a thread of the host's inside SQLite (on files of its own, through
// the same library) then never leaves one held in a child. Initialises
// SQLite if nobody has; called when the module is loaded, before any engine
// exists (a process whose engines use only PostgreSQL forks children that
// may open SQLite stores), and again, to no effect, by every open.
void hold_sqlite_locks_across_forks();

// Applies the settings batch to an open connection, waiting out (for the
// busy timeout) another opener that holds the file's lock. Throws
// SqliteError.
// Between its tries, `stop` (when given) is asked: true ends the wait, with
// the last try's failure.
void apply_sqlite_pragmas(sqlite3* db, const std::function<bool()>& stop = {});
// Analyses the tables whose statistics are missing or stale, then runs
// PRAGMA optimize; throws SqliteError.
void refresh_sqlite_statistics(sqlite3* db);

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

// Runs `scripts` while holding the store's connection.
MigrationReport run_sqlite_migrations(const SqliteStore& store, const std::vector<Migration>& scripts);

}  // namespace orvan::store
