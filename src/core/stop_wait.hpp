// How long releasing an engine, or the process's exit, waits for background
// work (pool tasks, the start-up sweep, a checkpoint) to stop.  Work still
// running at the bound is left to finish on its own, never joined for ever:
// a store that stopped answering, or a row lock held elsewhere, holds up a
// release or the host's exit by this much at most.  Nothing a call returned
// depends on such work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvan {

inline constexpr std::chrono::seconds kStopWait{5};

namespace stop_wait_detail {
// Once the host has begun to exit, every bounded wait (engines released at
// the module's teardown, the exit function) ends at one shared moment, set
// by the first of them: the exit as a whole is bounded, not each wait.
inline std::atomic<bool> g_exiting{false};
inline std::atomic<std::chrono::steady_clock::rep> g_exit_deadline{0};  // 0: not set yet
}  // namespace stop_wait_detail

// The moment a bounded wait on a release or exit path gives up.
inline std::chrono::steady_clock::time_point stop_wait_deadline() noexcept {
    using namespace stop_wait_detail;
    using clock = std::chrono::steady_clock;
    const clock::time_point own = clock::now() + kStopWait;
    if (!g_exiting.load(std::memory_order_acquire)) return own;
    clock::rep shared = 0;
    if (g_exit_deadline.compare_exchange_strong(shared, own.time_since_epoch().count())) return own;
    return clock::time_point(clock::duration(shared));
}

// The host has begun to exit: later bounded waits share one deadline.
inline void stop_waits_share_exit_deadline() noexcept {
    stop_wait_detail::g_exiting.store(true, std::memory_order_release);
}

// A forked child exits on its own clock.
inline void stop_waits_after_fork_in_child() noexcept {
    stop_wait_detail::g_exiting.store(false, std::memory_order_release);
    stop_wait_detail::g_exit_deadline.store(0, std::memory_order_release);
}

}  // namespace orvan
