// What the newton family of the flat C interface does beyond the conventions every family
// keeps (c_face_conventions_test.cpp): its fit's checks, its values and its repeated nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

using test_kit::FitCase;

using test_kit::inf;
using test_kit::nan;
using test_kit::size_max;
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
// As a count of 8-byte doubles this is 2^63 bytes, which fits in a 64-bit size_t but is more than
// an array can have.
constexpr std::size_t two_to_60 = std::size_t{1} << 60;

using Newton = std::unique_ptr<pelumbra_newton, decltype(&pelumbra_newton_destroy)>;

Newton make_newton() { return Newton(pelumbra_newton_create(), &pelumbra_newton_destroy); }

std::string last_error() { return test_kit::last_error(&pelumbra_newton_last_error); }

// y = 1 + t + t^2 through three points: 13 at 3.
Newton fitted_newton() {
    // The arrays below end with this function while the handle lives on, so the fit has to keep
    // its own copy of them.
    Newton handle = make_newton();
    const double x[] = {0.0, 1.0, 2.0};
    const double y[] = {1.0, 3.0, 7.0};
    EXPECT_EQ(pelumbra_newton_fit(handle.get(), x, 3, y, 3), 0) << last_error();
    return handle;
}

// Records a failed status as a test failure but still returns, so it can be used inside an
// expression; the NaN start shows when nothing was written.
double eval_or_nan(pelumbra_newton* handle, double x) {
    double value = nan;
    EXPECT_EQ(pelumbra_newton_eval(handle, x, &value), 0) << last_error();
    return value;
}

// Real memory for the failure cases. Its three elements are far fewer than some of the lengths
// passed with it.
const double three[] = {0.0, 1.0, 2.0};

// What the shared fit checker needs to drive this family: how to create, destroy, fit and
// evaluate, a fit that is known to work, and a query with its value under that fit, 1 + 3 + 9 = 13
// at 3.
const test_kit::FitFamily<pelumbra_newton> newton_fit{
    &pelumbra_newton_create,
    &pelumbra_newton_destroy,
    [](pelumbra_newton* h, const FitCase& c) {
        // Passes pointers and lengths on untouched, so that nulls and mismatched counts reach the
        // library as the case states them.
        return pelumbra_newton_fit(h, c.x, c.x_len, c.y, c.y_len);
    },
    &pelumbra_newton_eval,
    [](pelumbra_newton* h) {
        const double x[] = {0.0, 1.0, 2.0};
        const double y[] = {1.0, 3.0, 7.0};
        return pelumbra_newton_fit(h, x, 3, y, 3);
    },
    {{3.0, 13.0}},
    not_fitted,
};

class CNewtonFitFailure : public testing::TestWithParam<FitCase> {};

TEST_P(CNewtonFitFailure, ReportsTheFirstFailedCheckAndKeepsTheHandle) {
    test_kit::expect_failed_fit(newton_fit, GetParam());
}

// Lengths far beyond the arrays point at real memory: a fit that read or copied before
// checking would fault, or be caught by AddressSanitizer.
INSTANTIATE_TEST_SUITE_P(
    Checks, CNewtonFitFailure,
    testing::Values(
        FitCase{"NullHandleFirst", true, nullptr, 3, nullptr, 2, "newton handle is null"},
        FitCase{"NullXBeforeLengths", false, nullptr, 0, three, 2,
                "x_ptr and y_ptr must be non-null"},
        FitCase{"NullY", false, three, 3, nullptr, 3, "x_ptr and y_ptr must be non-null"},
        FitCase{"LengthsDifferWithoutCounts", false, three, 3, three, 2,
                "x and y must have the same length"},
        FitCase{"LengthsDifferBeforeSize", false, three, size_max, three, 3,
                "x and y must have the same length"},
        FitCase{"Empty", false, three, 0, three, 0, "x and y cannot be empty"},
        FitCase{"SizeMaxElements", false, three, size_max, three, size_max,
                "x and y are too large to copy"},
        FitCase{"TwoToThe60Elements", false, three, two_to_60, three, two_to_60,
                "x and y are too large to copy"}),
    test_kit::CaseName());

TEST(CNewtonFit, UnallocatableCopyReportsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a failed operator new aborts under AddressSanitizer";
#endif
    // 2^61 bytes: under the size limit that refuses 2^60 elements, yet too much to allocate. The
    // allocation has to fail before any copying, since only three elements can be read.
    const std::size_t len = std::size_t{1} << 58;
    Newton handle = fitted_newton();
    EXPECT_EQ(pelumbra_newton_fit(handle.get(), three, len, three, len), -1);
    EXPECT_EQ(last_error(), "out of memory");
    // The earlier fit must survive the failed one, so the parabola still gives 13 at 3.
    EXPECT_EQ(eval_or_nan(handle.get(), 3.0), 13.0);
}

TEST(CNewtonFit, FitsTheCallersPointsAndClearsTheLastError) {
    Newton handle = make_newton();
    // Fails on purpose, to leave an error that the fit below must clear.
    pelumbra_newton_eval(nullptr, 0.0, nullptr);
    // The parabola's points out of order: the fit does not need sorted x, and the polynomial
    // through them is the same.
    std::vector<double> x = {2.0, 0.0, 1.0};
    std::vector<double> y = {7.0, 1.0, 3.0};
    ASSERT_EQ(pelumbra_newton_fit(handle.get(), x.data(), 3, y.data(), 3), 0);
    EXPECT_EQ(pelumbra_last_error(nullptr, 0), 1);
    // Copied, not retained.
    x.assign({100.0, 200.0, 300.0});
    EXPECT_EQ(eval_or_nan(handle.get(), 3.0), 13.0);
    EXPECT_EQ(eval_or_nan(handle.get(), 0.5), 1.75);
}

TEST(CNewtonFit, RepeatedNodesSucceedWithNonFiniteValues) {
    Newton handle = make_newton();
    const double x[] = {1.0, 1.0};
    const double y[] = {2.0, 3.0};
    // The divided difference is (3 - 2) / (1 - 1) = +inf, and the fit accepts it. At 0 the value
    // is 2 + inf * (0 - 1) = -inf; at 1 the product inf * 0 gives NaN.
    ASSERT_EQ(pelumbra_newton_fit(handle.get(), x, 2, y, 2), 0);
    EXPECT_EQ(eval_or_nan(handle.get(), 0.0), -inf);
    EXPECT_TRUE(std::isnan(eval_or_nan(handle.get(), 1.0)));
    // Non-finite results still count as success, so no message is left.
    EXPECT_EQ(last_error(), "");
}

TEST(CNewtonCalculus, ValuesInPlaceAndThroughTheCore) {
    Newton handle = fitted_newton();
    // 1 + t + t^2: slope 1 + 2t, curvature 2; area 11/6 over [0, 1].
    const double want_area = 11.0 / 6.0;
    // -7 is none of the results expected here, so an output that was never written is noticed.
    double slope = -7.0;
    ASSERT_EQ(pelumbra_newton_eval_derivative(handle.get(), 3.0, 1, &slope), 0);
    EXPECT_EQ(slope, 7.0);
    std::vector<double> qs{-1.0, 0.25, 0.5, 2.0, 3.0, -0.0, 1.5, 0.75, 9.0, nan, 4.0};
    // Runs past the degree, so that orders 3 to 5 are compared in batches too.
    for (int order = 0; order <= 5; ++order) {
        std::vector<double> in_place = qs;
        ASSERT_EQ(pelumbra_newton_eval_derivative_many(handle.get(), in_place.data(),
                                                       in_place.size(), order, in_place.data()),
                  0)
            << last_error();
        for (std::size_t i = 0; i < qs.size(); ++i) {
            double single = -7.0;
            ASSERT_EQ(pelumbra_newton_eval_derivative(handle.get(), qs[i], order, &single), 0);
            // Compares the bytes, so a NaN matches the same NaN and -0.0 does not pass for 0.0.
            EXPECT_EQ(std::memcmp(&single, &in_place[i], sizeof(double)), 0) << order << " " << i;
        }
    }
    double area = -7.0;
    double back = -7.0;
    ASSERT_EQ(pelumbra_newton_integrate(handle.get(), 0.0, 1.0, &area), 0);
    ASSERT_EQ(pelumbra_newton_integrate(handle.get(), 1.0, 0.0, &back), 0);
    // 1 + 1/2 + 1/3 = 11/6 has no exact double, so a relative error of about four rounding units
    // is allowed. The reversed integral below must still be the exact negative.
    EXPECT_NEAR(area, want_area, 4 * 2.3e-16 * std::fabs(want_area));
    EXPECT_EQ(back, -area);
}

}  // namespace
