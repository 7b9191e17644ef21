// What the lagrange family of the flat C interface does beyond the conventions every family
// keeps (c_face_conventions_test.cpp): its fit, add_point and update_y checks and values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

// The allocation hook of lagrange_core_test.cpp (same test program).
namespace lagrange_test_alloc {
// The memory test sets this to 0 just before the call under test and back to -1 right after it.
// Being thread-local, it leaves allocations on other threads alone.
extern thread_local long countdown;
// Tells whether the hook's operator new is the one in force; when it is not, the countdown has no
// effect and the test that needs it is skipped.
bool active();
}  // namespace lagrange_test_alloc

namespace {

using Vec = std::vector<double>;
// Start value for outputs: a call that returned 0 without writing would leave NaN, which fails
// EXPECT_EQ and EXPECT_NEAR against any number.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
constexpr const char* handle_null = "lagrange handle is null";
constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();
// With 8-byte doubles this is 2^63 bytes, one more than the largest 64-bit ptrdiff_t. The product
// does not wrap, whereas size_max * 8 does, so the two counts test different sides of the size
// check.
constexpr std::size_t two_to_60 = std::size_t{1} << 60;

using Lagrange = std::unique_ptr<pelumbra_lagrange, decltype(&pelumbra_lagrange_destroy)>;

std::string last_error() { return test_kit::last_error(&pelumbra_lagrange_last_error); }

// Plants a message so that a later success has something to clear. The ASSERT macros need a void
// function and, on failure, leave only this helper, not the test that called it.
void set_failure() {
    double value = 0.0;
    ASSERT_EQ(pelumbra_lagrange_eval(nullptr, 0.0, &value), -1);
    ASSERT_NE(last_error(), "");
}

// The deleter is a function pointer, so it has to be passed each time a handle is wrapped.
Lagrange make() { return Lagrange(pelumbra_lagrange_create(), &pelumbra_lagrange_destroy); }

// The base points lie on 1 + x + x^2, which gives the tests exact values to expect: 1, 3, 7 at the
// nodes and 13 at 3.
const Vec base_x = {0.0, 1.0, 2.0};
const Vec base_y = {1.0, 3.0, 7.0};
// Mixes the nodes themselves with points between them and points outside [0, 2], so that both
// exact node hits and the general formula are covered.
const Vec probes = {-0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0};

// Uses EXPECT, not ASSERT, because a function that returns a value cannot contain ASSERT. A failed
// fit is recorded and the handle is still returned.
Lagrange fitted(const Vec& x = base_x, const Vec& y = base_y) {
    Lagrange h = make();
    EXPECT_EQ(pelumbra_lagrange_fit(h.get(), x.data(), x.size(), y.data(), y.size()), 0)
        << last_error();
    return h;
}

// Evaluates one point at a time. A failed call is recorded and its NaN is still pushed, so the
// result keeps the length of ts. Each successful call also clears the last error, so read the
// message before calling this.
Vec values(pelumbra_lagrange* h, const Vec& ts) {
    Vec out;
    for (double t : ts) {
        double v = nan;
        EXPECT_EQ(pelumbra_lagrange_eval(h, t, &v), 0) << last_error();
        out.push_back(v);
    }
    return out;
}

using test_kit::expect_same_bits;

// ---- every failure of the family, in check order ----------------------------------------

enum class Start { null, unfitted, fitted };

// The call is a plain function pointer, so its lambda cannot capture anything; the arrays the
// cases use therefore live at namespace scope. The message is compared in full.
struct FailCase {
    const char* name;
    Start start;
    int (*call)(pelumbra_lagrange*);
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const double three[] = {0.0, 1.0, 2.0};
const double other_three[] = {5.0, 6.0, 8.0};
double out_buffer[4];

class CLagrangeFailure : public testing::TestWithParam<FailCase> {};

// Each failure returns -1 with its message and leaves the handle as it was: unfitted stays
// unfitted, fitted keeps its values.
TEST_P(CLagrangeFailure, ReportsAndChangesNothing) {
    const FailCase& c = GetParam();
    Lagrange h = c.start == Start::fitted ? fitted() : make();
    // For the null start, h still owns a real handle and destroys it; only the pointer given to
    // the call is null.
    pelumbra_lagrange* handle = c.start == Start::null ? nullptr : h.get();
    EXPECT_EQ(c.call(handle), -1);
    // Must come before the evaluations below, which replace the message.
    EXPECT_EQ(last_error(), c.message);
    if (c.start == Start::fitted) {
        // The reference is a fresh fit of the same points, so a rejected call that altered stored
        // nodes, values or weights would show up as a changed bit.
        expect_same_bits(values(handle, probes), values(fitted().get(), probes));
    } else if (c.start == Start::unfitted) {
        double v = 0.0;
        // Had a rejected fit stored part of its input, this would succeed or give another message.
        EXPECT_EQ(pelumbra_lagrange_eval(handle, 0.5, &v), -1);
        EXPECT_EQ(last_error(), not_fitted);
    }
}

// Counts far beyond the arrays point at real memory: a call that read or copied before
// checking would fault or be caught by AddressSanitizer.
INSTANTIATE_TEST_SUITE_P(
    Fit, CLagrangeFailure,
    testing::Values(
        FailCase{
            "NullHandleFirst", Start::null,
            [](pelumbra_lagrange* h) { return pelumbra_lagrange_fit(h, nullptr, 3, nullptr, 2); },
            handle_null},
        FailCase{
            "NullXBeforeLengths", Start::fitted,
            [](pelumbra_lagrange* h) { return pelumbra_lagrange_fit(h, nullptr, 0, three, 0); },
            "x_ptr and y_ptr must be non-null"},
        FailCase{
            "NullY", Start::fitted,
            [](pelumbra_lagrange* h) { return pelumbra_lagrange_fit(h, three, 3, nullptr, 3); },
            "x_ptr and y_ptr must be non-null"},
        FailCase{"LengthsDifferWithoutCounts", Start::fitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_fit(h, three, 3, three, 2); },
                 "x and y must have the same length"},
        FailCase{"LengthsDifferBeforeSize", Start::unfitted,
                 [](pelumbra_lagrange* h) {
                     // Both the mismatch and the oversized count apply here; the mismatch has to
                     // be reported.
                     return pelumbra_lagrange_fit(h, three, size_max, three, 3);
                 },
                 "x and y must have the same length"},
        FailCase{"Empty", Start::fitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_fit(h, three, 0, three, 0); },
                 "x and y cannot be empty"},
        FailCase{"SizeMaxElements", Start::fitted,
                 [](pelumbra_lagrange* h) {
                     return pelumbra_lagrange_fit(h, three, size_max, three, size_max);
                 },
                 "x and y are too large to copy"},
        FailCase{"TwoToThe60Elements", Start::unfitted,
                 [](pelumbra_lagrange* h) {
                     // Equal lengths pass the mismatch check, so only the size limit can refuse
                     // this before the three-element array is read.
                     return pelumbra_lagrange_fit(h, three, two_to_60, three, two_to_60);
                 },
                 "x and y are too large to copy"}),
    test_kit::CaseName());

// 1.0 is already a base node. 1e-17 is not equal to any node but lies within 2^-52 (about 2.2e-16)
// of node 0, so it counts as a repeat. The messages print the number in plain decimal form,
// without an exponent.
INSTANTIATE_TEST_SUITE_P(
    AddPoint, CLagrangeFailure,
    testing::Values(
        FailCase{"NullHandle", Start::null,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_add_point(h, 1.0, 2.0); },
                 handle_null},
        FailCase{"NotFitted", Start::unfitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_add_point(h, 1.0, 2.0); },
                 not_fitted},
        FailCase{"Repeated", Start::fitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_add_point(h, 1.0, 2.0); },
                 "x_new 1 already exists"},
        FailCase{"WithinTwoToTheMinus52", Start::fitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_add_point(h, 1e-17, 2.0); },
                 "x_new 0.00000000000000001 already exists"}),
    test_kit::CaseName());

// Several cases break two rules at once to fix the order: handle, null pointer, emptiness, and
// only then whether the handle is fitted.
INSTANTIATE_TEST_SUITE_P(
    UpdateY, CLagrangeFailure,
    testing::Values(
        FailCase{"NullHandleFirst", Start::null,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_update_y(h, nullptr, 0); },
                 handle_null},
        FailCase{"NullYBeforeEmptiness", Start::fitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_update_y(h, nullptr, 0); },
                 "y_ptr must be non-null"},
        FailCase{"EmptyBeforeTheCore", Start::unfitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_update_y(h, three, 0); },
                 "y cannot be empty"},
        FailCase{"NotFitted", Start::unfitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_update_y(h, three, 3); },
                 not_fitted},
        FailCase{"OneShort", Start::fitted,
                 [](pelumbra_lagrange* h) { return pelumbra_lagrange_update_y(h, other_three, 2); },
                 "New y must have the same length as x"},
        FailCase{"SizeMax", Start::fitted,
                 [](pelumbra_lagrange* h) {
                     // This count also differs from the three nodes, yet the size message is
                     // expected, so the size is checked before the length is compared with x.
                     return pelumbra_lagrange_update_y(h, other_three, size_max);
                 },
                 "y is too large to copy"}),
    test_kit::CaseName());

// ---- successes ----------------------------------------------------------------------------

TEST(CLagrange, EverySuccessClearsTheLastError) {
    Lagrange h = make();
    Vec out(3);
    set_failure();
    EXPECT_EQ(pelumbra_lagrange_eval_many(h.get(), three, 0, out.data()), 0);  // no fit needed
    EXPECT_EQ(last_error(), "");
    set_failure();
    EXPECT_EQ(pelumbra_lagrange_fit(h.get(), base_x.data(), 3, base_y.data(), 3), 0);
    EXPECT_EQ(last_error(), "");
    set_failure();
    double v = 0.0;
    EXPECT_EQ(pelumbra_lagrange_eval(h.get(), 1.0, &v), 0);
    // Exact equality is right here because 1.0 is a node, where the stored y is returned.
    EXPECT_EQ(v, 3.0);
    EXPECT_EQ(last_error(), "");
    set_failure();
    EXPECT_EQ(pelumbra_lagrange_eval_many(h.get(), three, 3, out.data()), 0);
    // The queries in three are the base nodes, so the batch has to return base_y exactly.
    EXPECT_EQ(out, base_y);
    EXPECT_EQ(last_error(), "");
    set_failure();
    // Runs before add_point on purpose: the handle still has three nodes, so three values fit.
    // After the added point it would need four.
    EXPECT_EQ(pelumbra_lagrange_update_y(h.get(), other_three, 3), 0);
    EXPECT_EQ(last_error(), "");
    set_failure();
    EXPECT_EQ(pelumbra_lagrange_add_point(h.get(), 3.0, 13.0), 0);
    EXPECT_EQ(last_error(), "");
}

TEST(CLagrange, AddPointAndUpdateYBehaveLikeTheirRefits) {
    Lagrange h = fitted();
    // 13 = 1 + 3 + 9 lies on the base parabola, so the four-point interpolant is still that
    // parabola and gives 1 + 4 + 16 = 21 at 4.
    ASSERT_EQ(pelumbra_lagrange_add_point(h.get(), 3.0, 13.0), 0);
    EXPECT_EQ(values(h.get(), {3.0})[0], 13.0);
    EXPECT_NEAR(values(h.get(), {4.0})[0], 21.0, 1e-12);

    // Twice the parabola's values 1, 3, 7, 13. There must be four of them, since the added point
    // now counts as a node.
    const Vec y = {2.0, 6.0, 14.0, 26.0};
    ASSERT_EQ(pelumbra_lagrange_update_y(h.get(), y.data(), y.size()), 0);
    Lagrange fresh = fitted({0.0, 1.0, 2.0, 3.0}, y);
    // Small integers: the added weights equal the fresh ones, and update_y keeps weights.
    expect_same_bits(values(h.get(), probes), values(fresh.get(), probes));
}

TEST(CLagrange, EvalManyEqualsEvalBitForBit) {
    Vec x;
    Vec y;
    for (int k = 0; k < 50; ++k) {
        // Chebyshev nodes, distinct and inside (-1, 1), in descending order; the fit takes them
        // unsorted.
        x.push_back(std::cos(3.141592653589793 * (k + 0.5) / 50.0));
        y.push_back(std::sin(5.0 * x.back()));
    }
    Lagrange h = fitted(x, y);
    for (std::size_t m : {1u, 2u, 3u, 5u, 8u, 63u}) {
        Vec ts;
        for (std::size_t j = 0; j < m; ++j) {
            // Every third query, starting with j = 1 (x[7]), is exactly a node. The others step up
            // from -1.1 and reach 1.194 at j = 62, so a long batch mixes node hits, interior
            // points and points beyond both ends.
            ts.push_back(j % 3 == 1 ? x[(7 * j) % x.size()]
                                    : -1.1 + 0.037 * static_cast<double>(j));
        }
        Vec out(m, -1.0);
        ASSERT_EQ(pelumbra_lagrange_eval_many(h.get(), ts.data(), m, out.data()), 0);
        expect_same_bits(out, values(h.get(), ts));
    }
}

TEST(CLagrange, CallersArraysAreCopied) {
    Vec x = base_x;
    Vec y = base_y;
    Lagrange h = fitted(x, y);
    // Changed after the fit: a handle that kept the caller's pointers would no longer return 3 at
    // 1.
    x[1] = 100.0;
    y[1] = 100.0;
    EXPECT_EQ(values(h.get(), {1.0})[0], 3.0);
    Vec new_y = {0.0, 5.0, 0.0};
    ASSERT_EQ(pelumbra_lagrange_update_y(h.get(), new_y.data(), 3), 0);
    new_y[1] = -1.0;
    EXPECT_EQ(values(h.get(), {1.0})[0], 5.0);
}

// ---- memory ---------------------------------------------------------------------------------

TEST(CLagrange, UnallocatableCopyOfYReportsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a failed operator new aborts under AddressSanitizer";
#endif
    Lagrange h = fitted();
    // 2^58 doubles are 2^61 bytes: below the size limit, so the call gets as far as allocating and
    // fails there. The length is not compared with the three nodes first, or the message would be
    // about that.
    EXPECT_EQ(pelumbra_lagrange_update_y(h.get(), three, std::size_t{1} << 58), -1);
    EXPECT_EQ(last_error(), "out of memory");
    expect_same_bits(values(h.get(), probes), values(fitted().get(), probes));
}

TEST(CLagrange, FailedAllocationInAddPointReportsOutOfMemoryAndAddsNothing) {
    if (!lagrange_test_alloc::active()) {
        GTEST_SKIP() << "another operator new is in force";
    }
    Lagrange h = fitted();
    // Taken before the countdown is armed, because building this vector allocates too.
    const Vec before = values(h.get(), probes);
    lagrange_test_alloc::countdown = 0;
    // The status is stored and checked later so that nothing but add_point can allocate while the
    // countdown is armed.
    const int status = pelumbra_lagrange_add_point(h.get(), 3.0, 13.0);
    lagrange_test_alloc::countdown = -1;
    EXPECT_EQ(status, -1);
    EXPECT_EQ(last_error(), "out of memory");
    expect_same_bits(values(h.get(), probes), before);
    // The point was not half added: adding it now succeeds.
    EXPECT_EQ(pelumbra_lagrange_add_point(h.get(), 3.0, 13.0), 0) << last_error();
}

// The parabola 1 + x + x^2 through the base points: slope 1 + 2x, curvature 2, and
// integral x + x^2/2 + x^3/3. Batches equal single calls bit for bit, in place too; an
// empty batch succeeds before any fit; orders above the degree give 0.
TEST(CLagrange, DerivativesAndIntegralOfTheParabola) {
    Lagrange h = fitted();
    // Order 0 is the value itself; orders 3 and 4 lie above the parabola's degree.
    for (int order = 0; order <= 4; ++order) {
        Vec want;
        for (double t : probes) {
            double v = nan;
            ASSERT_EQ(pelumbra_lagrange_eval_derivative(h.get(), t, order, &v), 0) << last_error();
            EXPECT_EQ(last_error(), "");
            const double exact = order == 0   ? 1.0 + t + t * t
                                 : order == 1 ? 1.0 + 2.0 * t
                                 : order == 2 ? 2.0
                                              : 0.0;
            EXPECT_NEAR(v, exact, 1e-13) << "order " << order << " at " << t;
            // Keeps the computed value, not the exact one, because the batches below must match
            // single calls to the bit, rounding included.
            want.push_back(v);
        }
        Vec out(probes.size(), -1.0);
        ASSERT_EQ(pelumbra_lagrange_eval_derivative_many(h.get(), probes.data(), probes.size(),
                                                         order, out.data()),
                  0);
        expect_same_bits(out, want);
        // Input and output share one buffer, so a batch that read a query again after writing its
        // result would give different bits.
        Vec in_place = probes;
        ASSERT_EQ(pelumbra_lagrange_eval_derivative_many(h.get(), in_place.data(), in_place.size(),
                                                         order, in_place.data()),
                  0);
        expect_same_bits(in_place, want);
    }
    double area = nan;
    ASSERT_EQ(pelumbra_lagrange_integrate(h.get(), 0.0, 3.0, &area), 0) << last_error();
    // 3 + 9/2 + 27/3 = 16.5, the antiderivative at 3; it is 0 at the lower limit.
    EXPECT_NEAR(area, 3.0 + 4.5 + 9.0, 1e-13);
    double back = nan;
    ASSERT_EQ(pelumbra_lagrange_integrate(h.get(), 3.0, 0.0, &back), 0);
    // Swapping the limits must flip only the sign, so no tolerance is allowed.
    EXPECT_EQ(back, -area);

    Lagrange unfitted = make();
    EXPECT_EQ(pelumbra_lagrange_eval_derivative_many(unfitted.get(), three, 0, 1, out_buffer), 0);
    EXPECT_EQ(last_error(), "");
}

}  // namespace
