// Moving a file store's write-ahead log into the database file on a thread
// of its own, so that a commit does not wait for it.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/per_process.hpp"

namespace orvan::store {

// The log size, in pages, at which a commit asks the background thread for
// a checkpoint.
inline constexpr int kSqliteBackgroundCheckpointPages = 1000;
// The log size at which the committing connection checkpoints by itself, as
// SQLite's own automatic checkpoint does: the bound on the log while the
// background thread is behind, absent, or in another process.
inline constexpr int kSqliteInlineCheckpointPages = 10000;

// One thread with a connection of its own to the store's file. A commit on
// the store's connection that leaves the log at kSqliteBackgroundCheckpointPages
// or more wakes it; it then runs passive checkpoints (they never wait for
// readers or writers) until no wake-up is left. Durability is unchanged:
// every commit is written as before, and the checkpoint syncs the log and
// then the database file the way an inline one does.
class SqliteWalCheckpointer {
public:
    // Starts the thread for the writing connection `writer` and installs the
    // commit hook on it. Returns nullptr (and leaves SQLite's automatic
    // checkpoint in place) when there is no log to move: an in-memory or
    // read-only database, a journal mode other than WAL, or a file the
    // second connection cannot open.
    static std::unique_ptr<SqliteWalCheckpointer> start(sqlite3* writer);

    // Puts SQLite's automatic checkpoint back on the writer, then stops and
    // joins the thread and closes its connection. A checkpoint still running
    // at the bound of stop waits (core/stop_wait.hpp) is left to finish: the
    // thread then closes its own connection and ends by itself. Must run
    // before the writer is closed, by its owner. In a forked child, which has none of
    // its parent's threads, the thread's state, its mutex and condition
    // variable (a parent thread may have been waiting on it at the fork)
    // and both connections are left as they are.
    ~SqliteWalCheckpointer();
    SqliteWalCheckpointer(const SqliteWalCheckpointer&) = delete;
    SqliteWalCheckpointer& operator=(const SqliteWalCheckpointer&) = delete;

private:
    SqliteWalCheckpointer(sqlite3* writer, sqlite3* own);
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    void request();
    void checkpoint_inline(sqlite3* db, const char* schema);

    // What the thread waits on, shared with the thread (which may outlive
    // its owner). Kept apart so that a forked child can leave it behind:
    // destroying a condition variable that had a waiter at the fork blocks
    // for ever.
    struct Wakeup {
        std::mutex mu;
        std::condition_variable cv;
        bool pending = false;
        bool running = false;  // a checkpoint of the store's runs, on the thread or inline
        bool stop = false;
        bool ended = false;  // the thread has left its loop
        bool left = false;   // its owner stopped waiting: the thread closes its connection
    };
    static void loop(const std::shared_ptr<Wakeup>& wake, sqlite3* db);

    sqlite3* writer_;
    sqlite3* db_;  // used by the thread only
    const ProcessGeneration process_;  // the process whose thread it is (see this_process)
    std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
    std::thread thread_;
};

}  // namespace orvan::store
