// A gate between one kind of the engine's work and the process's forks: a
// fork waits until no other thread is inside that work, and work that would
// start meanwhile waits until the fork is done. The child then finds free
// every lock that such work takes, although the threads that took them are
// gone; steady work cannot hold a fork off, since new work waits.
//
// Each thread keeps its own count of the gate's work it is inside (a
// thread_local of the gate's user, passed in by reference): work nested on
// one thread counts once and never waits (its inner part must not wait for
// a fork that waits for the outer part), and the forking thread's own work,
// which cannot end before the fork does, is not waited for.
//
// Only atomics and futex waits: nothing here can be left held in a child,
// where the gate is reset to the forking thread's own work (the other
// threads, and whatever they were doing at the gate, are gone).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

namespace orvan {

class ForkGate {
public:
    // The calling thread begins a piece of the gate's work; `depth` is its
    // own count for this gate. Waits while a fork is under way, unless the
    // thread is inside the gate's work already.
    void enter(int& depth) noexcept {
        if (depth++ > 0) return;
        for (;;) {
            active_.fetch_add(1);
            if (forking_.load() == 0) return;
            back_out();
            wait_on(forking_, 1);
        }
    }

    // The calling thread ends a piece of the gate's work.
    void leave(int& depth) noexcept {
        if (--depth > 0) return;
        back_out();
    }

    // The calling thread, inside the gate's work, waits for something that
    // may take long (a reply over the network) and holds nothing the gate
    // guards meanwhile: a fork need not wait for it. Returns its count,
    // which resume() restores.
    int pause(int& depth) noexcept {
        const int held = depth;
        if (held > 0) {
            depth = 0;
            back_out();
        }
        return held;
    }
    void resume(int& depth, int held) noexcept {
        if (held == 0) return;
        enter(depth);
        depth = held;
    }

    // Before a fork, by the forking thread (forks run one at a time): holds
    // new work off and waits until the only work left is the forking
    // thread's own (`own_depth`, its count).
    void close(int own_depth) noexcept {
        const int own = own_depth > 0 ? 1 : 0;
        forking_.store(1);
        for (int now = active_.load(); now != own; now = active_.load()) wait_on(active_, now);
    }

    // After the fork, in the parent: work that waited goes on.
    void open() noexcept {
        forking_.store(0);
        wake_all(forking_);
    }

    // After the fork, in the child: the forking thread is the only one, and
    // only its own work is left.
    void reset_in_child(int own_depth) noexcept {
        active_.store(own_depth > 0 ? 1 : 0);
        forking_.store(0);
    }

private:
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

    // Takes the caller's count off; a fork waiting for the count to fall is
    // woken.
    void back_out() noexcept {
        active_.fetch_sub(1);
        if (forking_.load() != 0) wake_all(active_);
    }

    // Sleeps while `word` still holds `expected` (a wake, a signal or a
    // change of value ends it; callers check again). The kernel compares
    // the value as it queues the sleeper, so no wake is lost; the bound of a
    // millisecond is only a safety net.
    static void wait_on(std::atomic<int>& word, int expected) noexcept {
        const timespec bound{0, 1'000'000};
        ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, &bound, nullptr, 0);
    }
    static void wake_all(std::atomic<int>& word) noexcept {
        ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    std::atomic<int> active_{0};   // threads inside the work (each once), and entries backing out
    std::atomic<int> forking_{0};  // 1 from close() to open() or reset_in_child()
};

}  // namespace orvan
