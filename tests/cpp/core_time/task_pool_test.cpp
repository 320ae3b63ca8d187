// The background task pool: queued work runs, shutdown drops queued work and
// waits for running work, and a pool whose last owner goes away inside one of
// its own tasks shuts down without touching freed state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/task_pool.hpp"

using orvan::TaskPool;

TEST(TaskPool, RunsWorkAndDropsQueuedWorkOnShutdown) {
    TaskPool pool(1);
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::promise<void> started;
    auto gate = release.get_future().share();
    ASSERT_TRUE(pool.spawn([&, gate] { started.set_value(); gate.wait(); ++ran; }));
    started.get_future().wait();
    ASSERT_TRUE(pool.spawn([&] { ++ran; }));  // queued behind the first
    std::thread closer([&] { pool.shutdown(); });
    // Shutdown has begun (and dropped the queue) once the pool refuses work.
    while (pool.spawn([] {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
    closer.join();
    EXPECT_EQ(ran.load(), 1);  // the running task finished, the queued one was dropped
    EXPECT_FALSE(pool.spawn([&] { ++ran; }));
}

TEST(TaskPool, LastOwnerReleasedInsideItsOwnTask) {
    struct Owner {
        TaskPool pool{2};
    };
    for (int round = 0; round < 20; ++round) {
        auto owner = std::make_shared<Owner>();
        std::promise<void> done;
        auto finished = done.get_future();
        std::weak_ptr<Owner> weak = owner;
        // The task keeps the owner alive; once the outer reference is gone,
        // dropping the task destroys the pool on its own worker thread.
        ASSERT_TRUE(owner->pool.spawn([keep = owner, &done]() mutable { done.set_value(); }));
        owner.reset();
        finished.wait();
        for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(weak.expired());
    }
    // Give detached workers a moment to leave their loops.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A task that does not finish by the bound is left running on its own
// thread: shutdown returns at the bound, the task sees the pool stopping and
// still completes afterwards; off the pool's threads nothing is stopping.
TEST(TaskPool, ShutdownWaitsForRunningWorkOnlyUntilItsBound) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto saw_stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> release;
    std::promise<void> started;
    auto gate = release.get_future().share();
    {
        TaskPool pool(2);
        ASSERT_TRUE(pool.spawn([ran, saw_stop, gate, &started] {
            started.set_value();
            gate.wait();
            saw_stop->store(TaskPool::stopping());
            ++*ran;
        }));
        started.get_future().wait();
        EXPECT_FALSE(TaskPool::stopping());
        const auto began = std::chrono::steady_clock::now();
        pool.shutdown(began + std::chrono::milliseconds(200));
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_GE(waited, std::chrono::milliseconds(200));
        EXPECT_LT(waited, std::chrono::seconds(3));
        EXPECT_EQ(ran->load(), 0);
    }  // the pool is gone; its worker still runs the task
    release.set_value();
    for (int i = 0; i < 2000 && ran->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ran->load(), 1);
    EXPECT_TRUE(saw_stop->load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
