// Fork-join helper for the per-trace and per-component work of one batch
// (signature checks, content hashes, re-signing): the work is split into
// contiguous chunks that the calling thread and the workers of one
// process-wide pool take in turn, and the first failure in index order is
// rethrown, so callers see the same error a sequential loop would have met
// first.
//
// The pool is started on first use with one worker fewer than the machine
// has hardware threads (the caller is the last one) and lives until the
// process ends. The caller always works through the chunks itself as well,
// so a call completes even when every worker is busy with other calls (or,
// after a fork, when the pool has no threads at all).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace orvan::pipeline {

namespace detail {

// Runs `task` on one of the pool's workers, eventually. Returns false when
// there is no worker to run it (the caller then does the work itself).
bool post_to_workers(std::function<void()> task);
// Number of workers (0 on a machine with one hardware thread).
std::size_t worker_count();

// The shared state of one parallel_chunks call; helpers hold it by shared
// pointer, so a helper that starts after the call returned finds no chunk
// left and touches nothing else.
struct ChunkRun {
    std::size_t n = 0;
    std::size_t chunk = 1;
    std::size_t chunks = 0;
    std::function<void(std::size_t, std::size_t)> fn;
    std::vector<std::exception_ptr> errors;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};

    // Takes and runs chunks until none is left.
    void work() {
        for (;;) {
            const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            const std::size_t b = c * chunk, e = std::min(n, b + chunk);
            try {
                fn(b, e);
            } catch (...) {
                errors[c] = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) done.notify_all();
        }
    }
};

}  // namespace detail

// Runs fn(begin, end) over [0, n), each thread taking at least `min_chunk`
// items in all.
template <class F>
void parallel_chunks(std::size_t n, std::size_t min_chunk, F&& fn) {
    const std::size_t workers = detail::worker_count();
    const std::size_t threads = std::min(workers + 1, std::max<std::size_t>(1, min_chunk ? n / min_chunk : n));
    if (threads <= 1) {
        if (n) fn(std::size_t{0}, n);
        return;
    }
    // A few chunks per thread even out threads that start late or run slow.
    auto run = std::make_shared<detail::ChunkRun>();
    run->n = n;
    run->chunks = std::min(n, threads * 4);
    run->chunk = (n + run->chunks - 1) / run->chunks;
    run->chunks = (n + run->chunk - 1) / run->chunk;
    run->fn = [&fn](std::size_t b, std::size_t e) { fn(b, e); };
    run->errors.resize(run->chunks);
    for (std::size_t t = 1; t < threads; ++t)
        if (!detail::post_to_workers([run] { run->work(); })) break;
    run->work();
    for (std::size_t d = run->done.load(std::memory_order_acquire); d < run->chunks;
         d = run->done.load(std::memory_order_acquire))
        run->done.wait(d, std::memory_order_acquire);
    for (auto& e : run->errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace orvan::pipeline
