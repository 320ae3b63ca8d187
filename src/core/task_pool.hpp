// A small pool of worker threads for detached background work (post-write
// signature fills, start-up sweeps). The engine owns one; work spawned on it
// holds its own shared references to whatever it touches.
//
// Shutting down drops work that has not started yet and waits for work that
// is running, so no task outlives the pool's owner while touching its stores.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvan {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads = 2) : state_(std::make_shared<State>()), pid_(::getpid()) {
        if (threads == 0) threads = 1;
        workers_.reserve(threads);
        // Each worker shares the queue state, so a worker that ends up
        // destroying the pool itself (its task dropped the last owner) can
        // still finish its loop safely after detaching.
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([st = state_] { run(*st); });
    }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool() { shutdown(); }

    // Queues `task`; returns false (and drops it) once the pool is shutting down.
    bool spawn(std::function<void()> task) {
        if (::getpid() != pid_) return false;  // no worker here to run it
        State& st = *state_;
        {
            std::lock_guard<std::mutex> lock(st.mu);
            if (st.stopping) return false;
            st.queue.push_back(std::move(task));
        }
        st.cv.notify_one();
        return true;
    }

    // Blocks until every queued and running task has finished (tests use it to
    // wait for background effects deterministically).
    void wait_idle() {
        State& st = *state_;
        std::unique_lock<std::mutex> lock(st.mu);
        st.idle_cv.wait(lock, [&st] { return st.queue.empty() && st.running == 0; });
    }

    // Drops queued tasks, waits for running ones, joins the workers. Idempotent.
    // Called from one of the pool's own workers, that worker is detached
    // instead of joined and finishes its current task on its own.
    void shutdown() {
        if (::getpid() != pid_) {
            // A forked child has none of the workers, and its copy of the
            // queue's mutex may have been held by one of them: the pool is
            // left as it is, never to run anything in this process.
            static_cast<void>(new std::vector<std::thread>(std::move(workers_)));
            return;
        }
        State& st = *state_;
        std::deque<std::function<void()>> dropped;
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(st.mu);
            st.stopping = true;
            dropped.swap(st.queue);
            workers.swap(workers_);
        }
        st.cv.notify_all();
        for (auto& w : workers) {
            if (w.get_id() == std::this_thread::get_id()) w.detach();
            else if (w.joinable()) w.join();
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

    static void run(State& st) {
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

    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
    const pid_t pid_;
};

}  // namespace orvan
