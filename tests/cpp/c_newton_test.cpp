// The newton family of the flat C interface as a C caller sees it: only the public
// header, status codes and the per-thread last-error slot.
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

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();
constexpr std::size_t two_to_60 = std::size_t{1} << 60;

using Newton = std::unique_ptr<pelumbra_newton, decltype(&pelumbra_newton_destroy)>;

Newton make_newton() {
    return Newton(pelumbra_newton_create(), &pelumbra_newton_destroy);
}

std::string last_error() {
    const int size = pelumbra_newton_last_error(nullptr, 0);
    std::string buffer(static_cast<std::size_t>(size), '#');
    EXPECT_EQ(pelumbra_newton_last_error(buffer.data(), buffer.size()), size);
    buffer.pop_back();
    return buffer;
}

// y = 1 + t + t^2 through three points: 13 at 3.
Newton fitted_newton() {
    Newton handle = make_newton();
    const double x[] = {0.0, 1.0, 2.0};
    const double y[] = {1.0, 3.0, 7.0};
    EXPECT_EQ(pelumbra_newton_fit(handle.get(), x, 3, y, 3), 0) << last_error();
    return handle;
}

double eval_or_nan(pelumbra_newton* handle, double x) {
    double value = nan;
    EXPECT_EQ(pelumbra_newton_eval(handle, x, &value), 0) << last_error();
    return value;
}

struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

const double three[] = {0.0, 1.0, 2.0};

struct FitCase {
    const char* name;
    bool null_handle;
    const double* x;
    std::size_t x_len;
    const double* y;
    std::size_t y_len;
    const char* message;
};

void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class CNewtonFitFailure : public testing::TestWithParam<FitCase> {};

TEST_P(CNewtonFitFailure, ReportsTheFirstFailedCheckAndKeepsTheHandle) {
    const FitCase& c = GetParam();
    if (c.null_handle) {
        EXPECT_EQ(pelumbra_newton_fit(nullptr, c.x, c.x_len, c.y, c.y_len), -1);
        EXPECT_EQ(last_error(), c.message);
        return;
    }
    Newton unfitted = make_newton();
    EXPECT_EQ(pelumbra_newton_fit(unfitted.get(), c.x, c.x_len, c.y, c.y_len), -1);
    EXPECT_EQ(last_error(), c.message);
    double value = -1.0;
    EXPECT_EQ(pelumbra_newton_eval(unfitted.get(), 0.5, &value), -1);
    EXPECT_EQ(last_error(), not_fitted);

    Newton fitted = fitted_newton();
    EXPECT_EQ(pelumbra_newton_fit(fitted.get(), c.x, c.x_len, c.y, c.y_len), -1);
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(eval_or_nan(fitted.get(), 3.0), 13.0);
}

// Lengths far beyond the arrays point at real memory: a fit that read or copied before
// checking would fault, or be caught by AddressSanitizer.
INSTANTIATE_TEST_SUITE_P(
    Checks, CNewtonFitFailure,
    testing::Values(
        FitCase{"NullHandleFirst", true, nullptr, 3, nullptr, 2, "newton handle is null"},
        FitCase{"NullXBeforeLengths", false, nullptr, 0, three, 2, "x_ptr and y_ptr must be non-null"},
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
    CaseName());

TEST(CNewtonFit, UnallocatableCopyReportsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a failed operator new aborts under AddressSanitizer";
#endif
    const std::size_t len = std::size_t{1} << 58;
    Newton handle = fitted_newton();
    EXPECT_EQ(pelumbra_newton_fit(handle.get(), three, len, three, len), -1);
    EXPECT_EQ(last_error(), "out of memory");
    EXPECT_EQ(eval_or_nan(handle.get(), 3.0), 13.0);
}

TEST(CNewtonFit, FitsTheCallersPointsAndClearsTheLastError) {
    Newton handle = make_newton();
    pelumbra_newton_eval(nullptr, 0.0, nullptr);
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
    ASSERT_EQ(pelumbra_newton_fit(handle.get(), x, 2, y, 2), 0);
    EXPECT_EQ(eval_or_nan(handle.get(), 0.0), -inf);
    EXPECT_TRUE(std::isnan(eval_or_nan(handle.get(), 1.0)));
    EXPECT_EQ(last_error(), "");
}

enum class HandleState { null, unfitted, fitted };

Newton handle_in(HandleState state) {
    switch (state) {
        case HandleState::null:
            return Newton(nullptr, &pelumbra_newton_destroy);
        case HandleState::unfitted:
            return make_newton();
        case HandleState::fitted:
            break;
    }
    return fitted_newton();
}

struct EvalCase {
    const char* name;
    HandleState state;
    bool null_out;
    const char* message;
};

void PrintTo(const EvalCase& c, std::ostream* os) {
    *os << c.name;
}

class CNewtonEvalFailure : public testing::TestWithParam<EvalCase> {};

TEST_P(CNewtonEvalFailure, ReportsTheFirstFailedCheckAndWritesNothing) {
    const EvalCase& c = GetParam();
    Newton handle = handle_in(c.state);
    double value = -7.0;
    EXPECT_EQ(pelumbra_newton_eval(handle.get(), 0.5, c.null_out ? nullptr : &value), -1);
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(value, -7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CNewtonEvalFailure,
    testing::Values(EvalCase{"NullHandleBeforeNullOut", HandleState::null, true, "newton handle is null"},
                    EvalCase{"NullOutBeforeFitted", HandleState::unfitted, true, "out_value must be non-null"},
                    EvalCase{"NotFitted", HandleState::unfitted, false, not_fitted}),
    CaseName());

struct EvalManyCase {
    const char* name;
    HandleState state;
    bool null_x;
    bool null_out;
    std::size_t len;
    const char* message;  // nullptr: the call succeeds
};

void PrintTo(const EvalManyCase& c, std::ostream* os) {
    *os << c.name;
}

class CNewtonEvalMany : public testing::TestWithParam<EvalManyCase> {};

TEST_P(CNewtonEvalMany, FollowsTheCheckOrder) {
    const EvalManyCase& c = GetParam();
    Newton handle = handle_in(c.state);
    const double x[] = {0.5, 3.0};
    double out[2] = {-7.0, -7.0};
    const int status = pelumbra_newton_eval_many(handle.get(), c.null_x ? nullptr : x, c.len,
                                                 c.null_out ? nullptr : out);
    if (c.message == nullptr) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(last_error(), "");
    } else {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(last_error(), c.message);
    }
    if (c.message == nullptr && c.len == 2) {
        EXPECT_EQ(out[0], 1.75);
        EXPECT_EQ(out[1], 13.0);
    } else {
        EXPECT_EQ(out[0], -7.0);
        EXPECT_EQ(out[1], -7.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CNewtonEvalMany,
    testing::Values(
        EvalManyCase{"NullHandleFirst", HandleState::null, true, true, 2, "newton handle is null"},
        EvalManyCase{"NullXBeforeEmpty", HandleState::unfitted, true, false, 0,
                     "x_ptr and out_ptr must be non-null"},
        EvalManyCase{"NullOut", HandleState::fitted, false, true, 2, "x_ptr and out_ptr must be non-null"},
        EvalManyCase{"EmptyNeedsNoFit", HandleState::unfitted, false, false, 0, nullptr},
        EvalManyCase{"NotFitted", HandleState::unfitted, false, false, 1, not_fitted},
        EvalManyCase{"SizeMaxElements", HandleState::fitted, false, false, size_max,
                     "len is too large for an array of doubles"},
        EvalManyCase{"Fitted", HandleState::fitted, false, false, 2, nullptr}),
    CaseName());

TEST(CNewtonEvalMany, AgreesWithEvalPointByPoint) {
    Newton handle = make_newton();
    std::vector<double> x, y;
    for (int i = 0; i < 12; ++i) {
        x.push_back(std::cos(0.3 * i));
        y.push_back(std::sin(1.7 * i));
    }
    ASSERT_EQ(pelumbra_newton_fit(handle.get(), x.data(), x.size(), y.data(), y.size()), 0);
    std::vector<double> qs;
    for (int i = 0; i < 37; ++i) {
        qs.push_back(-1.2 + 0.07 * i);
    }
    std::vector<double> out(qs.size());
    ASSERT_EQ(pelumbra_newton_eval_many(handle.get(), qs.data(), qs.size(), out.data()), 0);
    for (std::size_t i = 0; i < qs.size(); ++i) {
        EXPECT_EQ(out[i], eval_or_nan(handle.get(), qs[i])) << i;
    }
}

TEST(CNewtonDestroy, IgnoresNullAndLeavesTheLastError) {
    Newton fitted = fitted_newton();
    pelumbra_newton* unfitted = pelumbra_newton_create();
    pelumbra_newton_eval(nullptr, 0.0, nullptr);
    pelumbra_newton_destroy(nullptr);
    pelumbra_newton_destroy(unfitted);
    pelumbra_newton_destroy(fitted.release());
    EXPECT_EQ(last_error(), "newton handle is null");
}

// ---- derivatives and integrals --------------------------------------------------------------

enum class Calculus { derivative, derivative_many, integrate };

struct CalculusCase {
    const char* name;
    Calculus op;
    HandleState state;
    bool null_pointer;  // out_value, or x_ptr for the batch
    int order;
    std::size_t len;
    const char* message;  // nullptr: the call succeeds
};

void PrintTo(const CalculusCase& c, std::ostream* os) {
    *os << c.name;
}

class CNewtonCalculus : public testing::TestWithParam<CalculusCase> {};

// The eval and eval_many conventions: handle, pointers, order, then an empty batch before
// any fit, then the core; a failure writes nothing.
TEST_P(CNewtonCalculus, FollowsTheEvaluationChecks) {
    const CalculusCase& c = GetParam();
    Newton handle = handle_in(c.state);
    const double x[] = {0.5, 2.0};
    double out[2] = {-7.0, -7.0};
    int status = 0;
    switch (c.op) {
        case Calculus::derivative:
            status = pelumbra_newton_eval_derivative(handle.get(), 0.5, c.order, c.null_pointer ? nullptr : out);
            break;
        case Calculus::derivative_many:
            status = pelumbra_newton_eval_derivative_many(handle.get(), c.null_pointer ? nullptr : x, c.len, c.order, out);
            break;
        case Calculus::integrate:
            status = pelumbra_newton_integrate(handle.get(), 0.0, 1.0, c.null_pointer ? nullptr : out);
            break;
    }
    if (c.message == nullptr) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(last_error(), "");
    } else {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(out[0], -7.0);
        EXPECT_EQ(out[1], -7.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CNewtonCalculus,
    testing::Values(
        CalculusCase{"DerivativeNullHandleFirst", Calculus::derivative, HandleState::null, true, -1, 1, "newton handle is null"},
        CalculusCase{"DerivativeNullOutBeforeOrder", Calculus::derivative, HandleState::fitted, true, -1, 1,
                     "out_value must be non-null"},
        CalculusCase{"DerivativeNegativeOrderBeforeFit", Calculus::derivative, HandleState::unfitted, false, -1, 1,
                     "order must be non-negative"},
        CalculusCase{"DerivativeNotFitted", Calculus::derivative, HandleState::unfitted, false, 0, 1, not_fitted},
        CalculusCase{"DerivativeFitted", Calculus::derivative, HandleState::fitted, false, 2, 1, nullptr},
        CalculusCase{"ManyNullHandleFirst", Calculus::derivative_many, HandleState::null, true, -1, 2, "newton handle is null"},
        CalculusCase{"ManyNullX", Calculus::derivative_many, HandleState::fitted, true, 1, 2,
                     "x_ptr and out_ptr must be non-null"},
        CalculusCase{"ManyNegativeOrder", Calculus::derivative_many, HandleState::fitted, false, -2, 2,
                     "order must be non-negative"},
        CalculusCase{"ManyEmptyNeedsNoFit", Calculus::derivative_many, HandleState::unfitted, false, 1, 0, nullptr},
        CalculusCase{"ManyNotFitted", Calculus::derivative_many, HandleState::unfitted, false, 1, 2, not_fitted},
        CalculusCase{"ManySizeMaxElements", Calculus::derivative_many, HandleState::fitted, false, 1, size_max,
                     "len is too large for an array of doubles"},
        CalculusCase{"IntegrateNullHandleFirst", Calculus::integrate, HandleState::null, true, 0, 0, "newton handle is null"},
        CalculusCase{"IntegrateNullOut", Calculus::integrate, HandleState::fitted, true, 0, 0, "out_value must be non-null"},
        CalculusCase{"IntegrateNotFitted", Calculus::integrate, HandleState::unfitted, false, 0, 0, not_fitted},
        CalculusCase{"IntegrateFitted", Calculus::integrate, HandleState::fitted, false, 0, 0, nullptr}),
    CaseName());

TEST(CNewtonCalculus, ValuesInPlaceAndThroughTheCore) {
    Newton handle = fitted_newton();
    // 1 + t + t^2: slope 1 + 2t, curvature 2; area 11/6 over [0, 1].
    const double want_area = 11.0 / 6.0;
    double slope = -7.0;
    ASSERT_EQ(pelumbra_newton_eval_derivative(handle.get(), 3.0, 1, &slope), 0);
    EXPECT_EQ(slope, 7.0);
    std::vector<double> qs{-1.0, 0.25, 0.5, 2.0, 3.0, -0.0, 1.5, 0.75, 9.0, nan, 4.0};
    for (int order = 0; order <= 5; ++order) {
        std::vector<double> in_place = qs;
        ASSERT_EQ(pelumbra_newton_eval_derivative_many(handle.get(), in_place.data(), in_place.size(), order,
                                                   in_place.data()),
                  0)
            << last_error();
        for (std::size_t i = 0; i < qs.size(); ++i) {
            double single = -7.0;
            ASSERT_EQ(pelumbra_newton_eval_derivative(handle.get(), qs[i], order, &single), 0);
            EXPECT_EQ(std::memcmp(&single, &in_place[i], sizeof(double)), 0) << order << " " << i;
        }
    }
    double area = -7.0;
    double back = -7.0;
    ASSERT_EQ(pelumbra_newton_integrate(handle.get(), 0.0, 1.0, &area), 0);
    ASSERT_EQ(pelumbra_newton_integrate(handle.get(), 1.0, 0.0, &back), 0);
    EXPECT_NEAR(area, want_area, 4 * 2.3e-16 * std::fabs(want_area));
    EXPECT_EQ(back, -area);
}

}  // namespace
