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
