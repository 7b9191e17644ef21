/*
 * Holds the cubic spline core to exact references wherever exactness is possible and to scaled
 * tolerances elsewhere. Fits are compared with a plainly written solve and with known polynomials,
 * batches with single evaluation on uniform, random and drifting grids, and derivatives and
 * integrals with closed forms, Simpson's rule or sums over segments. Tests build a core through
 * fitted(), and many read its segments() as the truth its evaluation and calculus calls must
 * follow. Random data comes from engines with fixed seeds, so the order of the draws is part of
 * each test's input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_kit.hpp"
#include "core/cubic_spline_core.hpp"
#include "piecewise_calculus_kit.hpp"
#include "refit_steps.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::bits;
using test_kit::evaluate_each;
using test_kit::expect_same_bits;
using test_kit::fill;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The vectors are taken by value and moved on, so a test that passes its own x and y keeps them
// for building the reference.
CubicSplineCore fitted(Vec x, Vec y) {
    return test_kit::fitted_core(CubicSplineCore{}, std::move(x), std::move(y));
}

// The textbook solve, written out with every row of the system stored and the Thomas
// sweep over the stored rows: the fit must give these coefficients bit for bit, however it
// organises its loops.
std::vector<SplineSegment> reference_segments(const Vec& x, const Vec& y) {
    const std::size_t n = x.size();
    // c, half the second derivative at each knot, starts at zero. For two points that is already
    // the answer and leaves a straight chord.
    Vec h(n - 1), s(n - 1), c(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = x[i + 1] - x[i];
        s[i] = (y[i + 1] - y[i]) / h[i];
    }
    if (n == 3) {
        // Three points have one parabola through them, whose c is the second divided difference,
        // the same at each knot. For (0, 0), (1, 1), (2, 4) it is (3 - 1) / (1 + 1) = 1, and equal
        // c values make every d zero.
        const double dd = ((y[2] - y[1]) / (x[2] - x[1]) - (y[1] - y[0]) / (x[1] - x[0])) /
                          ((x[1] - x[0]) + (x[2] - x[1]));
        c = {dd, dd, dd};
    } else if (n >= 4) {
        // The unknowns are c at the m = n - 2 inner knots. The two end values are eliminated
        // through the not-a-knot conditions and recovered after the solve.
        const std::size_t m = n - 2;
        Vec alpha(m), beta(m), gamma(m), delta(m);
        // Only the rows between the first and the last have the standard form. With four points m
        // is 2 and this loop does not run, leaving just the two end rows.
        for (std::size_t r = 1; r + 1 < m; ++r) {
            alpha[r] = h[r];
            beta[r] = (h[r] + h[r + 1]) * 2;
            gamma[r] = h[r + 1];
            delta[r] = (s[r + 1] - s[r]) * 3.0;
        }
        // The first row after replacing c[0] by ((h1 + h0) c1 - h0 c2) / h1. For unit steps the
        // diagonal becomes 2 + 3 + 1 = 6 and gamma 1 - 1 = 0. The order of the operations matters,
        // since a rearranged expression could round differently.
        beta[0] = ((h[1] + h[1]) * h[1] + (h[0] * 3.0) * h[1] + h[0] * h[0]) / h[1];
        gamma[0] = (h[1] * h[1] - h[0] * h[0]) / h[1];
        delta[0] = (s[1] - s[0]) * 3.0;
        // The last row mirrors the first, with a as the step before the final one and b as the
        // final step.
        const double a = h[n - 3], b = h[n - 2];
        alpha[m - 1] = (a * a - b * b) / a;
        beta[m - 1] = ((a + a) * a + b * (a * 3.0) + b * b) / a;
        delta[m - 1] = (s[n - 2] - s[n - 3]) * 3.0;

        Vec gp(m), dp(m), u(m);
        gp[0] = gamma[0] / beta[0];
        dp[0] = delta[0] / beta[0];
        for (std::size_t r = 1; r < m; ++r) {
            // Multiplying by a reciprocal rounds differently from dividing twice, so this form is
            // part of what the bit comparison pins. The factor is the inverse of the pivot left
            // after eliminating the previous row.
            const double w = 1.0 / (beta[r] - gp[r - 1] * alpha[r]);
            if (r < m - 1)
                gp[r] = gamma[r] * w;
            dp[r] = (delta[r] - dp[r - 1] * alpha[r]) * w;
        }
        u[m - 1] = dp[m - 1];
        // Back substitution from row m - 2 down to 0. The decrement sits in the condition because
        // an unsigned r >= 0 would hold forever.
        for (std::size_t r = m - 1; r-- > 0;)
            u[r] = dp[r] - u[r + 1] * gp[r];
        for (std::size_t r = 0; r < m; ++r)
            c[r + 1] = u[r];
        // The end values follow from the third derivative being continuous across the second and
        // the second-to-last knot. With equal steps this is the straight continuation c[0] = 2
        // c[1] - c[2].
        c[0] = ((h[1] + h[0]) * c[1] - h[0] * c[2]) / h[1];
        c[n - 1] = ((h[n - 2] + h[n - 3]) * c[n - 2] - h[n - 2] * c[n - 3]) / h[n - 3];
    }
    std::vector<SplineSegment> out;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // b and d follow from the c values at both ends of the segment. In the parabola example
        // the second segment has s = 3, h = 1 and c = 1 at both ends, so b = 3 - 3 / 3 = 2 and d =
        // 0.
        out.push_back({y[i], s[i] - ((c[i] + c[i] + c[i + 1]) * h[i]) / 3.0, c[i],
                       (c[i + 1] - c[i]) / (h[i] * 3.0), x[i]});
    }
    return out;
}

void expect_segments(const CubicSplineCore& core, const std::vector<SplineSegment>& want) {
    const auto got = core.segments();
    // The sizes must agree before the loop indexes both lists; a mismatch leaves this helper,
    // though not the calling test.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(bits(got[i].a), bits(want[i].a)) << "a of " << i;
        EXPECT_EQ(bits(got[i].b), bits(want[i].b)) << "b of " << i;
        EXPECT_EQ(bits(got[i].c), bits(want[i].c)) << "c of " << i;
        EXPECT_EQ(bits(got[i].d), bits(want[i].d)) << "d of " << i;
        EXPECT_EQ(bits(got[i].x_start), bits(want[i].x_start)) << "x_start of " << i;
    }
}

// The segment that really contains q (x_i <= q < x_(i+1), the end segments outside),
// evaluated with the same Horner step: what every path must give bit for bit.
double on_true_segment(const CubicSplineCore& core, double q) {
    const auto x = core.x_values();
    const std::size_t n = x.size();
    // upper_bound() gives the first knot above q, and the segment is the one before it. On {0, 1,
    // 2}, q = 1 gives index 2 and so segment 1; q = -5 gives 0, raised to 1, so segment 0; q = 9
    // gives 3, lowered to 2, so segment 1.
    std::size_t i = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), q) - x.begin());
    i = std::clamp<std::size_t>(i, 1, n - 1) - 1;
    return core.segments()[i](q);
}

TEST(CubicSplineFit, MatchesTheTextbookSolveBitForBit) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // 200000 knots make a table large enough for the huge-page allocation.
    for (std::size_t n : {2u, 3u, 4u, 5u, 6u, 17u, 1000u, 200000u}) {
        Vec x(n), y(n);
        double at = -2.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Each step is at least 0.001 and at most about 3, so the knots increase strictly
            // while neighbouring steps can differ by a factor in the thousands.
            x[i] = (at += 0.001 + unit(rng) * 3.0);
            y[i] = unit(rng) * 20.0 - 10.0;
        }
        const CubicSplineCore core = fitted(x, y);
        expect_segments(core, reference_segments(x, y));
        EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), x);
    }
}

TEST(CubicSplineFit, TwoPointsGiveTheChord) {
    const CubicSplineCore core = fitted({0.0, 2.0}, {1.0, 5.0});
    // The slope is (5 - 1) / 2 = 2 from the value 1, and the end queries extend the same line: 1 -
    // 2 = -1 and 1 + 10 = 11. Two points are not reported as a uniform grid.
    expect_segments(core, {{1.0, 2.0, 0.0, 0.0, 0.0}});
    EXPECT_FALSE(core.uniform_inv_spacing());
    EXPECT_EQ(core.evaluate_single(-1.0).value(), -1.0);
    EXPECT_EQ(core.evaluate_single(5.0).value(), 11.0);
}

TEST(CubicSplineFit, ThreePointsGiveTheParabola) {
    const CubicSplineCore core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    expect_segments(core, {{0.0, 0.0, 1.0, 0.0, 0.0}, {1.0, 2.0, 1.0, 0.0, 1.0}});
    // Integers and halves keep the arithmetic exact here, so the results can be compared with ==.
    // For q = 3 the last segment gives 1 + 2 * 2 + 2 * 2 = 9.
    for (double q : {-1.0, 0.5, 1.5, 3.0, -4.0}) {
        EXPECT_EQ(core.evaluate_single(q).value(), q * q) << q;
    }
}

TEST(CubicSplineFit, ReproducesACubicWithTheNotAKnotEnds) {
    // Four points give a system of two end rows, and five and six add inner rows. A cubic
    // satisfies the not-a-knot condition, so each size must return x^3 itself, with d = 1
    // everywhere.
    for (std::size_t n : {4u, 5u, 6u}) {
        Vec x, y;
        for (std::size_t i = 0; i < n; ++i) {
            x.push_back(static_cast<double>(i));
            y.push_back(static_cast<double>(i * i * i));
        }
        const CubicSplineCore core = fitted(x, y);
        for (const SplineSegment& seg : core.segments()) {
            EXPECT_EQ(seg.d, 1.0);
        }
        // The second derivative at the last knot, 2 c + 6 d h of the last segment, is 6 x.
        const SplineSegment& last = core.segments().back();
        EXPECT_EQ(2.0 * last.c + 6.0 * last.d, 6.0 * x.back());
        // The queries are multiples of 1/4, whose cubes a double holds exactly. They fall below
        // the first knot, on knots, between them and past the last one.
        const Vec qs{-2.0, -0.5, 0.0, 0.25, 1.5, 2.0, 2.75, x.back(), 5.0, 7.5};
        for (const Vec& got : {evaluate_each(core, qs), fill(core, qs)}) {
            for (std::size_t j = 0; j < qs.size(); ++j) {
                EXPECT_EQ(got[j], qs[j] * qs[j] * qs[j]) << "n " << n << " q " << qs[j];
            }
        }
    }
}

struct FitFailure {
    Vec x;
    Vec y;
    const char* message;
};

class CubicSplineFitFailure : public ::testing::TestWithParam<FitFailure> {};

TEST_P(CubicSplineFitFailure, ReportsAndKeepsThePreviousFit) {
    // The earlier fit is x^2 on a unit grid, so each part of it is easy to recognise after the
    // refusal, including the value 9 extrapolated at 3.
    CubicSplineCore core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    const Status status = core.fit(GetParam().x, GetParam().y);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), GetParam().message);
    EXPECT_TRUE(core.fitted());
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(core.uniform_inv_spacing(), 1.0);
    EXPECT_EQ(core.segments().size(), 2u);
    EXPECT_EQ(core.evaluate_single(3.0).value(), 9.0);

    // The same input on a core that was never fitted must give the same text and leave no segments
    // behind.
    CubicSplineCore fresh;
    EXPECT_EQ(fresh.fit(GetParam().x, GetParam().y).error(), GetParam().message);
    EXPECT_FALSE(fresh.fitted());
    EXPECT_TRUE(fresh.segments().empty());
}

// The cases also fix the order of the checks, because several inputs break more than one rule. In
// {0.0, -0.0} the two zeros compare equal, so they count as a repeated knot despite their
// different bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CubicSplineFitFailure,
    ::testing::Values(
        FitFailure{
            {0.0, 1.0, 2.0}, {0.0, 1.0, 2.0, 3.0}, "x and y must have the same length (3 vs 4)"},
        // The length check comes before the point count.
        FitFailure{{0.0}, {0.0, 1.0}, "x and y must have the same length (1 vs 2)"},
        FitFailure{{}, {}, "Cubic spline interpolation requires at least 2 data points"},
        FitFailure{{0.0}, {1.0}, "Cubic spline interpolation requires at least 2 data points"},
        // The point count comes before the NaN test.
        FitFailure{{nan}, {1.0}, "Cubic spline interpolation requires at least 2 data points"},
        FitFailure{{0.0, 1.0, 1.0}, {1.0, 2.0, 3.0}, "x values must be strictly increasing"},
        FitFailure{{0.0, -0.0}, {1.0, 2.0}, "x values must be strictly increasing"},
        FitFailure{{3.0, 2.0, 1.0}, {1.0, 2.0, 3.0}, "x values must be strictly increasing"},
        // The order test cannot see past a NaN: [2, NaN, 0] has no decreasing pair.
        FitFailure{{2.0, nan, 0.0}, {0.0, 1.0, 2.0}, "x values must not contain NaN"},
        FitFailure{{0.0, 1.0, nan}, {0.0, 1.0, 2.0}, "x values must not contain NaN"},
        FitFailure{{nan, 0.0}, {0.0, 1.0}, "x values must not contain NaN"},
        // NaN is reported before an order fault elsewhere.
        FitFailure{{1.0, 0.0, nan, 3.0}, {0, 0, 0, 0}, "x values must not contain NaN"}));

// An empty inv_spacing means the knots are not treated as a uniform grid; otherwise it is one over
// the step.
struct GridCase {
    Vec x;
    std::optional<double> inv_spacing;
};

class CubicSplineUniform : public ::testing::TestWithParam<GridCase> {};

TEST_P(CubicSplineUniform, DetectsEqualSpacing) {
    const Vec& x = GetParam().x;
    // The values are all 1.0 because the grid detection depends on the knots alone.
    EXPECT_EQ(fitted(x, Vec(x.size(), 1.0)).uniform_inv_spacing(), GetParam().inv_spacing);
}

// A knot that is off by 1e-12 still counts as equal spacing and gives exactly 1.0, while one off
// by 0.5 does not. Infinite end knots have no usable step and must give no grid.
INSTANTIATE_TEST_SUITE_P(Grids, CubicSplineUniform,
                         ::testing::Values(GridCase{{0.0, 1.0}, std::nullopt},
                                           GridCase{{0.0, 1.0, 2.0, 3.0}, 1.0},
                                           GridCase{{0.0, 1.0, 2.0, 3.5}, std::nullopt},
                                           GridCase{{0.0, 0.5, 1.0}, 2.0},
                                           GridCase{{0.0, 1.0, 2.0 + 1e-12, 3.0}, 1.0},
                                           GridCase{{-inf, 0.0, inf}, std::nullopt}));

TEST(CubicSplineFillMany, ChecksFittedStateFirstThenLengths) {
    constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
    CubicSplineCore core;
    Vec none;
    EXPECT_EQ(core.fill_many(none, none).error(), not_fitted);
    // The lengths differ here as well, 1 against 0, yet the missing fit is what gets reported.
    EXPECT_EQ(core.fill_many(Vec{1.0}, none).error(), not_fitted);
    EXPECT_EQ(core.evaluate_single(0.5).error(), not_fitted);

    core = fitted({0.0, 1.0}, {0.0, 1.0});
    Vec out{-1.0, -1.0};
    EXPECT_EQ(core.fill_many(Vec{0.1, 0.2, 0.3}, out).error(),
              "input and output must have the same length (3 vs 2)");
    // A length mismatch must be found before anything is written, so the -1.0 markers are still in
    // place. An empty batch on a fitted core succeeds.
    EXPECT_EQ(out, (Vec{-1.0, -1.0}));
    EXPECT_TRUE(core.fill_many(none, none));
}

TEST(CubicSplineEvaluate, NaNQueryGivesNaNOnEveryPath) {
    // The grids are two points, three and four equal steps apart, and five with unequal steps. The
    // constant value 2.0 keeps every coefficient finite, so a NaN in the output can come only from
    // the query.
    for (const Vec& x : {Vec{0.0, 1.0}, Vec{0.0, 1.0, 2.0}, Vec{0.0, 1.0, 2.0, 3.0},
                         Vec{0.0, 1.0, 2.5, 3.0, 3.5}}) {
        const CubicSplineCore core = fitted(x, Vec(x.size(), 2.0));
        EXPECT_TRUE(std::isnan(core.evaluate_single(nan).value()));
        for (const Vec& qs : {Vec{nan}, Vec{0.5, nan}, Vec{nan, 0.5, 1.5, 2.5, 0.1},
                              Vec{0.1, 0.2, 0.3, nan, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}}) {
            const Vec out = fill(core, qs);
            for (std::size_t j = 0; j < qs.size(); ++j) {
                // The check runs both ways: the NaN query gives NaN, and its neighbours in the
                // same batch must not be spoiled by it.
                EXPECT_EQ(std::isnan(out[j]), std::isnan(qs[j])) << j;
            }
        }
    }
}

// A knot gives exactly its y on every path, even where the neighbouring cubic, evaluated
// at its right end, would round differently.
TEST(CubicSplineEvaluate, KnotsGiveTheirDataExactlyOnEveryPath) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (bool uniform : {false, true}) {
        const std::size_t n = 5000;
        Vec x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The uniform grid runs from -3 to 7. On the other one the random offset stays below
            // 0.9 while the base moves by 1, so the knots keep their order with gaps of at least
            // about 0.1.
            x[i] = uniform ? -3.0 + 10.0 * static_cast<double>(i) / static_cast<double>(n - 1)
                           : -3.0 + static_cast<double>(i) + unit(rng) * 0.9;
            y[i] = std::sin(x[i]) * 1e3 + unit(rng);
        }
        const CubicSplineCore core = fitted(x, y);
        EXPECT_EQ(core.uniform_inv_spacing().has_value(), uniform);
        Vec shuffled = x;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        Vec shuffled_y(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The knots are distinct and copied unchanged, so lower_bound() finds the original
            // index of each shuffled knot and with it the y it must return.
            shuffled_y[i] = y[static_cast<std::size_t>(
                std::lower_bound(x.begin(), x.end(), shuffled[i]) - x.begin())];
        }
        // The last knot is extrapolated from the last segment, like any q >= x_(n-1).
        Vec want_sorted = y;
        want_sorted.back() = core.segments().back()(x.back());
        Vec want_shuffled = shuffled_y;
        for (std::size_t i = 0; i < n; ++i) {
            // The last knot has moved to an unknown place in the shuffled list, and its expected
            // value has to be replaced there too.
            if (shuffled[i] == x.back())
                want_shuffled[i] = want_sorted.back();
        }
        expect_same_bits(evaluate_each(core, x), want_sorted);
        expect_same_bits(fill(core, x), want_sorted);
        expect_same_bits(fill(core, shuffled), want_shuffled);
    }
}

// Every batch strategy against the single-point routine, bit for bit, and against the
// segment that really contains each query. Sizes cross the lane groups and block edges
// of the batch strategies; queries include every knot and values just beside them.
struct StrategyCase {
    const char* grid;  // "uniform", "random", "cumsum" (nearly uniform, drifting)
    bool sorted_queries;
};

class CubicSplineStrategies : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(CubicSplineStrategies, BatchEqualsSinglePointBitForBit) {
    const std::string grid = GetParam().grid;
    // The seed is computed from the case itself, so a case sees the same data whether it runs
    // alone or with the others.
    std::mt19937_64 rng(grid.size() * 2 + GetParam().sorted_queries);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t n : {2u, 3u, 4u, 5u, 64u, 1000u, 100000u}) {
        Vec x(n), y(n);
        double at = -3.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (grid == "uniform") {
                x[i] = -3.0 + 0.25 * static_cast<double>(i);
            } else if (grid == "cumsum") {
                // Adding 0.001 again and again accumulates rounding, so the knots drift from first
                // + i * step while still passing as uniform. A segment index computed from the
                // spacing can then be one off beside a knot, which the last check in this test
                // would reveal.
                x[i] = (at += 0.001);
            } else {
                x[i] = (at += 0.01 + unit(rng));
            }
            y[i] = unit(rng) * 10.0 - 5.0;
        }
        const CubicSplineCore core = fitted(x, y);
        // This confirms that the grid took the intended path. Two knots are the exception, as they
        // are not reported as uniform on any of the grids.
        EXPECT_EQ(core.uniform_inv_spacing().has_value(), grid != "random" && n >= 3) << n;
        Vec qs;
        for (std::size_t j = 0; j < 3001; ++j) {
            // The queries reach one unit beyond each end knot, so both kinds of extrapolation
            // occur in the batches.
            qs.push_back(x.front() - 1.0 + unit(rng) * (x.back() - x.front() + 2.0));
        }
        // The stride is 1 up to 499 knots, 3 for 1000 and 201 for 100000, which bounds the number
        // of knot queries. Since a stride can step over the last knot, it is added separately
        // below.
        for (std::size_t i = 0; i < n; i += 1 + n / 500) {
            qs.push_back(x[i]);
            // The nearest doubles on either side of a knot belong to different segments, except at
            // the ends, so they show a comparison with the wrong strictness.
            qs.push_back(std::nextafter(x[i], -inf));
            qs.push_back(std::nextafter(x[i], inf));
        }
        qs.push_back(x.back());
        qs.push_back(-inf);
        qs.push_back(inf);
        if (GetParam().sorted_queries) {
            std::sort(qs.begin(), qs.end());
        } else {
            std::shuffle(qs.begin(), qs.end(), rng);
        }
        const Vec single = evaluate_each(core, qs);
        // The lengths lie on both sides of 8 and of 1024 and include an empty batch. Each prefix
        // is compared with the matching prefix of the single results.
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                std::size_t{9}, std::size_t{1023}, std::size_t{1025}, qs.size()}) {
            const Vec part(qs.begin(), qs.begin() + static_cast<std::ptrdiff_t>(len));
            expect_same_bits(
                fill(core, part),
                Vec(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(len)));
        }
        // Input and output are the same vector, so a batch path must have read a query before it
        // stores a result over it.
        Vec in_place = qs;
        ASSERT_TRUE(core.fill_many(in_place, in_place));
        expect_same_bits(in_place, single);
        for (std::size_t j = 0; j < qs.size(); ++j) {
            // Infinite queries are held to the single-point result above but not to the segment
            // formula, which is compared for finite queries only.
            if (std::isfinite(qs[j])) {
                EXPECT_EQ(bits(single[j]), bits(on_true_segment(core, qs[j])))
                    << "n " << n << " q " << qs[j];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CubicSplineStrategies,
    ::testing::Values(StrategyCase{"uniform", false}, StrategyCase{"uniform", true},
                      StrategyCase{"random", false}, StrategyCase{"random", true},
                      StrategyCase{"cumsum", false}, StrategyCase{"cumsum", true}),
    [](const auto& info) {
        // The suffix makes the names unique within the suite, and the parts use only letters and
        // an underscore, which test names allow.
        return std::string(info.param.grid) + (info.param.sorted_queries ? "_sorted" : "_unsorted");
    });

// Infinite or NaN data makes infinite or NaN coefficients, never a failure or a crash;
// the knots themselves still give their y where the segment's t is 0.
TEST(CubicSplineEvaluate, NonFiniteDataDoesNotFail) {
    const CubicSplineCore core = fitted({0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, inf, 1.0, nan, 2.0});
    for (double q : {-1.0, 0.5, 2.5, 5.0}) {
        // Only success is asserted, because the infinite and NaN data leave no useful value to
        // expect.
        EXPECT_TRUE(core.evaluate_single(q).has_value());
    }
    EXPECT_EQ(fill(core, {0.5, 2.5, 1.0}).size(), 3u);
    // The steps of 1e308 are finite but their sum overflows, and the last step is infinite, so
    // even the coefficients of an increasing grid can stop being finite.
    const CubicSplineCore wide = fitted({-1e308, 0.0, 1e308, inf}, {1.0, 2.0, 3.0, 4.0});
    EXPECT_TRUE(wide.evaluate_single(0.5).has_value());
}

// ---- derivatives and integrals ------------------------------------------------------------

// p(x) = 2x^3 - 3x^2 + x - 5 and its derivatives and antiderivative, in long double: a
// spline of samples of a cubic is that cubic (not-a-knot), inside the data and beyond.
long double cubic_p(long double x, std::size_t order) {
    // Orders 0 to 2 are in Horner form. The default covers every order above 3, where a cubic's
    // derivative is zero.
    switch (order) {
        case 0: return ((2.0L * x - 3.0L) * x + 1.0L) * x - 5.0L;
        case 1: return (6.0L * x - 6.0L) * x + 1.0L;
        case 2: return 12.0L * x - 6.0L;
        case 3: return 12.0L;
        default: return 0.0L;
    }
}
long double cubic_p_integral(long double a, long double b) {
    // F is x^4/2 - x^3 + x^2/2 - 5x, with F(0) = 0, so the integral from 0 to 1 is 0.5 - 1 + 0.5 -
    // 5 = -5. Swapped limits change the sign without special treatment.
    const auto F = [](long double x) { return (((0.5L * x - 1.0L) * x + 0.5L) * x - 5.0L) * x; };
    return F(b) - F(a);
}

TEST(CubicSplineCalculus, DerivativesAndIntegralsOfASampledCubicAreTheCubics) {
    std::mt19937_64 rng(21);
    // Four is the smallest size at which the data fix a cubic; two or three points would give only
    // a line or a parabola.
    for (std::size_t n : {4u, 5u, 9u, 40u}) {
        Vec x = calculus_kit::make_knots("random", n, rng);
        Vec y(n);
        for (std::size_t i = 0; i < n; ++i)
            y[i] = static_cast<double>(cubic_p(x[i], 0));
        const CubicSplineCore core = fitted(x, y);
        const Vec qs = calculus_kit::make_queries(x, 200, rng);
        for (std::size_t order = 1; order <= 5; ++order) {
            for (double q : qs) {
                // At an infinite query the reference polynomial can mix infinities of opposite
                // sign, so such queries are left to other tests.
                if (!std::isfinite(q))
                    continue;
                const long double want = cubic_p(q, order);
                // Rounding of the fitted coefficients, scaled by the size of the terms at q.
                const double scale =
                    1.0 + std::pow(std::fabs(q) + 1.0, 3.0 - std::min<double>(order, 3.0)) * 12.0;
                // The allowance grows with the largest power of q left at this order. At q = 9 and
                // order 1 the scale is 1 + 10^2 * 12 = 1201, a tolerance of about 1.2e-7; from
                // order 3 on it is 13 everywhere.
                EXPECT_NEAR(core.derivative_single(q, order).value(), static_cast<double>(want),
                            1e-10 * scale)
                    << "n " << n << " order " << order << " q " << q;
            }
        }
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int k = 0; k < 50; ++k) {
            // Both limits are drawn from the same range, two units wider than the data on each
            // side, so they also come in reversed order.
            const double a = x.front() - 2.0 + unit(rng) * (x.back() - x.front() + 4.0);
            const double b = x.front() - 2.0 + unit(rng) * (x.back() - x.front() + 4.0);
            // The antiderivative is of fourth degree, so its rounding error is scaled by the
            // fourth power of the larger limit.
            const double scale = 1.0 + std::pow(std::max(std::fabs(a), std::fabs(b)) + 1.0, 4.0);
            EXPECT_NEAR(core.integrate(a, b).value(), static_cast<double>(cubic_p_integral(a, b)),
                        1e-11 * scale)
                << "n " << n << " [" << a << ", " << b << "]";
        }
    }
}

// Two points give a line, three a parabola: their derivatives and integrals, ends included.
TEST(CubicSplineCalculus, TheLineAndTheParabolaOfFewPoints) {
    const CubicSplineCore line = fitted({0.0, 2.0}, {1.0, 5.0});
    for (double q : {-10.0, 0.0, 1.0, 2.0, 30.0}) {
        EXPECT_EQ(line.derivative_single(q, 1).value(), 2.0) << q;
        EXPECT_EQ(line.derivative_single(q, 2).value(), 0.0) << q;
    }
    EXPECT_EQ(line.integrate(-1.0, 3.0).value(), 12.0);  // 2x + 1 over [-1, 3]
    // A line out to infinity: its own infinite limit, not the NaN of 0 * inf.
    EXPECT_EQ(line.integrate(0.0, calculus_kit::inf).value(), calculus_kit::inf);
    EXPECT_EQ(line.integrate(-calculus_kit::inf, 0.0).value(), -calculus_kit::inf);
    const CubicSplineCore flat = fitted({0.0, 1.0}, {0.0, 0.0});
    // The zero line must integrate to exactly 0 even between infinite limits, where multiplying a
    // zero coefficient by infinity would give NaN.
    EXPECT_EQ(flat.integrate(-calculus_kit::inf, calculus_kit::inf).value(), 0.0);

    const CubicSplineCore parabola = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});  // x^2
    for (double q : {-3.0, 0.0, 0.5, 1.0, 2.0, 5.0}) {
        EXPECT_EQ(parabola.derivative_single(q, 1).value(), 2.0 * q) << q;
        EXPECT_EQ(parabola.derivative_single(q, 2).value(), 2.0) << q;
        EXPECT_EQ(parabola.derivative_single(q, 3).value(), 0.0) << q;
    }
    // x^3/3 from -1 to 3 is (27 + 1) / 3. No double holds 28/3 exactly, so this comparison allows
    // a few units in the last place while the others are exact.
    EXPECT_DOUBLE_EQ(parabola.integrate(-1.0, 3.0).value(), 28.0 / 3.0);
    EXPECT_EQ(parabola.integrate(0.0, calculus_kit::inf).value(), calculus_kit::inf);
}

// A knot takes the right-hand segment's derivatives (its b, 2c and 6d exactly); orders 1
// and 2 agree with the left-hand segment there (C^2), and order 3 does across the second and
// the second-to-last knot (not-a-knot).
TEST(CubicSplineCalculus, KnotsTakeTheRightHandSegmentAndTheSplineIsTwiceSmooth) {
    std::mt19937_64 rng(22);
    for (const char* grid : {"random", "uniform"}) {
        const Vec x = calculus_kit::make_knots(grid, 12, rng);
        const CubicSplineCore core = fitted(x, calculus_kit::make_values(12, rng));
        const auto segments = core.segments();
        // The loop stops before the last knot, which has no segment to its right and is checked
        // separately at the end.
        for (std::size_t k = 0; k + 1 < x.size(); ++k) {
            // At its own start a segment has t = 0, so the higher terms vanish and the derivatives
            // are its coefficients without rounding.
            EXPECT_EQ(core.derivative_single(x[k], 1).value(), segments[k].b) << k;
            EXPECT_EQ(core.derivative_single(x[k], 2).value(), segments[k].c + segments[k].c) << k;
            EXPECT_EQ(core.derivative_single(x[k], 3).value(), segments[k].d * 6.0) << k;
            if (k == 0)
                continue;
            const SplineSegment& left = segments[k - 1];
            // The left-hand polynomial is evaluated at its far end in long double, so the
            // tolerances have to absorb little more than the rounding in the fitted coefficients.
            const long double t = static_cast<long double>(x[k]) - left.x_start;
            const long double slope = left.b + (2.0L * left.c + 3.0L * left.d * t) * t;
            const long double curvature = 2.0L * left.c + 6.0L * left.d * t;
            EXPECT_NEAR(core.derivative_single(x[k], 1).value(), static_cast<double>(slope), 1e-11)
                << k;
            EXPECT_NEAR(core.derivative_single(x[k], 2).value(), static_cast<double>(curvature),
                        1e-10)
                << k;
            // Only at these two knots is the third derivative continuous; elsewhere d may jump
            // from one segment to the next. With 12 knots they are k = 1 and k = 10.
            if (k == 1 || k + 2 == x.size()) {
                EXPECT_NEAR(core.derivative_single(x[k], 3).value(), 6.0 * left.d, 1e-9) << k;
            }
        }
        // The last knot and beyond take the last segment.
        const SplineSegment& last = segments.back();
        const double h = x.back() - last.x_start;
        // Exact equality depends on this grouping of the terms, which has to round as the core's
        // own evaluation does.
        EXPECT_EQ(core.derivative_single(x.back(), 1).value(),
                  (last.d * 3.0 * h + (last.c + last.c)) * h + last.b);
    }
}

// Integrals against Simpson's rule (exact for cubics) on each segment's polynomial, split at
// the knots as evaluation splits the line, the end segments extended; and additivity.
TEST(CubicSplineCalculus, IntegralsAreExactPerSegment) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const char* grid : {"random", "uniform", "cumsum"}) {
        for (std::size_t n : {2u, 3u, 4u, 7u, 300u}) {
            const Vec x = calculus_kit::make_knots(grid, n, rng);
            const CubicSplineCore core = fitted(x, calculus_kit::make_values(n, rng));
            const auto segments = core.segments();
            // The oracle adds up each segment's share of [a, b]. It works forwards only and gives
            // 0 for reversed limits, which is why the comparison below takes just the pairs with a
            // < b.
            const auto oracle = [&](double a, double b) {
                long double total = 0.0L;
                for (std::size_t i = 0; i + 1 < n; ++i) {
                    // The first segment takes everything left of its end and the last everything
                    // right of its start. With two knots one segment is both, so it covers [a, b]
                    // whole.
                    const double lo = (i == 0) ? a : std::max(a, x[i]);
                    const double hi = (i + 2 == n) ? b : std::min(b, x[i + 1]);
                    if (!(lo < hi))
                        continue;
                    const SplineSegment& s = segments[i];
                    total += calculus_kit::simpson(
                        [&](long double q) {
                            const long double t = q - s.x_start;
                            return s.a + (s.b + (s.c + s.d * t) * t) * t;
                        },
                        lo, hi);
                }
                return total;
            };
            const double width = x.back() - x.front();
            // The list holds both end knots, an inner knot and the infinities besides random
            // limits. The infinite ones are skipped in the comparison with the oracle but still go
            // to the symmetry checks.
            Vec limits{x.front(), x.back(), x[n / 2], -calculus_kit::inf, calculus_kit::inf};
            for (int k = 0; k < 40; ++k) {
                limits.push_back(x.front() - 0.3 * width + unit(rng) * 1.6 * width);
            }
            // The integral of |model| over the whole range of limits: the scale of the rounding.
            const double low = x.front() - 0.3 * width, high = x.front() + 1.3 * width;
            // The absolute areas are added piece by piece, so areas of opposite sign cannot cancel
            // and make the tolerance too small for the rounding of the terms.
            long double magnitude =
                std::fabs(oracle(low, x.front())) + std::fabs(oracle(x.back(), high));
            for (std::size_t i = 0; i + 1 < n; ++i)
                magnitude += std::fabs(oracle(x[i], x[i + 1]));
            for (double a : limits) {
                for (double b : limits) {
                    if (!std::isfinite(a) || !std::isfinite(b) || !(a < b))
                        continue;
                    const double tolerance = 1e-13 * static_cast<double>(magnitude + 1.0L);
                    EXPECT_NEAR(core.integrate(a, b).value(), static_cast<double>(oracle(a, b)),
                                tolerance)
                        << grid << " n " << n << " [" << a << ", " << b << "]";
                    // Splitting at the middle must not change the result beyond rounding, wherever
                    // the middle falls in relation to the knots.
                    const double middle = 0.5 * (a + b);
                    EXPECT_NEAR(
                        core.integrate(a, middle).value() + core.integrate(middle, b).value(),
                        core.integrate(a, b).value(), tolerance);
                }
            }
            calculus_kit::expect_integral_symmetries(core, limits);
        }
    }
}

class CubicSplineCalculusPaths : public ::testing::TestWithParam<const char*> {};

TEST_P(CubicSplineCalculusPaths, BatchesEqualSingleEvaluationBitForBit) {
    std::mt19937_64 rng(24);
    // The sizes range from the chord and the parabola, through the smallest systems with and
    // without inner rows, to a table larger than the batch of 2100 requested queries.
    for (std::size_t n : {2u, 3u, 4u, 5u, 64u, 5000u}) {
        const Vec x = calculus_kit::make_knots(GetParam(), n, rng);
        const CubicSplineCore core = fitted(x, calculus_kit::make_values(n, rng));
        calculus_kit::expect_batches_equal_single(
            core, calculus_kit::make_queries(x, 2100, rng), rng,
            std::string(GetParam()) + " n " + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, CubicSplineCalculusPaths,
                         ::testing::Values("uniform", "random", "cumsum"));

TEST(CubicSplineCalculus, NotFittedFirstThenLengths) {
    // The first core has never been fitted and the second is valid, so the two kinds of error can
    // be provoked separately.
    calculus_kit::expect_calculus_errors(CubicSplineCore{},
                                         fitted({0.0, 1.0, 3.0}, {1.0, 0.0, 2.0}));
}

TEST(CubicSplineCalculus, NaNQueriesGiveNaNAndOrdersAboveThreeAreZero) {
    const CubicSplineCore core = fitted({0.0, 1.0, 2.5, 3.0, 4.0}, {1.0, -2.0, 0.5, 3.0, 1.0});
    for (std::size_t order : calculus_kit::orders()) {
        EXPECT_TRUE(std::isnan(core.derivative_single(calculus_kit::nan, order).value())) << order;
        if (order > 3) {
            for (double q : {-calculus_kit::inf, -1.0, 0.0, 2.0, 3.5, 9.0, calculus_kit::inf}) {
                // The expected bits are those of +0.0, also at infinite queries, where a zero
                // factor multiplied by the query would give NaN.
                EXPECT_EQ(calculus_kit::bits(core.derivative_single(q, order).value()),
                          calculus_kit::bits(0.0));
            }
        }
    }
}

// Integrals over many segments come from totals that a fit forms and a restore forms again:
// a restored copy integrates every span, short or long, to the original's bits, and a long
// span agrees with the sum of its single-segment integrals (each a walk over one or two).
TEST(CubicSplineCalculus, LongSpansAgreeWithTheirSegmentsAndSurviveARestore) {
    std::mt19937_64 rng(25);
    for (const char* grid : {"random", "uniform"}) {
        for (std::size_t n : {2u, 3u, 4u, 5u, 20u, 64u, 700u}) {
            const Vec x = calculus_kit::make_knots(grid, n, rng);
            const CubicSplineCore core = fitted(x, calculus_kit::make_values(n, rng));
            // state() gives the knots and the coefficients. The knots are copied into a new
            // vector, while the coefficients are moved since they are not needed again.
            auto [knots, coefficients] = core.state();
            CubicSplineCore copy;
            ASSERT_TRUE(copy.restore(Vec(knots.begin(), knots.end()), std::move(coefficients)));
            // The absolute areas of all segments set the tolerance, and starting from 1 keeps it
            // above zero when they are tiny.
            double magnitude = 1.0;
            for (std::size_t i = 0; i + 1 < n; ++i) {
                magnitude += std::fabs(core.integrate(x[i], x[i + 1]).value());
            }
            // The strides grow with n so that the number of spans stays small: at n = 700 they are
            // 78 for the start and 101 for the end.
            for (std::size_t first = 0; first + 1 < n; first += 1 + n / 9) {
                for (std::size_t last = first + 1; last < n; last += 1 + n / 7) {
                    // From inside segment `first` to inside segment `last - 1`.
                    const double a = x[first] + 0.25 * (x[first + 1] - x[first]);
                    const double b = x[last - 1] + 0.5 * (x[last] - x[last - 1]);
                    const double whole = core.integrate(a, b).value();
                    EXPECT_EQ(calculus_kit::bits(copy.integrate(a, b).value()),
                              calculus_kit::bits(whole))
                        << grid << " n " << n << " [" << a << ", " << b << "]";
                    // When the span lies within one segment, min() stops the first piece at b and
                    // the later steps add nothing. For first = 0 and last = 4 the pieces are [a,
                    // x1], [x1, x2], [x2, x3] and [x3, b].
                    double pieces = core.integrate(a, std::min(b, x[first + 1])).value();
                    for (std::size_t i = first + 1; i + 1 < last; ++i) {
                        pieces += core.integrate(x[i], x[i + 1]).value();
                    }
                    if (last - 1 > first) {
                        pieces += core.integrate(x[last - 1], b).value();
                    }
                    EXPECT_NEAR(whole, pieces, 1e-13 * magnitude)
                        << grid << " n " << n << " [" << a << ", " << b << "]";
                }
            }
        }
    }
}

// A segment whose integral overflows (a huge value over a wide last-but-one interval) makes
// every total left of it infinite; integrals far from it must still be the finite sums of
// their segments, not inf - inf.
TEST(CubicSplineCalculus, AnOverflowedSegmentLeavesTheOthersFinite) {
    Vec x, y;
    for (int i = 0; i <= 30; ++i) {
        x.push_back(i);
        y.push_back(std::sin(i));
    }
    // Values of 1e160 over a width of 1e150 give an area near 1e310, above the largest double of
    // about 1.8e308. Both numbers are finite by themselves, so it is the integral that overflows.
    x.push_back(30.0 + 1e150);
    y.push_back(1e160);
    x.push_back(30.0 + 2e150);
    y.push_back(1e160);
    const CubicSplineCore core = fitted(x, y);
    // If this span did not overflow, the rest of the test would pass without reaching the case it
    // is for.
    ASSERT_TRUE(std::isinf(core.integrate(29.0, 30.0 + 1e150).value()));
    for (const auto& [a, b] :
         std::vector<std::pair<double, double>>{{0.5, 25.5}, {-3.0, 29.0}, {1.0, 30.0}}) {
        // For a whole-numbered a such as -3 this first piece has no width and adds 0. The unit
        // steps that follow also cross the extrapolated stretch left of knot 0.
        double pieces = core.integrate(a, std::ceil(a)).value();
        for (double k = std::ceil(a); k + 1.0 <= b; k += 1.0) {
            pieces += core.integrate(k, k + 1.0).value();
        }
        pieces += core.integrate(std::floor(b), b).value();
        const double whole = core.integrate(a, b).value();
        // Finiteness is checked separately so that an infinite or NaN result is reported as such,
        // beside the comparison of the sums.
        EXPECT_TRUE(std::isfinite(whole)) << a << " " << b;
        EXPECT_NEAR(whole, pieces, 1e-12 * (b - a)) << a << " " << b;
    }
}

// Refits of one core, bigger, the same, smaller and after failures, against a fresh core fit
// with the same data: the same error texts, and on success the same table, grid and values
// bit for bit; a refused refit leaves the core as the last successful fit left it.
TEST(CubicSplineRefit, ReusedStorageKeepsBitsAndErrors) {
    // The queries range from -5 to 30 and end with a NaN, so the comparison after each refit
    // includes a NaN result too.
    const Vec qs = {-5.0, -3.0, -2.9, -1.0, 0.0, 0.3, 1.0, 2.5, 4.0, 7.0, 11.0, 30.0, nan};
    // The first function builds a fresh core from the same data and the second compares it with
    // the reused one. Anything left over from a larger earlier fit would show in the segments, the
    // spacing or the values.
    refit::run<CubicSplineCore>(
        [](const Vec& x, const Vec& y) { return fitted(x, y); },
        [&](const CubicSplineCore& core, const CubicSplineCore& reference) {
            expect_same_bits(core.x_values(), reference.x_values());
            ASSERT_EQ(core.segments().size(), reference.segments().size());
            for (std::size_t i = 0; i < core.segments().size(); ++i) {
                const SplineSegment& a = core.segments()[i];
                const SplineSegment& b = reference.segments()[i];
                expect_same_bits({a.a, a.b, a.c, a.d, a.x_start}, {b.a, b.b, b.c, b.d, b.x_start});
            }
            EXPECT_EQ(core.uniform_inv_spacing(), reference.uniform_inv_spacing());
            expect_same_bits(fill(core, qs), fill(reference, qs));
            expect_same_bits({core.integrate(-4.0, 9.0).value()},
                             {reference.integrate(-4.0, 9.0).value()});
        });
}

}  // namespace
}  // namespace pelumbra::core

namespace pelumbra::core {
namespace {

// Integrals over many segments keep the digits of summing their segments, wherever the span
// starts and however many blocks of totals it crosses: 100 001 knots of exp(5x) on [0, 1],
// whose whole area is 30 times a span of 17 segments at the left end and 1e4 times a single
// segment. The oracle sums the spanned segments' own antiderivatives in long double.
TEST(CubicSplineCalculus, LongSpansKeepTheDigitsOfTheirSegments) {
    constexpr std::size_t n = 100'001;
    Vec x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i) / 100'000.0;
        y[i] = std::exp(5.0 * x[i]);
    }
    const CubicSplineCore core = fitted(x, y);
    const auto segments = core.segments();
    // Working in t, the distance from the segment's start, keeps the powers small; with powers of
    // x itself, nearly equal terms would cancel. The value at t = 0 is 0, so no constant is
    // needed.
    const auto part = [&](std::size_t i, long double u, long double v) {
        const SplineSegment& s = segments[i];
        const auto f = [&](long double q) {
            const long double t = q - s.x_start;
            return t * (s.a + t * (s.b / 2.0L + t * (s.c / 3.0L + t * (s.d / 4.0L))));
        };
        return f(v) - f(u);
    };
    // The starts and counts fall just below, on and just above 64 and its double, as well as far
    // from them, so that spans begin and end at different places relative to such boundaries.
    for (const std::size_t first : {0u, 1u, 63u, 64u, 65u, 127u, 12'345u, 49'999u}) {
        for (const std::size_t count : {17u, 18u, 63u, 64u, 65u, 129u, 200u, 1'000u, 50'000u}) {
            const std::size_t last = first + count;
            // A span ends inside segment `last`, so knot last + 1 must exist. The largest pair,
            // 49999 + 50000 = 99999, is the final segment and still runs.
            if (last >= n - 1) {
                continue;
            }
            // Starting and ending inside a segment makes both ends partial, so the result cannot
            // be formed from whole segments alone.
            const double a = x[first] + 0.3 * (x[first + 1] - x[first]);
            const double b = x[last] + 0.6 * (x[last + 1] - x[last]);
            long double truth = part(first, a, x[first + 1]);
            for (std::size_t i = first + 1; i < last; ++i) {
                truth += part(i, x[i], x[i + 1]);
            }
            truth += part(last, x[last], b);
            const double ours = core.integrate(a, b).value();
            // The integrand is positive, so truth serves as its own scale. The bound of 4e-15 is
            // about 18 times the double epsilon and is relative to the span itself, not to the
            // area of the whole curve.
            EXPECT_NEAR(ours, static_cast<double>(truth), 4e-15 * static_cast<double>(truth))
                << "from segment " << first << " over " << count;
            // Swapping the limits must flip the sign and change no other bit, so both directions
            // have to round the same way.
            EXPECT_EQ(bits(core.integrate(b, a).value()), bits(-ours));
        }
    }
}

class CubicSplineFarLimits : public ::testing::TestWithParam<calculus_kit::FarLimitsCase> {};

TEST_P(CubicSplineFarLimits, OnALineGiveTheLinesIntegral) {
    const auto& c = GetParam();
    // The values are sampled from the line that the case describes, so a fit through them should
    // keep that line and its integral is known however far out the limits lie.
    calculus_kit::expect_far_limits(fitted(c.x, calculus_kit::line_values(c)), c);
}

INSTANTIATE_TEST_SUITE_P(Lines, CubicSplineFarLimits,
                         ::testing::ValuesIn(calculus_kit::far_limits_on_lines()),
                         [](const auto& info) { return std::string(info.param.name); });

// Derivatives at NaN queries and integrals over the whole line give the one quiet NaN, also
// where infinite values or values whose differences overflow make NaN coefficients.
TEST(CubicSplineCalculus, NaNResultsAreTheOneQuietNaN) {
    // Neighbouring values of 1e308 and -1e308 differ by 2e308, which overflows to infinity, so
    // finite data can lead to coefficients that are not finite.
    const double big = 1e308;
    for (const Vec& y : {Vec{0.0, 1.0, inf, 3.0, 4.0}, Vec{0.0, 1.0, -inf, 3.0, 4.0},
                         Vec{big, -big, big, -big, big}, Vec{0.0, nan, 2.0, -inf, 1.0}}) {
        calculus_kit::expect_nan_results_settled(fitted({0.0, 1.0, 2.0, 3.0, 4.0}, y),
                                                 std::to_string(y[1]) + std::to_string(y[2]));
    }
    // This is the ordinary case, y = 2x + 1 with finite coefficients, where a NaN can come only
    // from the query or the limits and not from the fit.
    calculus_kit::expect_nan_results_settled(
        fitted({0.0, 1.0, 2.0, 3.0, 4.0}, {1.0, 3.0, 5.0, 7.0, 9.0}), "line");
}

}  // namespace
}  // namespace pelumbra::core
