// The batch splitter: every point in exactly one chunk, chunk edges on the grain, the first
// failure in point order, and small batches left on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/parallel.hpp"

namespace pelumbra::core {
namespace {

struct Case {
    std::size_t m;
    double ns_per_point;
    std::size_t grain;
};

class SplitBatch : public testing::TestWithParam<Case> {};

TEST_P(SplitBatch, CoversEveryPointOnceOnGrainEdges) {
    const Case c = GetParam();
    std::vector<std::atomic<int>> seen(c.m);
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    const Status status = split_batch(c.m, c.ns_per_point, c.grain, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t i = begin; i < end; ++i) {
            seen[i].fetch_add(1);
        }
        const std::lock_guard<std::mutex> guard(lock);
        chunks.emplace_back(begin, end);
        return {};
    });
    ASSERT_TRUE(status.has_value());
    for (std::size_t i = 0; i < c.m; ++i) {
        ASSERT_EQ(seen[i].load(), 1) << i;
    }
    for (const auto& [begin, end] : chunks) {
        EXPECT_EQ(begin % c.grain, 0u);
        EXPECT_TRUE(end == c.m || end % c.grain == 0) << end;
    }
    const bool worth = static_cast<double>(c.m) * c.ns_per_point >= parallel_threshold_ns;
    if (!worth || usable_cpus() == 1) {
        EXPECT_EQ(chunks.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SplitBatch,
                         testing::Values(Case{0, 1.0, 1}, Case{1, 1e7, 1}, Case{3, 1e9, 1024},
                                         Case{100, 1.0, 1}, Case{100000, 100.0, 1},
                                         Case{100001, 100.0, 1024}, Case{4097, 1e6, 1024},
                                         Case{1000000, 5.0, 32}));

TEST(SplitBatch, ReportsTheFirstFailureInPointOrder) {
    // Every chunk from the one holding point 700000 on fails with its own begin; the message
    // must be the lowest, whichever thread finishes first.
    const std::size_t m = 2000000;
    const Status status = split_batch(m, 100.0, 1, [](std::size_t begin, std::size_t end) -> Status {
        if (end > 700000) {
            return std::unexpected("chunk at " + std::to_string(std::max<std::size_t>(begin, 700000)));
        }
        return {};
    });
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "chunk at 700000");
}

TEST(SplitBatch, UsesMoreThanOneThreadWhenTheWorkIsLarge) {
    if (usable_cpus() < 2) {
        GTEST_SKIP() << "one usable CPU";
    }
    std::mutex lock;
    std::vector<std::thread::id> ids;
    ASSERT_TRUE(split_batch(1000000, 100.0, 1, [&](std::size_t, std::size_t) -> Status {
                    const std::lock_guard<std::mutex> guard(lock);
                    ids.push_back(std::this_thread::get_id());
                    return {};
                }).has_value());
    ASSERT_GE(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace pelumbra::core
