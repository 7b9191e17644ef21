// What the rbf family of the flat C interface does beyond the conventions every family keeps
// (c_face_conventions_test.cpp): its kernels and epsilon, its fit's checks, weights and values.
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

using Vec = std::vector<double>;
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
constexpr const char* handle_null = "rbf handle is null";
constexpr const char* pointer_null = "pointer must not be null";

using Rbf = std::unique_ptr<pelumbra_rbf, decltype(&pelumbra_rbf_destroy)>;

// A refused create gives a null Rbf, which the tests can compare with nullptr; unique_ptr calls
// its deleter for non-null handles alone.
Rbf make_rbf(std::uint32_t kernel, double epsilon) {
    return Rbf(pelumbra_rbf_create(kernel, epsilon), &pelumbra_rbf_destroy);
}

std::string last_error() { return test_kit::last_error(&pelumbra_rbf_last_error); }

// Leaves "rbf handle is null" as the last error. A later empty message then proves that a call
// cleared it, and an unchanged one that a call left it alone.
void set_failure() {
    double value = 0.0;
    ASSERT_EQ(pelumbra_rbf_eval(nullptr, 0.0, &value), -1);
}

// Passes both lengths as they are, so a mismatched pair reaches the library instead of being
// caught here.
int fit(pelumbra_rbf* handle, const Vec& x, const Vec& y) {
    return pelumbra_rbf_fit(handle, x.data(), x.size(), y.data(), y.size());
}

TEST(CFaceRbfCreate, RejectsUnknownIdsAndNonPositiveEpsilon) {
    set_failure();
    // Id 4 is accepted and 5 is refused below, which pins the upper end of the id range. The
    // success must also wipe the message that set_failure left.
    Rbf good = make_rbf(4, 1.0);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(last_error(), "");

    EXPECT_EQ(pelumbra_rbf_create(5, 1.0), nullptr);
    EXPECT_EQ(last_error(), "Unknown kernel id");
    // As a signed 32-bit number this id would be -1 and could slip under an upper bound check, so
    // it tests that ids are compared unsigned.
    EXPECT_EQ(pelumbra_rbf_create(0xFFFFFFFFu, 1.0), nullptr);
    EXPECT_EQ(last_error(), "Unknown kernel id");
    // The id is checked first.
    EXPECT_EQ(pelumbra_rbf_create(7, -1.0), nullptr);
    EXPECT_EQ(last_error(), "Unknown kernel id");
    // NaN of either sign is not positive either.
    for (double epsilon :
         {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(pelumbra_rbf_create(0, epsilon), nullptr);
        EXPECT_EQ(last_error(), "epsilon must be positive");
    }
    // Infinity is greater than zero, so the positivity check lets it through, and the success
    // clears the message of the last refused epsilon.
    Rbf infinite_epsilon = make_rbf(0, std::numeric_limits<double>::infinity());
    EXPECT_NE(infinite_epsilon, nullptr);
    EXPECT_EQ(last_error(), "");
}

TEST(CFaceRbfFit, ChecksHandleThenPointersThenLeavesTheRestToTheCore) {
    Rbf handle = make_rbf(4, 1.0);
    const Vec x = {0.0, 2.0, 1.0};
    const Vec y = {1.0, 5.0};
    EXPECT_EQ(pelumbra_rbf_fit(nullptr, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(last_error(), handle_null);
    // The lengths 3 and 2 differ here as well, so getting the pointer message shows that pointers
    // are checked before lengths.
    EXPECT_EQ(pelumbra_rbf_fit(handle.get(), nullptr, 3, y.data(), 2), -1);
    EXPECT_EQ(last_error(), pointer_null);
    EXPECT_EQ(pelumbra_rbf_fit(handle.get(), x.data(), 3, nullptr, 2), -1);
    EXPECT_EQ(last_error(), pointer_null);
    EXPECT_EQ(fit(handle.get(), x, y), -1);
    EXPECT_EQ(last_error(), "x and y must have the same length (3 vs 2)");
    EXPECT_EQ(pelumbra_rbf_fit(handle.get(), x.data(), 0, y.data(), 0), -1);
    EXPECT_EQ(last_error(), "x and y cannot be empty");
    EXPECT_EQ(pelumbra_rbf_count(handle.get()), 0u);

    // With the linear kernel the matrix for nodes 0 and 2 is [[0, 2], [2, 0]], so 2 w1 = 1 and 2
    // w0 = 5 give the weights 2.5 and 0.5. This fit is the one the failures below must not
    // disturb.
    ASSERT_EQ(fit(handle.get(), {0.0, 2.0}, {1.0, 5.0}), 0);
    EXPECT_EQ(last_error(), "");
    // The equal nodes are the first and the third, so a check of neighbours in input order would
    // miss them.
    EXPECT_EQ(fit(handle.get(), {1.0, 0.0, 1.0}, {1.0, 2.0, 3.0}), -1);
    EXPECT_EQ(last_error(), "x values must be distinct");
    // One node gives the 1 by 1 matrix |3 - 3| = 0, which has no usable pivot.
    EXPECT_EQ(fit(handle.get(), {3.0}, {1.0}), -1);
    EXPECT_EQ(last_error(), "Singular matrix near pivot 0");
    // The failed fits kept the first one.
    double value = 0.0;
    ASSERT_EQ(pelumbra_rbf_eval(handle.get(), 1.0, &value), 0);
    // The first fit gives 2.5 * |1 - 0| + 0.5 * |1 - 2| = 3.
    EXPECT_EQ(value, 3.0);
    EXPECT_EQ(pelumbra_rbf_count(handle.get()), 2u);
}

TEST(CFaceRbfFit, TooLargeForMemoryFailsAndKeepsTheFit) {
    Rbf handle = make_rbf(0, 1.0);
    ASSERT_EQ(fit(handle.get(), {0.0, 1.0, 2.0}, {1.0, 2.0, 0.5}), 0);
    // A dense matrix for a million points has 1e12 entries, about 8 TB of doubles, so the refusal
    // has to come before the matrix is filled.
    const std::size_t n = 1000000;
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i);
    }
    EXPECT_EQ(fit(handle.get(), x, Vec(n, 1.0)), -1);
    EXPECT_EQ(last_error(), "Too many points for the dense kernel matrix: 1000000");
    EXPECT_EQ(pelumbra_rbf_count(handle.get()), 3u);
    // A count no array can have is refused before anything is read.
    const double one = 1.0;
    // There is one double behind each pointer, so any read by the claimed count would run out of
    // bounds. The lengths differ too, which shows that the size check comes before the length
    // check.
    EXPECT_EQ(
        pelumbra_rbf_fit(handle.get(), &one, std::numeric_limits<std::size_t>::max(), &one, 1), -1);
    EXPECT_EQ(last_error(), "x and y are too large to copy");
}

// The linear kernel through (0, 1), (1, 3), (2, 2): the nodes' values, then the slope
// of the last node's side beyond it.
TEST(CFaceRbfEval, Values) {
    Rbf handle = make_rbf(4, 1.0);
    double value = -1.0;
    const Vec q = {0.0, 1.0, 3.0};
    Vec out(3, 0.0);
    ASSERT_EQ(fit(handle.get(), {0.0, 1.0, 2.0}, {1.0, 3.0, 2.0}), 0);
    ASSERT_EQ(pelumbra_rbf_eval_many(handle.get(), q.data(), 3, out.data()), 0);
    // The weights are 1.75, -1.5 and 1.25. At 3 they give 1.75 * 3 - 1.5 * 2 + 1.25 * 1 = 3.5,
    // which is the last node's 2 plus their sum 1.5 as slope.
    EXPECT_EQ(out, (Vec{1.0, 3.0, 3.5}));
    ASSERT_EQ(pelumbra_rbf_eval(handle.get(), 3.0, &value), 0);
    EXPECT_EQ(value, 3.5);
}

TEST(CFaceRbfWeights, CountAndWeights) {
    set_failure();
    EXPECT_EQ(pelumbra_rbf_count(nullptr), 0u);
    // count never touches the last error.
    EXPECT_EQ(last_error(), "rbf handle is null");

    Rbf handle = make_rbf(4, 1.0);
    Vec out(5, 0.0);
    EXPECT_EQ(pelumbra_rbf_weights(nullptr, out.data(), 5), -1);
    EXPECT_EQ(last_error(), handle_null);
    // The handle is not fitted yet, so this message shows that the output pointer is checked
    // before the fit.
    EXPECT_EQ(pelumbra_rbf_weights(handle.get(), nullptr, 5), -1);
    EXPECT_EQ(last_error(), "out_ptr must be non-null");
    EXPECT_EQ(pelumbra_rbf_weights(handle.get(), out.data(), 5), -1);
    EXPECT_EQ(last_error(), not_fitted);
    EXPECT_EQ(pelumbra_rbf_count(handle.get()), 0u);

    ASSERT_EQ(fit(handle.get(), {0.0, 1.0, 2.0, 4.0, 7.0}, {1.0, 3.0, 2.0, 0.0, 1.0}), 0);
    // The successful fit emptied the last error, so a message is put back to show that count on a
    // live handle leaves it alone too.
    set_failure();
    EXPECT_EQ(pelumbra_rbf_count(handle.get()), 5u);
    EXPECT_EQ(last_error(), "rbf handle is null");
    // The buffer really holds 5 values; the length passed decides, and it must equal the number of
    // weights.
    EXPECT_EQ(pelumbra_rbf_weights(handle.get(), out.data(), 4), -1);
    EXPECT_EQ(last_error(), "weights and output must have the same length (5 vs 4)");
    ASSERT_EQ(pelumbra_rbf_weights(handle.get(), out.data(), 5), 0);
    EXPECT_EQ(last_error(), "");

    Rbf two = make_rbf(4, 1.0);
    ASSERT_EQ(fit(two.get(), {0.0, 2.0}, {1.0, 5.0}), 0);
    Vec w(2);
    ASSERT_EQ(pelumbra_rbf_weights(two.get(), w.data(), 2), 0);
    EXPECT_EQ(w, (Vec{2.5, 0.5}));
}

struct InPlaceCase {
    const char* name;
    std::uint32_t kernel;
    double epsilon;
    Vec x;
};

class CFaceRbfInPlace : public testing::TestWithParam<InPlaceCase> {};

// eval_many(h, b, n, b) writes what a separate output receives, bit for bit, on every batch
// path: the grid walk (whose sums that come out exactly 0 are walked again from the query),
// the block path, the vector kernels, and huge epsilon.
TEST_P(CFaceRbfInPlace, EqualsASeparateOutput) {
    const InPlaceCase& c = GetParam();
    Rbf handle = make_rbf(c.kernel, c.epsilon);
    Vec y;
    for (double v : c.x) {
        // The values lie between -2 and -1, so no node has the value zero.
        y.push_back(-1.0 - std::fabs(std::sin(v)));
    }
    ASSERT_EQ(fit(handle.get(), c.x, y), 0) << last_error();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Far queries such as 1e6 underflow a Gaussian to zero, which leads to the sums of exactly 0
    // that need the original query again. With the loop below the batch has 14 + 140 = 154 points.
    Vec q = {-1e6, 1e6, 0.25, nan, 3.5, 1e300, -2.0, 2.0, 0.5, 7.75, -nan, 5.0, 1e6, -1e6};
    for (int k = 0; k < 70; ++k) {
        q.push_back(0.37 * k - 4.0);
        q.push_back((k % 3 == 0) ? 1e5 + k : -0.11 * k);
    }
    Vec out(q.size(), 0.0);
    ASSERT_EQ(pelumbra_rbf_eval_many(handle.get(), q.data(), q.size(), out.data()), 0);
    Vec buffer = q;
    ASSERT_EQ(pelumbra_rbf_eval_many(handle.get(), buffer.data(), buffer.size(), buffer.data()), 0);
    for (std::size_t p = 0; p < q.size(); ++p) {
        // Comparing bit patterns lets equal NaNs match, which == would not, and tells 0.0 from
        // -0.0, which == would not either.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(buffer[p]), std::bit_cast<std::uint64_t>(out[p]))
            << c.name << " at " << q[p];
    }
}

// Spacing separates the first two cases: steps of exactly 1 form a grid, while steps of 1.1 and
// 0.9 do not. The name becomes part of the test's name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Paths, CFaceRbfInPlace,
    testing::Values(InPlaceCase{"GaussianGrid", 0, 1.5, {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}},
                    InPlaceCase{"GaussianBlocks", 0, 1.5, {0.0, 1.1, 2.0, 3.2, 4.0, 5.3, 6.0, 7.1}},
                    InPlaceCase{"GaussianHugeEpsilon", 0, 1e200, {0.0, 1.0, 2.0, 3.0}},
                    InPlaceCase{"Multiquadric", 1, 0.7, {0.0, 1.1, 2.0, 3.2, 4.0}},
                    InPlaceCase{"ThinPlateSpline", 3, 1.0, {0.0, 2.0, 5.0}},
                    InPlaceCase{"Linear", 4, 1.0, {0.0, 1.1, 2.0, 3.2, 4.0}}),
    [](const testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(CFaceRbfCalculus, ValuesAndTheKernelsOrderLimit) {
    Rbf handle = make_rbf(4, 1.0);
    double value = -1.0;
    const Vec q = {1.0, 3.0};
    Vec out(2, -1.0);

    // Linear kernel on x = [0, 2], y = [1, 5]: s = 2.5 |x| + 0.5 |x - 2|.
    ASSERT_EQ(fit(handle.get(), {0.0, 2.0}, {1.0, 5.0}), 0);
    EXPECT_EQ(pelumbra_rbf_eval_derivative(handle.get(), 1.0, -1, &value), -1);
    EXPECT_EQ(last_error(), "order must be non-negative");
    EXPECT_EQ(pelumbra_rbf_eval_derivative_many(handle.get(), q.data(), 2, -3, out.data()), -1);
    EXPECT_EQ(last_error(), "order must be non-negative");
    // At 1 the first term rises and the second falls, so the slope is 2.5 - 0.5 = 2.
    ASSERT_EQ(pelumbra_rbf_eval_derivative(handle.get(), 1.0, 1, &value), 0);
    EXPECT_EQ(value, 2.0);
    ASSERT_EQ(pelumbra_rbf_eval_derivative(handle.get(), 1.0, 0, &value), 0);
    EXPECT_EQ(value, 3.0);
    Vec in_place = q;
    ASSERT_EQ(
        pelumbra_rbf_eval_derivative_many(handle.get(), in_place.data(), 2, 1, in_place.data()), 0);
    // Beyond the last node both terms rise, giving 2.5 + 0.5 = 3 at x = 3.
    EXPECT_EQ(in_place, (Vec{2.0, 3.0}));
    // Between the nodes s is the line from 1 to 5, so its integral is the mean 3 times the width
    // 2; swapped limits change the sign.
    ASSERT_EQ(pelumbra_rbf_integrate(handle.get(), 0.0, 2.0, &value), 0);
    EXPECT_EQ(value, 6.0);
    ASSERT_EQ(pelumbra_rbf_integrate(handle.get(), 2.0, 0.0, &value), 0);
    EXPECT_EQ(value, -6.0);

    // A kernel's order limit comes through as the core's message.
    Rbf multiquadric = make_rbf(1, 1.0);
    ASSERT_EQ(fit(multiquadric.get(), {0.0, 2.0}, {1.0, 5.0}), 0);
    EXPECT_EQ(pelumbra_rbf_eval_derivative(multiquadric.get(), 1.0, 4, &value), -1);
    EXPECT_EQ(
        last_error(),
        "RBF derivatives of order above 3 are available for the gaussian and linear kernels only");
}

}  // namespace
