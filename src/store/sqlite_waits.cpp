#include "store/sqlite_waits.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace orvan::store {

bool SqliteBusyWait::stop() {
    if (!ended_ && interrupted_ && *interrupted_ && (*interrupted_)()) ended_ = true;
    return ended_;
}

int SqliteBusyWait::busy(void* self, int count) {
    auto* w = static_cast<SqliteBusyWait*>(self);
    // Each call counts the time since the one before it (its pause, however
    // short a signal cut it, and SQLite's try after it).
    const Clock::time_point now = Clock::now();
    if (count > 0) w->left_ -= now - w->last_;
    w->last_ = now;
    if (w->ended_ || w->left_ <= Clock::duration::zero() || now >= w->deadline_) return 0;
    const Clock::duration pause = std::chrono::milliseconds(count < 6 ? 1 << count : 50);
    std::this_thread::sleep_for(std::min({pause, w->left_, w->deadline_ - now}));
    return w->stop() ? 0 : 1;
}

bool SqliteConnectionLock::lock_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!held_ && (queue_.empty() || !queue_.front()->owed)) {
        held_ = true;
        return true;
    }
    const auto me = std::make_shared<Waiter>();
    me->owed_from = Clock::now() + kSqliteLockTurnAfter;
    queue_.push_back(me);
    for (;;) {
        if (me->granted) return true;  // handed over by unlock(), held_ still set
        const bool first = queue_.front() == me;
        if (first && !held_) {
            queue_.pop_front();
            held_ = true;
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            // Out of the queue; the threads behind move up.
            queue_.erase(std::find(queue_.begin(), queue_.end(), me));
            if (!held_ && !queue_.empty()) queue_.front()->cv.notify_one();
            return false;
        }
        if (first && now >= me->owed_from) me->owed = true;
        // Woken by a release, else when it is owed the lock, else at the
        // deadline.
        me->cv.wait_until(lock, !me->owed && first ? std::min(deadline, me->owed_from) : deadline);
        if (!me->owed && queue_.front() == me && Clock::now() >= me->owed_from) me->owed = true;
    }
}

void SqliteConnectionLock::unlock() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    const std::shared_ptr<Waiter>& first = queue_.front();
    if (first->owed) {
        const std::shared_ptr<Waiter> next = first;
        queue_.pop_front();
        next->granted = true;
        next->cv.notify_one();
        return;
    }
    held_ = false;
    first->cv.notify_one();
}

namespace {
// When the calling thread's engine call began (see SqliteCallWaits).
thread_local std::optional<SqliteBusyWait::Clock::time_point> t_call_began;
}  // namespace

SqliteCallWaits::SqliteCallWaits() noexcept
    : outer_(std::exchange(t_call_began, SqliteBusyWait::Clock::now())) {}

SqliteCallWaits::~SqliteCallWaits() { t_call_began = outer_; }

std::optional<SqliteBusyWait::Clock::time_point> SqliteCallWaits::began() noexcept { return t_call_began; }

}  // namespace orvan::store
