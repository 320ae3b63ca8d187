#include "store/sqlite_wal.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <vector>
#include <utility>

#include "core/stop_wait.hpp"
#include "store/sqlite_row.hpp"
#include "store/sqlite_waits.hpp"

namespace orvan::store {

namespace {

// The connection's journal mode in lower case ("wal", "memory", ...).
std::string journal_mode(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        if (const auto* text = sqlite3_column_text(st, 0)) mode = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
    return mode;
}

int page_size(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int size = 4096;
    if (sqlite3_prepare_v2(db, "PRAGMA main.page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        size = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    return size;
}

// Checkpoint threads left running by their owners (see stop), until each
// has closed its connection.
std::atomic<int> g_threads_left{0};

// A fork waits for the threads left running (see wait_for_threads_left).
std::atomic<bool> g_fork_waits{false};

}  // namespace

struct SqliteWalCheckpointer::Left {
    std::mutex mu;
    std::vector<std::shared_ptr<Wakeup>> threads;
};

SqliteWalCheckpointer::Left* SqliteWalCheckpointer::left_ = new SqliteWalCheckpointer::Left;

std::unique_ptr<SqliteWalCheckpointer> SqliteWalCheckpointer::start(sqlite3* writer, SqliteWhere where,
                                                                     std::shared_ptr<const void> claim) {
    const char* file = sqlite3_db_filename(writer, "main");
    if (file == nullptr || *file == '\0' || sqlite3_db_readonly(writer, "main") != 0) return nullptr;
    if (journal_mode(writer) != "wal") return nullptr;
    // Through the writer's VFS (a URI may name one); a connection SQLite
    // could open only for reading would fail every checkpoint.
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file_control(writer, "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
    sqlite3* own = nullptr;
    const auto failed = [&own](const std::string& why) {
        sqlite3_close_v2(own);
        return SqliteError("sqlite background checkpoints: " + why);
    };
    // SQLite's refusal `rc` on the thread's connection, with what the system
    // said (the folder away a moment, say).
    const auto refusal = [&own, file](int rc) -> std::string {
        return SqliteError::with_system_cause(SqliteError::from_db(own, rc), file, own ? sqlite3_system_errno(own) : 0)
            .what();
    };
    if (const int rc =
            sqlite3_open_v2(file, &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs ? vfs->zName : nullptr);
        rc != SQLITE_OK) {
        throw failed(refusal(rc));
    }
    // Opened by the writer's path: the file there is the store's still, and
    // SQLite's look agrees for both connections (it can look only along a
    // path the process may search: one it may not tells nothing).
    if (const SqliteAtPath at = where();
        sqlite_file_moved(at) ||
        (at == SqliteAtPath::Same && (sqlite_sees_another_file(writer) || sqlite_sees_another_file(own))))
        throw failed(std::string(file) + " changed at its path while it was being opened");
    if (sqlite_opened_for_reading_only(own)) {
        const SqliteReadOnlyCause cause = sqlite_read_only_cause(own);
        throw failed(std::string(file) + (cause.permission ? " could be opened for reading only (not writable by "
                                                             "this process at the moment: "
                                                           : " could be opened for reading only, though it is "
                                                             "writable by this process (") +
                     cause.text + ")");
    }
    if (const int rc = sqlite3_exec(own, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr); rc != SQLITE_OK)
        throw failed(refusal(rc));
    std::unique_ptr<SqliteWalCheckpointer> cp(new SqliteWalCheckpointer(writer, own));
    cp->wake_->db = own;
    cp->wake_->where = std::move(where);
    cp->wake_->claim = std::move(claim);
    sqlite3_busy_handler(own, &SqliteWalCheckpointer::wait_while_busy, cp->wake_.get());
    // When the log starts over, its file is cut back to the bound: a log
    // that a reader held back does not keep its largest size for good.
    const std::string size_limit =
        "PRAGMA main.journal_size_limit = " +
        std::to_string(static_cast<long long>(kSqliteInlineCheckpointPages) * (page_size(writer) + 24) + 32);
    sqlite3_exec(writer, size_limit.c_str(), nullptr, nullptr, nullptr);
    try {
        cp->thread_ = std::thread([wake = cp->wake_, own] { loop(wake, own); });
    } catch (const std::system_error& e) {
        cp->db_ = nullptr;
        throw failed(e.what());
    }
    sqlite3_wal_hook(writer, &SqliteWalCheckpointer::on_commit, cp.get());
    return cp;
}

SqliteWalCheckpointer::SqliteWalCheckpointer(sqlite3* writer, sqlite3* own)
    : writer_(writer), db_(own), process_(this_process()) {}

SqliteWalCheckpointer::~SqliteWalCheckpointer() {
    if (db_ == nullptr) return;  // the thread never started
    if (this_process() != process_) {
        // A forked child has none of its parent's threads, and its copy of
        // the mutex may have been taken by one of them: the thread object,
        // what it waits on and both connections are left as they are.
        static_cast<void>(new std::thread(std::move(thread_)));
        static_cast<void>(new std::shared_ptr<Wakeup>(std::move(wake_)));
        return;
    }
    stop(stop_wait_deadline());
}

void SqliteWalCheckpointer::stop(Clock::time_point until) {
    if (stopped_ || db_ == nullptr || this_process() != process_) return;
    stopped_ = true;
    sqlite3_wal_autocheckpoint(writer_, kSqliteInlineCheckpointPages);
    bool ended = false;
    {
        std::unique_lock lock(wake_->mu);
        wake_->stop = true;
        wake_->cv.notify_all();
        // A checkpoint the thread began after an interrupt is interrupted
        // again: SQLite clears the mark when a checkpoint starts.
        for (;;) {
            if (wake_->running) sqlite3_interrupt(db_);
            ended = wake_->cv.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(10)),
                                         [this] { return wake_->ended; });
            if (ended || Clock::now() >= until) break;
        }
        if (!ended) {
            wake_->left = true;
            g_threads_left.fetch_add(1);
        }
    }
    if (!ended) {
        thread_.detach();  // closes its connection when its checkpoint returns
        return;
    }
    thread_.join();
    sqlite3_close_v2(db_);
    wake_->claim.reset();
}

void SqliteWalCheckpointer::wait_for_threads_left() {
    if (g_threads_left.load() == 0) return;
    g_fork_waits.store(true);
    while (g_threads_left.load() > 0) {
        {
            // A checkpoint starting clears an earlier interrupt: each one
            // running is interrupted again until its thread has ended.
            std::lock_guard registry(left_->mu);
            for (const auto& wake : left_->threads) {
                std::lock_guard lock(wake->mu);
                if (wake->running) sqlite3_interrupt(wake->db);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_fork_waits.store(false);
}

void SqliteWalCheckpointer::forget_threads_left_in_child() {
    g_threads_left.store(0);
    g_fork_waits.store(false);
    // A parent thread may have held the list's lock at the fork.
    left_ = new Left;
}

void SqliteWalCheckpointer::close_left(const std::shared_ptr<Wakeup>& wake, sqlite3* db) {
    {
        std::lock_guard registry(left_->mu);
        left_->threads.push_back(wake);
    }
    // Closing the file's last connection in the process, SQLite moves the
    // whole log into the file (syncing both) and removes it. Done first
    // here, as a checkpoint a fork can cut short; a fork waiting leaves the
    // log to the next opener: the connection closes without one. Nothing
    // committed is lost either way: the log holds every commit not moved.
    bool running = false;
    {
        std::lock_guard lock(wake->mu);
        if (!g_fork_waits.load()) running = wake->running = true;
    }
    int rc = SQLITE_OK;
    if (running && !wake->moved())
        rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
        std::lock_guard lock(wake->mu);
        wake->running = false;
        if (!running || rc == SQLITE_INTERRUPT || g_fork_waits.load())
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close_v2(db);
    wake->claim.reset();
    {
        std::lock_guard registry(left_->mu);
        auto& threads = left_->threads;
        threads.erase(std::find(threads.begin(), threads.end(), wake));
    }
    g_threads_left.fetch_sub(1);
}

int SqliteWalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
    auto* cp = static_cast<SqliteWalCheckpointer*>(self);
    if (pages >= kSqliteInlineCheckpointPages) cp->keep_bound(db, schema);
    else if (pages >= kSqliteBackgroundCheckpointPages) cp->request();
    return SQLITE_OK;
}

void SqliteWalCheckpointer::keep_bound(sqlite3* db, const char* schema) {
    if (this_process() != process_) {
        // No thread here (a forked child's copy): what SQLite's automatic
        // checkpoint does.
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
    }
    // A commit of an engine call waits no later than the call's deadline;
    // one past it still tries once.
    const Clock::time_point unit = writer_waits_ ? writer_waits_->deadline() : Clock::time_point::max();
    {
        std::unique_lock lock(wake_->mu);
        const auto leave_to_thread = [this, &lock] {
            // A reader holds the log back: a checkpoint now would only walk
            // what it cannot move. The thread looks when its gap has passed.
            const bool wake = !std::exchange(wake_->pending, true);
            lock.unlock();
            if (wake) wake_->cv.notify_all();
        };
        if (wake_->held) {
            leave_to_thread();
            return;
        }
        // The thread's checkpoint, if one runs, ends first: SQLite refuses a
        // second one at once while it runs, and commits that keep waking the
        // thread keep one running.
        const auto idle = [this] { return !wake_->running; };
        if (unit == Clock::time_point::max()) {
            wake_->cv.wait(lock, idle);
        } else if (!wake_->cv.wait_until(lock, unit, idle)) {
            return;  // the thread's checkpoint goes on
        }
        if (wake_->held) {
            leave_to_thread();
            return;
        }
        wake_->running = true;
        wake_->pending = false;
    }
    // Moves the whole log while other writers wait (on SQLite's busy
    // timeout), then waits until no reader uses it, so that the next commit,
    // in whichever process, starts it over. A wait for another connection's
    // transaction lasts kSqliteLogHoldWait at most (wait_while_busy). While
    // another connection's checkpoint runs (another engine's, another
    // process's), SQLite refuses this one at once, without figures; the
    // commit waits for it to end, as that connection's writers wait for this
    // one: were it to go on writing, the log would outgrow its bound by all
    // it writes meanwhile.
    int rc = SQLITE_OK;
    int log = -1;
    int moved = -1;
    const Clock::time_point give_up = std::min(Clock::now() + kSqliteOtherCheckpointWait, unit);
    for (;;) {
        if (wake_->moved()) break;
        log = moved = -1;
        wake_->busy_until = std::min(Clock::now() + kSqliteLogHoldWait, unit);
        rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_RESTART, &log, &moved);
        if (rc != SQLITE_BUSY || log >= 0 || Clock::now() >= give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard lock(wake_->mu);
        wake_->running = false;
        wake_->note_restart(rc, log, moved, Clock::now());
    }
    wake_->cv.notify_all();
}

int SqliteWalCheckpointer::wait_while_busy(void* wake, int /*count*/) {
    if (Clock::now() >= static_cast<Wakeup*>(wake)->busy_until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

void SqliteWalCheckpointer::Wakeup::hold(int log, int moved, Clock::time_point now) {
    held = true;
    seen_log = log;
    seen_moved = moved;
    still_since = now;
    gap = kSqliteHeldLogFirstLook;
    next_look = now + gap;
}

void SqliteWalCheckpointer::Wakeup::note_restart(int rc, int log, int moved, Clock::time_point now) {
    if (rc == SQLITE_OK) {
        held = false;
        seen_log = log;
        seen_moved = moved;
        still_since = now;
    } else if (rc == SQLITE_BUSY && log >= 0) {
        // A reader kept part of the log from moving, or kept the log from
        // starting over, for kSqliteLogHoldWait (or a writer held its lock
        // that long: the thread's next look then finds the log moving).
        hold(log, moved, now);
    }
    // Busy without figures (another connection's checkpoint ran on) or an
    // error: nothing learnt; the next commit at the bound tries again.
}

void SqliteWalCheckpointer::Wakeup::note_passive(int rc, int log, int moved, Clock::time_point now) {
    if (rc != SQLITE_OK || log < 0) {
        // Another connection's checkpoint ran, or a failure: nothing learnt.
        if (held) next_look = now + gap;
        return;
    }
    // The point up to which the log was moved only falls when the log
    // starts over, and then so does its size.
    const bool still = moved == seen_moved && log >= seen_log;
    if (moved >= log || !still) {
        held = false;
        seen_log = log;
        seen_moved = moved;
        still_since = now;
    } else if (held) {
        next_look = now + gap;
        gap = std::min<Clock::duration>(gap * 2, kSqliteHeldLogLongestGap);
    } else if (now - still_since >= kSqliteLogHoldWait) {
        hold(log, moved, now);
    }
}

void SqliteWalCheckpointer::request() {
    if (this_process() != process_) return;  // no thread here: the inline bound applies
    bool wake = false;
    {
        std::lock_guard lock(wake_->mu);
        wake = !std::exchange(wake_->pending, true);
    }
    // A request already pending has woken the thread, or the thread takes it
    // up when its checkpoint ends: a commit wakes it no more than that.
    if (wake) wake_->cv.notify_one();
}

void SqliteWalCheckpointer::loop(const std::shared_ptr<Wakeup>& wake, sqlite3* db) {
    Wakeup& w = *wake;
    std::unique_lock lock(w.mu);
    for (;;) {
        w.cv.wait(lock, [&w] { return w.stop || (w.pending && !w.running); });
        if (w.stop) break;
        if (w.held && Clock::now() < w.next_look) {
            w.cv.wait_until(lock, w.next_look, [&w] { return w.stop; });
            continue;
        }
        w.pending = false;
        w.running = true;
        lock.unlock();
        // Never waits for a lock. A busy result (another connection's
        // checkpoint runs) or a failure leaves the log to the next request
        // or to the bound; nothing is lost either way. A file no longer at
        // its path is left alone: the log there may be another file's. A
        // path the process may not look along tells nothing: commits go on
        // into the file, and so do checkpoints.
        int log = -1;
        int moved = -1;
        const int rc = w.moved()
                           ? SQLITE_OK
                           : sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &moved);
        lock.lock();
        w.running = false;
        w.note_passive(rc, log, moved, Clock::now());
        w.cv.notify_all();
    }
    w.ended = true;
    const bool left = w.left;
    lock.unlock();
    w.cv.notify_all();
    if (left) close_left(wake, db);
}

}  // namespace orvan::store
