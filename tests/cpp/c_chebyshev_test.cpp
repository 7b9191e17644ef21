// What the Chebyshev family of the flat C interface does beyond the conventions every family
// keeps (c_face_conventions_test.cpp): creation, its range, its nodes and its values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

using Vec = std::vector<double>;
// These constants hold the exact message text that several tests compare against, so a change of
// wording in the library has to be repeated here.
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(y) first.";
constexpr const char* handle_null = "chebyshev handle is null";
constexpr const char* pointer_null = "pointer must not be null";
constexpr const char* out_value_null = "out_value must be non-null";

using Chebyshev = std::unique_ptr<pelumbra_chebyshev, decltype(&pelumbra_chebyshev_destroy)>;

// The handle is owned by a unique_ptr whose deleter is the C destroy function, so each test
// releases it on every way out. A failed create is recorded by EXPECT, which does not stop the
// test, and the null handle is still returned.
Chebyshev make(std::size_t n, double x_min = -1.0, double x_max = 1.0, bool clenshaw = true) {
    Chebyshev handle(pelumbra_chebyshev_create(n, x_min, x_max, clenshaw),
                     &pelumbra_chebyshev_destroy);
    EXPECT_NE(handle, nullptr);
    return handle;
}

// The node count is taken from y.size(), so the count passed to fit matches the handle by
// construction. The values belong to the nodes in their own order, which runs from the largest x
// down to the smallest. EXPECT is used because ASSERT needs a function that returns void.
Chebyshev fitted(const Vec& y, double x_min = -1.0, double x_max = 1.0, bool clenshaw = true) {
    Chebyshev handle = make(y.size(), x_min, x_max, clenshaw);
    EXPECT_EQ(pelumbra_chebyshev_fit(handle.get(), y.data(), y.size()), 0);
    return handle;
}

std::string last_error() { return test_kit::last_error(&pelumbra_chebyshev_last_error); }

// Leaves a non-empty message behind, so that a later check for "" proves that the call in between
// cleared it. Without this step the check would also pass if the message had been empty all along.
// A failed ASSERT here returns only from this helper, not from the test that called it.
void set_failure() {
    ASSERT_EQ(pelumbra_chebyshev_fit(nullptr, nullptr, 0), -1);
    ASSERT_NE(last_error(), "");
}

// ---- create ------------------------------------------------------------------------------

struct CreateCase {
    const char* name;
    std::size_t n;
    double x_min;
    double x_max;
    const char* message;
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class CChebyshevCreate : public testing::TestWithParam<CreateCase> {};

// One call must give both signs of failure: a null result and the message for the first check that
// fails.
TEST_P(CChebyshevCreate, FailsWithNullAndTheMessage) {
    const CreateCase& c = GetParam();
    EXPECT_EQ(pelumbra_chebyshev_create(c.n, c.x_min, c.x_max, true), nullptr);
    EXPECT_EQ(last_error(), c.message);
}

// CountFirst breaks two rules at once, a zero count and reversed bounds, and expects the message
// about the count, which fixes the order of the checks. In WidthOverflows both bounds are finite,
// but 1e308 - (-1e308) is 2e308, above the largest double of about 1.8e308, so the width itself
// needs a check.
INSTANTIATE_TEST_SUITE_P(
    Cases, CChebyshevCreate,
    testing::Values(CreateCase{"ZeroCount", 0, -1.0, 1.0, "n_points must be positive"},
                    CreateCase{"Reversed", 3, 2.0, 1.0, "x_min must be less than x_max"},
                    CreateCase{"CountFirst", 0, 2.0, 1.0, "n_points must be positive"},
                    CreateCase{"NaNBound", 3, std::numeric_limits<double>::quiet_NaN(), 1.0,
                               "x_min and x_max must be finite"},
                    CreateCase{"InfiniteBound", 3, -1.0, std::numeric_limits<double>::infinity(),
                               "x_min and x_max must be finite"},
                    CreateCase{"WidthOverflows", 3, -1e308, 1e308, "x_max - x_min must be finite"},
                    // No array can hold that many nodes: a failure, not a crash.
                    CreateCase{"ImpossibleCount", SIZE_MAX, -1.0, 1.0, "out of memory"}),
    test_kit::CaseName());

TEST(CChebyshevCreateOk, ClearsTheLastError) {
    set_failure();
    Chebyshev handle = make(4, 0.0, 2.0, false);
    // With no buffer the call returns 1, the result expected when the message is empty, so the
    // create above must have cleared the failure set before it.
    EXPECT_EQ(pelumbra_chebyshev_last_error(nullptr, 0), 1);
    // Destroying null must be accepted; the test passes this line simply by getting past it.
    pelumbra_chebyshev_destroy(nullptr);
}

// ---- fit ---------------------------------------------------------------------------------

TEST(CChebyshevFit, ChecksHandleThenPointerThenTheCount) {
    const double y[] = {1.0, 2.0, 3.0};
    // The handle and the pointer are both null here, and the message must be the one about the
    // handle.
    EXPECT_EQ(pelumbra_chebyshev_fit(nullptr, nullptr, 3), -1);
    EXPECT_EQ(last_error(), handle_null);
    Chebyshev handle = make(3);
    EXPECT_EQ(pelumbra_chebyshev_fit(handle.get(), nullptr, 3), -1);
    EXPECT_EQ(last_error(), pointer_null);
    EXPECT_EQ(pelumbra_chebyshev_fit(handle.get(), y, 2), -1);
    EXPECT_EQ(last_error(), "Expected 3 y values (one for each Chebyshev node), got 2");
    // A count no array can have is refused like any other wrong count, without a read.
    EXPECT_EQ(pelumbra_chebyshev_fit(handle.get(), y, SIZE_MAX), -1);
    EXPECT_EQ(last_error(),
              "Expected 3 y values (one for each Chebyshev node), got " + std::to_string(SIZE_MAX));
    // A count of zero is a wrong count too, not an empty fit that succeeds. The eval that follows
    // shows that none of the refused fits left the handle marked as fitted.
    EXPECT_EQ(pelumbra_chebyshev_fit(handle.get(), y, 0), -1);
    double v = 0.0;
    EXPECT_EQ(pelumbra_chebyshev_eval(handle.get(), 0.0, &v), -1);
    EXPECT_EQ(last_error(), not_fitted);
}

// The handle has two nodes, so three values are refused. The earlier fit is the constant 5, which
// must still come out exactly at 0.3. The successful eval also clears the message that the refused
// fit left, hence the empty string at the end.
TEST(CChebyshevFit, AFailedRefitKeepsTheOldFit) {
    Chebyshev handle = fitted({5.0, 5.0});
    const double y[] = {1.0, 2.0, 3.0};
    EXPECT_EQ(pelumbra_chebyshev_fit(handle.get(), y, 3), -1);
    double v = 0.0;
    EXPECT_EQ(pelumbra_chebyshev_eval(handle.get(), 0.3, &v), 0);
    EXPECT_EQ(v, 5.0);
    EXPECT_EQ(last_error(), "");
}

// ---- eval and eval_many --------------------------------------------------------------------

struct CallCase {
    const char* name;
    // Each case receives both handles and uses the one it needs, or neither. It returns the status
    // of the C call, which the test expects to be -1.
    std::function<int(pelumbra_chebyshev* fitted, pelumbra_chebyshev* unfitted)> call;
    const char* message;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// This fixture is instantiated three times, for evaluation, nodes and calculus, so each
// instantiation needs a prefix of its own: Cases, Nodes and Calculus.
class CChebyshevFailure : public testing::TestWithParam<CallCase> {};

TEST_P(CChebyshevFailure, ReportsTheFirstFailingCheck) {
    // Both handles have three nodes on [0, 4]. The expected messages depend on this: the range
    // [0.0000, 4.0000] and the node count 3 that appear in them come from here, so changing either
    // number means changing the cases as well.
    Chebyshev good = fitted({1.0, 2.0, 3.0}, 0.0, 4.0);
    Chebyshev unfitted = make(3, 0.0, 4.0);
    EXPECT_EQ(GetParam().call(good.get(), unfitted.get()), -1);
    EXPECT_EQ(last_error(), GetParam().message);
}

// These stand at namespace scope because the lambdas in the cases capture nothing and could not
// reach local variables of a test.
const double xs[] = {1.0, 2.0};
double outs[2];
double value;

INSTANTIATE_TEST_SUITE_P(
    Cases, CChebyshevFailure,
    testing::Values(CallCase{"EvalOutside",
                             [](auto* f, auto*) { return pelumbra_chebyshev_eval(f, 4.5, &value); },
                             "x value 4.5000 is outside interpolation range [0.0000, 4.0000]"},
                    CallCase{"ManyHugeUnfitted",
                             [](auto*, auto* u) {
                                 // The array xs has two elements while the count is SIZE_MAX, so
                                 // the unfitted state has to be reported before any point is read.
                                 return pelumbra_chebyshev_eval_many(u, xs, SIZE_MAX, outs);
                             },
                             not_fitted},
                    CallCase{"ManyOutside",
                             [](auto* f, auto*) {
                                 // Two points lie outside, and the first in array order is the one
                                 // reported. The message shows four decimals, so -0.00001 appears
                                 // as -0.0000 although it is below the lower bound.
                                 const double bad[] = {1.0, -0.00001, 5.0};
                                 double out[3];
                                 return pelumbra_chebyshev_eval_many(f, bad, 3, out);
                             },
                             "x value -0.0000 is outside interpolation range [0.0000, 4.0000]"}),
    test_kit::CaseName());

TEST(CChebyshevEval, AFailureLeavesOutValueAlone) {
    Chebyshev handle = fitted({1.0, 2.0}, 0.0, 1.0);
    // The value -3 marks the output as untouched: 2.0 is outside [0, 1], and the failed call must
    // not store anything, not even a zero or a NaN.
    double v = -3.0;
    EXPECT_EQ(pelumbra_chebyshev_eval(handle.get(), 2.0, &v), -1);
    EXPECT_EQ(v, -3.0);
}

TEST(CChebyshevEval, ValuesFollowTheFitAndClearTheLastError) {
    // y = x^2 on [0, 2] with three nodes is reproduced exactly up to rounding.
    for (bool clenshaw : {true, false}) {
        Chebyshev handle = make(3, 0.0, 2.0, clenshaw);
        // With three nodes the cosines are cos(pi/6) = 0.8660, 0 and -0.8660. On [0, 2] the middle
        // and the half width are both 1, which gives nodes near 1.8660, 1 and 0.1340, in the
        // descending order that fit expects.
        const double r = std::cos(3.141592653589793 / 6.0);
        const Vec nodes = {1.0 + r, 1.0, 1.0 - r};
        Vec y;
        for (double x : nodes) {
            y.push_back(x * x);
        }
        ASSERT_EQ(pelumbra_chebyshev_fit(handle.get(), y.data(), y.size()), 0);
        Vec q;
        // The 41 points include both ends of the interval. The product 40 * 0.05 rounds to exactly
        // 2.0, so the last point lies on the upper bound and is not refused as outside.
        for (int i = 0; i <= 40; ++i) {
            q.push_back(i * 0.05);
        }
        set_failure();
        Vec out(q.size(), -1.0);
        ASSERT_EQ(pelumbra_chebyshev_eval_many(handle.get(), q.data(), q.size(), out.data()), 0);
        EXPECT_EQ(last_error(), "");
        for (std::size_t i = 0; i < q.size(); ++i) {
            double v = 0.0;
            // The failure is set again before each single call, since the previous success has
            // already cleared the message.
            set_failure();
            ASSERT_EQ(pelumbra_chebyshev_eval(handle.get(), q[i], &v), 0);
            EXPECT_EQ(last_error(), "");
            EXPECT_NEAR(v, q[i] * q[i], 1e-14);
            EXPECT_NEAR(out[i], q[i] * q[i], 1e-14);
        }
        set_failure();
        // A batch of zero points is a success that does no work, and it must clear the last error
        // like any other success.
        EXPECT_EQ(pelumbra_chebyshev_eval_many(handle.get(), q.data(), 0, out.data()), 0);
        EXPECT_EQ(last_error(), "");
    }
}

// ---- nodes ---------------------------------------------------------------------------------

double node_outs[4];

// The checks of the copy-out functions: handle, out_ptr, then the count.
INSTANTIATE_TEST_SUITE_P(
    Nodes, CChebyshevFailure,
    testing::Values(
        CallCase{"NodesHandleFirst",
                 [](auto*, auto*) { return pelumbra_chebyshev_nodes(nullptr, nullptr, 0); },
                 handle_null},
        CallCase{"NodesOut", [](auto* f, auto*) { return pelumbra_chebyshev_nodes(f, nullptr, 3); },
                 "out_ptr must be non-null"},
        CallCase{"NodesTooFew",
                 [](auto* f, auto*) { return pelumbra_chebyshev_nodes(f, node_outs, 2); },
                 "nodes and output must have the same length (3 vs 2)"},
        CallCase{"NodesTooMany",
                 [](auto*, auto* u) { return pelumbra_chebyshev_nodes(u, node_outs, 4); },
                 "nodes and output must have the same length (3 vs 4)"},
        CallCase{"NodesNone",
                 [](auto*, auto* u) { return pelumbra_chebyshev_nodes(u, node_outs, 0); },
                 "nodes and output must have the same length (3 vs 0)"},
        CallCase{"NodesHuge",
                 [](auto* f, auto*) { return pelumbra_chebyshev_nodes(f, node_outs, SIZE_MAX); },
                 "nodes and output must have the same length (3 vs 18446744073709551615)"}),
    test_kit::CaseName());

// Describes a grid by its node count and interval; the expected nodes are computed from these
// fields and not listed.
struct NodesCase {
    const char* name;
    std::size_t n;
    double x_min;
    double x_max;
};

void PrintTo(const NodesCase& c, std::ostream* os) { *os << c.name; }

class CChebyshevNodes : public testing::TestWithParam<NodesCase> {};

// The formula the header states, in its order of operations: one cosine per mirror pair,
// the product (2j + 1) * pi before the division by 2n.
Vec documented_nodes(std::size_t n, double x_min, double x_max) {
    const double mid = (x_min + x_max) * 0.5;
    const double half = (x_max - x_min) * 0.5;
    // Filling with the midpoint first settles the centre node of an odd count, which the loop
    // never visits. For n = 7 the loop handles the pairs (0, 6), (1, 5) and (2, 4), and index 3
    // stays exactly at mid. For n = 1 it does not run at all.
    Vec nodes(n, mid);
    for (std::size_t j = 0; j < n / 2; ++j) {
        const double d = std::cos(static_cast<double>(2 * j + 1) * 3.141592653589793 /
                                  static_cast<double>(2 * n)) *
                         half;
        nodes[j] = mid + d;
        nodes[n - 1 - j] = mid - d;
    }
    return nodes;
}

TEST_P(CChebyshevNodes, AreTheDocumentedNodesBeforeAndAfterAFit) {
    const NodesCase& c = GetParam();
    const Vec expected = documented_nodes(c.n, c.x_min, c.x_max);
    Chebyshev handle = make(c.n, c.x_min, c.x_max);
    Vec nodes(c.n, -7.0);
    // The nodes are asked for before any fit, so this call must succeed on an unfitted handle.
    set_failure();
    ASSERT_EQ(pelumbra_chebyshev_nodes(handle.get(), nodes.data(), nodes.size()), 0);
    EXPECT_EQ(last_error(), "");
    for (std::size_t j = 0; j < c.n; ++j) {
        // Comparing the bit patterns demands the same rounding as the formula above, so reordering
        // its operations can make this fail. It also tells 0.0 from -0.0, which == would treat as
        // equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(nodes[j]), std::bit_cast<std::uint64_t>(expected[j]))
            << "node " << j << ": " << nodes[j] << " vs " << expected[j];
        if (j > 0) {
            // Strictly descending order also rules out two nodes that coincide after rounding.
            EXPECT_LT(nodes[j], nodes[j - 1]);
        }
    }
    // Chebyshev nodes of this kind lie strictly inside the interval, so neither bound may be
    // reached. The last node is the smallest and the first is the largest.
    EXPECT_GT(nodes.back(), c.x_min);
    EXPECT_LT(nodes.front(), c.x_max);

    // They are where fit expects its values: a cubic sampled there is reproduced.
    Vec y;
    for (double x : nodes) {
        y.push_back(((x - c.x_min) * (x - c.x_max)) * x);
    }
    ASSERT_EQ(pelumbra_chebyshev_fit(handle.get(), y.data(), y.size()), 0);
    Vec again(c.n, -7.0);
    ASSERT_EQ(pelumbra_chebyshev_nodes(handle.get(), again.data(), again.size()), 0);
    EXPECT_EQ(again, nodes);
    // A cubic needs at least four nodes to be reproduced, so the cases with one and two nodes stop
    // before this check.
    if (c.n >= 4) {
        const double x = c.x_min + (c.x_max - c.x_min) * 0.3;
        // On the interval each of the first two factors of the cubic is at most the width, and x
        // is at most the larger bound in magnitude, so scale bounds the cubic. On [0, 10] it is 10
        // * 10 * 10 = 1000, which allows an error of 1e-10; at x = 3 the expected value is 3 *
        // (-7) * 3 = -63. An absolute tolerance would not suit [-3.5, 1e6], where scale is about
        // 1e18.
        const double scale = (c.x_max - c.x_min) * (c.x_max - c.x_min) *
                             std::max(std::abs(c.x_min), std::abs(c.x_max));
        double v = 0.0;
        ASSERT_EQ(pelumbra_chebyshev_eval(handle.get(), x, &v), 0);
        EXPECT_NEAR(v, ((x - c.x_min) * (x - c.x_max)) * x, 1e-13 * scale);
    }
}

// The cases cover one node with no mirror pair, even and odd counts, and an interval far from
// symmetric about zero, where the midpoint and the half width are both large.
INSTANTIATE_TEST_SUITE_P(Cases, CChebyshevNodes,
                         testing::Values(NodesCase{"One", 1, -1.0, 1.0},
                                         NodesCase{"Two", 2, -1.0, 1.0},
                                         NodesCase{"TenOnZeroToTen", 10, 0.0, 10.0},
                                         NodesCase{"SevenOffCentre", 7, -3.5, 1e6},
                                         NodesCase{"SixtyFiveOnTheUnit", 65, 0.0, 1.0}),
                         test_kit::CaseName());

// The handle has three nodes and the caller offers two slots. The call must refuse the count
// instead of copying the first two nodes.
TEST(CChebyshevNodes, AFailureWritesNothing) {
    Chebyshev handle = make(3);
    double out[3] = {-7.0, -7.0, -7.0};
    EXPECT_EQ(pelumbra_chebyshev_nodes(handle.get(), out, 2), -1);
    EXPECT_EQ(out[0], -7.0);
    EXPECT_EQ(out[1], -7.0);
}

// ---- derivatives and integrals ------------------------------------------------------------

constexpr const char* order_negative = "order must be non-negative";

// With three nodes the degree is at most 2, so the seventh derivative is zero everywhere, yet a
// point outside the range is still an error. For integrate, the limits 5 and -1 are both outside
// and the lower one, passed first, is reported; with 1 and -1 only the second can be.
INSTANTIATE_TEST_SUITE_P(
    Calculus, CChebyshevFailure,
    testing::Values(
        CallCase{
            "DerivativeOutside",
            [](auto* f, auto*) { return pelumbra_chebyshev_eval_derivative(f, 4.5, 1, &value); },
            "x value 4.5000 is outside interpolation range [0.0000, 4.0000]"},
        CallCase{
            "DerivativeOutsideAboveTheDegree",
            [](auto* f, auto*) { return pelumbra_chebyshev_eval_derivative(f, -1.0, 7, &value); },
            "x value -1.0000 is outside interpolation range [0.0000, 4.0000]"},
        CallCase{"DerivativeManyHugeUnfitted",
                 [](auto*, auto* u) {
                     return pelumbra_chebyshev_eval_derivative_many(u, xs, SIZE_MAX, 1, outs);
                 },
                 not_fitted},
        CallCase{"DerivativeManyOutside",
                 [](auto* f, auto*) {
                     const double bad[] = {1.0, 4.25, -5.0};
                     double out[3];
                     return pelumbra_chebyshev_eval_derivative_many(f, bad, 3, 1, out);
                 },
                 "x value 4.2500 is outside interpolation range [0.0000, 4.0000]"},
        CallCase{"IntegrateLowerLimitFirst",
                 [](auto* f, auto*) { return pelumbra_chebyshev_integrate(f, 5.0, -1.0, &value); },
                 "x value 5.0000 is outside interpolation range [0.0000, 4.0000]"},
        CallCase{"IntegrateUpperLimit",
                 [](auto* f, auto*) { return pelumbra_chebyshev_integrate(f, 1.0, -1.0, &value); },
                 "x value -1.0000 is outside interpolation range [0.0000, 4.0000]"}),
    test_kit::CaseName());

TEST(CChebyshevCalculus, ValuesInPlaceAndTheLastError) {
    // x^2 on [0, 2] with three nodes: derivative 2x, then 2, then 0; integral 8/3.
    for (bool clenshaw : {true, false}) {
        Chebyshev handle = make(3, 0.0, 2.0, clenshaw);
        const double r = std::cos(3.141592653589793 / 6.0);
        const Vec y = {(1.0 + r) * (1.0 + r), 1.0, (1.0 - r) * (1.0 - r)};
        ASSERT_EQ(pelumbra_chebyshev_fit(handle.get(), y.data(), y.size()), 0);
        Vec q;
        for (int i = 0; i <= 40; ++i) {
            q.push_back(i * 0.05);
        }
        // Order 0 stands for the value itself. Orders 3 and 1000 exceed the degree and must give
        // zero without failing.
        for (int order : {0, 1, 2, 3, 1000}) {
            set_failure();
            Vec out(q.size(), -1.0);
            ASSERT_EQ(pelumbra_chebyshev_eval_derivative_many(handle.get(), q.data(), q.size(),
                                                              order, out.data()),
                      0);
            EXPECT_EQ(last_error(), "");
            // The same buffer is input and output here, so a point must not be overwritten while
            // it is still needed. The results have to equal those written to a separate buffer
            // exactly.
            Vec in_place = q;
            ASSERT_EQ(pelumbra_chebyshev_eval_derivative_many(
                          handle.get(), in_place.data(), in_place.size(), order, in_place.data()),
                      0);
            for (std::size_t i = 0; i < q.size(); ++i) {
                double v = -1.0;
                set_failure();
                ASSERT_EQ(pelumbra_chebyshev_eval_derivative(handle.get(), q[i], order, &v), 0);
                EXPECT_EQ(last_error(), "");
                const double want = order == 0   ? q[i] * q[i]
                                    : order == 1 ? 2.0 * q[i]
                                    : order == 2 ? 2.0
                                                 : 0.0;
                EXPECT_NEAR(v, want, 1e-13);
                EXPECT_EQ(in_place[i], out[i]);
                // From order 1 up the batch must match the single-point call exactly; for order 0
                // this test makes no such demand.
                if (order != 0) {
                    EXPECT_EQ(out[i], v);
                }
            }
        }
        set_failure();
        EXPECT_EQ(pelumbra_chebyshev_eval_derivative_many(handle.get(), q.data(), 0, 1, q.data()),
                  0);
        EXPECT_EQ(last_error(), "");
        double area = 0.0;
        set_failure();
        ASSERT_EQ(pelumbra_chebyshev_integrate(handle.get(), 0.0, 2.0, &area), 0);
        EXPECT_EQ(last_error(), "");
        EXPECT_NEAR(area, 8.0 / 3.0, 1e-14);
        double back = 0.0;
        ASSERT_EQ(pelumbra_chebyshev_integrate(handle.get(), 2.0, 0.0, &back), 0);
        // Swapping the limits must flip the sign exactly, not just within a tolerance.
        EXPECT_EQ(back, -area);
    }
}

}  // namespace
