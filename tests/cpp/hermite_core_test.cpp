/*
 * Fits Hermite interpolants from nodes, values and slopes, then checks the coefficients, values,
 * derivatives and integrals they give. Coefficients are compared bit for bit with two plain
 * reference constructions, one for monotone nodes and one for other orders, while batch calls are
 * compared with the single-point calls on the same model. Small integer data gives closed forms
 * that can be checked exactly. Failure tests start from a fitted model and require it to survive a
 * rejected fit or an exhausted address space. Bit comparison is used widely so that signed zeros
 * and NaN count as results too.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "test_kit.hpp"
#include "core/hermite_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::expect_exp_at_scale;
using test_kit::expect_same_bits;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Compared as a whole string, so any change to the wording of the error must be made here as well.
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y, dy) first.";

HermiteCore fitted(Vec x, Vec y, Vec dy) {
    return test_kit::fitted_core(HermiteCore{}, std::move(x), std::move(y), std::move(dy));
}

// Copies a view into a vector, so that it can be compared with a braced list and stays valid
// independently of the core.
Vec as_vec(std::span<const double> values) { return Vec(values.begin(), values.end()); }

// Over monotone nodes, the textbook construction the core's single column stands in for:
// the full (2n)^2
// divided-difference table over the doubled nodes, filled column by column, whose
// diagonal is the Newton form's coefficients.
Vec table_coefficients(const Vec& x, const Vec& y, const Vec& dy) {
    // Each node fills two rows, so 2n rows give 2n coefficients. For nodes 0, 1 with values 0, 1
    // and zero slopes, column 0 is 0, 0, 1, 1, column 1 is 0, 1, 0, column 2 is 1, -1 and column 3
    // is -2. The diagonal reads 0, 0, 1, -2.
    const std::size_t n = x.size();
    const std::size_t m = 2 * n;
    Vec z(m);
    Vec table(m * m, 0.0);
    const auto q = [&](std::size_t row, std::size_t column) -> double& {
        return table[row * m + column];
    };
    for (std::size_t i = 0; i < n; ++i) {
        z[2 * i] = z[2 * i + 1] = x[i];
        q(2 * i, 0) = q(2 * i + 1, 0) = y[i];
    }
    // Between the two copies of a node the quotient would be 0 / 0, so the given slope takes its
    // place here and in the odd rows below.
    q(1, 1) = dy[0];
    for (std::size_t i = 1; i < n; ++i) {
        q(2 * i + 1, 1) = dy[i];
        // Even rows join two different nodes and so use an ordinary quotient. If the data repeats
        // a node this divides by zero, and the infinity or NaN is kept as part of the expected
        // result.
        q(2 * i, 1) = (q(2 * i, 0) - q(2 * i - 1, 0)) / (z[2 * i] - z[2 * i - 1]);
    }
    // Column j reads only column j - 1, so the columns must be filled in rising order. The operand
    // order matters as well, because the result is compared bit for bit and an algebraically equal
    // form could round differently.
    for (std::size_t j = 2; j < m; ++j) {
        for (std::size_t i = j; i < m; ++i) {
            q(i, j) = (q(i, j - 1) - q(i - 1, j - 1)) / (z[i] - z[i - j]);
        }
    }
    Vec cf(m);
    for (std::size_t k = 0; k < m; ++k) {
        cf[k] = q(k, k);
    }
    return cf;
}

// The reference for nodes in no monotone order. It works row by row, each row using the
// coefficients or the row before it, and its subtractions run the other way round from the table
// above, so the two can differ in their last bits.
Vec krogh_coefficients(const Vec& x, const Vec& y, const Vec& dy) {
    const std::size_t n = x.size();
    const std::size_t m = 2 * n;
    Vec z(m);
    Vec table(m * m, 0.0);
    const auto q = [&](std::size_t row, std::size_t column) -> double& {
        return table[row * m + column];
    };
    for (std::size_t i = 0; i < n; ++i) {
        z[2 * i] = z[2 * i + 1] = x[i];
    }
    Vec cf(m);
    cf[0] = y[0];
    for (std::size_t k = 1; k < m; ++k) {
        // Odd rows hold the second copy of a node and start from its slope. They stop one column
        // short, since the next divisor would be z[k - 1] - z[k], which is zero for the two
        // copies. For nodes 0, 1 with values 0, 1 and zero slopes, row 3 runs 0, -1, -2 and its
        // last entry is the coefficient.
        if (k % 2 == 1) {
            q(k, 0) = dy[k / 2];
            for (std::size_t i = 0; i + 1 < k; ++i) {
                q(k, i + 1) = (q(k - 1, i + 1) - q(k, i)) / (z[i] - z[k]);
            }
            // Adding 0.0 turns -0.0 into +0.0 and leaves other numbers unchanged. Without it the
            // bit comparison would see a different zero.
            cf[k] = q(k, k - 1) + 0.0;
        } else {
            q(k, 0) = y[k / 2];
            for (std::size_t i = 0; i < k; ++i) {
                // Even rows start from the value and difference against the finished coefficients,
                // so cf[0] to cf[k - 1] must already be set. In the same example row 2 runs 1, 1,
                // 1, which makes cf[2] = 1.
                q(k, i + 1) = (cf[i] - q(k, i)) / (z[i] - z[k]);
            }
            cf[k] = q(k, k) + 0.0;
        }
    }
    return cf;
}

// Parallel arrays: entry i of each belongs to the same node.
struct Data {
    Vec x;
    Vec y;
    Vec dy;
};

Data random_data(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    Data d;
    for (std::size_t i = 0; i < n; ++i) {
        // Jitter of at most 0.2 around whole numbers keeps neighbouring nodes at least about 0.6
        // apart, so no divisor between different nodes comes near zero.
        d.x.push_back(static_cast<double>(i) + jitter(rng));
        d.y.push_back(value(rng));
        d.dy.push_back(value(rng));
    }
    // Only the nodes are shuffled. The values and slopes are random anyway, so their pairing with
    // nodes carries no meaning that could be lost.
    std::shuffle(d.x.begin(), d.x.end(), rng);
    return d;
}

TEST(HermiteFit, CubicStepBetweenTwoPoints) {
    const HermiteCore core = fitted({0.0, 1.0}, {0.0, 1.0}, {0.0, 0.0});
    EXPECT_EQ(core.size(), 2u);
    EXPECT_EQ(as_vec(core.z_values()), (Vec{0.0, 0.0, 1.0, 1.0}));
    // In Newton form this is t^2 - 2 t^2 (t - 1) = 3t^2 - 2t^3, which gives 0.5 at 0.5 and 12 - 16
    // = -4 at 2. The points lie inside, outside and on a node.
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{0.0, 0.0, 1.0, -2.0}));
    EXPECT_EQ(core.evaluate_single(0.5).value(), 0.5);
    EXPECT_EQ(core.evaluate_single(2.0).value(), -4.0);
    EXPECT_EQ(core.evaluate_single(1.0).value(), 1.0);
}

TEST(HermiteFit, ReproducesAQuadraticExactly) {
    const HermiteCore core = fitted({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0}, {1.0, 3.0, 5.0});
    // Three points could carry degree five, so a quadratic must leave the last three coefficients
    // at exactly zero.
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{1.0, 1.0, 1.0, 0.0, 0.0, 0.0}));
    for (double t : {0.0, 1.0, 2.0, 3.0, 0.5}) {
        EXPECT_EQ(core.evaluate_single(t).value(), 1.0 + t + t * t) << t;
    }
    // The data is kept as given.
    EXPECT_EQ(as_vec(core.x_values()), (Vec{0.0, 1.0, 2.0}));
    EXPECT_EQ(as_vec(core.y_values()), (Vec{1.0, 3.0, 7.0}));
    EXPECT_EQ(as_vec(core.dy_values()), (Vec{1.0, 3.0, 5.0}));
}

TEST(HermiteFit, OnePointIsItsTangentLine) {
    // The line is 3 + 4 (t - 2), hence -5 at 0 and 15 at 5.
    const HermiteCore core = fitted({2.0}, {3.0}, {4.0});
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{3.0, 4.0}));
    EXPECT_EQ(core.evaluate_single(0.0).value(), -5.0);
    EXPECT_EQ(core.evaluate_single(5.0).value(), 15.0);
    EXPECT_TRUE(std::isnan(core.evaluate_single(nan).value()));
}

TEST(HermiteFit, RepeatedNodeGivesNonFiniteValuesWithoutError) {
    const HermiteCore core = fitted({0.0, 1.0, 1.0}, {0.0, 1.0, 2.0}, {1.0, 1.0, 1.0});
    const std::span<const double> cf = core.coefficients();
    // Coefficient 4 is the first to involve the third point, whose node equals the second. Its
    // differences divide 2 - 1 by a zero gap, and the result spreads to evaluation at ordinary
    // points.
    EXPECT_FALSE(std::isfinite(cf[4]));
    EXPECT_FALSE(std::isfinite(core.evaluate_single(0.5).value()));
}

class HermiteTable : public ::testing::TestWithParam<Data> {};

// Accepts rising or falling order, with equal neighbours allowed. A NaN never compares less, so 0,
// NaN, 2 counts as monotone and is checked against the table construction.
bool monotone(const Vec& x) {
    return std::is_sorted(x.begin(), x.end()) || std::is_sorted(x.rbegin(), x.rend());
}

// The reference is chosen by the same order test for each case, because a shuffle of very few
// nodes may happen to leave them sorted.
TEST_P(HermiteTable, OneColumnOrRowGivesTheTablesCoefficientsBitForBit) {
    const Data& d = GetParam();
    const HermiteCore core = fitted(d.x, d.y, d.dy);
    expect_same_bits(as_vec(core.coefficients()), monotone(d.x)
                                                      ? table_coefficients(d.x, d.y, d.dy)
                                                      : krogh_coefficients(d.x, d.y, d.dy));
}

// Takes a copy and sorts the nodes alone, which makes the case monotone and so sends it to the
// table construction.
Data sorted(Data d) {
    std::sort(d.x.begin(), d.x.end());
    return d;
}

// The handwritten cases all count as monotone. The shuffled random ones are what exercises the
// other construction.
INSTANTIATE_TEST_SUITE_P(
    Cases, HermiteTable,
    ::testing::Values(random_data(1, 1), random_data(2, 2), random_data(3, 3), random_data(5, 4),
                      random_data(17, 5), random_data(40, 6), sorted(random_data(17, 7)),
                      Data{{3.0, 2.0, 2.0, -1.0}, {1.0, 2.0, 3.0, 4.0}, {0.5, -1.0, 2.0, 0.0}},
                      // Repeated, NaN, infinite and signed-zero nodes and data.
                      Data{{0.0, 1.0, 1.0, 2.0}, {1.0, 2.0, 3.0, 4.0}, {0.5, -1.0, 2.0, 0.0}},
                      Data{{0.0, nan, 2.0}, {1.0, 2.0, 3.0}, {1.0, 1.0, 1.0}},
                      Data{{-0.0, 0.0, inf}, {-0.0, 1e308, -1e308}, {inf, -inf, nan}},
                      Data{{1e-300, 2e-300, 1.0}, {1e300, -1e300, 0.0}, {0.0, -0.0, 1e300}}));

struct FitFailure {
    std::size_t x_len;
    std::size_t y_len;
    std::size_t dy_len;
    const char* message;
};

class HermiteFitFailure : public ::testing::TestWithParam<FitFailure> {};

TEST_P(HermiteFitFailure, ReportsAndKeepsThePreviousModel) {
    const FitFailure& c = GetParam();
    HermiteCore core = fitted({0.0, 1.0}, {0.0, 1.0}, {0.0, 0.0});
    // The rejected data differs from the fitted data in every array, so a partial overwrite would
    // show in the checks below.
    const Status status = core.fit(Vec(c.x_len, 1.0), Vec(c.y_len, 2.0), Vec(c.dy_len, 3.0));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.message);
    EXPECT_EQ(as_vec(core.x_values()), (Vec{0.0, 1.0}));
    EXPECT_EQ(as_vec(core.y_values()), (Vec{0.0, 1.0}));
    EXPECT_EQ(as_vec(core.dy_values()), (Vec{0.0, 0.0}));
    EXPECT_EQ(as_vec(core.z_values()), (Vec{0.0, 0.0, 1.0, 1.0}));
    EXPECT_EQ(as_vec(core.coefficients()), (Vec{0.0, 0.0, 1.0, -2.0}));
    EXPECT_EQ(core.evaluate_single(2.0).value(), -4.0);

    // The same failure on a core that was never fitted must not leave it marked as fitted.
    HermiteCore fresh;
    EXPECT_EQ(fresh.fit(Vec(c.x_len, 1.0), Vec(c.y_len, 2.0), Vec(c.dy_len, 3.0)).error(),
              c.message);
    EXPECT_FALSE(fresh.fitted());
    EXPECT_EQ(fresh.evaluate_single(0.0).error(), not_fitted);
}

// Lengths are compared before emptiness: 0, 0, 1 is reported as a mismatch, and only three empty
// arrays give the message about emptiness. When y agrees with x, the length shown is that of dy.
INSTANTIATE_TEST_SUITE_P(
    Cases, HermiteFitFailure,
    ::testing::Values(FitFailure{3, 3, 2, "x and y/dy must have the same length (3 vs 2)"},
                      FitFailure{3, 2, 3, "x and y/dy must have the same length (3 vs 2)"},
                      FitFailure{3, 2, 2, "x and y/dy must have the same length (3 vs 2)"},
                      // Both differ: the length of y is the one shown.
                      FitFailure{3, 4, 2, "x and y/dy must have the same length (3 vs 4)"},
                      FitFailure{0, 0, 1, "x and y/dy must have the same length (0 vs 1)"},
                      FitFailure{0, 0, 0, "x, y, and dy cannot be empty"}));

// The size in bytes of this process's address space.
std::size_t address_space() {
    // The first field of statm is the total program size in pages, hence the multiplication by the
    // page size. If it cannot be read the child leaves with code 2, which the parent counts as a
    // failure.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        std::_Exit(2);
    }
    std::fclose(statm);
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Run in a child process: data of 8 MiB per array is in hand, then the address space is
// capped 4 MiB above what is in use, so the fit's own 16 MiB arrays cannot be had. The
// exit code says what happened: 0 when the fit ran out of memory and changed nothing.
int fit_under_memory_cap() {
    HermiteCore core = fitted({0.0, 1.0}, {0.0, 1.0}, {0.0, 0.0});
    // 2^20 doubles are 8 MiB. These arrays must exist before the cap is computed, or their own
    // allocation would be what fails.
    const std::size_t n = std::size_t{1} << 20;
    Vec x(n, 1.0);
    Vec y(n, 2.0);
    Vec dy(n, 3.0);
    // Should the cap fail to bite, the quadratic fit of a million points would run for
    // hours: a CPU limit ends the child instead, and the test fails.
    rlimit cpu{};
    getrlimit(RLIMIT_CPU, &cpu);
    // Only the soft limit is lowered, to 20 seconds of processor time, since lowering the hard one
    // is not needed and could not be undone without privilege.
    cpu.rlim_cur = 20;
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) {
        return 3;
    }
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Usage is read at the last moment, so the margin is 4 MiB over what is really mapped: room
    // for small allocations but not for a 16 MiB array.
    limit.rlim_cur = address_space() + (std::size_t{4} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        return 3;
    }
    bool out_of_memory = false;
    // Moving hands over the buffers already in hand, where copies could exhaust the cap before the
    // fit did any work. Running out of memory is expected as an exception, not as an error status.
    try {
        (void)core.fit(std::move(x), std::move(y), std::move(dy));
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    // Codes 3, 4 and 5 tell the failures apart: a limit could not be set, the fit ended without
    // running out of memory, or the earlier model was altered.
    if (!out_of_memory) {
        return 4;
    }
    const bool unchanged = core.fitted() && as_vec(core.x_values()) == Vec{0.0, 1.0} &&
                           as_vec(core.y_values()) == Vec{0.0, 1.0} &&
                           as_vec(core.dy_values()) == Vec{0.0, 0.0} &&
                           as_vec(core.z_values()) == Vec{0.0, 0.0, 1.0, 1.0} &&
                           as_vec(core.coefficients()) == Vec{0.0, 0.0, 1.0, -2.0};
    return unchanged ? 0 : 5;
}

TEST(HermiteFitDeathTest, RunningOutOfMemoryLeavesThePreviousModel) {
#if defined(__SANITIZE_ADDRESS__)
    // Skipping returns from the test, so the child is not started in such a build.
    GTEST_SKIP() << "AddressSanitizer reserves address space beyond any useful limit";
#endif
    // The limits are set in the child that the death test starts, so the other tests keep their
    // address space. _Exit ends it without running exit handlers or static destructors.
    EXPECT_EXIT(std::_Exit(fit_under_memory_cap()), ::testing::ExitedWithCode(0), "");
}

TEST(HermiteEvaluate, UnfittedFailsEvenForEmptyBatches) {
    const HermiteCore core;
    EXPECT_EQ(core.evaluate_single(0.5).error(), not_fitted);
    Vec none;
    // An empty batch has nothing to compute, yet it must still report the missing fit rather than
    // succeed early.
    EXPECT_EQ(core.fill_many(none, none).error(), not_fitted);
}

TEST(HermiteEvaluate, BatchLengthMismatchWritesNothing) {
    const HermiteCore core = fitted({0.0, 1.0}, {0.0, 1.0}, {0.0, 0.0});
    const Vec qs{0.1, 0.2};
    // The -7.0 fill marks untouched slots, so a single write before the length check would be
    // visible.
    Vec out{-7.0, -7.0, -7.0};
    EXPECT_EQ(core.fill_many(qs, out).error(),
              "input and output must have the same length (2 vs 3)");
    EXPECT_EQ(out, (Vec{-7.0, -7.0, -7.0}));
}

class HermiteBatch : public ::testing::TestWithParam<Data> {};

TEST_P(HermiteBatch, EveryGroupSizeMatchesSinglePoints) {
    const Data& d = GetParam();
    const HermiteCore core = fitted(d.x, d.y, d.dy);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> uniform(-1.0, static_cast<double>(d.x.size()));
    const Vec specials{0.0, -0.0, inf, -inf, nan, 1e300, d.x[0], 0.5};
    // Running through all sizes from 0 to 37 covers the empty batch, tiny ones and many different
    // remainders, whatever group size the batch code works in.
    for (std::size_t count = 0; count <= 37; ++count) {
        SCOPED_TRACE(count);
        Vec qs(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Every fifth point, starting at index 3, is a special one: index 3 takes -inf and
            // index 8 takes 0.0. Mixing them with ordinary points shows whether one result
            // disturbs its neighbours.
            qs[i] = (i % 5 == 3) ? specials[i % specials.size()] : uniform(rng);
        }
        Vec singles(count);
        for (std::size_t i = 0; i < count; ++i) {
            singles[i] = core.evaluate_single(qs[i]).value();
        }
        Vec out(count, -7.0);
        ASSERT_TRUE(core.fill_many(qs, out));
        expect_same_bits(out, singles);
        // Input and output are the same buffer here, so a result stored before its input has been
        // read would spoil a later point.
        Vec in_place = qs;
        ASSERT_TRUE(core.fill_many(in_place, in_place));
        expect_same_bits(in_place, singles);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HermiteBatch,
                         ::testing::Values(random_data(1, 7), random_data(2, 8), random_data(10, 9),
                                           random_data(25, 10),
                                           Data{{0.0, 1.0, 1.0}, {0.0, 1.0, 2.0}, {1.0, 1.0, 1.0}},
                                           Data{{0.0, nan}, {1.0, 2.0}, {0.0, 0.0}}));

// ---- derivatives and integrals ------------------------------------------------------------

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

struct ExactDerivative {
    Data data;
    double t;
    std::size_t order;
    double want;
};

class HermiteDerivativeExact : public ::testing::TestWithParam<ExactDerivative> {};

// Small integer data: every coefficient and step is exact, and so is every derivative.
TEST_P(HermiteDerivativeExact, MatchesTheClosedForm) {
    const ExactDerivative& c = GetParam();
    const HermiteCore core = fitted(c.data.x, c.data.y, c.data.dy);
    const double got = core.derivative_single(c.t, c.order).value();
    // Comparing bits also tells 0.0 from -0.0 and lets NaN match itself, neither of which == can
    // do.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.want)) << got;
    // Nine copies of one point must all give the closed-form result, wherever they fall in the
    // batch.
    Vec out(9, -7.0);
    const Vec qs(9, c.t);
    ASSERT_TRUE(core.fill_derivative_many(qs, c.order, out));
    expect_same_bits(out, Vec(9, c.want));
}

const Data step{{0.0, 1.0}, {0.0, 1.0}, {0.0, 0.0}};                      // 3t^2 - 2t^3
const Data quadratic{{0.0, 1.0, 2.0}, {1.0, 3.0, 7.0}, {1.0, 3.0, 5.0}};  // 1 + t + t^2
const Data line{{1.0, 2.0}, {3.0, 5.0}, {2.0, 2.0}};                      // 1 + 2t

// For the step the derivatives are 6t - 6t^2, 6 - 12t and -12, so order 1 at 0.5 is 1.5 and order
// 2 at 2 is -18. Higher orders are zero up to the largest size_t, which must not overflow any
// order arithmetic. A NaN point gives NaN even where the derivative is constant or zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, HermiteDerivativeExact,
    ::testing::Values(ExactDerivative{step, 0.5, 1, 1.5}, ExactDerivative{step, 1.0, 1, 0.0},
                      ExactDerivative{step, 2.0, 2, -18.0}, ExactDerivative{step, -1.0, 3, -12.0},
                      ExactDerivative{step, 0.5, 4, 0.0}, ExactDerivative{step, 0.5, size_max, 0.0},
                      ExactDerivative{step, nan, 3, nan}, ExactDerivative{step, nan, 4, nan},
                      // The top order never meets t.
                      ExactDerivative{step, -inf, 3, -12.0},
                      ExactDerivative{quadratic, 0.5, 1, 2.0},
                      ExactDerivative{quadratic, 3.0, 2, 2.0},
                      ExactDerivative{quadratic, 3.0, 3, 0.0},
                      ExactDerivative{quadratic, 3.0, 5, 0.0},
                      // One point: its tangent line.
                      ExactDerivative{{{2.0}, {3.0}, {4.0}}, 9.0, 1, 4.0},
                      ExactDerivative{{{2.0}, {3.0}, {4.0}}, 9.0, 2, 0.0}));

struct DerivativeBatchCase {
    Data data;
    std::size_t order;
};

class HermiteDerivativeBatch : public ::testing::TestWithParam<DerivativeBatchCase> {};

TEST_P(HermiteDerivativeBatch, EqualsSinglePointsBitForBit) {
    const Data& d = GetParam().data;
    const std::size_t order = GetParam().order;
    const HermiteCore core = fitted(d.x, d.y, d.dy);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> uniform(-1.0, static_cast<double>(d.x.size()));
    const Vec specials{0.0, -0.0, inf, -inf, nan, 1e300, d.x[0], 0.5};
    // The counts sit just around 8, 1024 and 2048 as well as at the small end, where a batch split
    // into blocks would change from full to partial ones.
    for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 33u, 1025u, 2049u}) {
        SCOPED_TRACE(count);
        Vec qs(count);
        for (std::size_t i = 0; i < count; ++i) {
            qs[i] = (i % 5 == 3) ? specials[i % specials.size()] : uniform(rng);
        }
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
        // Order 0 is the function itself, so the derivative path must agree with plain evaluation
        // to the last bit.
        if (order == 0) {
            Vec values(count);
            ASSERT_TRUE(core.fill_many(qs, values));
            expect_same_bits(out, values);
        }
    }
}

std::vector<DerivativeBatchCase> derivative_batch_cases() {
    std::vector<DerivativeBatchCase> cases;
    const std::vector<Data> data{random_data(1, 21), random_data(3, 22), random_data(10, 23),
                                 Data{{0.0, 1.0, 1.0}, {0.0, 1.0, 2.0}, {1.0, 1.0, 1.0}}};
    for (const Data& d : data) {
        // A single point has two coefficients, so orders 2 to 4 already vanish for it, while ten
        // points have twenty and keep real work at each of these orders.
        for (std::size_t order : {0u, 1u, 2u, 3u, 4u}) {
            cases.push_back({d, order});
        }
    }
    // Past the stack buffer, the top order of 2n coefficients, the first vanishing one.
    cases.push_back({random_data(12, 24), 18});
    cases.push_back({random_data(12, 25), 23});
    cases.push_back({random_data(12, 26), 24});
    cases.push_back({random_data(12, 27), size_max});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Orders, HermiteDerivativeBatch,
                         ::testing::ValuesIn(derivative_batch_cases()));

TEST(HermiteCalculus, UnfittedAndLengthErrorsAsEvaluation) {
    const HermiteCore unfitted;
    Vec none;
    // The missing fit is reported for any order, including 0 and ones too high to matter.
    for (std::size_t order : {0u, 1u, 7u}) {
        EXPECT_EQ(unfitted.derivative_single(0.5, order).error(), not_fitted);
        EXPECT_EQ(unfitted.fill_derivative_many(none, order, none).error(), not_fitted);
    }
    EXPECT_EQ(unfitted.integrate(0.0, 1.0).error(), not_fitted);
    const HermiteCore core = fitted(step.x, step.y, step.dy);
    const Vec qs{0.1, 0.2};
    Vec out{-7.0, -7.0, -7.0};
    EXPECT_EQ(core.fill_derivative_many(qs, 2, out).error(),
              "input and output must have the same length (2 vs 3)");
    EXPECT_EQ(out, (Vec{-7.0, -7.0, -7.0}));
}

// The tolerance applies to finite results alone. Infinite and NaN expectations are compared by
// their bits.
struct IntegralCase {
    Data data;
    double a;
    double b;
    double want;
    double tolerance;
};

class HermiteIntegral : public ::testing::TestWithParam<IntegralCase> {};

TEST_P(HermiteIntegral, IsExactForThePolynomialBothWays) {
    const IntegralCase& c = GetParam();
    const HermiteCore core = fitted(c.data.x, c.data.y, c.data.dy);
    const double got = core.integrate(c.a, c.b).value();
    if (std::isnan(c.want) || std::isinf(c.want)) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.want)) << got;
    } else {
        EXPECT_NEAR(got, c.want, c.tolerance);
    }
    const double back = core.integrate(c.b, c.a).value();
    // Swapping the limits must negate the result exactly, with no rounding of its own. NaN is
    // excepted because negation would flip its sign bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back),
              std::bit_cast<std::uint64_t>(std::isnan(got) ? got : -got));
    // Equal limits give 0, unless they are NaN.
    const double none = core.integrate(c.a, c.a).value();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(none),
              std::bit_cast<std::uint64_t>(std::isnan(c.a) ? nan : 0.0));
}

// Over the whole line the step's antiderivative tends to -inf at both ends, so the difference is
// NaN, whereas the quadratic's leading t^3 / 3 has opposite signs there and gives inf. From -1 to
// 2 the quadratic yields 20/3 + 5/6 = 7.5. At L = 1e200 the true result 2L^3 / 3 exceeds the range
// of doubles, so inf is expected.
INSTANTIATE_TEST_SUITE_P(Cases, HermiteIntegral,
                         ::testing::Values(IntegralCase{step, 0.0, 1.0, 0.5, 2.3e-16},
                                           // t^3 - t^4 / 2 from -1 to 2: 0 - (-1.5).
                                           IntegralCase{step, -1.0, 2.0, 1.5, 8 * 2.3e-16 * 10.0},
                                           IntegralCase{quadratic, -1.0, 2.0, 7.5,
                                                        8 * 2.3e-16 * 7.5},
                                           IntegralCase{{{2.0}, {3.0}, {4.0}}, 0.0, 1.0, -3.0, 0.0},
                                           IntegralCase{step, 0.0, inf, -inf, 0.0},
                                           IntegralCase{step, -inf, 0.0, inf, 0.0},
                                           IntegralCase{step, -inf, inf, nan, 0.0},
                                           IntegralCase{quadratic, -inf, inf, inf, 0.0},
                                           IntegralCase{step, nan, 1.0, nan, 0.0},
                                           // Limits far beyond the nodes: 1 + 2t over [-L, L]
                                           // is 2L exactly, though L^2 alone overflows.
                                           IntegralCase{line, -1e100, 1e100, 2e100, 0.0},
                                           IntegralCase{line, -1e155, 1e155, 2e155, 0.0},
                                           IntegralCase{line, -1e300, 1e300, 2e300, 0.0},
                                           // 1 + t + t^2: 2L + 2L^3 / 3.
                                           IntegralCase{quadratic, -1e100, 1e100, 2e300 / 3.0,
                                                        4 * 2.3e-16 * 2e300 / 3.0},
                                           IntegralCase{quadratic, -1e200, 1e200, inf, 0.0}));

// Chebyshev nodes of exp scaled by s, with slopes exp / s: the model is exp(x / s)'s
// Hermite interpolant, whose digits do not depend on s, though its divided differences in
// x leave the range of doubles when s is far from 1.
class HermiteScaledNodes : public ::testing::TestWithParam<double> {};

TEST_P(HermiteScaledNodes, KeepTheDigitsOfTheUnscaledModel) {
    const double s = GetParam();
    constexpr std::size_t n = 12;
    Vec x(n);
    Vec y(n);
    Vec dy(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Twelve Chebyshev points lie strictly between -1 and 1 in falling order, so the scaled
        // nodes fall as well because s is positive.
        const double t =
            std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
        x[i] = s * t;
        y[i] = std::exp(t);
        // The chain rule divides the slope by s. For the extreme scales used here the quotient
        // stays a normal double, so the input itself loses no digits.
        dy[i] = std::exp(t) / s;
    }
    const HermiteCore core = fitted(x, y, dy);
    // Confirms that the core chose a scale other than 0, without which the case would not exercise
    // scaling at all.
    EXPECT_NE(core.scale(), 0);
    expect_exp_at_scale(core, s, {0, 1, 2});
    // Restoring receives just these four arrays and not the scale, so the model must be
    // recoverable from them. They are copied into vectors that the restored core can own.
    const auto [sx, sy, sdy, scf] = core.state();
    HermiteCore restored;
    ASSERT_TRUE(restored.restore(Vec(sx.begin(), sx.end()), Vec(sy.begin(), sy.end()),
                                 Vec(sdy.begin(), sdy.end()), Vec(scf.begin(), scf.end())));
    // Nineteen points from -0.9s to 0.9s, within the span of the nodes, must evaluate to the same
    // bits in both cores.
    for (int i = -9; i <= 9; ++i) {
        const double q = s * 0.1 * i;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(restored.evaluate_single(q).value()),
                  std::bit_cast<std::uint64_t>(core.evaluate_single(q).value()));
    }
}

// The two hexadecimal literals are exact powers of two, about 2.2e12 and 2.3e-13, so multiplying
// by them rounds nothing. They add moderate scales beside the extreme ones.
INSTANTIATE_TEST_SUITE_P(Scales, HermiteScaledNodes,
                         ::testing::Values(1e30, 1e300, 1e-30, 1e-300, 0x1p41, 0x1p-42));

}  // namespace
}  // namespace pelumbra::core
