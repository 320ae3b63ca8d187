// A small pool of worker threads for detached background work (post-write
// signature fills, start-up sweeps). The engine owns one; work spawned on it
// holds its own shared references to whatever it touches.
//
// Shutting down drops work that has not started yet and waits for work that
// is running, for a bounded time (see stop_wait.hpp): a task still running
// then is left to finish on its own thread, holding its own references.
//
// The workers belong to the process that started them. A forked child has
// none of its parent's threads (and may find the queue's lock held by one of
// them): its first spawn starts workers of its own, so its work runs as the
// parent's does. A pool shut down before the fork stays shut down in the
// child.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/per_process.hpp"
#include "core/stop_wait.hpp"

namespace orvan {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads = 2) : threads_(threads == 0 ? 1 : threads) {
        std::lock_guard<std::mutex> lock(workers_.get().state->mu);
        workers_.get().start(threads_);
    }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool() { shutdown(); }

    // Queues `task`; returns false (and drops it) once the pool is shutting
    // down, or when this process can start none of its workers.
    bool spawn(std::function<void()> task) {
        if (closed_.load(std::memory_order_acquire)) return false;
        Workers& w = workers_.get();
        State& st = *w.state;
        {
            std::lock_guard<std::mutex> lock(st.mu);
            if (st.stopping) return false;
            if (w.threads.empty() && w.start(threads_) == 0) return false;
            st.queue.push_back(std::move(task));
        }
        st.cv.notify_one();
        return true;
    }

    // Blocks until every queued and running task of this process has
    // finished (tests use it to wait for background effects deterministically).
    void wait_idle() {
        State& st = *workers_.get().state;
        std::unique_lock<std::mutex> lock(st.mu);
        st.idle_cv.wait(lock, [&st] { return st.queue.empty() && st.running == 0; });
    }

    // Whether the pool that runs the calling thread's task is shutting down
    // (false off the pool's threads): long work stops early on it.
    static bool stopping() {
        State* st = t_state;
        if (st == nullptr) return false;
        std::lock_guard<std::mutex> lock(st->mu);
        return st->stopping;
    }

    // Drops queued tasks, waits until `until` for running ones, joins the
    // workers of this process once they are done, and detaches them when a
    // task still runs at `until`. Idempotent. Called from one of the pool's
    // own workers, that worker is detached instead of joined and finishes
    // its current task on its own. A child forked later finds the pool shut
    // down.
    void shutdown() { shutdown(stop_wait_deadline()); }
    void shutdown(std::chrono::steady_clock::time_point until) {
        closed_.store(true, std::memory_order_release);
        Workers* w = workers_.peek();
        if (w == nullptr) return;  // never used in this process
        State& st = *w->state;
        std::deque<std::function<void()>> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(st.mu);
            st.stopping = true;
            dropped.swap(st.queue);
            threads.swap(w->threads);
        }
        st.cv.notify_all();
        bool done = true;
        if (!threads.empty()) {
            const std::size_t own = t_state == &st ? 1 : 0;  // the calling worker's own task
            std::unique_lock<std::mutex> lock(st.mu);
            done = st.idle_cv.wait_until(lock, until, [&st, own] { return st.running <= own; });
        }
        for (auto& t : threads) {
            if (t.get_id() == std::this_thread::get_id() || !done) t.detach();
            else if (t.joinable()) t.join();
        }
        st.idle_cv.notify_all();
        // `dropped` releases its captured references here, outside the lock.
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::condition_variable idle_cv;
        std::deque<std::function<void()>> queue;
        std::size_t running = 0;
        bool stopping = false;
    };

    // The workers of one process. Each worker shares the queue state, so a
    // worker that ends up destroying the pool itself (its task dropped the
    // last owner) can still finish its loop safely after detaching.
    struct Workers {
        std::shared_ptr<State> state = std::make_shared<State>();
        std::vector<std::thread> threads;

        // Starts up to `n` workers (under state->mu); returns how many run.
        std::size_t start(std::size_t n) {
            for (std::size_t i = threads.size(); i < n; ++i) {
                try {
                    threads.emplace_back([st = state] { run(*st); });
                } catch (const std::system_error&) {
                    break;  // fewer workers
                }
            }
            return threads.size();
        }
    };

    static void run(State& st) {
        t_state = &st;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(st.mu);
                st.cv.wait(lock, [&st] { return st.stopping || !st.queue.empty(); });
                if (st.stopping) return;
                task = std::move(st.queue.front());
                st.queue.pop_front();
                ++st.running;
            }
            try {
                task();
            } catch (...) {
                // Background work reports its own failures through events; an
                // escaping exception must not take the worker down.
            }
            task = nullptr;
            {
                std::lock_guard<std::mutex> lock(st.mu);
                --st.running;
            }
            st.idle_cv.notify_all();
        }
    }

    // The queue state of the pool whose worker the calling thread is.
    static inline thread_local State* t_state = nullptr;

    const std::size_t threads_;
    std::atomic<bool> closed_{false};
    // A child's instance is made on its first use there; the parent's is
    // left in the child as the fork found it (see PerProcess).
    PerProcess<Workers> workers_;
};

}  // namespace orvan
