/*
 * Tests a Chebyshev series interpolator by comparing it with sums worked out here in another way.
 * A core is created for a node count and an interval, then fitted with one value per node, in the
 * nodes' descending order, or restored from coefficients; values, derivatives and integrals are
 * read from it after that. Two kinds of oracle serve this: those in double repeat the core's order
 * of operations and are compared bit for bit, while those in long double are compared within a
 * tolerance. Tests share no state, and random data comes from fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "test_kit.hpp"
#include "core/chebyshev_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::bits;
using test_kit::expect_same_bits;
// Its bit pattern is the one that NaN results are compared with, so the sign matters: -nan is a
// different pattern.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(y) first.";

// Checks with EXPECT because ASSERT needs a function returning void. The interval must be valid,
// since the value is taken out of the result right after the check.
ChebyshevCore made(std::size_t n, double x_min = -1.0, double x_max = 1.0, bool clenshaw = true) {
    Result<ChebyshevCore> core = ChebyshevCore::create(n, x_min, x_max, clenshaw);
    EXPECT_TRUE(core) << core.error();
    return std::move(*core);
}

// Takes the node count from y, so the count check cannot fail. y[j] belongs to nodes()[j], which
// means the first value sits nearest x_max.
ChebyshevCore fitted(const Vec& y, double x_min = -1.0, double x_max = 1.0, bool clenshaw = true) {
    ChebyshevCore core = made(y.size(), x_min, x_max, clenshaw);
    const Status status = core.fit(y);
    EXPECT_TRUE(status) << status.error();
    return core;
}

// Copies the viewed values, so they can be compared with == and stay as they were when the core is
// fitted again.
Vec to_vec(std::span<const double> values) { return Vec(values.begin(), values.end()); }

// The engine's sequence is fixed by the standard but the distribution's mapping is not, so another
// standard library may give other values. Tests may rely on the range and on repeatability, not on
// particular numbers. A count of 0 gives an empty vector.
Vec random_values(std::size_t count, double lo, double hi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    Vec values(count);
    for (double& v : values) {
        v = dist(rng);
    }
    return values;
}

// The sums written out as plainly as possible, as independent oracles of the core's
// rolling recurrences: every b_k kept in an array, every T_i recomputed from T_0 and T_1.
double reference_clenshaw(const Vec& c, double t) {
    const std::size_t n = c.size();
    // Two extra zeros stand for b_n and b_(n+1), so the first steps need no special case.
    Vec b(n + 2, 0.0);
    for (std::size_t k = n; k-- > 0;) {
        // The grouping is part of the oracle, since another order could round differently. For c =
        // {1, 2} and t = 0.5, b_1 = 2 and b_0 = 1 * 2 + 1 - 0 = 3, so the result is 3 - 0.5 * 2 =
        // 2, which is 1 + 2t.
        b[k] = (((t + t) * b[k + 1]) + c[k]) - b[k + 2];
    }
    return b[0] - t * b[1];
}

// Adds the terms upwards from T_0 with quadratic work, so it suits short series. For i = 3 and t =
// 0.5 the inner loop gives T_2 = 1 * 0.5 - 1 = -0.5 and then T_3 = 1 * -0.5 - 0.5 = -1.
double reference_direct(const Vec& c, double t) {
    double sum = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        double before = 1.0;
        double last = t;
        double ti = i == 0 ? 1.0 : t;
        for (std::size_t j = 2; j <= i; ++j) {
            ti = (t + t) * last - before;
            before = last;
            last = ti;
        }
        sum += ti * c[i];
    }
    return sum;
}

// The fit's accumulation with every T_k of a pair held in an array.
Vec reference_fit(const Vec& y) {
    const std::size_t n = y.size();
    const double pi = 3.141592653589793;
    Vec s(n, 0.0);
    // Nodes i and n - 1 - i lie at u and -u. As T_k(-u) is T_k(u) for even k and -T_k(u) for odd
    // k, one set of T_k serves both: even terms take the sum of the two samples, odd terms the
    // difference.
    for (std::size_t i = 0; i < n / 2; ++i) {
        const double sum = y[i] + y[n - 1 - i];
        const double diff = y[i] - y[n - 1 - i];
        const double u =
            std::cos((static_cast<double>(2 * i + 1) * pi) / static_cast<double>(2 * n));
        // The four spare places let t[2] and t[3] be written even when n is 2 or 3; the
        // accumulation below reads the first n.
        Vec t(n + 4, 0.0);
        t[0] = 1.0;
        t[1] = u;
        t[2] = u * (u + u) + (-1.0);
        t[3] = (u + u) * t[2] - u;
        for (std::size_t k = 4; k < n; ++k) {
            // Steps by two orders, T_k = 2 T_2 T_(k-2) - T_(k-4), so even and odd orders form
            // separate chains. Stepping by one order would be equal on paper but round
            // differently.
            t[k] = (t[2] + t[2]) * t[k - 2] - t[k - 4];
        }
        for (std::size_t k = 0; k < n; ++k) {
            s[k] += (k % 2 == 0 ? sum : diff) * (k == 0 ? 1.0 : t[k]);
        }
    }
    if (n % 2 == 1) {
        const double v = y[(n - 1) / 2];
        s[0] += v;
        // A single node has nothing beyond T_0, and the array of n values has room for t[1] and
        // t[2] from n = 3 on.
        if (n >= 3) {
            // This is cos(pi / 2), which comes out in doubles as about 6e-17 and not as zero. The
            // odd terms it brings are tiny but can change the last bits, so the middle sample is
            // not skipped for them.
            const double u = std::cos((static_cast<double>(n) * pi) / static_cast<double>(2 * n));
            Vec t(n, 0.0);
            t[1] = u;
            t[2] = u * (u + u) + (-1.0);
            for (std::size_t k = 3; k < n; ++k) {
                t[k] = (u + u) * t[k - 1] - t[k - 2];
            }
            for (std::size_t k = 1; k < n; ++k) {
                s[k] += v * t[k];
            }
        }
    }
    Vec c(n);
    c[0] = s[0] / static_cast<double>(n);
    for (std::size_t k = 1; k < n; ++k) {
        // The factor 2 / n is rounded first and then multiplied in. For y = {3, 1} the sums are
        // s_0 = 4 and s_1 = 2 cos(pi / 4), so c_0 = 2 and c_1 = 2 cos(pi / 4).
        c[k] = s[k] * (2.0 / static_cast<double>(n));
    }
    return c;
}

// ---- construction ----------------------------------------------------------------------

struct CreateFailure {
    const char* name;
    std::size_t n;
    double x_min;
    double x_max;
    const char* message;
};

class ChebyshevCreateFailure : public ::testing::TestWithParam<CreateFailure> {};

TEST_P(ChebyshevCreateFailure, Reports) {
    const CreateFailure& c = GetParam();
    const Result<ChebyshevCore> core = ChebyshevCore::create(c.n, c.x_min, c.x_max, true);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), c.message);
}

// The messages pin the order of the checks: count, then order of the bounds, then finiteness, then
// width. A NaN bound must reach the finiteness message, so the order check may refuse only when
// x_min >= x_max holds, which is false for NaN. In the width cases both bounds are finite but
// 1.8e308 is already above the largest double.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChebyshevCreateFailure,
    ::testing::Values(
        CreateFailure{"ZeroCount", 0, -1.0, 1.0, "n_points must be positive"},
        CreateFailure{"Reversed", 3, 2.0, 1.0, "x_min must be less than x_max"},
        CreateFailure{"Empty", 3, 1.0, 1.0, "x_min must be less than x_max"},
        CreateFailure{"CountWinsOverInterval", 0, 2.0, 1.0, "n_points must be positive"},
        CreateFailure{"NaNLow", 3, nan, 1.0, "x_min and x_max must be finite"},
        CreateFailure{"NaNHigh", 3, -1.0, nan, "x_min and x_max must be finite"},
        CreateFailure{"InfiniteLow", 3, -inf, 1.0, "x_min and x_max must be finite"},
        CreateFailure{"InfiniteHigh", 3, -1.0, inf, "x_min and x_max must be finite"},
        CreateFailure{"InfiniteBoth", 3, -inf, inf, "x_min and x_max must be finite"},
        CreateFailure{"WidthOverflows", 3, -1e308, 1e308, "x_max - x_min must be finite"},
        CreateFailure{"WidthJustOverflows", 1, -0.9e308, 0.9e308, "x_max - x_min must be finite"},
        // The earlier checks keep their place and their messages.
        CreateFailure{"ReversedWinsOverInfinite", 3, inf, -inf, "x_min must be less than x_max"},
        CreateFailure{"EmptyAtInfinity", 3, inf, inf, "x_min must be less than x_max"},
        CreateFailure{"CountWinsOverNaN", 0, nan, nan, "n_points must be positive"}),
    [](const auto& info) { return std::string(info.param.name); });

// The check can be called without building a core, and it must give create's messages in create's
// order. The second call breaks both the count and the interval, and the count wins.
TEST(ChebyshevCreate, TheParameterCheckIsCreates) {
    EXPECT_TRUE(ChebyshevCore::check_parameters(3, -1.0, 1.0));
    EXPECT_EQ(ChebyshevCore::check_parameters(0, 1.0, -1.0).error(), "n_points must be positive");
    EXPECT_EQ(ChebyshevCore::check_parameters(3, 1.0, -1.0).error(),
              "x_min must be less than x_max");
    EXPECT_EQ(ChebyshevCore::check_parameters(3, nan, 1.0).error(),
              "x_min and x_max must be finite");
    EXPECT_EQ(ChebyshevCore::check_parameters(3, -1e308, 1e308).error(),
              "x_max - x_min must be finite");
}

// Finite bounds at the edges of the doubles: a midpoint whose sum overflows, a width whose
// double overflows, a width whose reciprocal overflows. The series is y = t on [-1, 1]
// (c_1 = 1), so every value is the query's mapped position, which must be finite, in
// [-1, 1], and the same from a batch to rounding.
struct Extreme {
    const char* name;
    double x_min;
    double x_max;
};

class ChebyshevExtremeInterval : public ::testing::TestWithParam<Extreme> {};

TEST_P(ChebyshevExtremeInterval, NodesAndValuesStayFiniteAndInPlace) {
    const Extreme& e = GetParam();
    for (bool clenshaw : {true, false}) {
        ChebyshevCore core = made(5, e.x_min, e.x_max, clenshaw);
        const std::span<const double> x = core.nodes();
        for (std::size_t j = 0; j < x.size(); ++j) {
            EXPECT_TRUE(std::isfinite(x[j])) << j;
            EXPECT_GE(x[j], e.x_min);
            EXPECT_LE(x[j], e.x_max);
        }
        // These are the two positive nodes of five on [-1, 1]; the other three are 0 and their
        // negatives.
        const double r1 = std::cos(3.141592653589793 / 10.0);
        const double r2 = std::cos(3.0 * 3.141592653589793 / 10.0);
        // The samples follow the descending nodes. Passing them in ascending order would fit y =
        // -t and flip the sign of each value checked below.
        ASSERT_TRUE(core.fit(Vec{r1, r2, 0.0, -r2, -r1}));
        // The midpoint halves each bound before adding, because 1e308 + 1.7e308 would overflow.
        Vec xs{e.x_min, e.x_max, x[1], e.x_min * 0.5 + e.x_max * 0.5};
        for (int i = 0; i < 40; ++i) {
            // The step is a fortieth of the width, taken from each bound before subtracting, so
            // the points run from x_min to 39/40 of the way to x_max.
            xs.push_back(e.x_min + (e.x_max * 0.025 - e.x_min * 0.025) * i);
        }
        Vec out(xs.size());
        ASSERT_TRUE(core.fill_many(xs, out));
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double single = core.evaluate_single(xs[i]).value();
            EXPECT_TRUE(std::isfinite(single)) << i;
            // Rounding in the mapping and in the sum may carry a value slightly past 1 at the
            // ends, so the bound has a small margin.
            EXPECT_LE(std::abs(single), 1.0 + 1e-14) << i;
            EXPECT_NEAR(out[i], single, 1e-14) << i;
        }
        EXPECT_NEAR(core.evaluate_single(e.x_min).value(), -1.0, 1e-15);
        EXPECT_NEAR(core.evaluate_single(e.x_max).value(), 1.0, 1e-15);
    }
}

// The widths are chosen by what breaks: 1.1e308 doubles to 2.2e308, which overflows, and 1e-310
// and 5e-309 have reciprocals of 1e310 and 2e308, which overflow as well. A mapping that doubles
// the width or multiplies by its reciprocal would fail here.
INSTANTIATE_TEST_SUITE_P(Cases, ChebyshevExtremeInterval,
                         ::testing::Values(Extreme{"SumOverflows", 1e308, 1.7e308},
                                           Extreme{"NegativeSumOverflows", -1.7e308, -1e308},
                                           Extreme{"DoubledWidthOverflows", -0.6e308, 0.5e308},
                                           Extreme{"WidthAtTheTop", -0.85e308, 0.85e308},
                                           Extreme{"SubnormalWidth", 0.0, 1e-310},
                                           Extreme{"TinyAroundZero", -3e-309, 2e-309}),
                         [](const auto& info) { return std::string(info.param.name); });

// The only node is the midpoint (2 + 5) / 2 = 3.5 and the only coefficient is the sample itself,
// so exact equality is expected with either method.
TEST(ChebyshevCreate, OneNodeIsTheMidpointAndTheFitIsConstant) {
    ChebyshevCore core = fitted({7.5}, 2.0, 5.0);
    EXPECT_EQ(to_vec(core.nodes()), Vec{3.5});
    EXPECT_EQ(to_vec(core.coefficients()), Vec{7.5});
    for (double x : {2.0, 3.0, 4.99, 5.0}) {
        EXPECT_EQ(core.evaluate_single(x).value(), 7.5);
    }
    core.set_use_clenshaw(false);
    EXPECT_EQ(core.evaluate_single(2.5).value(), 7.5);
}

// The samples add to 4 and differ by 2, so c_0 = 4 / 2 and c_1 = 2r * (2 / 2). Few enough
// roundings are involved to ask for exact equality.
TEST(ChebyshevCreate, TwoNodesOnTheCanonicalInterval) {
    const ChebyshevCore core = fitted({3.0, 1.0});
    const double r = std::cos(std::numbers::pi / 4.0);
    EXPECT_EQ(to_vec(core.nodes()), (Vec{r, -r}));
    EXPECT_EQ(core.coefficients()[0], 2.0);
    EXPECT_EQ(core.coefficients()[1], r * 2.0);
}

TEST(ChebyshevCreate, NodesDescendSymmetricallyAndAvoidTheEnds) {
    const ChebyshevCore ten = made(10, 0.0, 10.0);
    // The first node is the midpoint 5 plus cos(pi / 20) times the half width 5, about 9.9384; the
    // last mirrors it at 0.0616.
    EXPECT_EQ(ten.nodes().front(), 5.0 + std::cos(std::numbers::pi / 20.0) * 5.0);
    EXPECT_NEAR(ten.nodes().front(), 9.9384, 1e-4);
    EXPECT_NEAR(ten.nodes().back(), 0.0616, 1e-4);
    for (std::size_t n : {5u, 10u, 21u, 64u}) {
        const ChebyshevCore core = made(n, -3.0, 0.7);
        const std::span<const double> x = core.nodes();
        const double mid = (-3.0 + 0.7) * 0.5;
        const double half = (0.7 - -3.0) * 0.5;
        for (std::size_t j = 0; j < n; ++j) {
            const double d = std::cos((2.0 * j + 1.0) * 3.141592653589793 / (2.0 * n)) * half;
            // With an odd count the middle node must be the midpoint itself, without the small
            // remainder that cos(pi / 2) leaves in doubles.
            if (2 * j + 1 == n) {
                EXPECT_EQ(x[j], mid) << "middle of " << n;
            } else if (2 * j + 1 < n) {
                // A pair shares one offset d, added on one side and subtracted on the other, so
                // both nodes are checked from the upper half's index.
                EXPECT_EQ(x[j], mid + d) << j << " of " << n;
                EXPECT_EQ(x[n - 1 - j], mid - d) << j << " of " << n;
            }
            if (j > 0) {
                EXPECT_LT(x[j], x[j - 1]);
            }
        }
        // The largest cosine used is cos(pi / 2n), which is below 1, so neither end of the
        // interval is a node.
        EXPECT_LT(x.front(), 0.7);
        EXPECT_GT(x.back(), -3.0);
    }
}

// ---- fit ---------------------------------------------------------------------------------

TEST(ChebyshevFit, CoefficientsAreTheCosineSum) {
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 13u, 21u, 64u}) {
        const Vec y = random_values(n, -5.0, 5.0, static_cast<unsigned>(n));
        const ChebyshevCore core = fitted(y, 1.0, 4.0);
        const std::span<const double> c = core.coefficients();
        ASSERT_EQ(c.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            long double s = 0.0L;
            for (std::size_t j = 0; j < n; ++j) {
                s += static_cast<long double>(y[j]) *
                     std::cos(static_cast<long double>(k) * (2.0L * j + 1.0L) *
                              std::numbers::pi_v<long double> / (2.0L * n));
            }
            const long double want = (k == 0 ? 1.0L : 2.0L) * s / static_cast<long double>(n);
            // The bound grows with n because more terms, each up to 5 in size, are added up.
            EXPECT_NEAR(c[k], static_cast<double>(want), 1e-13 * static_cast<double>(n))
                << "c_" << k << " of " << n;
        }
    }
}

// Short series keep the recurrences' bits; from 17 nodes on the transform takes over.
TEST(ChebyshevFit, RoundingFollowsThePairwiseRecurrences) {
    for (std::size_t n = 1; n <= 16; ++n) {
        const Vec y = random_values(n, -1e3, 1e3, static_cast<unsigned>(100 + n));
        expect_same_bits(to_vec(fitted(y).coefficients()), reference_fit(y));
    }
}

TEST(ChebyshevFit, WrongCountFailsAndKeepsThePreviousCoefficients) {
    ChebyshevCore core = fitted({1.0, 2.0, 3.0, 4.0});
    const Vec before = to_vec(core.coefficients());
    // Too few, too many and no values at all must each be refused before anything is stored, so
    // the fit made above stays usable.
    for (const Vec& y : {Vec{1.0, 2.0, 3.0}, Vec{1.0, 2.0, 3.0, 4.0, 5.0}, Vec{}}) {
        const Status status = core.fit(y);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "Expected 4 y values (one for each Chebyshev node), got " +
                                      std::to_string(y.size()));
        EXPECT_TRUE(core.fitted());
        EXPECT_EQ(to_vec(core.coefficients()), before);
    }
    // A failed first fit must leave the core unfitted, with an empty coefficient list and not one
    // of zeros.
    ChebyshevCore fresh = made(2);
    EXPECT_FALSE(fresh.fit(Vec{1.0}));
    EXPECT_FALSE(fresh.fitted());
    EXPECT_TRUE(fresh.coefficients().empty());
}

// The value has to be 2 and not 3, so a second fit may not add to the sums of the first.
TEST(ChebyshevFit, RefitReplacesTheCoefficients) {
    ChebyshevCore core = fitted({1.0, 1.0, 1.0});
    ASSERT_TRUE(core.fit(Vec{2.0, 2.0, 2.0}));
    EXPECT_NEAR(core.evaluate_single(0.3).value(), 2.0, 1e-15);
}

// ---- long series ---------------------------------------------------------------------------

// c_k in long double, every cosine from an angle reduced in integers: (k (2j + 1)) mod 4n
// quarter-turn steps of pi / 2n, so the oracle carries no error of its own worth speaking of.
// The samples' common offset, exact to take away, only enters c_0: a long double sum of
// values near 1e6 would carry 1e6 times its own rounding.
std::vector<long double> exact_coefficients(const Vec& y, double offset) {
    const std::size_t n = y.size();
    const long double step = std::numbers::pi_v<long double> / (2.0L * static_cast<long double>(n));
    std::vector<long double> c(n);
    for (std::size_t k = 0; k < n; ++k) {
        long double s = 0.0L;
        for (std::size_t j = 0; j < n; ++j) {
            // A full turn is 4n steps of pi / 2n, so the remainder leaves the cosine unchanged and
            // keeps its angle below 2 pi. For n = 17 and k = j = 16 the product is 16 * 33 = 528,
            // which becomes 528 - 7 * 68 = 52.
            const std::size_t index = (k * (2 * j + 1)) % (4 * n);
            // Taking a constant off the samples changes c_0 alone, because the cosines of every
            // other k sum to zero over the nodes.
            s += (static_cast<long double>(y[j]) - offset) *
                 std::cos(step * static_cast<long double>(index));
        }
        c[k] = s * (k == 0 ? 1.0L : 2.0L) / static_cast<long double>(n);
    }
    c[0] += offset;
    return c;
}

// Every length from 17 on, powers of two and not, primes among them: each coefficient
// within a few roundings of the samples' spread from the exact cosine sum. The offset
// data set varies by 1 about 1e6: its c_1 ... c_(n-1) stay accurate to that variation.
TEST(ChebyshevLongSeries, CoefficientsAreTheCosineSumToRounding) {
    for (std::size_t n : {17u, 31u, 64u, 97u, 100u, 257u, 1000u, 1024u}) {
        for (double offset : {0.0, 1e6}) {
            Vec y = random_values(n, -1.0, 1.0, static_cast<unsigned>(n));
            for (double& v : y) {
                v += offset;
            }
            const ChebyshevCore core = fitted(y, 2.0, 3.0);
            const std::vector<long double> want = exact_coefficients(y, offset);
            double worst = 0.0;
            // c_0 is left out here because it carries the offset itself and has its own bound
            // below.
            for (std::size_t k = 1; k < n; ++k) {
                worst = std::max(worst,
                                 static_cast<double>(std::abs(core.coefficients()[k] - want[k])));
            }
            // The same absolute bound holds with and without the offset. A fit that summed values
            // near 1e6 directly would carry rounding of that size into these coefficients and miss
            // it.
            EXPECT_LE(worst, 4e-16) << n << " nodes, offset " << offset;
            // The bound grows with the offset: for 1e6 it is about 2.3e-10, two spacings of the
            // doubles near 1e6.
            EXPECT_NEAR(core.coefficients()[0], static_cast<double>(want[0]),
                        4e-16 + 2.3e-16 * offset)
                << n;
        }
    }
}

// exp on [-1, 1] from its samples at the nodes: the series has converged at these lengths,
// so what is left is rounding, checked against libm's exp (within an ulp) over a grid
// that is dense at the ends, where the recurrences lose most.
struct Accuracy {
    const char* name;
    std::size_t n;
    bool clenshaw;
    double bound;
};

class ChebyshevAccuracy : public ::testing::TestWithParam<Accuracy> {};

// Holds single and batch evaluation to the same bound. They are compared with exp separately, so
// neither can hide behind agreeing with the other.
TEST_P(ChebyshevAccuracy, OfExpOnTheCanonicalInterval) {
    const Accuracy& a = GetParam();
    ChebyshevCore core = made(a.n, -1.0, 1.0, a.clenshaw);
    Vec y;
    for (double node : core.nodes()) {
        y.push_back(std::exp(node));
    }
    ASSERT_TRUE(core.fit(y));
    Vec xs = random_values(1500, -1.0, 1.0, 99);
    // Adds 402 points in steps of 1e-4 within 0.02 of each end; the pass with i = 0 gives the ends
    // themselves.
    for (int i = 0; i <= 200; ++i) {
        xs.push_back(1.0 - i * 1e-4);
        xs.push_back(-1.0 + i * 1e-4);
    }
    Vec out(xs.size());
    ASSERT_TRUE(core.fill_many(xs, out));
    double worst_single = 0.0;
    double worst_batch = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double want = std::exp(xs[i]);
        worst_single = std::max(worst_single, std::abs(core.evaluate_single(xs[i]).value() - want));
        worst_batch = std::max(worst_batch, std::abs(out[i] - want));
    }
    EXPECT_LE(worst_single, a.bound);
    EXPECT_LE(worst_batch, a.bound);
}

// The same Clenshaw bound applies from 100 to 10000 terms, so its error may not grow with the
// length. The direct sum is given a wider one.
INSTANTIATE_TEST_SUITE_P(Cases, ChebyshevAccuracy,
                         ::testing::Values(Accuracy{"Clenshaw100", 100, true, 4e-15},
                                           Accuracy{"Clenshaw1000", 1000, true, 4e-15},
                                           Accuracy{"Clenshaw1001", 1001, true, 4e-15},
                                           Accuracy{"Clenshaw4096", 4096, true, 4e-15},
                                           Accuracy{"Clenshaw10000", 10000, true, 4e-15},
                                           Accuracy{"Direct100", 100, false, 1e-14},
                                           Accuracy{"Direct1000", 1000, false, 1e-14}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- evaluation --------------------------------------------------------------------------

// p(x) = 0.5 - 2x + 0.25x^2 + 3x^3 - x^4 + 0.125x^5 (degree 5) at any n > 5 is reproduced,
// and its series stops at T_5.
double poly(double x) { return 0.5 + x * (-2.0 + x * (0.25 + x * (3.0 + x * (-1.0 + x * 0.125)))); }

TEST(ChebyshevEvaluate, ReproducesPolynomialsBelowTheNodeCount) {
    for (bool clenshaw : {true, false}) {
        // Six nodes are the fewest that fix a polynomial of degree 5. At n = 6 the loop over the
        // vanishing coefficients has nothing to check, since c_5 is the last one.
        for (std::size_t n : {6u, 7u, 12u, 33u}) {
            ChebyshevCore core = made(n, -2.0, 1.5, clenshaw);
            Vec y;
            for (double node : core.nodes()) {
                y.push_back(poly(node));
            }
            ASSERT_TRUE(core.fit(y));
            for (std::size_t k = 6; k < n; ++k) {
                EXPECT_NEAR(core.coefficients()[k], 0.0, 1e-13) << k;
            }
            const Vec xs = random_values(101, -2.0, 1.5, 7);
            Vec out(xs.size());
            ASSERT_TRUE(core.fill_many(xs, out));
            for (std::size_t i = 0; i < xs.size(); ++i) {
                EXPECT_NEAR(core.evaluate_single(xs[i]).value(), poly(xs[i]), 1e-12);
                EXPECT_NEAR(out[i], poly(xs[i]), 1e-12);
            }
            EXPECT_NEAR(core.evaluate_single(-2.0).value(), poly(-2.0), 1e-12);
            EXPECT_NEAR(core.evaluate_single(1.5).value(), poly(1.5), 1e-12);
        }
    }
}

TEST(ChebyshevEvaluate, SingleValuesHaveTheBitsOfTheWrittenSums) {
    const Vec y = random_values(19, -4.0, 4.0, 3);
    ChebyshevCore core = fitted(y, -0.5, 3.0);
    const Vec c = to_vec(core.coefficients());
    const Vec xs = random_values(200, -0.5, 3.0, 4);
    for (bool clenshaw : {true, false}) {
        core.set_use_clenshaw(clenshaw);
        for (double x : xs) {
            // The mapping doubles x - x_min by addition, divides by the width and adds -1, in that
            // order, since another order may change the last bits. At x = 3 it gives 7 / 3.5 - 1 =
            // 1.
            const double t = ((x - -0.5) + (x - -0.5)) / (3.0 - -0.5) + (-1.0);
            const double want = clenshaw ? reference_clenshaw(c, t) : reference_direct(c, t);
            EXPECT_EQ(bits(core.evaluate_single(x).value()), bits(want)) << x;
        }
    }
    // The direct batch is the single evaluation, point by point.
    Vec out(xs.size());
    // The last pass of the loop turned Clenshaw off, so the core is still in direct mode here;
    // reordering that loop would change what this part tests.
    ASSERT_TRUE(core.fill_many(xs, out));
    for (std::size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(bits(out[i]), bits(core.evaluate_single(xs[i]).value()));
    }
}

// The coefficients do not depend on the method, so it can be switched at any moment without a new
// fit.
TEST(ChebyshevEvaluate, SwitchingTheMethodKeepsTheFitAndAgreesToRounding) {
    ChebyshevCore core = fitted(random_values(30, -1.0, 1.0, 5), 0.0, 10.0);
    const Vec xs = random_values(50, 0.0, 10.0, 6);
    for (double x : xs) {
        core.set_use_clenshaw(true);
        const double a = core.evaluate_single(x).value();
        core.set_use_clenshaw(false);
        const double b = core.evaluate_single(x).value();
        EXPECT_NEAR(a, b, 1e-13);
    }
    EXPECT_TRUE(core.fitted());
}

// The interval is closed, and the check is made on the double itself. The message rounds to four
// decimals, so a value one step below 0.25 is refused although it prints as 0.2500.
TEST(ChebyshevEvaluate, TheEndsAreInsideAndTheNextDoublesOutside) {
    ChebyshevCore core = fitted({1.0, 2.0, 3.0}, 0.25, 8.0);
    EXPECT_TRUE(core.evaluate_single(0.25));
    EXPECT_TRUE(core.evaluate_single(8.0));
    const Result<double> below = core.evaluate_single(std::nextafter(0.25, -inf));
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error(), "x value 0.2500 is outside interpolation range [0.2500, 8.0000]");
    const Result<double> above = core.evaluate_single(std::nextafter(8.0, inf));
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error(), "x value 8.0000 is outside interpolation range [0.2500, 8.0000]");

    ChebyshevCore canonical = fitted({1.0, 2.0});
    EXPECT_EQ(canonical.evaluate_single(1.5).error(),
              "x value 1.5000 is outside interpolation range [-1.0000, 1.0000]");
    EXPECT_EQ(canonical.evaluate_single(-inf).error(),
              "x value -inf is outside interpolation range [-1.0000, 1.0000]");
    // NaN is neither below nor above the range, so it is not refused: the call succeeds and
    // returns NaN with both methods.
    EXPECT_TRUE(std::isnan(canonical.evaluate_single(nan).value()));
    canonical.set_use_clenshaw(false);
    EXPECT_TRUE(std::isnan(canonical.evaluate_single(nan).value()));
}

TEST(ChebyshevEvaluate, UnfittedAndLengthMismatch) {
    const ChebyshevCore core = made(3);
    EXPECT_EQ(core.evaluate_single(0.0).error(), not_fitted);
    Vec none;
    // The fit is checked first, so even an empty batch fails on an unfitted core. The next call
    // has 2 inputs for 3 outputs and still gets the same message.
    EXPECT_EQ(core.fill_many(none, none).error(), not_fitted);
    Vec out(3);
    EXPECT_EQ(core.fill_many(Vec{0.0, 0.1}, out).error(), not_fitted);

    const ChebyshevCore ready = fitted({1.0, 2.0, 3.0});
    Vec two(2, -7.0);
    EXPECT_EQ(ready.fill_many(Vec{0.0, 0.1, 0.2}, two).error(),
              "input and output must have the same length (3 vs 2)");
    // The lengths are compared before any writing, so the output keeps its old contents.
    EXPECT_EQ(two, (Vec{-7.0, -7.0}));
    EXPECT_TRUE(ready.fill_many(none, none));
}

// ---- the batch path ----------------------------------------------------------------------

TEST(ChebyshevBatch, Block32MatchesScalarClenshawBitForBit) {
    for (std::size_t n = 1; n <= 26; ++n) {
        const Vec c = random_values(n, -3.0, 3.0, static_cast<unsigned>(n));
        Vec t = random_values(32, -1.0, 1.0, 1000 + static_cast<unsigned>(n));
        // The random points are joined by both ends, a negative zero and a NaN, so a block in
        // which one lane is NaN must still give the other lanes their usual bits.
        t[0] = -1.0;
        t[1] = 1.0;
        t[2] = -0.0;
        t[3] = nan;
        Vec out(32);
        // The block function takes positions already mapped to [-1, 1] and exactly 32 of them, a
        // size fixed by the span types. It needs coefficients but no core.
        chebyshev_evaluate_clenshaw32(std::span<const double, 32>(t.data(), 32), c,
                                      std::span<double, 32>(out.data(), 32));
        Vec want;
        for (double v : t) {
            want.push_back(reference_clenshaw(c, v));
        }
        expect_same_bits(out, want);
    }
}

// Every count from 0 to 100 passes through each combination of blocks (32, 16, 8, 4, singles).
TEST(ChebyshevBatch, EveryBatchSizeMatchesScalarClenshawOnSingleEvaluationsMapping) {
    for (std::size_t n : {1u, 7u, 8u, 9u, 17u}) {
        for (auto [x_min, x_max] : {std::pair{-1.0, 1.0}, std::pair{0.3, 7.9}}) {
            const ChebyshevCore core = fitted(random_values(n, -2.0, 2.0, 11), x_min, x_max);
            const Vec c = to_vec(core.coefficients());
            for (std::size_t m = 0; m <= 100; ++m) {
                Vec xs = random_values(m, x_min, x_max, static_cast<unsigned>(m));
                if (m > 0) {
                    // Both ends are put into the batch at its first and last place. With m = 1 the
                    // second assignment wins and the single query is x_max.
                    xs[0] = x_min;
                    xs[m - 1] = x_max;
                }
                // Where x + 1 rounds, [-1, 1] too maps x to another t than x itself.
                if (m > 2 && x_min == -1.0) {
                    // 1e-20 + 1 rounds to 1, so the mapping gives t = 0 and not 1e-20. A shortcut
                    // that skips the mapping on [-1, 1] would give different bits here.
                    xs[1] = 1e-20;
                }
                Vec out(m, -9.0);
                ASSERT_TRUE(core.fill_many(xs, out));
                Vec want;
                for (std::size_t i = 0; i < m; ++i) {
                    const double a = xs[i] - x_min;
                    want.push_back(reference_clenshaw(c, (a + a) / (x_max - x_min) + (-1.0)));
                }
                expect_same_bits(out, want);
            }
        }
    }
}

// NaNs of every sign and payload, in a sample (all coefficients NaN) or among the queries,
// through every batch size from 0 to 100 and so every block path (32, 16, 8, 4, singles):
// each NaN result has the bits of single evaluation, the one quiet NaN.
struct NaNCase {
    const char* name;
    std::size_t n;
    double x_min;
    double x_max;
    bool clenshaw;
    std::uint64_t nan_bits;
    bool in_sample;
};

// GoogleTest finds this overload through the parameter's namespace and prints the name; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const NaNCase& c, std::ostream* os) { *os << c.name; }

class ChebyshevNaNBits : public ::testing::TestWithParam<NaNCase> {};

TEST_P(ChebyshevNaNBits, BatchesHaveTheBitsOfSingleValues) {
    const NaNCase& p = GetParam();
    const double odd_nan = std::bit_cast<double>(p.nan_bits);
    Vec y = random_values(p.n, -2.0, 2.0, 5);
    if (p.in_sample) {
        // One NaN sample enters the sum of each coefficient, so every value of the series becomes
        // NaN. The index is inside the array even for one node, where 1 / 3 = 0.
        y[p.n / 3] = odd_nan;
    }
    const ChebyshevCore core = fitted(y, p.x_min, p.x_max, p.clenshaw);
    for (std::size_t m = 0; m <= 100; ++m) {
        Vec xs = random_values(m, p.x_min, p.x_max, static_cast<unsigned>(m));
        // The condition on in_sample keeps the queries ordinary when the NaN is already in the
        // samples. Otherwise every third query is replaced, which mixes NaN and ordinary lanes in
        // one block.
        for (std::size_t i = 0; i < m && !p.in_sample; i += 3) {
            xs[i] = odd_nan;
        }
        Vec out(m, -5.0);
        ASSERT_TRUE(core.fill_many(xs, out));
        for (std::size_t i = 0; i < m; ++i) {
            const double single = core.evaluate_single(xs[i]).value();
            ASSERT_EQ(bits(out[i]), bits(single)) << i << " of " << m;
            if (std::isnan(single)) {
                // Agreement with the single value is not enough, since both could pass on the same
                // odd payload; the result must also have the one fixed pattern.
                ASSERT_EQ(bits(single), bits(nan)) << i << " of " << m;
            }
        }
    }
}

// The patterns vary the sign, the payload and the quiet bit, the top bit of the fraction.
// 0x7FF0'0000'0000'0001 has that bit clear, which makes it signalling.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChebyshevNaNBits,
    ::testing::Values(
        NaNCase{"NegativeSampleClenshaw", 9, -1.0, 1.0, true, 0xFFF8'0000'0000'1234u, true},
        NaNCase{"NegativeSampleDirect", 9, -1.0, 1.0, false, 0xFFF8'0000'0000'1234u, true},
        NaNCase{"SignallingSampleLong", 40, 0.5, 9.0, true, 0x7FF0'0000'0000'0001u, true},
        NaNCase{"SampleOfOne", 1, 0.5, 9.0, true, 0xFFFF'FFFF'FFFF'FFFFu, true},
        NaNCase{"NegativeQueryCanonical", 12, -1.0, 1.0, true, 0xFFF8'0000'0000'0042u, false},
        NaNCase{"NegativeQueryMapped", 12, 0.5, 9.0, true, 0xFFF8'0000'0000'0042u, false},
        NaNCase{"SignallingQuery", 5, -3.0, 1.0, true, 0xFFF0'0000'0000'0007u, false},
        NaNCase{"QueryDirect", 20, 0.5, 9.0, false, 0xFFF8'0000'0000'0042u, false},
        NaNCase{"QueryOfOneNode", 1, -1.0, 1.0, true, 0xFFF8'0000'0000'0042u, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChebyshevBatch, OutputMayBeTheInput) {
    const ChebyshevCore core = fitted(random_values(12, -1.0, 1.0, 2), 0.0, 2.0);
    Vec xs = random_values(45, 0.0, 2.0, 3);
    Vec want(xs.size());
    // The expected values have to be computed before the next call, because that one overwrites
    // the queries. The 45 points split into 32, 8, 4 and 1, so several block sizes are run in
    // place.
    ASSERT_TRUE(core.fill_many(xs, want));
    ASSERT_TRUE(core.fill_many(xs, xs));
    expect_same_bits(xs, want);
}

// 37 points: a block of 32, a block of 4, one single. A block is checked before it is
// evaluated, so where the first bad point sits decides what was written.
struct Schedule {
    const char* name;
    std::vector<std::size_t> bad;
    std::size_t first_bad;
    std::size_t written;
};

class ChebyshevSchedule : public ::testing::TestWithParam<Schedule> {};

TEST_P(ChebyshevSchedule, OfThirtySevenPoints) {
    const Schedule& p = GetParam();
    const ChebyshevCore core = fitted({1.0, -2.0, 0.5, 4.0}, 10.0, 20.0);
    Vec xs = random_values(37, 10.0, 20.0, 37);
    for (std::size_t i : p.bad) {
        // Bad points carry their index: point 5 becomes 25, so the message tells which one was
        // reported. This works for indices above 0, as 20 itself is still inside the interval.
        xs[i] = 20.0 + static_cast<double>(i);
    }
    Vec out(37, -1.0);
    const Status status = core.fill_many(xs, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "x value " + std::to_string(20 + p.first_bad) +
                                  ".0000 is outside interpolation range [10.0000, 20.0000]");
    for (std::size_t i = 0; i < 37; ++i) {
        // An output still at -1 counts as not written.
        EXPECT_EQ(out[i] != -1.0, i < p.written) << i;
    }
}

// Bad points are listed out of order to show that the lowest index is reported. With the first at
// 33, point 32 is good but shares its block of four, so 32 values are written; with it at 36, the
// first 36 are.
INSTANTIATE_TEST_SUITE_P(Cases, ChebyshevSchedule,
                         ::testing::Values(Schedule{"InFirstBlock", {31, 5}, 5, 0},
                                           Schedule{"InBlockOfFour", {35, 33}, 33, 32},
                                           Schedule{"InTheSingle", {36}, 36, 36}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChebyshevBatch, DirectBatchStopsAtTheFirstBadPoint) {
    ChebyshevCore core = fitted({1.0, 2.0, 3.0}, 0.0, 1.0, false);
    Vec xs(40, 0.5);
    xs[20] = 1.25;
    xs[30] = -3.0;
    Vec out(40, -1.0);
    EXPECT_EQ(core.fill_many(xs, out).error(),
              "x value 1.2500 is outside interpolation range [0.0000, 1.0000]");
    // Only the neighbours of the bad point are checked: the value before it has been written and
    // its own place has not. The second bad point, at 30, must not be the one reported.
    EXPECT_NE(out[19], -1.0);
    EXPECT_EQ(out[20], -1.0);
}

// ---- derivatives and integrals ---------------------------------------------------------

// An independent oracle: the series turned into powers of t (T_(k+1) = 2t T_k - T_(k-1)
// over integer coefficients), differentiated and integrated term by term in long double.
// Each result comes with the sum of its terms' magnitudes, the scale of its rounding.
struct Oracle {
    long double value;
    long double magnitude;
};

// Row k holds T_k, with the coefficient of t^j in column j. For k = 2 the step gives 0 - 1 = -1 in
// column 0 and 2 * 1 = 2 in column 2, that is 2t^2 - 1. The last column stays zero, as n terms
// reach degree n - 1.
std::vector<std::vector<long double>> power_forms(std::size_t n) {
    std::vector<std::vector<long double>> p(n, std::vector<long double>(n + 1, 0.0L));
    p[0][0] = 1.0L;
    if (n > 1) {
        p[1][1] = 1.0L;
    }
    for (std::size_t k = 2; k < n; ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            p[k][j] = (j > 0 ? 2.0L * p[k - 1][j - 1] : 0.0L) - p[k - 2][j];
        }
    }
    return p;
}

// Adds up c_k times row k. For c = {1, 0, 3} the result is 1 + 3 (2t^2 - 1) = -2 + 6t^2. Large
// terms cancel as the length grows, so the oracle is kept to short series.
std::vector<long double> powers_of(const Vec& c) {
    const auto p = power_forms(c.size());
    std::vector<long double> a(c.size() + 1, 0.0L);
    for (std::size_t k = 0; k < c.size(); ++k) {
        for (std::size_t j = 0; j <= c.size(); ++j) {
            a[j] += static_cast<long double>(c[k]) * p[k][j];
        }
    }
    return a;
}

// Multiplies step by step, so the exponent 0 gives 1 for t = 0 too, which the constant term needs.
long double power(long double t, std::size_t j) {
    long double r = 1.0L;
    for (std::size_t i = 0; i < j; ++i) {
        r *= t;
    }
    return r;
}

long double mapped(double x, double x_min, double x_max) {
    return 2.0L * (static_cast<long double>(x) - x_min) /
               (static_cast<long double>(x_max) - x_min) -
           1.0L;
}

// Each of the order derivatives brings a factor 2 / width from the mapping, and t^j turns into j
// (j - 1) ... t^(j - order); for t^3 and order 2 that is 6t. When the order exceeds the degree the
// value and the magnitude are both zero.
Oracle oracle_derivative(const Vec& c, double x_min, double x_max, double x, std::size_t order) {
    const auto a = powers_of(c);
    const long double t = mapped(x, x_min, x_max);
    const long double scale = power(2.0L / (static_cast<long double>(x_max) - x_min), order);
    Oracle r{0.0L, 0.0L};
    for (std::size_t j = order; j < a.size(); ++j) {
        long double falling = 1.0L;
        for (std::size_t i = 0; i < order; ++i) {
            falling *= static_cast<long double>(j - i);
        }
        const long double term = a[j] * falling * power(t, j - order) * scale;
        r.value += term;
        r.magnitude += std::fabs(term);
    }
    return r;
}

Oracle oracle_integral(const Vec& c, double x_min, double x_max, double a, double b) {
    const auto p = powers_of(c);
    const long double ta = mapped(a, x_min, x_max);
    const long double tb = mapped(b, x_min, x_max);
    // Half the width is dx / dt, which turns an integral over t into one over x.
    const long double half = (static_cast<long double>(x_max) - x_min) / 2.0L;
    Oracle r{0.0L, 0.0L};
    for (std::size_t j = 0; j < p.size(); ++j) {
        const long double term =
            p[j] * (power(tb, j + 1) - power(ta, j + 1)) / static_cast<long double>(j + 1) * half;
        r.value += term;
        // Adds the two powers' sizes and not the size of their difference, since nearly equal
        // limits would make that difference small while the rounding of each power remains.
        r.magnitude += std::fabs(p[j]) *
                       (std::fabs(power(tb, j + 1)) + std::fabs(power(ta, j + 1))) /
                       static_cast<long double>(j + 1) * half;
    }
    return r;
}

// Puts the coefficients in directly, without a fit, so the core and the oracle work on exactly the
// same numbers and fitting errors stay out of the comparison.
ChebyshevCore restored(const Vec& c, double x_min, double x_max, bool clenshaw) {
    ChebyshevCore core = made(c.size(), x_min, x_max, clenshaw);
    EXPECT_TRUE(core.restore(c));
    return core;
}

struct SeriesCase {
    const char* name;
    std::size_t n;
    double x_min;
    double x_max;
    bool clenshaw;
};

void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

class ChebyshevCalculus : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(ChebyshevCalculus, DerivativesAndIntegralsMatchThePowerForm) {
    const SeriesCase& p = GetParam();
    const Vec c = random_values(p.n, -3.0, 3.0, static_cast<unsigned>(p.n));
    const ChebyshevCore core = restored(c, p.x_min, p.x_max, p.clenshaw);
    Vec xs = random_values(25, p.x_min, p.x_max, 11);
    xs.push_back(p.x_min);
    xs.push_back(p.x_max);
    // A series of n terms has degree n - 1, so the orders n and n + 1 at the end must give zero.
    for (std::size_t order = 1; order <= p.n + 1; ++order) {
        for (double x : xs) {
            const Oracle want = oracle_derivative(c, p.x_min, p.x_max, x, order);
            const double got = core.derivative_single(x, order).value();
            EXPECT_NEAR(got, static_cast<double>(want.value),
                        static_cast<double>(want.magnitude) * 1e-13 + 1e-300)
                << "order " << order << " at " << x;
        }
    }
    // Takes neighbouring points as limits, in whatever order they fall. The last pair is x_min to
    // x_max, the whole interval.
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        const Oracle want = oracle_integral(c, p.x_min, p.x_max, xs[i], xs[i + 1]);
        const double got = core.integrate(xs[i], xs[i + 1]).value();
        EXPECT_NEAR(got, static_cast<double>(want.value),
                    static_cast<double>(want.magnitude) * 1e-14 + 1e-300)
            << xs[i] << " to " << xs[i + 1];
        // Swapped limits must give the exact negative, not just a close value.
        EXPECT_EQ(bits(core.integrate(xs[i + 1], xs[i]).value()), bits(-got));
    }
}

TEST_P(ChebyshevCalculus, BatchesHaveTheBitsOfSingleCallsForEveryBlockSize) {
    const SeriesCase& p = GetParam();
    Vec y = random_values(p.n, -2.0, 2.0, 21);
    const ChebyshevCore core = fitted(y, p.x_min, p.x_max, p.clenshaw);
    for (std::size_t m = 0; m <= 100; ++m) {
        Vec xs = random_values(m, p.x_min, p.x_max, static_cast<unsigned>(m) + 100);
        for (std::size_t i = 1; i < m; i += 7) {
            // Puts a negative NaN with a payload at 1, 8, 15 and so on, so NaN moves through
            // different lanes of the blocks; index 2 is then set to the upper end.
            xs[i] = std::bit_cast<double>(std::uint64_t{0xFFF8'0000'0000'0042u});
        }
        if (m > 2) {
            xs[2] = p.x_max;
        }
        // The orders go to 4 for the shortest series too, so the path for derivatives that vanish
        // is run beside the ordinary one.
        for (std::size_t order = 0; order <= 4; ++order) {
            Vec want(m);
            for (std::size_t i = 0; i < m; ++i) {
                want[i] = core.derivative_single(xs[i], order).value();
            }
            Vec out(m, -7.0);
            ASSERT_TRUE(core.fill_derivative_many(xs, order, out));
            expect_same_bits(out, want);
            Vec in_place = xs;
            ASSERT_TRUE(core.fill_derivative_many(in_place, order, in_place));
            expect_same_bits(in_place, want);
            for (std::size_t i = 1; i < m; i += 7) {
                // NaN must stay NaN even at orders where the derivative is zero for any ordinary
                // query.
                ASSERT_EQ(bits(out[i]), bits(nan)) << "order " << order << " size " << m;
            }
        }
    }
    // Order 0 must be the value itself, to the bit.
    for (double x : {p.x_min, p.x_max}) {
        EXPECT_EQ(bits(core.derivative_single(x, 0).value()),
                  bits(core.evaluate_single(x).value()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChebyshevCalculus,
                         ::testing::Values(SeriesCase{"OneTerm", 1, -1.0, 1.0, true},
                                           SeriesCase{"TwoTerms", 2, -1.0, 1.0, true},
                                           SeriesCase{"FiveTermsMapped", 5, 2.0, 7.5, true},
                                           SeriesCase{"NineTermsCanonical", 9, -1.0, 1.0, true},
                                           SeriesCase{"TwelveTermsNarrow", 12, 0.25, 0.75, true},
                                           SeriesCase{"TwelveTermsDirect", 12, -3.0, 10.0, false},
                                           SeriesCase{"SevenTermsDirect", 7, -1.0, 1.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChebyshevCalculus, ExactForTheCubic) {
    // x^3 on [0, 2]: four nodes reproduce it; the mapping's scale is 1.
    ChebyshevCore core = made(4, 0.0, 2.0);
    Vec y;
    for (double x : core.nodes()) {
        y.push_back(x * x * x);
    }
    ASSERT_TRUE(core.fit(y));
    for (bool clenshaw : {true, false}) {
        core.set_use_clenshaw(clenshaw);
        for (double x : {0.0, 0.5, 1.0, 1.75, 2.0}) {
            EXPECT_NEAR(core.derivative_single(x, 1).value(), 3.0 * x * x, 1e-13);
            EXPECT_NEAR(core.derivative_single(x, 2).value(), 6.0 * x, 1e-13);
            EXPECT_NEAR(core.derivative_single(x, 3).value(), 6.0, 1e-13);
            // The fourth derivative of four terms has no terms left, so it is exactly zero,
            // although the fitted coefficients carry rounding.
            EXPECT_EQ(core.derivative_single(x, 4).value(), 0.0);
        }
        EXPECT_NEAR(core.integrate(0.0, 2.0).value(), 4.0, 1e-14);
        // The integral of x^3 from 0.5 to 1.5 is (5.0625 - 0.0625) / 4 = 1.25.
        EXPECT_NEAR(core.integrate(0.5, 1.5).value(), (1.5 * 1.5 * 1.5 * 1.5 - 0.0625) / 4.0,
                    1e-14);
    }
}

// A wrong mapping factor cannot hide here, since the width 7 does not make the scale 1. The second
// derivative gets a wider tolerance because each differentiation magnifies errors in the high
// coefficients.
TEST(ChebyshevCalculus, ChainRuleOfTheMapping) {
    // sin(3x) on [-2, 5] with 40 nodes: the derivatives carry (2 / 7)^order.
    ChebyshevCore core = made(40, -2.0, 5.0);
    Vec y;
    for (double x : core.nodes()) {
        y.push_back(std::sin(3.0 * x));
    }
    ASSERT_TRUE(core.fit(y));
    for (double x : {-2.0, -0.3, 1.0, 4.9, 5.0}) {
        EXPECT_NEAR(core.derivative_single(x, 1).value(), 3.0 * std::cos(3.0 * x), 1e-10);
        EXPECT_NEAR(core.derivative_single(x, 2).value(), -9.0 * std::sin(3.0 * x), 1e-8);
    }
    EXPECT_NEAR(core.integrate(-2.0, 5.0).value(), (std::cos(-6.0) - std::cos(15.0)) / 3.0, 1e-13);
}

TEST(ChebyshevCalculus, HugeOrdersAreZeroWithoutWork) {
    const ChebyshevCore core = fitted(random_values(30, -1.0, 1.0, 4), 1.0, 3.0);
    // A loop that counted up to this order would practically never end, and order + 1 would wrap
    // to 0, so the result has to come from comparing the order with the length.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // The 30 terms have degree 29, so 30 is the first order whose derivative is zero.
    for (std::size_t order : {std::size_t{30}, std::size_t{31}, huge}) {
        EXPECT_EQ(bits(core.derivative_single(2.0, order).value()), bits(0.0));
        EXPECT_EQ(bits(core.derivative_single(-nan, order).value()), bits(nan));
        Vec xs = {1.0, -nan, 3.0};
        ASSERT_TRUE(core.fill_derivative_many(xs, order, xs));
        expect_same_bits(xs, {0.0, nan, 0.0});
        // The quick answer for high orders still has to check the range, so an outside point fails
        // and does not return 0.
        EXPECT_EQ(core.derivative_single(3.5, order).error(),
                  "x value 3.5000 is outside interpolation range [1.0000, 3.0000]");
    }
}

TEST(ChebyshevCalculus, NaNCoefficientsGiveTheQuietNaN) {
    Vec y = random_values(9, -1.0, 1.0, 8);
    y[4] = std::bit_cast<double>(std::uint64_t{0xFFF8'0000'0000'1234u});
    const ChebyshevCore core = fitted(y, 0.0, 1.0);
    EXPECT_EQ(bits(core.derivative_single(0.5, 2).value()), bits(nan));
    EXPECT_EQ(bits(core.integrate(0.25, 0.5).value()), bits(nan));
    // Swapped limits negate the integral, and negating a NaN flips its sign bit, so the fixed
    // pattern has to be restored after the negation.
    EXPECT_EQ(bits(core.integrate(0.5, 0.25).value()), bits(nan));
    // Equal limits give +0.0 without looking at the coefficients, even when those are NaN.
    EXPECT_EQ(bits(core.integrate(0.5, 0.5).value()), bits(0.0));
}

TEST(ChebyshevCalculus, IntegralLimits) {
    const ChebyshevCore core = fitted({1.0, -2.0, 0.5, 4.0}, 10.0, 20.0);
    EXPECT_EQ(bits(core.integrate(12.0, 12.0).value()), bits(0.0));
    // A NaN limit on either side gives the quiet NaN and no error, as a NaN query does in
    // evaluation.
    EXPECT_EQ(bits(core.integrate(nan, 12.0).value()), bits(nan));
    EXPECT_EQ(bits(core.integrate(12.0, -nan).value()), bits(nan));
    const double forward = core.integrate(10.0, 20.0).value();
    EXPECT_EQ(bits(core.integrate(20.0, 10.0).value()), bits(-forward));
    // The whole interval: c_0 T_0 and c_2 T_2 integrate to 2 c_0 - 2 c_2 / 3 over [-1, 1].
    const auto c = core.coefficients();
    // The odd terms cancel over the whole interval, and the factor 5 is half of the width 10.
    EXPECT_NEAR(forward, 5.0 * (2.0 * c[0] - 2.0 * c[2] / 3.0), 1e-12);
}

struct CalculusFailure {
    const char* name;
    double a;
    double b;
    const char* message;
};

void PrintTo(const CalculusFailure& c, std::ostream* os) { *os << c.name; }

class ChebyshevCalculusFailure : public ::testing::TestWithParam<CalculusFailure> {};

TEST_P(ChebyshevCalculusFailure, RangeErrorsAreEvaluations) {
    const CalculusFailure& p = GetParam();
    const ChebyshevCore core = fitted({1.0, 2.0, 3.0, 4.0, 5.0}, -1.0, 1.0);
    EXPECT_EQ(core.integrate(p.a, p.b).error(), p.message);
    // The derivative of the first limit fails as its evaluation does, at every order.
    const Result<double> value = core.evaluate_single(p.a);
    // The five terms make orders 5 and 99 vanish, and these must report the same range error as
    // the lower ones. Where the first limit is inside, or NaN, the derivative succeeds as the
    // evaluation does.
    for (std::size_t order : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{99}}) {
        const Result<double> d = core.derivative_single(p.a, order);
        ASSERT_EQ(d.has_value(), value.has_value());
        if (!d) {
            EXPECT_EQ(d.error(), value.error());
        }
    }
}

// The first limit is reported when both are outside. A NaN first limit does not end the checks:
// the second one, the next double above 1, still fails, although it prints as 1.0000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChebyshevCalculusFailure,
    ::testing::Values(
        CalculusFailure{"AOutside", 1.5, 0.0,
                        "x value 1.5000 is outside interpolation range [-1.0000, 1.0000]"},
        CalculusFailure{"BOutside", 0.0, -2.0,
                        "x value -2.0000 is outside interpolation range [-1.0000, 1.0000]"},
        CalculusFailure{"BothOutsideAFirst", inf, -inf,
                        "x value inf is outside interpolation range [-1.0000, 1.0000]"},
        CalculusFailure{"NaNThenOutside", nan, 1.0000000000000002,
                        "x value 1.0000 is outside interpolation range [-1.0000, 1.0000]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChebyshevCalculus, BatchStopsAtTheFirstBadPointOfEveryPath) {
    for (bool clenshaw : {true, false}) {
        // With six terms, order 2 is really computed and order 50 is zero, so both paths must find
        // the bad point.
        for (std::size_t order : {std::size_t{2}, std::size_t{50}}) {
            const ChebyshevCore core =
                fitted({1.0, -2.0, 0.5, 4.0, 3.0, 1.0}, 10.0, 20.0, clenshaw);
            for (std::size_t m : {std::size_t{3}, std::size_t{37}, std::size_t{70}}) {
                Vec xs = random_values(m, 10.0, 20.0, 9);
                // The two bad points are the last two, so the one reported has to be the first of
                // them at each size, whichever block or single step it falls in.
                xs[m - 2] = 21.5;
                xs[m - 1] = 9.0;
                Vec out(m);
                EXPECT_EQ(core.fill_derivative_many(xs, order, out).error(),
                          "x value 21.5000 is outside interpolation range [10.0000, 20.0000]");
            }
        }
    }
}

TEST(ChebyshevCalculus, UnfittedAndLengthMismatch) {
    const ChebyshevCore unfitted = made(4);
    for (std::size_t order : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        EXPECT_EQ(unfitted.derivative_single(0.0, order).error(), not_fitted);
        // 5.0 is also outside the interval, but the missing fit is reported first.
        EXPECT_EQ(unfitted.derivative_single(5.0, order).error(), not_fitted);
        EXPECT_EQ(unfitted.fill_derivative_many({}, order, {}).error(), not_fitted);
        const ChebyshevCore core = fitted({1.0, 2.0, 3.0, 4.0});
        // The last query is out of range too; the length message shows that the lengths are
        // compared before any point is looked at.
        Vec xs = {0.0, 0.5, 5.0};
        Vec out(2);
        EXPECT_EQ(core.fill_derivative_many(xs, order, out).error(),
                  "input and output must have the same length (3 vs 2)");
        EXPECT_TRUE(core.fill_derivative_many({}, order, {}));
    }
    EXPECT_EQ(unfitted.integrate(0.0, 0.0).error(), not_fitted);
    EXPECT_EQ(unfitted.integrate(9.0, 0.0).error(), not_fitted);
}

// ---- Direct batches, several points side by side ---------------------------------------

// Sizes around every block the side by side sums use (2, 4 and 8 lanes, up to 64 points a
// block, 256 a chunk): every lane remainder 0 ... 7 next to a full block and a chunk.
const std::size_t direct_sizes[] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   9,   15,  16,  17,  23,
                                    31, 33, 63, 64, 65, 71, 127, 129, 255, 256, 257, 263, 300, 519};

struct DirectCase {
    const char* name;
    std::size_t n;
    double x_min;
    double x_max;
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class ChebyshevDirectBatch : public ::testing::TestWithParam<DirectCase> {};

// Queries at random, at both ends, the midpoint and NaN (which must come out as the quiet
// NaN), in batches of every size, written elsewhere and in place, for the values and the
// first and third derivatives.
TEST_P(ChebyshevDirectBatch, HasTheBitsOfSingleValuesAtEverySize) {
    const DirectCase& p = GetParam();
    const ChebyshevCore core =
        fitted(random_values(p.n, -3.0, 3.0, static_cast<unsigned>(p.n)), p.x_min, p.x_max, false);
    for (std::size_t m : direct_sizes) {
        Vec xs = random_values(m, p.x_min, p.x_max, static_cast<unsigned>(m) + 7);
        const double specials[] = {p.x_min, p.x_max,
                                   std::bit_cast<double>(std::uint64_t{0xFFF8'0000'0000'0042u}),
                                   (p.x_min + p.x_max) * 0.5};
        // Every fifth query is a special one, taken in turn: x_min at 0, x_max at 5, NaN at 10,
        // the midpoint at 15, then again from x_min.
        for (std::size_t i = 0; i < m; i += 5) {
            xs[i] = specials[(i / 5) % 4];
        }
        for (std::size_t order : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            Vec want(m);
            for (std::size_t i = 0; i < m; ++i) {
                // Order 0 uses the plain evaluation functions and not the derivative ones, so both
                // batch entry points are tested.
                want[i] = order == 0 ? core.evaluate_single(xs[i]).value()
                                     : core.derivative_single(xs[i], order).value();
            }
            Vec out(m, -9.0);
            ASSERT_TRUE(order == 0 ? core.fill_many(xs, out)
                                   : core.fill_derivative_many(xs, order, out));
            expect_same_bits(out, want);
            Vec in_place = xs;
            ASSERT_TRUE(order == 0 ? core.fill_many(in_place, in_place)
                                   : core.fill_derivative_many(in_place, order, in_place));
            expect_same_bits(in_place, want);
            // Stops after the first size and order that fail and names them, as the comparison's
            // own message does not know them.
            if (testing::Test::HasFailure()) {
                FAIL() << "size " << m << ", order " << order;
            }
        }
    }
}

// The narrow interval at 1000 makes x - x_min a small difference of large numbers, so a batch that
// maps its points in another way than single evaluation would show different bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChebyshevDirectBatch,
    ::testing::Values(DirectCase{"OneTerm", 1, -1.0, 1.0}, DirectCase{"TwoTerms", 2, 0.0, 3.0},
                      DirectCase{"ThreeTerms", 3, -1.0, 1.0},
                      DirectCase{"SeventeenTerms", 17, -5.0, 2.5},
                      DirectCase{"HundredTerms", 100, -1.0, 1.0},
                      DirectCase{"HundredAndOneTermsMapped", 101, 1e3, 1e3 + 0.125},
                      DirectCase{"ThousandTerms", 1000, -2.0, 7.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The side by side sums on every instruction set the processor runs, against the written
// out sum (every T_i recomputed from T_0 and T_1) and against each other at a length where
// the written out sum is too slow. The coefficients include -0.0 (the zero start turns a
// lone -0.0 into +0.0) and NaNs of both signs; out may be t; nothing past the shorter
// array is written.
TEST(ChebyshevDirectBatch, EveryInstructionSetHasTheBitsOfTheWrittenSum) {
    const Vec odd_nan_t = {std::bit_cast<double>(std::uint64_t{0xFFF8'0000'0000'0042u})};
    struct Series {
        Vec c;
        // Says whether the written out sum is used; the series of 1000 terms relies on the
        // comparison between instruction sets alone.
        bool oracle;
    };
    Vec long_series = random_values(1000, -1.0, 1.0, 77);
    Vec with_nan = random_values(40, -1.0, 1.0, 78);
    with_nan[25] = std::bit_cast<double>(std::uint64_t{0xFFF8'0000'0000'1234u});
    const Series cases[] = {{{-0.0}, true},
                            {{-0.0, -0.0, -0.0}, true},
                            {{2.5, -1.0}, true},
                            {random_values(9, -4.0, 4.0, 79), true},
                            {random_values(131, -1.0, 1.0, 80), true},
                            {with_nan, true},
                            {long_series, false}};
    // Only sets the processor supports may be run, because an unsupported instruction would end
    // the whole test program.
    std::vector<Isa> isas;
    for (Isa isa : every_isa) {
        if (isa_supported(isa)) {
            isas.push_back(isa);
        }
    }
    for (const Series& series : cases) {
        for (std::size_t m : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{133}}) {
            Vec t = random_values(m, -1.0, 1.0, static_cast<unsigned>(m));
            const double specials[] = {-1.0, 1.0, 0.0, -0.0, odd_nan_t[0]};
            // Every third point is a special one, in a cycle of five: -1 at 0, 1 at 3, 0.0 at 6,
            // -0.0 at 9 and NaN at 12. The sizes 1 and 7 therefore do not reach the last two.
            for (std::size_t i = 0; i < m; i += 3) {
                t[i] = specials[(i / 3) % 5];
            }
            Vec first;
            for (Isa isa : isas) {
                // The output is three longer than the points, and its tail of -9 shows any store
                // that runs past them, as a full vector written for a partial one would.
                Vec out(m + 3, -9.0);
                chebyshev_evaluate_direct(isa, t, series.c, out);
                for (std::size_t i = m; i < m + 3; ++i) {
                    ASSERT_EQ(out[i], -9.0) << isa_name(isa) << ": written past the points";
                }
                out.resize(m);
                if (series.oracle) {
                    for (std::size_t i = 0; i < m; ++i) {
                        const double want = reference_direct(series.c, t[i]);
                        // The written out sum may pass on a NaN's own sign and payload, so any NaN
                        // it gives is replaced by the quiet one before the bits are compared.
                        ASSERT_EQ(bits(out[i]), bits(std::isnan(want) ? nan : want))
                            << isa_name(isa) << ", " << series.c.size() << " terms, t = " << t[i];
                    }
                }
                // The first supported set's result becomes the reference for the others. It is
                // never empty once set, as the smallest size is 1.
                if (first.empty()) {
                    first = out;
                } else {
                    expect_same_bits(out, first);
                }
                Vec in_place = t;
                chebyshev_evaluate_direct(isa, in_place, series.c, in_place);
                expect_same_bits(in_place, out);
            }
        }
    }
}

}  // namespace
}  // namespace pelumbra::core
