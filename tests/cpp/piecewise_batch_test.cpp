// The sorted walk's gallop against stepping one knot at a time, the bucket index against the
// search, and every piecewise core's sorted and unsorted batches against single evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "core/cubic_spline_core.hpp"
#include "core/piecewise_batch.hpp"
#include "core/linear_core.hpp"
#include "core/quadratic_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;

std::size_t stepped(const Vec& x, std::size_t s, double q) {
    const std::size_t last = x.size() - 2;
    while (s < last && q >= x[s + 1]) {
        ++s;
    }
    return s;
}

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
        Vec qs = {x.front() - 1.0, x.back() + 1.0, std::numeric_limits<double>::quiet_NaN()};
        for (double v : x) {
            qs.push_back(v);
            qs.push_back(std::nextafter(v, -1e300));
            qs.push_back(std::nextafter(v, 1e300));
        }
        for (std::size_t s = 0; s + 1 < n; ++s) {
            for (double q : qs) {
                if (!(q >= x[s]) && s != 0) {
                    continue;  // a walk only moves forward
                }
                ASSERT_EQ(gallop_interval(x, s, n - 2, q), stepped(x, s, q))
                    << "n " << n << " s " << s << " q " << q;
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
        qs.push_back(0.5 * (x[i] + x[std::min(i + 1, x.size() - 1)]));
        i += 1 + static_cast<std::size_t>(rng() % (1u << (rng() % 14)));
    }
    qs.push_back(x.back());
    qs.push_back(x.back() + 5.0);
    Vec out(qs.size());
    ASSERT_TRUE(core.fill_many(qs, out).has_value());
    for (std::size_t j = 0; j < qs.size(); ++j) {
        const auto single = core.evaluate_single(qs[j]);
        ASSERT_TRUE(single.has_value());
        ASSERT_EQ(std::bit_cast<std::uint64_t>(out[j]), std::bit_cast<std::uint64_t>(*single)) << j;
    }
    Vec in_place = qs;
    ASSERT_TRUE(core.fill_many(in_place, in_place).has_value());
    for (std::size_t j = 0; j < qs.size(); ++j) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(in_place[j]), std::bit_cast<std::uint64_t>(out[j]))
            << j;
    }
}

TEST(Gallop, SortedBatchesOverManyKnotsEqualSingleEvaluation) {
    std::mt19937_64 rng(3);
    const Vec x = increasing(200000, rng);
    expect_sorted_batches_equal_single(fitted<LinearCore>(x), x);
    expect_sorted_batches_equal_single(fitted<QuadraticCore>(x), x);
    expect_sorted_batches_equal_single(fitted<CubicSplineCore>(x), x);
}

// Sorted batches of every density against single evaluation, bit for bit: many queries per
// interval (the walk's runs, whose ends are galloped over the block), a few knots per query,
// and far more knots than queries (the searches side by side, lanes far apart); each with
// runs of equal queries, queries on knots, a jump across most of the knots, ends beyond both
// sides, and a NaN that ends the sorted part (the rest is then evaluated unsorted).
struct SortedDensity {
    std::size_t knots;
    std::size_t queries;
};

void PrintTo(const SortedDensity& d, std::ostream* os) {
    *os << d.knots << " knots, " << d.queries << " queries";
}

class SortedBatches : public ::testing::TestWithParam<SortedDensity> {};

Vec sorted_queries(const Vec& x, std::size_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> spread(x.front() - 1.0, x.back() + 1.0);
    Vec qs(count);
    for (double& q : qs) {
        q = spread(rng);
    }
    for (std::size_t k = 0; k < x.size(); k += 1 + x.size() / 64) {
        qs.push_back(x[k]);
        qs.push_back(x[k]);
    }
    qs.push_back(x[x.size() / 2]);
    qs.insert(qs.end(), 40, std::nextafter(x[x.size() / 3], -1e300));
    std::sort(qs.begin(), qs.end());
    return qs;
}

template <class Core>
void expect_batch_equals_single(const Core& core, const Vec& qs) {
    Vec out(qs.size());
    ASSERT_TRUE(core.fill_many(qs, out).has_value());
    Vec in_place = qs;
    ASSERT_TRUE(core.fill_many(in_place, in_place).has_value());
    for (std::size_t j = 0; j < qs.size(); ++j) {
        const auto single = core.evaluate_single(qs[j]);
        ASSERT_TRUE(single.has_value());
        ASSERT_EQ(std::bit_cast<std::uint64_t>(out[j]), std::bit_cast<std::uint64_t>(*single))
            << "query " << j << " of " << qs.size() << ": " << qs[j];
        ASSERT_EQ(std::bit_cast<std::uint64_t>(in_place[j]), std::bit_cast<std::uint64_t>(out[j]))
            << "in place, query " << j;
    }
}

TEST_P(SortedBatches, EqualSingleEvaluation) {
    std::mt19937_64 rng(29);
    const Vec x = increasing(GetParam().knots, rng);
    Vec qs = sorted_queries(x, GetParam().queries, rng);
    // A jump from the first knots to the last within one block.
    Vec jump = {x[1], x[1], x[2], x[x.size() - 2], x.back(), x.back() + 1.0};
    const auto linear = fitted<LinearCore>(x);
    const auto quadratic = fitted<QuadraticCore>(x);
    const auto cubic = fitted<CubicSplineCore>(x);
    Vec with_nan = qs;
    with_nan.insert(with_nan.begin() + static_cast<std::ptrdiff_t>(with_nan.size() * 3 / 4),
                    std::numeric_limits<double>::quiet_NaN());
    for (const Vec* batch : {&qs, &jump, &with_nan}) {
        expect_batch_equals_single(linear, *batch);
        expect_batch_equals_single(quadratic, *batch);
        expect_batch_equals_single(cubic, *batch);
    }
}

INSTANTIATE_TEST_SUITE_P(Densities, SortedBatches,
                         ::testing::Values(SortedDensity{5, 3000}, SortedDensity{1000, 20000},
                                           SortedDensity{3000, 1000}, SortedDensity{100000, 700},
                                           SortedDensity{100000, 5000}));

// Knots that fill the buckets unevenly: evenly spread, clustered at one end (a geometric
// sequence), a few far outliers, and a span whose width overflows.
std::vector<Vec> bucket_knot_sets(std::mt19937_64& rng) {
    std::vector<Vec> sets = {increasing(32, rng), increasing(1000, rng)};
    Vec geometric;
    for (double v = 1e-12; v < 1e6; v *= 1.07) {
        geometric.push_back(v);
    }
    sets.push_back(geometric);
    Vec outliers = increasing(500, rng);
    outliers.insert(outliers.begin(), -1e200);
    outliers.push_back(1e250);
    sets.push_back(outliers);
    Vec huge = increasing(100, rng);
    huge.front() = -1.5e308;
    huge.back() = 1.5e308;
    sets.push_back(huge);
    return sets;
}

TEST(BucketIndex, GivesTheSearchedIntervalForEveryQuery) {
    std::mt19937_64 rng(17);
    for (const Vec& x : bucket_knot_sets(rng)) {
        const BucketIndex index(x);
        ASSERT_TRUE(static_cast<bool>(index));
        Vec qs = {-std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::quiet_NaN(),
                  -1e308,
                  1e308,
                  0.0,
                  -0.0};
        for (double v : x) {
            qs.push_back(v);
            qs.push_back(std::nextafter(v, -1e300));
            qs.push_back(std::nextafter(v, 1e300));
        }
        std::uniform_real_distribution<double> within(x.front(), x[x.size() / 2]);
        for (int k = 0; k < 2000; ++k) {
            qs.push_back(within(rng));
        }
        for (double q : qs) {
            ASSERT_EQ(index.interval(q), searched_interval(x, q)) << "n " << x.size() << " q " << q;
        }
    }
}

template <class Core>
void expect_unsorted_batch_equals_single(const Core& core, const Vec& x, std::mt19937_64& rng) {
    // Enough shuffled queries for the bucket index, knots hit exactly, ends and NaN among them.
    std::uniform_real_distribution<double> spread(x.front() - 1.0, x.back() + 1.0);
    Vec qs(4 * x.size());
    for (double& q : qs) {
        q = spread(rng);
    }
    qs.insert(qs.end(), x.begin(), x.end());
    qs.push_back(std::numeric_limits<double>::quiet_NaN());
    qs.push_back(-std::numeric_limits<double>::infinity());
    std::shuffle(qs.begin(), qs.end(), rng);
    expect_batch_equals_single(core, qs);
}

TEST(BucketIndex, UnsortedBatchesEqualSingleEvaluation) {
    std::mt19937_64 rng(23);
    for (const Vec& x : bucket_knot_sets(rng)) {
        if (!std::isfinite(x.back() - x.front())) {
            continue;  // the spline fits of such knots overflow; the index itself is tested above
        }
        expect_unsorted_batch_equals_single(fitted<LinearCore>(x), x, rng);
        expect_unsorted_batch_equals_single(fitted<QuadraticCore>(x), x, rng);
        expect_unsorted_batch_equals_single(fitted<CubicSplineCore>(x), x, rng);
    }
}

// Unsorted batches on uniform grids, over several blocks of floor indices: a grid built by
// repeated addition (so that a floor index can name a knot's neighbour), values that make
// the cheap formula fail (infinite, signed zeros, a jump of 1e16), queries on and beside every
// knot, at the ends and beyond, infinite and NaN.
TEST(UniformGrid, UnsortedBatchesEqualSingleEvaluation) {
    std::mt19937_64 rng(31);
    Vec added{-2.0};
    for (int k = 1; k < 700; ++k) {
        added.push_back(added.back() + 0.1);
    }
    Vec spaced(513);
    for (std::size_t k = 0; k < spaced.size(); ++k) {
        spaced[k] = 0.25 * static_cast<double>(k) - 64.0;
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (const Vec& x : {added, spaced}) {
        Vec y(x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            y[k] = std::sin(x[k]) + 1e16 * static_cast<double>(k % 5 == 0);
        }
        Vec hard = y;
        hard[0] = -0.0;
        hard[1] = -0.0;
        hard[7] = inf;
        hard[x.size() / 2] = -inf;
        hard[x.size() - 1] = -0.0;
        std::uniform_real_distribution<double> spread(x.front() - 1.0, x.back() + 1.0);
        Vec qs(3 * x.size() + 77);
        for (double& q : qs) {
            q = spread(rng);
        }
        for (double v : x) {
            qs.insert(qs.end(), {v, std::nextafter(v, -inf), std::nextafter(v, inf)});
        }
        qs.insert(qs.end(), {-inf, inf, std::numeric_limits<double>::quiet_NaN(), -0.0, 1e300});
        std::shuffle(qs.begin(), qs.end(), rng);
        for (const Vec* values : {&y, &hard}) {
            LinearCore linear;
            ASSERT_TRUE(linear.fit(x, *values).has_value());
            ASSERT_TRUE(linear.uniform_inv_spacing().has_value());
            expect_batch_equals_single(linear, qs);
        }
        expect_batch_equals_single(fitted<QuadraticCore>(x), qs);
        expect_batch_equals_single(fitted<CubicSplineCore>(x), qs);
    }
}

}  // namespace
}  // namespace pelumbra::core
