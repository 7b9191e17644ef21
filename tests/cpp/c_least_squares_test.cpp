// What the least-squares family of the flat C interface does beyond the conventions every
// family keeps (c_face_conventions_test.cpp): its degree, its fit's checks and its values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
constexpr const char* handle_null = "least squares handle is null";
// The largest count: used as a degree it needs one point more than size_t can express, and used as
// a length its byte size overflows.
constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();

using LeastSquares =
    std::unique_ptr<pelumbra_least_squares, decltype(&pelumbra_least_squares_destroy)>;

// The degree is fixed here for the life of the handle, and each later fit on it uses the same one.
LeastSquares make(std::size_t degree) {
    return LeastSquares(pelumbra_least_squares_create(degree), &pelumbra_least_squares_destroy);
}

std::string last_error() { return test_kit::last_error(&pelumbra_least_squares_last_error); }

// Passes each vector's own length, so tests can send mismatched sizes through to the library's
// check. Returns the status unasserted, since many callers expect -1.
int fit(pelumbra_least_squares* h, const std::vector<double>& x, const std::vector<double>& y) {
    return pelumbra_least_squares_fit(h, x.data(), x.size(), y.data(), y.size());
}

// Leaves an error behind through a null handle, so that the next success can be seen to clear it.
void set_failure() {
    double v = 0.0;
    ASSERT_EQ(pelumbra_least_squares_eval(nullptr, 0.0, &v), -1);
}

TEST(CLeastSquares, FitsEvaluatesAndClearsTheLastError) {
    LeastSquares h = make(1);
    ASSERT_NE(h.get(), nullptr);
    EXPECT_EQ(last_error(), "");
    set_failure();
    // The points lie exactly on 1 + 2x, so the residual is zero and the small-integer results
    // below can be compared without a tolerance: 9 at 4, 21 at 10, -1 at -1.
    ASSERT_EQ(fit(h.get(), {0, 1, 2}, {1, 3, 5}), 0);
    EXPECT_EQ(last_error(), "");
    double v = 0.0;
    set_failure();
    ASSERT_EQ(pelumbra_least_squares_eval(h.get(), 4.0, &v), 0);
    EXPECT_EQ(v, 9.0);
    EXPECT_EQ(last_error(), "");
    const double xs[] = {0.0, 10.0, -1.0};
    double out[3] = {};
    set_failure();
    ASSERT_EQ(pelumbra_least_squares_eval_many(h.get(), xs, 3, out), 0);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 21.0);
    EXPECT_EQ(out[2], -1.0);
    EXPECT_EQ(last_error(), "");
}

TEST(CLeastSquares, CreateStoresAnyDegree) {
    // Checked only when fitting.
    LeastSquares big = make(huge);
    ASSERT_NE(big.get(), nullptr);
    // Degree 2^64 - 1 needs 2^64 points. Computed in size_t, that sum would wrap to 0 and two
    // points would seem enough; the message must show the true number.
    EXPECT_EQ(fit(big.get(), {0, 1}, {0, 1}), -1);
    // The expected text holds the 64-bit numbers, so it is compared only where size_t has 8 bytes.
    if constexpr (sizeof(std::size_t) == 8) {
        EXPECT_EQ(
            last_error(),
            "Need at least 18446744073709551616 points for degree 18446744073709551615 polynomial");
    }
    LeastSquares zero = make(0);
    // A degree 0 fit is the mean of y, (3 + 1 + 4 + 1) / 4 = 2.25, at any query.
    ASSERT_EQ(fit(zero.get(), {0, 1, 2, 3}, {3, 1, 4, 1}), 0);
    double v = 0.0;
    ASSERT_EQ(pelumbra_least_squares_eval(zero.get(), 100.0, &v), 0);
    EXPECT_EQ(v, 2.25);
}

TEST(CLeastSquares, FitChecksHandleThenPointersThenTheCore) {
    const double one[] = {1.0};
    LeastSquares h = make(2);
    // Everything is wrong at once here, and the handle has to be reported first.
    EXPECT_EQ(pelumbra_least_squares_fit(nullptr, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(last_error(), handle_null);
    // The lengths 0 and 1 differ as well, so this also shows that the pointers are checked before
    // the lengths.
    EXPECT_EQ(pelumbra_least_squares_fit(h.get(), nullptr, 0, one, 1), -1);
    EXPECT_EQ(last_error(), "pointer is null");
    EXPECT_EQ(pelumbra_least_squares_fit(h.get(), one, 1, nullptr, 0), -1);
    EXPECT_EQ(last_error(), "pointer is null");
    // No length checks of its own: the core's texts, with counts.
    EXPECT_EQ(fit(h.get(), {0, 1, 2}, {0, 1}), -1);
    EXPECT_EQ(last_error(), "x and y must have the same length (3 vs 2)");
    EXPECT_EQ(pelumbra_least_squares_fit(h.get(), one, 0, one, 1), -1);
    EXPECT_EQ(last_error(), "x and y must have the same length (0 vs 1)");
    EXPECT_EQ(pelumbra_least_squares_fit(h.get(), one, 0, one, 0), -1);
    EXPECT_EQ(last_error(), "x and y cannot be empty");
    EXPECT_EQ(fit(h.get(), {0, 1}, {0, 1}), -1);
    EXPECT_EQ(last_error(), "Need at least 3 points for degree 2 polynomial");
    LeastSquares line = make(1);
    // Three points are enough by count for a line, but they share one x. The failure therefore
    // comes from the solver: pivots count from 0, and a single distinct x supports only pivot 0.
    EXPECT_EQ(fit(line.get(), {1, 1, 1}, {1, 2, 3}), -1);
    EXPECT_EQ(last_error(), "Singular matrix near pivot 1");
}

TEST(CLeastSquares, CountsNoArrayCanHaveAreRefusedBeforeAnyCopy) {
    const double one[] = {1.0};
    LeastSquares h = make(1);
    // A mismatch still reads as the core's own first check would report it.
    EXPECT_EQ(pelumbra_least_squares_fit(h.get(), one, huge, one, 3), -1);
    EXPECT_EQ(last_error(),
              "x and y must have the same length (" + std::to_string(huge) + " vs 3)");
    EXPECT_EQ(pelumbra_least_squares_fit(h.get(), one, huge, one, huge), -1);
    EXPECT_EQ(last_error(), "x and y are too large to copy");
    // Half the maximum is 2^63 - 1 elements on a 64-bit size_t. Times 8 bytes it still overflows,
    // so a check that only singled out the maximum would miss it.
    EXPECT_EQ(pelumbra_least_squares_fit(h.get(), one, huge / 2, one, huge / 2), -1);
    EXPECT_EQ(last_error(), "x and y are too large to copy");
    double out = 0.0;
    // Only one double stands behind out, so the call has to fail before it writes a batch.
    EXPECT_EQ(pelumbra_least_squares_eval_many(h.get(), one, huge, &out), -1);
}

TEST(CLeastSquares, FailedRefitKeepsThePreviousFit) {
    LeastSquares h = make(1);
    ASSERT_EQ(fit(h.get(), {0, 1, 2}, {1, 3, 5}), 0);
    // This refit passes the count check and fails in the solver, while the next one fails at the
    // count. Both ways out must leave the stored line alone, so 4 still gives 9.
    EXPECT_EQ(fit(h.get(), {2, 2}, {1, 2}), -1);
    EXPECT_EQ(last_error(), "Singular matrix near pivot 1");
    EXPECT_EQ(fit(h.get(), {2}, {1}), -1);
    EXPECT_EQ(last_error(), "Need at least 2 points for degree 1 polynomial");
    double v = 0.0;
    ASSERT_EQ(pelumbra_least_squares_eval(h.get(), 4.0, &v), 0);
    EXPECT_EQ(v, 9.0);
}

// Years as x at degree 4: values to the exact least-squares fit's (2e-13 of the data's
// size), and eval_many into a separate array and into the queries themselves gives the bits
// of eval, across the blocks of 8 and 4 and the single tail, NaN queries included.
TEST(CLeastSquares, YearsFitAndInPlaceBatches) {
    std::vector<double> x, y;
    for (int i = 0; i < 76; ++i) {
        const double k = static_cast<double>(i);
        x.push_back(1950.0 + k);
        // The last term is a repeatable ripple between -0.15 and about 0.12. It keeps the data off
        // any exact quartic, so the fit has a real residual to minimise.
        y.push_back(310.0 + 0.8 * k + 0.012 * k * k +
                    0.3 * (static_cast<double>((i * 37) % 11) / 11.0 - 0.5));
    }
    LeastSquares h = make(4);
    ASSERT_EQ(fit(h.get(), x, y), 0);
    const double queries[] = {1950.0, 1987.5, 2025.0};
    // Hexadecimal literals state the reference values to the last bit. 437 below is about the
    // largest y, reached at k = 75: 310 + 60 + 67.5.
    const double exact[] = {0x1.35f3de992c7a1p+8, 0x1.64dbf68a32b5ap+8, 0x1.b57eb4a24aff0p+8};
    for (int k = 0; k < 3; ++k) {
        double v = 0.0;
        ASSERT_EQ(pelumbra_least_squares_eval(h.get(), queries[k], &v), 0);
        EXPECT_NEAR(v, exact[k], 2e-13 * 437.0) << "at " << queries[k];
    }

    std::vector<double> qs;
    for (int i = 0; i < 19; ++i)
        qs.push_back(1949.0 + 4.25 * i);
    // NaN with both signs and an infinity in the last place, to check that a batch passes special
    // values through just as a single call does.
    qs[5] = std::numeric_limits<double>::quiet_NaN();
    qs[13] = -std::numeric_limits<double>::quiet_NaN();
    qs[18] = std::numeric_limits<double>::infinity();
    std::vector<double> out(qs.size());
    ASSERT_EQ(pelumbra_least_squares_eval_many(h.get(), qs.data(), qs.size(), out.data()), 0);
    // A copy, because the call overwrites its queries and the loop below still needs the
    // originals.
    std::vector<double> in_place = qs;
    ASSERT_EQ(pelumbra_least_squares_eval_many(h.get(), in_place.data(), in_place.size(),
                                               in_place.data()),
              0);
    for (std::size_t j = 0; j < qs.size(); ++j) {
        double single = 0.0;
        ASSERT_EQ(pelumbra_least_squares_eval(h.get(), qs[j], &single), 0);
        // Compared as integers because NaN never equals NaN as a double, and because 0.0 and -0.0
        // would pass as equal.
        const std::uint64_t expected = std::bit_cast<std::uint64_t>(single);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[j]), expected) << "q " << qs[j];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(in_place[j]), expected) << "in place, q " << qs[j];
    }
}

// Derivatives and the integral of an exact parabola; a batch may write over its queries.
// A parabola through its data in any unit: fitted in the scaled variable, every unit gives
// the same values (the normal equations of raw x refused 1e-30 and gave NaN at 1e300), and
// two distinct x cannot carry it in any unit.
TEST(CLeastSquares, AnyUnitOfX) {
    for (double unit : {1e-300, 1e-30, 1e-3, 1.0, 1e3, 1e300}) {
        LeastSquares h = make(2);
        // The data are 1 + (x / unit)^2. At 1e300 the square of a raw x overflows, and at 1e-300
        // it underflows to 0.
        ASSERT_EQ(fit(h.get(), {0, unit, 2 * unit, 3 * unit}, {1, 2, 5, 10}), 0) << last_error();
        double v = 0.0;
        ASSERT_EQ(pelumbra_least_squares_eval(h.get(), 1.5 * unit, &v), 0);
        EXPECT_NEAR(v, 3.25, 4e-15) << unit;
        ASSERT_EQ(pelumbra_least_squares_eval_derivative(h.get(), 1.5 * unit, 1, &v), 0);
        // A derivative in x carries a factor 1 / unit, so multiplying by unit gives 2 * 1.5 = 3
        // for every unit. The integral below carries a factor unit and is divided by it: 3 + 27/3
        // = 12.
        EXPECT_NEAR(v * unit, 3.0, 1e-14) << unit;
        ASSERT_EQ(pelumbra_least_squares_integrate(h.get(), 0.0, 3.0 * unit, &v), 0);
        EXPECT_NEAR(v / unit, 12.0, 1e-14) << unit;
        // Four points pass the count of 3, but only two x are distinct, so pivot 2 has to fail.
        // The unit must not decide this, which a fixed absolute threshold could not ensure.
        EXPECT_EQ(fit(h.get(), {0, unit, 0, unit}, {1, 2, 3, 4}), -1);
        EXPECT_EQ(last_error(), "Singular matrix near pivot 2");
    }
}

TEST(CLeastSquares, DerivativesAndIntegralOfAnExactParabola) {
    double v = 5.0;
    LeastSquares h = make(2);

    // p = 1 + x^2 exactly: p' = 2x, p'' = 2, p''' = 0; the integral over [0, 3] is 12.
    ASSERT_EQ(fit(h.get(), {0, 1, 2, 3}, {1, 2, 5, 10}), 0);
    set_failure();
    ASSERT_EQ(pelumbra_least_squares_eval_derivative(h.get(), 1.5, 1, &v), 0);
    EXPECT_EQ(v, 3.0);
    EXPECT_EQ(last_error(), "");
    ASSERT_EQ(pelumbra_least_squares_eval_derivative(h.get(), 1.5, 0, &v), 0);
    EXPECT_EQ(v, 3.25);
    // Order 3 is above the degree, so the result is 0 and not an error.
    ASSERT_EQ(pelumbra_least_squares_eval_derivative(h.get(), 1.5, 3, &v), 0);
    EXPECT_EQ(v, 0.0);
    ASSERT_EQ(pelumbra_least_squares_integrate(h.get(), 0.0, 3.0, &v), 0);
    EXPECT_EQ(v, 12.0);
    ASSERT_EQ(pelumbra_least_squares_integrate(h.get(), 3.0, 0.0, &v), 0);
    EXPECT_EQ(v, -12.0);
    const double queries[] = {0.5, 2.0, -1.0};
    // One row for each order from 1, one column for each query: row 0 is 2x at 0.5, 2 and -1.
    const double expected[][3] = {{1.0, 4.0, -2.0}, {2.0, 2.0, 2.0}, {0.0, 0.0, 0.0}};
    for (int order = 1; order <= 3; ++order) {
        // Rebuilt for each order, since the batch writes its results over the queries.
        double buffer[] = {queries[0], queries[1], queries[2]};
        ASSERT_EQ(pelumbra_least_squares_eval_derivative_many(h.get(), buffer, 3, order, buffer),
                  0);
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(buffer[j], expected[order - 1][j])
                << "order " << order << ", q " << queries[j];
        }
    }
}

}  // namespace
