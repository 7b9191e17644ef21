#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/core_trait.hpp"
#include "core/least_squares_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

LeastSquaresCore fitted(std::size_t degree, Vec x, Vec y) {
    LeastSquaresCore core(degree);
    const Status status = core.fit(std::move(x), std::move(y));
    EXPECT_TRUE(status) << status.error();
    return core;
}

// ---- fits with known results ----------------------------------------------------------

struct FitCase {
    const char* name;
    std::size_t degree;
    Vec x;
    Vec y;
    Vec coefficients;  // expected exactly, sign of zero included
    double r_squared;  // expected exactly
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class LeastSquaresFits : public testing::TestWithParam<FitCase> {};

TEST_P(LeastSquaresFits, CoefficientsAndRSquared) {
    const FitCase& c = GetParam();
    const LeastSquaresCore core = fitted(c.degree, c.x, c.y);
    ASSERT_EQ(core.coefficients().size(), c.degree + 1);
    for (std::size_t k = 0; k <= c.degree; ++k) {
        EXPECT_EQ(bits(core.coefficients()[k]), bits(c.coefficients[k]))
            << "a" << k << " = " << core.coefficients()[k] << ", expected " << c.coefficients[k];
    }
    EXPECT_EQ(core.r_squared().value(), c.r_squared);
    EXPECT_EQ(core.degree(), c.degree);
    EXPECT_EQ(core.size(), c.x.size());
}

INSTANTIATE_TEST_SUITE_P(
    Known, LeastSquaresFits,
    testing::Values(FitCase{"Line", 1, {0, 1, 2}, {1, 3, 5}, {1, 2}, 1.0},
                    // The middle coefficient comes out as -0.0.
                    FitCase{"Parabola", 2, {0, 1, 2, 3}, {1, 2, 5, 10}, {1, -0.0, 1}, 1.0},
                    // Degree 0 is the mean; its residuals are the deviations, so R² is 0.
                    FitCase{"Mean", 0, {0, 1, 2, 3}, {3, 1, 4, 1}, {2.25}, 0.0},
                    // ss_tot = 0 gives exactly 1. After the exchange the second right-hand
                    // side is 8 - 0.4 * 20 = +0 over the pivot -2, so the slope is -0.0.
                    FitCase{"ConstantY", 1, {1, 2, 3, 4}, {2, 2, 2, 2}, {2, -0.0}, 1.0},
                    // As many points as coefficients: interpolation.
                    FitCase{"ThreePointsInterpolate", 2, {-1, 0, 2}, {2, 1, 5}, {1, 0, 1}, 1.0},
                    // Unsorted and repeated x are fine.
                    FitCase{"UnsortedWithRepeats", 1, {2, 0, 2, 0}, {5, 1, 5, 1}, {1, 2}, 1.0}),
    [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(LeastSquaresCore, NoisyLineHasFractionalRSquared) {
    const LeastSquaresCore core = fitted(1, {0, 1, 2, 3}, {0, 1, 0, 1});
    EXPECT_NEAR(core.coefficients()[0], 0.2, 1e-15);
    EXPECT_NEAR(core.coefficients()[1], 0.2, 1e-15);
    EXPECT_NEAR(core.r_squared().value(), 0.2, 1e-15);
    EXPECT_NEAR(core.evaluate_single(4.0).value(), 1.0, 1e-14);
}

// The arithmetic as spelled out, step by step: power sums in point order with powers by
// repeated multiplication, T_j = y p + T_j, the Hankel matrix through the solver, and R²
// from sums in order. Any reordering shows in the last bits.
TEST(LeastSquaresCore, ArithmeticFollowsTheStatedOrder) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.5, 2.5);
    for (std::size_t d : {0u, 1u, 3u, 5u}) {
        Vec x(37), y(37);
        for (double& v : x) v = u(rng);
        for (double& v : y) v = u(rng);
        Vec s(2 * d + 1, 0.0), t(d + 1, 0.0);
        for (std::size_t i = 0; i < x.size(); ++i) {
            double p = 1.0;
            for (std::size_t j = 0; j <= d; ++j) {
                s[j] = s[j] + p;
                t[j] = y[i] * p + t[j];
                p = p * x[i];
            }
            for (std::size_t k = d + 1; k <= 2 * d; ++k) {
                s[k] = s[k] + p;
                p = p * x[i];
            }
        }
        Vec m((d + 1) * (d + 1));
        for (std::size_t r = 0; r <= d; ++r)
            for (std::size_t c = 0; c <= d; ++c) m[r * (d + 1) + c] = s[r + c];
        const Vec a = solve_linear_system_gaussian(m, t).value();

        const auto p = [&](double q) {
            double acc = 0.0;
            for (std::size_t k = d + 1; k-- > 0;) acc = acc * q + a[k];
            return acc;
        };
        double sum = 0.0;
        for (double v : y) sum = sum + v;
        const double mean = sum / static_cast<double>(y.size());
        double ss_res = 0.0, ss_tot = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            ss_res = ss_res + (y[i] - p(x[i])) * (y[i] - p(x[i]));
            ss_tot = ss_tot + (y[i] - mean) * (y[i] - mean);
        }

        const LeastSquaresCore core = fitted(d, x, y);
        for (std::size_t k = 0; k <= d; ++k) {
            EXPECT_EQ(bits(core.coefficients()[k]), bits(a[k])) << "degree " << d << ", a" << k;
        }
        EXPECT_EQ(bits(core.r_squared().value()), bits(1.0 - ss_res / ss_tot)) << "degree " << d;
        EXPECT_EQ(bits(core.evaluate_single(0.7).value()), bits(p(0.7)));
    }
}

// ---- failures -----------------------------------------------------------------------------

struct FailCase {
    const char* name;
    std::size_t degree;
    Vec x;
    Vec y;
    std::string message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class LeastSquaresFailedFit : public testing::TestWithParam<FailCase> {};

TEST_P(LeastSquaresFailedFit, ReportsAndChangesNothing) {
    const FailCase& c = GetParam();
    LeastSquaresCore fresh(c.degree);
    const Status first = fresh.fit(c.x, c.y);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), c.message);
    EXPECT_FALSE(fresh.fitted());
    EXPECT_EQ(fresh.size(), 0u);

    // A fitted core of the same degree keeps its previous polynomial and data.
    LeastSquaresCore core(c.degree);
    Vec x0, y0;
    for (std::size_t i = 0; i <= c.degree && c.degree < 10; ++i) {
        x0.push_back(static_cast<double>(i));
        y0.push_back(static_cast<double>(i * i) + 1.0);
    }
    if (x0.empty()) return;  // degrees no data set here can support
    ASSERT_TRUE(core.fit(x0, y0));
    const Vec before(core.coefficients().begin(), core.coefficients().end());
    const double r2 = core.r_squared().value();
    const Status again = core.fit(c.x, c.y);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.message);
    EXPECT_EQ(Vec(core.coefficients().begin(), core.coefficients().end()), before);
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), x0);
    EXPECT_EQ(Vec(core.y_values().begin(), core.y_values().end()), y0);
    EXPECT_EQ(core.r_squared().value(), r2);
}

constexpr std::size_t max_size = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Messages, LeastSquaresFailedFit,
    testing::Values(
        FailCase{"LengthMismatch", 1, {0, 1, 2}, {0, 1}, "x and y must have the same length (3 vs 2)"},
        // The length check comes before the emptiness check.
        FailCase{"EmptyXWithOneY", 1, {}, {1}, "x and y must have the same length (0 vs 1)"},
        FailCase{"Empty", 1, {}, {}, "x and y cannot be empty"},
        FailCase{"TooFewPoints", 2, {0, 1}, {0, 1}, "Need at least 3 points for degree 2 polynomial"},
        FailCase{"OnePointForALine", 1, {4}, {1}, "Need at least 2 points for degree 1 polynomial"},
        FailCase{"AllXEqual", 1, {1, 1, 1}, {1, 2, 3}, "Singular matrix near pivot 1"}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(LeastSquaresCore, LargestDegreeMessageCarriesTheDigits) {
    // On 64-bit platforms d = 18446744073709551615 and d + 1 has one more digit.
    LeastSquaresCore core(max_size);
    const Status status = core.fit({0}, {0});
    ASSERT_FALSE(status);
    if constexpr (sizeof(std::size_t) == 8) {
        EXPECT_EQ(status.error(),
                  "Need at least 18446744073709551616 points for degree 18446744073709551615 polynomial");
    }
    LeastSquaresCore nines(999);
    EXPECT_EQ(nines.fit({0}, {0}).error(), "Need at least 1000 points for degree 999 polynomial");
}

TEST(LeastSquaresCore, UnfittedCoreRefusesEveryEvaluation) {
    const LeastSquaresCore core(2);
    EXPECT_EQ(core.evaluate_single(1.0).error(), not_fitted);
    EXPECT_EQ(core.r_squared().error(), not_fitted);
    Vec none;
    EXPECT_EQ(core.fill_many(none, none).error(), not_fitted);
    // Fitted is checked before the lengths.
    Vec three(3), two(2);
    EXPECT_EQ(core.fill_many(three, two).error(), not_fitted);
}

TEST(LeastSquaresCore, FillManyChecksLengthsAndWritesNothing) {
    const LeastSquaresCore core = fitted(1, {0, 1, 2}, {1, 3, 5});
    const Vec xs{0.0, 1.0, 2.0};
    Vec out{7.0, 7.0};
    EXPECT_EQ(core.fill_many(xs, out).error(), "input and output must have the same length (3 vs 2)");
    EXPECT_EQ(out, (Vec{7.0, 7.0}));
    Vec none;
    EXPECT_TRUE(core.fill_many(none, none));
}

// Every block size (8, 4, 1) and every way of reaching a length, on values that include
// the special ones: each batch element equals the single evaluation bit for bit.
TEST(LeastSquaresCore, FillManyEqualsSingleEvaluationBitForBit) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (std::size_t d : {0u, 1u, 2u, 5u, 9u}) {
        Vec x(40), y(40);
        for (double& v : x) v = u(rng);
        for (double& v : y) v = u(rng);
        const LeastSquaresCore core = fitted(d, x, y);
        Vec pool{nan, inf, -inf, -0.0, 0.0, 1e300, -1e-300, 1.0};
        for (int i = 0; i < 40; ++i) pool.push_back(u(rng));
        for (std::size_t m = 0; m <= 29; ++m) {
            for (std::size_t start : {0u, 3u, 17u}) {
                const Vec qs(pool.begin() + static_cast<std::ptrdiff_t>(start),
                             pool.begin() + static_cast<std::ptrdiff_t>(start + m));
                Vec out(m, -12345.0);
                ASSERT_TRUE(core.fill_many(qs, out));
                for (std::size_t j = 0; j < m; ++j) {
                    EXPECT_EQ(bits(out[j]), bits(core.evaluate_single(qs[j]).value()))
                        << "degree " << d << ", m " << m << ", q " << qs[j];
                }
            }
        }
    }
}

TEST(LeastSquaresCore, HornerStartsFromZero) {
    const LeastSquaresCore line = fitted(1, {0, 1, 2}, {1, 3, 5});
    // 0 * inf is NaN, so an infinite query gives NaN, not an infinity.
    EXPECT_TRUE(std::isnan(line.evaluate_single(inf).value()));
    EXPECT_TRUE(std::isnan(line.evaluate_single(-inf).value()));
    EXPECT_TRUE(std::isnan(line.evaluate_single(nan).value()));
    EXPECT_EQ(line.evaluate_single(4.0).value(), 9.0);
    const LeastSquaresCore constant = fitted(0, {0, 1}, {2, 4});
    EXPECT_EQ(constant.evaluate_single(123.0).value(), 3.0);
    EXPECT_TRUE(std::isnan(constant.evaluate_single(inf).value()));
}

TEST(LeastSquaresCore, NonFiniteDataPropagates) {
    LeastSquaresCore core(1);
    ASSERT_TRUE(core.fit({0, 1, nan}, {1, 2, 3}));
    EXPECT_TRUE(std::isnan(core.coefficients()[0]) || std::isnan(core.coefficients()[1]));
    EXPECT_TRUE(std::isnan(core.r_squared().value()));
}

TEST(LeastSquaresCore, RefitReplacesEverythingTogether) {
    LeastSquaresCore core(1);
    ASSERT_TRUE(core.fit({0, 1, 2}, {1, 3, 5}));
    ASSERT_TRUE(core.fit({0, 1, 2, 3}, {0, -1, -2, -3}));
    EXPECT_EQ(core.size(), 4u);
    EXPECT_EQ(core.evaluate_single(10.0).value(), -10.0);
    EXPECT_EQ(core.degree(), 1u);
}

}  // namespace
}  // namespace pelumbra::core
