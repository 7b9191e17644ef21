// What the hermite family of the flat C interface does beyond the conventions every family
// keeps (c_face_conventions_test.cpp): its fit's checks and memory failures, and its values.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

using test_kit::nan;
using test_kit::size_max;
// Exercises the hermite fit with small models whose values can be worked out by hand. A table of
// bad calls is run through a FitFamily description, memory failures are provoked both by an
// impossible length and in a child process with a capped address space, and the remaining tests
// check values, slopes and areas. fitted_hermite() supplies the model for the memory tests, where
// the value -4 at 2 shows that a failed fit left it in place.
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y, dy) first.";

using Hermite = std::unique_ptr<pelumbra_hermite, decltype(&pelumbra_hermite_destroy)>;

// A function pointer deleter has no usable default, so it is passed each time.
Hermite make_hermite() { return Hermite(pelumbra_hermite_create(), &pelumbra_hermite_destroy); }

std::string last_error() { return test_kit::last_error(&pelumbra_hermite_last_error); }

// 3t^2 - 2t^3: flat at 0 and 1, -4 at 2.
Hermite fitted_hermite() {
    Hermite handle = make_hermite();
    const double x[] = {0.0, 1.0};
    const double y[] = {0.0, 1.0};
    const double dy[] = {0.0, 0.0};
    EXPECT_EQ(pelumbra_hermite_fit(handle.get(), x, 2, y, 2, dy, 2), 0) << last_error();
    return handle;
}

// The value starts as NaN, which equals no number, so a failed call that writes nothing cannot
// satisfy a caller's comparison.
double eval_or_nan(pelumbra_hermite* handle, double x) {
    double value = nan;
    EXPECT_EQ(pelumbra_hermite_eval(handle, x, &value), 0) << last_error();
    return value;
}

// Serves as x, y and dy alike. Several rows claim far more than its three elements, so those calls
// must fail before the data is read.
const double three[] = {0.0, 1.0, 2.0};

// The members are positional. The second lambda fits the same model as fitted_hermite(), and the
// pair holds a query with its value: 3 * 4 - 2 * 8 = -4.
const test_kit::FitFamily<pelumbra_hermite> hermite_fit{
    &pelumbra_hermite_create,
    &pelumbra_hermite_destroy,
    [](pelumbra_hermite* h, const FitCase& c) {
        return pelumbra_hermite_fit(h, c.x, c.x_len, c.y, c.y_len, c.dy, c.dy_len);
    },
    &pelumbra_hermite_eval,
    [](pelumbra_hermite* h) {
        const double x[] = {0.0, 1.0};
        const double y[] = {0.0, 1.0};
        const double dy[] = {0.0, 0.0};
        return pelumbra_hermite_fit(h, x, 2, y, 2, dy, 2);
    },
    {{2.0, -4.0}},
    not_fitted,
};

class CHermiteFitFailure : public testing::TestWithParam<FitCase> {};

TEST_P(CHermiteFitFailure, ReportsTheFirstFailedCheckAndKeepsTheHandle) {
    test_kit::expect_failed_fit(hermite_fit, GetParam());
}

// In each row dy and its length come last, after the message. The rows fix the order of the
// checks: handle, null pointers, unequal lengths, empty, too large. NullXBeforeLengths, for
// example, has lengths 0, 2 and 1 but must still report the pointer.
INSTANTIATE_TEST_SUITE_P(
    Checks, CHermiteFitFailure,
    testing::Values(FitCase{"NullHandleFirst", true, nullptr, 3, nullptr, 2,
                            "hermite handle is null", nullptr, 1},
                    FitCase{"NullXBeforeLengths", false, nullptr, 0, three, 2,
                            "x_ptr, y_ptr, and dy_ptr must be non-null", three, 1},
                    FitCase{"NullY", false, three, 3, nullptr, 3,
                            "x_ptr, y_ptr, and dy_ptr must be non-null", three, 3},
                    FitCase{"NullDy", false, three, 3, three, 3,
                            "x_ptr, y_ptr, and dy_ptr must be non-null", nullptr, 3},
                    FitCase{"YLengthDiffers", false, three, 3, three, 2,
                            "x, y, and dy must all have the same length", three, 3},
                    FitCase{"DyLengthDiffers", false, three, 3, three, 3,
                            "x, y, and dy must all have the same length", three, 2},
                    FitCase{"LengthsDifferBeforeEmpty", false, three, 0, three, 0,
                            "x, y, and dy must all have the same length", three, 1},
                    FitCase{"LengthsDifferBeforeSize", false, three, size_max, three, size_max,
                            "x, y, and dy must all have the same length", three, 3},
                    FitCase{"Empty", false, three, 0, three, 0, "x, y, and dy cannot be empty",
                            three, 0},
                    FitCase{"SizeMaxElements", false, three, size_max, three, size_max,
                            "x, y, and dy are too large to copy", three, size_max}),
    test_kit::CaseName());

TEST(CHermiteFit, UnallocatableCopyReportsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a failed operator new aborts under AddressSanitizer";
#endif
    // 2^58 doubles are 2^61 bytes: small enough to pass the size check, yet more than a 64-bit
    // process can map, so the allocation itself fails. It must do so before copying, as the array
    // has three elements.
    const std::size_t len = std::size_t{1} << 58;
    Hermite handle = fitted_hermite();
    EXPECT_EQ(pelumbra_hermite_fit(handle.get(), three, len, three, len, three, len), -1);
    EXPECT_EQ(last_error(), "out of memory");
    EXPECT_EQ(eval_or_nan(handle.get(), 2.0), -4.0);
}

std::size_t address_space() {
    // The first number in statm is the total program size in pages, hence the product with the
    // page size: 25000 pages of 4096 bytes are 102400000 bytes.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        // This runs in the child, where an exit code other than 0 makes the death test fail.
        std::_Exit(2);
    }
    std::fclose(statm);
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Run in a child process: the address space is capped so that the three copies of 8 MiB
// fit but the fit's own 16 MiB arrays do not. Exit code 0: -1 and "out of memory", and
// the handle still answers with its previous model.
int fit_under_memory_cap() {
    Hermite handle = fitted_hermite();
    const std::size_t n = std::size_t{1} << 20;
    // Allocated before the address space is measured, so these 8 MiB do not use up the allowance
    // added to the cap.
    std::vector<double> data(n, 1.0);
    // Should the cap fail to bite, the quadratic fit of a million points would run for
    // hours: a CPU limit ends the child instead, and the test fails.
    rlimit cpu{};
    getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = 20;
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) {
        return 3;
    }
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // The allowance is 24 MiB for the three copies plus 4 MiB of slack. Once the copies are made,
    // a 16 MiB array no longer fits.
    limit.rlim_cur = address_space() + 3 * n * sizeof(double) + (std::size_t{4} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        return 3;
    }
    // Codes 4, 5 and 6 tell apart a wrong result, a wrong message and a changed model.
    if (pelumbra_hermite_fit(handle.get(), data.data(), n, data.data(), n, data.data(), n) != -1) {
        return 4;
    }
    // A stack buffer avoids allocating a string while memory is capped; the expected text needs 14
    // bytes with its terminator.
    char message[32] = {};
    pelumbra_hermite_last_error(message, sizeof message);
    if (std::strcmp(message, "out of memory") != 0) {
        return 5;
    }
    double value = 0.0;
    if (pelumbra_hermite_eval(handle.get(), 2.0, &value) != 0 || value != -4.0) {
        return 6;
    }
    return 0;
}

TEST(CHermiteFitDeathTest, RunningOutOfMemoryInTheFitKeepsThePreviousModel) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space beyond any useful limit";
#endif
    // The limits are set in the child that EXPECT_EXIT starts, so the other tests keep theirs. A
    // child killed by the CPU limit has no exit code 0 and fails here.
    EXPECT_EXIT(std::_Exit(fit_under_memory_cap()), ::testing::ExitedWithCode(0), "");
}

TEST(CHermiteFit, FitsTheCallersDataAndClearsTheLastError) {
    Hermite handle = make_hermite();
    // The null handle makes this call fail on purpose, leaving a message for the fit to clear.
    pelumbra_hermite_eval(nullptr, 0.0, nullptr);
    std::vector<double> x = {0.0, 1.0, 2.0};
    std::vector<double> y = {1.0, 3.0, 7.0};
    std::vector<double> dy = {1.0, 3.0, 5.0};
    ASSERT_EQ(pelumbra_hermite_fit(handle.get(), x.data(), 3, y.data(), 3, dy.data(), 3), 0);
    EXPECT_EQ(pelumbra_last_error(nullptr, 0), 1);
    // Same-sized assigns reuse the vectors' storage, so a model that had kept pointers to x or dy
    // would now see the new numbers.
    x.assign({9.0, 9.0, 9.0});
    dy.assign({0.0, 0.0, 0.0});
    // The data is x^2 + x + 1 with slope 2x + 1, so 3 gives 9 + 3 + 1 = 13 and 0.5 gives 0.25 +
    // 0.5 + 1 = 1.75.
    EXPECT_EQ(eval_or_nan(handle.get(), 3.0), 13.0);
    EXPECT_EQ(eval_or_nan(handle.get(), 0.5), 1.75);
}

TEST(CHermiteFit, RepeatedNodeSucceedsWithNonFiniteValues) {
    Hermite handle = make_hermite();
    // Two nodes at 1 carry different y, 1 and 2, so a difference quotient between them divides by
    // zero. The fit still returns 0 and the trouble shows only in the values.
    const double x[] = {0.0, 1.0, 1.0};
    ASSERT_EQ(pelumbra_hermite_fit(handle.get(), x, 3, three, 3, three, 3), 0);
    EXPECT_FALSE(std::isfinite(eval_or_nan(handle.get(), 0.5)));
}

TEST(CHermiteCalculus, ValuesInPlaceAndThroughTheCore) {
    Hermite handle = fitted_hermite();
    // 3t^2 - 2t^3: slope 6t - 6t^2; area 1/2 over [0, 1].
    const double want_area = 0.5;
    double slope = -7.0;
    ASSERT_EQ(pelumbra_hermite_eval_derivative(handle.get(), 0.5, 1, &slope), 0);
    EXPECT_EQ(slope, 1.5);
    // Unsorted, partly outside [0, 1], and with a -0.0 and a NaN. The model is a cubic, so orders
    // 4 and 5 go past its last nonzero derivative.
    std::vector<double> qs{-1.0, 0.25, 0.5, 2.0, 3.0, -0.0, 1.5, 0.75, 9.0, nan, 4.0};
    for (int order = 0; order <= 5; ++order) {
        std::vector<double> in_place = qs;
        ASSERT_EQ(pelumbra_hermite_eval_derivative_many(handle.get(), in_place.data(),
                                                        in_place.size(), order, in_place.data()),
                  0)
            << last_error();
        for (std::size_t i = 0; i < qs.size(); ++i) {
            double single = -7.0;
            ASSERT_EQ(pelumbra_hermite_eval_derivative(handle.get(), qs[i], order, &single), 0);
            // Comparing bytes lets a NaN match itself and tells -0.0 from 0.0.
            EXPECT_EQ(std::memcmp(&single, &in_place[i], sizeof(double)), 0) << order << " " << i;
        }
    }
    double area = -7.0;
    double back = -7.0;
    ASSERT_EQ(pelumbra_hermite_integrate(handle.get(), 0.0, 1.0, &area), 0);
    ASSERT_EQ(pelumbra_hermite_integrate(handle.get(), 1.0, 0.0, &back), 0);
    // The antiderivative t^3 - t^4 / 2 gives 1/2 at 1. The tolerance comes to 4.6e-16, while the
    // reversed integral below must match exactly.
    EXPECT_NEAR(area, want_area, 4 * 2.3e-16 * std::fabs(want_area));
    EXPECT_EQ(back, -area);
}

}  // namespace
