#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_kit.hpp"
#include "core/quadratic_core.hpp"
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
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

QuadraticCore fitted(Vec x, Vec y) {
    return test_kit::fitted_core(QuadraticCore{}, std::move(x), std::move(y));
}

// The same batch evaluated over its own storage.
Vec fill_in_place(const QuadraticCore& core, const Vec& qs) {
    Vec buffer = qs;
    const Status status = core.fill_many(buffer, buffer);
    EXPECT_TRUE(status) << status.error();
    return buffer;
}

// The segment a query must use, found without the library's search: the interval
// x_i <= q < x_(i+1) (clamped to the first and last), then the parabola through the
// knot left of it and its two ends.
std::size_t expected_segment(const Vec& x, double q) {
    const std::size_t n = x.size();
    const auto above = std::upper_bound(x.begin(), x.end(), q);
    std::size_t i = static_cast<std::size_t>(above - x.begin());
    i = (i == 0) ? 0 : std::min(i - 1, n - 2);
    return std::min(std::max<std::size_t>(i, 1) - 1, n - 3);
}

// The stored parabola of segment s at q, around the segment's middle knot, Horner as the
// core promises: the exact value every path must give once it has found the segment.
double on_segment(const QuadraticCore& core, std::size_t s, double q) {
    const auto abc = core.coefficients().subspan(3 * s, 3);
    const double t = q - core.x_values()[s + 1];
    return (t == 0.0) ? abc[0] : (abc[2] * t + abc[1]) * t + abc[0];
}

// The parabola through three points in Lagrange form, in long double: an oracle that
// shares no formula with the core.
long double lagrange(const double* x, const double* y, double q) {
    long double sum = 0.0L;
    for (int k = 0; k < 3; ++k) {
        long double term = y[k];
        for (int j = 0; j < 3; ++j) {
            if (j != k) {
                term *=
                    (static_cast<long double>(q) - x[j]) / (static_cast<long double>(x[k]) - x[j]);
            }
        }
        sum += term;
    }
    return sum;
}

// Rounding relative to the size of the parabola's terms around its middle knot, which is
// the size of the data near the triplet.
double tolerance(const QuadraticCore& core, std::size_t s, double q) {
    const auto abc = core.coefficients().subspan(3 * s, 3);
    const double t = q - core.x_values()[s + 1];
    return 1e-13 * (1.0 + std::fabs(abc[0]) + std::fabs(abc[1] * t) + std::fabs(abc[2] * t * t));
}

TEST(QuadraticFit, ThreePointsGiveOneParabola) {
    const QuadraticCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    // 1 + x + x^2 around x = 1: 3 + 3 t + t^2.
    expect_same_bits(core.coefficients(), Vec{3.0, 3.0, 1.0});
    EXPECT_EQ(core.num_segments(), 1u);
    EXPECT_EQ(core.uniform_inv_spacing(), 1.0);
    // One parabola serves every query, inside and outside the range.
    const Vec qs{-2.0, 0.0, 0.5, 1.0, 2.0, 3.0};
    const Vec want{3.0, 1.0, 1.75, 3.0, 7.0, 13.0};
    expect_same_bits(evaluate_each(core, qs), want);
    expect_same_bits(fill(core, qs), want);
    expect_same_bits(fill(core, {3.0, -2.0, 0.5}), {13.0, 3.0, 1.75});
}

TEST(QuadraticFit, KeepsKnotsAndOneTriplePerTriplet) {
    const QuadraticCore core = fitted({0.0, 1.0, 3.0, 4.0, 7.0}, {1.0, 2.0, 0.0, 5.0, 1.0});
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{0.0, 1.0, 3.0, 4.0, 7.0}));
    EXPECT_EQ(core.coefficients().size(), 9u);
    EXPECT_FALSE(core.uniform_inv_spacing().has_value());
    EXPECT_EQ(core.x_min(), 0.0);
    EXPECT_EQ(core.x_max(), 7.0);
}

struct FitFailure {
    const char* name;
    Vec x;
    Vec y;
    const char* message;
};

void PrintTo(const FitFailure& c, std::ostream* os) { *os << c.name; }

class QuadraticFitFailure : public ::testing::TestWithParam<FitFailure> {};

TEST_P(QuadraticFitFailure, ReportsAndKeepsThePreviousFit) {
    QuadraticCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const Status status = core.fit(GetParam().x, GetParam().y);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), GetParam().message);
    EXPECT_TRUE(core.fitted());
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(Vec(core.coefficients().begin(), core.coefficients().end()), (Vec{3.0, 3.0, 1.0}));
    EXPECT_EQ(core.uniform_inv_spacing(), 1.0);
    EXPECT_EQ(core.evaluate_single(3.0).value(), 13.0);

    QuadraticCore fresh;
    EXPECT_EQ(fresh.fit(GetParam().x, GetParam().y).error(), GetParam().message);
    EXPECT_FALSE(fresh.fitted());
    EXPECT_EQ(fresh.evaluate_single(0.5).error(), not_fitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuadraticFitFailure,
    ::testing::Values(
        // The length check comes before the point count.
        FitFailure{"LengthsBeforeCount",
                   {0.0, 1.0},
                   {0.0, 1.0, 2.0},
                   "x and y must have the same length (2 vs 3)"},
        FitFailure{
            "Lengths", {0.0, 1.0, 2.0}, {0.0, 1.0}, "x and y must have the same length (3 vs 2)"},
        FitFailure{"Empty", {}, {}, "Quadratic interpolation requires at least 3 data points"},
        FitFailure{"TwoPoints",
                   {0.0, 1.0},
                   {0.0, 1.0},
                   "Quadratic interpolation requires at least 3 data points"},
        // The count comes before the NaN test, which comes before the order test.
        FitFailure{"CountBeforeNaN",
                   {nan, 1.0},
                   {0.0, 1.0},
                   "Quadratic interpolation requires at least 3 data points"},
        FitFailure{
            "NaNBeforeOrder", {1.0, 0.0, nan}, {0.0, 1.0, 2.0}, "x values must not contain NaN"},
        // The order test alone would let this one through.
        FitFailure{
            "NaNHidingDisorder", {2.0, nan, 0.0}, {0.0, 1.0, 2.0}, "x values must not contain NaN"},
        FitFailure{"NaNAtEnd",
                   {0.0, 1.0, 2.0, nan},
                   {0.0, 1.0, 2.0, 3.0},
                   "x values must not contain NaN"},
        FitFailure{
            "Equal", {0.0, 1.0, 1.0}, {0.0, 1.0, 2.0}, "x values must be strictly increasing"},
        FitFailure{"SignedZeros",
                   {-1.0, 0.0, -0.0},
                   {0.0, 1.0, 2.0},
                   "x values must be strictly increasing"},
        FitFailure{"Decreasing",
                   {0.0, 2.0, 1.0, 3.0},
                   {0.0, 1.0, 2.0, 3.0},
                   "x values must be strictly increasing"}),
    [](const testing::TestParamInfo<FitFailure>& info) { return std::string(info.param.name); });

TEST(QuadraticFit, DegenerateTripletsBecomeTheChordOfTheirFirstTwoPoints) {
    // Spacings of 1e-5 make every determinant about 2e-15, below the 1e-12 threshold.
    const Vec x{0.0, 1e-5, 2e-5, 3e-5, 4e-5};
    const Vec y{1.0, 2.0, 0.0, 4.0, 3.0};
    const QuadraticCore core = fitted(x, y);
    for (std::size_t s = 0; s < 3; ++s) {
        const double slope = (y[s + 1] - y[s]) / (x[s + 1] - x[s]);
        const auto abc = core.coefficients().subspan(3 * s, 3);
        EXPECT_EQ(abc[0], y[s + 1]) << s;
        EXPECT_EQ(abc[1], slope) << s;
        EXPECT_EQ(abc[2], 0.0) << s;
    }
    // The last knot is served by the chord through x_2 and x_3, not by its own value.
    const double slope = (y[3] - y[2]) / (x[3] - x[2]);
    const double t = x[4] - x[3];
    const double at_last = (0.0 * t + slope) * t + y[3];
    EXPECT_EQ(core.evaluate_single(x[4]).value(), at_last);
    EXPECT_NEAR(at_last, 8.0, 1e-9);
}

// Queries that probe the segment rules: every knot, its neighbouring doubles, interval
// midpoints, and far outside the range.
Vec probing_queries(const Vec& x) {
    Vec qs{-inf, -1e300, x.front() - 1.0, 1e300, inf, x.back() + 1.0};
    for (std::size_t i = 0; i < x.size(); ++i) {
        qs.push_back(x[i]);
        qs.push_back(std::nextafter(x[i], -inf));
        qs.push_back(std::nextafter(x[i], inf));
        if (i + 1 < x.size()) {
            qs.push_back(x[i] + (x[i + 1] - x[i]) * 0.5);
        }
    }
    return qs;
}

struct GridCase {
    const char* name;
    Vec x;
    bool uniform;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

Vec cumulative(std::size_t n, double step, double start) {
    Vec x(n);
    double t = start;
    for (double& v : x) {
        v = t;
        t += step;
    }
    return x;
}

Vec random_grid(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> gap(0.05, 1.05);
    Vec x(n);
    double t = -3.0;
    for (double& v : x) {
        v = t;
        t += gap(rng);
    }
    return x;
}

class QuadraticSegments : public ::testing::TestWithParam<GridCase> {};

// Every path, at every knot and next to it, uses the segment of the interval that holds
// the query: the exact stored parabola, not merely a close value.
TEST_P(QuadraticSegments, EveryPathUsesTheIntervalsParabola) {
    const Vec& x = GetParam().x;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-5.0, 5.0);
    Vec y(x.size());
    for (double& v : y) {
        v = unit(rng);
    }
    const QuadraticCore core = fitted(x, y);
    ASSERT_EQ(core.uniform_inv_spacing().has_value(), GetParam().uniform);

    Vec qs = probing_queries(x);
    std::shuffle(qs.begin(), qs.end(), rng);
    Vec want;
    for (double q : qs) {
        want.push_back(on_segment(core, expected_segment(x, q), q));
    }
    expect_same_bits(evaluate_each(core, qs), want);
    expect_same_bits(fill(core, qs), want);
    expect_same_bits(fill_in_place(core, qs), want);

    Vec sorted_qs = qs;
    std::sort(sorted_qs.begin(), sorted_qs.end());
    Vec sorted_want;
    for (double q : sorted_qs) {
        sorted_want.push_back(on_segment(core, expected_segment(x, q), q));
    }
    expect_same_bits(fill(core, sorted_qs), sorted_want);
    expect_same_bits(fill_in_place(core, sorted_qs), sorted_want);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, QuadraticSegments,
    ::testing::Values(GridCase{"Three", {0.0, 1.0, 2.0}, true},
                      GridCase{"ThreeUneven", {0.0, 1.0, 2.5}, false},
                      GridCase{"Four", {-1.0, 0.0, 1.0, 2.0}, true},
                      GridCase{"Linspace",
                               [] {
                                   Vec x(5000);
                                   for (std::size_t i = 0; i < x.size(); ++i) {
                                       x[i] = -3.0 + 10.0 * static_cast<double>(i) / 4999.0;
                                   }
                                   return x;
                               }(),
                               true},
                      // Built by accumulation: x_k drifts from x_0 + k h by far more than
                      // a rounding step, though every spacing is within the tolerance.
                      GridCase{"Accumulated", cumulative(100000, 0.001, 0.001), true},
                      GridCase{"AccumulatedTenths", cumulative(3000, 0.1, 0.0), true},
                      GridCase{"Random", random_grid(500, 3), false}),
    [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(QuadraticEvaluate, ValuesAreTheParabolaThroughEachTriplet) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t n : {3u, 4u, 5u, 17u, 200u}) {
        for (bool uniform : {false, true}) {
            Vec x = uniform ? cumulative(n, 0.25, -2.0) : random_grid(n, n);
            Vec y(n);
            for (double& v : y) {
                v = unit(rng) * 10.0 - 5.0;
            }
            const QuadraticCore core = fitted(x, y);
            Vec qs(400);
            for (double& q : qs) {
                q = x.front() - 1.0 + unit(rng) * (x.back() - x.front() + 2.0);
            }
            const Vec got = fill(core, qs);
            for (std::size_t j = 0; j < qs.size(); ++j) {
                const std::size_t s = expected_segment(x, qs[j]);
                const long double want = lagrange(&x[s], &y[s], qs[j]);
                EXPECT_NEAR(got[j], static_cast<double>(want), tolerance(core, s, qs[j]))
                    << "n=" << n << " q=" << qs[j] << " segment " << s;
            }
            // A knot gives its own y up to the rounding of the coefficients.
            const Vec at_knots = evaluate_each(core, x);
            for (std::size_t k = 0; k < n; ++k) {
                EXPECT_NEAR(at_knots[k], y[k], tolerance(core, expected_segment(x, x[k]), x[k]))
                    << k;
            }
        }
    }
}

TEST(QuadraticEvaluate, ReproducesQuadraticsIncludingExtrapolation) {
    const auto p = [](double t) { return 2.0 - 3.0 * t + 0.5 * t * t; };
    for (const Vec& x :
         {Vec{0.0, 1.0, 2.0}, Vec{-1.0, 0.5, 4.0}, cumulative(9, 0.5, -2.0), random_grid(40, 5)}) {
        Vec squares, general;
        for (double t : x) {
            squares.push_back(t * t);
            general.push_back(p(t));
        }
        const QuadraticCore square_core = fitted(x, squares);
        const QuadraticCore general_core = fitted(x, general);
        const Vec qs{x.front() - 3.0, x.front() - 0.1, x.front(),      (x[0] + x[1]) / 2,
                     x[x.size() / 2], x.back(),        x.back() + 0.7, x.back() + 10.0};
        const Vec got_squares = fill(square_core, qs);
        const Vec got_general = fill(general_core, qs);
        for (std::size_t j = 0; j < qs.size(); ++j) {
            const double scale = 1.0 + qs[j] * qs[j] + x.back() * x.back();
            EXPECT_NEAR(got_squares[j], qs[j] * qs[j], 1e-12 * scale * x.size()) << qs[j];
            EXPECT_NEAR(got_general[j], p(qs[j]), 1e-12 * scale * x.size()) << qs[j];
        }
    }
}

TEST(QuadraticEvaluate, NaNQueryGivesNaNOnEveryPath) {
    for (const Vec& x : {Vec{0.0, 1.0, 2.0, 3.0}, Vec{0.0, 1.0, 2.5, 3.0}}) {
        const QuadraticCore core = fitted(x, {1.0, 2.0, 0.0, 5.0});
        EXPECT_TRUE(std::isnan(core.evaluate_single(nan).value()));
        for (const Vec& qs :
             {Vec{nan}, Vec{0.5, nan}, Vec{nan, 0.5, 1.5, 2.5, 0.1}, Vec{0.1, 0.2, nan, 5.0}}) {
            for (const Vec& out : {fill(core, qs), fill_in_place(core, qs)}) {
                for (std::size_t j = 0; j < qs.size(); ++j) {
                    EXPECT_EQ(std::isnan(out[j]), std::isnan(qs[j])) << j;
                }
            }
        }
    }
}

// Knots far from zero against their spacing: time stamps in seconds, or a grid built by
// accumulation. The parabolas still pass through their data: every interior knot gives its
// y exactly (it is the middle knot of the parabola serving it), the two end knots up to
// rounding, and values in between follow the parabola through the triplet.
TEST(QuadraticEvaluate, KnotsFarFromZeroKeepTheirValues) {
    std::mt19937_64 rng(31);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (const Vec& x : {Vec{1e6, 1e6 + 1.0, 1e6 + 2.0, 1e6 + 3.0}, cumulative(200, 60.0, 1.7e9),
                         cumulative(5000, 0.001, 100.0), random_grid(300, 2)}) {
        Vec y(x.size());
        for (double& v : y) {
            v = normal(rng);
        }
        const QuadraticCore core = fitted(x, y);
        const std::size_t n = x.size();
        for (const Vec& got : {evaluate_each(core, x), fill(core, x), fill_in_place(core, x)}) {
            for (std::size_t k = 1; k + 1 < n; ++k) {
                EXPECT_EQ(got[k], y[k]) << k;
            }
            EXPECT_NEAR(got[0], y[0],
                        1e-13 * (std::fabs(y[0]) + std::fabs(y[1]) + std::fabs(y[2])) * 4);
            EXPECT_NEAR(
                got[n - 1], y[n - 1],
                1e-13 * (std::fabs(y[n - 1]) + std::fabs(y[n - 2]) + std::fabs(y[n - 3])) * 4);
        }
        for (std::size_t k = 0; k + 1 < n; k += 3) {
            const double q = x[k] + (x[k + 1] - x[k]) * 0.375;
            const std::size_t s = expected_segment(x, q);
            EXPECT_NEAR(core.evaluate_single(q).value(),
                        static_cast<double>(lagrange(&x[s], &y[s], q)), tolerance(core, s, q))
                << k;
        }
    }
}

// An infinite y, or a spacing so small that a slope overflows, makes the neighbouring
// parabolas meaningless, but a query at an interior knot still gets that knot's y.
TEST(QuadraticEvaluate, InteriorKnotsKeepTheirValuesNextToInfiniteSlopes) {
    struct Case {
        Vec x;
        Vec y;
    };
    for (const Case& c : {Case{{0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, inf, 0.0, 1.0, 2.0}},
                          Case{{-1.0, 0.0, 5e-324, 1e-310, 1.0}, {0.0, 1.0, 2.0, 3.0, 4.0}},
                          Case{{0.0, 1.0, 2.0, 3.0}, {0.0, -inf, inf, 1.0}}}) {
        const QuadraticCore core = fitted(c.x, c.y);
        const Vec inner(c.x.begin() + 1, c.x.end() - 1);
        const Vec want(c.y.begin() + 1, c.y.end() - 1);
        expect_same_bits(evaluate_each(core, inner), want);
        expect_same_bits(fill(core, inner), want);
        const Vec reversed(inner.rbegin(), inner.rend());
        expect_same_bits(fill(core, reversed), Vec(want.rbegin(), want.rend()));
    }
}

// Batches of every length that changes a strategy's grouping (lanes, blocks), sorted,
// unsorted and sorted for a while before turning unsorted, over uniform and non-uniform
// knots, in place and not: all give evaluate_single's bits.
TEST(QuadraticFillMany, EveryStrategyEqualsSinglePointBitForBit) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Vec& x : {cumulative(1000, 0.1, -50.0), random_grid(1000, 9), Vec{0.0, 1.0, 2.0}}) {
        Vec y(x.size());
        for (double& v : y) {
            v = unit(rng) * 10.0 - 5.0;
        }
        const QuadraticCore core = fitted(x, y);
        const double lo = x.front() - 2.0;
        const double width = x.back() - x.front() + 4.0;
        for (std::size_t m : {0u,  1u,  2u,  3u,  4u,    5u,    7u,    8u,    9u,    15u,
                              16u, 17u, 31u, 33u, 1023u, 1024u, 1025u, 2047u, 2049u, 5000u}) {
            Vec qs(m);
            for (double& q : qs) {
                q = lo + unit(rng) * width;
            }
            for (std::size_t k = 0; k < m; k += 7) {
                qs[k] = x[k % x.size()];  // knots among the queries
            }
            Vec sorted_qs = qs;
            std::sort(sorted_qs.begin(), sorted_qs.end());
            Vec turning = sorted_qs;  // sorted until its last quarter
            std::shuffle(turning.begin() + static_cast<std::ptrdiff_t>(m - m / 4), turning.end(),
                         rng);
            for (const Vec* batch : {&qs, &sorted_qs, &turning}) {
                const Vec single = evaluate_each(core, *batch);
                expect_same_bits(fill(core, *batch), single);
                expect_same_bits(fill_in_place(core, *batch), single);
            }
        }
    }
}

TEST(QuadraticFillMany, ChecksFittedStateFirstThenLengths) {
    QuadraticCore core;
    Vec none;
    EXPECT_EQ(core.fill_many(none, none).error(), not_fitted);
    Vec short_out(2);
    EXPECT_EQ(core.fill_many(Vec{0.1, 0.2, 0.3}, short_out).error(), not_fitted);
    EXPECT_EQ(core.evaluate_single(0.5).error(), not_fitted);

    core = fitted({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0});
    Vec out{-1.0, -1.0};
    EXPECT_EQ(core.fill_many(Vec{0.1, 0.2, 0.3}, out).error(),
              "input and output must have the same length (3 vs 2)");
    EXPECT_EQ(out, (Vec{-1.0, -1.0}));
    EXPECT_TRUE(core.fill_many(none, none));
}

TEST(QuadraticFit, RefitReplacesEverything) {
    QuadraticCore core = fitted({0.0, 1.0, 2.0, 3.0}, {0.0, 1.0, 4.0, 9.0});
    ASSERT_TRUE(core.uniform_inv_spacing().has_value());
    ASSERT_TRUE(core.fit({0.0, 1.0, 3.0}, {1.0, 3.0, 13.0}));
    EXPECT_EQ(core.size(), 3u);
    EXPECT_EQ(core.coefficients().size(), 3u);
    EXPECT_FALSE(core.uniform_inv_spacing().has_value());
    EXPECT_NEAR(core.evaluate_single(2.0).value(), 7.0, 1e-12);
}

// ---- derivatives and integrals ------------------------------------------------------------

// The derivatives of the parabola through points s, s+1, s+2 at q from its divided
// differences, in long double: p' = d1 + d2 ((q - x_s) + (q - x_(s+1))), p'' = 2 d2.
long double triplet_derivative(const Vec& x, const Vec& y, std::size_t s, double q,
                               std::size_t order) {
    const long double d1 =
        (static_cast<long double>(y[s + 1]) - y[s]) / (static_cast<long double>(x[s + 1]) - x[s]);
    const long double d1_next = (static_cast<long double>(y[s + 2]) - y[s + 1]) /
                                (static_cast<long double>(x[s + 2]) - x[s + 1]);
    const long double d2 = (d1_next - d1) / (static_cast<long double>(x[s + 2]) - x[s]);
    if (order == 1) {
        return d1 + d2 * ((static_cast<long double>(q) - x[s]) +
                          (static_cast<long double>(q) - x[s + 1]));
    }
    return order == 2 ? 2.0L * d2 : 0.0L;
}

// Every derivative at every probing query is that of the parabola serving the query's
// interval (the right-hand one at a knot), against an oracle that shares no formula with the
// core; a knot other than the ends takes its parabola's b exactly.
TEST(QuadraticCalculus, DerivativesAreThoseOfTheIntervalsParabola) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> unit(-5.0, 5.0);
    for (const Vec& x : {Vec{0.0, 1.0, 2.5}, cumulative(9, 0.25, -1.0), random_grid(60, 5)}) {
        Vec y(x.size());
        for (double& v : y)
            v = unit(rng);
        const QuadraticCore core = fitted(x, y);
        for (double q : probing_queries(x)) {
            if (!std::isfinite(q) || std::fabs(q) > 1e6)
                continue;
            const std::size_t s = expected_segment(x, q);
            for (std::size_t order : {1u, 2u, 3u, 7u}) {
                const double want = static_cast<double>(triplet_derivative(x, y, s, q, order));
                EXPECT_NEAR(core.derivative_single(q, order).value(), want,
                            1e-11 * (1.0 + std::fabs(want)))
                    << "order " << order << " q " << q;
            }
        }
        for (std::size_t k = 1; k + 1 < x.size(); ++k) {
            EXPECT_EQ(core.derivative_single(x[k], 1).value(), core.coefficients()[3 * (k - 1) + 1])
                << k;
        }
    }
}

// p(x) = 3x^2 - 2x + 1 sampled: every parabola is p, inside the data and beyond.
TEST(QuadraticCalculus, ASampledQuadraticGivesItsDerivativesAndIntegrals) {
    const auto p = [](long double v) { return (3.0L * v - 2.0L) * v + 1.0L; };
    const auto antiderivative = [](long double v) { return ((v - 1.0L) * v + 1.0L) * v; };
    for (const Vec& x : {Vec{-1.0, 0.5, 2.0}, random_grid(30, 9), cumulative(12, 0.5, -2.0)}) {
        Vec y;
        for (double v : x)
            y.push_back(static_cast<double>(p(v)));
        const QuadraticCore core = fitted(x, y);
        for (double q : {-40.0, -3.0, x.front(), 0.1, 1.0, x[1], x.back(), 17.0, 50.0}) {
            const double scale = 1.0 + std::fabs(q);
            EXPECT_NEAR(core.derivative_single(q, 1).value(), 6.0 * q - 2.0, 1e-11 * scale) << q;
            EXPECT_NEAR(core.derivative_single(q, 2).value(), 6.0, 1e-11) << q;
            EXPECT_EQ(core.derivative_single(q, 3).value(), 0.0) << q;
        }
        for (const auto& [a, b] : {std::pair{-5.0, 20.0}, std::pair{x[1], x.back()},
                                   std::pair{0.3, 0.4}, std::pair{30.0, -30.0}}) {
            const double want = static_cast<double>(antiderivative(b) - antiderivative(a));
            EXPECT_NEAR(core.integrate(a, b).value(), want, 1e-12 * (1.0 + std::fabs(want)))
                << a << " " << b;
        }
    }
}

// Integrals against Simpson's rule (exact for parabolas) on the Lagrange form of the
// parabola serving each interval, split at the knots as evaluation splits the line, the end
// parabolas extended; additivity; the symmetries.
TEST(QuadraticCalculus, IntegralsAreExactPerParabola) {
    std::mt19937_64 rng(32);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Vec& x : {Vec{0.0, 1.0, 2.5}, Vec{0.0, 1.0, 2.0, 3.0}, random_grid(7, 4),
                         random_grid(300, 8), cumulative(200, 0.001, 0.001)}) {
        const std::size_t n = x.size();
        Vec y(n);
        for (double& v : y)
            v = unit(rng) * 10.0 - 5.0;
        const QuadraticCore core = fitted(x, y);
        const auto oracle = [&](double a, double b) {
            long double total = 0.0L;
            for (std::size_t i = 0; i + 1 < n; ++i) {
                const double lo = (i == 0) ? a : std::max(a, x[i]);
                const double hi = (i + 2 == n) ? b : std::min(b, x[i + 1]);
                if (!(lo < hi))
                    continue;
                const std::size_t s = std::min(std::max<std::size_t>(i, 1) - 1, n - 3);
                total += calculus_kit::simpson(
                    [&](long double q) { return lagrange(&x[s], &y[s], static_cast<double>(q)); },
                    lo, hi);
            }
            return total;
        };
        const double width = x.back() - x.front();
        Vec limits{x.front(), x.back(), x[n / 2], -inf, inf};
        for (int k = 0; k < 30; ++k) {
            limits.push_back(x.front() - 0.3 * width + unit(rng) * 1.6 * width);
        }
        const double low = x.front() - 0.3 * width, high = x.front() + 1.3 * width;
        long double magnitude =
            std::fabs(oracle(low, x.front())) + std::fabs(oracle(x.back(), high));
        for (std::size_t i = 0; i + 1 < n; ++i)
            magnitude += std::fabs(oracle(x[i], x[i + 1]));
        const double tolerance = 1e-12 * static_cast<double>(magnitude + 1.0L);
        for (double a : limits) {
            for (double b : limits) {
                if (!std::isfinite(a) || !std::isfinite(b) || !(a < b))
                    continue;
                EXPECT_NEAR(core.integrate(a, b).value(), static_cast<double>(oracle(a, b)),
                            tolerance)
                    << "n " << n << " [" << a << ", " << b << "]";
                const double middle = 0.5 * (a + b);
                EXPECT_NEAR(core.integrate(a, middle).value() + core.integrate(middle, b).value(),
                            core.integrate(a, b).value(), tolerance);
            }
        }
        calculus_kit::expect_integral_symmetries(core, limits);
    }
}

// The chord that replaces a degenerate triplet is a line: order 2 is 0 on it, and out to
// infinity its integral takes the line's own infinite limit rather than the NaN of 0 * inf.
TEST(QuadraticCalculus, ChordsOfDegenerateTripletsAreLines) {
    const Vec x{0.0, 1e-5, 2e-5, 3e-5};
    const Vec y{1.0, 2.0, 0.0, 4.0};
    const QuadraticCore core = fitted(x, y);
    EXPECT_EQ(core.derivative_single(0.5e-5, 2).value(), 0.0);
    EXPECT_EQ(core.derivative_single(-1.0, 1).value(), (y[1] - y[0]) / (x[1] - x[0]));
    // The first chord rises (slope 1e5), so its area down to -inf is -inf; the last one,
    // through (1e-5, 2) and (2e-5, 0), falls, so its area out to inf is -inf too.
    EXPECT_EQ(core.integrate(-inf, 0.0).value(), -inf);
    EXPECT_EQ(core.integrate(0.0, inf).value(), -inf);
}

class QuadraticCalculusPaths : public ::testing::TestWithParam<const char*> {};

TEST_P(QuadraticCalculusPaths, BatchesEqualSingleEvaluationBitForBit) {
    std::mt19937_64 rng(33);
    for (std::size_t n : {3u, 4u, 5u, 64u, 5000u}) {
        const Vec x = calculus_kit::make_knots(GetParam(), n, rng);
        const QuadraticCore core = fitted(x, calculus_kit::make_values(n, rng));
        calculus_kit::expect_batches_equal_single(
            core, calculus_kit::make_queries(x, 2100, rng), rng,
            std::string(GetParam()) + " n " + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, QuadraticCalculusPaths,
                         ::testing::Values("uniform", "random", "cumsum"));

TEST(QuadraticCalculus, NotFittedFirstThenLengths) {
    calculus_kit::expect_calculus_errors(QuadraticCore{}, fitted({0.0, 1.0, 3.0}, {1.0, 0.0, 2.0}));
}

TEST(QuadraticCalculus, NaNQueriesGiveNaNAndOrdersAboveTwoAreZero) {
    const QuadraticCore core = fitted({0.0, 1.0, 2.5, 3.0, 4.0}, {1.0, -2.0, 0.5, 3.0, 1.0});
    for (std::size_t order : calculus_kit::orders()) {
        EXPECT_TRUE(std::isnan(core.derivative_single(nan, order).value())) << order;
        if (order > 2) {
            for (double q : {-inf, -1.0, 0.0, 2.0, 3.5, 9.0, inf}) {
                EXPECT_EQ(calculus_kit::bits(core.derivative_single(q, order).value()),
                          calculus_kit::bits(0.0));
            }
        }
    }
}

// Refits of one core, bigger, the same, smaller and after failures, against a fresh core fit
// with the same data: the same error texts, and on success the same table, grid and values
// bit for bit; a refused refit leaves the core as the last successful fit left it.
TEST(QuadraticRefit, ReusedStorageKeepsBitsAndErrors) {
    const Vec qs = {-5.0, -3.0, -2.9, -1.0, 0.0, 0.3, 1.0, 2.5, 4.0, 7.0, 11.0, 30.0, nan};
    refit::run<QuadraticCore>([](const Vec& x, const Vec& y) { return fitted(x, y); },
                              [&](const QuadraticCore& core, const QuadraticCore& reference) {
                                  expect_same_bits(core.x_values(), reference.x_values());
                                  expect_same_bits(core.coefficients(), reference.coefficients());
                                  EXPECT_EQ(core.uniform_inv_spacing(),
                                            reference.uniform_inv_spacing());
                                  expect_same_bits(fill(core, qs), fill(reference, qs));
                                  expect_same_bits({core.integrate(-4.0, 9.0).value()},
                                                   {reference.integrate(-4.0, 9.0).value()});
                              });
}

}  // namespace
}  // namespace pelumbra::core

namespace pelumbra::core {
namespace {

class QuadraticFarLimits : public ::testing::TestWithParam<calculus_kit::FarLimitsCase> {};

TEST_P(QuadraticFarLimits, OnALineGiveTheLinesIntegral) {
    const auto& c = GetParam();
    calculus_kit::expect_far_limits(fitted(c.x, calculus_kit::line_values(c)), c);
}

INSTANTIATE_TEST_SUITE_P(Lines, QuadraticFarLimits,
                         ::testing::ValuesIn(calculus_kit::far_limits_on_lines()),
                         [](const auto& info) { return std::string(info.param.name); });

// Derivatives at NaN queries and integrals over the whole line give the one quiet NaN, also
// where infinite values or values whose differences overflow make NaN coefficients.
TEST(QuadraticCalculus, NaNResultsAreTheOneQuietNaN) {
    const double big = 1e308;
    for (const Vec& y : {Vec{0.0, 1.0, inf, 3.0, 4.0}, Vec{0.0, 1.0, -inf, 3.0, 4.0},
                         Vec{big, -big, big, -big, big}, Vec{-big, big, -big, big, -big},
                         Vec{0.0, nan, 2.0, -inf, 1.0}, Vec{1.0, 3.0, 5.0, 7.0, 9.0}}) {
        calculus_kit::expect_nan_results_settled(fitted({0.0, 1.0, 2.0, 3.0, 4.0}, y),
                                                 std::to_string(y[0]) + std::to_string(y[2]));
    }
}

}  // namespace
}  // namespace pelumbra::core
