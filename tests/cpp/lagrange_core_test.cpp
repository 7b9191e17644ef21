#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_kit.hpp"
#include "core/lagrange_core.hpp"

// ---- allocation failure on demand --------------------------------------------------------
// A pass-through global operator new that can be told to fail the k-th allocation from now
// on this thread, so that tests can show a failed allocation leaves a core as it was. Weak,
// so that another test file with the same idea links too; the tests then check that this
// hook is the one in force and skip otherwise.
namespace lagrange_test_alloc {
thread_local long countdown = -1;  // -1: never fail; k >= 0: fail after k more allocations
}  // namespace lagrange_test_alloc

__attribute__((weak)) void* operator new(std::size_t size) {
    long& countdown = lagrange_test_alloc::countdown;
    if (countdown == 0) {
        countdown = -1;
        throw std::bad_alloc();
    }
    if (countdown > 0) {
        --countdown;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((weak)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer): a sanitizer's own nothrow new would
// otherwise hand out memory that the delete above frees with free.
__attribute__((weak)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
__attribute__((weak)) void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace lagrange_test_alloc {
// True when the hook above is the operator new in force. The pointer is stored where the
// compiler must assume it is read, so that the allocation cannot be optimised away.
void* volatile probe = nullptr;
bool active() {
    countdown = 0;
    try {
        probe = ::operator new(sizeof(double));
        ::operator delete(probe);
    } catch (const std::bad_alloc&) {
        return true;
    }
    countdown = -1;
    return false;
}
}  // namespace lagrange_test_alloc

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::bits;
using test_kit::evaluate_each;
using test_kit::expect_same_bits;
using test_kit::fill;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double largest = std::numeric_limits<double>::max();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

LagrangeCore fitted(Vec x, Vec y) {
    return test_kit::fitted_core(LagrangeCore{}, std::move(x), std::move(y));
}

// The weights written the plain way: every product over j != i in increasing j of
// x_i - x_j. Subtraction is antisymmetric in IEEE arithmetic, so this is the fit's exact
// operation sequence however the fit shares the differences between rows.
Vec reference_weights(const Vec& x) {
    Vec w;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double p = 1.0;
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (j != i) {
                p = p * (x[i] - x[j]);
            }
        }
        w.push_back(1.0 / p);
    }
    return w;
}

// The second barycentric form one scalar at a time, as the formula is written.
double reference_value(const Vec& x, const Vec& y, const Vec& w, double t) {
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = t - x[i];
        if (d == 0.0) {
            return y[i];
        }
        const double wy = w[i] * y[i];
        num = num + wy / d;
        den = den + w[i] / d;
    }
    return num / den;
}

Vec chebyshev_nodes(std::size_t n, double a, double b) {
    Vec x;
    for (std::size_t k = 0; k < n; ++k) {
        const double c = std::cos(std::numbers::pi * (2.0 * static_cast<double>(k) + 1.0) /
                                  (2.0 * static_cast<double>(n)));
        x.push_back(0.5 * (a + b) + 0.5 * (b - a) * c);
    }
    return x;
}

// ---- the worked example ------------------------------------------------------------------

TEST(LagrangeCore, WeightsAndValuesOfThreePoints) {
    const LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    expect_same_bits(core.weights(), Vec{0.5, -1.0, 0.5});
    expect_same_bits(core.weighted_y(), Vec{0.5, -3.0, 3.5});
    EXPECT_EQ(core.evaluate_single(1.0).value(), 3.0);
    EXPECT_NEAR(core.evaluate_single(3.0).value(), 13.0, 1e-13);
    EXPECT_NEAR(core.evaluate_single(0.5).value(), 1.75, 1e-15);
    EXPECT_EQ(core.size(), 3u);
}

TEST(LagrangeCore, AddPointMatchesAFreshFit) {
    LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    ASSERT_TRUE(core.add_point(3.0, 13.0));
    const LagrangeCore fresh = fitted({0.0, 1.0, 2.0, 3.0}, {1.0, 3.0, 7.0, 13.0});
    // Small integers: every operation is exact or rounds the same quotient both ways.
    expect_same_bits(core.weights(), Vec{-1.0 / 6.0, 0.5, -0.5, 1.0 / 6.0});
    expect_same_bits(core.weights(), fresh.weights());
    expect_same_bits(core.x_values(), Vec{0.0, 1.0, 2.0, 3.0});
    expect_same_bits(core.y_values(), Vec{1.0, 3.0, 7.0, 13.0});
    EXPECT_NEAR(core.evaluate_single(4.0).value(), 21.0, 1e-12);
    EXPECT_EQ(core.evaluate_single(3.0).value(), 13.0);
}

// ---- fit -----------------------------------------------------------------------------------

// Every even and odd size, so that the rows shared two at a time and the odd last row all
// meet their factors in the plain order.
TEST(LagrangeCore, FitWeightsAreThePlainProducts) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    for (std::size_t n = 1; n <= 40; ++n) {
        Vec x;
        Vec y;
        for (std::size_t i = 0; i < n; ++i) {
            x.push_back(value(rng));
            y.push_back(value(rng));
        }
        const LagrangeCore core = fitted(x, y);
        const Vec w = reference_weights(x);
        expect_same_bits(core.weights(), w);
        Vec wy;
        for (std::size_t i = 0; i < n; ++i) {
            wy.push_back(w[i] * y[i]);
        }
        expect_same_bits(core.weighted_y(), wy);
        // Stored in the order given, not sorted.
        expect_same_bits(core.x_values(), x);
        expect_same_bits(core.y_values(), y);
    }
}

TEST(LagrangeCore, ValuesFollowTheFormulaAndApproximateTheFunction) {
    const Vec x = chebyshev_nodes(30, -2.0, 3.0);
    Vec y;
    for (double v : x) {
        y.push_back(std::exp(0.5 * v) * std::sin(v));
    }
    const LagrangeCore core = fitted(x, y);
    const Vec w = reference_weights(x);
    for (double t = -2.5; t <= 3.5; t += 0.0371) {
        const double got = core.evaluate_single(t).value();
        EXPECT_EQ(bits(got), bits(reference_value(x, y, w, t))) << t;
        if (t >= -2.0 && t <= 3.0) {
            EXPECT_NEAR(got, std::exp(0.5 * t) * std::sin(t), 1e-12) << t;
        }
    }
}

TEST(LagrangeCore, SingleNode) {
    const LagrangeCore core = fitted({2.0}, {5.0});
    expect_same_bits(core.weights(), Vec{1.0});
    EXPECT_EQ(core.evaluate_single(2.0).value(), 5.0);
    EXPECT_NEAR(core.evaluate_single(-7.0).value(), 5.0, 1e-15);
    EXPECT_NEAR(core.evaluate_single(1e6).value(), 5.0, 1e-15);
}

TEST(LagrangeCore, RepeatedNodeIsAcceptedAndShowsInTheValues) {
    const LagrangeCore core = fitted({1.0, 1.0, 2.0}, {10.0, 20.0, 30.0});
    EXPECT_EQ(core.evaluate_single(1.0).value(), 10.0);  // the first of the two
    EXPECT_EQ(core.evaluate_single(2.0).value(), 30.0);
    EXPECT_FALSE(std::isfinite(core.evaluate_single(1.5).value()));
    EXPECT_TRUE(std::isinf(core.weights()[0]));
}

TEST(LagrangeCore, NonFiniteQueries) {
    const LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    EXPECT_TRUE(std::isnan(core.evaluate_single(nan).value()));
    EXPECT_TRUE(std::isnan(core.evaluate_single(inf).value()));
    EXPECT_TRUE(std::isnan(core.evaluate_single(-inf).value()));
    // -0 - 0 is -0, which still compares equal to zero: a hit.
    EXPECT_EQ(core.evaluate_single(-0.0).value(), 1.0);
}

struct FitFailure {
    const char* name;
    Vec x;
    Vec y;
    const char* message;
};

class LagrangeFitFailure : public testing::TestWithParam<FitFailure> {};

TEST_P(LagrangeFitFailure, ReportsAndKeepsThePreviousFit) {
    const FitFailure& c = GetParam();
    LagrangeCore unfitted;
    const Status first = unfitted.fit(c.x, c.y);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), c.message);
    EXPECT_FALSE(unfitted.fitted());
    EXPECT_EQ(unfitted.evaluate_single(0.5).error(), not_fitted);

    LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const Status again = core.fit(c.x, c.y);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.message);
    EXPECT_EQ(core.size(), 3u);
    EXPECT_EQ(core.evaluate_single(1.0).value(), 3.0);
    expect_same_bits(core.weights(), Vec{0.5, -1.0, 0.5});
}

INSTANTIATE_TEST_SUITE_P(Checks, LagrangeFitFailure,
                         testing::Values(FitFailure{"LengthsDiffer",
                                                    {0.0, 1.0, 2.0},
                                                    {1.0, 2.0},
                                                    "x and y must have the same length (3 vs 2)"},
                                         FitFailure{"EmptyXBeforeEmptiness",
                                                    {},
                                                    {1.0},
                                                    "x and y must have the same length (0 vs 1)"},
                                         FitFailure{"Empty", {}, {}, "x and y cannot be empty"}),
                         [](const testing::TestParamInfo<FitFailure>& info) {
                             return std::string(info.param.name);
                         });

// ---- batch == single ---------------------------------------------------------------------

// Queries of every kind at every position of a pair and as the odd last one: plain points,
// exact hits on first, middle, last and repeated nodes, two hits in one pair, NaN, +-inf, -0.
TEST(LagrangeCore, FillManyEqualsEvaluateSingleBitForBit) {
    const Vec x = {0.5, -1.25, 2.0, 0.5, 3.75, -2.0, 1.0};  // 0.5 repeated: first-hit rule
    const Vec y = {1.0, -4.0, 2.5, 9.0, 0.125, 7.0, -3.0};
    const LagrangeCore core = fitted(x, y);
    const Vec pool = {0.5, 0.3, -1.25, 1.0,  2.0, nan, -2.0,   3.75,
                      inf, 0.7, -inf,  -0.0, 5.0, 0.5, 1e-300, -1.9};
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_real_distribution<double> value(-3.0, 4.0);
    for (std::size_t m = 0; m <= 37; ++m) {
        for (int round = 0; round < 8; ++round) {
            Vec ts;
            for (std::size_t j = 0; j < m; ++j) {
                ts.push_back(round % 2 == 0 ? pool[pick(rng)] : value(rng));
            }
            expect_same_bits(fill(core, ts), evaluate_each(core, ts));
        }
    }
    EXPECT_EQ(fill(core, {0.5, 0.5})[0], 1.0);
}

TEST(LagrangeCore, FillManyEqualsEvaluateSingleOnLargeBatches) {
    const Vec x = chebyshev_nodes(50, -1.0, 1.0);
    Vec y;
    for (double v : x) {
        y.push_back(std::cos(4.0 * v));
    }
    const LagrangeCore core = fitted(x, y);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> value(-1.2, 1.2);
    for (std::size_t m : {1001u, 1024u, 4097u}) {
        Vec ts;
        for (std::size_t j = 0; j < m; ++j) {
            // One query in nine hits a node exactly.
            ts.push_back(j % 9 == 4 ? x[j % x.size()] : value(rng));
        }
        expect_same_bits(fill(core, ts), evaluate_each(core, ts));
    }
}

TEST(LagrangeCore, FillManyChecksFittingFirstThenLengths) {
    LagrangeCore unfitted;
    Vec none;
    Vec out(2);
    EXPECT_EQ(unfitted.fill_many(none, none).error(), not_fitted);
    EXPECT_EQ(unfitted.fill_many(Vec{1.0, 2.0, 3.0}, out).error(), not_fitted);

    const LagrangeCore core = fitted({0.0, 1.0}, {0.0, 1.0});
    Vec three = {0.1, 0.2, 0.3};
    out = {-1.0, -1.0};
    EXPECT_EQ(core.fill_many(three, out).error(),
              "input and output must have the same length (3 vs 2)");
    EXPECT_EQ(out, (Vec{-1.0, -1.0}));
    EXPECT_TRUE(core.fill_many(none, none));
}

// ---- update_y ------------------------------------------------------------------------------

TEST(LagrangeCore, UpdateYEqualsARefitBitForBit) {
    const Vec x = chebyshev_nodes(17, 0.0, 4.0);
    Vec y1;
    Vec y2;
    for (double v : x) {
        y1.push_back(std::sin(v));
        y2.push_back(v * v - 3.0);
    }
    LagrangeCore core = fitted(x, y1);
    ASSERT_TRUE(core.update_y(y2));
    const LagrangeCore fresh = fitted(x, y2);
    expect_same_bits(core.weights(), fresh.weights());
    expect_same_bits(core.weighted_y(), fresh.weighted_y());
    expect_same_bits(core.y_values(), y2);
    const Vec ts = {0.1, 1.7, x[3], 3.9, 5.0};
    expect_same_bits(evaluate_each(core, ts), evaluate_each(fresh, ts));
}

TEST(LagrangeCore, UpdateYFailuresChangeNothing) {
    LagrangeCore unfitted;
    EXPECT_EQ(unfitted.update_y({1.0}).error(), not_fitted);
    EXPECT_FALSE(unfitted.fitted());

    LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    for (const Vec& wrong : {Vec{2.0, 6.0}, Vec{}, Vec{1.0, 2.0, 3.0, 4.0}}) {
        EXPECT_EQ(core.update_y(wrong).error(), "New y must have the same length as x");
    }
    expect_same_bits(core.y_values(), Vec{1.0, 3.0, 7.0});
    expect_same_bits(core.weighted_y(), Vec{0.5, -3.0, 3.5});
    EXPECT_EQ(core.evaluate_single(2.0).value(), 7.0);
}

// ---- add_point -------------------------------------------------------------------------------

TEST(LagrangeCore, AddPointUpdatesTheWeightsInItsOwnOrder) {
    const Vec x = {0.3, -0.7, 1.1, 0.05};
    const Vec y = {1.0, 2.0, -1.0, 0.5};
    LagrangeCore core = fitted(x, y);
    const double x_new = -0.4;
    ASSERT_TRUE(core.add_point(x_new, 4.0));
    // Each old weight divided once more; the new one from its own product in node order.
    Vec want = reference_weights(x);
    double p = 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        want[i] = want[i] / (x[i] - x_new);
        p = p * (x_new - x[i]);
    }
    want.push_back(1.0 / p);
    expect_same_bits(core.weights(), want);
    Vec wy;
    for (std::size_t i = 0; i < want.size(); ++i) {
        wy.push_back(want[i] * core.y_values()[i]);
    }
    expect_same_bits(core.weighted_y(), wy);
}

TEST(LagrangeCore, PointsAddedOneByOneAgreeWithAFreshFit) {
    const Vec all = chebyshev_nodes(24, -1.0, 1.0);
    Vec y;
    for (double v : all) {
        y.push_back(1.0 / (1.0 + 4.0 * v * v));
    }
    LagrangeCore grown = fitted({all[0], all[1]}, {y[0], y[1]});
    for (std::size_t i = 2; i < all.size(); ++i) {
        ASSERT_TRUE(grown.add_point(all[i], y[i]));
    }
    const LagrangeCore fresh = fitted(all, y);
    expect_same_bits(grown.x_values(), all);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_NEAR(grown.weights()[i], fresh.weights()[i], 1e-12 * std::fabs(fresh.weights()[i]));
    }
    for (double t = -1.0; t <= 1.0; t += 0.013) {
        EXPECT_NEAR(grown.evaluate_single(t).value(), fresh.evaluate_single(t).value(), 1e-12);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(grown.evaluate_single(all[i]).value(), y[i]);
    }
}

struct DuplicateCase {
    const char* name;
    double existing;
    double x_new;
    const char* message;  // nullptr: accepted
};

class LagrangeAddPointDuplicate : public testing::TestWithParam<DuplicateCase> {};

TEST_P(LagrangeAddPointDuplicate, AbsoluteToleranceOfTwoToTheMinus52) {
    const DuplicateCase& c = GetParam();
    LagrangeCore core = fitted({5.0, c.existing}, {1.0, 2.0});
    const Status status = core.add_point(c.x_new, 3.0);
    if (c.message == nullptr) {
        EXPECT_TRUE(status) << status.error();
        EXPECT_EQ(core.size(), 3u);
        return;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.message);
    expect_same_bits(core.x_values(), Vec{5.0, c.existing});
    expect_same_bits(core.weights(), reference_weights({5.0, c.existing}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LagrangeAddPointDuplicate,
    testing::Values(DuplicateCase{"Equal", 1.0, 1.0, "x_new 1 already exists"},
                    DuplicateCase{"FractionInPlainDecimals", 2.5, 2.5, "x_new 2.5 already exists"},
                    DuplicateCase{"BelowTolerance", 0.0, 1e-17,
                                  "x_new 0.00000000000000001 already exists"},
                    DuplicateCase{"NegativeZero", 0.0, -0.0, "x_new -0 already exists"},
                    DuplicateCase{"AboveTolerance", 0.0, 1e-15, nullptr},
                    // Not scaled: neighbouring doubles near 1e6 are far more than 2^-52 apart.
                    DuplicateCase{"NextDoubleNearAMillion", 1e6, std::nextafter(1e6, 2e6), nullptr},
                    DuplicateCase{"NaNNeverRepeats", 0.0, nan, nullptr},
                    DuplicateCase{"InfinityIsNoRepeatOfInfinity", inf, inf, nullptr}),
    [](const testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

TEST(LagrangeCore, AddPointOnAnUnfittedCoreFails) {
    LagrangeCore core;
    EXPECT_EQ(core.add_point(1.0, 2.0).error(), not_fitted);
    EXPECT_FALSE(core.fitted());
    EXPECT_EQ(core.size(), 0u);
}

TEST(LagrangeCore, AddPointOfNaNGivesNaNAwayFromTheNodes) {
    LagrangeCore core = fitted({0.0, 1.0}, {0.0, 1.0});
    ASSERT_TRUE(core.add_point(nan, 2.0));
    EXPECT_EQ(core.size(), 3u);
    EXPECT_TRUE(std::isnan(core.evaluate_single(0.5).value()));
    EXPECT_EQ(core.evaluate_single(1.0).value(), 1.0);
}

// ---- weights at a common scale ----------------------------------------------------------------

// Node sets whose weights leave the double range as the plain formula computes them: the
// first-kind Chebyshev nodes of [c - 1, c + 1] in units of `unit`, many of them or few at
// extreme magnitudes. The data are exp(x / unit - c), so every set asks for the same
// accuracy relative to the function's scale (e at most).
struct HardNodes {
    const char* name;
    std::size_t n;
    double center;
    double unit;
};

class LagrangeHardNodes : public testing::TestWithParam<HardNodes> {
public:
    Vec nodes() const {
        const HardNodes& c = GetParam();
        return chebyshev_nodes(c.n, (c.center - 1.0) * c.unit, (c.center + 1.0) * c.unit);
    }
    double f(double x) const { return std::exp(x / GetParam().unit - GetParam().center); }
    double g(double x) const { return std::cos(3.0 * (x / GetParam().unit - GetParam().center)); }
    Vec sampled(const Vec& x, double (LagrangeHardNodes::*h)(double) const) const {
        Vec y;
        for (double v : x) {
            y.push_back((this->*h)(v));
        }
        return y;
    }
    // The largest error against `h` over 2000 random points of the interval.
    double max_error(const LagrangeCore& core, double (LagrangeHardNodes::*h)(double) const) const {
        const HardNodes& c = GetParam();
        std::mt19937_64 rng(c.n);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        double worst = 0.0;
        for (int k = 0; k < 2000; ++k) {
            const double x = (c.center + u(rng)) * c.unit;
            const double got = core.evaluate_single(x).value();
            worst = std::max(worst, std::isnan(got) ? inf : std::fabs(got - (this->*h)(x)));
        }
        return worst;
    }
};

TEST_P(LagrangeHardNodes, FitUpdateYAndAddPointStayAccurate) {
    const Vec x = nodes();
    const Vec y = sampled(x, &LagrangeHardNodes::f);
    LagrangeCore core = fitted(x, y);
    for (double w : core.weights()) {
        ASSERT_TRUE(std::isfinite(w) && w != 0.0) << w;
    }
    EXPECT_LE(max_error(core, &LagrangeHardNodes::f), 1e-13);
    for (std::size_t i = 0; i < x.size(); i += x.size() / 7) {
        EXPECT_EQ(core.evaluate_single(x[i]).value(), y[i]);
    }

    // New values on the same weights.
    ASSERT_TRUE(core.update_y(sampled(x, &LagrangeHardNodes::g)));
    EXPECT_LE(max_error(core, &LagrangeHardNodes::g), 1e-13);

    // The last nodes added one by one, to a fitted core and to a copy of its state. (Nodes
    // closer than add_point's absolute tolerance of 2^-52 count as repeats.)
    if (GetParam().unit < 1.0) {
        return;
    }
    const std::size_t first = x.size() - 3;
    LagrangeCore grown =
        fitted(Vec(x.begin(), x.begin() + first), Vec(y.begin(), y.begin() + first));
    for (std::size_t i = first; i < x.size(); ++i) {
        const auto [sx, sy, sw] = grown.state();
        LagrangeCore copy;
        ASSERT_TRUE(copy.restore(Vec(sx.begin(), sx.end()), Vec(sy.begin(), sy.end()),
                                 Vec(sw.begin(), sw.end())));
        EXPECT_EQ(copy.weight_scale(), grown.weight_scale());
        ASSERT_TRUE(grown.add_point(x[i], y[i]));
        ASSERT_TRUE(copy.add_point(x[i], y[i]));
        expect_same_bits(copy.weights(), grown.weights());
        EXPECT_EQ(copy.weight_scale(), grown.weight_scale());
    }
    EXPECT_LE(max_error(grown, &LagrangeHardNodes::f), 1e-13);
}

INSTANTIATE_TEST_SUITE_P(Sets, LagrangeHardNodes,
                         testing::Values(HardNodes{"Chebyshev700", 700, 0.0, 1.0},
                                         HardNodes{"Chebyshev800", 800, 0.0, 1.0},
                                         HardNodes{"Chebyshev900", 900, 0.0, 1.0},
                                         HardNodes{"Chebyshev2000", 2000, 0.0, 1.0},
                                         HardNodes{"Chebyshev10000", 10000, 0.0, 1.0},
                                         HardNodes{"Forty1e30", 40, 0.0, 1e30},
                                         HardNodes{"Forty1e-30", 40, 0.0, 1e-30},
                                         HardNodes{"Forty1e300", 40, 0.0, 1e300},
                                         HardNodes{"Forty1e-300", 40, 0.0, 1e-300},
                                         HardNodes{"FortyOffset1e300", 40, 2.0, 1e300},
                                         HardNodes{"FortyOffset1e-300", 40, 2.0, 1e-300}),
                         [](const testing::TestParamInfo<HardNodes>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', 'm');
                             return name;
                         });

// Where the plain formula stays in range the weights are its own, bit for bit, at scale 0:
// sets of every size up to a few hundred, evenly spaced, Chebyshev and random, near 0 and
// far from it, and points added to them.
TEST(LagrangeCore, OrdinaryNodesKeepThePlainWeights) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Vec> sets = {chebyshev_nodes(200, -1.0, 1.0), chebyshev_nodes(120, 0.0, 100.0),
                             chebyshev_nodes(64, 1e6, 1e6 + 3.0)};
    for (std::size_t n : {2u, 17u, 50u}) {
        Vec even;
        Vec random;
        for (std::size_t i = 0; i < n; ++i) {
            even.push_back(-1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1));
            random.push_back(1e-3 * u(rng));
        }
        sets.push_back(even);
        sets.push_back(random);
    }
    for (const Vec& x : sets) {
        LagrangeCore core = fitted(x, Vec(x.size(), 1.0));
        expect_same_bits(core.weights(), reference_weights(x));
        EXPECT_EQ(core.weight_scale(), 0);
        Vec want = reference_weights(x);
        const double x_new = 0.123456789;
        double p = 1.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            want[i] = want[i] / (x[i] - x_new);
            p = p * (x_new - x[i]);
        }
        want.push_back(1.0 / p);
        ASSERT_TRUE(core.add_point(x_new, 2.0));
        expect_same_bits(core.weights(), want);
        EXPECT_EQ(core.weight_scale(), 0);
    }
}

// The caller's floating-point status flags are what they were: the fit reads and clears
// them for its own purposes only.
TEST(LagrangeCore, CallersStatusFlagsAreKept) {
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_INEXACT);
    const LagrangeCore core = fitted(chebyshev_nodes(1000, -1.0, 1.0), Vec(1000, 1.0));
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INEXACT);
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_GT(core.size(), 0u);
}

// ---- allocation failure ----------------------------------------------------------------------

struct Snapshot {
    Vec x, y, w, wy;
    explicit Snapshot(const LagrangeCore& core)
        : x(core.x_values().begin(), core.x_values().end()),
          y(core.y_values().begin(), core.y_values().end()),
          w(core.weights().begin(), core.weights().end()),
          wy(core.weighted_y().begin(), core.weighted_y().end()) {}
    void expect_in(const LagrangeCore& core) const {
        expect_same_bits(core.x_values(), x);
        expect_same_bits(core.y_values(), y);
        expect_same_bits(core.weights(), w);
        expect_same_bits(core.weighted_y(), wy);
    }
};

// Fails each allocation of `operation` in turn, from the first on, until it runs through;
// after every failure the core must be exactly as before. Returns the number of failures.
template <class Operation>
int fail_each_allocation(LagrangeCore& core, Operation operation) {
    const Snapshot before(core);
    for (long k = 0;; ++k) {
        lagrange_test_alloc::countdown = k;
        std::optional<Status> status;
        try {
            status = operation(core);
        } catch (const std::bad_alloc&) {
        }
        lagrange_test_alloc::countdown = -1;
        if (status) {
            EXPECT_TRUE(*status) << status->error();
            return static_cast<int>(k);
        }
        before.expect_in(core);
        EXPECT_TRUE(core.fitted());
    }
}

TEST(LagrangeCore, FailedAllocationInAddPointLeavesTheCoreAsItWas) {
    if (!lagrange_test_alloc::active()) {
        GTEST_SKIP() << "another operator new is in force";
    }
    for (std::size_t n : {1u, 4u, 9u}) {
        LagrangeCore core = fitted(chebyshev_nodes(n, 0.0, 1.0), Vec(n, 2.0));
        LagrangeCore expected = core;
        ASSERT_TRUE(expected.add_point(7.0, 3.0));
        EXPECT_GE(fail_each_allocation(core, [](LagrangeCore& c) { return c.add_point(7.0, 3.0); }),
                  1);
        Snapshot(expected).expect_in(core);
    }
}

TEST(LagrangeCore, FailedAllocationInFitLeavesThePreviousFit) {
    if (!lagrange_test_alloc::active()) {
        GTEST_SKIP() << "another operator new is in force";
    }
    LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const Vec x = chebyshev_nodes(6, -1.0, 1.0);
    const int failures = fail_each_allocation(core, [&](LagrangeCore& c) {
        // The copies are made inside so that their allocations are among those failed.
        return c.fit(Vec(x), Vec(6, 1.0));
    });
    EXPECT_GE(failures, 3);
    EXPECT_EQ(core.size(), 6u);
}

// ---- derivatives and integrals -------------------------------------------------------------

// A polynomial with small integer coefficients (lowest first), its derivatives and its
// integral in long double: at integer and dyadic abscissas of these sizes the powers and
// sums are exact or nearly so, far below the tolerances used.
struct Poly {
    std::vector<long double> c;

    long double derivative(long double t, std::size_t k) const {
        long double sum = 0.0L;
        for (std::size_t m = c.size(); m-- > k;) {
            long double falling = 1.0L;
            for (std::size_t i = 0; i < k; ++i) {
                falling *= static_cast<long double>(m - i);
            }
            sum = sum * t + c[m] * falling;
        }
        return sum;
    }
    // The sum of the terms' magnitudes: the scale an error of the model is measured on.
    long double magnitude(long double t, std::size_t k) const {
        Poly abs{c};
        for (auto& v : abs.c) {
            v = std::fabs(v);
        }
        return abs.derivative(std::fabs(t), k);
    }
    long double antiderivative(long double t) const {
        long double sum = 0.0L;
        for (std::size_t m = c.size(); m-- > 0;) {
            sum = sum * t + c[m] / static_cast<long double>(m + 1);
        }
        return sum * t;
    }
};

Poly poly_of_degree(std::size_t degree) {
    Poly p;
    for (std::size_t m = 0; m <= degree; ++m) {
        p.c.push_back(static_cast<long double>(static_cast<int>((m * 7 + 3) % 11) - 5));
    }
    return p;
}

struct CalculusCase {
    const char* name;
    Vec x;  // nodes, any order
};

class LagrangeCalculus : public testing::TestWithParam<CalculusCase> {
public:
    Poly poly() const { return poly_of_degree(GetParam().x.size() - 1); }
    LagrangeCore core() const {
        Vec y;
        for (double v : GetParam().x) {
            y.push_back(static_cast<double>(poly().derivative(v, 0)));
        }
        return fitted(GetParam().x, y);
    }
    // The nodes, points between and beyond them, and points a hair from a node.
    Vec queries() const {
        Vec q = GetParam().x;
        for (double v : GetParam().x) {
            q.push_back(v + 0.375);
            q.push_back(v - 1e-9);
        }
        q.push_back(-4.75);
        q.push_back(5.5);
        return q;
    }
};

TEST_P(LagrangeCalculus, DerivativesOfEveryOrderMatchThePolynomial) {
    const LagrangeCore c = core();
    const Poly p = poly();
    const std::size_t n = GetParam().x.size();
    long double largest_y = 0.0L;
    for (double v : c.y_values()) {
        largest_y = std::max(largest_y, static_cast<long double>(std::fabs(v)));
    }
    for (std::size_t k = 1; k < n; ++k) {
        for (double t : queries()) {
            const double got = c.derivative_single(t, k).value();
            const long double want = p.derivative(t, k);
            // The model's values carry rounding of the size of the terms and of the data;
            // differentiation divides it by node gaps (at least 1/2 here), once per order.
            const long double tol = 1e-12L * (p.magnitude(t, k) + largest_y) *
                                    std::pow(4.0L, static_cast<long double>(k)) *
                                    static_cast<long double>(n * n);
            EXPECT_LE(std::fabs(static_cast<long double>(got) - want), tol)
                << "order " << k << " at " << t << ": " << got << " vs "
                << static_cast<double>(want);
        }
    }
    // Above the degree the derivative is 0 exactly; a NaN query stays NaN.
    for (const std::size_t k : {n, n + 1, std::numeric_limits<std::size_t>::max()}) {
        for (double t : {0.5, GetParam().x[0], inf}) {
            EXPECT_EQ(bits(c.derivative_single(t, k).value()), bits(0.0));
        }
        EXPECT_TRUE(std::isnan(c.derivative_single(nan, k).value()));
    }
    EXPECT_TRUE(std::isnan(c.derivative_single(nan, 1).value()));
}

TEST_P(LagrangeCalculus, IntegralsMatchThePolynomial) {
    const LagrangeCore c = core();
    const Poly p = poly();
    const Vec limits = {-4.75, -1.0, -0.25, 0.0, 0.5, 2.0, 3.125, 6.0};
    for (double a : limits) {
        for (double b : limits) {
            const double got = c.integrate(a, b).value();
            const long double want = p.antiderivative(b) - p.antiderivative(a);
            long double scale = 0.0L;
            for (double v : {a, b}) {
                Poly abs = p;
                for (auto& coefficient : abs.c) {
                    coefficient = std::fabs(coefficient);
                }
                scale = std::max(scale, abs.antiderivative(std::fabs(v)));
            }
            EXPECT_LE(std::fabs(static_cast<long double>(got) - want), 1e-13L * (1.0L + scale))
                << a << " to " << b << ": " << got << " vs " << static_cast<double>(want);
            // One direction computed, the other its negation.
            EXPECT_EQ(bits(c.integrate(b, a).value()), bits(a == b ? 0.0 : -got));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, LagrangeCalculus,
    testing::Values(CalculusCase{"Two", {0.0, 1.0}}, CalculusCase{"Three", {0.0, 1.0, 2.0}},
                    CalculusCase{"FourUnsorted", {2.0, -1.0, 0.5, 3.0}},
                    CalculusCase{"Six", {-2.0, -1.0, 0.0, 1.0, 2.0, 3.0}},
                    CalculusCase{"NineUneven", {-3.0, -2.5, -1.0, 0.0, 0.5, 1.0, 2.0, 3.5, 4.0}}),
    [](const testing::TestParamInfo<CalculusCase>& info) { return std::string(info.param.name); });

// A single node is a constant: every derivative 0, the integral y0 (b - a).
TEST(LagrangeCore, SingleNodeCalculus) {
    const LagrangeCore core = fitted({2.0}, {3.0});
    EXPECT_EQ(core.derivative_single(5.0, 1).value(), 0.0);
    EXPECT_EQ(core.derivative_single(2.0, 3).value(), 0.0);
    EXPECT_EQ(core.integrate(1.0, 4.0).value(), 9.0);
    EXPECT_EQ(core.integrate(-inf, 0.0).value(), inf);
    EXPECT_EQ(core.integrate(0.0, -inf).value(), -inf);
    EXPECT_EQ(fitted({2.0}, {0.0}).integrate(-inf, inf).value(), 0.0);
}

struct LimitCase {
    double a, b;
    bool nan_result;
};

class LagrangeIntegralLimits : public testing::TestWithParam<LimitCase> {};

// a == b is 0 however large the polynomial there; a NaN limit gives NaN; a non-constant
// polynomial out to infinity has no value decided in floating point, so NaN.
TEST_P(LagrangeIntegralLimits, SpecialLimits) {
    const LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const LimitCase& c = GetParam();
    const double got = core.integrate(c.a, c.b).value();
    if (c.nan_result) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_EQ(bits(got), bits(0.0));
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, LagrangeIntegralLimits,
                         testing::Values(LimitCase{1e300, 1e300, false}, LimitCase{inf, inf, false},
                                         LimitCase{nan, 1.0, true}, LimitCase{1.0, nan, true},
                                         LimitCase{0.0, inf, true}, LimitCase{-inf, 0.0, true}));

// Batches give single evaluation's bits for orders 0 to 4 and above the degree, on sizes
// on both sides of the pairing of value batches, with node hits, NaN and infinities among
// the queries, and in place.
TEST(LagrangeCore, DerivativeBatchesEqualSingleBitForBit) {
    const Vec x = chebyshev_nodes(9, -1.0, 2.0);
    Vec y;
    for (double v : x) {
        y.push_back(std::sin(3.0 * v));
    }
    const LagrangeCore core = fitted(x, y);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.5, 2.5);
    for (const std::size_t size : {0u, 1u, 2u, 3u, 7u, 33u, 1025u, 2049u}) {
        Vec ts(size);
        for (std::size_t j = 0; j < size; ++j) {
            ts[j] = (j % 5 == 1) ? x[j % x.size()] : u(rng);
        }
        if (size > 3) {
            ts[size - 1] = nan;
            ts[size - 2] = inf;
            ts[size / 2] = -inf;
        }
        for (const std::size_t order : {0u, 1u, 2u, 3u, 4u, 9u, 12u}) {
            Vec want;
            for (double t : ts) {
                want.push_back(core.derivative_single(t, order).value());
            }
            if (order == 0) {
                expect_same_bits(want, evaluate_each(core, ts));
            }
            Vec out(size, -1.0);
            ASSERT_TRUE(core.fill_derivative_many(ts, order, out));
            expect_same_bits(out, want);
            Vec in_place = ts;
            ASSERT_TRUE(core.fill_derivative_many(in_place, order, in_place));
            expect_same_bits(in_place, want);
        }
    }
}

TEST(LagrangeCore, CalculusChecksFittingFirstThenLengths) {
    const LagrangeCore empty;
    Vec none;
    Vec two(2);
    for (const std::size_t order : {0u, 1u, 5u}) {
        EXPECT_EQ(empty.derivative_single(0.5, order).error(), not_fitted);
        EXPECT_EQ(empty.fill_derivative_many(none, order, none).error(), not_fitted);
    }
    EXPECT_EQ(empty.integrate(0.0, 0.0).error(), not_fitted);
    EXPECT_EQ(empty.integrate(nan, 1.0).error(), not_fitted);
    const LagrangeCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const Vec three(3, 0.5);
    for (const std::size_t order : {0u, 1u, 2u, 5u}) {
        EXPECT_EQ(core.fill_derivative_many(three, order, two).error(),
                  "input and output must have the same length (3 vs 2)");
    }
}

// The weights' common power-of-two scale cancels: with thousands of Chebyshev nodes and
// with nodes near 1e+-300 the derivatives are those of the sampled function, at the nodes
// and between them, within what differentiation of an accurate interpolant allows.
TEST_P(LagrangeHardNodes, DerivativesAndIntegralStayAccurate) {
    const HardNodes& c = GetParam();
    if (c.n > 2000) {
        return;  // O(n^2) per query at a node; the 2000-node set already crosses the range
    }
    const Vec x = nodes();
    const LagrangeCore core = fitted(x, sampled(x, &LagrangeHardNodes::g));
    // g = cos(3 s) with s = x / unit - center: g' = -3 sin(3 s) / unit, g'' = -9 g / unit^2.
    const double n = static_cast<double>(c.n);
    for (std::size_t i = 0; i < x.size(); i += x.size() / 9) {
        for (const double t :
             {x[i], (c.center + 0.37 * (2.0 * static_cast<double>(i) / n - 1.0)) * c.unit}) {
            const double s = t / c.unit - c.center;
            EXPECT_NEAR(core.derivative_single(t, 1).value() * c.unit, -3.0 * std::sin(3.0 * s),
                        1e-13 * n * n)
                << t;
            // Near 1e+-300 the second derivative lies beyond the range of doubles.
            if (c.unit >= 1e-100 && c.unit <= 1e100) {
                EXPECT_NEAR(core.derivative_single(t, 2).value() * c.unit * c.unit,
                            -9.0 * std::cos(3.0 * s), 1e-13 * n * n * n * n)
                    << t;
            }
        }
    }
    // The integral of cos(3 s) over s in [-1, 1] is 2 sin(3) / 3.
    const double lo = (c.center - 1.0) * c.unit;
    const double hi = (c.center + 1.0) * c.unit;
    EXPECT_NEAR(core.integrate(lo, hi).value() / c.unit, 2.0 * std::sin(3.0) / 3.0, 1e-12);
}

// ---- calculus beyond the nodes ---------------------------------------------------------------

Vec sampled_exp(const Vec& x) {
    Vec y;
    for (double v : x) {
        y.push_back(std::exp(v));
    }
    return y;
}

Vec equispaced(std::size_t n, double a, double b) {
    Vec x;
    for (std::size_t i = 0; i < n; ++i) {
        x.push_back(a + (b - a) * static_cast<double>(i) / static_cast<double>(n - 1));
    }
    return x;
}

// What the calculus keeps beyond the hull belongs to the nodes and values it was made from:
// new values, an added node, a restored state, a copy and a move each answer as a core
// freshly fitted on their data does.
TEST(LagrangeCore, CalculusBeyondTheNodesFollowsEveryChange) {
    const Vec x = equispaced(10, -1.0, 1.0);
    const Vec y = sampled_exp(x);
    Vec y2;
    for (double v : x) {
        y2.push_back(std::cos(2.0 * v));
    }
    const auto answers = [](const LagrangeCore& c) {
        return Vec{c.integrate(3.0, 7.0).value(), c.integrate(-5.0, 5.0).value(),
                   c.derivative_single(4.0, 1).value(), c.derivative_single(-6.0, 3).value()};
    };
    LagrangeCore core = fitted(x, y);
    const Vec first = answers(core);
    ASSERT_TRUE(core.update_y(y2));
    expect_same_bits(answers(core), answers(fitted(x, y2)), "update_y");
    EXPECT_NE(answers(core)[0], first[0]);

    const LagrangeCore copy = core;  // shares what was made for y2
    ASSERT_TRUE(core.update_y(y));
    expect_same_bits(answers(core), first, "back to y");
    expect_same_bits(answers(copy), answers(fitted(x, y2)), "copy");

    ASSERT_TRUE(core.add_point(1.5, std::exp(1.5)));
    Vec grown_x = x;
    grown_x.push_back(1.5);
    const Vec grown_answers = answers(fitted(grown_x, sampled_exp(grown_x)));
    const Vec got = answers(core);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], grown_answers[i], 1e-12 * std::fabs(grown_answers[i])) << i;
    }

    LagrangeCore restored = fitted(x, y2);
    (void)answers(restored);
    const auto [sx, sy, sw] = core.state();
    ASSERT_TRUE(restored.restore(Vec(sx.begin(), sx.end()), Vec(sy.begin(), sy.end()),
                                 Vec(sw.begin(), sw.end())));
    expect_same_bits(answers(restored), got, "restore");

    const LagrangeCore moved = std::move(restored);
    expect_same_bits(answers(moved), got, "move");
    LagrangeCore assigned = fitted(x, y2);
    (void)answers(assigned);
    assigned = moved;
    expect_same_bits(answers(assigned), got, "copy assignment");
}

// Against the exact integral and derivatives of the polynomial through the data (long double
// sums of its power form, exact to far below the tolerances): the second barycentric form
// lost 1e-7 to 1e-6 of these integrals and as much of the derivatives.
struct BeyondCase {
    const char* name;
    double a, b;
    double integral_bound;
};

class LagrangeBeyondTheNodes : public testing::TestWithParam<BeyondCase> {};

TEST_P(LagrangeBeyondTheNodes, IntegralAndDerivativesKeepTheirDigits) {
    const BeyondCase& c = GetParam();
    const Vec x = equispaced(10, -1.0, 1.0);
    const Vec y = sampled_exp(x);
    const LagrangeCore core = fitted(x, y);
    // The model's power coefficients, by Newton's divided differences in long double; long
    // double's 64-bit mantissa carries the data's rounding far below the bounds.
    const std::size_t n = x.size();
    std::vector<long double> dd(y.begin(), y.end());
    for (std::size_t k = 1; k < n; ++k) {
        for (std::size_t i = n - 1; i >= k; --i) {
            dd[i] = (dd[i] - dd[i - 1]) / (static_cast<long double>(x[i]) - x[i - k]);
        }
    }
    std::vector<long double> power(n, 0.0L);
    for (std::size_t i = n; i-- > 0;) {
        // power <- power * (t - x_i) + dd_i
        for (std::size_t k = n - 1; k >= 1; --k) {
            power[k] = power[k - 1] - static_cast<long double>(x[i]) * power[k];
        }
        power[0] = dd[i] - static_cast<long double>(x[i]) * power[0];
    }
    const auto antiderivative = [&](long double t) {
        long double v = 0.0L;
        for (std::size_t k = n; k-- > 0;) {
            v = v * t + power[k] / static_cast<long double>(k + 1);
        }
        return v * t;
    };
    const long double want = antiderivative(c.b) - antiderivative(c.a);
    const double got = core.integrate(c.a, c.b).value();
    EXPECT_LE(std::fabs((got - want) / want), c.integral_bound) << got;
    for (const double t : {c.a, c.b}) {
        for (std::size_t order = 1; order <= 3; ++order) {
            long double d = 0.0L;
            for (std::size_t k = n; k-- > order;) {
                long double falling = 1.0L;
                for (std::size_t j = 0; j < order; ++j) {
                    falling *= static_cast<long double>(k - j);
                }
                d = d * t + power[k] * falling;
            }
            const double derivative = core.derivative_single(t, order).value();
            EXPECT_LE(std::fabs((derivative - d) / d), 1e-9L) << order << " at " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, LagrangeBeyondTheNodes,
    testing::Values(BeyondCase{"Right", 3.0, 7.0, 2e-11}, BeyondCase{"Left", -7.0, -3.0, 2e-9},
                    BeyondCase{"Across", -5.0, 5.0, 2e-11}, BeyondCase{"Near", 1.5, 2.5, 1e-13},
                    BeyondCase{"FromInside", 0.25, 2.5, 1e-13}),
    [](const testing::TestParamInfo<BeyondCase>& info) { return std::string(info.param.name); });

// Symmetric limits far beyond the nodes: the odd powers cancel exactly, so a line's integral
// over [-h, h] is 2 h times its value at 0, exact and representable.
TEST(LagrangeCore, WideSymmetricLimitsOnALine) {
    const std::vector<std::pair<Vec, Vec>> lines = {
        {{0.0, 1.0}, {1.0, 3.0}},
        {{0.0, 1.0, 2.0}, {1.0, 3.0, 5.0}},
        {{2.5, 0.5, 4.0, 1.5}, {6.0, 2.0, 9.0, 4.0}},
    };
    for (const auto& [x, y] : lines) {
        const LagrangeCore core = fitted(x, y);
        for (const double h : {1e100, 1e155, 1e300}) {
            EXPECT_EQ(core.integrate(-h, h).value(), 2.0 * h) << h;
            EXPECT_EQ(core.integrate(h, -h).value(), -2.0 * h) << h;
        }
        EXPECT_EQ(core.integrate(-largest, largest).value(), inf);
    }
    EXPECT_EQ(fitted({0.0, 1.0}, {0.0, 2.0}).integrate(-largest, largest).value(), 0.0);
}

// Every NaN the calculus returns is the one quiet NaN, single and batch alike: derivative
// orders whose recurrences overflow on 2000 nodes, integrals whose parts overflow, and NaN
// limits or queries of either sign.
TEST(LagrangeCore, CalculusNaNIsTheQuietNaN) {
    const Vec x = chebyshev_nodes(2000, -1.0, 1.0);
    const LagrangeCore core = fitted(x, sampled_exp(x));
    const double negative_nan = -nan;
    ASSERT_TRUE(std::signbit(negative_nan));
    const Vec ts = {0.3, -0.7, 1.0 + 1e-9, negative_nan, nan};
    for (const std::size_t order : {200u, 250u, 1000u, 1999u, 5000u}) {
        Vec out(ts.size());
        ASSERT_TRUE(core.fill_derivative_many(ts, order, out));
        for (std::size_t j = 0; j < ts.size(); ++j) {
            const double single = core.derivative_single(ts[j], order).value();
            EXPECT_EQ(bits(out[j]), bits(single)) << order << " at " << ts[j];
            if (std::isnan(single)) {
                EXPECT_EQ(bits(single), bits(nan)) << order << " at " << ts[j];
            }
        }
    }
    const LagrangeCore parabola = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    for (const LagrangeCore* c : {&core, &parabola}) {
        for (const auto& [a, b] : std::vector<std::pair<double, double>>{{-largest, largest},
                                                                         {largest, -largest},
                                                                         {negative_nan, 1.0},
                                                                         {1.0, negative_nan}}) {
            const double got = c->integrate(a, b).value();
            if (std::isnan(got)) {
                EXPECT_EQ(bits(got), bits(nan)) << a << " to " << b;
            }
        }
    }
    EXPECT_EQ(bits(parabola.integrate(negative_nan, 1.0).value()), bits(nan));
}

}  // namespace
}  // namespace pelumbra::core
