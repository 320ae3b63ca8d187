// A small pool of worker threads for detached background work (post-write
// signature fills, start-up sweeps). The engine owns one; work spawned on it
// holds its own shared references to whatever it touches.
//
// Shutting down drops work that has not started yet and waits for work that
// is running, so no task outlives the pool's owner while touching its stores.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvan {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads = 2) {
        if (threads == 0) threads = 1;
        workers_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    }
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool() { shutdown(); }

    // Queues `task`; returns false (and drops it) once the pool is shutting down.
    bool spawn(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return false;
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }

    // Blocks until every queued and running task has finished (tests use it to
    // wait for background effects deterministically).
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mu_);
        idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
    }

    // Drops queued tasks, waits for running ones, joins the workers. Idempotent.
    void shutdown() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_ && workers_.empty()) return;
            stopping_ = true;
            dropped.swap(queue_);
        }
        cv_.notify_all();
        for (auto& w : workers_) {
            if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
            else if (w.joinable()) w.detach();
        }
        workers_.clear();
        idle_cv_.notify_all();
        // `dropped` releases its captured references here, outside the lock.
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                task = std::move(queue_.front());
                queue_.pop_front();
                ++running_;
            }
            try {
                task();
            } catch (...) {
                // Background work reports its own failures through events; an
                // escaping exception must not take the worker down.
            }
            task = nullptr;
            {
                std::lock_guard<std::mutex> lock(mu_);
                --running_;
            }
            idle_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace orvan
