#include "store/sqlite_wal.hpp"

#include <string>
#include <system_error>

#include "core/stop_wait.hpp"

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

}  // namespace

std::unique_ptr<SqliteWalCheckpointer> SqliteWalCheckpointer::start(sqlite3* writer) {
    const char* file = sqlite3_db_filename(writer, "main");
    if (file == nullptr || *file == '\0' || sqlite3_db_readonly(writer, "main") != 0) return nullptr;
    if (journal_mode(writer) != "wal") return nullptr;
    // Through the writer's VFS (a URI may name one); a connection SQLite
    // could open only for reading would fail every checkpoint.
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file_control(writer, "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
    sqlite3* own = nullptr;
    if (sqlite3_open_v2(file, &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs ? vfs->zName : nullptr) !=
            SQLITE_OK ||
        sqlite3_db_readonly(own, "main") != 0 ||
        sqlite3_exec(own, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(own);
        return nullptr;
    }
    std::unique_ptr<SqliteWalCheckpointer> cp(new SqliteWalCheckpointer(writer, own));
    try {
        cp->thread_ = std::thread([wake = cp->wake_, own] { loop(wake, own); });
    } catch (const std::system_error&) {
        sqlite3_close_v2(own);
        cp->db_ = nullptr;
        return nullptr;  // SQLite's automatic checkpoint stays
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
    sqlite3_wal_autocheckpoint(writer_, kSqliteInlineCheckpointPages);
    bool ended = false;
    {
        std::unique_lock lock(wake_->mu);
        wake_->stop = true;
        wake_->cv.notify_all();
        ended = wake_->cv.wait_until(lock, stop_wait_deadline(), [this] { return wake_->ended; });
        if (!ended) wake_->left = true;
    }
    if (!ended) {
        thread_.detach();  // closes its connection when its checkpoint returns
        return;
    }
    thread_.join();
    sqlite3_close_v2(db_);
}

int SqliteWalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
    auto* cp = static_cast<SqliteWalCheckpointer*>(self);
    if (pages >= kSqliteInlineCheckpointPages) cp->checkpoint_inline(db, schema);
    else if (pages >= kSqliteBackgroundCheckpointPages) cp->request();
    return SQLITE_OK;
}

void SqliteWalCheckpointer::checkpoint_inline(sqlite3* db, const char* schema) {
    if (this_process() != process_) {
        // No thread here (a forked child's copy): what SQLite's automatic
        // checkpoint does.
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
    }
    // What SQLite's automatic checkpoint does, once the thread's checkpoint
    // has ended: SQLite would refuse it at once while that one runs, and
    // while commits keep waking the thread one always runs, so the log
    // would grow past the bound for as long as the writes go on. Neither
    // checkpoint waits for a lock: this waits for the thread's copying only.
    // The inline one copies what is left, so the next commit starts the log
    // over.
    {
        std::unique_lock lock(wake_->mu);
        wake_->cv.wait(lock, [this] { return !wake_->running; });
        wake_->running = true;
        wake_->pending = false;
    }
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
        std::lock_guard lock(wake_->mu);
        wake_->running = false;
    }
    wake_->cv.notify_all();
}

void SqliteWalCheckpointer::request() {
    if (this_process() != process_) return;  // no thread here: the inline bound applies
    {
        std::lock_guard lock(wake_->mu);
        wake_->pending = true;
    }
    wake_->cv.notify_one();
}

void SqliteWalCheckpointer::loop(const std::shared_ptr<Wakeup>& wake, sqlite3* db) {
    Wakeup& w = *wake;
    std::unique_lock lock(w.mu);
    for (;;) {
        w.cv.wait(lock, [&w] { return w.stop || (w.pending && !w.running); });
        if (w.stop) break;
        w.pending = false;
        w.running = true;
        lock.unlock();
        // A busy result (another checkpoint running, in another process) or
        // a failure leaves the log to the next request or to the inline
        // bound; nothing is lost either way.
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
        w.running = false;
        w.cv.notify_all();
    }
    w.ended = true;
    const bool left = w.left;
    lock.unlock();
    w.cv.notify_all();
    if (left) sqlite3_close_v2(db);
}

}  // namespace orvan::store
