// The fork-join helper of the pipeline: every item exactly once, the first
// failure in index order, and many callers at once sharing the workers.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/parallel.hpp"

namespace orvan::pipeline {
namespace {

TEST(ParallelChunks, EveryItemOnceForAnySizeAndChunk) {
    for (std::size_t n : {0u, 1u, 7u, 63u, 64u, 65u, 1000u, 4099u}) {
        for (std::size_t min_chunk : {0u, 1u, 8u, 64u}) {
            std::vector<std::atomic<int>> seen(n);
            parallel_chunks(n, min_chunk, [&](std::size_t b, std::size_t e) {
                ASSERT_LE(b, e);
                ASSERT_LE(e, n);
                for (std::size_t i = b; i < e; ++i) seen[i].fetch_add(1);
            });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " " << min_chunk << " " << i;
        }
    }
}

TEST(ParallelChunks, FirstFailureInIndexOrderWins) {
    // Items 700, 300 and 2999 fail; whichever thread meets its failure first,
    // the caller sees item 300's, as a sequential loop would.
    for (int round = 0; round < 20; ++round) {
        try {
            parallel_chunks(3000, 8, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i)
                    if (i == 700 || i == 300 || i == 2999) throw std::runtime_error(std::to_string(i));
            });
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "300");
        }
    }
}

TEST(ParallelChunks, ManyCallersAtOnceAllComplete) {
    // Four times as many callers as the machine has threads, each with its
    // own work and one failing caller in eight: none waits on another's work.
    const unsigned callers = 4 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<long> sums(callers, 0);
    std::vector<std::string> errors(callers);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int round = 0; round < 25; ++round) {
                std::vector<long> part(500, 0);
                try {
                    parallel_chunks(500, 16, [&](std::size_t b, std::size_t e) {
                        for (std::size_t i = b; i < e; ++i) {
                            if (c % 8 == 7 && i == 123) throw std::runtime_error("caller " + std::to_string(c));
                            part[i] = static_cast<long>(i);
                        }
                    });
                    for (long v : part) sums[c] += v;
                } catch (const std::runtime_error& e) {
                    errors[c] = e.what();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (unsigned c = 0; c < callers; ++c) {
        if (c % 8 == 7) {
            EXPECT_EQ(errors[c], "caller " + std::to_string(c));
            EXPECT_EQ(sums[c], 0);
        } else {
            EXPECT_EQ(errors[c], "");
            EXPECT_EQ(sums[c], 25L * (499L * 500L / 2));
        }
    }
}

}  // namespace
}  // namespace orvan::pipeline
