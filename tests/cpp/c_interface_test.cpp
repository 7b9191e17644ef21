// The flat C interface as a C caller sees it: only the public header, status codes and
// the per-thread last-error slot.
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

using test_kit::FitCase;

// A NaN compares unequal even to itself, so results expected to be NaN are tested with std::isnan
// and not with EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
// Shared by the two oversized fit cases, whose lengths are equal and non-zero and so get past the
// checks on those.
constexpr const char* x_y_too_large = "x and y are too large to copy";

using Linear = std::unique_ptr<pelumbra_linear, decltype(&pelumbra_linear_destroy)>;

// The deleter's type is a plain function pointer, so the destroy function has to be passed along
// with the handle.
Linear make_linear() { return Linear(pelumbra_linear_create(), &pelumbra_linear_destroy); }

// Uses EXPECT because the ASSERT macros return without a value and compile only in void functions.
// A failed fit is therefore recorded and the handle still returned.
Linear fitted_linear(const std::vector<double>& x, const std::vector<double>& y) {
    Linear handle = make_linear();
    EXPECT_EQ(pelumbra_linear_fit(handle.get(), x.data(), x.size(), y.data(), y.size()), 0);
    return handle;
}

// The slot belongs to the calling thread, so a test about another thread has to call this inside
// that thread.
std::string last_error() { return test_kit::last_error(&pelumbra_last_error); }

// Cases of every table below carry a name: it names the generated test and stands for
// the case in failure output.
using test_kit::CaseName;

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// case structs. The constraint keeps it from applying to types without a name member.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Leaves "linear handle is null" in this thread's slot: 21 characters, or 22 bytes with the
// terminating NUL, the size the reader tests expect.
void set_failure() {
    double value = 0.0;
    ASSERT_EQ(pelumbra_linear_eval(nullptr, 0.0, &value), -1);
}

double eval_or_nan(pelumbra_linear* handle, double x) {
    // If the call fails to write its output, the NaN stays and compares unequal to whatever number
    // the caller expects.
    double value = nan;
    EXPECT_EQ(pelumbra_linear_eval(handle, x, &value), 0) << last_error();
    return value;
}

// ---- the last-error reader ------------------------------------------------------------

struct ReadCase {
    const char* name;
    // The length told to the reader, not the real size of the buffer, which is 64 bytes in each
    // case. A write past the told length thus lands in memory the test can inspect.
    std::size_t buf_len;
    const char* written;  // nullptr: the buffer must stay untouched
};

class CFaceLastErrorRead : public testing::TestWithParam<ReadCase> {};

// The buffer is filled with '#' first, so the test can tell three regions apart afterwards: the
// copied text, its NUL, and the bytes that must not have been touched.
TEST_P(CFaceLastErrorRead, CopiesWhatFitsAndReportsTheFullSize) {
    const ReadCase& c = GetParam();
    set_failure();
    std::string buffer(64, '#');
    // The result counts the whole message and its NUL, 22, even when less was copied, so a caller
    // can size a buffer from it.
    EXPECT_EQ(pelumbra_last_error(buffer.data(), c.buf_len), 22);
    if (c.written == nullptr) {
        EXPECT_EQ(buffer, std::string(64, '#'));
        return;
    }
    const std::string written = c.written;
    EXPECT_EQ(buffer.substr(0, written.size()), written);
    EXPECT_EQ(buffer[written.size()], '\0');
    // 64 bytes less the text and its NUL remain. For "linear ha" that is 63 - 9 = 54 untouched
    // '#'.
    EXPECT_EQ(buffer.substr(written.size() + 1), std::string(63 - written.size(), '#'));
    // Reading leaves the slot as it was.
    EXPECT_EQ(last_error(), "linear handle is null");
}

// A length of n leaves room for n - 1 characters before the NUL: 10 gives the 9 of "linear ha", 21
// loses just the final letter, and 22 is the first length that holds the full text. Length 0 has
// no room even for the NUL.
INSTANTIATE_TEST_SUITE_P(Sizes, CFaceLastErrorRead,
                         testing::Values(ReadCase{"ZeroLength", 0, nullptr},
                                         ReadCase{"OnlyTheNul", 1, ""}, ReadCase{"OneByte", 2, "l"},
                                         ReadCase{"TenBytes", 10, "linear ha"},
                                         ReadCase{"OneShort", 21, "linear handle is nul"},
                                         ReadCase{"Exact", 22, "linear handle is null"},
                                         ReadCase{"Larger", 64, "linear handle is null"}),
                         CaseName());

TEST(CFaceLastError, NullBufferOnlyReportsTheSize) {
    set_failure();
    // The claimed length of 10 must not lead to a write through the null pointer.
    EXPECT_EQ(pelumbra_last_error(nullptr, 10), 22);
    EXPECT_EQ(pelumbra_last_error(nullptr, 0), 22);
}

TEST(CFaceLastError, TenNamesReadOneSlot) {
    using Reader = int (*)(char*, size_t);
    const Reader readers[] = {
        pelumbra_last_error,
        pelumbra_chebyshev_last_error,
        pelumbra_cubic_spline_last_error,
        pelumbra_hermite_last_error,
        pelumbra_lagrange_last_error,
        pelumbra_least_squares_last_error,
        pelumbra_linear_last_error,
        pelumbra_newton_last_error,
        pelumbra_quadratic_last_error,
        pelumbra_rbf_last_error,
    };
    // The repeated 1.0 makes the fit below fail. The message is set through the linear family and
    // must then be readable through the names of the other families too.
    const double x[] = {0.0, 1.0, 1.0};
    Linear handle = make_linear();
    ASSERT_EQ(pelumbra_linear_fit(handle.get(), x, 3, x, 3), -1);
    for (std::size_t i = 0; i < std::size(readers); ++i) {
        SCOPED_TRACE(i);
        char buffer[32] = {};
        // 25 characters and the NUL, which fit the 32 byte buffer uncut.
        EXPECT_EQ(readers[i](buffer, sizeof buffer), 26);
        EXPECT_STREQ(buffer, "x values must be distinct");
    }
    // A successful create clears the one slot all ten read.
    Linear other = make_linear();
    for (std::size_t i = 0; i < std::size(readers); ++i) {
        SCOPED_TRACE(i);
        // The '#' filling shows that an empty slot writes a lone NUL and leaves the next byte as
        // it was.
        char buffer[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(readers[i](buffer, sizeof buffer), 1);
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_EQ(buffer[1], '#');
    }
}

// ---- threads ----------------------------------------------------------------------------

TEST(CFaceThreads, FreshThreadStartsEmpty) {
    // The failure is set in the parent thread first, so a slot shared between threads would show
    // the new thread this message instead of an empty one.
    set_failure();
    int size = -1;
    char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    int size_with_buffer = -1;
    // The thread is joined in the same statement, so the locals it writes by reference are
    // complete before they are checked.
    std::thread([&] {
        size = pelumbra_last_error(nullptr, 0);
        size_with_buffer = pelumbra_linear_last_error(buffer, sizeof buffer);
    }).join();
    EXPECT_EQ(size, 1);
    EXPECT_EQ(size_with_buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    // The reads in the other thread must not have cleared or replaced the parent's message.
    EXPECT_EQ(last_error(), "linear handle is null");
}

TEST(CFaceThreads, EachThreadReadsOnlyItsOwnMessage) {
    // Both threads fail before either reads, and one clears its slot while the other
    // still holds a message: a shared slot would show up in every one of the reads.
    std::barrier step(2);
    // Each string is written by one thread and compared after both joins, so no lock is needed.
    std::string first_read_a, first_read_b, second_read_a, second_read_b;
    std::thread a([&] {
        double value = 0.0;
        pelumbra_linear_eval(nullptr, 0.0, &value);
        // The barrier is passed three times: after both failures, after both first reads, and
        // after this thread has cleared its slot. Both threads must make the same number of waits,
        // or one of them blocks forever.
        step.arrive_and_wait();
        first_read_a = last_error();
        step.arrive_and_wait();
        // A successful create empties the calling thread's slot, which is why the second read here
        // expects an empty string.
        Linear handle = make_linear();
        step.arrive_and_wait();
        second_read_a = last_error();
    });
    std::thread b([&] {
        // Created before the failing fit, since a create afterwards would clear the message this
        // thread is meant to hold.
        Linear handle = make_linear();
        const double x[] = {1.0};
        pelumbra_linear_fit(handle.get(), x, 1, nullptr, 1);
        step.arrive_and_wait();
        first_read_b = last_error();
        step.arrive_and_wait();
        // This second wait in a row holds the thread until the other one has cleared its slot.
        // Without it the second read could come too early to prove anything.
        step.arrive_and_wait();
        second_read_b = last_error();
    });
    a.join();
    b.join();
    EXPECT_EQ(first_read_a, "linear handle is null");
    EXPECT_EQ(first_read_b, "x_ptr and y_ptr must be non-null");
    EXPECT_EQ(second_read_a, "");
    EXPECT_EQ(second_read_b, "x_ptr and y_ptr must be non-null");
}

// ---- fit --------------------------------------------------------------------------------

const double three[] = {0.0, 1.0, 2.0};
const double repeated[] = {0.0, 1.0, 1.0};
// 0.0 == -0.0 holds although their bits differ, so a duplicate check that compared bits would let
// this pair through.
const double signed_zeros[] = {0.0, -0.0};
// The NaN sits between ordinary values, so looking at the two ends would not find it.
const double with_nan[] = {0.0, nan, 1.0};

const test_kit::FitFamily<pelumbra_linear> linear_fit{
    &pelumbra_linear_create,
    &pelumbra_linear_destroy,
    [](pelumbra_linear* h, const FitCase& c) {
        // Pointers and lengths go through unchanged, so null pointers and mismatched lengths reach
        // the C function as the case states them.
        return pelumbra_linear_fit(h, c.x, c.x_len, c.y, c.y_len);
    },
    &pelumbra_linear_eval,
    [](pelumbra_linear* h) {
        // The line through (0, 0) and (1, 10) gives 5 at 0.5, while 7 lies past the last point and
        // takes the end value 10. These are the two pairs listed below.
        const double x[] = {0.0, 1.0};
        const double y[] = {0.0, 10.0};
        return pelumbra_linear_fit(h, x, 2, y, 2);
    },
    {{0.5, 5.0}, {7.0, 10.0}},
    not_fitted,
};

class CFaceFitFailure : public testing::TestWithParam<FitCase> {};

TEST_P(CFaceFitFailure, ReportsTheFirstFailedCheckAndKeepsTheHandle) {
    test_kit::expect_failed_fit(linear_fit, GetParam());
}

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();
// 2^60 doubles take 2^63 bytes, one more than a signed 64-bit size can express. The shift needs a
// 64-bit std::size_t.
constexpr std::size_t two_to_60 = std::size_t{1} << 60;

// Lengths far beyond the arrays point at real memory: a fit that read or copied before
// checking would fault, or be caught by AddressSanitizer.
INSTANTIATE_TEST_SUITE_P(
    Checks, CFaceFitFailure,
    testing::Values(
        FitCase{"NullHandleFirst", true, nullptr, 3, nullptr, 2, "linear handle is null"},
        FitCase{"NullXBeforeLengths", false, nullptr, 0, three, 0,
                "x_ptr and y_ptr must be non-null"},
        FitCase{"NullY", false, three, 3, nullptr, 2, "x_ptr and y_ptr must be non-null"},
        FitCase{"LengthsDiffer", false, three, 3, three, 2, "x and y must have the same length"},
        FitCase{"LengthsDifferBeforeSize", false, three, size_max, three, 3,
                "x and y must have the same length"},
        FitCase{"Empty", false, three, 0, three, 0, "x and y cannot be empty"},
        FitCase{"SizeMaxElements", false, three, size_max, three, size_max, x_y_too_large},
        FitCase{"TwoToThe60Elements", false, three, two_to_60, three, two_to_60, x_y_too_large},
        FitCase{"RepeatedX", false, repeated, 3, three, 3, "x values must be distinct"},
        FitCase{"SignedZerosAreEqual", false, signed_zeros, 2, three, 2,
                "x values must be distinct"},
        FitCase{"NaNInX", false, with_nan, 3, three, 3, "x values must not contain NaN"}),
    CaseName());

TEST(CFaceFit, UnallocatableCopyReportsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's operator new reports a failed allocation as fatal instead of
    // throwing std::bad_alloc, whatever allocator_may_return_null says.
    GTEST_SKIP() << "a failed operator new aborts under AddressSanitizer";
#endif
    // Within what a vector may hold, far beyond any address space.
    const std::size_t len = std::size_t{1} << 58;
    // Fitted before the oversized attempt, so that the evaluation at the end can show the earlier
    // points survive a failed refit.
    Linear handle = fitted_linear({0.0, 1.0}, {0.0, 10.0});
    EXPECT_EQ(pelumbra_linear_fit(handle.get(), three, len, three, len), -1);
    EXPECT_EQ(last_error(), "out of memory");
    EXPECT_EQ(eval_or_nan(handle.get(), 0.5), 5.0);
}

TEST(CFaceFit, CopiesTheCallersArrays) {
    // The points are out of order but lie on y = 10x. If x were sorted without moving y along with
    // it, the values at 0.5 and 1.5 would come out wrong.
    std::vector<double> x = {2.0, 0.0, 1.0};
    std::vector<double> y = {20.0, 0.0, 10.0};
    Linear handle = fitted_linear(x, y);
    // The caller's unsorted arrays are neither sorted in place nor retained.
    EXPECT_EQ(x, (std::vector<double>{2.0, 0.0, 1.0}));
    EXPECT_EQ(y, (std::vector<double>{20.0, 0.0, 10.0}));
    // The new contents have the same length and so reuse the vectors' storage. A handle that had
    // kept the caller's pointers would now read these numbers.
    x.assign({100.0, 200.0, 300.0});
    y.assign({-1.0, -2.0, -3.0});
    EXPECT_EQ(eval_or_nan(handle.get(), 0.5), 5.0);
    EXPECT_EQ(eval_or_nan(handle.get(), 1.5), 15.0);
}

TEST(CFaceFit, SuccessfulRefitReplacesThePoints) {
    Linear handle = fitted_linear({0.0, 1.0}, {0.0, 10.0});
    // The new points lie on y = 4 - x, so 1.0 gives 3 and 5.0 takes the end value 0. The old
    // points would give 10 for both queries.
    const double x[] = {0.0, 2.0, 4.0};
    const double y[] = {4.0, 2.0, 0.0};
    ASSERT_EQ(pelumbra_linear_fit(handle.get(), x, 3, y, 3), 0);
    EXPECT_EQ(eval_or_nan(handle.get(), 1.0), 3.0);
    EXPECT_EQ(eval_or_nan(handle.get(), 5.0), 0.0);
}

// ---- the road of one request ------------------------------------------------------------

TEST(CFaceRoadOfOneRequest, CreateFitEvaluateDestroy) {
    pelumbra_linear* handle = pelumbra_linear_create();
    ASSERT_NE(handle, nullptr);
    // Size 1 is the NUL alone, meaning no error is recorded.
    EXPECT_EQ(pelumbra_last_error(nullptr, 0), 1);

    // Sorted, the points are (0, 0), (1, 1) and (2, 4), with slopes 1 and 3. The query 1.5
    // therefore gives 1 + 3 * 0.5 = 2.5. These values are exact in binary, so EXPECT_EQ is enough.
    const double x[] = {2.0, 0.0, 1.0};
    const double y[] = {4.0, 0.0, 1.0};
    ASSERT_EQ(pelumbra_linear_fit(handle, x, 3, y, 3), 0);
    EXPECT_EQ(pelumbra_last_error(nullptr, 0), 1);

    const double queries[] = {0.25, 0.5, 1.5};
    double out[3] = {};
    ASSERT_EQ(pelumbra_linear_eval_many(handle, queries, 3, out), 0);
    EXPECT_EQ(out[0], 0.25);
    EXPECT_EQ(out[1], 0.5);
    EXPECT_EQ(out[2], 2.5);
    EXPECT_EQ(pelumbra_last_error(nullptr, 0), 1);

    // Single evaluation has to agree with the batch result for the same query.
    EXPECT_EQ(eval_or_nan(handle, 1.5), 2.5);
    // End values outside the data, and exactly the stored values at the ends.
    EXPECT_EQ(eval_or_nan(handle, -3.0), 0.0);
    EXPECT_EQ(eval_or_nan(handle, 9.0), 4.0);
    EXPECT_EQ(eval_or_nan(handle, 2.0), 4.0);

    pelumbra_linear_destroy(handle);
}

// ---- NaN inputs -------------------------------------------------------------------------

struct GridCase {
    const char* name;
    std::vector<double> x;
    std::vector<double> y;
    double below_mid;  // value at 0.5
    double above_mid;  // value at 1.5
};

class CFaceNaNQuery : public testing::TestWithParam<GridCase> {};

// A uniform grid indexes by floor, any other grid searches: a NaN must come out as NaN
// on both, alone or among ordinary queries, without disturbing its neighbours.
TEST_P(CFaceNaNQuery, YieldsNaNAndSucceeds) {
    const GridCase& c = GetParam();
    Linear handle = fitted_linear(c.x, c.y);
    // The helper also checks the status, so NaN must come back from a call that reports success.
    EXPECT_TRUE(std::isnan(eval_or_nan(handle.get(), nan)));
    EXPECT_EQ(last_error(), "");

    // The NaN stands alone, between ordinary queries, and ahead of a descending pair, so a wrong
    // value carried over from it would show in the queries that follow.
    const std::vector<std::vector<double>> batches = {{nan}, {0.5, nan, 1.5}, {nan, 1.5, 0.5}};
    for (const std::vector<double>& batch : batches) {
        // -7 is outside the range of the three grids' y values and is not NaN, so an output left
        // unwritten fails either check.
        std::vector<double> out(batch.size(), -7.0);
        ASSERT_EQ(pelumbra_linear_eval_many(handle.get(), batch.data(), batch.size(), out.data()),
                  0);
        EXPECT_EQ(last_error(), "");
        for (std::size_t i = 0; i < batch.size(); ++i) {
            SCOPED_TRACE(i);
            if (std::isnan(batch[i])) {
                EXPECT_TRUE(std::isnan(out[i]));
            } else {
                // The ordinary queries are 0.5 and 1.5, and 1.0 separates them to select the
                // expected value.
                EXPECT_EQ(out[i], batch[i] < 1.0 ? c.below_mid : c.above_mid);
            }
        }
    }
}

// The grids share the line y = 10x, hence 5 and 15 throughout. They differ in spacing: 1 and 1,
// then 1 and 2, then a single interval of 2 that holds both queries.
INSTANTIATE_TEST_SUITE_P(
    Grids, CFaceNaNQuery,
    testing::Values(GridCase{"Uniform", {0.0, 1.0, 2.0}, {0.0, 10.0, 20.0}, 5.0, 15.0},
                    GridCase{"NonUniform", {0.0, 1.0, 3.0}, {0.0, 10.0, 30.0}, 5.0, 15.0},
                    GridCase{"TwoPoints", {0.0, 2.0}, {0.0, 20.0}, 5.0, 15.0}),
    CaseName());

}  // namespace
