// state() and restore() of every core: a restored copy has every field of the original, the
// derived ones included, bit for bit; a refused state changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/chebyshev_core.hpp"
#include "core/cubic_spline_core.hpp"
#include "core/hermite_core.hpp"
#include "core/lagrange_core.hpp"
#include "core/least_squares_core.hpp"
#include "core/linear_core.hpp"
#include "core/newton_core.hpp"
#include "core/quadratic_core.hpp"
#include "core/rbf_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using Bits = std::vector<std::uint64_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal itself when its payload matches.
// A comparison of the doubles would accept the first pair and reject the second.
Bits bits(std::span<const double> values) {
    Bits out;
    for (double v : values) {
        out.push_back(std::bit_cast<std::uint64_t>(v));
    }
    return out;
}

// An absent value stays absent, so a core without a uniform grid differs from one with any spacing
// at all. A plain double also converts to this overload, which is how single results are compared
// below.
std::optional<std::uint64_t> bits(std::optional<double> value) {
    if (!value) {
        return std::nullopt;
    }
    return std::bit_cast<std::uint64_t>(*value);
}

// A field state() gives, as restore() takes it: arrays as owned vectors, numbers as they are.
template <class T>
auto owned_field(const T& field) {
    // The choice is made at compile time, so a number is never asked for begin(). The copy into a
    // Vec keeps the tuple independent of the core's own storage.
    if constexpr (std::is_arithmetic_v<T>) {
        return field;
    } else {
        return Vec(field.begin(), field.end());
    }
}

// The fields state() gives, as restore() takes them.
template <class Core>
auto owned_state(const Core& core) {
    // Expanding the pack keeps the number and order of the fields, so what state() returns has to
    // line up with the parameters of restore(). A field added to one side alone stops this from
    // compiling.
    return std::apply([](const auto&... field) { return std::make_tuple(owned_field(field)...); },
                      core.state());
}

// The tuple is taken by value because its fields are moved into restore(). The caller's copy
// survives, which lets the refusal tests pass entries of a const table.
template <class Core, class Tuple>
Status restore_from(Core& core, Tuple fields) {
    return std::apply([&](auto&... field) { return core.restore(std::move(field)...); }, fields);
}

// Queries over [lo, hi] and beyond, sorted and shuffled, of lengths that reach every group
// size of the batch paths; each core's results as bits, singles and batches.
Bits answers(const auto& core, double lo, double hi) {
    Vec qs;
    // 97 evenly spaced queries with both ends included; for lo = -3 and hi = 4 the step is 7/96.
    for (int i = 0; i <= 96; ++i) {
        qs.push_back(lo + (hi - lo) * i / 96.0);
    }
    Vec shuffled = qs;
    // The fixed seed gives the original and the copy the same shuffled order, so equal positions
    // in the two results belong to the same query.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    Bits out;
    for (const Vec& batch : {qs, shuffled}) {
        // A prefix of the sorted list stays near lo, while a prefix of the shuffled one is
        // scattered over the range. The five lengths add up to 145, so the two lists give 290
        // batch values, and the singles bring the result to 387.
        for (std::size_t m :
             {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{33}, batch.size()}) {
            Vec result(m);
            // EXPECT is used because the ASSERT macros return void and cannot appear in a function
            // that returns a value.
            EXPECT_TRUE(core.fill_many(std::span(batch).first(m), result));
            const Bits b = bits(result);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    for (double q : qs) {
        out.push_back(std::bit_cast<std::uint64_t>(core.evaluate_single(q).value()));
    }
    return out;
}

// ---- linear ------------------------------------------------------------------------------

auto linear_fields(const LinearCore& core) {
    // Slopes and inverse spacing are not among the two vectors restore() takes, so comparing them
    // here checks that restoring derives them again to the same bits.
    return std::make_tuple(core.fitted(), bits(core.x_values()), bits(core.y_values()),
                           bits(core.slopes()), bits(core.uniform_inv_spacing()));
}

// Four histories are copied: an unsorted fit with a NaN value, a uniform grid grown at its end, a
// grid broken by an inner point, and a single point with an infinite value.
TEST(CoreState, LinearCopyHasEveryFieldAfterUpdatesAndInsertions) {
    std::vector<LinearCore> cores(4);
    Vec grid;
    for (int i = 0; i < 20; ++i) {
        grid.push_back(-1.0 + 0.1 * i);
    }
    // fit() takes these nodes out of order, while restore() demands strictly increasing x. The
    // copy therefore succeeds only if state() hands the nodes out sorted.
    ASSERT_TRUE(cores[0].fit({3.0, -1.0, 2.0, 0.5}, {1.0, 2.0, -3.0, nan}));
    ASSERT_TRUE(cores[1].fit(grid, grid));
    ASSERT_TRUE(
        cores[1].add_point(grid.back() + 0.1, 1.0));  // appended, the grid kept incrementally
    ASSERT_TRUE(cores[1].add_point(grid.back() + 0.2, 2.0));
    ASSERT_TRUE(cores[2].fit(grid, grid));
    ASSERT_TRUE(cores[2].add_point(-0.55, 1.0));  // inside: the grid is gone
    // The grid's 20 points and the inserted one make 21, the number of values update_y() gets
    // here.
    ASSERT_TRUE(cores[2].update_y(Vec(21, 0.25)));
    ASSERT_TRUE(cores[3].fit({7.0}, {-inf}));
    // These two checks guard the setup. If both cores ended up on the same side of the grid test,
    // the copies would still match, but one of the two cases would go untested.
    ASSERT_TRUE(cores[1].uniform_inv_spacing().has_value());
    ASSERT_FALSE(cores[2].uniform_inv_spacing().has_value());
    for (const LinearCore& original : cores) {
        LinearCore copy;
        ASSERT_TRUE(restore_from(copy, owned_state(original)));
        EXPECT_EQ(linear_fields(copy), linear_fields(original));
        EXPECT_EQ(answers(copy, -3.0, 4.0), answers(original, -3.0, 4.0));
    }
}

TEST(CoreState, LinearRefusalsChangeNothing) {
    LinearCore core;
    ASSERT_TRUE(core.fit({0.0, 1.0, 2.0}, {0.0, 1.0, 4.0}));
    const auto before = linear_fields(core);
    // Each pair of vectors comes with the error it must give. The lone NaN has no neighbour to be
    // compared with, so an order test by itself would let it through, and the pair of equal nodes
    // shows that the order is strict.
    const std::vector<std::pair<std::tuple<Vec, Vec>, std::string>> cases = {
        {{{0.0, 1.0}, {0.0}}, "x and y must have the same length (2 vs 1)"},
        {{{}, {}}, "x and y cannot be empty"},
        {{{nan}, {0.0}}, "x values must not contain NaN"},
        {{{0.0, 2.0, nan}, {0.0, 1.0, 2.0}}, "x values must not contain NaN"},
        {{{0.0, 2.0, 1.0}, {0.0, 1.0, 2.0}}, "x values must be strictly increasing"},
        {{{0.0, 0.0}, {0.0, 1.0}}, "x values must be strictly increasing"},
    };
    for (const auto& [fields, message] : cases) {
        const Status status = restore_from(core, fields);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), message);
        // Comparing after each case, not once at the end, ties a partly written state to the input
        // that caused it.
        EXPECT_EQ(linear_fields(core), before);
    }
    LinearCore blank;
    // With no earlier fit to fall back on, a refused restore must leave the core unfitted.
    EXPECT_FALSE(blank.restore({1.0, 0.0}, {0.0, 0.0}));
    EXPECT_FALSE(blank.fitted());
}

// ---- Lagrange, Newton, Hermite -----------------------------------------------------------

auto lagrange_fields(const LagrangeCore& core) {
    return std::make_tuple(core.fitted(), bits(core.x_values()), bits(core.y_values()),
                           bits(core.weights()), bits(core.weighted_y()));
}

// The weights travel in the state next to x and y. After add_point() has updated them in steps,
// weights computed afresh from the nodes could round differently and break the bit comparison.
TEST(CoreState, LagrangeCopyKeepsTheUpdatedWeights) {
    LagrangeCore original;
    ASSERT_TRUE(original.fit({-1.0, -0.3, 0.2, 0.9}, {1.0, 2.0, 0.5, -1.0}));
    ASSERT_TRUE(original.add_point(1.3, 2.0));
    // Four fitted points and one added make five values; the second insertion, after this update,
    // then works on replaced y values.
    ASSERT_TRUE(original.update_y({0.1, 0.2, 0.3, 0.4, 0.5}));
    ASSERT_TRUE(original.add_point(-1.7, 3.0));
    LagrangeCore copy;
    ASSERT_TRUE(restore_from(copy, owned_state(original)));
    EXPECT_EQ(lagrange_fields(copy), lagrange_fields(original));
    EXPECT_EQ(answers(copy, -2.0, 2.0), answers(original, -2.0, 2.0));

    const auto before = lagrange_fields(copy);
    EXPECT_EQ(copy.restore({0.0, 1.0}, {0.0, 1.0}, {1.0}).error(),
              "x and weights must have the same length (2 vs 1)");
    EXPECT_EQ(copy.restore({0.0, 1.0}, {0.0}, {1.0, 1.0}).error(),
              "x and y must have the same length (2 vs 1)");
    // Three empty lists agree in length, so only the test for emptiness can refuse them.
    EXPECT_EQ(copy.restore({}, {}, {}).error(), "x and y cannot be empty");
    EXPECT_EQ(lagrange_fields(copy), before);
}

TEST(CoreState, NewtonCopyAndRefusals) {
    NewtonCore original;
    ASSERT_TRUE(original.fit({0.0, 1.0, 2.0, 4.0}, {1.0, 3.0, 7.0, 0.5}));
    NewtonCore copy;
    ASSERT_TRUE(restore_from(copy, owned_state(original)));
    EXPECT_EQ(bits(copy.x_values()), bits(original.x_values()));
    EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
    EXPECT_EQ(answers(copy, -1.0, 5.0), answers(original, -1.0, 5.0));
    EXPECT_EQ(copy.restore({0.0}, {}, 0.0).error(),
              "x and coefficients must have the same length (1 vs 0)");
    EXPECT_EQ(copy.restore({}, {}, 0.0).error(), "x and coefficients cannot be empty");
    // The scale has to agree with the nodes: {0, 1} calls for 0 and {0, 1e300} for 996, where
    // 1e300 lies between 2^996 and 2^997. Coefficients read under another scale would describe a
    // different polynomial.
    EXPECT_EQ(copy.restore({0.0, 1.0}, {1.0, 2.0}, 3.0).error(), "scale must be 0 for these nodes");
    EXPECT_EQ(copy.restore({0.0, 1e300}, {1.0, 2.0}, 0.0).error(),
              "scale must be 996 for these nodes");
    // NaN is unequal to every number, so the check must refuse it as a mismatch and not let it
    // slip through a comparison that is merely false.
    EXPECT_EQ(copy.restore({0.0, 1.0}, {1.0, 2.0}, nan).error(), "scale must be 0 for these nodes");
    EXPECT_EQ(copy.restore_earlier({0.0}, {}).error(),
              "x and coefficients must have the same length (1 vs 0)");
    EXPECT_EQ(copy.restore_earlier({}, {}).error(), "x and coefficients cannot be empty");
    // None of the seven refusals above may have touched the copy, so coefficients and answers are
    // compared with the original once more.
    EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
    EXPECT_EQ(answers(copy, -1.0, 5.0), answers(original, -1.0, 5.0));

    // The earlier state, coefficients in x, gives the same model where none left the range.
    NewtonCore earlier;
    // restore_earlier() takes no scale and reads the coefficients as being in x. The original's
    // own can be handed over directly only because its form is in x too.
    ASSERT_TRUE(earlier.restore_earlier(
        Vec(original.x_values().begin(), original.x_values().end()),
        Vec(original.coefficients().begin(), original.coefficients().end())));
    EXPECT_EQ(answers(earlier, -1.0, 5.0), answers(original, -1.0, 5.0));
}

// 20 Chebyshev nodes of [-s, s] with exp(x / s): divided differences in x overflow or
// underflow for a spread far from 1, so the form is kept in a scaled variable, and a copy
// must carry the coefficients there.
class NewtonScaledCopy : public ::testing::TestWithParam<double> {};

TEST_P(NewtonScaledCopy, HasEveryBitOfValuesDerivativesAndIntegrals) {
    const double s = GetParam();
    Vec x;
    Vec y;
    for (int k = 0; k < 20; ++k) {
        // The nodes run downwards from just below 1 to just above -1, and the values stay between
        // 1/e and e. Only the spread s is extreme: for s = 1e30 the last of the 20 divided
        // differences is divided by about s^19 = 1e570, far outside the range of a double.
        const double node = std::cos((2 * k + 1) * std::numbers::pi / 40.0);
        x.push_back(node * s);
        y.push_back(std::exp(node));
    }
    NewtonCore original;
    ASSERT_TRUE(original.fit(x, y));
    // Without a nonzero scale the test would run on the plain form in x and prove nothing about
    // the scaled one.
    ASSERT_NE(original.scale(), 0);
    NewtonCore copy;
    ASSERT_TRUE(restore_from(copy, owned_state(original)));
    EXPECT_EQ(copy.scale(), original.scale());
    EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
    EXPECT_EQ(answers(copy, -s, s), answers(original, -s, s));
    for (int i = 0; i <= 16; ++i) {
        const double q = s * (-1.0 + i / 8.0);
        // Two equal NaNs or infinities would satisfy the bit comparison, so the value itself must
        // be finite. Derivatives get no such check: for s = 1e-300 a second derivative is of size
        // 1e600 and may overflow in both cores alike.
        EXPECT_TRUE(std::isfinite(original.evaluate_single(q).value()));
        for (std::size_t order = 1; order <= 3; ++order) {
            EXPECT_EQ(bits(copy.derivative_single(q, order).value()),
                      bits(original.derivative_single(q, order).value()));
        }
        EXPECT_EQ(bits(copy.integrate(-0.3 * s, q).value()),
                  bits(original.integrate(-0.3 * s, q).value()));
    }
}

INSTANTIATE_TEST_SUITE_P(CoreState, NewtonScaledCopy, ::testing::Values(1e30, 1e300, 1e-300));

// restore() takes x, y, dy and the coefficients but not the doubled nodes, so equal z_values()
// show that they were formed again. There are two coefficients per point, hence six for the three
// points here.
TEST(CoreState, HermiteCopyRebuildsTheDoubledNodes) {
    HermiteCore original;
    ASSERT_TRUE(original.fit({0.0, 1.0, 2.5}, {0.0, 1.0, -1.0}, {1.0, 0.0, 2.0}));
    HermiteCore copy;
    ASSERT_TRUE(restore_from(copy, owned_state(original)));
    EXPECT_EQ(bits(copy.z_values()), bits(original.z_values()));
    EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
    EXPECT_EQ(bits(copy.dy_values()), bits(original.dy_values()));
    EXPECT_EQ(answers(copy, -1.0, 3.0), answers(original, -1.0, 3.0));
    EXPECT_EQ(copy.restore({0.0}, {0.0}, {0.0}, {0.0}).error(),
              "expected 2 coefficients for 1 points, got 1");
    EXPECT_EQ(copy.restore({0.0}, {0.0}, {}, {0.0, 0.0}).error(),
              "x and y/dy must have the same length (1 vs 0)");
    EXPECT_EQ(bits(copy.z_values()), bits(original.z_values()));
}

// ---- quadratic and cubic spline ----------------------------------------------------------

auto quadratic_fields(const QuadraticCore& core) {
    // The state holds only x and the coefficients; the inverse spacing is compared as well because
    // restore() has to detect the grid anew.
    return std::make_tuple(core.fitted(), bits(core.x_values()), bits(core.coefficients()),
                           bits(core.uniform_inv_spacing()));
}

TEST(CoreState, QuadraticCopyHasTheGridAndCoefficients) {
    // The first grid has equal steps of 0.5 and the second does not, so both outcomes of the grid
    // detection are copied.
    for (const Vec& x : {Vec{0.0, 0.5, 1.0, 1.5, 2.0}, Vec{0.0, 0.5, 1.25, 1.5, 3.0}}) {
        QuadraticCore original;
        ASSERT_TRUE(original.fit(x, {1.0, -1.0, 2.0, 0.0, 5.0}));
        QuadraticCore copy;
        ASSERT_TRUE(restore_from(copy, owned_state(original)));
        EXPECT_EQ(quadratic_fields(copy), quadratic_fields(original));
        EXPECT_EQ(answers(copy, -1.0, 4.0), answers(original, -1.0, 4.0));
        const auto before = quadratic_fields(copy);
        EXPECT_EQ(copy.restore({0.0, 1.0}, {}).error(),
                  "Quadratic interpolation requires at least 3 data points");
        EXPECT_EQ(copy.restore({0.0, 1.0, 2.0}, {1.0, 2.0}).error(),
                  "expected 3 coefficients for 3 points, got 2");
        // Both comparisons of the NaN with its neighbours are false, so a test for decreasing
        // pairs would find nothing; the NaN needs its own check and its own message.
        EXPECT_EQ(copy.restore({0.0, nan, 2.0}, {1.0, 2.0, 3.0}).error(),
                  "x values must not contain NaN");
        EXPECT_EQ(copy.restore({0.0, 1.0, 1.0}, {1.0, 2.0, 3.0}).error(),
                  "x values must be strictly increasing");
        EXPECT_EQ(quadratic_fields(copy), before);
    }
}

auto spline_fields(const CubicSplineCore& core) {
    Vec flat;
    // Each segment becomes five plain doubles, so that the bit comparison covers it whole.
    for (const SplineSegment& s : core.segments()) {
        flat.insert(flat.end(), {s.a, s.b, s.c, s.d, s.x_start});
    }
    return std::make_tuple(core.fitted(), bits(core.x_values()), bits(flat),
                           bits(core.uniform_inv_spacing()));
}

TEST(CoreState, CubicSplineCopyHasEverySegment) {
    // The grids cover the two-point chord, the three-point parabola, and six knots with equal and
    // with unequal steps.
    for (const Vec& x : {Vec{0.5, 1.25}, Vec{0.0, 1.0, 2.0}, Vec{0.0, 0.25, 0.5, 0.75, 1.0, 1.25},
                         Vec{-3.0, -1.0, 0.5, 0.75, 4.0, 9.0}}) {
        Vec y;
        for (double v : x) {
            y.push_back(std::sin(3.0 * v));
        }
        CubicSplineCore original;
        ASSERT_TRUE(original.fit(x, y));
        CubicSplineCore copy;
        ASSERT_TRUE(restore_from(copy, owned_state(original)));
        EXPECT_EQ(spline_fields(copy), spline_fields(original));
        EXPECT_EQ(answers(copy, -4.0, 10.0), answers(original, -4.0, 10.0));
        const auto before = spline_fields(copy);
        EXPECT_EQ(copy.restore({0.0}, {}).error(),
                  "Cubic spline interpolation requires at least 2 data points");
        // A segment carries four coefficients, a to d, so two points need 4 and three points 8.
        // The segment starts are not counted because they are the knots themselves.
        EXPECT_EQ(copy.restore({0.0, 1.0}, {1.0, 2.0, 3.0}).error(),
                  "expected 4 coefficients for 2 points, got 3");
        EXPECT_EQ(copy.restore({2.0, nan, 0.0}, Vec(8)).error(), "x values must not contain NaN");
        EXPECT_EQ(copy.restore({1.0, 0.0}, Vec(4)).error(), "x values must be strictly increasing");
        EXPECT_EQ(spline_fields(copy), before);
    }
}

// ---- Chebyshev ---------------------------------------------------------------------------

TEST(CoreState, ChebyshevCopyFromItsParameters) {
    // Both evaluation methods are copied, since the flag belongs to the parameters and not to the
    // state.
    for (const bool clenshaw : {true, false}) {
        ChebyshevCore original = ChebyshevCore::create(11, -2.0, 3.0, clenshaw).value();
        Vec y;
        for (double node : original.nodes()) {
            y.push_back(std::exp(node));
        }
        ASSERT_TRUE(original.fit(y));
        // parameters() gives the arguments of create() in order. The copy has its nodes from that
        // call alone and stays unfitted until restore() brings the coefficients.
        ChebyshevCore copy = std::apply(ChebyshevCore::create, original.parameters()).value();
        EXPECT_FALSE(copy.fitted());
        ASSERT_TRUE(restore_from(copy, owned_state(original)));
        EXPECT_TRUE(copy.fitted());
        EXPECT_EQ(bits(copy.nodes()), bits(original.nodes()));
        EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
        EXPECT_EQ(copy.use_clenshaw(), clenshaw);
        EXPECT_EQ(answers(copy, -2.0, 3.0), answers(original, -2.0, 3.0));
        EXPECT_EQ(copy.restore(Vec(10)).error(),
                  "expected 11 coefficients (one for each Chebyshev node), got 10");
        EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
    }
    ChebyshevCore blank = ChebyshevCore::create(3, 0.0, 1.0, true).value();
    EXPECT_FALSE(blank.restore({}));
    EXPECT_FALSE(blank.fitted());
}

// ---- least squares -----------------------------------------------------------------------

TEST(CoreState, LeastSquaresCopyHasItsDataAndCoefficients) {
    LeastSquaresCore original(3);
    ASSERT_TRUE(original.fit({0.0, 0.5, 1.0, 2.0, 3.5, 4.0}, {1.0, -1.0, 2.0, 0.0, 5.0, 4.5}));
    // The degree is the first parameter. It must match before restoring, because it decides how
    // many points and coefficients are accepted.
    LeastSquaresCore copy(std::get<0>(original.parameters()));
    ASSERT_TRUE(restore_from(copy, owned_state(original)));
    EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
    EXPECT_EQ(bits(copy.x_values()), bits(original.x_values()));
    // r_squared() is not part of what restore() takes, so equal bits show that it follows from the
    // restored data and coefficients.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(copy.r_squared().value()),
              std::bit_cast<std::uint64_t>(original.r_squared().value()));
    EXPECT_EQ(answers(copy, -1.0, 5.0), answers(original, -1.0, 5.0));
    // Both the points and the coefficients are too few for degree 3 here, and the point count is
    // the one reported.
    EXPECT_EQ(copy.restore({0.0, 1.0}, {0.0, 1.0}, {1.0, 2.0}).error(),
              "Need at least 4 points for degree 3 polynomial");
    EXPECT_EQ(copy.restore({0.0, 1.0, 2.0, 3.0}, {0.0, 1.0, 2.0, 3.0}, {1.0}).error(),
              "expected 4 coefficients for degree 3, got 1");
    EXPECT_EQ(copy.restore_earlier({0.0, 1.0}, {0.0, 1.0}, {1.0, 2.0}).error(),
              "Need at least 4 points for degree 3 polynomial");
    EXPECT_EQ(copy.restore_earlier({0.0, 1.0, 2.0, 3.0}, {0.0, 1.0, 2.0, 3.0}, {1.0}).error(),
              "expected 4 coefficients for degree 3, got 1");
    EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));

    // The coefficients in t are taken as they are, not fitted again; an earlier state's power
    // coefficients are only counted, and its data fitted.
    ASSERT_TRUE(
        copy.restore({10.0, 11.0, 12.0, 13.0}, {5.0, 6.0, 7.0, 8.0}, {-2.5, 0.0, 0.0, 0.0}));
    // With the other coefficients zero the polynomial is the constant -2.5 in whatever variable it
    // is written. A new fit of the data, which lies on y = x - 5, would give about 6.7 at 11.7.
    EXPECT_EQ(copy.evaluate_single(11.7).value(), -2.5);
    EXPECT_EQ(bits(copy.coefficients()), bits(Vec{-2.5, 0.0, 0.0, 0.0}));
    // The four nines have the right count and no other influence: the coefficients must come out
    // as those of the original fit to the same data.
    ASSERT_TRUE(copy.restore_earlier(Vec(original.x_values().begin(), original.x_values().end()),
                                     Vec(original.y_values().begin(), original.y_values().end()),
                                     {9.0, 9.0, 9.0, 9.0}));
    EXPECT_EQ(bits(copy.coefficients()), bits(original.coefficients()));
    EXPECT_EQ(answers(copy, -1.0, 5.0), answers(original, -1.0, 5.0));

    // The largest degree: degree + 1 wraps to zero, and an empty coefficient list must not pass.
    LeastSquaresCore huge(std::numeric_limits<std::size_t>::max());
    // The required number of points, 2^64, does not fit in the 64-bit degree type, so the message
    // can show it only if it is not formed by a plain addition in that type.
    EXPECT_EQ(
        huge.restore({0.0}, {1.0}, {}).error(),
        "Need at least 18446744073709551616 points for degree 18446744073709551615 polynomial");
    EXPECT_FALSE(huge.fitted());
}

// ---- RBF ---------------------------------------------------------------------------------

auto rbf_fields(const RBFCore& core) {
    // The kernel and epsilon come from the constructor, x and the weights from restore(), and the
    // spacing is derived. Comparing all of them checks both halves of the rebuild.
    return std::make_tuple(core.fitted(), core.kernel(),
                           std::bit_cast<std::uint64_t>(core.epsilon()), bits(core.x_values()),
                           bits(core.weights()), bits(core.uniform_spacing()));
}

TEST(CoreState, RBFCopyHasTheGridAndWeights) {
    const Vec grid = {-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0};
    // These nodes are out of order. Unlike the piecewise cores, this one asks restored nodes only
    // to be distinct.
    const Vec uneven = {0.3, -1.0, 2.5, 0.0, 1.1};
    for (const RBFKernel kernel :
         {RBFKernel::Gaussian, RBFKernel::Multiquadric, RBFKernel::ThinPlateSpline}) {
        for (const Vec& x : {grid, uneven}) {
            RBFCore original(kernel, 0.8);
            Vec y;
            for (double v : x) {
                y.push_back(std::cos(v));
            }
            ASSERT_TRUE(original.fit(x, y));
            const auto [name, epsilon] = original.parameters();
            // parameters() names the kernel as text, so the copy also checks that the name parses
            // back to the same kernel.
            RBFCore copy(parse_rbf_kernel(name).value(), epsilon);
            ASSERT_TRUE(restore_from(copy, owned_state(original)));
            EXPECT_EQ(rbf_fields(copy), rbf_fields(original));
            EXPECT_EQ(answers(copy, -2.0, 3.0), answers(original, -2.0, 3.0));
            const auto before = rbf_fields(copy);
            EXPECT_EQ(copy.restore({0.0, 1.0}, {1.0}).error(),
                      "x and weights must have the same length (2 vs 1)");
            EXPECT_EQ(copy.restore({}, {}).error(), "x and weights cannot be empty");
            // The repeated 2.0 is not next to its twin, so comparing neighbours in the given order
            // would miss it.
            EXPECT_EQ(copy.restore({2.0, 1.0, 2.0}, {1.0, 1.0, 1.0}).error(),
                      "x values must be distinct");
            EXPECT_EQ(rbf_fields(copy), before);
        }
    }
}

}  // namespace
}  // namespace pelumbra::core
