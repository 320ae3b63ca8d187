// The time the host's own code has run on the calling thread, inside the
// engine: a scrubber, a signal handler run from one of Engine()'s waits, an
// argument's conversion (its __index__, __str__, a metaclass's check), a
// finalizer the engine's release of a reference runs; every moment a call
// holds the interpreter lock. The binding layer counts each such run from
// the moment it holds the lock to the moment it gives it back; the time it
// waited for the lock is not the host's code and is not counted.
//
// A wait of the engine that is not to count the host's time (a call's wait
// for the store, Engine()'s wait for its connection) reads total() before
// and after and moves its end on by the difference. A read is one
// thread-local load: no clock is read, no system call made.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvan::host_time {

using Clock = std::chrono::steady_clock;

namespace detail {
// One run of host code under way on this thread: when it began, and the
// total when it began.
struct Run {
    Clock::time_point from{};
    Clock::duration before{};
    bool open = false;
};
inline thread_local Clock::duration t_total{};
inline thread_local Run t_run{};
}  // namespace detail

// The host code run on this thread so far, in the runs that have ended (a
// run under way counts once it ends). Never goes down.
inline Clock::duration total() noexcept { return detail::t_total; }

// The run under way on this thread when a new one begins, given back when
// that one ends.
using Outer = detail::Run;

// Begins a run of host code now; returns the run under way, for end(). A
// run inside another (host code that calls the engine, which runs host
// code again) counts once: when the outer one ends, the total grows to
// the outer one's whole length past the total when it began (the engine's
// work and waits inside it included), never less than what the inner runs
// made it meanwhile.
inline Outer begin() noexcept {
    const Outer outer = detail::t_run;
    detail::t_run = {Clock::now(), detail::t_total, true};
    return outer;
}

// Ends the run under way, if any (see begin()); whether there was one.
inline bool pause() noexcept {
    detail::Run& run = detail::t_run;
    if (!run.open) return false;
    detail::t_total = std::max(detail::t_total, run.before + (Clock::now() - run.from));
    run.open = false;
    return true;
}

// Begins a run of the current level again, after pause() (a call that gave
// the interpreter lock up for its own work holds it again).
inline void resume() noexcept { detail::t_run = {Clock::now(), detail::t_total, true}; }

// Ends the run begun by begin() (or resumed since), and goes on with
// `outer`, as it was.
inline void end(const Outer& outer) noexcept {
    pause();
    detail::t_run = outer;
}

}  // namespace orvan::host_time
