#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_kit.hpp"
#include "core/linear_core.hpp"
#include "piecewise_calculus_kit.hpp"
#include "refit_steps.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::evaluate_each;
using test_kit::expect_same_bits;
using test_kit::fill;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

LinearCore fitted(Vec x, Vec y) {
    return test_kit::fitted_core(LinearCore{}, std::move(x), std::move(y));
}

// Textbook interpolation on the segment that really contains q: what every strategy
// must reproduce exactly wherever it finds that segment.
double reference(const Vec& x, const Vec& y, double q) {
    if (q <= x.front())
        return y.front();
    if (q >= x.back())
        return y.back();
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), q) - x.begin()) - 1;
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
            x[i] = GetParam().uniform ? -3.0 + 0.25 * static_cast<double>(i)
                                      : (at += 0.01 + unit(rng));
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

    EXPECT_EQ(core.update_y({1.0, 2.0, 3.0, 4.0}).error(),
              "y must have length 3 (same as x), got 4");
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
    expect_same_bits(core.x_values(), fresh.x_values());
    expect_same_bits(core.y_values(), fresh.y_values());
    expect_same_bits(core.slopes(), fresh.slopes());
    EXPECT_EQ(core.uniform_inv_spacing(), fresh.uniform_inv_spacing());
}

INSTANTIATE_TEST_SUITE_P(
    Positions, LinearAddPoint,
    ::testing::Values(InsertCase{{0.0, 2.0, 4.0}, {0.0, 4.0, 8.0}, -1.0, 3.0},  // front
                      InsertCase{{0.0, 2.0, 4.0}, {0.0, 4.0, 8.0}, 9.0, -1.0},  // back
                      InsertCase{{0.0, 2.0, 4.0}, {0.0, 4.0, 8.0}, 1.0, 1.0},   // middle
                      InsertCase{{5.0}, {1.0}, 2.0, 3.0},                       // to one point
                      InsertCase{{0.0, 1.0, 3.0}, {0.1, 0.7, 0.3}, 2.0, 0.9},   // becomes uniform
                      InsertCase{
                          {0.0, 1.0, 2.0}, {0.1, 0.7, 0.3}, 2.5, 0.9}));  // stops being uniform

TEST(LinearAddPoint, RejectsAndKeepsData) {
    LinearCore core = fitted({0.0, 2.0, 4.0}, {0.0, 4.0, 8.0});
    EXPECT_EQ(core.add_point(2.0, 5.0).error(), "x_new = 2 already exists in the data");
    EXPECT_EQ(core.add_point(-0.0, 5.0).error(), "x_new = -0 already exists in the data");
    EXPECT_EQ(core.add_point(nan, 5.0).error(), "x_new must not be NaN");
    EXPECT_EQ(core.size(), 3u);
    EXPECT_EQ(Vec(core.y_values().begin(), core.y_values().end()), (Vec{0.0, 4.0, 8.0}));
    EXPECT_EQ(core.evaluate_single(1.0).value(), 2.0);

    LinearCore unfitted;
    EXPECT_EQ(unfitted.add_point(1.0, 1.0).error(),
              "Interpolator not fitted. Call fit(x, y) first.");
    EXPECT_FALSE(unfitted.fitted());
}

// ---- appends -----------------------------------------------------------------------------

Vec copy_of(std::span<const double> values) { return Vec(values.begin(), values.end()); }

// The grid verdict kept by insertions must be the one a full test of the enlarged data gives,
// bit for bit, after every step: appends near the tolerance on both sides, appends that
// double a spacing, then midpoints that may restore it, and insertions at the front and inside
// the first spacing, which move d.
// An append whose spacing deviates from d by exactly the tolerance keeps the grid uniform;
// one ulp further breaks it. With d = 2^-60 the absolute part 2^-52 dominates and every
// difference below is exact, so the deviation really is the tolerance, not a rounding of it.
TEST(LinearAppend, DeviationOfExactlyTheToleranceKeepsTheGrid) {
    const double d = std::ldexp(1.0, -60);
    const double tolerance = d * 1e-10 + 2.220446049250313e-16;
    const double at_limit = 3.0 * d + tolerance;
    ASSERT_EQ((at_limit - 2.0 * d) - d, tolerance);
    for (const bool past : {false, true}) {
        LinearCore core = fitted({0.0, d, 2.0 * d}, {0.0, 1.0, 2.0});
        const double x_new = past ? std::nextafter(at_limit, inf) : at_limit;
        ASSERT_TRUE(core.add_point(x_new, 3.0));
        EXPECT_EQ(core.uniform_inv_spacing().has_value(), !past);
        const LinearCore fresh = fitted({0.0, d, 2.0 * d, x_new}, {0.0, 1.0, 2.0, 3.0});
        EXPECT_EQ(core.uniform_inv_spacing(), fresh.uniform_inv_spacing());
    }
}

TEST(LinearAppend, GridVerdictEqualsAFullTestAfterEveryInsertion) {
    std::mt19937_64 rng(61);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Multiples of the tolerance for the next spacing's deviation: inside, at and just past
    // the limit on both sides, and far past it.
    const double factors[] = {0.0,  0.5,      -0.5,      0.999999, -0.999999, 1.0,
                              -1.0, 1.000001, -1.000001, 3.0,      -3.0,      1e6};
    std::size_t kept = 0;      // appends to a uniform grid that left it uniform
    std::size_t lost = 0;      // ... that broke it
    std::size_t regained = 0;  // insertions that made a broken grid uniform again
    for (int trial = 0; trial < 600; ++trial) {
        const double h =
            std::pow(10.0, static_cast<double>(static_cast<int>(unit(rng) * 18.0) - 14)) *
            (1.0 + unit(rng));
        const double x0 = (unit(rng) - 0.5) * 1e3 * h;
        const std::size_t start = 1 + static_cast<std::size_t>(unit(rng) * 4.0);
        Vec x, y;
        for (std::size_t k = 0; k < start; ++k) {
            x.push_back(x0 + static_cast<double>(k) * h);
            y.push_back(unit(rng));
        }
        LinearCore core = fitted(x, y);
        for (int step = 0; step < 30; ++step) {
            const auto xs = core.x_values();
            const std::size_t n = xs.size();
            const double d = n >= 2 ? xs[1] - xs[0] : h;
            const double tolerance = std::fabs(d) * 1e-10 + 2.220446049250313e-16;
            const bool was_uniform = core.uniform_inv_spacing().has_value();
            // A uniform grid mostly grows at the end; a broken one mostly gets other insertions.
            const double pick = was_uniform ? 0.75 * unit(rng) : 0.55 + 0.45 * unit(rng);
            bool append = false;
            double x_new;
            if (pick < 0.7 || n < 2) {
                append = true;
                // Mostly within the tolerance, so that runs of appends stay uniform a while.
                const std::size_t f =
                    unit(rng) < 0.8 ? static_cast<std::size_t>(unit(rng) * 9.0)
                                    : static_cast<std::size_t>(unit(rng) * std::size(factors));
                x_new = xs[n - 1] + d + factors[f] * tolerance;
            } else if (pick < 0.75) {
                append = true;
                x_new = xs[n - 1] + 2.0 * d;
            } else if (pick < 0.85) {
                // The middle of the widest gap: may make a broken grid uniform again.
                std::size_t widest = 0;
                for (std::size_t k = 1; k + 1 < n; ++k) {
                    widest = (xs[k + 1] - xs[k] > xs[widest + 1] - xs[widest]) ? k : widest;
                }
                x_new = xs[widest] + 0.5 * (xs[widest + 1] - xs[widest]);
            } else if (pick < 0.93) {
                x_new = xs[0] - d * (1.0 + (unit(rng) < 0.7 ? 0.0 : 1e-3));
            } else {
                x_new = xs[0] + d * unit(rng);
            }
            if (!core.add_point(x_new, unit(rng))) {
                continue;  // already present
            }
            const LinearCore fresh = fitted(copy_of(core.x_values()), copy_of(core.y_values()));
            ASSERT_EQ(core.uniform_inv_spacing().has_value(),
                      fresh.uniform_inv_spacing().has_value())
                << "trial " << trial << " step " << step << " x_new " << x_new;
            const bool is_uniform = fresh.uniform_inv_spacing().has_value();
            if (is_uniform) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*core.uniform_inv_spacing()),
                          std::bit_cast<std::uint64_t>(*fresh.uniform_inv_spacing()));
            }
            if (append && n >= 3 && was_uniform) {
                (is_uniform ? kept : lost) += 1;
            }
            regained += !was_uniform && is_uniform && n >= 3;
        }
    }
    // The sequences take every branch many times.
    EXPECT_GT(kept, 1000u);
    EXPECT_GT(lost, 200u);
    EXPECT_GT(regained, 25u);
}

// Appending reuses spare capacity: 10^4 appends to 10^5 points move each array at most
// twice (an exact reservation per append would move it every time), and the result is
// that of a fresh fit.
TEST(LinearAppend, ArraysGrowGeometrically) {
    const std::size_t n = 100000;
    Vec x(n), y(n);
    for (std::size_t k = 0; k < n; ++k) {
        x[k] = 0.5 * static_cast<double>(k);
        y[k] = std::sin(x[k]);
    }
    LinearCore core = fitted(x, y);
    const double* x_data = core.x_values().data();
    const double* y_data = core.y_values().data();
    const double* slope_data = core.slopes().data();
    std::size_t x_moves = 0, y_moves = 0, slope_moves = 0;
    for (std::size_t k = 0; k < 10000; ++k) {
        const double v = 0.5 * static_cast<double>(n + k);
        ASSERT_TRUE(core.add_point(v, std::sin(v)));
        x.push_back(v);
        y.push_back(std::sin(v));
        x_moves += std::exchange(x_data, core.x_values().data()) != x_data;
        y_moves += std::exchange(y_data, core.y_values().data()) != y_data;
        slope_moves += std::exchange(slope_data, core.slopes().data()) != slope_data;
    }
    EXPECT_LE(x_moves, 2u);
    EXPECT_LE(y_moves, 2u);
    EXPECT_LE(slope_moves, 2u);
    EXPECT_EQ(core.uniform_inv_spacing(), 2.0);
    const LinearCore fresh = fitted(x, y);
    expect_same_bits(copy_of(core.slopes()), copy_of(fresh.slopes()));
    expect_same_bits(copy_of(core.x_values()), x);
    expect_same_bits(copy_of(core.y_values()), y);
}

// ---- derivatives and integrals ------------------------------------------------------------

// The slope of the interval x_i <= q < x_(i+1) that evaluation picks, 0 on the constant ends
// (below x_0, at and beyond x_(n-1)); orders above 1 are 0.
TEST(LinearCalculus, SlopesOfTheIntervalEvaluationPicks) {
    std::mt19937_64 rng(41);
    for (const char* grid : {"random", "uniform"}) {
        const Vec x = calculus_kit::make_knots(grid, 40, rng);
        const Vec y = calculus_kit::make_values(40, rng);
        const LinearCore core = fitted(x, y);
        for (double q : calculus_kit::make_queries(x, 500, rng)) {
            double want = 0.0;
            if (q >= x.front() && q < x.back()) {
                const std::size_t i =
                    static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), q) - x.begin()) -
                    1;
                want = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
            }
            EXPECT_EQ(core.derivative_single(q, 1).value(), want) << grid << " q " << q;
            for (std::size_t order : {2u, 3u, 100u}) {
                EXPECT_EQ(calculus_kit::bits(core.derivative_single(q, order).value()),
                          calculus_kit::bits(0.0));
            }
        }
        for (std::size_t order : calculus_kit::orders()) {
            if (order > 0) {
                EXPECT_TRUE(std::isnan(core.derivative_single(nan, order).value())) << order;
            }
        }
    }
    // A model changed by update_y and add_point answers with its new slopes.
    LinearCore core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    ASSERT_TRUE(core.update_y({0.0, 2.0, 6.0}));
    EXPECT_EQ(core.derivative_single(0.5, 1).value(), 2.0);
    ASSERT_TRUE(core.add_point(0.5, 0.0));
    EXPECT_EQ(core.derivative_single(0.25, 1).value(), 0.0);
    EXPECT_EQ(core.derivative_single(0.5, 1).value(), 4.0);
    EXPECT_EQ(core.integrate(0.0, 2.0).value(), 0.0 + 0.5 + 4.0);
}

TEST(LinearCalculus, OnePointIsAConstant) {
    const LinearCore core = fitted({2.0}, {3.0});
    for (double q : {-inf, 0.0, 2.0, 5.0, inf}) {
        EXPECT_EQ(calculus_kit::bits(core.derivative_single(q, 1).value()), calculus_kit::bits(0.0))
            << q;
    }
    EXPECT_EQ(core.integrate(0.0, 5.0).value(), 15.0);
    EXPECT_EQ(core.integrate(2.0, 5.0).value(), 9.0);
    EXPECT_EQ(core.integrate(-1.0, 1.0).value(), 6.0);
    EXPECT_EQ(core.integrate(0.0, inf).value(), inf);
    EXPECT_EQ(core.integrate(inf, 0.0).value(), -inf);
}

// The area of the model in long double: the end values outside the data, the line of each
// interval inside (numpy.interp's model), cut at the limits.
long double linear_area(const Vec& x, const Vec& y, double a, double b) {
    const auto value = [&](long double q) -> long double {
        if (q <= x.front())
            return y.front();
        if (q >= x.back())
            return y.back();
        const std::size_t i =
            static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), static_cast<double>(q)) -
                                     x.begin()) -
            1;
        return y[i] + (q - x[i]) * (static_cast<long double>(y[i + 1]) - y[i]) /
                          (static_cast<long double>(x[i + 1]) - x[i]);
    };
    Vec cuts{a};
    for (double k : x) {
        if (k > a && k < b)
            cuts.push_back(k);
    }
    cuts.push_back(b);
    long double total = 0.0L;
    for (std::size_t j = 0; j + 1 < cuts.size(); ++j) {
        total += (static_cast<long double>(cuts[j + 1]) - cuts[j]) *
                 (value(cuts[j]) + value(cuts[j + 1])) / 2.0L;
    }
    return total;
}

TEST(LinearCalculus, IntegralsAreExactTrapezoidsAndConstantEnds) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const char* grid : {"random", "uniform", "cumsum"}) {
        for (std::size_t n : {1u, 2u, 3u, 10u, 500u}) {
            const Vec x = calculus_kit::make_knots(grid, n, rng);
            const Vec y = calculus_kit::make_values(n, rng);
            const LinearCore core = fitted(x, y);
            const double width = std::max(x.back() - x.front(), 1.0);
            Vec limits{x.front(), x.back(), x[n / 2], -inf, inf};
            for (int k = 0; k < 30; ++k) {
                limits.push_back(x.front() - 0.3 * width + unit(rng) * 1.6 * width);
            }
            // |y| <= 5 over at most twice the width of the data: the scale of the rounding.
            const double tolerance = 1e-13 * 5.0 * 2.0 * width;
            for (double a : limits) {
                for (double b : limits) {
                    if (!std::isfinite(a) || !std::isfinite(b) || !(a < b))
                        continue;
                    EXPECT_NEAR(core.integrate(a, b).value(),
                                static_cast<double>(linear_area(x, y, a, b)), tolerance)
                        << grid << " n " << n << " [" << a << ", " << b << "]";
                }
                if (std::isfinite(a)) {
                    // The constant ends out to infinity have the sign of the end values.
                    EXPECT_EQ(core.integrate(a, inf).value(), std::copysign(inf, y.back())) << a;
                    EXPECT_EQ(core.integrate(-inf, a).value(), std::copysign(inf, y.front())) << a;
                }
            }
            calculus_kit::expect_integral_symmetries(core, limits);
        }
    }
}

// Corners of the model the integral must follow as evaluation does: a zero end value out to
// infinity and a zero interval wider than the largest double are no area; an interval whose
// ends are both infinite is infinite also where a limit cuts it (its line alone gives NaN).
TEST(LinearCalculus, IntegralsFollowEvaluationAtTheCorners) {
    const LinearCore zero_ends = fitted({0.0, 1.0, 2.0}, {0.0, 4.0, 0.0});
    EXPECT_EQ(zero_ends.integrate(-inf, inf).value(), 4.0);
    const LinearCore wide = fitted({-1e308, 1e308}, {0.0, 0.0});
    EXPECT_EQ(wide.integrate(-inf, inf).value(), 0.0);
    EXPECT_EQ(wide.integrate(-1e308, 1e308).value(), 0.0);
    const LinearCore flat_infinite = fitted({0.0, 1.0, 2.0}, {inf, inf, 1.0});
    EXPECT_EQ(flat_infinite.evaluate_single(0.5).value(), inf);
    EXPECT_EQ(flat_infinite.integrate(0.25, 0.5).value(), inf);
    EXPECT_EQ(flat_infinite.integrate(0.0, 1.0).value(), inf);
}

class LinearCalculusPaths : public ::testing::TestWithParam<const char*> {};

TEST_P(LinearCalculusPaths, BatchesEqualSingleEvaluationBitForBit) {
    std::mt19937_64 rng(43);
    for (std::size_t n : {1u, 2u, 3u, 4u, 64u, 5000u}) {
        const Vec x = calculus_kit::make_knots(GetParam(), n, rng);
        const LinearCore core = fitted(x, calculus_kit::make_values(n, rng));
        calculus_kit::expect_batches_equal_single(
            core, calculus_kit::make_queries(x, 2100, rng), rng,
            std::string(GetParam()) + " n " + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, LinearCalculusPaths,
                         ::testing::Values("uniform", "random", "cumsum"));

TEST(LinearCalculus, NotFittedFirstThenLengths) {
    calculus_kit::expect_calculus_errors(LinearCore{}, fitted({0.0, 1.0, 3.0}, {1.0, 0.0, 2.0}));
}

// Refits of one core, bigger, the same, smaller and after failures, against a fresh core fit
// with the same data: the same error texts, and on success the same state and values bit
// for bit; a refused refit leaves the core as the last successful fit left it, whether it
// was refused before or after the core's tables were touched.
TEST(LinearRefit, ReusedStorageKeepsBitsAndErrors) {
    const Vec qs = {-5.0, -3.0, -2.9, -1.0, 0.0, 0.3, 1.0, 2.5, 4.0, 7.0, 11.0, 30.0, nan};
    refit::run<LinearCore>([](const Vec& x, const Vec& y) { return fitted(x, y); },
                           [&](const LinearCore& core, const LinearCore& reference) {
                               expect_same_bits(core.x_values(), reference.x_values());
                               expect_same_bits(core.y_values(), reference.y_values());
                               expect_same_bits(core.slopes(), reference.slopes());
                               EXPECT_EQ(core.uniform_inv_spacing(),
                                         reference.uniform_inv_spacing());
                               expect_same_bits(fill(core, qs), fill(reference, qs));
                           });
}

}  // namespace
}  // namespace pelumbra::core

namespace pelumbra::core {
namespace {

// Derivatives at NaN queries and integrals over the whole line give the one quiet NaN, also
// where infinite values or values whose differences overflow make NaN slopes.
TEST(LinearCalculus, NaNResultsAreTheOneQuietNaN) {
    const double big = 1e308;
    for (const Vec& y : {Vec{0.0, 1.0, inf, 3.0, 4.0}, Vec{0.0, 1.0, -inf, 3.0, 4.0},
                         Vec{big, -big, big, -big, big}, Vec{-inf, 1.0, 2.0, 3.0, inf},
                         Vec{0.0, nan, 2.0, -inf, 1.0}}) {
        calculus_kit::expect_nan_results_settled(fitted({0.0, 1.0, 2.0, 3.0, 4.0}, y),
                                                 std::to_string(y[0]) + std::to_string(y[2]));
    }
}

}  // namespace
}  // namespace pelumbra::core
