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

#include "core/cubic_spline_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

CubicSplineCore fitted(Vec x, Vec y) {
    CubicSplineCore core;
    const Status status = core.fit(std::move(x), std::move(y));
    EXPECT_TRUE(status) << status.error();
    return core;
}

Vec evaluate_each(const CubicSplineCore& core, const Vec& qs) {
    Vec out;
    for (double q : qs) {
        out.push_back(core.evaluate_single(q).value());
    }
    return out;
}

Vec fill(const CubicSplineCore& core, const Vec& qs) {
    Vec out(qs.size(), -12345.0);
    const Status status = core.fill_many(qs, out);
    EXPECT_TRUE(status) << status.error();
    return out;
}

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// Bitwise, so that NaN equals NaN and -0 differs from 0.
void expect_same_bits(const Vec& got, const Vec& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(bits(got[i]), bits(want[i])) << "at " << i << ": " << got[i] << " vs " << want[i];
    }
}

// The textbook solve, written out with every row of the system stored and the Thomas
// sweep over the stored rows: the fit must give these coefficients bit for bit, however it
// organises its loops.
std::vector<SplineSegment> reference_segments(const Vec& x, const Vec& y) {
    const std::size_t n = x.size();
    Vec h(n - 1), s(n - 1), c(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = x[i + 1] - x[i];
        s[i] = (y[i + 1] - y[i]) / h[i];
    }
    if (n == 3) {
        const double dd = ((y[2] - y[1]) / (x[2] - x[1]) - (y[1] - y[0]) / (x[1] - x[0])) /
                          ((x[1] - x[0]) + (x[2] - x[1]));
        c = {dd, dd, dd};
    } else if (n >= 4) {
        const std::size_t m = n - 2;
        Vec alpha(m), beta(m), gamma(m), delta(m);
        for (std::size_t r = 1; r + 1 < m; ++r) {
            alpha[r] = h[r];
            beta[r] = (h[r] + h[r + 1]) * 2;
            gamma[r] = h[r + 1];
            delta[r] = (s[r + 1] - s[r]) * 3.0;
        }
        beta[0] = ((h[1] + h[1]) * h[1] + (h[0] * 3.0) * h[1] + h[0] * h[0]) / h[1];
        gamma[0] = (h[1] * h[1] - h[0] * h[0]) / h[1];
        delta[0] = (s[1] - s[0]) * 3.0;
        const double a = h[n - 3], b = h[n - 2];
        alpha[m - 1] = (a * a - b * b) / a;
        beta[m - 1] = ((a + a) * a + b * (a * 3.0) + b * b) / a;
        delta[m - 1] = (s[n - 2] - s[n - 3]) * 3.0;

        Vec gp(m), dp(m), u(m);
        gp[0] = gamma[0] / beta[0];
        dp[0] = delta[0] / beta[0];
        for (std::size_t r = 1; r < m; ++r) {
            const double w = 1.0 / (beta[r] - gp[r - 1] * alpha[r]);
            if (r < m - 1) gp[r] = gamma[r] * w;
            dp[r] = (delta[r] - dp[r - 1] * alpha[r]) * w;
        }
        u[m - 1] = dp[m - 1];
        for (std::size_t r = m - 1; r-- > 0;) u[r] = dp[r] - u[r + 1] * gp[r];
        for (std::size_t r = 0; r < m; ++r) c[r + 1] = u[r];
        c[0] = ((h[1] + h[0]) * c[1] - h[0] * c[2]) / h[1];
        c[n - 1] = ((h[n - 2] + h[n - 3]) * c[n - 2] - h[n - 2] * c[n - 3]) / h[n - 3];
    }
    std::vector<SplineSegment> out;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        out.push_back({y[i], s[i] - ((c[i] + c[i] + c[i + 1]) * h[i]) / 3.0, c[i],
                       (c[i + 1] - c[i]) / (h[i] * 3.0), x[i]});
    }
    return out;
}

void expect_segments(const CubicSplineCore& core, const std::vector<SplineSegment>& want) {
    const auto got = core.segments();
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
    expect_segments(core, {{1.0, 2.0, 0.0, 0.0, 0.0}});
    EXPECT_FALSE(core.uniform_inv_spacing());
    EXPECT_EQ(core.evaluate_single(-1.0).value(), -1.0);
    EXPECT_EQ(core.evaluate_single(5.0).value(), 11.0);
}

TEST(CubicSplineFit, ThreePointsGiveTheParabola) {
    const CubicSplineCore core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    expect_segments(core, {{0.0, 0.0, 1.0, 0.0, 0.0}, {1.0, 2.0, 1.0, 0.0, 1.0}});
    for (double q : {-1.0, 0.5, 1.5, 3.0, -4.0}) {
        EXPECT_EQ(core.evaluate_single(q).value(), q * q) << q;
    }
}

TEST(CubicSplineFit, ReproducesACubicWithTheNotAKnotEnds) {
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
    CubicSplineCore core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    const Status status = core.fit(GetParam().x, GetParam().y);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), GetParam().message);
    EXPECT_TRUE(core.fitted());
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(core.uniform_inv_spacing(), 1.0);
    EXPECT_EQ(core.segments().size(), 2u);
    EXPECT_EQ(core.evaluate_single(3.0).value(), 9.0);

    CubicSplineCore fresh;
    EXPECT_EQ(fresh.fit(GetParam().x, GetParam().y).error(), GetParam().message);
    EXPECT_FALSE(fresh.fitted());
    EXPECT_TRUE(fresh.segments().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CubicSplineFitFailure,
    ::testing::Values(
        FitFailure{{0.0, 1.0, 2.0}, {0.0, 1.0, 2.0, 3.0}, "x and y must have the same length (3 vs 4)"},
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

struct GridCase {
    Vec x;
    std::optional<double> inv_spacing;
};

class CubicSplineUniform : public ::testing::TestWithParam<GridCase> {};

TEST_P(CubicSplineUniform, DetectsEqualSpacing) {
    const Vec& x = GetParam().x;
    EXPECT_EQ(fitted(x, Vec(x.size(), 1.0)).uniform_inv_spacing(), GetParam().inv_spacing);
}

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
    EXPECT_EQ(core.fill_many(Vec{1.0}, none).error(), not_fitted);
    EXPECT_EQ(core.evaluate_single(0.5).error(), not_fitted);

    core = fitted({0.0, 1.0}, {0.0, 1.0});
    Vec out{-1.0, -1.0};
    EXPECT_EQ(core.fill_many(Vec{0.1, 0.2, 0.3}, out).error(),
              "input and output must have the same length (3 vs 2)");
    EXPECT_EQ(out, (Vec{-1.0, -1.0}));
    EXPECT_TRUE(core.fill_many(none, none));
}

TEST(CubicSplineEvaluate, NaNQueryGivesNaNOnEveryPath) {
    for (const Vec& x : {Vec{0.0, 1.0}, Vec{0.0, 1.0, 2.0}, Vec{0.0, 1.0, 2.0, 3.0},
                         Vec{0.0, 1.0, 2.5, 3.0, 3.5}}) {
        const CubicSplineCore core = fitted(x, Vec(x.size(), 2.0));
        EXPECT_TRUE(std::isnan(core.evaluate_single(nan).value()));
        for (const Vec& qs : {Vec{nan}, Vec{0.5, nan}, Vec{nan, 0.5, 1.5, 2.5, 0.1},
                              Vec{0.1, 0.2, 0.3, nan, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}}) {
            const Vec out = fill(core, qs);
            for (std::size_t j = 0; j < qs.size(); ++j) {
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
            shuffled_y[i] = y[static_cast<std::size_t>(
                std::lower_bound(x.begin(), x.end(), shuffled[i]) - x.begin())];
        }
        // The last knot is extrapolated from the last segment, like any q >= x_(n-1).
        Vec want_sorted = y;
        want_sorted.back() = core.segments().back()(x.back());
        Vec want_shuffled = shuffled_y;
        for (std::size_t i = 0; i < n; ++i) {
            if (shuffled[i] == x.back()) want_shuffled[i] = want_sorted.back();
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
    std::mt19937_64 rng(grid.size() * 2 + GetParam().sorted_queries);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t n : {2u, 3u, 4u, 5u, 64u, 1000u, 100000u}) {
        Vec x(n), y(n);
        double at = -3.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (grid == "uniform") {
                x[i] = -3.0 + 0.25 * static_cast<double>(i);
            } else if (grid == "cumsum") {
                x[i] = (at += 0.001);
            } else {
                x[i] = (at += 0.01 + unit(rng));
            }
            y[i] = unit(rng) * 10.0 - 5.0;
        }
        const CubicSplineCore core = fitted(x, y);
        EXPECT_EQ(core.uniform_inv_spacing().has_value(), grid != "random" && n >= 3) << n;
        Vec qs;
        for (std::size_t j = 0; j < 3001; ++j) {
            qs.push_back(x.front() - 1.0 + unit(rng) * (x.back() - x.front() + 2.0));
        }
        for (std::size_t i = 0; i < n; i += 1 + n / 500) {
            qs.push_back(x[i]);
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
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                std::size_t{9}, std::size_t{1023}, std::size_t{1025}, qs.size()}) {
            const Vec part(qs.begin(), qs.begin() + static_cast<std::ptrdiff_t>(len));
            expect_same_bits(fill(core, part), Vec(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(len)));
        }
        Vec in_place = qs;
        ASSERT_TRUE(core.fill_many(in_place, in_place));
        expect_same_bits(in_place, single);
        for (std::size_t j = 0; j < qs.size(); ++j) {
            if (std::isfinite(qs[j])) {
                EXPECT_EQ(bits(single[j]), bits(on_true_segment(core, qs[j]))) << "n " << n << " q " << qs[j];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CubicSplineStrategies,
                         ::testing::Values(StrategyCase{"uniform", false}, StrategyCase{"uniform", true},
                                           StrategyCase{"random", false}, StrategyCase{"random", true},
                                           StrategyCase{"cumsum", false}, StrategyCase{"cumsum", true}),
                         [](const auto& info) {
                             return std::string(info.param.grid) + (info.param.sorted_queries ? "_sorted" : "_unsorted");
                         });

// Infinite or NaN data makes infinite or NaN coefficients, never a failure or a crash;
// the knots themselves still give their y where the segment's t is 0.
TEST(CubicSplineEvaluate, NonFiniteDataDoesNotFail) {
    const CubicSplineCore core = fitted({0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, inf, 1.0, nan, 2.0});
    for (double q : {-1.0, 0.5, 2.5, 5.0}) {
        EXPECT_TRUE(core.evaluate_single(q).has_value());
    }
    EXPECT_EQ(fill(core, {0.5, 2.5, 1.0}).size(), 3u);
    const CubicSplineCore wide = fitted({-1e308, 0.0, 1e308, inf}, {1.0, 2.0, 3.0, 4.0});
    EXPECT_TRUE(wide.evaluate_single(0.5).has_value());
}

}  // namespace
}  // namespace pelumbra::core
