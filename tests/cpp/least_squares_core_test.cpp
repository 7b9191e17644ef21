#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_kit.hpp"
#include "core/core_trait.hpp"
#include "core/least_squares_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::bits;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

LeastSquaresCore fitted(std::size_t degree, Vec x, Vec y) {
    return test_kit::fitted_core(LeastSquaresCore(degree), std::move(x), std::move(y));
}

// ---- fits with known results ----------------------------------------------------------

struct FitCase {
    const char* name;
    std::size_t degree;
    Vec x;
    Vec y;
    Vec coefficients;  // the exact least-squares coefficients
    double r_squared;  // expected exactly
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class LeastSquaresFits : public testing::TestWithParam<FitCase> {};

TEST_P(LeastSquaresFits, CoefficientsAndRSquared) {
    const FitCase& c = GetParam();
    const LeastSquaresCore core = fitted(c.degree, c.x, c.y);
    ASSERT_EQ(core.coefficients().size(), c.degree + 1);
    // The QR's roundings, mostly removed by its refinement step: exact data come out exact
    // or within an ulp or two of the largest coefficient (a zero may be a tiny number).
    double largest = 0.0;
    for (double a : c.coefficients)
        largest = std::fmax(largest, std::fabs(a));
    for (std::size_t k = 0; k <= c.degree; ++k) {
        EXPECT_NEAR(core.coefficients()[k], c.coefficients[k], 0x1p-51 * largest)
            << "a" << k << " = " << core.coefficients()[k] << ", expected " << c.coefficients[k];
    }
    EXPECT_EQ(core.r_squared().value(), c.r_squared);
    EXPECT_EQ(core.degree(), c.degree);
    EXPECT_EQ(core.size(), c.x.size());
}

INSTANTIATE_TEST_SUITE_P(
    Known, LeastSquaresFits,
    testing::Values(FitCase{"Line", 1, {0, 1, 2}, {1, 3, 5}, {1, 2}, 1.0},
                    FitCase{"Parabola", 2, {0, 1, 2, 3}, {1, 2, 5, 10}, {1, 0.0, 1}, 1.0},
                    // Degree 0 is the mean; its residuals are the deviations, so R² is 0.
                    FitCase{"Mean", 0, {0, 1, 2, 3}, {3, 1, 4, 1}, {2.25}, 0.0},
                    // ss_tot = 0 gives exactly 1.
                    FitCase{"ConstantY", 1, {1, 2, 3, 4}, {2, 2, 2, 2}, {2, 0.0}, 1.0},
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

// Degree 0 is the mean, sum y in point order over n (through the 1 x 1 normal equations,
// T = y * 1 + T), and R² comes from sums in order of the values the fit gives at its own x.
// Any reordering shows in the last bits.
TEST(LeastSquaresCore, MeanAndRSquaredFollowTheStatedOrder) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.5, 2.5);
    for (std::size_t d : {0u, 1u, 3u, 5u}) {
        Vec x(37), y(37);
        for (double& v : x)
            v = u(rng);
        for (double& v : y)
            v = u(rng);
        const LeastSquaresCore core = fitted(d, x, y);
        double sum = 0.0;
        for (double v : y)
            sum = v * 1.0 + sum;
        if (d == 0) {
            const double mean = solve_linear_system_gaussian({37.0}, {sum}).value()[0];
            EXPECT_EQ(bits(core.coefficients()[0]), bits(mean));
            EXPECT_EQ(bits(core.evaluate_single(0.7).value()), bits(mean));
        }
        const double mean = sum / static_cast<double>(y.size());
        double ss_res = 0.0, ss_tot = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double p = core.evaluate_single(x[i]).value();
            ss_res = ss_res + (y[i] - p) * (y[i] - p);
            ss_tot = ss_tot + (y[i] - mean) * (y[i] - mean);
        }
        EXPECT_EQ(bits(core.r_squared().value()), bits(1.0 - ss_res / ss_tot)) << "degree " << d;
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
    if (x0.empty())
        return;  // degrees no data set here can support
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
        FailCase{
            "LengthMismatch", 1, {0, 1, 2}, {0, 1}, "x and y must have the same length (3 vs 2)"},
        // The length check comes before the emptiness check.
        FailCase{"EmptyXWithOneY", 1, {}, {1}, "x and y must have the same length (0 vs 1)"},
        FailCase{"Empty", 1, {}, {}, "x and y cannot be empty"},
        FailCase{
            "TooFewPoints", 2, {0, 1}, {0, 1}, "Need at least 3 points for degree 2 polynomial"},
        FailCase{"OnePointForALine", 1, {4}, {1}, "Need at least 2 points for degree 1 polynomial"},
        FailCase{"AllXEqual", 1, {1, 1, 1}, {1, 2, 3}, "Singular matrix near pivot 1"},
        // No spread: nothing to centre on, the raw fit is singular as before.
        FailCase{"AllXEqualFarFromOrigin",
                 1,
                 {1000, 1000, 1000},
                 {1, 2, 3},
                 "Singular matrix near pivot 1"},
        // Two distinct x cannot carry a parabola. The raw sums hid that under rounding
        // (they gave coefficients near [792, -3.58, 0.0028]); in t the last pivot is 0.
        FailCase{"TwoDistinctXFarFromOriginForAParabola",
                 2,
                 {1000, 1000, 1001, 1001},
                 {1, 2, 3, 4},
                 "Singular matrix near pivot 2"}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(LeastSquaresCore, LargestDegreeMessageCarriesTheDigits) {
    // On 64-bit platforms d = 18446744073709551615 and d + 1 has one more digit.
    LeastSquaresCore core(max_size);
    const Status status = core.fit({0}, {0});
    ASSERT_FALSE(status);
    if constexpr (sizeof(std::size_t) == 8) {
        EXPECT_EQ(
            status.error(),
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
    EXPECT_EQ(core.fill_many(xs, out).error(),
              "input and output must have the same length (3 vs 2)");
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
        for (double& v : x)
            v = u(rng);
        for (double& v : y)
            v = u(rng);
        const LeastSquaresCore core = fitted(d, x, y);
        Vec pool{nan, inf, -inf, -0.0, 0.0, 1e300, -1e-300, 1.0};
        for (int i = 0; i < 40; ++i)
            pool.push_back(u(rng));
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

// ---- data far from the origin ------------------------------------------------------------

// The data sets, from basic operations only, so that the same values can be made in exact
// arithmetic elsewhere: the expected values below are the exact least-squares polynomials
// of these doubles (solved in fractions.Fraction), evaluated exactly and rounded once.
struct Data {
    Vec x;
    Vec y;
};

// 2000 points on [1000, 1001]: a bump with a little deterministic noise.
Data offset_1000() {
    Data d;
    for (int i = 0; i < 2000; ++i) {
        const double x = 1000.0 + static_cast<double>(i) / 1999.0;
        const double u = x - 1000.5;
        const double u2 = u * u;
        d.x.push_back(x);
        d.y.push_back(((4.0587121 * u2 - 4.9348022) * u2 + 1.0) +
                      0.001 * (static_cast<double>((i * 7919) % 1009) / 1009.0));
    }
    return d;
}

// Years 1950 ... 2025 with a rising, slightly curved series.
Data years() {
    Data d;
    for (int i = 0; i < 76; ++i) {
        const double k = static_cast<double>(i);
        d.x.push_back(1950.0 + k);
        d.y.push_back(310.0 + 0.8 * k + 0.012 * k * k +
                      0.3 * (static_cast<double>((i * 37) % 11) / 11.0 - 0.5));
    }
    return d;
}

// 100 points on 1e6 + [0, 10].
Data million() {
    Data d;
    for (int i = 0; i < 100; ++i) {
        const double x = 1e6 + (10.0 * static_cast<double>(i)) / 99.0;
        const double w = (x - 1e6) / 10.0;
        d.x.push_back(x);
        d.y.push_back(4.0 * w * (1.0 - w) + 0.01 * (static_cast<double>((i * 13) % 7) / 7.0));
    }
    return d;
}

struct FarCase {
    const char* name;
    Data (*data)();
    std::size_t degree;
    Vec queries;
    Vec exact;  // the exact least-squares values at the queries, rounded once
    double exact_r_squared;
};

void PrintTo(const FarCase& c, std::ostream* os) { *os << c.name; }

const Vec offset_queries{999.5, 1000.0, 1000.25, 1000.5, 1000.75, 1001.0, 1001.5};
const Vec year_queries{1940.0, 1950.0, 1970.5, 1987.5, 2000.0, 2025.0, 2030.0};
const Vec million_queries{999999.0, 1e6, 1000002.5, 1000005.0, 1000010.0, 1000011.0};

// Normal equations in raw powers of x are off on these by 0.06 (offset), up to 0.04 (years)
// and 0.24 (million): they cancel all but a few digits, which centring keeps.
const FarCase far_cases[] = {
    {"Offset1000Degree2",
     offset_1000,
     2,
     offset_queries,
     {-0x1.8af18e55ac328p+1, -0x1.31e1385c13b60p-5, 0x1.730bee7f94babp-1, 0x1.f519e542d4252p-1,
      0x1.730bd0c3fd042p-1, -0x1.31e4efcf0a876p-5, -0x1.8af1ac1143e91p+1},
     0x1.fdeb80dbf6ed1p-1},
    {"YearsDegree3",
     years,
     3,
     year_queries,
     {0x1.2f1f42dd529ccp+8, 0x1.35f5eb01a8b54p+8, 0x1.4b6f032717ef5p+8, 0x1.64dcd70f38797p+8,
      0x1.7bfb934c1d380p+8, 0x1.b580c10ac73a3p+8, 0x1.c2d101fd11caap+8},
     0x1.ffff4fdaca449p-1},
    {"YearsDegree4",
     years,
     4,
     year_queries,
     {0x1.2f1313d0179cbp+8, 0x1.35f3de992c7a1p+8, 0x1.4b6f7b526533dp+8, 0x1.64dbf68a32b5ap+8,
      0x1.7bfb873cfd698p+8, 0x1.b57eb4a24aff0p+8, 0x1.c2cb13157aae7p+8},
     0x1.ffff5012e1276p-1},
    {"YearsDegree5",
     years,
     5,
     year_queries,
     {0x1.2ed8c30daf831p+8, 0x1.35eebf818f410p+8, 0x1.4b6e41fb66403p+8, 0x1.64dbf68a32b5ap+8,
      0x1.7bfd9ff8c39d8p+8, 0x1.b583d3b9e8380p+8, 0x1.c2e1ef2bcba23p+8},
     0x1.ffff515a222b1p-1},
    {"MillionDegree2",
     million,
     2,
     million_queries,
     {-0x1.be12862c80856p-2, 0x1.1e26f90b80bdap-8, 0x1.82370553bdf8bp-1, 0x1.0118de5ab277fp+0,
      0x1.1395bc596f2c7p-8, -0x1.be453f4fd7401p-2},
     0x1.fff4257384142p-1},
    {"MillionDegree3",
     million,
     3,
     million_queries,
     {-0x1.bdbb494bb266cp-2, 0x1.26ab18ebdd07bp-8, 0x1.822f12dd07eebp-1, 0x1.0118de5ab277fp+0,
      0x1.0b119c7912e26p-8, -0x1.be9c7c30a55ebp-2},
     0x1.fff426701a704p-1},
};

double largest_magnitude(const Vec& v) {
    double m = 0.0;
    for (double e : v)
        m = std::fmax(m, std::fabs(e));
    return m;
}

class FarFromOrigin : public testing::TestWithParam<FarCase> {};

// In t the normal matrix of degree 5 or less on [-1, 1] has a condition number of some
// thousands, so the values carry a few hundred roundings of the data's size at most:
// 2e-13 of max |y| (the worst case measured is 2.3e-14).
TEST_P(FarFromOrigin, MatchesTheExactLeastSquaresFit) {
    const FarCase& c = GetParam();
    const Data data = c.data();
    const LeastSquaresCore core = fitted(c.degree, data.x, data.y);
    EXPECT_TRUE(core.centred());
    const double tolerance = 2e-13 * largest_magnitude(data.y);
    for (std::size_t k = 0; k < c.queries.size(); ++k) {
        EXPECT_NEAR(core.evaluate_single(c.queries[k]).value(), c.exact[k], tolerance)
            << "at " << c.queries[k];
    }
    EXPECT_NEAR(core.r_squared().value(), c.exact_r_squared, 1e-13);
    // The data and the degree are kept as given.
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), data.x);
    EXPECT_EQ(core.coefficients().size(), c.degree + 1);
}

// Every block size, a separate output and the queries' own storage, with the values that
// leave the data's range or overflow t: each element equals the single evaluation's bits.
TEST_P(FarFromOrigin, BatchesEqualSingleEvaluationAlsoInPlace) {
    const FarCase& c = GetParam();
    const Data data = c.data();
    const LeastSquaresCore core = fitted(c.degree, data.x, data.y);
    Vec pool = c.queries;
    for (double v : {nan, -nan, inf, -inf, 0.0, -0.0, 1e308, -1e308, 1e300})
        pool.push_back(v);
    for (std::size_t i = 0; i < data.x.size() && pool.size() < 60; i += 7)
        pool.push_back(data.x[i] + 0.3);
    for (std::size_t m = 0; m <= pool.size(); m += (m < 20 ? 1 : 7)) {
        const Vec qs(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(m));
        Vec out(m, -12345.0);
        ASSERT_TRUE(core.fill_many(qs, out));
        Vec in_place = qs;
        ASSERT_TRUE(core.fill_many(in_place, in_place));
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint64_t single = bits(core.evaluate_single(qs[j]).value());
            EXPECT_EQ(bits(out[j]), single) << "m " << m << ", q " << qs[j];
            EXPECT_EQ(bits(in_place[j]), single) << "in place, m " << m << ", q " << qs[j];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Exact, FarFromOrigin, testing::ValuesIn(far_cases),
                         [](const testing::TestParamInfo<FarCase>& info) {
                             return std::string(info.param.name);
                         });

// Data that are exactly a parabola in x: the power coefficients expanded from t are the
// parabola's integers, to a rounding or two of their size. 1987^2 + 5 * 1987 + 7 and
// -(2 * 1987 + 5) are what the raw basis has to carry for p(x) = (x-1987)^2 - 5 (x-1987) + 7.
TEST(LeastSquaresCore, CentredFitReportsPowerCoefficientsAboutZero) {
    Vec x, y;
    for (int year = 1950; year <= 2025; ++year) {
        const double u = static_cast<double>(year - 1987);
        x.push_back(static_cast<double>(year));
        y.push_back(u * u - 5.0 * u + 7.0);
    }
    for (std::size_t d : {2u, 3u}) {
        const LeastSquaresCore core = fitted(d, x, y);
        ASSERT_TRUE(core.centred());
        const auto a = core.coefficients();
        EXPECT_NEAR(a[0], 3958111.0, 3958111.0 * 1e-13) << "degree " << d;
        EXPECT_NEAR(a[1], -3979.0, 3979.0 * 1e-12) << "degree " << d;
        EXPECT_NEAR(a[2], 1.0, 1e-12) << "degree " << d;
        if (d == 3) {
            EXPECT_NEAR(a[3], 0.0, 1e-15);
        }
        // And the fit itself reproduces the data.
        EXPECT_NEAR(core.evaluate_single(2000.0).value(), 13.0 * 13.0 - 65.0 + 7.0, 1e-11);
        EXPECT_NEAR(core.r_squared().value(), 1.0, 1e-15);
    }
}

struct CentringCase {
    const char* name;
    std::size_t degree;
    Vec x;
    bool centred;
    const char* message = nullptr;  // the fit's failure, if it fails
};

void PrintTo(const CentringCase& c, std::ostream* os) { *os << c.name; }

class WhenToCentre : public testing::TestWithParam<CentringCase> {};

TEST_P(WhenToCentre, EveryFitOfDegreeOneOrMoreOnFiniteData) {
    const CentringCase& c = GetParam();
    Vec y;
    for (std::size_t i = 0; i < c.x.size(); ++i)
        y.push_back(static_cast<double>(i % 3));
    LeastSquaresCore core(c.degree);
    const Status status = core.fit(c.x, y);
    if (c.message != nullptr) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.message);
        return;
    }
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(core.centred(), c.centred);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, WhenToCentre,
    testing::Values(
        // Near the origin or far from it, the same variable: no cliff at ten half-widths.
        CentringCase{"ExactlyTenHalfWidths", 1, {9, 10, 11}, true},
        CentringCase{"JustBeyond", 1, {9.5, 10.5, 11.5}, true},
        CentringCase{"NegativeSide", 2, {-1001, -1000.5, -1000, -1000.25}, true},
        CentringCase{"UnitInterval", 2, {0, 0.25, 0.5, 1}, true},
        CentringCase{"AroundTheOrigin", 1, {-1000, 1000, 3}, true},
        // The mean either way, with the same bits.
        CentringCase{"DegreeZero", 0, {1000, 1001, 1002}, false},
        // Non-finite data propagate through a fit in x itself.
        CentringCase{"NaNAmongFarData", 1, {1000, nan, 1001}, false},
        CentringCase{"InfinityAmongFarData", 1, {1000, inf, 1001}, false},
        // A subnormal spread: the largest scale, 2^1023, and three distinct x carry a line.
        CentringCase{
            "SpreadBelowTheNormalRange", 1, {1e-300, 1e-300 + 1e-315, 1e-300 + 2e-315}, true},
        CentringCase{"LargeButFinite", 1, {1e300, 1.0000001e300, 1.0000002e300}, true},
        // Fewer distinct x than coefficients, in any unit: the first power they cannot carry.
        CentringCase{"TwoDistinctTinyXForAParabola",
                     2,
                     {0, 1e-30, 0, 1e-30},
                     false,
                     "Singular matrix near pivot 2"},
        // Beyond 32 coefficients the distinct x are counted in a sorted copy.
        CentringCase{"FortyDistinctXTwiceForDegreeForty", 40,
                     [] {
                         Vec x;
                         for (int r = 0; r < 2; ++r)
                             for (int i = 0; i < 40; ++i)
                                 x.push_back(static_cast<double>(i) * 0.25);
                         return x;
                     }(),
                     false, "Singular matrix near pivot 40"},
        CentringCase{"ThreeDistinctHugeXForACubic",
                     3,
                     {-1e300, 0, 1e300, 0, 1e300},
                     false,
                     "Singular matrix near pivot 3"}),
    [](const testing::TestParamInfo<CentringCase>& info) { return std::string(info.param.name); });

// ---- near the origin: the same fit as far from it ------------------------------------------

struct KeptCase {
    const char* name;
    std::size_t degree;
    Data (*data)();
    Vec values;  // the exact least-squares values at -0.75, 0.3, 1, 2.5, 10.5, rounded once
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

Data nine_to_eleven() {
    Data d;
    for (int i = 0; i < 21; ++i) {
        const double u = static_cast<double>(i) / 20.0;
        d.x.push_back(9.0 + 2.0 * u);
        d.y.push_back(1.0 + u * u * u - 0.5 * u + static_cast<double>((i * 37) % 11) / 100.0);
    }
    return d;
}

Data unit_interval() {
    Data d;
    for (int i = 0; i < 50; ++i) {
        const double u = static_cast<double>(i) / 49.0;
        d.x.push_back(u);
        d.y.push_back(1.0 / (1.0 + u) + static_cast<double>((i * 37) % 11) / 1000.0);
    }
    return d;
}

Data minus_five_to_three() {
    Data d;
    for (int i = 0; i < 30; ++i) {
        const double u = static_cast<double>(i) / 29.0;
        d.x.push_back(-5.0 + 8.0 * u);
        d.y.push_back(3.0 - u + 2.0 * u * u + static_cast<double>((i * 13) % 7) / 50.0);
    }
    return d;
}

class NearOrigin : public testing::TestWithParam<KeptCase> {};

// The raw normal equations were 2e-8 (degree 3 on [9, 11]) to 1e-10 off here; in t with QR
// the values are within a few roundings of max |y|.
TEST_P(NearOrigin, MatchesTheExactFit) {
    const KeptCase& c = GetParam();
    const Data data = c.data();
    const LeastSquaresCore core = fitted(c.degree, data.x, data.y);
    EXPECT_TRUE(core.centred());
    const double tolerance = 1e-14 * largest_magnitude(data.y);
    const Vec queries{-0.75, 0.3, 1.0, 2.5, 10.5};
    Vec batch = queries;
    ASSERT_TRUE(core.fill_many(batch, batch));
    for (std::size_t k = 0; k < queries.size(); ++k) {
        // Outside the data the roundings of the coefficients in t grow as |t|^degree.
        const double lo = *std::min_element(data.x.begin(), data.x.end());
        const double hi = *std::max_element(data.x.begin(), data.x.end());
        const double t = std::fabs(queries[k] - 0.5 * (lo + hi)) / (0.5 * (hi - lo));
        const double scale = std::pow(std::fmax(1.0, t), static_cast<double>(c.degree));
        EXPECT_NEAR(core.evaluate_single(queries[k]).value(), c.values[k], tolerance * scale)
            << "at " << queries[k];
        EXPECT_EQ(bits(batch[k]), bits(core.evaluate_single(queries[k]).value()))
            << "batch at " << queries[k];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exact, NearOrigin,
    testing::Values(KeptCase{"NineToElevenDegree3",
                             3,
                             nine_to_eleven,
                             {-0x1.4c528cd64c46fp+7, -0x1.daa1b1fb77716p+6, -0x1.7259501d9e605p+6,
                              -0x1.900a1d0dd6f3ep+5, 0x1.17b65c06f79e8p+0}},
                    KeptCase{"UnitIntervalDegree6",
                             6,
                             unit_interval,
                             {0x1.a49877ad45d79p+0, 0x1.8c50e8d52d085p-1, 0x1.035b0ae31cbd2p-1,
                              0x1.0c6c58f5f789cp+3, 0x1.cd02a48612e73p+12}},
                    KeptCase{"MinusFiveToThreeDegree4",
                             4,
                             minus_five_to_three,
                             {0x1.8be46f45542d4p+1, 0x1.a30dcf385ca1ap+1, 0x1.b76a5103c1821p+1,
                              0x1.f059f52dcae12p+1, 0x1.1582323dce07ap+3}}),
    [](const testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// ---- any place, any unit -----------------------------------------------------------------

// n points x = lo + (hi - lo) * (i / (n - 1)) of y = 1 / (1 + u) plus a small deterministic
// ripple, u = i / (n - 1): the same curve on every interval, so the same fit in t. The
// expected numbers are the exact least-squares polynomial of these doubles (solved in
// fractions.Fraction), its value, slope and integrals evaluated exactly and rounded once.
struct PlaceCase {
    const char* name;
    double lo;
    double hi;
    int n;
    std::size_t degree;
    Vec values;     // at lo, lo + 0.3 w, hi, lo - 0.25 w (w = hi - lo)
    Vec slopes;     // at the same points
    Vec integrals;  // over [lo, hi] and [lo + 0.1 w, lo + 0.7 w]
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

Data place_data(const PlaceCase& c) {
    Data d;
    const double w = c.hi - c.lo;
    for (int i = 0; i < c.n; ++i) {
        const double u = static_cast<double>(i) / static_cast<double>(c.n - 1);
        d.x.push_back(c.lo + w * u);
        d.y.push_back(1.0 / (1.0 + u) + static_cast<double>((i * 37) % 11) / 1000.0);
    }
    return d;
}

const PlaceCase place_cases[] = {
    {"NineToElevenDegree5",
     9.0,
     11.0,
     200,
     5,
     {0x1.01168fbad56d7p+0, 0x1.8c693ea76eec2p-1, 0x1.0264649cda3e3p-1, 0x1.51941ba06e69fp+0},
     {-0x1.f85e77045d273p-2, -0x1.2f56b58dc3775p-2, -0x1.056767ee4c8e2p-3, -0x1.955a6f8ec2ecdp-1},
     {0x1.656ff4a783ac0p+0, 0x1.c0d7e5d89aaadp-1}},
    {"NineToElevenDegree6",
     9.0,
     11.0,
     200,
     6,
     {0x1.01002fed9f6a6p+0, 0x1.8c5acd5b04120p-1, 0x1.0237a5026e380p-1, 0x1.4a2be8d29c1fdp+0},
     {-0x1.f0a4244a308d4p-2, -0x1.2ee78f4493677p-2, -0x1.14dc0d62a5c21p-3, -0x1.481daf774d899p-1},
     {0x1.65703059f8b31p+0, 0x1.c0d8552016b3bp-1}},
    {"UnitDegree6",
     0.0,
     1.0,
     200,
     6,
     {0x1.01002fed9f6a6p+0, 0x1.8c5acd5b0411fp-1, 0x1.0237a5026e37fp-1, 0x1.4a2be8d29c1fcp+0},
     {-0x1.f0a4244a308d7p-1, -0x1.2ee78f4493674p-1, -0x1.14dc0d62a5c34p-2, -0x1.481daf774d889p+0},
     {0x1.65703059f8b31p-1, 0x1.c0d8552016b32p-2}},
    {"UnitDegree10",
     0.0,
     1.0,
     200,
     10,
     {0x1.00a52a8f3c064p+0, 0x1.8c6a8690d280bp-1, 0x1.01be200909f01p-1, -0x1.6d53b9bbf6f14p+0},
     {-0x1.a8e02b457ca03p-1, -0x1.309dd450a7da3p-1, -0x1.7da164ae39070p-2, 0x1.691588d99b938p+5},
     {0x1.657104b799138p-1, 0x1.c0d375e4b62a2p-2}},
    {"TenMillisecondsDegree3",
     0.0,
     0.01,
     200,
     3,
     {0x1.0088e1ac6268ep+0, 0x1.8c79ac4f7a249p-1, 0x1.0197d6dbd91b4p-1, 0x1.4809ee7e71e97p+0},
     {-0x1.7710e862fe2d2p+6, -0x1.e07f82f9a3ba1p+5, -0x1.c66caf2e0b22fp+4, -0x1.062a0884bc523p+7},
     {0x1.c986a8c9f4611p-8, 0x1.1f3f69b3f8241p-8}},
    {"TenMillisecondsDegree6",
     0.0,
     0.01,
     200,
     6,
     {0x1.01002fed9f6a6p+0, 0x1.8c5acd5b0411fp-1, 0x1.0237a5026e37fp-1, 0x1.4a2be8d29c1fbp+0},
     {-0x1.84003c59f5ee7p+6, -0x1.d949cfdb26515p+5, -0x1.b097d4ea23015p+4, -0x1.0057311534924p+7},
     {0x1.c9855c9c1f9d9p-8, 0x1.1f42c5d718c49p-8}},
    {"TinyDegree4",
     0.0,
     1e-30,
     200,
     4,
     {0x1.0102dc23dc33ep+0, 0x1.8c5da3a02b8e2p-1, 0x1.028bcbcaccb14p-1, 0x1.4eeb63ff62cbfp+0},
     {-0x1.8a1a20c9ad094p+99, -0x1.df42591a40cf0p+98, -0x1.8d52aea65c90ep+97,
      -0x1.2dae60a287089p+100},
     {0x1.c51b0b5a055cep-101, 0x1.1c7e544852648p-101}},
    {"HugeDegree4",
     -1e+300,
     1e+300,
     200,
     4,
     {0x1.0102dc23dc33ep+0, 0x1.8c5da3a02b8e2p-1, 0x1.028bcbcaccb14p-1, 0x1.4eeb63ff62cbfp+0},
     {-0x1.4e915202950b0p-998, -0x1.96dc531649fb7p-999, -0x1.514d5085218b4p-1000,
      -0x1.001bb14cf67c4p-997},
     {0x1.0addd9a89bd95p+997, 0x1.4f1e1215dd3e9p+996}},
    {"TenToTwelveDegree5",
     10.0,
     12.0,
     200,
     5,
     {0x1.01168fbad56d7p+0, 0x1.8c693ea76eec2p-1, 0x1.0264649cda3e3p-1, 0x1.51941ba06e69fp+0},
     {-0x1.f85e77045d273p-2, -0x1.2f56b58dc3775p-2, -0x1.056767ee4c8e2p-3, -0x1.955a6f8ec2ecdp-1},
     {0x1.656ff4a783ac0p+0, 0x1.c0d7e5d89aaadp-1}},
};

class AnyPlaceAnyUnit : public testing::TestWithParam<PlaceCase> {};

// Relative to the largest value, slope and integral over the data (max |y|, max |y| / half
// the width, max |y| times the width): the monomial basis in t of degree 6 on [-1, 1] has a
// condition number of some hundreds, degree 10 some tens of thousands.
TEST_P(AnyPlaceAnyUnit, ValuesSlopesAndIntegralsAreTheExactFits) {
    const PlaceCase& c = GetParam();
    const Data data = place_data(c);
    const LeastSquaresCore core = fitted(c.degree, data.x, data.y);
    const double w = c.hi - c.lo;
    const double relative = c.degree <= 6 ? 1e-13 : 1e-11;
    const double y_size = largest_magnitude(data.y);
    const double slope_size = y_size / (0.5 * w);
    const Vec q{c.lo, c.lo + w * 0.3, c.hi, c.lo - w * 0.25};
    Vec batch = q;
    Vec slopes(q.size());
    ASSERT_TRUE(core.fill_many(q, batch));
    ASSERT_TRUE(core.fill_derivative_many(q, 1, slopes));
    for (std::size_t k = 0; k < q.size(); ++k) {
        const double value = core.evaluate_single(q[k]).value();
        // Outside the data (the last query) the polynomial's terms grow; 3^degree bounds them.
        const double grow = k == 3 ? std::pow(3.0, static_cast<double>(c.degree)) : 1.0;
        EXPECT_NEAR(value, c.values[k], relative * 10 * grow * y_size) << "value at " << q[k];
        EXPECT_NEAR(core.derivative_single(q[k], 1).value(), c.slopes[k],
                    relative * 100 * grow * slope_size)
            << "slope at " << q[k];
        EXPECT_EQ(bits(batch[k]), bits(value));
        EXPECT_EQ(bits(slopes[k]), bits(core.derivative_single(q[k], 1).value()));
    }
    EXPECT_NEAR(core.integrate(c.lo, c.hi).value(), c.integrals[0], relative * y_size * w);
    EXPECT_NEAR(core.integrate(c.lo + w * 0.1, c.lo + w * 0.7).value(), c.integrals[1],
                relative * y_size * w);
}

INSTANTIATE_TEST_SUITE_P(Exact, AnyPlaceAnyUnit, testing::ValuesIn(place_cases),
                         [](const testing::TestParamInfo<PlaceCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- restoring a centred fit ---------------------------------------------------------------

void expect_same_fit(const LeastSquaresCore& a, const LeastSquaresCore& b) {
    ASSERT_EQ(a.centred(), b.centred());
    ASSERT_EQ(a.coefficients().size(), b.coefficients().size());
    for (std::size_t k = 0; k < a.coefficients().size(); ++k) {
        EXPECT_EQ(bits(a.coefficients()[k]), bits(b.coefficients()[k])) << "a" << k;
    }
    EXPECT_EQ(bits(a.r_squared().value()), bits(b.r_squared().value()));
    for (double q : {1000.0, 1000.3, 1987.5, 2024.0, 1e6 + 3.3, -2.0}) {
        EXPECT_EQ(bits(a.evaluate_single(q).value()), bits(b.evaluate_single(q).value()))
            << "at " << q;
    }
}

TEST(LeastSquaresCore, RestoredCentredFitIsTheSavedOne) {
    for (Data (*make)() : {offset_1000, years, million}) {
        const Data data = make();
        const LeastSquaresCore original = fitted(3, data.x, data.y);
        const auto [x, y, a] = original.state();
        LeastSquaresCore copy(3);
        ASSERT_TRUE(copy.restore(Vec(x.begin(), x.end()), Vec(y.begin(), y.end()),
                                 Vec(a.begin(), a.end())));
        expect_same_fit(copy, original);

        // A state whose coefficients are raw powers of x (only their count is checked)
        // loads, and gives the centred fit of its data.
        LeastSquaresCore old(3);
        ASSERT_TRUE(old.restore_earlier(data.x, data.y, {1.0, 2.0, 3.0, 4.0}));
        expect_same_fit(old, original);
    }
}

// The coefficients of an earlier state are only counted: whatever they say, the core holds
// the fit of the saved data, as a core fitted on them does.
TEST(LeastSquaresCore, RestoreFitsTheSavedData) {
    LeastSquaresCore core(1);
    ASSERT_TRUE(core.restore_earlier({0, 1, 2}, {1, 3, 5}, {0.5, 4.0}));
    EXPECT_TRUE(core.centred());
    EXPECT_EQ(core.evaluate_single(2.0).value(), 5.0);
    expect_same_fit(core, fitted(1, {0, 1, 2}, {1, 3, 5}));
    EXPECT_EQ(core.restore_earlier({0, 1, 2}, {1, 3, 5}, {0.5}).error(),
              "expected 2 coefficients for degree 1, got 1");
    expect_same_fit(core, fitted(1, {0, 1, 2}, {1, 3, 5}));
}

TEST(LeastSquaresCore, RefusedCentredRestoreChangesNothing) {
    const Data data = million();
    LeastSquaresCore core = fitted(2, data.x, data.y);
    const LeastSquaresCore before = core;
    const Status status = core.restore_earlier({1000, 1000, 1001, 1001}, {1, 2, 3, 4}, {0, 0, 0});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Singular matrix near pivot 2");
    expect_same_fit(core, before);
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), data.x);
}

// ---- NaN results ----------------------------------------------------------------------------

// NaN queries and NaN coefficients of other signs and payloads: every NaN result is the one
// quiet NaN, in single calls and in batches alike, raw or centred.
TEST(LeastSquaresCore, NaNResultsAreTheOneQuietNaN) {
    const double payload_a = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
    const double payload_b = std::bit_cast<double>(std::uint64_t{0xfff8000000000456});
    const std::uint64_t quiet = bits(std::numeric_limits<double>::quiet_NaN());
    const Vec finite_y{1, 2, 3, 4, 6};
    const Vec nan_y{1, 2, payload_b, 4, 6};
    for (const Vec& x : {Vec{0, 1, 2, 3, 4}, Vec{1000, 1001, 1002, 1003, 1004}}) {
        for (const Vec& y : {finite_y, nan_y}) {
            const LeastSquaresCore core = fitted(2, x, y);
            Vec qs;
            for (int i = 0; i < 13; ++i)
                qs.push_back(i % 3 == 0 ? payload_a : i % 3 == 1 ? payload_b : -nan);
            qs.push_back(1.5);
            Vec out = qs;
            ASSERT_TRUE(core.fill_many(out, out));
            for (std::size_t j = 0; j < qs.size(); ++j) {
                const double single = core.evaluate_single(qs[j]).value();
                if (std::isnan(single)) {
                    EXPECT_EQ(bits(single), quiet) << "x from " << x[0] << ", q " << j;
                }
                EXPECT_EQ(bits(out[j]), bits(single)) << "x from " << x[0] << ", q " << j;
            }
        }
    }
}

// ---- derivatives and integrals --------------------------------------------------------------

static_assert(CalculusCore<LeastSquaresCore>);

// Data that lie exactly on a polynomial with small integer coefficients in u = x - origin:
// the fit is that polynomial up to its roundings, so its derivatives and integrals are the
// polynomial's, computed here term by term in long double from the integers.
struct ExactCase {
    const char* name;
    std::size_t degree;
    double origin;
    Vec poly;  // in powers of u = x - origin, lowest first
    Vec x;
    Vec queries;
    bool centred;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

Vec range_of(double from, double to, double step) {
    Vec v;
    for (double x = from; x <= to; x += step)
        v.push_back(x);
    return v;
}

// The order-th derivative of sum poly_j u^j at u, and the sum of the terms' magnitudes (the
// scale of the roundings a double evaluation makes).
std::pair<long double, long double> exact_derivative(const Vec& poly, std::size_t order,
                                                     long double u) {
    long double value = 0.0L;
    long double size = 0.0L;
    for (std::size_t j = order; j < poly.size(); ++j) {
        long double term = poly[j];
        for (std::size_t m = 0; m < order; ++m)
            term *= static_cast<long double>(j - m);
        for (std::size_t m = order; m < j; ++m)
            term *= u;
        value += term;
        size += std::fabs(term);
    }
    return {value, size};
}

std::pair<long double, long double> exact_antiderivative(const Vec& poly, long double u) {
    long double value = 0.0L;
    long double size = 0.0L;
    for (std::size_t j = 0; j < poly.size(); ++j) {
        long double term = poly[j] / static_cast<long double>(j + 1);
        for (std::size_t m = 0; m <= j; ++m)
            term *= u;
        value += term;
        size += std::fabs(term);
    }
    return {value, size};
}

LeastSquaresCore fitted_exact(const ExactCase& c) {
    Vec y;
    for (double x : c.x)
        y.push_back(static_cast<double>(exact_derivative(c.poly, 0, x - c.origin).first));
    return fitted(c.degree, c.x, y);
}

const ExactCase exact_cases[] = {
    // Interpolation (as many points as coefficients) and a fit of more points, about 0: in t
    // as every fit of degree 1 or more.
    {"CubicThroughFourPoints", 3, 0.0, {1, -2, 0, 3}, {-1, 0, 1, 2}, {-3, -1, 0, 0.5, 2, 7}, true},
    {"QuarticOnMorePoints",
     4,
     0.0,
     {-1, 2, 3, -1, 2},
     range_of(-2, 3, 0.25),
     {-2.5, -1, 0.125, 1, 3},
     true},
    // A degree above the data's: the extra coefficient fits to about 0.
    {"ParabolaFittedAsCubic", 3, 0.0, {7, -5, 1, 0}, range_of(-1, 4, 0.5), {-1, 0, 2.5, 10}, true},
    // Years as x: the fit is centred, t = (x - 1987.5) / 64.
    {"YearsCubic",
     3,
     1987.0,
     {7, -5, 1, 0.5},
     range_of(1950, 2025, 1),
     {1940, 1950, 1987.5, 2000, 2030},
     true},
    {"YearsQuintic",
     5,
     1990.0,
     {3, 1, -2, 0, 0, 0},
     range_of(1950, 2030, 0.5),
     {1950, 1990, 2010.25},
     true},
};

class ExactDerivatives : public testing::TestWithParam<ExactCase> {};

// Orders 1 to degree + 2 (above the degree: exactly 0). The fit carries roundings of the
// data's size over a well conditioned basis; 1e-10 of the terms' magnitudes, times the
// data's scale per order, allows for them with room.
TEST_P(ExactDerivatives, AreThePolynomialsDerivatives) {
    const ExactCase& c = GetParam();
    const LeastSquaresCore core = fitted_exact(c);
    ASSERT_EQ(core.centred(), c.centred);
    const double spread = c.x.back() - c.x.front();
    for (std::size_t order = 1; order <= c.degree + 2; ++order) {
        for (double q : c.queries) {
            const double got = core.derivative_single(q, order).value();
            if (order > c.degree) {
                EXPECT_EQ(bits(got), bits(0.0)) << "order " << order << " at " << q;
                continue;
            }
            const auto [value, size] = exact_derivative(c.poly, order, q - c.origin);
            // Every term of the fit's own polynomial is of about the data's size over the
            // half-width, per order.
            const double tolerance =
                1e-10 * (static_cast<double>(size) + 1.0) * std::pow(1.0 + 10.0 / spread, order);
            EXPECT_NEAR(got, static_cast<double>(value), tolerance)
                << "order " << order << " at " << q;
        }
    }
}

TEST_P(ExactDerivatives, IntegralsAreThePolynomials) {
    const ExactCase& c = GetParam();
    const LeastSquaresCore core = fitted_exact(c);
    const Vec& q = c.queries;
    for (std::size_t i = 0; i < q.size(); ++i) {
        for (std::size_t j = i + 1; j < q.size(); ++j) {
            const auto [fb, sb] = exact_antiderivative(c.poly, q[j] - c.origin);
            const auto [fa, sa] = exact_antiderivative(c.poly, q[i] - c.origin);
            const double exact = static_cast<double>(fb - fa);
            const double tolerance = 1e-10 * static_cast<double>(sa + sb + 1.0L);
            const double forward = core.integrate(q[i], q[j]).value();
            EXPECT_NEAR(forward, exact, tolerance) << "from " << q[i] << " to " << q[j];
            // The reverse direction is the same number negated, bit for bit.
            EXPECT_EQ(bits(core.integrate(q[j], q[i]).value()), bits(-forward));
        }
        EXPECT_EQ(bits(core.integrate(q[i], q[i]).value()), bits(0.0));
    }
}

INSTANTIATE_TEST_SUITE_P(Exact, ExactDerivatives, testing::ValuesIn(exact_cases),
                         [](const testing::TestParamInfo<ExactCase>& info) {
                             return std::string(info.param.name);
                         });

// A small case exactly: the parabola case's coefficients are exactly 1, -0 and 1, so
// p' = 2x, p'' = 2, and the integral over [0, 3] is 3 + 9 = 12, over [-3, 3] twice that.
TEST(LeastSquaresCore, DerivativesAndIntegralOfAnExactParabola) {
    const LeastSquaresCore core = fitted(2, {0, 1, 2, 3}, {1, 2, 5, 10});
    ASSERT_EQ(Vec(core.coefficients().begin(), core.coefficients().end()), (Vec{1, -0.0, 1}));
    EXPECT_EQ(core.derivative_single(0.5, 1).value(), 1.0);
    EXPECT_EQ(core.derivative_single(-2.0, 1).value(), -4.0);
    EXPECT_EQ(core.derivative_single(123.0, 2).value(), 2.0);
    EXPECT_EQ(core.derivative_single(1.0, 3).value(), 0.0);
    EXPECT_EQ(core.integrate(0.0, 3.0).value(), 12.0);
    EXPECT_EQ(core.integrate(3.0, 0.0).value(), -12.0);
    EXPECT_EQ(core.integrate(-3.0, 3.0).value(), 24.0);
}

// Orders 0 to 4 over every block size and tail (0, 1, 2, 3, 7, 33, 1025, 2049 and neighbours),
// raw and centred, with the special values among the queries: each element of a batch, into
// its own array or in place, has the single call's bits.
TEST(LeastSquaresCore, DerivativeBatchesEqualSingleCallsBitForBit) {
    std::mt19937_64 rng(23);
    for (double origin : {0.0, 1987.0}) {
        std::uniform_real_distribution<double> u(origin - 3.0, origin + 3.0);
        for (std::size_t d : {0u, 1u, 3u, 6u}) {
            Vec x(50), y(50);
            for (double& v : x)
                v = u(rng);
            for (double& v : y)
                v = u(rng) - origin;
            const LeastSquaresCore core = fitted(d, x, y);
            ASSERT_EQ(core.centred(), d > 0);
            Vec pool{nan, -nan, inf, -inf, -0.0, 0.0, 1e300, -1e-300, origin};
            while (pool.size() < 2051)
                pool.push_back(u(rng));
            for (std::size_t order = 0; order <= 4; ++order) {
                for (std::size_t m : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 33u, 1025u, 2049u}) {
                    const Vec qs(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(m));
                    Vec out(m, -12345.0);
                    ASSERT_TRUE(core.fill_derivative_many(qs, order, out));
                    Vec in_place = qs;
                    ASSERT_TRUE(core.fill_derivative_many(in_place, order, in_place));
                    for (std::size_t j = 0; j < m; ++j) {
                        const std::uint64_t single =
                            bits(core.derivative_single(qs[j], order).value());
                        ASSERT_EQ(bits(out[j]), single) << "degree " << d << ", order " << order
                                                        << ", m " << m << ", q " << qs[j];
                        ASSERT_EQ(bits(in_place[j]), single)
                            << "in place, degree " << d << ", order " << order;
                    }
                }
            }
            // Order 0 is evaluation itself.
            for (double q : pool) {
                ASSERT_EQ(bits(core.derivative_single(q, 0).value()),
                          bits(core.evaluate_single(q).value()));
            }
        }
    }
}

// Above the degree the derivative is 0, also at infinity, and NaN for a NaN query; the
// largest order asks for no storage. Every NaN result, of derivatives and integrals, is the
// one quiet NaN.
TEST(LeastSquaresCore, DerivativeAndIntegralSpecialValues) {
    const std::uint64_t quiet = bits(std::numeric_limits<double>::quiet_NaN());
    const double payload = std::bit_cast<double>(std::uint64_t{0xfff8000000000456});
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    for (const Vec& x : {Vec{0, 1, 2, 3, 4}, Vec{1000, 1001, 1002, 1003, 1004}}) {
        const LeastSquaresCore core = fitted(2, x, {1, 2, 3, 4, 6});
        for (std::size_t order : {std::size_t{3}, std::size_t{4}, huge}) {
            EXPECT_EQ(bits(core.derivative_single(inf, order).value()), bits(0.0));
            EXPECT_EQ(bits(core.derivative_single(payload, order).value()), quiet);
            Vec qs{1.0, payload, -inf, -nan};
            ASSERT_TRUE(core.fill_derivative_many(qs, order, qs));
            EXPECT_EQ(bits(qs[0]), bits(0.0));
            EXPECT_EQ(bits(qs[1]), quiet);
            EXPECT_EQ(bits(qs[2]), bits(0.0));
            EXPECT_EQ(bits(qs[3]), quiet);
        }
        for (std::size_t order : {1u, 2u}) {
            EXPECT_EQ(bits(core.derivative_single(payload, order).value()), quiet);
            EXPECT_EQ(bits(core.derivative_single(inf, order).value()), quiet);  // Horner from zero
        }
        for (auto [a, b] : {std::pair{payload, 1.0},
                            {1.0, -nan},
                            {nan, nan},
                            {0.0, inf},
                            {-inf, 0.0},
                            {inf, 1.0}}) {
            EXPECT_EQ(bits(core.integrate(a, b).value()), quiet) << a << " to " << b;
        }
        EXPECT_EQ(bits(core.integrate(inf, inf).value()), bits(0.0));
        EXPECT_EQ(bits(core.integrate(-0.0, 0.0).value()), bits(0.0));
    }
}

// The integral of a + b x over [-h, h] is 2 h a: the terms in b cancel exactly, which a
// difference of antiderivatives at huge limits cannot see (it gave 0, or NaN from inf - inf).
// On the unit line 1 + x the result is exactly 2 h; for years (data far from the limits'
// midpoint) 2 h p(0) to a few roundings. Limits whose t overflows give the one quiet NaN.
TEST(LeastSquaresCore, WideSymmetricLimitsOfALine) {
    const LeastSquaresCore unit = fitted(1, {0, 0.5, 1}, {1, 1.5, 2});
    const Data data = years();
    const LeastSquaresCore year_line = fitted(1, data.x, data.y);
    for (double h : {1e100, 1e155, 1e200, 1e300}) {
        EXPECT_EQ(unit.integrate(-h, h).value(), 2 * h) << h;
        EXPECT_EQ(bits(unit.integrate(h, -h).value()), bits(-(2 * h))) << h;
        const double expected = 2 * h * year_line.evaluate_single(0.0).value();
        EXPECT_NEAR(year_line.integrate(-h, h).value(), expected, 1e-14 * std::fabs(expected)) << h;
    }
    const double big = std::numeric_limits<double>::max();
    const std::uint64_t quiet = bits(std::numeric_limits<double>::quiet_NaN());
    for (auto [a, b] : {std::pair{-big, big}, {big, -big}}) {
        const double result = unit.integrate(a, b).value();
        EXPECT_TRUE(!std::isnan(result) || bits(result) == quiet) << a << " to " << b;
    }
}

TEST(LeastSquaresCore, CalculusOnAnUnfittedCoreAndItsChecks) {
    const LeastSquaresCore core(2);
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    Vec three(3), two(2);
    for (std::size_t order : {std::size_t{0}, std::size_t{1}, huge}) {
        EXPECT_EQ(core.derivative_single(1.0, order).error(), not_fitted);
        // Fitted is checked before the lengths.
        EXPECT_EQ(core.fill_derivative_many(three, order, two).error(), not_fitted);
    }
    EXPECT_EQ(core.integrate(0.0, 1.0).error(), not_fitted);
    EXPECT_EQ(core.integrate(nan, nan).error(), not_fitted);

    const LeastSquaresCore line = fitted(1, {0, 1, 2}, {1, 3, 5});
    for (std::size_t order : {std::size_t{1}, huge}) {
        Vec out{7.0, 7.0};
        EXPECT_EQ(line.fill_derivative_many(three, order, out).error(),
                  "input and output must have the same length (3 vs 2)");
        EXPECT_EQ(out, (Vec{7.0, 7.0}));
        Vec none;
        EXPECT_TRUE(line.fill_derivative_many(none, order, none));
    }
}

}  // namespace
}  // namespace pelumbra::core
