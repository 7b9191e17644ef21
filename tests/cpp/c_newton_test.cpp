// The newton family of the flat C interface as a C caller sees it: only the public
// header, status codes and the per-thread last-error slot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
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

}  // namespace
