#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "core/newton_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

NewtonCore fitted(Vec x, Vec y) {
    NewtonCore core;
    const Status status = core.fit(std::move(x), std::move(y));
    EXPECT_TRUE(status) << status.error();
    return core;
}

Vec as_vec(std::span<const double> values) {
    return Vec(values.begin(), values.end());
}

// Bitwise, so that -0 differs from 0 and NaN must match NaN.
void expect_same_bits(const Vec& got, const Vec& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << "at " << i << ": " << got[i] << " vs " << want[i];
    }
}

TEST(NewtonFit, QuadraticThroughThreePoints) {
    const NewtonCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    EXPECT_TRUE(core.fitted());
    EXPECT_EQ(core.size(), 3u);
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{1.0, 2.0, 1.0}));
    EXPECT_EQ(as_vec(core.x_values()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(core.evaluate_single(3.0).value(), 13.0);
    EXPECT_EQ(core.evaluate_single(0.5).value(), 1.75);
    EXPECT_EQ(core.evaluate_single(1.0).value(), 3.0);
}

TEST(NewtonFit, UnsortedNodesGiveTheSamePolynomial) {
    const NewtonCore core = fitted({2.0, 0.0, 1.0}, {7.0, 1.0, 3.0});
    // Nodes are kept as given, so the coefficients belong to that order.
    EXPECT_EQ(as_vec(core.x_values()), (Vec{2.0, 0.0, 1.0}));
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{7.0, 3.0, 1.0}));
    for (double t : {-2.0, 0.0, 0.5, 1.0, 3.0}) {
        EXPECT_DOUBLE_EQ(core.evaluate_single(t).value(), 1.0 + t + t * t) << t;
    }
}

TEST(NewtonFit, CubicOnIntegerNodesHasExactCoefficients) {
    // f(t) = t^3 at 0..4: f[x0..xk] = 0, 1, 3, 1, 0.
    const NewtonCore core = fitted({0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, 1.0, 8.0, 27.0, 64.0});
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{0.0, 1.0, 3.0, 1.0, 0.0}));
    for (double t : {-3.0, 0.5, 2.5, 10.0}) {
        EXPECT_EQ(core.evaluate_single(t).value(), t * t * t) << t;
    }
}

TEST(NewtonFit, OnePointIsConstantEvenForNaN) {
    const NewtonCore core = fitted({2.0}, {-0.0});
    const Vec qs{nan, -inf, 0.0, 2.0, 1e300};
    for (double q : qs) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(core.evaluate_single(q).value()),
                  std::bit_cast<std::uint64_t>(-0.0));
    }
    Vec out(17, 1.0);
    Vec many(17, nan);
    ASSERT_TRUE(core.fill_many(many, out));
    expect_same_bits(out, Vec(17, -0.0));
}

TEST(NewtonFit, RepeatedNodesGiveNonFiniteValuesWithoutError) {
    const NewtonCore core = fitted({1.0, 1.0}, {2.0, 3.0});
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{2.0, inf}));
    EXPECT_EQ(core.evaluate_single(0.0).value(), -inf);
    EXPECT_TRUE(std::isnan(core.evaluate_single(1.0).value()));
    // NaN nodes are accepted too; they poison what they touch.
    const NewtonCore with_nan = fitted({0.0, nan, 2.0}, {1.0, 2.0, 3.0});
    EXPECT_EQ(with_nan.coefficients()[0], 1.0);
    EXPECT_TRUE(std::isnan(with_nan.evaluate_single(0.5).value()));
}

TEST(NewtonEvaluate, EveryNaNResultIsTheQuietNaN) {
    // f[x0, x1, x2] over a thrice repeated node is (inf - inf) / 0: the hardware's own NaN,
    // whose sign differs from that of the NaN the queries carry.
    const std::uint64_t quiet = std::bit_cast<std::uint64_t>(nan);
    const NewtonCore repeated = fitted({1.0, 1.0, 1.0, 0.0}, {2.0, 3.0, 4.0, 5.0});
    const NewtonCore constant = fitted({1.0}, {-nan});
    for (const NewtonCore* core : {&repeated, &constant}) {
        const Vec qs{nan, -nan, 1.0, 0.5, nan, 2.0, -nan, 0.0, nan, 1.0, 3.0, nan, -nan};
        Vec out(qs.size());
        ASSERT_TRUE(core->fill_many(qs, out));
        for (std::size_t i = 0; i < qs.size(); ++i) {
            const double single = core->evaluate_single(qs[i]).value();
            if (std::isnan(single)) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(single), quiet) << i;
            }
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(single)) << i;
        }
    }
}

struct FitFailure {
    Vec x;
    Vec y;
    const char* message;
};

class NewtonFitFailure : public ::testing::TestWithParam<FitFailure> {};

TEST_P(NewtonFitFailure, ReportsAndKeepsThePreviousFit) {
    NewtonCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const Status status = core.fit(GetParam().x, GetParam().y);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), GetParam().message);
    EXPECT_TRUE(core.fitted());
    EXPECT_EQ(as_vec(core.x_values()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{1.0, 2.0, 1.0}));
    EXPECT_EQ(core.evaluate_single(3.0).value(), 13.0);

    NewtonCore fresh;
    EXPECT_EQ(fresh.fit(GetParam().x, GetParam().y).error(), GetParam().message);
    EXPECT_FALSE(fresh.fitted());
    EXPECT_EQ(fresh.evaluate_single(0.0).error(), not_fitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonFitFailure,
    ::testing::Values(FitFailure{{0.0, 1.0, 2.0}, {0.0, 1.0}, "x and y must have the same length (3 vs 2)"},
                      FitFailure{{}, {1.0}, "x and y must have the same length (0 vs 1)"},
                      FitFailure{{1.0}, {}, "x and y must have the same length (1 vs 0)"},
                      FitFailure{{}, {}, "x and y cannot be empty"}));

TEST(NewtonFit, RefitReplacesTheWholePolynomial) {
    NewtonCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    ASSERT_TRUE(core.fit({5.0, 6.0}, {1.0, 0.0}));
    EXPECT_EQ(core.size(), 2u);
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{1.0, -1.0}));
    EXPECT_EQ(core.evaluate_single(7.0).value(), -1.0);
}

TEST(NewtonEvaluate, UnfittedFailsEvenForEmptyBatches) {
    const NewtonCore core;
    EXPECT_EQ(core.evaluate_single(0.5).error(), not_fitted);
    Vec none;
    EXPECT_EQ(core.fill_many(none, none).error(), not_fitted);
    const Vec qs{1.0, 2.0};
    Vec out{-7.0, -7.0};
    EXPECT_EQ(core.fill_many(qs, out).error(), not_fitted);
    EXPECT_EQ(out, (Vec{-7.0, -7.0}));
}

TEST(NewtonEvaluate, BatchLengthMismatchWritesNothing) {
    const NewtonCore core = fitted({0.0, 1.0}, {0.0, 1.0});
    const Vec qs{0.1, 0.2, 0.3};
    Vec out{-7.0, -7.0};
    EXPECT_EQ(core.fill_many(qs, out).error(), "input and output must have the same length (3 vs 2)");
    EXPECT_EQ(out, (Vec{-7.0, -7.0}));
    Vec none;
    EXPECT_TRUE(core.fill_many(none, none));
}

// Queries that exercise every group size and the values where lanes could disagree:
// signed zeros, infinities, NaN, nodes themselves and huge magnitudes.
Vec mixed_queries(std::mt19937_64& rng, std::size_t count, const Vec& nodes) {
    const Vec specials{0.0, -0.0, inf, -inf, nan, 1e300, -1e-300, 0.5};
    std::uniform_real_distribution<double> uniform(-1.5, 1.5);
    std::uniform_int_distribution<int> pick(0, 9);
    Vec qs(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int kind = pick(rng);
        if (kind == 0) {
            qs[i] = specials[i % specials.size()];
        } else if (kind == 1) {
            qs[i] = nodes[i % nodes.size()];
        } else {
            qs[i] = uniform(rng);
        }
    }
    return qs;
}

struct BatchCase {
    Vec x;
    Vec y;
};

class NewtonBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(NewtonBatch, EveryGroupSizeMatchesSinglePoints) {
    const NewtonCore core = fitted(GetParam().x, GetParam().y);
    std::mt19937_64 rng(7);
    for (std::size_t count = 0; count <= 37; ++count) {
        SCOPED_TRACE(count);
        const Vec qs = mixed_queries(rng, count, GetParam().x);
        Vec singles(count);
        for (std::size_t i = 0; i < count; ++i) {
            singles[i] = core.evaluate_single(qs[i]).value();
        }
        Vec out(count, -7.0);
        ASSERT_TRUE(core.fill_many(qs, out));
        expect_same_bits(out, singles);
        // The output may be the input itself.
        Vec in_place = qs;
        ASSERT_TRUE(core.fill_many(in_place, in_place));
        expect_same_bits(in_place, singles);
    }
}

BatchCase random_case(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    BatchCase c;
    for (std::size_t i = 0; i < n; ++i) {
        // Chebyshev points, shuffled by the seed: distinct and well spread.
        c.x.push_back(std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n)));
        c.y.push_back(value(rng));
    }
    std::shuffle(c.x.begin(), c.x.end(), rng);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, NewtonBatch,
    ::testing::Values(random_case(1, 1), random_case(2, 2), random_case(3, 3), random_case(8, 4),
                      random_case(50, 5),
                      // Non-finite coefficients go through the groups too.
                      BatchCase{{1.0, 1.0, 1.0, 0.0}, {2.0, 3.0, 4.0, 5.0}},
                      BatchCase{{0.0, nan, 1.0}, {1.0, 2.0, 3.0}},
                      BatchCase{{0.0, 1e-300, 1.0}, {1e300, -1e300, 1.0}}));

}  // namespace
}  // namespace pelumbra::core
