#include "pipeline/parallel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/never_destroyed.hpp"
#include "core/per_process.hpp"

namespace orvan::pipeline::detail {

namespace {

// The process-wide workers. Never destroyed: the threads wait for work until
// the process ends, so no exit-time destructor races a batch still running.
class Workers {
public:
    Workers() : process_(this_process()) {
        const std::size_t hw = std::max<unsigned>(1, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i + 1 < hw; ++i) {
            try {
                std::thread([this] { loop(); }).detach();
                ++count_;
            } catch (const std::system_error&) {
                break;  // fewer workers; callers do the rest themselves
            }
        }
    }

    std::size_t count() const { return this_process() == process_ ? count_ : 0; }

    bool post(std::function<void()> task) {
        // A forked child has none of the parent's threads (and perhaps a
        // mutex taken by one of them): it works alone.
        if (count_ == 0 || this_process() != process_) return false;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();  // ChunkRun::work catches what its chunks throw
        }
    }

    const ProcessGeneration process_;  // the process whose threads they are (see this_process)
    std::size_t count_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

Workers& workers() {
    static NeverDestroyed<Workers> w;
    return *w;
}

}  // namespace

bool post_to_workers(std::function<void()> task) { return workers().post(std::move(task)); }

std::size_t worker_count() { return workers().count(); }

}  // namespace orvan::pipeline::detail
