#include "store/sqlite_connection.hpp"

#include <algorithm>
#include <vector>

#include "core/never_destroyed.hpp"
#include "core/stop_wait.hpp"
#include "store/sqlite_settings.hpp"

namespace orvan::store {

using sqlite_detail::OpenStep;
using sqlite_detail::configure_connection;
using sqlite_detail::g_work_gate;
using sqlite_detail::opened_read_only;
using sqlite_detail::t_work_depth;

namespace {

SqliteError another_file(const std::string& path) {
    return SqliteError::lasting(
        "sqlite open: unable to open database file: " + path + " is another file than the one the store was opened on",
        SQLITE_CANTOPEN);
}

// Every SqliteConnection of the process (a child inherits its parent's
// list, and finds there the connections it inherited).
struct ConnectionList {
    std::mutex mu;
    std::vector<SqliteConnection*> all;
};

ConnectionList& connection_list() {
    static NeverDestroyed<ConnectionList> list;
    return *list;
}

void before_fork() {
    g_work_gate.close(t_work_depth);
    SqliteConnection::close_all_for_fork();
    SqliteWalCheckpointer::wait_for_threads_left();
}

void after_fork_in_parent() { g_work_gate.open(); }

void after_fork_in_child() {
    g_work_gate.reset_in_child(t_work_depth);
    SqliteFileClaim::forget_in_child();
    SqliteWalCheckpointer::forget_threads_left_in_child();
}

[[maybe_unused]] const bool g_quiesced_around_forks =
    (quiesce_around_forks(&before_fork, &after_fork_in_parent, &after_fork_in_child), true);

}  // namespace

SqliteConnection::SqliteConnection(sqlite3* db, SqliteStoreFile file, std::shared_ptr<const SqliteFileClaim> claim)
    : file_(std::move(file)) {
    local_.get().db = db;
    local_.get().claim = std::move(claim);
    if (!file_.path.empty()) sqlite3_commit_hook(db, &SqliteConnection::before_commit, this);
    ConnectionList& list = connection_list();
    std::lock_guard lock(list.mu);
    list.all.push_back(this);
}

SqliteConnection::~SqliteConnection() {
    SqliteWork work;
    {
        ConnectionList& list = connection_list();
        std::lock_guard lock(list.mu);
        const auto it = std::find(list.all.begin(), list.all.end(), this);
        if (it != list.all.end()) list.all.erase(it);
    }
    Local* local = local_.peek();
    if (local == nullptr) return;
    // A file not at its path: the log there is not its own, and SQLite
    // moves no log of a file it cannot find there.
    const AtPath now = file_.path.empty() || local->db == nullptr ? AtPath::Same : at_path();
    const bool lost = lost_.load() || now != AtPath::Same;
    local->close(lost ? Local::Closing::Lost : Local::Closing::Last);
}

void SqliteConnection::Local::close(Closing how) noexcept {
    // The background checkpoints end before the connection they serve; for
    // a fork, whatever it takes (a checkpoint is cut short, but a sync under
    // way ends first): a thread left running would hand the child SQLite's
    // state of the file in the middle of its work.
    if (checkpointer && how == Closing::ForFork) checkpointer->stop(std::chrono::steady_clock::time_point::max());
    checkpointer.reset();
    if (!db) return;
    // A connection with statements left open would only be closed once
    // they are finalized.
    statements.clear();
    if (how == Closing::Last) {
        // Refreshes the statistics of the tables this connection's queries
        // used, the moment SQLite recommends; a failure changes nothing. A
        // lock held elsewhere holds up the release only as long as any
        // other stop wait.
        busy.install(db);
        busy.start(kStopWait);
        sqlite3_exec(db, "PRAGMA optimize;", nullptr, nullptr, nullptr);
    } else if (how == Closing::ForFork) {
        // Closed only for a fork, and opened again after it: the log stays
        // for the checkpoints (the last connection of the process would
        // otherwise move it all into the database while the fork waits).
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    if (how == Closing::Lost) {
        // SQLite leaves the log of a moved file where it is, beside the file
        // now at the path, which would read the store's pages from it as its
        // own. The log is moved into the file the connection has open, the
        // store's, and emptied; waiting on another connection of the file
        // for a short while at most.
        busy.install(db);
        busy.start(kSqliteLogHoldWait);
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
    db = nullptr;
    claim.reset();
}

void SqliteConnection::close_for_fork(std::thread::id forking) {
    // A database without a file has none whose state a child could share,
    // and closing it would lose it.
    if (file_.path.empty()) return;
    Local* local = local_.peek();
    // A connection the forking thread itself holds stays as it is.
    if (local == nullptr || local->owner == forking) return;
    std::lock_guard lock(local->mutex);  // free: no unit of work runs
    if (local->db == nullptr || at_path() == AtPath::Same) {
        local->close(Local::Closing::ForFork);
        return;
    }
    // The store's file is no longer at its path (renamed away, say): the
    // log left beside the path would hold the rows committed since the
    // last checkpoint, where the next opener at the path takes it for its
    // own file's or removes it. It is moved into the store's own file
    // first, as when the store is released.
    if (local->checkpointer) local->checkpointer->stop(std::chrono::steady_clock::time_point::max());
    local->close(Local::Closing::Lost);
}

void SqliteConnection::close_all_for_fork() {
    const std::thread::id me = std::this_thread::get_id();
    ConnectionList& list = connection_list();
    std::lock_guard lock(list.mu);
    for (SqliteConnection* conn : list.all) conn->close_for_fork(me);
}

sqlite3* SqliteConnection::open_here(Local& local) const {
    if (file_.path.empty()) {
        throw SqliteError(
            "sqlite: an in-memory database belongs to the process that opened it (as does any without a file of "
            "its own, such as a temporary one); this process was forked from that one and has no access to it "
            "(open an engine in this process)",
            SQLITE_MISUSE);
    }
    // The file the store was opened and migrated on: one that has gone
    // since is an error, not a new empty database, and so is another file
    // put in its place. No retry mends either, nor a file that is not a
    // database (any more). Once a commit found the file gone from its path,
    // the store stays refused; the connection goes when the unit of work
    // that found it ends (see ~SqliteGuard), which may still hold it.
    if (lost_.load()) throw SqliteError::file_lost(file_.path);
    check_same_file();
    sqlite_refuse_special_files(file_.path);
    const auto lasting = [](const SqliteError& e, std::string text) {
        const int primary = e.code() & 0xFF;
        return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? SqliteError::lasting(text, e.code())
                                                                     : SqliteError(text, e.code());
    };
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file_.reopen_name.c_str(), &db, kSqliteReopenFlags, nullptr);
    if (rc != SQLITE_OK) {
        SqliteError e = SqliteError::from_db(db, rc);
        const int error = db ? sqlite3_system_errno(db) : 0;
        sqlite_close_unopened(db);
        throw reopen_failure(lasting(e, std::string("sqlite open: ") + e.what()), error);
    }
    std::unique_ptr<SqliteWalCheckpointer> checkpointer;
    std::shared_ptr<const SqliteFileClaim> claim;  // released after db is closed
    try {
        check_opened_file(db);
        // Before the connection reads the log (the settings batch does).
        claim = SqliteFileClaim::take(file_);
        if (file_.immutable) sqlite_refuse_ignored_log(file_.path);
        // Kept, a connection SQLite could open only for reading would refuse
        // every write for as long as it lives, whatever became of the cause;
        // so would a log index opened so, which every connection of the
        // process to the file shares until the last of them closes.
        if (!file_.read_only && sqlite3_db_readonly(db, "main") == 1)
            throw opened_read_only(db, file_.path, OpenStep::Again);
        configure_connection(db, local.busy);
        if (!file_.read_only && sqlite_opened_for_reading_only(db))
            throw opened_read_only(db, file_.path, OpenStep::Again);
        local.busy.install(db);  // the probe above left none
        // The connection comes with its checkpoints or is not kept: without
        // them the log would outgrow its bound until the next fork.
        if (background_checkpoints_.load(std::memory_order_acquire))
            checkpointer = SqliteWalCheckpointer::start(db, where(), claim);
        if (checkpointer) checkpointer->bound_by(&local.busy);
    } catch (const SqliteError& e) {
        const int error = sqlite3_system_errno(db);
        sqlite_close_unopened(db);
        if (e.permanent()) throw;
        throw reopen_failure(lasting(e, e.what()), error);
    }
    sqlite3_commit_hook(db, &SqliteConnection::before_commit, const_cast<SqliteConnection*>(this));
    local.db = db;
    local.claim = std::move(claim);
    local.checkpointer = std::move(checkpointer);
    return db;
}

SqliteWhere SqliteConnection::where() const {
    // A copy: the checkpoint thread may outlive the store.
    SqliteStoreFile file;
    file.path = file_.path;
    file.device = file_.device;
    file.inode = file_.inode;
    file.held = file_.held;
    return [file = std::make_shared<const SqliteStoreFile>(std::move(file))] { return sqlite_at_path(*file); };
}

SqliteAtPath SqliteConnection::check_same_file() const {
    int error = 0;
    switch (const AtPath at = at_path(&error)) {
        case AtPath::Same:
        case AtPath::Unseen: return at;  // an open, if one follows, names what stops it
        case AtPath::Removed:
            throw SqliteError::lasting("sqlite open: unable to open database file: " + file_.path +
                                           " was removed after the store was opened",
                                       SQLITE_CANTOPEN);
        case AtPath::Other: throw another_file(file_.path);
        case AtPath::Absent: throw SqliteError::file_not_at_path(file_.path, error);
    }
    return AtPath::Unseen;
}

SqliteError SqliteConnection::reopen_failure(const SqliteError& e, int error) const {
    // What the path holds now decides first: the file gone or replaced, or
    // not found there at the moment.
    check_same_file();
    // Not found there a moment ago, when SQLite looked.
    if (error == ENOENT || error == ENOTDIR) return SqliteError::file_not_at_path(file_.path, error);
    // What the system said (a permission, say): SQLite's text names none.
    return SqliteError::with_system_cause(e, file_.path, error);
}

int SqliteConnection::before_commit(void* self) noexcept {
    // Runs on the committing thread, inside its unit of work. A file not
    // found at its path for now is no loss: that commit alone is refused.
    // A path the process may not look along (a folder it lost the right to
    // search, having dropped privileges) tells nothing: the commit goes on
    // into the file the store has open, as before the check.
    auto* conn = static_cast<SqliteConnection*>(self);
    if (!conn->lost_.load(std::memory_order_relaxed)) {
        int error = 0;
        const AtPath now = conn->at_path(&error);
        if (now == AtPath::Same || now == AtPath::Unseen) return 0;
        if (now == AtPath::Absent) {
            sqlite_note_commit_refusal(SqliteError::file_not_at_path(conn->file_.path, error));
            return 1;  // SQLite rolls the transaction back
        }
        conn->lost_.store(true);
    }
    sqlite_note_commit_refusal(SqliteError::file_lost(conn->file_.path));
    return 1;
}

void SqliteConnection::check_opened_file(sqlite3* db) const {
    // The path leads to the store's file still; SQLite then compares the
    // file it has open with the one at the path (its own stat, a moment
    // after ours). A path the process may not look along tells nothing,
    // SQLite's look no more than ours.
    if (check_same_file() == AtPath::Unseen || !sqlite_sees_another_file(db)) return;
    // SQLite found another file at the path, or none: the path may have
    // been without the file for that moment (its folder renamed and back).
    // What is there now decides; only a path that leads elsewhere now is
    // another file.
    if (check_same_file() == AtPath::Unseen || !sqlite_sees_another_file(db)) return;
    // The store's file is at the path, and SQLite still finds its own
    // file elsewhere: it opened what was at the path a moment before. The
    // next open is of the file there now.
    throw SqliteError("sqlite open: unable to open database file: " + file_.path +
                          " changed at its path while it was being opened; the next call opens it again",
                      SQLITE_CANTOPEN);
}

void SqliteConnection::start_background_checkpoints() {
    background_checkpoints_.store(true, std::memory_order_release);
    SqliteWork work;
    Local& local = local_.get();
    std::lock_guard lock(local.mutex);
    if (!local.checkpointer && local.db) {
        local.checkpointer = SqliteWalCheckpointer::start(local.db, where(), local.claim);
        if (local.checkpointer) local.checkpointer->bound_by(&local.busy);
    }
}

SqliteGuard::SqliteGuard(std::shared_ptr<SqliteConnection> conn)
    : conn_(std::move(conn)), local_(&conn_->local_.get()) {
    // The time spent queued for a fork, and for the connection, is spent of
    // the bound, as is all the call's own time before (the host's code it
    // ran is not: see SqliteCallWaits).
    const auto deadline = SqliteCallWaits::began().value_or(asked_) + conn_->wait_bound_.load(std::memory_order_relaxed);
    if (!local_->mutex.lock_until(deadline)) return;
    lock_ = std::unique_lock(local_->mutex, std::adopt_lock);
    local_->owner = std::this_thread::get_id();
    local_->busy.start_until(deadline);
}

SqliteGuard::~SqliteGuard() {
    if (!lock_.owns_lock()) return;
    // A commit of this unit of work found the file gone: the connection goes
    // now, before the file now at the path can meet its log.
    if (local_->db && conn_->lost_.load(std::memory_order_relaxed))
        local_->close(SqliteConnection::Local::Closing::Lost);
    local_->owner = std::thread::id();
}

sqlite3* SqliteGuard::open() const {
    if (!lock_.owns_lock()) {
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
            conn_->wait_bound_.load(std::memory_order_relaxed));
        throw SqliteError("database is locked: the engine's other calls still had the store's connection when "
                          "this call's " +
                              std::to_string(bound.count()) + " ms of waiting for the store had passed",
                          SQLITE_BUSY);
    }
    return conn_->open_here(*local_);
}

SqliteTransaction::SqliteTransaction(const SqliteGuard& guard, std::string_view begin_sql) : db_(guard.db()) {
    sqlite_exec(db_, begin_sql);
}

SqliteTransaction::~SqliteTransaction() {
    if (!done_ && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
    // A COMMIT that fails (a deferred foreign-key check, a busy database)
    // leaves the transaction open: it is rolled back when this object goes.
    sqlite_exec(db_, "COMMIT");
    done_ = true;
}

void SqliteTransaction::rollback() {
    done_ = true;
    if (sqlite3_get_autocommit(db_) == 0) sqlite_exec(db_, "ROLLBACK");
}

}  // namespace orvan::store
