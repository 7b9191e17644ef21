// The sorted walk's gallop against stepping one knot at a time, and every piecewise core's
// sorted batches over many knots between queries against single evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/cubic_spline_core.hpp"
#include "core/grid.hpp"
#include "core/linear_core.hpp"
#include "core/quadratic_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;

// The reference answer: move right while the next knot is not beyond q, stopping at the last
// interval. With knots 0, 1, 2, 3 and s = 0, q = 2 gives 2, since a knot belongs to the interval
// it opens. NaN fails the comparison and stays at s. Fewer than two knots would wrap the unsigned
// subtraction.
std::size_t stepped(const Vec& x, std::size_t s, double q) {
    const std::size_t last = x.size() - 2;
    while (s < last && q >= x[s + 1]) {
        ++s;
    }
    return s;
}

// Each gap is at least 0.01, so the knots rise strictly and no interval is empty.
Vec increasing(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> gap(0.01, 1.0);
    Vec x(n);
    double v = -3.0;
    for (double& e : x) {
        v += gap(rng);
        e = v;
    }
    return x;
}

TEST(Gallop, AgreesWithSteppingForEveryGapAndStart) {
    std::mt19937_64 rng(7);
    for (std::size_t n : {2u, 3u, 4u, 5u, 17u, 64u, 1000u}) {
        const Vec x = increasing(n, rng);
        // One query on each side of the range, a NaN, and below, each knot with its two
        // neighbouring doubles, where an off-by-one in the interval would show.
        Vec qs = {x.front() - 1.0, x.back() + 1.0, std::numeric_limits<double>::quiet_NaN()};
        for (double v : x) {
            qs.push_back(v);
            qs.push_back(std::nextafter(v, -1e300));
            qs.push_back(std::nextafter(v, 1e300));
        }
        for (std::size_t s = 0; s + 1 < n; ++s) {
            for (double q : qs) {
                // Written as a negated comparison so that NaN is skipped too for s > 0. Start 0
                // keeps NaN and the queries below the first knot.
                if (!(q >= x[s]) && s != 0) {
                    continue;  // a walk only moves forward
                }
                ASSERT_EQ(gallop_interval(x, s, n - 2, q), stepped(x, s, q)) << "n " << n << " s " << s << " q " << q;
            }
        }
    }
}

template <class Core>
Core fitted(const Vec& x) {
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = std::sin(x[i]) * 3.0 + 0.25 * x[i];
    }
    Core core;
    // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(core.fit(x, y).has_value());
    return core;
}

template <class Core>
void expect_sorted_batches_equal_single(const Core& core, const Vec& x) {
    // Sorted queries that skip from a few to many thousands of knots at once, touching knots
    // exactly, and the same queries as one in-place batch.
    std::mt19937_64 rng(11);
    Vec qs = {x.front() - 2.0};
    std::size_t i = 0;
    while (i < x.size()) {
        qs.push_back(x[i]);
        // At the last knot the index is clamped, so the midpoint is the knot itself and the
        // queries stay sorted.
        qs.push_back(0.5 * (x[i] + x[std::min(i + 1, x.size() - 1)]));
        // The modulus is a power of two from 1 to 8192, so the index advances by 1 to 8192 knots.
        i += 1 + static_cast<std::size_t>(rng() % (1u << (rng() % 14)));
    }
    qs.push_back(x.back());
    qs.push_back(x.back() + 5.0);
    Vec out(qs.size());
    ASSERT_TRUE(core.fill_many(qs, out).has_value());
    for (std::size_t j = 0; j < qs.size(); ++j) {
        const auto single = core.evaluate_single(qs[j]);
        ASSERT_TRUE(single.has_value());
        // Bits are compared because the batch must repeat the single evaluation exactly, not just
        // closely.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(out[j]), std::bit_cast<std::uint64_t>(*single)) << j;
    }
    Vec in_place = qs;
    ASSERT_TRUE(core.fill_many(in_place, in_place).has_value());
    for (std::size_t j = 0; j < qs.size(); ++j) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(in_place[j]), std::bit_cast<std::uint64_t>(out[j])) << j;
    }
}

TEST(Gallop, SortedBatchesOverManyKnotsEqualSingleEvaluation) {
    std::mt19937_64 rng(3);
    const Vec x = increasing(200000, rng);
    expect_sorted_batches_equal_single(fitted<LinearCore>(x), x);
    expect_sorted_batches_equal_single(fitted<QuadraticCore>(x), x);
    expect_sorted_batches_equal_single(fitted<CubicSplineCore>(x), x);
}

}  // namespace
}  // namespace pelumbra::core
