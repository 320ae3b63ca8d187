// Moving a file store's write-ahead log into the database file on a thread
// of its own, so that a commit does not wait for it, and keeping the log
// within its bound whichever connections, in whichever processes, write it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/per_process.hpp"
#include "store/sqlite_file.hpp"

namespace orvan::store {

// The log size, in pages, at which a commit asks the background thread for
// a checkpoint.
inline constexpr int kSqliteBackgroundCheckpointPages = 1000;
// The log's bound, in pages. The size a commit sees is the file's (the log's
// shared index counts the pages of every connection, in every process): a
// commit that leaves the log at this size or more moves all of it into the
// database file before it returns, holding other writers off meanwhile, so
// that the next commit starts the log over (and cuts its file back to the
// bound). SQLite's automatic checkpoint, put back when the store closes,
// uses the same size.
inline constexpr int kSqliteInlineCheckpointPages = 10000;
// How long the checkpoint at the bound waits for another connection's
// transaction (a writer, or a reader that keeps the log from moving) before
// it gives up and takes the log as held back by a reader.
inline constexpr std::chrono::milliseconds kSqliteLogHoldWait{100};
// How long a commit at the bound waits for another connection's checkpoint
// (another engine's, another process's) to end before it leaves the log to
// the next commit.
inline constexpr std::chrono::milliseconds kSqliteOtherCheckpointWait{2000};
// While a reader holds the log back, the background thread looks whether the
// log can move again first after the shortest of these gaps, then after gaps
// twice as long each time, up to the longest.
inline constexpr std::chrono::milliseconds kSqliteHeldLogFirstLook{10};
inline constexpr std::chrono::milliseconds kSqliteHeldLogLongestGap{500};

// Where the store's file is now (see SqliteAtPath), for whoever checkpoints
// its log: it may be called from the checkpoint thread, after the store
// has gone.
using SqliteWhere = std::function<SqliteAtPath()>;

// One thread with a connection of its own to the store's file. A commit on
// the store's connection that leaves the log at kSqliteBackgroundCheckpointPages
// or more wakes it; it then runs passive checkpoints (they never wait for
// readers or writers) until no wake-up is left. A commit at the bound runs
// the checkpoint that starts the log over (see kSqliteInlineCheckpointPages).
//
// A reader of another connection that keeps one read transaction open keeps
// the log from moving past what it reads, and from starting over: no
// checkpoint can bring such a log back within its bound. Once a checkpoint
// finds the log held so (no progress for kSqliteLogHoldWait), commits no
// longer checkpoint at the bound; the thread alone looks, at growing gaps,
// whether the log moves again, and then the bound applies again.
//
// Durability is unchanged: every commit is written as before, and a
// checkpoint syncs the log and then the database file.
class SqliteBusyWait;

class SqliteWalCheckpointer {
public:
    // Starts the thread for the writing connection `writer` and installs the
    // commit hook on it. Returns nullptr (and leaves SQLite's automatic
    // checkpoint in place) when there is no log to move: an in-memory or
    // read-only database, or a journal mode other than WAL. Throws
    // SqliteError when the thread cannot start: its connection cannot be
    // opened (too many open files), or only for reading, or no thread can be
    // made, or when the file it opens is not the store's (`where`). No
    // checkpoint runs while `where` says the file moved.
    // `claim` is kept until the thread's connection has closed.
    static std::unique_ptr<SqliteWalCheckpointer> start(sqlite3* writer, SqliteWhere where,
                                                        std::shared_ptr<const void> claim);

    // The waits of the writing connection's units of work: a commit that
    // keeps the log within its bound waits for another checkpoint no later
    // than the unit's deadline.
    void bound_by(const SqliteBusyWait* writer_waits) { writer_waits_ = writer_waits; }

    // Stops the thread: a checkpoint it runs is interrupted (SQLite stops
    // between pages; a sync under way ends first), and the thread is joined
    // if it ends by `until`; one still running then is left to end by
    // itself and close its connection (see wait_for_threads_left). The
    // destructor stops it by the bound of stop waits.
    void stop(std::chrono::steady_clock::time_point until);

    // Waits until every thread left running by stop has ended and closed its
    // connection: before a fork, which must not hand a child SQLite's state
    // of a file in the middle of a checkpoint. A left thread's connection
    // may be the file's last in the process, which SQLite would close with
    // a checkpoint of the whole log: while a fork waits, such a thread cuts
    // its checkpoint short (a sync under way ends first) and closes without
    // one, leaving the log to the file's next opener, who reads it.
    static void wait_for_threads_left();

    // In a forked child: the threads left running are its parent's, and no
    // later fork of the child waits for them (one may have been left after
    // the fork's wait, while another thread released an engine).
    static void forget_threads_left_in_child();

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
    void keep_bound(sqlite3* db, const char* schema);

    using Clock = std::chrono::steady_clock;

    // What the thread waits on, shared with the thread (which may outlive
    // its owner). Kept apart so that a forked child can leave it behind:
    // destroying a condition variable that had a waiter at the fork blocks
    // for ever.
    struct Wakeup {
        std::mutex mu;
        std::condition_variable cv;
        bool pending = false;
        bool running = false;  // a checkpoint of the store's runs, on the thread or at the bound
        bool stop = false;
        bool ended = false;  // the thread has left its loop
        bool left = false;   // its owner stopped waiting: the thread closes its connection
        sqlite3* db = nullptr;  // the thread's connection, while it is open
        SqliteWhere where;      // where the store's file is (set before the thread starts)
        std::shared_ptr<const void> claim;  // the store file's, until db has closed
        bool moved() const { return sqlite_file_moved(where()); }

        // What the last checkpoints found (see note_passive), under mu.
        bool held = false;      // a reader holds the log back: commits leave it to the thread
        int seen_log = -1;      // the log's size and how much of it was moved, when last moved
        int seen_moved = -1;
        Clock::time_point still_since{};  // when the log was first found not moving past seen_moved
        Clock::time_point next_look{};     // while held: the thread's next checkpoint, not before
        Clock::duration gap{};             // while held: the gap after the next look

        // Until when the connection's busy handler waits: set by whoever runs
        // a checkpoint that waits (running held).
        Clock::time_point busy_until{};

        // Records what a passive checkpoint found. A log that has not moved
        // past the same point for kSqliteLogHoldWait, with pages left to move
        // and without starting over meanwhile, is held.
        void note_passive(int rc, int log, int moved, Clock::time_point now);
        // Records what the checkpoint at the bound found.
        void note_restart(int rc, int log, int moved, Clock::time_point now);
        void hold(int log, int moved, Clock::time_point now);
    };
    static void loop(const std::shared_ptr<Wakeup>& wake, sqlite3* db);
    // The end of a thread left running: a last checkpoint that a fork may
    // cut short, then the connection closed (see wait_for_threads_left).
    static void close_left(const std::shared_ptr<Wakeup>& wake, sqlite3* db);

    // The threads left running that have not closed their connection yet,
    // for a fork to cut their checkpoints short. A forked child leaves its
    // parent's as they are and starts with none.
    struct Left;
    static Left* left_;
    static int wait_while_busy(void* wake, int count);

    sqlite3* writer_;
    sqlite3* db_;  // used by whoever holds Wakeup::running
    bool stopped_ = false;
    const ProcessGeneration process_;  // the process whose thread it is (see this_process)
    std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
    const SqliteBusyWait* writer_waits_ = nullptr;  // see bound_by
    std::thread thread_;
};

}  // namespace orvan::store
