// How long the engine waits for an SQLite store, by the steady clock: the
// busy wait for another connection's lock on the file (SqliteBusyWait), the
// lock of a store's connection among the engine's threads
// (SqliteConnectionLock), and the one deadline of an engine call's waits
// (SqliteCallWaits). Builds on SQLite's busy handler and the standard
// library's locks alone.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvan::store {

// How long a unit of work waits, in all, for the store (see SqliteBusyWait
// and SqliteGuard), in milliseconds.
inline constexpr int kSqliteBusyTimeoutMs = 30000;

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

}  // namespace orvan::store
