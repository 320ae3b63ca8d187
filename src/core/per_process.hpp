// State that belongs to one process. A forked child has none of its
// parent's threads: a lock one of them held at the fork stays held in the
// child for ever, and connections, sockets and threads that the parent's
// objects own are the parent's. What a call may reach in a child is
// therefore kept per process.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace orvan {

// One instance of T for each process. A forked child gets a new instance on
// its first use; the instance of the process it was forked from is left in
// the child exactly as the fork found it, never used or freed there (a
// thread that does not exist in the child may have held its locks, and
// whatever it owns belongs to the other process).
template <class T>
class PerProcess {
public:
    PerProcess() : slot_(new Slot(::getpid())) {}
    ~PerProcess() {
        Slot* s = slot_.load(std::memory_order_acquire);
        if (s->pid == ::getpid()) delete s;
    }
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // The calling process's instance.
    T& get() {
        const pid_t me = ::getpid();
        Slot* s = slot_.load(std::memory_order_acquire);
        while (s->pid != me) {
            auto fresh = std::make_unique<Slot>(me);
            if (slot_.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
                return fresh.release()->value;
            // Another thread of this process put its own in first (s holds it now).
        }
        return s->value;
    }

private:
    struct Slot {
        explicit Slot(pid_t p) : pid(p) {}
        const pid_t pid;
        T value;
    };
    std::atomic<Slot*> slot_;
};

// Holds the lock that Get() returns across every fork of the process: takes
// it before the fork, and releases it after, in the parent and in the child.
// A child thus never starts with it held by a thread the child does not
// have, and keeps what it guards. Only for a lock that lives until the
// process ends and whose holders neither wait nor take another lock while
// they hold it (they copy or swap a few values): a fork then waits at most
// for one such holder. Call once for each lock.
template <auto Get>
void lock_across_forks() {
    ::pthread_atfork([] { Get().lock(); }, [] { Get().unlock(); }, [] { Get().unlock(); });
}

}  // namespace orvan
