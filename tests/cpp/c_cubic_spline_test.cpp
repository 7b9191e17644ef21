// What the cubic_spline family of the flat C interface does beyond the conventions every
// family keeps (c_face_conventions_test.cpp): its fit's checks, copies and values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

using Vec = std::vector<double>;
using test_kit::FitCase;
using test_kit::nan;
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
constexpr const char* too_few = "Cubic spline interpolation requires at least 2 data points";

using Spline = std::unique_ptr<pelumbra_cubic_spline, decltype(&pelumbra_cubic_spline_destroy)>;

// Creation is not checked here, so a null handle would first show up in the call that uses it.
Spline make_spline() {
    return Spline(pelumbra_cubic_spline_create(), &pelumbra_cubic_spline_destroy);
}

std::string last_error() { return test_kit::last_error(&pelumbra_cubic_spline_last_error); }

// A failed fit is recorded with the library's own message, but the handle is still returned and
// the test goes on.
Spline fitted_spline(const Vec& x, const Vec& y) {
    Spline handle = make_spline();
    EXPECT_EQ(pelumbra_cubic_spline_fit(handle.get(), x.data(), x.size(), y.data(), y.size()), 0)
        << last_error();
    return handle;
}

// The result starts as NaN, so if the eval fails and stores nothing, a later EXPECT_EQ on the
// returned value fails too, because NaN equals no number.
double eval_or_nan(pelumbra_cubic_spline* handle, double x) {
    double value = nan;
    EXPECT_EQ(pelumbra_cubic_spline_eval(handle, x, &value), 0) << last_error();
    return value;
}

// Uses a null handle to leave an error behind, so that an empty message after the next call shows
// that this call cleared it.
void set_failure() {
    double value = 0.0;
    ASSERT_EQ(pelumbra_cubic_spline_eval(nullptr, 0.0, &value), -1);
}

const double three[] = {0.0, 1.0, 2.0};
const double one[] = {0.0};
const double repeated[] = {0.0, 1.0, 1.0};
// The values are also out of order, but the expected message is the one about NaN, so that check
// has to win over the one for increasing x.
const double with_nan[] = {2.0, nan, 0.0};

// Gathers the C functions of this family for the shared failed-fit check. The good fit passes
// through 0, 1 and 4 at x = 0, 1 and 2, which is x^2, and the pair 3 and 9 lies on the same curve
// beyond the last knot.
const test_kit::FitFamily<pelumbra_cubic_spline> cubic_spline_fit{
    &pelumbra_cubic_spline_create,
    &pelumbra_cubic_spline_destroy,
    [](pelumbra_cubic_spline* h, const FitCase& c) {
        // The lengths are passed on as given, even when they exceed the real arrays, as the cases
        // with size_max require.
        return pelumbra_cubic_spline_fit(h, c.x, c.x_len, c.y, c.y_len);
    },
    &pelumbra_cubic_spline_eval,
    [](pelumbra_cubic_spline* h) {
        const double x[] = {0.0, 1.0, 2.0};
        const double y[] = {0.0, 1.0, 4.0};
        return pelumbra_cubic_spline_fit(h, x, 3, y, 3);
    },
    {{3.0, 9.0}},
    not_fitted,
};

class CCubicSplineFitFailure : public testing::TestWithParam<FitCase> {};

TEST_P(CCubicSplineFitFailure, ReportsTheFirstFailedCheckAndKeepsTheHandle) {
    test_kit::expect_failed_fit(cubic_spline_fit, GetParam());
}

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

// Several cases break more than one rule to fix the order of the checks: handle, then pointers,
// then equal lengths, then size. In NullXBeforeLengths the lengths 0 and 1 differ, yet the pointer
// message is expected. TooLarge passes size_max for arrays of three elements, so the refusal must
// come before any element is read.
INSTANTIATE_TEST_SUITE_P(
    Checks, CCubicSplineFitFailure,
    testing::Values(
        FitCase{"NullHandleFirst", true, nullptr, 3, nullptr, 2, "cubic_spline handle is null"},
        FitCase{"NullXBeforeLengths", false, nullptr, 0, three, 1,
                "x_ptr and y_ptr must be non-null"},
        FitCase{"NullY", false, three, 3, nullptr, 3, "x_ptr and y_ptr must be non-null"},
        FitCase{"LengthsDiffer", false, three, 1, three, 2, "x and y must have the same length"},
        FitCase{"LengthsDifferBeforeSize", false, three, size_max, three, 3,
                "x and y must have the same length"},
        // The point count takes the place of the emptiness check.
        FitCase{"Empty", false, three, 0, three, 0, too_few},
        FitCase{"OnePoint", false, one, 1, one, 1, too_few},
        FitCase{"TooLarge", false, three, size_max, three, size_max,
                "x and y are too large to copy"},
        FitCase{"RepeatedX", false, repeated, 3, three, 3, "x values must be strictly increasing"},
        FitCase{"NaNInX", false, with_nan, 3, three, 3, "x values must not contain NaN"}),
    test_kit::CaseName());

TEST(CCubicSpline, SuccessClearsTheLastErrorAndCopiesTheArrays) {
    Vec x{0.0, 1.0, 2.0, 3.0};
    Vec y{0.0, 1.0, 8.0, 27.0};
    set_failure();
    Spline handle = make_spline();
    EXPECT_EQ(last_error(), "");
    set_failure();
    ASSERT_EQ(pelumbra_cubic_spline_fit(handle.get(), x.data(), 4, y.data(), 4), 0);
    EXPECT_EQ(last_error(), "");
    // Overwriting the caller's arrays after the fit shows whether the handle still depends on
    // them. The four points lie on x^3, so at x = 5, beyond the last knot at 3, the result must
    // still be exactly 125.
    x.assign(4, 100.0);
    y.assign(4, -1.0);
    set_failure();
    EXPECT_EQ(eval_or_nan(handle.get(), 5.0), 125.0);
    EXPECT_EQ(last_error(), "");
    pelumbra_cubic_spline_destroy(nullptr);
}

// eval_many equals eval point for point, bit for bit, with a separate output and in place,
// on sorted and unsorted batches over uniform and non-uniform knots.
TEST(CCubicSpline, EvalManyEqualsEvalInPlaceOrNot) {
    // A fixed seed gives the same sequence of random numbers on each run, so a failure can be
    // repeated.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (bool uniform : {false, true}) {
        Vec x(300), y(300);
        double at = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Uniform knots are 0.5 apart, from 0 to 149.5. Otherwise each step adds at least 0.05
            // to the running position, which keeps x strictly increasing as fit requires.
            x[i] = uniform ? 0.5 * static_cast<double>(i) : (at += 0.05 + unit(rng));
            y[i] = unit(rng);
        }
        Spline handle = fitted_spline(x, y);
        for (bool sorted : {false, true}) {
            Vec q(5000);
            for (double& v : q)
                v = x.front() - 2.0 + unit(rng) * (x.back() - x.front() + 4.0);
            // Places all 300 knots in slots 100 to 399, so the batch also holds points that fall
            // exactly on a knot. The other points reach up to 2 beyond either end. This has to
            // come before the sort, or the sorted batch would no longer be in order.
            std::copy(x.begin(), x.end(), q.begin() + 100);
            if (sorted)
                std::sort(q.begin(), q.end());
            Vec want(q.size());
            for (std::size_t j = 0; j < q.size(); ++j)
                want[j] = eval_or_nan(handle.get(), q[j]);
            Vec out(q.size());
            ASSERT_EQ(pelumbra_cubic_spline_eval_many(handle.get(), q.data(), q.size(), out.data()),
                      0);
            // The copy serves as both input and output; q stays unchanged for the comparisons.
            Vec in_place = q;
            ASSERT_EQ(pelumbra_cubic_spline_eval_many(handle.get(), in_place.data(),
                                                      in_place.size(), in_place.data()),
                      0);
            for (std::size_t j = 0; j < q.size(); ++j) {
                // The bit patterns are compared, so even a difference in the last place or in the
                // sign of zero fails. ASSERT stops at the first mismatch instead of reporting up
                // to 5000 of them.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(out[j]),
                          std::bit_cast<std::uint64_t>(want[j]))
                    << j;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(in_place[j]),
                          std::bit_cast<std::uint64_t>(want[j]))
                    << j;
            }
            // At a knot the spline must return the given y exactly, with no rounding error. The
            // loop runs over knots 0 to 298 and leaves out the last one.
            for (std::size_t i = 0; i + 1 < x.size(); ++i) {
                EXPECT_EQ(eval_or_nan(handle.get(), x[i]), y[i]);
            }
        }
    }
}

}  // namespace
