// Fork-join helper for the per-trace and per-component work of one batch
// (signature checks, content hashes, re-signing): the work is split into
// contiguous chunks run on short-lived threads, and the first failure in
// index order is rethrown, so callers see the same error a sequential loop
// would have met first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace orvan::pipeline {

// Threads used by one call at most (the machine is shared with the host and
// the database).
inline constexpr std::size_t kMaxWorkThreads = 4;

// Runs fn(begin, end) over [0, n) in chunks of at least `min_chunk` items.
template <class F>
void parallel_chunks(std::size_t n, std::size_t min_chunk, F&& fn) {
    std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    std::size_t threads = std::min({kMaxWorkThreads, hw, min_chunk ? n / min_chunk : n});
    if (threads <= 1) {
        fn(std::size_t{0}, n);
        return;
    }
    const std::size_t per = (n + threads - 1) / threads;
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    auto run = [&](std::size_t t) {
        const std::size_t b = t * per, e = std::min(n, b + per);
        try {
            if (b < e) fn(b, e);
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(run, t);
        } catch (const std::system_error&) {
            run(t);  // no thread to spare: do this chunk here
        }
    }
    run(0);
    for (auto& w : workers) w.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace orvan::pipeline
