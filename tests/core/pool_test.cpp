/*
 * Runs batches of indexed tasks on a thread pool and checks how items are divided into aligned
 * parts. The counters and output slots are read as soon as run returns, so the tests depend on it
 * waiting for the whole batch, even when a task throws.
 */
#include "pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovrel {
namespace {

TEST(Pool, RunsEveryTaskOnceForEveryPoolSize) {
    for (std::size_t threads : {1u, 2u, 3u, 7u}) {
        Pool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (std::size_t n : {0u, 1u, 2u, 5u, 100u}) {
            // One atomic counter per task tells a skipped index (0) from a repeated one (2 or
            // more).
            std::vector<std::atomic<int>> hits(n);
            pool.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << threads << " threads, task " << i;
        }
    }
}

TEST(Pool, RethrowsATaskFailureAfterTheOtherTasksAndStaysUsable) {
    Pool pool(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(8,
                          [&](std::size_t i) {
                              ran.fetch_add(1);
                              // The count comes before the throw, so the failing task is part of
                              // the expected 8.
                              if (i == 2) throw std::runtime_error("task 2");
                          }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);
    std::atomic<int> again{0};
    pool.run(4, [&](std::size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 4);
}

TEST(Pool, WorkFromInsideATaskOrFromSeveralCallersRunsOnTheCaller) {
    // A pool busy with one caller's tasks runs a second caller's on that
    // caller's own thread: neither a nested run nor two callers wait forever.
    Pool pool(2);
    std::atomic<int> inner{0};
    pool.run(2, [&](std::size_t) { pool.run(3, [&](std::size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 6);

    std::vector<long> sums(4, 0);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < sums.size(); ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 50; ++round) {
                std::vector<long> part(5, 0);
                // Tasks write to separate elements of a vector that belongs to this caller's
                // round, so they need no lock.
                pool.run(5, [&](std::size_t i) { part[i] = static_cast<long>(i + c); });
                for (long v : part) sums[c] += v;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    // One round adds i + c for i from 0 to 4, which is 10 + 5c; caller 3 thus ends at 50 * 25 =
    // 1250.
    for (std::size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 50 * (10 + 5 * static_cast<long>(c)));
}

TEST(PoolSplit, RangesCoverEveryItemOnceWithAlignedStarts) {
    struct Case {
        std::size_t n, parts, align;
    };
    for (const Case& c : {Case{0, 3, 1}, Case{1, 2, 8}, Case{10, 3, 1}, Case{61, 7, 8}, Case{64, 2, 8},
                          Case{1661, 2, 4}, Case{5, 7, 1}}) {
        const Split s{c.n, c.parts, c.align};
        EXPECT_EQ(s.at(0), 0u);
        EXPECT_EQ(s.at(c.parts), c.n);
        for (std::size_t p = 0; p < c.parts; ++p) {
            EXPECT_LE(s.at(p), s.at(p + 1));
            // Empty parts may start at n itself, which need not be a multiple of align, as with 61
            // and 8.
            if (s.at(p) < c.n) {
                EXPECT_EQ(s.at(p) % c.align, 0u) << c.n << "/" << c.parts << " part " << p;
            }
        }
    }
    Pool two(2);
    EXPECT_EQ(parts_for(nullptr, 1000, 1), 1u);
    EXPECT_EQ(parts_for(&two, 1000, 1), 2u);
    EXPECT_EQ(parts_for(&two, 15, 8), 1u);
}

}  // namespace
}  // namespace tovrel
