// The gate a fork closes over the engine's SQLite and OpenSSL work: what a
// fork waits for, what waits for a fork, and what neither waits for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/fork_gate.hpp"

using orvan::ForkGate;
using namespace std::chrono_literals;

namespace {

void wait_until(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(1ms);
}

// Another thread inside the gate's work, entered once or twice (nested), left
// when `release` is set.
struct Worker {
    ForkGate& gate;
    std::atomic<bool> inside{false}, release{false}, left{false};
    std::thread thread;

    Worker(ForkGate& g, int nesting) : gate(g) {
        thread = std::thread([this, nesting] {
            int depth = 0;
            for (int i = 0; i < nesting; ++i) gate.enter(depth);
            inside = true;
            wait_until(release);
            // Nested work begun while a fork waits goes on: the fork waits
            // for this thread's outer work.
            gate.enter(depth);
            gate.leave(depth);
            left = true;
            for (int i = 0; i < nesting; ++i) gate.leave(depth);
        });
        wait_until(inside);
    }
    ~Worker() { thread.join(); }
};

}  // namespace

TEST(ForkGate, AForkWaitsForEveryOtherThreadsWorkButNotForItsOwn) {
    for (int nesting : {1, 3}) {
        ForkGate gate;
        int own = 0;
        gate.enter(own);  // the forking thread's own work
        Worker other(gate, nesting);
        std::atomic<bool> closed{false};
        std::thread fork([&] {
            gate.close(own);
            closed = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(closed.load()) << nesting;
        other.release = true;
        fork.join();
        EXPECT_TRUE(other.left.load()) << nesting;
        gate.open();
        gate.leave(own);
    }
}

TEST(ForkGate, WorkThatStartsWhileAForkRunsWaitsForIt) {
    ForkGate gate;
    gate.close(0);
    std::atomic<bool> entered{false};
    std::thread late([&] {
        int depth = 0;
        gate.enter(depth);
        entered = true;
        gate.leave(depth);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load());
    gate.open();
    late.join();
    EXPECT_TRUE(entered.load());

    // In a child the gate holds only the forking thread's own work: a fork
    // there waits for nothing.
    int own = 0;
    gate.enter(own);  // the forking thread's own work, begun before the fork
    gate.close(own);
    gate.reset_in_child(own);
    gate.close(own);
    gate.open();
    gate.leave(own);
    gate.close(0);
    gate.open();
}

TEST(ForkGate, PausedWorkDoesNotHoldAForkAndResumesOnlyAfterIt) {
    ForkGate gate;
    std::atomic<bool> paused{false}, resumed{false}, go_on{false};
    std::thread waiter([&] {
        int depth = 0;
        gate.enter(depth);
        gate.enter(depth);
        const int held = gate.pause(depth);
        EXPECT_EQ(depth, 0);
        paused = true;
        wait_until(go_on);
        gate.resume(depth, held);
        resumed = true;
        EXPECT_EQ(depth, 2);
        gate.leave(depth);
        gate.leave(depth);
    });
    wait_until(paused);
    gate.close(0);  // returns at once: the paused thread holds nothing
    go_on = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(resumed.load());
    gate.open();
    waiter.join();
    EXPECT_TRUE(resumed.load());
    gate.close(0);  // and it left fully
    gate.open();
}
