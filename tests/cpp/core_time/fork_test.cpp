// Forks: the engine's fork handlers run in their fixed order (a quiescer
// that waits for a thread needing a lock held across forks still gets it),
// and a task pool runs a forked child's work on workers of the child's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "../run_in_child.hpp"
#include "core/per_process.hpp"
#include "core/task_pool.hpp"

using orvan::TaskPool;
using orvan::test::run_in_child;

namespace {

std::mutex& leaf_lock() {
    static std::mutex m;
    return m;
}

// A quiescer that, while armed, waits before the fork for a thread that
// takes leaf_lock() once the fork has begun.
std::atomic<bool> g_armed{false};
std::atomic<bool> g_fork_begun{false};
std::atomic<bool> g_leaf_taken{false};

void wait_for_leaf_taker() {
    if (!g_armed) return;
    g_fork_begun = true;
    while (!g_leaf_taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(ForkHandlers, AQuiescerRunsBeforeTheLocksHeldAcrossForksAreTaken) {
    // Added in the opposite order to the one they run in.
    orvan::lock_across_forks<&leaf_lock>();
    orvan::quiesce_around_forks(&wait_for_leaf_taker, nullptr, nullptr);
    g_armed = true;
    std::thread taker([] {
        while (!g_fork_begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(leaf_lock());
        g_leaf_taken = true;
    });
    // The child finds the lock free.
    const int child = run_in_child([] {
        if (!leaf_lock().try_lock()) return 1;
        leaf_lock().unlock();
        return 0;
    });
    g_armed = false;
    taker.join();
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(leaf_lock().try_lock());
    leaf_lock().unlock();
}

TEST(TaskPool, AForkedChildRunsItsWorkOnWorkersOfItsOwn) {
    TaskPool pool(1);
    // The parent's only worker is busy at the fork, and stays so.
    std::promise<void> release;
    std::promise<void> started;
    auto gate = release.get_future().share();
    ASSERT_TRUE(pool.spawn([&started, gate] {
        started.set_value();
        gate.wait();
    }));
    started.get_future().wait();
    const int child = run_in_child([&pool] {
        std::atomic<int> ran{0};
        for (int i = 0; i < 3; ++i)
            if (!pool.spawn([&ran] { ++ran; })) return 1;
        pool.wait_idle();
        if (ran != 3) return 2;
        pool.shutdown();
        return pool.spawn([] {}) ? 3 : 0;
    });
    EXPECT_EQ(child, 0);
    release.set_value();
    pool.wait_idle();
    // The parent's pool is untouched by the child's shutdown.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.spawn([&ran] { ran = true; }));
    pool.wait_idle();
    EXPECT_TRUE(ran);
}

TEST(TaskPool, APoolShutDownBeforeTheForkStaysShutInTheChild) {
    TaskPool pool(1);
    pool.shutdown();
    EXPECT_EQ(run_in_child([&pool] { return pool.spawn([] {}) ? 1 : 0; }), 0);
}
