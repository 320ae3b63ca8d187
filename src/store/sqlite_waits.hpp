// How long the engine waits for an SQLite store, by the steady clock: the
// busy wait for another connection's lock on the file (SqliteBusyWait), the
// lock of a store's connection among the engine's threads
// (SqliteConnectionLock), and the one deadline of an engine call's waits
// (SqliteCallWaits). None of them counts the time the host's own code runs
// on the waiting thread (core/host_time.hpp). Builds on SQLite's busy
// handler, the standard library's locks and that clock alone.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/host_time.hpp"

namespace orvan::store {

// How long a unit of work waits, in all, for the store (see SqliteBusyWait
// and SqliteGuard), in milliseconds.
inline constexpr int kSqliteBusyTimeoutMs = 30000;

// Asked between the pauses of a wait for another connection's lock on the
// file: true ends the wait (the host's signal handler raised, while
// Engine() opens). It may wait for the host's interpreter lock, which a
// fork holds while it waits for the engine's SQLite work (SqliteWork): it
// is asked only outside that work (see SqliteBusyWait::handed_back).
using SqliteWaitInterrupted = std::function<bool()>;

// The wait of a store's connection for another connection's lock on the
// file, its busy handler, kept by the steady clock: SQLite's own busy
// timeout adds up the pauses it plans, and every signal the thread takes
// cuts one short (a thousand signals a second made 30 s into 0.3 s). It
// pauses 1 ms, doubling up to 50 ms, and gives up once the time it was
// given has passed in its waits (start: the whole time from SQLite's first
// refusal to its last, whatever signals arrive meanwhile), or once a given
// moment has come (start_until: a unit of work's deadline). The host's code
// its interrupt runs (Engine()'s, the host's signal handlers) is not the
// wait's: either end moves on by the time that code ran, from the moment it
// held the interpreter lock (the wait for that lock is the wait's own).
// A wait with an interrupt hands itself back to its caller after each pause
// (see handed_back).
class SqliteBusyWait {
public:
    using Clock = std::chrono::steady_clock;

    // Makes this wait the busy handler of `db` (replacing any other).
    void install(sqlite3* db) { sqlite3_busy_handler(db, &SqliteBusyWait::busy, this); }
    // From now on, the waits end once `bound` has passed in them.
    void start(Clock::duration bound) {
        left_ = bound;
        deadline_ = Clock::time_point::max();
        by_length_ = true;
        pauses_ = 0;
    }
    // From now on, the waits end at `deadline`, however long they took.
    void start_until(Clock::time_point deadline) {
        left_ = Clock::duration::max();
        deadline_ = deadline;
        by_length_ = false;
        pauses_ = 0;
    }
    // The moment the waits end at (the time point's maximum when they are
    // bounded by their length instead).
    Clock::time_point deadline() const { return deadline_; }
    // Asked between pauses while set, by the caller (see handed_back);
    // once it says so, every later wait ends at once.
    void interrupt_by(const SqliteWaitInterrupted* interrupted) { interrupted_ = interrupted; }
    // Whether the waits are to end (asks the interrupt until it says so).
    // Never called inside the engine's SQLite work when the wait has an
    // interrupt (see SqliteWaitInterrupted).
    bool stop();
    bool ended() const { return ended_; }
    // A wait with an interrupt never asks it itself: after each pause it
    // ends (the step waiting fails with SQLITE_BUSY) and says so here, its
    // time left and its next pause kept for the step's next try. The
    // caller lets go of the engine's SQLite work, asks the interrupt
    // (stop()), and tries the step again after again(): a fork waiting for
    // that work waits for one pause at most, and goes first.
    bool handed_back() const { return handed_back_; }
    void again() { handed_back_ = false; }
    // Between two tries of a step that SQLite refused without waiting:
    // whether the waits are to end (stop()); for a wait with an interrupt,
    // true at once, the wait handed back.
    bool between_tries();

private:
    static int busy(void* self, int count);
    bool asks() const { return interrupted_ && *interrupted_; }
    Clock::duration left_ = std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point last_{};  // the handler's last call in this wait
    bool by_length_ = true;     // bounded by left_ (start), else by deadline_
    int pauses_ = 0;            // the pauses before the last hand-back (see handed_back)
    const SqliteWaitInterrupted* interrupted_ = nullptr;
    bool ended_ = false;
    bool handed_back_ = false;
};

// Runs `step`, a step that holds the engine's SQLite work (SqliteWork)
// while it waits on `wait` (one with an interrupt: Engine()'s open), until
// it is done: each time the wait hands itself back (see handed_back), the
// step has failed and let go of that work, and the interrupt is asked here,
// outside it (a fork holds the interpreter lock while it waits for that
// work: asked inside, the check would wait for the fork, and the fork for
// it); a fork waiting meanwhile goes first, and the step is tried again,
// its wait going on where it was. The step's failure stands once the wait
// ends otherwise, or once `bound` has passed since the first try (SQLite
// may refuse a step at once, without a pause of the wait); the host's code
// the interrupt runs moves that bound on by its time, as it does the
// wait's own. Once the interrupt says so, `ended` is called (it throws).
template <class Step, class Ended>
void sqlite_asking_between_tries(SqliteBusyWait& wait, SqliteBusyWait::Clock::duration bound, Step&& step,
                                 Ended&& ended) {
    auto until = SqliteBusyWait::Clock::now() + bound;
    for (;;) {
        wait.again();
        try {
            step();
            return;
        } catch (const std::exception&) {
            if (!wait.handed_back() || SqliteBusyWait::Clock::now() >= until) throw;
        }
        const auto host_before = host_time::total();
        const bool stop = wait.stop();
        until += host_time::total() - host_before;
        if (stop) ended();
    }
}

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
// its own; that moment moves on by all the host's code the call has run
// meanwhile (core/host_time.hpp: a scrubber, the conversion of its
// arguments), which is not the engine's waiting. Without one (background
// work, an engine's open or release), each unit of work is bounded from the
// moment it asks. A call made inside another on the same thread has its
// own; the outer one's holds again after.
class SqliteCallWaits {
public:
    SqliteCallWaits() noexcept;
    ~SqliteCallWaits();
    SqliteCallWaits(const SqliteCallWaits&) = delete;
    SqliteCallWaits& operator=(const SqliteCallWaits&) = delete;

    // When the calling thread's call began, moved on by the host's code it
    // has run since, if it is inside one.
    static std::optional<SqliteBusyWait::Clock::time_point> began() noexcept;

    // When a call began, and the host's code run on the thread by then.
    struct Start {
        SqliteBusyWait::Clock::time_point at;
        host_time::Clock::duration host;
    };

private:
    std::optional<Start> outer_;
};

}  // namespace orvan::store
