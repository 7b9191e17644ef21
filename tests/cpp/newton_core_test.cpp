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
#include <utility>
#include <vector>

#include "test_kit.hpp"
#include "core/newton_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::expect_exp_at_scale;
using test_kit::expect_same_bits;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

NewtonCore fitted(Vec x, Vec y) {
    return test_kit::fitted_core(NewtonCore{}, std::move(x), std::move(y));
}

Vec as_vec(std::span<const double> values) { return Vec(values.begin(), values.end()); }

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
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(single))
                << i;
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
    ::testing::Values(
        FitFailure{{0.0, 1.0, 2.0}, {0.0, 1.0}, "x and y must have the same length (3 vs 2)"},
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
    EXPECT_EQ(core.fill_many(qs, out).error(),
              "input and output must have the same length (3 vs 2)");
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
        c.x.push_back(
            std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n)));
        c.y.push_back(value(rng));
    }
    std::shuffle(c.x.begin(), c.x.end(), rng);
    return c;
}

INSTANTIATE_TEST_SUITE_P(Sizes, NewtonBatch,
                         ::testing::Values(random_case(1, 1), random_case(2, 2), random_case(3, 3),
                                           random_case(8, 4), random_case(50, 5),
                                           // Non-finite coefficients go through the groups too.
                                           BatchCase{{1.0, 1.0, 1.0, 0.0}, {2.0, 3.0, 4.0, 5.0}},
                                           BatchCase{{0.0, nan, 1.0}, {1.0, 2.0, 3.0}},
                                           BatchCase{{0.0, 1e-300, 1.0}, {1e300, -1e300, 1.0}}));

// ---- derivatives and integrals ------------------------------------------------------------

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

// An independent oracle: the Newton form expanded into monomial coefficients in long
// double (64-bit significand), differentiated term by term and summed by Horner, along
// with the size of the terms, which scales the tolerance to the data's conditioning.
struct Reference {
    long double value;
    long double scale;
};

std::vector<long double> monomials(const Vec& x, std::span<const double> cf) {
    std::vector<long double> a{static_cast<long double>(cf.back())};
    for (std::size_t i = cf.size() - 1; i-- > 0;) {
        std::vector<long double> next(a.size() + 1, 0.0L);
        for (std::size_t j = 0; j < a.size(); ++j) {
            next[j + 1] += a[j];
            next[j] -= a[j] * static_cast<long double>(x[i]);
        }
        next[0] += cf[i];
        a = std::move(next);
    }
    return a;
}

Reference derivative_reference(const Vec& x, std::span<const double> cf, double t, std::size_t k) {
    const std::vector<long double> a = monomials(x, cf);
    long double value = 0.0L;
    long double scale = 0.0L;
    for (std::size_t j = a.size(); j-- > k;) {
        long double falling = 1.0L;
        for (std::size_t r = 0; r < k; ++r) {
            falling *= static_cast<long double>(j - r);
        }
        value = value * t + a[j] * falling;
        scale = scale * std::fabs(static_cast<long double>(t)) + std::fabs(a[j] * falling);
    }
    return {value, scale};
}

Reference integral_reference(const Vec& x, std::span<const double> cf, double lo, double hi) {
    const std::vector<long double> a = monomials(x, cf);
    long double at_hi = 0.0L, at_lo = 0.0L, scale_hi = 0.0L, scale_lo = 0.0L;
    for (std::size_t j = a.size(); j-- > 0;) {
        const long double term = a[j] / static_cast<long double>(j + 1);
        at_hi = at_hi * hi + term;
        at_lo = at_lo * lo + term;
        scale_hi = scale_hi * std::fabs(static_cast<long double>(hi)) + std::fabs(term);
        scale_lo = scale_lo * std::fabs(static_cast<long double>(lo)) + std::fabs(term);
    }
    return {at_hi * hi - at_lo * lo, scale_hi * std::fabs(hi) + scale_lo * std::fabs(lo)};
}

struct ExactDerivative {
    Vec x;
    Vec y;
    double t;
    std::size_t order;
    double want;
};

class NewtonDerivativeExact : public ::testing::TestWithParam<ExactDerivative> {};

// Integer data on integer nodes: every coefficient and every step is exact, so are the
// derivatives, bit for bit.
TEST_P(NewtonDerivativeExact, MatchesTheClosedForm) {
    const ExactDerivative& c = GetParam();
    const NewtonCore core = fitted(c.x, c.y);
    const double got = core.derivative_single(c.t, c.order).value();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.want)) << got;
}

const Vec cube_x{0.0, 1.0, 2.0, 3.0, 4.0};
const Vec cube_y{0.0, 1.0, 8.0, 27.0, 64.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonDerivativeExact,
    ::testing::Values(
        // t^3: 3 t^2, 6 t, 6, then 0 (the form has a zero fifth coefficient).
        ExactDerivative{cube_x, cube_y, 1.5, 1, 6.75},
        ExactDerivative{cube_x, cube_y, -2.0, 2, -12.0},
        ExactDerivative{cube_x, cube_y, 10.0, 3, 6.0}, ExactDerivative{cube_x, cube_y, 0.5, 4, 0.0},
        ExactDerivative{cube_x, cube_y, 0.5, 5, 0.0},
        ExactDerivative{cube_x, cube_y, 0.5, size_max, 0.0},
        // 1 + t + t^2 through unsorted nodes.
        ExactDerivative{{2.0, 0.0, 1.0}, {7.0, 1.0, 3.0}, 0.5, 1, 2.0},
        ExactDerivative{{2.0, 0.0, 1.0}, {7.0, 1.0, 3.0}, -3.0, 2, 2.0},
        // The top order never meets t, so infinite queries still give it.
        ExactDerivative{{2.0, 0.0, 1.0}, {7.0, 1.0, 3.0}, inf, 2, 2.0},
        // A line: its slope everywhere, even at infinity, and 0 above.
        ExactDerivative{{5.0, 6.0}, {1.0, 0.0}, -inf, 1, -1.0},
        ExactDerivative{{5.0, 6.0}, {1.0, 0.0}, 3.0, 2, 0.0},
        // One point: a constant, whose derivatives vanish, but a NaN query stays NaN.
        ExactDerivative{{2.0}, {-5.0}, 1.0, 1, 0.0}, ExactDerivative{{2.0}, {-5.0}, nan, 1, nan},
        ExactDerivative{{2.0}, {-5.0}, nan, size_max, nan},
        ExactDerivative{cube_x, cube_y, nan, 3, nan},
        ExactDerivative{cube_x, cube_y, nan, 7, nan}));

// The generalised Horner scheme against the expanded polynomial, within a tolerance of a
// few ulps of the size of its terms, for every order up to the degree and on both sides
// of the nodes (the random data of the batch cases, Chebyshev points in [-1, 1]).
TEST(NewtonDerivative, AgreesWithTheExpandedPolynomial) {
    for (std::size_t n : {2u, 3u, 6u, 12u}) {
        const Vec x = [&] {
            Vec nodes;
            for (std::size_t i = 0; i < n; ++i) {
                nodes.push_back(std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                         static_cast<double>(n)));
            }
            return nodes;
        }();
        Vec y;
        for (std::size_t i = 0; i < n; ++i) {
            y.push_back(std::sin(3.0 * static_cast<double>(i)) + 0.5);
        }
        const NewtonCore core = fitted(x, y);
        for (std::size_t k = 1; k < n; ++k) {
            for (double t : {-1.3, -0.7, 0.0, 0.31, 0.99, 1.6, x[0]}) {
                const Reference want = derivative_reference(x, core.coefficients(), t, k);
                const double got = core.derivative_single(t, k).value();
                EXPECT_NEAR(got, static_cast<double>(want.value),
                            64 * 2.3e-16 * static_cast<double>(want.scale))
                    << "n " << n << " order " << k << " at " << t;
            }
        }
    }
}

struct DerivativeBatchCase {
    BatchCase data;
    std::size_t order;
};

class NewtonDerivativeBatch : public ::testing::TestWithParam<DerivativeBatchCase> {};

// Every count crossing the eight-point groups, queries with specials, in place too.
TEST_P(NewtonDerivativeBatch, EqualsSinglePointsBitForBit) {
    const BatchCase& data = GetParam().data;
    const std::size_t order = GetParam().order;
    const NewtonCore core = fitted(data.x, data.y);
    std::mt19937_64 rng(13);
    for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 16u, 33u, 1025u, 2049u}) {
        SCOPED_TRACE(count);
        const Vec qs = mixed_queries(rng, count, data.x);
        Vec singles(count);
        for (std::size_t i = 0; i < count; ++i) {
            singles[i] = core.derivative_single(qs[i], order).value();
        }
        Vec out(count, -7.0);
        ASSERT_TRUE(core.fill_derivative_many(qs, order, out));
        expect_same_bits(out, singles);
        Vec in_place = qs;
        ASSERT_TRUE(core.fill_derivative_many(in_place, order, in_place));
        expect_same_bits(in_place, singles);
    }
    if (order == 0) {
        // Order 0 is evaluation itself.
        const Vec qs = mixed_queries(rng, 41, data.x);
        Vec values(qs.size());
        Vec derivatives(qs.size());
        ASSERT_TRUE(core.fill_many(qs, values));
        ASSERT_TRUE(core.fill_derivative_many(qs, 0, derivatives));
        expect_same_bits(derivatives, values);
    }
}

std::vector<DerivativeBatchCase> derivative_batch_cases() {
    std::vector<DerivativeBatchCase> cases;
    const std::vector<BatchCase> data{random_case(1, 1), random_case(2, 2), random_case(5, 3),
                                      random_case(30, 4),
                                      BatchCase{{1.0, 1.0, 1.0, 0.0}, {2.0, 3.0, 4.0, 5.0}}};
    for (const BatchCase& d : data) {
        for (std::size_t order : {0u, 1u, 2u, 3u, 4u}) {
            cases.push_back({d, order});
        }
    }
    // Past the stack buffer (heap Taylor coefficients), the top order, and far beyond.
    cases.push_back({random_case(30, 5), 17});
    cases.push_back({random_case(30, 6), 29});
    cases.push_back({random_case(30, 7), size_max});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Orders, NewtonDerivativeBatch,
                         ::testing::ValuesIn(derivative_batch_cases()));

TEST(NewtonDerivative, UnfittedAndLengthErrorsAsEvaluation) {
    const NewtonCore unfitted;
    Vec none;
    for (std::size_t order : {0u, 1u, 5u}) {
        EXPECT_EQ(unfitted.derivative_single(0.5, order).error(), not_fitted);
        EXPECT_EQ(unfitted.fill_derivative_many(none, order, none).error(), not_fitted);
    }
    EXPECT_EQ(unfitted.integrate(0.0, 1.0).error(), not_fitted);
    EXPECT_EQ(unfitted.integrate(1.0, 1.0).error(), not_fitted);
    const NewtonCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const Vec qs{0.1, 0.2, 0.3};
    Vec out{-7.0, -7.0};
    for (std::size_t order : {0u, 1u, 9u}) {
        EXPECT_EQ(core.fill_derivative_many(qs, order, out).error(),
                  "input and output must have the same length (3 vs 2)");
        EXPECT_EQ(out, (Vec{-7.0, -7.0}));
    }
}

struct IntegralCase {
    Vec x;
    Vec y;
    double a;
    double b;
};

class NewtonIntegral : public ::testing::TestWithParam<IntegralCase> {};

// Gauss-Legendre with (n + 1) / 2 points against the antiderivative of the expanded
// polynomial; b < a gives the exact negation, a == b gives 0.
TEST_P(NewtonIntegral, IsExactForThePolynomial) {
    const IntegralCase& c = GetParam();
    const NewtonCore core = fitted(c.x, c.y);
    const double got = core.integrate(c.a, c.b).value();
    const Reference want = integral_reference(c.x, core.coefficients(), c.a, c.b);
    EXPECT_NEAR(got, static_cast<double>(want.value),
                32 * 2.3e-16 * static_cast<double>(want.scale));
    const double back = core.integrate(c.b, c.a).value();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(-got));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(core.integrate(c.a, c.a).value()),
              std::bit_cast<std::uint64_t>(0.0));
}

IntegralCase chebyshev_integral(std::size_t n, double a, double b) {
    const BatchCase d = random_case(n, n);
    return {d.x, d.y, a, b};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonIntegral,
    ::testing::Values(
        IntegralCase{{2.0}, {-3.0}, -1.0, 4.0}, IntegralCase{{0.0, 1.0}, {1.0, 3.0}, 0.25, 7.0},
        IntegralCase{cube_x, cube_y, 0.0, 2.0}, IntegralCase{cube_x, cube_y, -3.0, 5.5},
        IntegralCase{{2.0, 0.0, 1.0}, {7.0, 1.0, 3.0}, -1.0, 2.0}, chebyshev_integral(7, -1.0, 1.0),
        chebyshev_integral(8, -0.3, 0.9), chebyshev_integral(20, -1.0, 1.0),
        chebyshev_integral(31, -0.95, 0.2),
        // Far from the origin: the midpoint carries the offset.
        IntegralCase{{1e6, 1e6 + 1.0, 1e6 + 2.0}, {1.0, 3.0, 7.0}, 1e6 - 0.5, 1e6 + 2.5}));

TEST(NewtonIntegral, ClosedFormsAndLimitsThatAreNotNumbers) {
    // t^3 over [0, 2] is 4; the constant -3 over [-1, 4] is -15.
    EXPECT_NEAR(fitted(cube_x, cube_y).integrate(0.0, 2.0).value(), 4.0, 8 * 2.3e-16 * 4.0);
    EXPECT_EQ(fitted({2.0}, {-3.0}).integrate(-1.0, 4.0).value(), -15.0);
    const NewtonCore quadratic = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    for (const auto& [a, b] :
         {std::pair{nan, 1.0}, std::pair{0.0, nan}, std::pair{nan, nan}, std::pair{-inf, nan}}) {
        const double got = quadratic.integrate(a, b).value();
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(nan))
            << a << " " << b;
    }
}

struct DivergentCase {
    Vec x;
    Vec y;
    double a;
    double b;
    double want;
};

class NewtonDivergentIntegral : public ::testing::TestWithParam<DivergentCase> {};

// An infinite limit: the antiderivative's limit, by the leading coefficient and the degree.
TEST_P(NewtonDivergentIntegral, FollowsTheLeadingTerm) {
    const DivergentCase& c = GetParam();
    const NewtonCore core = fitted(c.x, c.y);
    const double got = core.integrate(c.a, c.b).value();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.want)) << got;
    const double back = core.integrate(c.b, c.a).value();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back),
              std::bit_cast<std::uint64_t>(std::isnan(c.want) ? nan : -c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonDivergentIntegral,
    ::testing::Values(DivergentCase{{0.0}, {2.0}, 0.0, inf, inf},
                      DivergentCase{{0.0}, {-2.0}, -inf, 0.0, -inf},
                      DivergentCase{{0.0}, {0.0}, -inf, inf, 0.0},
                      // t^3: its antiderivative t^4 / 4 grows at both ends.
                      DivergentCase{cube_x, cube_y, 1.0, inf, inf},
                      DivergentCase{cube_x, cube_y, -inf, 1.0, -inf},
                      DivergentCase{cube_x, cube_y, -inf, inf, nan},
                      // -(1 + t + t^2): the area below the axis grows towards both ends.
                      DivergentCase{{0.0, 1.0, 2.0}, {-1.0, -3.0, -7.0}, -inf, 0.0, -inf},
                      DivergentCase{{0.0, 1.0, 2.0}, {-1.0, -3.0, -7.0}, -inf, inf, -inf},
                      DivergentCase{{1.0, 1.0}, {2.0, 3.0}, 0.0, inf, nan}));

struct WideCase {
    Vec x;
    Vec y;
    double a;
    double b;
    double want;
    double tolerance;
};

class NewtonWideIntegral : public ::testing::TestWithParam<WideCase> {};

// Limits far beyond the nodes, where the values at Gauss points would cancel or overflow
// although the integral is a double.
TEST_P(NewtonWideIntegral, GivesTheRepresentableIntegral) {
    const WideCase& c = GetParam();
    const NewtonCore core = fitted(c.x, c.y);
    const double got = core.integrate(c.a, c.b).value();
    if (c.tolerance == 0.0) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.want)) << got;
    } else {
        EXPECT_NEAR(got, c.want, c.tolerance);
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(core.integrate(c.b, c.a).value()),
              std::bit_cast<std::uint64_t>(-got));
}

const Vec line_x{1.0, 2.0, 3.0};
const Vec line_y{3.0, 5.0, 7.0};  // 1 + 2t, with a zero quadratic coefficient

INSTANTIATE_TEST_SUITE_P(
    Cases, NewtonWideIntegral,
    ::testing::Values(WideCase{line_x, line_y, -1e100, 1e100, 2e100, 0.0},
                      WideCase{line_x, line_y, -1e155, 1e155, 2e155, 0.0},
                      WideCase{line_x, line_y, -1e300, 1e300, 2e300, 0.0},
                      WideCase{line_x, line_y, -1e100, 3e100, 8e200, 2 * 2.3e-16 * 8e200},
                      // t^3 cancels exactly over a symmetric range.
                      WideCase{cube_x, cube_y, -1e100, 1e100, 0.0, 0.0},
                      // t^2: 2L^3 / 3, and beyond the range of doubles.
                      WideCase{{0.0, 1.0, 2.0},
                               {0.0, 1.0, 4.0},
                               -1e100,
                               1e100,
                               2e300 / 3.0,
                               4 * 2.3e-16 * 2e300 / 3.0},
                      WideCase{{0.0, 1.0, 2.0}, {0.0, 1.0, 4.0}, -1e200, 1e200, inf, 0.0},
                      WideCase{{0.0, 1.0, 2.0}, {0.0, -1.0, -4.0}, -1e200, 1e200, -inf, 0.0}));

// Chebyshev nodes of exp scaled by s: the model is exp(x / s)'s interpolant, whose digits
// do not depend on s, though its divided differences in x leave the range of doubles when
// s is far from 1.
class NewtonScaledNodes : public ::testing::TestWithParam<double> {};

TEST_P(NewtonScaledNodes, KeepTheDigitsOfTheUnscaledModel) {
    const double s = GetParam();
    constexpr std::size_t n = 20;
    Vec x(n);
    Vec y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t =
            std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
        x[i] = s * t;
        y[i] = std::exp(t);
    }
    const NewtonCore core = fitted(x, y);
    EXPECT_NE(core.scale(), 0);
    EXPECT_EQ(core.coefficients()[0], y[0]);
    expect_exp_at_scale(core, s, {0, 1, 3});
}

INSTANTIATE_TEST_SUITE_P(Scales, NewtonScaledNodes,
                         ::testing::Values(1e30, 1e300, 1e-30, 1e-300, 0x1p41, 0x1p-42));

// Within the spread where the form stays in x, a state of the earlier layout (coefficients
// in x) restores the fitted model; with a scaled form it is as far as its coefficients in x
// stayed within the range of doubles.
TEST(NewtonScaledNodes, StateRestoresTheModelWhereItsCoefficientsAreDoubles) {
    for (const double s : {0x1p-40, 0x1p40, 0x1p60, 0x1p-60}) {
        Vec x;
        Vec y;
        for (int i = 0; i < 6; ++i) {
            x.push_back(s * (i % 2 == 0 ? i : -i) / 5.0);
            y.push_back(std::exp(i / 5.0));
        }
        const NewtonCore core = fitted(x, y);
        const auto sx = core.x_values();
        const auto scf = core.coefficients();
        NewtonCore restored;
        ASSERT_TRUE(
            restored.restore_earlier(Vec(sx.begin(), sx.end()), Vec(scf.begin(), scf.end())));
        for (const double q : {-0.7 * s, 0.1 * s, 0.9 * s}) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(restored.evaluate_single(q).value()),
                      std::bit_cast<std::uint64_t>(core.evaluate_single(q).value()))
                << s;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(restored.derivative_single(q, 2).value()),
                      std::bit_cast<std::uint64_t>(core.derivative_single(q, 2).value()))
                << s;
        }
    }
}

}  // namespace
}  // namespace pelumbra::core
