// Inputs the C-face fuzz target (tests/fuzz/fuzz_cface.cpp) found to break a promise of the
// interface, kept here as ordinary tests.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "pelumbra.h"

namespace {

using Vec = std::vector<double>;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The cubic spline gives a knot's own y at every knot but the last, on every path. The sum
// of the Horner step lost the sign of a -0.0 y (b * 0 + -0.0 is +0.0), and turned a knot of
// a spline whose coefficients overflowed into NaN (inf * 0).
struct KnotCase {
    const char* name;
    Vec x;
    Vec y;
};

void PrintTo(const KnotCase& c, std::ostream* os) { *os << c.name; }

class CubicSplineKnot : public testing::TestWithParam<KnotCase> {};

TEST_P(CubicSplineKnot, GivesTheKnotsOwnYOnEveryPath) {
    const KnotCase& c = GetParam();
    pelumbra_cubic_spline* h = pelumbra_cubic_spline_create();
    ASSERT_EQ(pelumbra_cubic_spline_fit(h, c.x.data(), c.x.size(), c.y.data(), c.y.size()), 0);
    const std::size_t inner = c.x.size() - 1;  // the last knot lies on the last cubic
    Vec sorted(c.x.begin(), c.x.begin() + static_cast<std::ptrdiff_t>(inner));
    Vec reversed(sorted.rbegin(), sorted.rend());
    Vec out_sorted(inner), out_reversed(inner);
    ASSERT_EQ(pelumbra_cubic_spline_eval_many(h, sorted.data(), inner, out_sorted.data()), 0);
    ASSERT_EQ(pelumbra_cubic_spline_eval_many(h, reversed.data(), inner, out_reversed.data()), 0);
    for (std::size_t i = 0; i < inner; ++i) {
        double v = 0.0;
        ASSERT_EQ(pelumbra_cubic_spline_eval(h, c.x[i], &v), 0);
        EXPECT_EQ(bits(v), bits(c.y[i])) << "knot " << i << ": " << v << " vs " << c.y[i];
        EXPECT_EQ(bits(out_sorted[i]), bits(c.y[i])) << "sorted batch, knot " << i;
        EXPECT_EQ(bits(out_reversed[inner - 1 - i]), bits(c.y[i])) << "unsorted batch, knot " << i;
    }
    pelumbra_cubic_spline_destroy(h);
}

constexpr double big = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    FuzzFindings, CubicSplineKnot,
    testing::Values(
        // found by the fuzzer: x = 0, 1, 2, 3 with a -0.0 at the rising knot 1
        KnotCase{"negative_zero_uniform", {0.0, 1.0, 2.0, 3.0}, {-1.0, -0.0, 1.0, 8.0}},
        KnotCase{
            "negative_zero_nonuniform", {0.0, 1.0, 2.5, 3.0, 7.0}, {-0.0, -0.0, 3.0, -0.0, 1.0}},
        KnotCase{"overflowed_coefficients", {0.0, 1.0, 2.0, 3.0, 4.0}, {0.0, big, -big, big, 0.0}},
        KnotCase{"overflowed_nonuniform", {0.0, 1e-300, 1.0, 2.0}, {1.0, 1e300, -1e300, 2.0}}),
    [](const testing::TestParamInfo<KnotCase>& info) { return info.param.name; });

}  // namespace
