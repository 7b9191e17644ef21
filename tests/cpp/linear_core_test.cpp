#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/linear_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

LinearCore fitted(Vec x, Vec y) {
    LinearCore core;
    const Status status = core.fit(std::move(x), std::move(y));
    EXPECT_TRUE(status) << status.error();
    return core;
}

Vec evaluate_each(const LinearCore& core, const Vec& qs) {
    Vec out;
    for (double q : qs) {
        out.push_back(core.evaluate_single(q).value());
    }
    return out;
}

Vec fill(const LinearCore& core, const Vec& qs) {
    Vec out(qs.size(), -12345.0);
    const Status status = core.fill_many(qs, out);
    EXPECT_TRUE(status) << status.error();
    return out;
}

// Bitwise, so that NaN equals NaN and -0 differs from 0.
void expect_same_bits(const Vec& got, const Vec& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << "at " << i << ": " << got[i] << " vs " << want[i];
    }
}

// Textbook interpolation on the segment that really contains q: what every strategy
// must reproduce exactly wherever it finds that segment.
double reference(const Vec& x, const Vec& y, double q) {
    if (q <= x.front()) return y.front();
    if (q >= x.back()) return y.back();
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), q) - x.begin()) - 1;
    return (q - x[i]) * ((y[i + 1] - y[i]) / (x[i + 1] - x[i])) + y[i];
}

TEST(LinearFit, SortsUnsortedDataKeepingEachYWithItsX) {
    const LinearCore core = fitted({2.0, 0.0, 1.0}, {20.0, 0.0, 10.0});
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(Vec(core.y_values().begin(), core.y_values().end()), (Vec{0.0, 10.0, 20.0}));
    EXPECT_EQ(Vec(core.slopes().begin(), core.slopes().end()), (Vec{10.0, 10.0}));
    EXPECT_EQ(core.x_min(), 0.0);
    EXPECT_EQ(core.x_max(), 2.0);
}

struct FitFailure {
    Vec x;
    Vec y;
    const char* message;
};

class LinearFitFailure : public ::testing::TestWithParam<FitFailure> {};

TEST_P(LinearFitFailure, ReportsAndKeepsThePreviousFit) {
    LinearCore core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    const Status status = core.fit(GetParam().x, GetParam().y);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), GetParam().message);
    EXPECT_TRUE(core.fitted());
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(Vec(core.y_values().begin(), core.y_values().end()), (Vec{0.0, 1.0, 4.0}));
    EXPECT_EQ(core.uniform_inv_spacing(), 1.0);
    EXPECT_EQ(core.evaluate_single(1.5).value(), 2.5);

    LinearCore fresh;
    EXPECT_EQ(fresh.fit(GetParam().x, GetParam().y).error(), GetParam().message);
    EXPECT_FALSE(fresh.fitted());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearFitFailure,
    ::testing::Values(
        FitFailure{{0.0, 1.0, 2.0}, {0.0, 1.0}, "x and y must have the same length (3 vs 2)"},
        FitFailure{{}, {1.0}, "x and y must have the same length (0 vs 1)"},
        FitFailure{{}, {}, "x and y cannot be empty"},
        FitFailure{{1.0, 1.0}, {0.0, 1.0}, "x values must be distinct"},
        FitFailure{{0.0, -0.0}, {0.0, 1.0}, "x values must be distinct"},
        FitFailure{{3.0, 1.0, 2.0, 1.0}, {0, 0, 0, 0}, "x values must be distinct"},
        // NaN abscissae are rejected whether or not the data would need sorting.
        FitFailure{{0.0, nan, 2.0}, {0.0, 1.0, 2.0}, "x values must not contain NaN"},
        FitFailure{{2.0, nan, 0.0}, {0.0, 1.0, 2.0}, "x values must not contain NaN"},
        FitFailure{{nan}, {1.0}, "x values must not contain NaN"}));

struct GridCase {
    Vec x;
    std::optional<double> inv_spacing;
};

class LinearUniformTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(LinearUniformTest, DetectsEqualSpacing) {
    const Vec& x = GetParam().x;
    const LinearCore core = fitted(x, Vec(x.size(), 1.0));
    EXPECT_EQ(core.uniform_inv_spacing(), GetParam().inv_spacing);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, LinearUniformTest,
    ::testing::Values(GridCase{{0.0, 1.0}, std::nullopt}, GridCase{{5.0}, std::nullopt},
                      GridCase{{0.0, 1.0, 2.0}, 1.0}, GridCase{{2.0, 0.0, 1.0}, 1.0},
                      GridCase{{0.0, 0.5, 1.0, 1.5}, 2.0},
                      GridCase{{0.0, 1.0, 2.0000001}, std::nullopt},
                      GridCase{{0.0, 1.0, 2.0 + 1e-12}, 1.0},
                      GridCase{{0.0, 0.1, 0.2, 0.30000000000000004}, 1.0 / 0.1},
                      GridCase{{-inf, 0.0, inf}, std::nullopt},
                      GridCase{{0.0, 1.0, 2.0, 4.0}, std::nullopt}));

TEST(LinearEvaluate, EndsAreConstantAndExact) {
    for (const Vec& x : {Vec{0.0, 1.0, 2.0}, Vec{0.0, 1.0, 3.0}}) {  // uniform and not
        const LinearCore core = fitted(x, {0.5, 1.0, 4.0});
        const Vec qs{-1e300, -1.0, x.front(), x.back(), 7.0, inf, -inf};
        const Vec want{0.5, 0.5, 0.5, 4.0, 4.0, 4.0, 0.5};
        expect_same_bits(evaluate_each(core, qs), want);
        expect_same_bits(fill(core, qs), want);
        Vec sorted_qs = qs;
        std::sort(sorted_qs.begin(), sorted_qs.end());
        expect_same_bits(fill(core, sorted_qs), evaluate_each(core, sorted_qs));
    }
}

TEST(LinearEvaluate, OnePointAnswersItsYEverywhere) {
    const LinearCore core = fitted({3.0}, {7.0});
    const Vec qs{-inf, 0.0, 3.0, 10.0, nan};
    expect_same_bits(evaluate_each(core, qs), Vec(qs.size(), 7.0));
    expect_same_bits(fill(core, qs), Vec(qs.size(), 7.0));
}

TEST(LinearEvaluate, AKnotGivesItsOwnValueOnEveryPath) {
    // 0.3 * (0.7 / 0.3) rounds to 0.7000000000000001: a walk that stayed on the segment
    // ending at the knot would miss y[1]. Uniform knots 0, 0.1, ..., 1 built by adding 0.1:
    // the floor index of some knots names the segment before them.
    const LinearCore core = fitted({0.0, 0.3, 1.0}, {0.0, 0.7, 2.0});
    EXPECT_EQ(core.evaluate_single(0.3).value(), 0.7);
    expect_same_bits(fill(core, {0.1, 0.3, 0.5}), Vec{core.evaluate_single(0.1).value(), 0.7,
                                                      core.evaluate_single(0.5).value()});
    expect_same_bits(fill(core, {0.5, 0.3, 0.1}), evaluate_each(core, {0.5, 0.3, 0.1}));

    Vec x{0.0};
    for (int k = 1; k <= 10; ++k) {
        x.push_back(x.back() + 0.1);
    }
    Vec y;
    for (std::size_t k = 0; k < x.size(); ++k) {
        y.push_back(1e16 * static_cast<double>(k % 3) + static_cast<double>(k));
    }
    const LinearCore grid = fitted(x, y);
    ASSERT_TRUE(grid.uniform_inv_spacing().has_value());
    Vec reversed(x.rbegin(), x.rend());
    Vec reversed_y(y.rbegin(), y.rend());
    expect_same_bits(evaluate_each(grid, x), y);
    expect_same_bits(fill(grid, x), y);
    expect_same_bits(fill(grid, reversed), reversed_y);
}

TEST(LinearEvaluate, NaNQueryGivesNaNOnEveryPath) {
    for (const Vec& x : {Vec{0.0, 1.0, 2.0, 3.0}, Vec{0.0, 1.0, 2.5, 3.0}}) {
        const LinearCore core = fitted(x, {1.0, 2.0, 0.0, 5.0});
        EXPECT_TRUE(std::isnan(core.evaluate_single(nan).value()));
        for (const Vec& qs : {Vec{nan}, Vec{0.5, nan}, Vec{nan, 0.5, 1.5, 2.5, 0.1}}) {
            const Vec out = fill(core, qs);
            for (std::size_t j = 0; j < qs.size(); ++j) {
                EXPECT_EQ(std::isnan(out[j]), std::isnan(qs[j]));
            }
        }
    }
}

// Every batch strategy over many random knots and queries, against the single-point
// routine (bit for bit where the routines promise it) and the textbook formula.
struct StrategyCase {
    bool uniform;
    bool sorted_queries;
};

class LinearStrategies : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(LinearStrategies, AgreeWithSinglePointAndReference) {
    std::mt19937_64 rng(GetParam().uniform * 2 + GetParam().sorted_queries);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t n : {2u, 3u, 5u, 64u, 1000u}) {
        Vec x(n), y(n);
        double at = -3.0;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = GetParam().uniform ? -3.0 + 0.25 * static_cast<double>(i) : (at += 0.01 + unit(rng));
            y[i] = unit(rng) * 10.0 - 5.0;
        }
        const LinearCore core = fitted(x, y);
        EXPECT_EQ(core.uniform_inv_spacing().has_value(), GetParam().uniform && n >= 3);
        Vec qs(1001);
        for (double& q : qs) {
            q = x.front() - 1.0 + unit(rng) * (x.back() - x.front() + 2.0);
        }
        qs.push_back(x[n / 2]);  // a knot
        if (GetParam().sorted_queries) {
            std::sort(qs.begin(), qs.end());
        }
        const Vec batch = fill(core, qs);
        const Vec single = evaluate_each(core, qs);
        for (std::size_t j = 0; j < qs.size(); ++j) {
            const double want = reference(x, y, qs[j]);
            const bool at_knot = std::binary_search(x.begin(), x.end(), qs[j]);
            if (GetParam().uniform || at_knot) {
                // The floor index may pick the neighbouring segment within rounding of a
                // knot, and a knot may be reached from either side.
                EXPECT_NEAR(batch[j], want, 1e-12 * (1.0 + std::fabs(want))) << qs[j];
            } else {
                EXPECT_EQ(batch[j], want) << qs[j];
            }
        }
        if (!GetParam().sorted_queries) {
            expect_same_bits(batch, single);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LinearStrategies,
                         ::testing::Values(StrategyCase{false, false}, StrategyCase{false, true},
                                           StrategyCase{true, false}, StrategyCase{true, true}));

TEST(LinearFillMany, ChecksFittedStateFirstThenLengths) {
    LinearCore core;
    Vec none;
    EXPECT_EQ(core.fill_many(none, none).error(), "Interpolator not fitted. Call fit(x, y) first.");
    EXPECT_EQ(core.evaluate_single(0.5).error(), "Interpolator not fitted. Call fit(x, y) first.");

    core = fitted({0.0, 1.0}, {0.0, 1.0});
    Vec out{-1.0, -1.0};
    EXPECT_EQ(core.fill_many(Vec{0.1, 0.2, 0.3}, out).error(),
              "input and output must have the same length (3 vs 2)");
    EXPECT_EQ(out, (Vec{-1.0, -1.0}));
    EXPECT_TRUE(core.fill_many(none, none));
}

TEST(LinearUpdateY, ReplacesValuesKeepsKnots) {
    LinearCore core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    ASSERT_TRUE(core.update_y({0.0, 2.0, 6.0}));
    EXPECT_EQ(core.evaluate_single(0.5).value(), 1.0);
    EXPECT_EQ(core.evaluate_single(1.5).value(), 4.0);
    EXPECT_EQ(core.uniform_inv_spacing(), 1.0);
    EXPECT_EQ(Vec(core.slopes().begin(), core.slopes().end()), (Vec{2.0, 4.0}));

    EXPECT_EQ(core.update_y({1.0, 2.0, 3.0, 4.0}).error(), "y must have length 3 (same as x), got 4");
    EXPECT_EQ(Vec(core.y_values().begin(), core.y_values().end()), (Vec{0.0, 2.0, 6.0}));

    LinearCore unfitted;
    EXPECT_EQ(unfitted.update_y({1.0}).error(), "Interpolator not fitted. Call fit(x, y) first.");
}

struct InsertCase {
    Vec x;
    Vec y;
    double x_new;
    double y_new;
};

class LinearAddPoint : public ::testing::TestWithParam<InsertCase> {};

TEST_P(LinearAddPoint, MatchesAFreshFitOfTheEnlargedData) {
    const InsertCase& c = GetParam();
    LinearCore core = fitted(c.x, c.y);
    ASSERT_TRUE(core.add_point(c.x_new, c.y_new));
    Vec x = c.x, y = c.y;
    x.push_back(c.x_new);
    y.push_back(c.y_new);
    const LinearCore fresh = fitted(x, y);
    expect_same_bits(Vec(core.x_values().begin(), core.x_values().end()),
                     Vec(fresh.x_values().begin(), fresh.x_values().end()));
    expect_same_bits(Vec(core.y_values().begin(), core.y_values().end()),
                     Vec(fresh.y_values().begin(), fresh.y_values().end()));
    expect_same_bits(Vec(core.slopes().begin(), core.slopes().end()),
                     Vec(fresh.slopes().begin(), fresh.slopes().end()));
    EXPECT_EQ(core.uniform_inv_spacing(), fresh.uniform_inv_spacing());
}

INSTANTIATE_TEST_SUITE_P(
    Positions, LinearAddPoint,
    ::testing::Values(InsertCase{{0.0, 2.0, 4.0}, {0.0, 4.0, 8.0}, -1.0, 3.0},   // front
                      InsertCase{{0.0, 2.0, 4.0}, {0.0, 4.0, 8.0}, 9.0, -1.0},   // back
                      InsertCase{{0.0, 2.0, 4.0}, {0.0, 4.0, 8.0}, 1.0, 1.0},    // middle
                      InsertCase{{5.0}, {1.0}, 2.0, 3.0},                        // to one point
                      InsertCase{{0.0, 1.0, 3.0}, {0.1, 0.7, 0.3}, 2.0, 0.9},    // becomes uniform
                      InsertCase{{0.0, 1.0, 2.0}, {0.1, 0.7, 0.3}, 2.5, 0.9}));  // stops being uniform

TEST(LinearAddPoint, RejectsAndKeepsData) {
    LinearCore core = fitted({0.0, 2.0, 4.0}, {0.0, 4.0, 8.0});
    EXPECT_EQ(core.add_point(2.0, 5.0).error(), "x_new = 2 already exists in the data");
    EXPECT_EQ(core.add_point(-0.0, 5.0).error(), "x_new = -0 already exists in the data");
    EXPECT_EQ(core.add_point(nan, 5.0).error(), "x_new must not be NaN");
    EXPECT_EQ(core.size(), 3u);
    EXPECT_EQ(Vec(core.y_values().begin(), core.y_values().end()), (Vec{0.0, 4.0, 8.0}));
    EXPECT_EQ(core.evaluate_single(1.0).value(), 2.0);

    LinearCore unfitted;
    EXPECT_EQ(unfitted.add_point(1.0, 1.0).error(), "Interpolator not fitted. Call fit(x, y) first.");
    EXPECT_FALSE(unfitted.fitted());
}

}  // namespace
}  // namespace pelumbra::core
