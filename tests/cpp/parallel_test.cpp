// The batch splitter: every point in exactly one chunk, chunk edges on the grain, the first
// failure in point order, and small batches left on the calling thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <mutex>
#include <new>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/chebyshev_core.hpp"
#include "core/hermite_core.hpp"
#include "core/lagrange_core.hpp"
#include "core/least_squares_core.hpp"
#include "core/newton_core.hpp"
#include "core/parallel.hpp"
#include "core/rbf_core.hpp"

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
    const Status status = split_batch(c.m, c.ns_per_point, c.grain,
                                      [&](std::size_t begin, std::size_t end) -> Status {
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
    const Status status =
        split_batch(m, 100.0, 1, [](std::size_t begin, std::size_t end) -> Status {
            if (end > 700000) {
                return std::unexpected("chunk at " +
                                       std::to_string(std::max<std::size_t>(begin, 700000)));
            }
            return {};
        });
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "chunk at 700000");
}

// What a chunk throws, on whatever thread it ran, reaches the caller as itself (an
// allocation failure stays one, for the faces to map as they map it on the caller's
// thread), unless a chunk earlier in point order failed first.
struct ThrowCase {
    const char* name;
    std::size_t failing_from;   // chunks from the one holding this point on return a failure
    std::size_t throwing_from;  // and from this one on throw std::bad_alloc
    bool throws;                // what the caller sees
};

class SplitBatchThrow : public testing::TestWithParam<ThrowCase> {};

TEST_P(SplitBatchThrow, ReachesTheCallerAsIsInPointOrder) {
    const ThrowCase c = GetParam();
    const std::size_t m = 2000000;
    const auto run = [&] {
        return split_batch(m, 100.0, 1, [&](std::size_t, std::size_t end) -> Status {
            if (end > c.throwing_from) {
                throw std::bad_alloc();
            }
            if (end > c.failing_from) {
                return std::unexpected(std::string("failed"));
            }
            return {};
        });
    };
    if (c.throws) {
        EXPECT_THROW((void)run(), std::bad_alloc);
    } else {
        Status status;
        EXPECT_NO_THROW(status = run());
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), "failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, SplitBatchThrow,
                         testing::Values(ThrowCase{"LastChunkThrows", 2000000, 1999999, true},
                                         ThrowCase{"EveryChunkThrows", 2000000, 0, true},
                                         ThrowCase{"FirstChunkThrowsLaterFail", 1999999, 0, true},
                                         ThrowCase{"FirstChunkFailsLaterThrow", 0, 1999999, false}),
                         [](const testing::TestParamInfo<ThrowCase>& info) {
                             return std::string(info.param.name);
                         });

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

// ---- the cores' batches -------------------------------------------------------------------

// A batch and the single evaluation it must match, for one core and one derivative order.
struct Subject {
    std::function<Result<double>(double)> single;
    std::function<Status(std::span<const double>, std::span<double>)> many;
    double lo;  // the data's range: queries reach a tenth beyond it unless `checked`
    double hi;
    bool checked;  // points outside [lo, hi] fail
};

// Every batch must be large enough to be split: `points` times the core's per-point
// estimate is at least four times parallel_threshold_ns (so two or more threads). Every
// batch has the bits one thread gives it; most also have single evaluation's (`single`),
// but the Gaussian RBF's batches (a vector exponential, or a recurrence on a uniform grid)
// may differ from it in the last bits.
struct CoreBatch {
    const char* name;
    std::size_t points;
    bool single;
    std::function<Subject()> make;
};

std::vector<double> spread(std::size_t n, double lo, double hi) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
    }
    return x;
}

std::vector<double> wavy(const std::vector<double>& x) {
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = std::sin(3.0 * x[i]) + 0.25 * std::cos(7.0 * x[i]);
    }
    return y;
}

template <class Core>
Subject subject_of(std::shared_ptr<Core> core, std::size_t order, double lo, double hi,
                   bool checked = false) {
    return Subject{[core, order](double t) { return core->derivative_single(t, order); },
                   [core, order](std::span<const double> q, std::span<double> o) {
                       return core->fill_derivative_many(q, order, o);
                   },
                   lo, hi, checked};
}

Subject lagrange(std::size_t order) {
    auto core = std::make_shared<LagrangeCore>();
    std::vector<double> x(40);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = std::cos(std::numbers::pi * (2.0 * static_cast<double>(i) + 1.0) / 80.0);
    }
    EXPECT_TRUE(core->fit(x, wavy(x)));
    return subject_of(core, order, -1.0, 1.0);
}

Subject newton(std::size_t order) {
    auto core = std::make_shared<NewtonCore>();
    const std::vector<double> x = spread(30, -1.0, 1.0);
    EXPECT_TRUE(core->fit(x, wavy(x)));
    return subject_of(core, order, -1.0, 1.0);
}

Subject hermite(std::size_t order) {
    auto core = std::make_shared<HermiteCore>();
    const std::vector<double> x = spread(15, -1.0, 1.0);
    std::vector<double> dy(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        dy[i] = 3.0 * std::cos(3.0 * x[i]);
    }
    EXPECT_TRUE(core->fit(x, wavy(x), dy));
    return subject_of(core, order, -1.0, 1.0);
}

Subject chebyshev(std::size_t order, bool clenshaw, double lo = -2.0, double hi = 3.0) {
    Result<ChebyshevCore> made = ChebyshevCore::create(64, lo, hi, clenshaw);
    EXPECT_TRUE(made);
    auto core = std::make_shared<ChebyshevCore>(std::move(*made));
    const std::vector<double> nodes(core->nodes().begin(), core->nodes().end());
    EXPECT_TRUE(core->fit(wavy(nodes)));
    return subject_of(core, order, lo, hi, true);
}

Subject least_squares(std::size_t order, double shift) {
    auto core = std::make_shared<LeastSquaresCore>(5);
    std::vector<double> x = spread(200, shift - 1.0, shift + 1.0);
    std::vector<double> y = wavy(x);
    EXPECT_TRUE(core->fit(std::move(x), std::move(y)));
    return subject_of(core, order, shift - 1.0, shift + 1.0);
}

// Knots 0..n-1, jittered (the Gaussian's block path) or exact (its grid path).
Subject rbf(RBFKernel kernel, double epsilon, bool jitter, std::size_t order) {
    auto core = std::make_shared<RBFCore>(kernel, epsilon);
    std::vector<double> x(300);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(i) + (jitter ? 0.3 * std::sin(static_cast<double>(i * i)) : 0.0);
    }
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = std::sin(x[i] / 25.0);
    }
    EXPECT_TRUE(core->fit(x, std::move(y)));
    if (jitter == false && kernel == RBFKernel::Gaussian) {
        EXPECT_TRUE(core->grid_path());
    }
    return subject_of(core, order, x.front(), x.back());
}

// Pins the calling thread (the one usable_cpus() asks about) to one CPU while it lives, so
// that a batch runs as one thread runs it.
class OneCpu {
public:
    OneCpu() {
        CPU_ZERO(&saved_);
        EXPECT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        EXPECT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        EXPECT_EQ(usable_cpus(), 1u);
    }
    ~OneCpu() { sched_setaffinity(0, sizeof(saved_), &saved_); }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
    cpu_set_t saved_;
};

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The queries: spread over the range (a tenth beyond it where the core extrapolates) in a
// scrambled order, the ends and the knots' neighbourhood included, with a NaN now and then.
std::vector<double> queries_for(const Subject& s, std::size_t m) {
    const double pad = s.checked ? 0.0 : 0.1 * (s.hi - s.lo);
    const double lo = s.lo - pad;
    const double hi = s.hi + pad;
    std::vector<double> q(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double u = static_cast<double>((i * 7919) % m) / static_cast<double>(m - 1);
        q[i] = lo + (hi - lo) * u;
        if (i % 997 == 5) {
            q[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    q[1] = lo;
    q[m - 2] = hi;
    return q;
}

// What one thread leaves: the status and every entry of out (a failure may stop early and
// leave the rest as it was).
struct Outcome {
    Status status;
    std::vector<double> out;
};

Outcome run(const Subject& s, const std::vector<double>& q, bool in_place) {
    Outcome r;
    r.out = in_place ? q : std::vector<double>(q.size(), -7.0);
    r.status =
        s.many(in_place ? std::span<const double>(r.out) : std::span<const double>(q), r.out);
    return r;
}

void expect_same(const Outcome& got, const Outcome& one) {
    ASSERT_EQ(got.status.has_value(), one.status.has_value());
    if (!got.status) {
        EXPECT_EQ(got.status.error(), one.status.error());
    }
    ASSERT_EQ(got.out.size(), one.out.size());
    for (std::size_t i = 0; i < got.out.size(); ++i) {
        ASSERT_EQ(bits(got.out[i]), bits(one.out[i])) << "point " << i;
    }
}

class CoreBatches : public testing::TestWithParam<CoreBatch> {};

TEST_P(CoreBatches, GiveOneThreadsBitsAndFailures) {
    const CoreBatch c = GetParam();
    const Subject s = c.make();
    std::vector<double> q = queries_for(s, c.points);
    Outcome one;
    {
        const OneCpu pinned;
        one = run(s, q, false);
    }
    ASSERT_TRUE(one.status) << one.status.error();
    for (const bool in_place : {false, true}) {
        const Outcome all = run(s, q, in_place);
        expect_same(all, one);
        for (std::size_t i = 0; c.single && i < q.size(); ++i) {
            const Result<double> single = s.single(q[i]);
            ASSERT_TRUE(single) << single.error();
            ASSERT_EQ(bits(all.out[i]), bits(*single)) << "point " << i << " at " << q[i];
        }
    }
    if (!s.checked) {
        return;
    }
    // Points outside the interval, the first in an early chunk: the failure is the first
    // point's, and the results before it (and the untouched rest, which later chunks must
    // not have written) are what one thread leaves.
    q[q.size() * 3 / 10] = s.hi + 1.0;
    q[q.size() * 9 / 10] = s.lo - 1.0;
    for (const bool in_place : {false, true}) {
        Outcome failed;
        {
            const OneCpu pinned;
            failed = run(s, q, in_place);
        }
        ASSERT_FALSE(failed.status);
        EXPECT_EQ(failed.status.error(), s.single(s.hi + 1.0).error());
        expect_same(run(s, q, in_place), failed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cores, CoreBatches,
    testing::Values(
        CoreBatch{"Lagrange", 100037, true, [] { return lagrange(0); }},
        CoreBatch{"LagrangeSlope", 100037, true, [] { return lagrange(1); }},
        CoreBatch{"LagrangeSecond", 100037, true, [] { return lagrange(2); }},
        CoreBatch{"Newton", 700005, true, [] { return newton(0); }},
        CoreBatch{"NewtonSlope", 700005, true, [] { return newton(1); }},
        CoreBatch{"Hermite", 700003, true, [] { return hermite(0); }},
        CoreBatch{"HermiteSlope", 700003, true, [] { return hermite(1); }},
        CoreBatch{"ChebyshevClenshaw", 320013, true, [] { return chebyshev(0, true); }},
        CoreBatch{"ChebyshevClenshawCanonical", 320013, true,
                  [] { return chebyshev(0, true, -1.0, 1.0); }},
        CoreBatch{"ChebyshevClenshawSlope", 320013, true, [] { return chebyshev(1, true); }},
        CoreBatch{"ChebyshevDirect", 320013, true, [] { return chebyshev(0, false); }},
        CoreBatch{"ChebyshevDirectSlope", 320013, true, [] { return chebyshev(1, false); }},
        CoreBatch{"LeastSquares", 3400005, true, [] { return least_squares(0, 0.0); }},
        CoreBatch{"LeastSquaresCentred", 3400005, true, [] { return least_squares(0, 1000.0); }},
        CoreBatch{"LeastSquaresSlope", 3400005, true, [] { return least_squares(1, 0.0); }},
        CoreBatch{"RBFGaussianBlocks", 60001, false,
                  [] { return rbf(RBFKernel::Gaussian, 0.5, true, 0); }},
        CoreBatch{"RBFGaussianGrid", 60001, false,
                  [] { return rbf(RBFKernel::Gaussian, 0.5, false, 0); }},
        CoreBatch{"RBFMultiquadric", 60001, true,
                  [] { return rbf(RBFKernel::Multiquadric, 0.5, true, 0); }},
        CoreBatch{"RBFThinPlate", 60001, true,
                  [] { return rbf(RBFKernel::ThinPlateSpline, 1.0, true, 0); }},
        CoreBatch{"RBFGaussianSlope", 60001, true,
                  [] { return rbf(RBFKernel::Gaussian, 0.5, true, 1); }}),
    [](const testing::TestParamInfo<CoreBatch>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelumbra::core
