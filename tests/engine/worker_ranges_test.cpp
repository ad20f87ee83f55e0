// Blocks of steps handed to the workers of a phase as they come free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "worker_ranges.h"

namespace tarvex_test {
namespace {

using Block = std::pair<std::size_t, std::size_t>;

// All blocks that `threads` threads take from one StepBlocks at once, sorted.
std::vector<Block> takeAll(tarvex::StepBlocks& blocks, unsigned threads) {
    std::vector<Block> taken;
    std::mutex mutex;
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k)
        pool.emplace_back([&] {
            std::size_t t0 = 0, t1 = 0;
            while (blocks.next(t0, t1)) {
                std::lock_guard<std::mutex> lock(mutex);
                taken.emplace_back(t0, t1);
            }
        });
    for (std::thread& thread : pool) thread.join();
    std::sort(taken.begin(), taken.end());
    return taken;
}

// Every step is taken once, in blocks of at most `most` and of a multiple
// of `fewest` (but the one that ends the range), whatever the number of
// threads taking them; one worker takes blocks of `most`.
TEST(StepBlocks, EveryStepOnceInBlocksWithinTheBounds) {
    struct Case {
        std::size_t begin, end;
        unsigned workers;
        std::size_t fewest, most;
    };
    const Case cases[] = {{0, 2000, 8, 6, 48}, {5, 6, 8, 6, 48}, {3, 100, 1, 6, 16}, {0, 0, 4, 1, 8},
                          {10, 1000, 15, 4, 64}, {0, 37, 2, 12, 12}, {0, 500, 3, 1, 1},
                          {0, 1000, 4, 6, 16}};
    for (const Case& c : cases)
        for (const unsigned threads : {1u, 4u, 16u}) {
            SCOPED_TRACE("[" + std::to_string(c.begin) + ", " + std::to_string(c.end) + "), " +
                         std::to_string(c.workers) + " workers, " + std::to_string(threads) + " threads");
            tarvex::StepBlocks blocks(c.begin, c.end, c.workers, c.fewest, c.most);
            const std::vector<Block> taken = takeAll(blocks, threads);
            std::size_t next = c.begin;
            for (const Block& b : taken) {
                EXPECT_EQ(b.first, next);
                EXPECT_LT(b.first, b.second);
                EXPECT_LE(b.second - b.first, c.most);
                const std::size_t fewest = c.workers == 1 ? c.most : c.fewest;
                if (b.second != c.end) {
                    EXPECT_GE(b.second - b.first, fewest);
                    EXPECT_EQ((b.second - b.first) % fewest, 0u);
                }
                next = b.second;
            }
            EXPECT_EQ(next, c.end);
            std::size_t t0 = 0, t1 = 0;
            EXPECT_FALSE(blocks.next(t0, t1));
        }
}

// Blocks shrink towards the end of the range, so that workers finish
// together: the first is as large as allowed, the last as small.
TEST(StepBlocks, BlocksShrinkTowardsTheEnd) {
    tarvex::StepBlocks blocks(0, 2000, 8, 6, 48);
    const std::vector<Block> taken = takeAll(blocks, 1);
    ASSERT_GE(taken.size(), 3u);
    EXPECT_EQ(taken.front().second - taken.front().first, 48u);
    EXPECT_EQ(taken[taken.size() - 2].second - taken[taken.size() - 2].first, 6u);
    for (std::size_t k = 1; k < taken.size(); ++k)
        EXPECT_LE(taken[k].second - taken[k].first, taken[k - 1].second - taken[k - 1].first);
}

}  // namespace
}  // namespace tarvex_test
