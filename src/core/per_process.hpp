// State that belongs to one process. A forked child has none of its
// parent's threads: a lock one of them held at the fork stays held in the
// child for ever, and connections, sockets and threads that the parent's
// objects own are the parent's. What a call may reach in a child is
// therefore kept per process.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

namespace orvan {

// ---- What every fork runs --------------------------------------------------
//
// The engine's fork handlers are installed with the C library once, as one
// set, and run in a fixed order whatever the order they were added in:
//
//   before the fork: each quiescer's `prepare`, in the order they were added
//     (a quiescer may wait for the engine's own work to reach a point where
//     a child can be made), then every lock held across forks is taken;
//   after it, in the parent and in the child: those locks are released, then
//     each quiescer's `parent` or `child` runs, in the reverse order.
//
// A quiescer therefore waits while the forking thread holds none of the
// engine's locks (a thread it waits for may still need one), and a lock is
// taken only once nothing a quiescer waits for runs any more. Forks by
// several threads at once run their handlers one fork after the other.
// Adding a handler takes no lock: a thread that a fork is waiting for may add
// one (only a fork that starts later runs it).

namespace fork_handlers_detail {

using Hook = void (*)();

struct Entry {
    std::atomic<Hook> before{nullptr};
    std::atomic<Hook> parent{nullptr};
    std::atomic<Hook> child{nullptr};
    std::atomic<bool> ready{false};
};

// Room for every handler the engine adds (each is added once per process).
inline constexpr int kCapacity = 32;

struct Table {
    Entry entries[kCapacity];
    std::atomic<int> count{0};

    void add(Hook before, Hook parent, Hook child) {
        const int i = count.fetch_add(1, std::memory_order_acq_rel);
        if (i >= kCapacity) std::terminate();  // more handlers than the engine has
        entries[i].before.store(before, std::memory_order_relaxed);
        entries[i].parent.store(parent, std::memory_order_relaxed);
        entries[i].child.store(child, std::memory_order_relaxed);
        entries[i].ready.store(true, std::memory_order_release);
    }

    // Runs `before` of the entries that are complete, from the first up to
    // the first that is not; returns how many ran.
    int run_before() {
        const int n = count.load(std::memory_order_acquire);
        int i = 0;
        for (; i < n && i < kCapacity && entries[i].ready.load(std::memory_order_acquire); ++i)
            if (Hook h = entries[i].before.load(std::memory_order_relaxed)) h();
        return i;
    }

    // Runs the after-hooks of the first `n` entries, last first.
    void run_after(int n, bool in_child) {
        for (int i = n; i-- > 0;) {
            Hook h = (in_child ? entries[i].child : entries[i].parent).load(std::memory_order_relaxed);
            if (h) h();
        }
    }
};

inline Table quiescers;
inline Table locks;
// The calling process's place in its line of forks: 0 in the process that
// loaded the engine, one more in each child than in the process it was
// forked from. Only an ancestor's state can be in a process's memory, and an
// ancestor's number is always smaller.
inline std::atomic<std::uint64_t> generation{0};
// Held from the first `before` to the last after-hook of one fork.
inline std::mutex one_fork_at_a_time;
// How many of each ran before the fork in progress (written under the mutex).
inline int quiescers_run = 0;
inline int locks_taken = 0;

inline void before_fork() {
    one_fork_at_a_time.lock();
    quiescers_run = quiescers.run_before();
    locks_taken = locks.run_before();
}

inline void after_fork(bool in_child) {
    locks.run_after(locks_taken, in_child);
    quiescers.run_after(quiescers_run, in_child);
    one_fork_at_a_time.unlock();
}

inline void in_parent() { after_fork(false); }
inline void in_child() {
    // Before any other after-hook: those of the child already count as the
    // child's.
    generation.fetch_add(1, std::memory_order_relaxed);
    after_fork(true);
}

inline void install() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(&before_fork, &in_parent, &in_child); });
}

}  // namespace fork_handlers_detail

// Which process the caller runs in: a number that every fork changes in the
// child, before anything else runs there. Unlike a PID, which the system
// hands out again once its process has ended (a grandchild may get the PID
// of a dead ancestor whose state it inherited), no process ever has the
// number of a process whose state it may find in its memory. State that
// belongs to one process records it when made and compares it when used.
using ProcessGeneration = std::uint64_t;

inline ProcessGeneration this_process() noexcept {
    fork_handlers_detail::install();
    return fork_handlers_detail::generation.load(std::memory_order_relaxed);
}

// One instance of T for each process. A forked child gets a new instance on
// its first use; the instance of the process it was forked from is left in
// the child exactly as the fork found it, never used or freed there (a
// thread that does not exist in the child may have held its locks, and
// whatever it owns belongs to the other process).
template <class T>
class PerProcess {
public:
    PerProcess() : slot_(new Slot(this_process())) {}
    ~PerProcess() {
        Slot* s = slot_.load(std::memory_order_acquire);
        if (s->process == this_process()) delete s;
    }
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // The calling process's instance.
    T& get() {
        const ProcessGeneration me = this_process();
        Slot* s = slot_.load(std::memory_order_acquire);
        while (s->process != me) {
            auto fresh = std::make_unique<Slot>(me);
            if (slot_.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
                return fresh.release()->value;
            // Another thread of this process put its own in first (s holds it now).
        }
        return s->value;
    }

    // The calling process's instance if this process has made one, else
    // nullptr (nothing is made).
    T* peek() {
        Slot* s = slot_.load(std::memory_order_acquire);
        return s->process == this_process() ? &s->value : nullptr;
    }

private:
    struct Slot {
        explicit Slot(ProcessGeneration p) : process(p) {}
        const ProcessGeneration process;  // the process that made it
        T value;
    };
    std::atomic<Slot*> slot_;
};


// Adds a quiescer: `prepare` runs before every later fork, before any lock
// held across forks is taken; `parent` and `child` (either may be null) run
// after it. `prepare` may wait for other threads of the engine, but only for
// work that needs neither a lock held across forks nor the forking thread.
inline void quiesce_around_forks(void (*prepare)(), void (*parent)(), void (*child)()) {
    fork_handlers_detail::install();
    fork_handlers_detail::quiescers.add(prepare, parent, child);
}

// Holds the lock that Get() returns across every fork of the process: takes
// it before the fork, and releases it after, in the parent and in the child.
// A child thus never starts with it held by a thread the child does not
// have, and keeps what it guards. Only for a lock that lives until the
// process ends and whose holders neither wait for anything else nor take
// another lock while they hold it (they copy or swap a few values), or take
// only locks that the same `lock` takes after it: a fork then waits at most
// for one such holder to leave. Call once for each lock.
template <auto Get>
void lock_across_forks() {
    fork_handlers_detail::install();
    fork_handlers_detail::locks.add([] { Get().lock(); }, [] { Get().unlock(); }, [] { Get().unlock(); });
}

}  // namespace orvan
