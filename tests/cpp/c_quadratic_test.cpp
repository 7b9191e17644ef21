// What the quadratic family of the flat C interface does beyond the conventions every family
// keeps (c_face_conventions_test.cpp): its fit's checks, its values and its batch strategies.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

using Vec = std::vector<double>;
// Serves both as a bad node in the fit cases and as the starting value in eval.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
constexpr const char* too_few = "Quadratic interpolation requires at least 3 data points";
constexpr const char* handle_null = "quadratic handle is null";

using Quadratic = std::unique_ptr<pelumbra_quadratic, decltype(&pelumbra_quadratic_destroy)>;

// The handle is owned from the start. If create returned null the owner would be empty and its
// deleter would not run, which is why the first test checks for null.
Quadratic make_quadratic() {
    return Quadratic(pelumbra_quadratic_create(), &pelumbra_quadratic_destroy);
}

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed fit
// the caller still gets the handle, and its later evaluations report the trouble.
Quadratic fitted_quadratic(const Vec& x, const Vec& y) {
    Quadratic handle = make_quadratic();
    EXPECT_EQ(pelumbra_quadratic_fit(handle.get(), x.data(), x.size(), y.data(), y.size()), 0);
    return handle;
}

// Reads through the family's own accessor instead of the kit's default one.
std::string last_error() { return test_kit::last_error(&pelumbra_quadratic_last_error); }

using test_kit::expect_same_bits;

// Starting from NaN means that a failed call which writes nothing returns a value equal to no
// expected number.
double eval(pelumbra_quadratic* handle, double q) {
    double value = nan;
    EXPECT_EQ(pelumbra_quadratic_eval(handle, q, &value), 0) << last_error();
    return value;
}

TEST(CQuadratic, FitsEvaluatesAndClearsTheLastError) {
    Quadratic handle = make_quadratic();
    ASSERT_NE(handle, nullptr);
    const Vec x{0.0, 1.0, 2.0}, y{1.0, 3.0, 7.0};
    // Fails on purpose, so that the empty message after the good fit shows that success cleared
    // it.
    ASSERT_EQ(pelumbra_quadratic_fit(nullptr, x.data(), 3, y.data(), 3), -1);
    ASSERT_EQ(pelumbra_quadratic_fit(handle.get(), x.data(), 3, y.data(), 3), 0);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(eval(handle.get(), 3.0), 13.0);  // extrapolated: 1 + x + x^2
    // Unsorted, with points beyond both ends. The parabola gives 1 + 0.5 + 0.25 = 1.75 at 0.5 and
    // 1 - 1 + 1 = 1 at -1.
    const Vec qs{3.0, 0.5, -1.0};
    Vec out(3, -1.0);
    ASSERT_EQ(pelumbra_quadratic_eval(nullptr, 0.0, out.data()), -1);
    ASSERT_EQ(pelumbra_quadratic_eval_many(handle.get(), qs.data(), 3, out.data()), 0);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(out, (Vec{13.0, 1.75, 1.0}));
}

// One bad call to fit. A null flag replaces only the pointer; the length passed is still that of
// the vector, so a row can combine a null pointer with mismatched lengths.
struct FitCase {
    const char* name;
    bool null_handle;
    bool null_x;
    bool null_y;
    Vec x;
    Vec y;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class CQuadraticFit : public testing::TestWithParam<FitCase> {};

// Each case fails exactly one check and every check before it in the order handle,
// pointers, lengths, count, then the core; the fit in place survives.
TEST_P(CQuadraticFit, FailsWithTheFirstFailingChecksMessage) {
    const FitCase& c = GetParam();
    // A known good fit comes first, so that there is something for the failed one to damage.
    Quadratic handle = fitted_quadratic({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    const double dummy = 0.0;
    // data() of an empty vector may be null, which would trip the pointer check. The address of
    // dummy, passed with length 0, lets the empty row get as far as the count check.
    const double* x_ptr = c.null_x ? nullptr : (c.x.empty() ? &dummy : c.x.data());
    const double* y_ptr = c.null_y ? nullptr : (c.y.empty() ? &dummy : c.y.data());
    EXPECT_EQ(pelumbra_quadratic_fit(c.null_handle ? nullptr : handle.get(), x_ptr, c.x.size(),
                                     y_ptr, c.y.size()),
              -1);
    // Read before the evaluation below, which is itself a library call and may change the message.
    EXPECT_EQ(last_error(), c.message);
    // The first fit is 1 + x + x^2, so 3 must still give 1 + 3 + 9 = 13.
    EXPECT_EQ(eval(handle.get(), 3.0), 13.0);
}

// Several rows carry a later fault as well, to show which check wins: CountBeforeCore has two
// points, one of them NaN, and must report the count. The names become part of the test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Checks, CQuadraticFit,
    testing::Values(
        FitCase{"HandleFirst", true, true, true, {0.0}, {0.0, 1.0}, handle_null},
        FitCase{"NullX", false, true, false, {0.0}, {0.0, 1.0}, "x_ptr and y_ptr must be non-null"},
        FitCase{"NullY", false, false, true, {0.0}, {0.0, 1.0}, "x_ptr and y_ptr must be non-null"},
        FitCase{"LengthsWithoutCounts",
                false,
                false,
                false,
                {0.0, 1.0, 2.0},
                {0.0, 1.0},
                "x and y must have the same length"},
        FitCase{"LengthsBeforeCount",
                false,
                false,
                false,
                {0.0},
                {0.0, 1.0},
                "x and y must have the same length"},
        // The count check takes the place of the emptiness check.
        FitCase{"Empty", false, false, false, {}, {}, too_few},
        FitCase{"TwoPoints", false, false, false, {0.0, 1.0}, {0.0, 1.0}, too_few},
        FitCase{"CountBeforeCore", false, false, false, {1.0, nan}, {0.0, 1.0}, too_few},
        FitCase{"CoreNaN",
                false,
                false,
                false,
                {2.0, nan, 0.0},
                {0.0, 1.0, 2.0},
                "x values must not contain NaN"},
        FitCase{"CoreOrder",
                false,
                false,
                false,
                {0.0, 1.0, 1.0},
                {0.0, 1.0, 2.0},
                "x values must be strictly increasing"}),
    [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(CQuadratic, OversizedCountIsRefusedBeforeAnyCopy) {
    Quadratic handle = make_quadratic();
    const double x[3] = {0.0, 1.0, 2.0};
    // With a 64-bit size_t this is 2^62 - 1 elements, and eight bytes for each no longer fit in
    // size_t. The arrays really hold three doubles, so the refusal has to come before any element
    // is read.
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 4;
    EXPECT_EQ(pelumbra_quadratic_fit(handle.get(), x, huge, x, huge), -1);
    EXPECT_EQ(last_error(), "x and y are too large to copy");
    // A fitted handle leaves the length as the only fault of the batch call.
    Quadratic fitted = fitted_quadratic({0.0, 1.0, 2.0}, {1.0, 3.0, 7.0});
    double out[3];
    EXPECT_EQ(pelumbra_quadratic_eval_many(fitted.get(), x, huge, out), -1);
    EXPECT_EQ(last_error(), "len is too large for an array of doubles");
}

// With out_ptr == x_ptr a batch gives the results of a separate output, for batches long
// enough to span several blocks of the sorted walk, sorted or not.
TEST(CQuadratic, InPlaceBatchesEqualSeparateOutput) {
    // The fixed seed repeats the same nodes and queries on every run with a given standard
    // library.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (bool uniform : {true, false}) {
        Vec x(300), y(300);
        double t = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = t;
            // Steps are 0.5, or vary from 0.1 to about 1.1. Both are positive, which keeps the
            // nodes strictly increasing as fit demands. After the loop t lies one step past the
            // last node.
            t += uniform ? 0.5 : 0.1 + unit(rng);
            y[i] = unit(rng) * 4.0 - 2.0;
        }
        Quadratic handle = fitted_quadratic(x, y);
        Vec qs(5000);
        for (double& q : qs) {
            // Spreads the queries from -3 to t + 3, so some are extrapolated at either end. With
            // uniform steps t is 150: the nodes end at 149.5 and the queries near 153.
            q = -3.0 + unit(rng) * (t + 6.0);
        }
        Vec sorted_qs = qs;
        std::sort(sorted_qs.begin(), sorted_qs.end());
        for (const Vec& batch : {qs, sorted_qs}) {
            Vec separate(batch.size());
            ASSERT_EQ(pelumbra_quadratic_eval_many(handle.get(), batch.data(), batch.size(),
                                                   separate.data()),
                      0);
            // The batch is copied because the call overwrites it, while the single evaluations
            // below still need the original points.
            Vec in_place = batch;
            ASSERT_EQ(pelumbra_quadratic_eval_many(handle.get(), in_place.data(), in_place.size(),
                                                   in_place.data()),
                      0);
            expect_same_bits(in_place, separate);
            Vec single;
            for (double q : batch) {
                single.push_back(eval(handle.get(), q));
            }
            // Single evaluation is the reference: in_place already matched separate, so this ties
            // all three together.
            expect_same_bits(separate, single);
        }
    }
}

}  // namespace
