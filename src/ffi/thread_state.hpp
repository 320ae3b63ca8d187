// Per-thread state of the binding layer that code outside src/ffi may need,
// kept free of Python headers so engine and pool code can include it.
#pragma once

namespace orvan::ffi {

// How many entry points on this thread's stack hold the interpreter lock.
// Above zero inside every method, constructor and deallocation; zero while
// the thread waits in a blocking call with the lock released.
inline thread_local int tls_gil_level = 0;

// How many blocking engine calls this thread is inside.  A second blocking
// call on the same thread (a host callback re-entering the engine) is
// refused.
inline thread_local int tls_blocking_depth = 0;

// True on threads owned by an engine's task pool: they must never block on
// an engine call themselves.
inline thread_local bool tls_runtime_worker = false;

// Marks the current thread as a pool worker for the scope's lifetime.  The
// engine's task pool creates one at the top of each worker thread.
struct RuntimeWorkerScope {
    RuntimeWorkerScope() : previous_(tls_runtime_worker) { tls_runtime_worker = true; }
    ~RuntimeWorkerScope() { tls_runtime_worker = previous_; }
    RuntimeWorkerScope(const RuntimeWorkerScope&) = delete;
    RuntimeWorkerScope& operator=(const RuntimeWorkerScope&) = delete;

private:
    bool previous_;
};

}  // namespace orvan::ffi
