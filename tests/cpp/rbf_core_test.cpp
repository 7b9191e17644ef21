/*
 * Checks an RBF interpolation core by comparing it with slower, plainer reference computations
 * written out here. Kernel names and the batch exponential come first, then fitting, batch
 * evaluation, derivatives, integrals and the factory. Most tests follow one path: seeded random
 * nodes go through fitted(), queries come from query_sets(), and the batch output of each
 * supported instruction set is compared with single evaluation or with a reference sum. Where the
 * core promises exact results the comparison is by bit pattern, and elsewhere by a tolerance
 * scaled to the rounding. Random data depends on the order of draws from each seeded generator, so
 * moving a draw changes the later values of that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_kit.hpp"
#include "core/core_trait.hpp"
#include "core/rbf_core.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
using test_kit::evaluate_each;
// NaN compares unequal to itself, so expectations on it go through isnan or the bit pattern, not
// through EXPECT_EQ on the doubles. Its bits are also the pattern that the NaN tests require in
// results.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The exact text expected from single, batch, derivative and integral calls on a core without a
// fit.
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
// The position of a kernel here must equal its numeric id, because the id table test indexes this
// array with the id.
constexpr RBFKernel all_kernels[] = {RBFKernel::Gaussian, RBFKernel::Multiquadric,
                                     RBFKernel::InverseMultiquadric, RBFKernel::ThinPlateSpline,
                                     RBFKernel::Linear};

// Running code for an instruction set the CPU lacks would crash the test program, so unsupported
// ones are dropped here. Which sets are covered therefore depends on the machine.
std::vector<Isa> available_isas() {
    std::vector<Isa> isas;
    for (Isa isa : every_isa) {
        if (isa_supported(isa)) {
            isas.push_back(isa);
        }
    }
    return isas;
}

// Nodes and values are taken by value, so callers can pass braced lists or named vectors, and a
// named vector stays intact for later use in the test.
RBFCore fitted(RBFKernel kernel, double epsilon, Vec x, Vec y) {
    return test_kit::fitted_core(RBFCore(kernel, epsilon), std::move(x), std::move(y));
}

// Evaluates a batch on one chosen instruction set. The output is prefilled with -12345, so an
// element the core forgot to write shows up as a mismatch instead of as a plausible 0. A failed
// call is recorded but not fatal, and the vector is returned all the same.
Vec fill_on(const RBFCore& core, Isa isa, const Vec& qs) {
    Vec out(qs.size(), -12345.0);
    const Status status = core.fill_many_on(isa, qs, out);
    EXPECT_TRUE(status) << status.error();
    return out;
}

// The one NaN the core returns for every NaN result.
double settle(double v) { return std::isnan(v) ? nan : v; }

// Bitwise equality that treats every NaN alike and tells -0 from +0.
bool same_bits(double a, double b) {
    // The first half accepts two NaNs with different payloads. The second compares patterns
    // because the == operator would call -0.0 and +0.0 equal, while their bits differ in the sign.
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The fatal assertions leave this helper only, so the calling test goes on with its next
// instruction set or query set after a mismatch.
void expect_same_bits(const Vec& a, const Vec& b, const std::string& what) {
    // The size check has to come first: the loop indexes b with positions taken from a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(same_bits(a[i], b[i])) << what << " at " << i << ": " << a[i] << " vs " << b[i];
    }
}

// Each call advances the caller's generator by the values it draws, so the results depend on the
// calls made before it with the same generator.
Vec random_values(std::mt19937_64& rng, std::size_t count, double lo, double hi) {
    std::uniform_real_distribution<double> pick(lo, hi);
    Vec v(count);
    for (double& e : v) {
        e = pick(rng);
    }
    return v;
}

// Jittered, sorted nodes on [0, n): no uniform grid.
Vec jittered_nodes(std::mt19937_64& rng, std::size_t n) {
    // The jitter stays within 0.3 on either side, so neighbours are between 0.4 and 1.6 apart: i +
    // 0.3 against i + 1 - 0.3 leaves 0.4. That makes the nodes distinct and increasing without a
    // sort.
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i) + jitter(rng);
    }
    return x;
}

// Sample values for the nodes: a sine on a slope, smooth but not periodic, so that weights differ
// from node to node.
Vec signal(const Vec& x) {
    Vec y;
    for (double v : x) {
        y.push_back(std::sin(0.3 * v) + 0.1 * v);
    }
    return y;
}

// ---- kernel names ------------------------------------------------------------------------

struct NameCase {
    const char* input;
    // An empty optional marks a row whose text must be refused; only those rows read the quoted
    // text below.
    std::optional<RBFKernel> kernel;
    // Must be non-null in a row without a kernel, since it is appended to a std::string there.
    // Rows that parse leave it null.
    const char* shown;  // the text the failure message quotes
};

class RBFKernelName : public testing::TestWithParam<NameCase> {};

// Either the parse succeeds with the row's kernel, or the error must match character for
// character. The quoted part is the text after trimming and lower-casing, so " Cubic " is reported
// as 'cubic'.
TEST_P(RBFKernelName, ParsesOrQuotesTheNormalisedText) {
    const NameCase& c = GetParam();
    const Result<RBFKernel> parsed = parse_rbf_kernel(c.input);
    if (c.kernel) {
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, *c.kernel);
        // Returning here keeps the null quoted text of a successful row away from the string
        // concatenation below.
        return;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), std::string("Unknown kernel type '") + c.shown +
                                  "'. Available: gaussian, multiquadric, inverse_multiquadric, "
                                  "thin_plate_spline, linear");
}

// Rows with a kernel cover case, outer white space and a single space in place of an underscore.
// Two inner spaces, as in "inverse  multiquadric", are not collapsed, so that row fails and its
// message shows both spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, RBFKernelName,
    testing::Values(
        NameCase{"gaussian", RBFKernel::Gaussian, nullptr},
        NameCase{"Gaussian", RBFKernel::Gaussian, nullptr},
        NameCase{"  LINEAR  ", RBFKernel::Linear, nullptr},
        NameCase{"multiquadric", RBFKernel::Multiquadric, nullptr},
        NameCase{"inverse_multiquadric", RBFKernel::InverseMultiquadric, nullptr},
        NameCase{"Inverse Multiquadric", RBFKernel::InverseMultiquadric, nullptr},
        NameCase{"thin_plate_spline", RBFKernel::ThinPlateSpline, nullptr},
        NameCase{"thin plate spline", RBFKernel::ThinPlateSpline, nullptr},
        NameCase{" Thin Plate Spline\t\n\v\f\r", RBFKernel::ThinPlateSpline, nullptr},
        // No-break space, ideographic space, line separator and NEL are white space too.
        NameCase{"\u00a0gaussian\u3000\u2028\u0085", RBFKernel::Gaussian, nullptr},
        // The Kelvin sign lower-cases to an ASCII k.
        NameCase{"LINEAR\u212a", std::nullopt, "lineark"},
        NameCase{"thin-plate", std::nullopt, "thin-plate"},
        NameCase{" Cubic ", std::nullopt, "cubic"}, NameCase{"", std::nullopt, ""},
        NameCase{" \t ", std::nullopt, ""},
        NameCase{"linear spline", std::nullopt, "linear spline"},
        NameCase{"inverse  multiquadric", std::nullopt, "inverse  multiquadric"},
        // Inner white space is kept; U+001C is no Unicode white space (Python's strip disagrees).
        NameCase{"\x1cgaussian", std::nullopt, "\x1cgaussian"},
        // Full case mapping: the dotted capital I becomes i and a combining dot.
        NameCase{"\u0130", std::nullopt, "i\u0307"},
        NameCase{"\u00c9T\u00c9", std::nullopt, "\u00e9t\u00e9"},
        // Final sigma: at the end of a word only.
        NameCase{"\u039f\u0394\u039f\u03a3", std::nullopt, "\u03bf\u03b4\u03bf\u03c2"},
        NameCase{"\u03a3\u039f", std::nullopt, "\u03c3\u03bf"},
        NameCase{"A\u03a3 B", std::nullopt, "a\u03c2 b"},
        NameCase{"A\u03a3'B", std::nullopt, "a\u03c3'b"},
        NameCase{"A'\u03a3", std::nullopt, "a'\u03c2"}, NameCase{"\u03a3", std::nullopt, "\u03c3"},
        NameCase{"\U00010400", std::nullopt, "\U00010428"},
        // Bytes that are not UTF-8 pass through.
        NameCase{"\xff"
                 "A\xc3",
                 std::nullopt,
                 "\xff"
                 "a\xc3"}));

TEST(RBFKernelTable, IdsAndCanonicalNames) {
    // Listed in id order, matching all_kernels, since one loop index reads both arrays.
    const char* names[] = {"gaussian", "multiquadric", "inverse_multiquadric", "thin_plate_spline",
                           "linear"};
    // Ties the three views of a kernel together: id to enumerator, enumerator to name, and name
    // back to enumerator. A reordering in one of them breaks the round trip.
    for (std::uint32_t id = 0; id < 5; ++id) {
        const std::optional<RBFKernel> kernel = rbf_kernel_from_id(id);
        ASSERT_TRUE(kernel);
        EXPECT_EQ(*kernel, all_kernels[id]);
        EXPECT_EQ(rbf_kernel_name(*kernel), names[id]);
        EXPECT_EQ(parse_rbf_kernel(names[id]).value(), *kernel);
    }
    // 5 is the first id past the table and 0xFFFFFFFF the largest a 32-bit id can hold; both must
    // give an empty optional.
    EXPECT_FALSE(rbf_kernel_from_id(5));
    EXPECT_FALSE(rbf_kernel_from_id(0xFFFFFFFFu));
}

// ---- the batch exponential -------------------------------------------------------------------

// |got - exp(v)| in units in the last place of the exact value's double neighbourhood
// (subnormal results in units of the smallest subnormal). long double carries 11 more bits.
double ulp_error(double v, double got) {
    // The reference exponential is computed in long double and then rounded to the nearest double,
    // whose distance to the next larger double is the unit. For v = 0 the nearest value is 1 and
    // the unit is 2^-52. The difference itself is taken in long double, so a correctly rounded
    // result scores at most about a half rather than always 0.
    const long double exact = std::exp(static_cast<long double>(v));
    const double nearest = static_cast<double>(exact);
    // The lower bound keeps the divisor from falling below the smallest subnormal. A v whose
    // exponential overflows a double has no finite neighbourhood, so callers use this where the
    // result is finite.
    const double ulp = std::max(std::nextafter(std::fabs(nearest), inf) - std::fabs(nearest),
                                std::numeric_limits<double>::denorm_min());
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

// Accuracy is measured once, on the baseline output, and the other instruction sets must then
// match that output bit for bit. They inherit the one-unit bound without being measured again.
TEST(RBFBatchExp, WithinOneUlpAndEqualOnEveryInstructionSet) {
    std::mt19937_64 rng(7);
    // The lower end lies just below the point where the exponential rounds to 0 (about -745.13),
    // so the draw covers normal and subnormal results alike.
    Vec args = random_values(rng, 200000, -745.2, 0.0);
    const Vec more = random_values(rng, 50000, -1.0, 1.0);
    args.insert(args.end(), more.begin(), more.end());
    // The upper end stays under 709.78, the logarithm of the largest double, so results remain
    // finite and the error measure is defined.
    const Vec wide = random_values(rng, 50000, -745.2, 709.7);
    args.insert(args.end(), wide.begin(), wide.end());
    // Near 0 the result is 1 plus a tiny amount, which a range as wide as the first one would
    // hardly sample.
    const Vec near_zero = random_values(rng, 20000, -1e-6, 1e-6);
    args.insert(args.end(), near_zero.begin(), near_zero.end());
    // An odd count leaves a partial vector on every width.
    args.push_back(-0.5);

    // By now there are 320001 arguments: 200000, two times 50000, 20000 and the single last one.
    Vec reference(args.size());
    rbf_detail::batch_exp(Isa::baseline, args, reference);
    double worst = 0.0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        worst = std::max(worst, ulp_error(args[i], reference[i]));
    }
    EXPECT_LE(worst, 1.0);
    // Stores the figure in the test report, so a drift towards the limit can be seen while the
    // test still passes.
    RecordProperty("worst_ulp", std::to_string(worst));
    std::printf("batch exp: largest error %.4f ulp over %zu arguments\n", worst, args.size());
    for (Isa isa : available_isas()) {
        Vec out(args.size());
        rbf_detail::batch_exp(isa, args, out);
        expect_same_bits(out, reference, std::string("isa ") + isa_name(isa));
    }
}

// The edges of the exponential: signed zeros, infinities, NaN, and both sides of the underflow and
// overflow thresholds.
TEST(RBFBatchExp, SpecialArguments) {
    // The checks below address these by position, so a new argument belongs at the end. The close
    // pairs straddle a threshold: -745.1 still rounds to the smallest subnormal while -745.2 gives
    // 0, and 709.78 is finite while 709.79 overflows.
    const Vec args = {0.0,    -0.0,   -inf,   inf,
                      nan,    -746.0, -745.2, -745.1,
                      -744.0, -708.5, -1e300, 1e300,
                      709.78, 709.79, 710.0,  std::log(std::numeric_limits<double>::min()),
                      1.0,    -1.0};
    for (Isa isa : available_isas()) {
        Vec out(args.size());
        rbf_detail::batch_exp(isa, args, out);
        EXPECT_EQ(out[0], 1.0);
        EXPECT_EQ(out[1], 1.0);
        // Compared by bits because an underflow must give +0, and EXPECT_EQ would let -0 pass.
        EXPECT_TRUE(same_bits(out[2], 0.0));
        EXPECT_EQ(out[3], inf);
        EXPECT_TRUE(std::isnan(out[4]));
        EXPECT_TRUE(same_bits(out[5], 0.0));
        EXPECT_TRUE(same_bits(out[6], 0.0));
        EXPECT_EQ(out[10], 0.0);
        EXPECT_EQ(out[11], inf);
        EXPECT_EQ(out[14], inf);
        // Starts after the entries that have exact expectations and skips infinite results, for
        // which a distance in units has no meaning.
        for (std::size_t i = 7; i < args.size(); ++i) {
            if (std::isfinite(out[i])) {
                EXPECT_LE(ulp_error(args[i], out[i]), 1.0) << args[i];
            }
        }
        EXPECT_TRUE(std::isfinite(out[12]));
        EXPECT_EQ(out[13], inf);
    }
}

// ---- fit ------------------------------------------------------------------------------------

TEST(RBFFit, LinearKernelWeightsAndValues) {
    // The matrix is [[0, 2], [2, 0]], so 2 * w1 = 1 and 2 * w0 = 5 give the weights 2.5 and 0.5.
    // At 1 both distances are 1 and the sum is 3. These numbers are exact in binary, hence
    // equality without a tolerance.
    const RBFCore two = fitted(RBFKernel::Linear, 1.0, {0.0, 2.0}, {1.0, 5.0});
    EXPECT_EQ(Vec(two.weights().begin(), two.weights().end()), (Vec{2.5, 0.5}));
    EXPECT_EQ(two.evaluate_single(1.0).value(), 3.0);

    // Check by row: at 0 the sum is -1.5 * 1 + 1.25 * 2 = 1, at 1 it is 1.75 + 1.25 = 3, at 2 it
    // is 1.75 * 2 - 1.5 = 2. Outside the nodes, at 3, it is 5.25 - 3 + 1.25 = 3.5.
    const RBFCore three = fitted(RBFKernel::Linear, 1.0, {0.0, 1.0, 2.0}, {1.0, 3.0, 2.0});
    EXPECT_EQ(Vec(three.weights().begin(), three.weights().end()), (Vec{1.75, -1.5, 1.25}));
    EXPECT_EQ(three.evaluate_single(3.0).value(), 3.5);
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(three.kernel(), RBFKernel::Linear);
}

// An interpolant has to pass through its data, whatever the kernel. This needs no reference
// formula, so it also catches a kernel that is wrong in the same way in fit and evaluation only if
// the system becomes singular.
TEST(RBFFit, ReproducesTheDataAtTheDataPoints) {
    for (RBFKernel kernel : {RBFKernel::Gaussian, RBFKernel::Multiquadric,
                             RBFKernel::InverseMultiquadric, RBFKernel::Linear}) {
        const RBFCore core = fitted(kernel, 1.0, {0.0, 1.0, 2.0}, {1.0, 3.0, 2.0});
        const Vec values = evaluate_each(core, {0.0, 1.0, 2.0});
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(values[i], (Vec{1.0, 3.0, 2.0})[i], 1e-12) << rbf_kernel_name(kernel);
        }
    }
    // The thin-plate kernel gets its own nodes because d^2 log d is 0 at distance 1, which makes
    // the matrix for 0, 1, 2 singular. Here the distances are 2, 3 and 5.
    const RBFCore tps = fitted(RBFKernel::ThinPlateSpline, 1.0, {0.0, 2.0, 5.0}, {1.0, 3.0, 2.0});
    const Vec values = evaluate_each(tps, {0.0, 2.0, 5.0});
    EXPECT_NEAR(values[0], 1.0, 1e-12);
    EXPECT_NEAR(values[1], 3.0, 1e-12);
    EXPECT_NEAR(values[2], 2.0, 1e-12);
}

// With one node the matrix is the single entry 1, so the weight is the value itself. At 1.5 the
// exponent is -(2 * 0.5)^2 = -1 and the result 3 / e, about 1.104.
TEST(RBFFit, OneGaussianPointIsItsValueTimesTheKernel) {
    const RBFCore core = fitted(RBFKernel::Gaussian, 2.0, {1.0}, {3.0});
    EXPECT_EQ(core.weights()[0], 3.0);
    EXPECT_EQ(core.evaluate_single(1.5).value(), 3.0 * std::exp(-4.0 * 0.25));
}

// The centre 2.0 has index 0 in the unsorted fit and index 2 in the sorted one, so weights are
// matched by centre and not by index. A small tolerance is needed because the elimination meets
// the rows in another order and rounds differently.
TEST(RBFFit, UnsortedPointsKeepTheirOrder) {
    const RBFCore core = fitted(RBFKernel::Multiquadric, 0.7, {2.0, 0.0, 1.0}, {5.0, 1.0, 2.0});
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{2.0, 0.0, 1.0}));
    const RBFCore sorted = fitted(RBFKernel::Multiquadric, 0.7, {0.0, 1.0, 2.0}, {1.0, 2.0, 5.0});
    EXPECT_NEAR(core.weights()[0], sorted.weights()[2], 1e-12);
    EXPECT_NEAR(core.weights()[1], sorted.weights()[0], 1e-12);
    // Spacing is reported for the order as given: the same three points are evenly spaced once
    // sorted, but the unsorted list has no spacing.
    EXPECT_FALSE(core.uniform_spacing());
    EXPECT_EQ(sorted.uniform_spacing(), 1.0);
}

// The fit's weights are the solver's on the kernel matrix written entry by entry, both
// halves from their own difference: the fills (tiled and mirrored, or row by row for the
// linear kernel), vectorised and threaded, keep every entry's bits. Unsorted, signed centres;
// sizes that leave partial tiles and are large enough for the fill to be shared among
// threads wherever the process has two CPUs.
struct FitMatrixCase {
    RBFKernel kernel;
    std::size_t n;
};

class RBFFitMatrix : public testing::TestWithParam<FitMatrixCase> {};

TEST_P(RBFFitMatrix, WeightsAreTheSolutionOfTheEntryByEntryMatrix) {
    // Builds the system the slow way and solves it with the same solver the fit is compared to, so
    // a difference in bits points at the matrix fill and not at the elimination.
    const auto [kernel, n] = GetParam();
    const double epsilon = 0.5;
    std::mt19937_64 rng(17 + n);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    Vec x(n);
    Vec y(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Shifting by a third of n makes roughly the first third of the centres negative, so
        // differences of mixed sign and size occur.
        x[i] = static_cast<double>(i) - static_cast<double>(n) / 3.0 + jitter(rng);
        y[i] = std::sin(x[i] / 25.0) + 0.001 * x[i];
    }
    // Moves the centres only; y keeps its places. The pairing of values and centres does not
    // matter, since both solutions use the same two vectors.
    std::shuffle(x.begin(), x.end(), rng);
    // The order of the operations is part of the expectation, because each product rounds.
    // Regrouping a formula that is equal on paper can change the last bit and fail the comparison.
    const auto phi = [&](double d) {
        const double t = epsilon * std::fabs(d);
        switch (kernel) {
            case RBFKernel::Gaussian: {
                const double v = (-d) * ((epsilon * epsilon) * d);
                // The exponential is already 0 in double below about -745.13, so this cut-off does
                // not change a value. With epsilon 0.5, a distance of 100 gives an exponent of
                // -2500 and takes the shortcut.
                return v < -1000.0 ? 0.0 : std::exp(v);
            }
            case RBFKernel::Multiquadric: return std::sqrt(t * t + 1.0);
            case RBFKernel::InverseMultiquadric: return 1.0 / std::sqrt(t * t + 1.0);
            case RBFKernel::ThinPlateSpline:
                // At a zero distance the plain formula would be 0 times minus infinity, which is
                // NaN, so the limit 0 is put in by hand on the diagonal.
                return d == 0.0 ? 0.0 : (d * d) * std::log(std::fabs(d));
            case RBFKernel::Linear: return std::fabs(d);
        }
        // Reached by no enumerator handled above; it gives the lambda a value on every path.
        return nan;
    };
    // For the largest case, n = 2011, this is about four million doubles, or 32 MB.
    Vec matrix(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            // Entry (i, k) and entry (k, i) use opposite differences. Negation is exact in
            // floating point and these kernels are even, so mirroring one half is allowed to give
            // the same bits.
            matrix[i * n + k] = phi(x[i] - x[k]);
        }
    }
    // The matrix is handed over to the solver and must not be read afterwards; y is still needed
    // for the fit.
    const Result<Vec> expected = solve_linear_system_gaussian(std::move(matrix), y);
    ASSERT_TRUE(expected) << expected.error();
    const RBFCore core = fitted(kernel, epsilon, x, y);
    expect_same_bits(Vec(core.weights().begin(), core.weights().end()), *expected,
                     std::string(rbf_kernel_name(kernel)));
}

INSTANTIATE_TEST_SUITE_P(Kernels, RBFFitMatrix,
                         ::testing::Values(FitMatrixCase{RBFKernel::Gaussian, 1990},
                                           FitMatrixCase{RBFKernel::Multiquadric, 1100},
                                           FitMatrixCase{RBFKernel::InverseMultiquadric, 1100},
                                           FitMatrixCase{RBFKernel::ThinPlateSpline, 500},
                                           FitMatrixCase{RBFKernel::Linear, 2011}));

struct FitFailure {
    // Becomes part of the test's name, so it has to be unique within the table and use identifier
    // characters.
    const char* name;
    RBFKernel kernel;
    Vec x;
    Vec y;
    // The complete error text, compared exactly, including the lengths or the pivot index it
    // mentions.
    std::string message;
};

class RBFFitFailure : public testing::TestWithParam<FitFailure> {};

// Runs each bad input twice. A new core must stay unfitted with size 0, and a core with a good fit
// must keep its weights, nodes and values, so a failed fit may not leave partial state behind.
TEST_P(RBFFitFailure, ReportsAndKeepsThePreviousFit) {
    const FitFailure& c = GetParam();
    RBFCore fresh(c.kernel, 1.0);
    const Status status = fresh.fit(c.x, c.y);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.message);
    EXPECT_FALSE(fresh.fitted());
    EXPECT_EQ(fresh.size(), 0u);

    // The nodes 0, 2, 5 are chosen to suit each kernel in the table: no distance is 1, which the
    // thin-plate kernel could not take in a system this small, and there is more than one point
    // for the linear kernel.
    RBFCore core = fitted(c.kernel, 1.0, {0.0, 2.0, 5.0}, {1.0, -1.0, 4.0});
    // A copy, since the weights the core exposes could change with the second fit.
    const Vec before(core.weights().begin(), core.weights().end());
    const double value = core.evaluate_single(0.3).value();
    ASSERT_FALSE(core.fit(c.x, c.y));
    EXPECT_EQ(Vec(core.weights().begin(), core.weights().end()), before);
    EXPECT_EQ(Vec(core.x_values().begin(), core.x_values().end()), (Vec{0.0, 2.0, 5.0}));
    EXPECT_EQ(core.evaluate_single(0.3).value(), value);
}

// The pivot numbers follow from the matrices. For the thin-plate kernel on 0, 1, 2 only the two
// corners are non-zero, so elimination passes column 0 after a row swap and stops at 1. Two nodes
// at distance 1 give an all-zero matrix, and one linear node gives the single entry 0, so both
// stop at 0. The signed zeros count as repeated because 0.0 == -0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RBFFitFailure,
    testing::Values(
        FitFailure{"LengthMismatch",
                   RBFKernel::Gaussian,
                   {1.0, 2.0, 3.0},
                   {1.0, 2.0},
                   "x and y must have the same length (3 vs 2)"},
        FitFailure{"Empty", RBFKernel::Gaussian, {}, {}, "x and y cannot be empty"},
        FitFailure{"RepeatedThroughSortedCopy",
                   RBFKernel::Gaussian,
                   {1.0, 0.0, 1.0},
                   {1.0, 2.0, 3.0},
                   "x values must be distinct"},
        FitFailure{"SignedZeros",
                   RBFKernel::Gaussian,
                   {0.0, -0.0},
                   {1.0, 2.0},
                   "x values must be distinct"},
        FitFailure{"RepeatedInOrder",
                   RBFKernel::Linear,
                   {0.0, 1.0, 1.0},
                   {1.0, 2.0, 3.0},
                   "x values must be distinct"},
        // A NaN between the two equal values must not hide them.
        FitFailure{"RepeatedAroundNaN",
                   RBFKernel::Gaussian,
                   {1.0, nan, 1.0},
                   {1.0, 2.0, 3.0},
                   "x values must be distinct"},
        FitFailure{"RepeatedAmongManyNaN",
                   RBFKernel::Gaussian,
                   {nan, 5.0, nan,  3.0,  nan,  1.0,  4.0,  nan,  2.0,  nan, 6.0, 7.0,
                    8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, nan, 3.0},
                   Vec(23, 1.0),
                   "x values must be distinct"},
        FitFailure{"ThinPlateAtUnitSpacing",
                   RBFKernel::ThinPlateSpline,
                   {0.0, 1.0, 2.0},
                   {1.0, 2.0, 3.0},
                   "Singular matrix near pivot 1"},
        FitFailure{"ThinPlateTwoAtUnitDistance",
                   RBFKernel::ThinPlateSpline,
                   {0.0, 1.0},
                   {1.0, 2.0},
                   "Singular matrix near pivot 0"},
        FitFailure{
            "LinearOnePoint", RBFKernel::Linear, {1.0}, {2.0}, "Singular matrix near pivot 0"}),
    [](const testing::TestParamInfo<FitFailure>& info) { return std::string(info.param.name); });

// The counterpart of the unit-distance failures: at distance 2 the off-diagonal entries are 4 log
// 2, about 2.77, and the system can be solved.
TEST(RBFFit, ThinPlateAtDistanceTwoSucceeds) {
    RBFCore core(RBFKernel::ThinPlateSpline, 1.0);
    EXPECT_TRUE(core.fit({0.0, 2.0}, {1.0, 2.0}));
}

// A NaN equals nothing, itself included, so two of them must not raise the duplicate error. Beyond
// that the outcome is left open: either the fit succeeds and evaluates to NaN, or it reports a
// singular matrix.
TEST(RBFFit, NaNValuesAreNotDuplicatesAndDoNotStopTheFit) {
    for (RBFKernel kernel : all_kernels) {
        RBFCore core(kernel, 1.0);
        const Status status = core.fit({nan, 0.0, nan, 2.0}, {1.0, 2.0, 3.0, 4.0});
        if (status) {
            EXPECT_TRUE(std::isnan(core.evaluate_single(1.0).value()));
        } else {
            // rfind with position 0 tests for a prefix; the pivot index that follows may differ
            // between kernels.
            EXPECT_EQ(status.error().rfind("Singular matrix near pivot ", 0), 0u) << status.error();
        }
    }
    // The constructor takes an epsilon as it is, and the fit succeeds even with NaN. The
    // positive-epsilon rule is tested on the factory instead.
    RBFCore nan_epsilon(RBFKernel::Gaussian, nan);
    EXPECT_TRUE(nan_epsilon.fit({0.0, 1.0, 2.0}, {1.0, 2.0, 3.0}));
}

// A million points ask for a 8 TB kernel matrix: the fit must fail at once, before any
// of that memory is requested, and leave the fitted core as it was.
TEST(RBFFit, SystemTooLargeForMemoryFailsCleanly) {
    // This core holds a valid two-point fit from the start, so the last part can check that the
    // refusal leaves it alone.
    RBFCore core = fitted(RBFKernel::Gaussian, 1.0, {0.0, 1.0}, {1.0, 2.0});
    // n * n doubles of 8 bytes each come to 8 * 10^12 bytes, which must be refused from the count
    // alone.
    const std::size_t n = 1000000;
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i);
    }
    for (RBFKernel kernel : all_kernels) {
        RBFCore other(kernel, 1.0);
        const Status failed = other.fit(x, Vec(n, 1.0));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Too many points for the dense kernel matrix: 1000000");
        EXPECT_FALSE(other.fitted());
    }
    // The nodes are given away only here, after the loop over the kernels has finished with them.
    const Status status = core.fit(std::move(x), Vec(n, 1.0));
    ASSERT_FALSE(status);
    EXPECT_EQ(core.size(), 2u);
    EXPECT_TRUE(core.fitted());
}

// ---- evaluation ------------------------------------------------------------------------------

TEST(RBFFillMany, ChecksLengthsBeforeTheFittedState) {
    // Shows the order of the checks: with unequal lengths the length error wins even on an
    // unfitted core, and equal lengths, here 0 and 0, let the missing fit be reported.
    const RBFCore unfitted(RBFKernel::Gaussian, 1.0);
    Vec out(2);
    EXPECT_EQ(unfitted.fill_many(Vec{1.0, 2.0, 3.0}, out).error(),
              "input and output must have the same length (3 vs 2)");
    EXPECT_EQ(unfitted.fill_many(Vec{}, std::span<double>()).error(), not_fitted);
    EXPECT_EQ(unfitted.evaluate_single(0.0).error(), not_fitted);

    const RBFCore core = fitted(RBFKernel::Gaussian, 1.0, {0.0, 1.0}, {1.0, 2.0});
    // Once fitted, an empty batch is a success and not an error.
    EXPECT_TRUE(core.fill_many(Vec{}, std::span<double>()));
    // The 7s are markers: they must still be there after the refused call, which shows that
    // nothing is written before the lengths are checked.
    out.assign(2, 7.0);
    EXPECT_FALSE(core.fill_many(Vec{1.0}, out));
    EXPECT_EQ(out, (Vec{7.0, 7.0}));
}

// Query sets that reach every group size and partial vector of every width, values
// inside, at and beyond the nodes, and NaN and infinities.
std::vector<Vec> query_sets(std::mt19937_64& rng, double lo, double hi, const Vec& nodes) {
    std::vector<Vec> sets;
    // The counts sit on and next to powers of two, so whole vectors, whole groups and leftovers of
    // one or several queries each occur for different vector widths.
    for (std::size_t m : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u,
                          65u, 257u, 1001u}) {
        sets.push_back(random_values(rng, m, lo, hi));
    }
    // Far queries such as 1e300 make the squared distance overflow, and the nodes themselves give
    // a distance of exactly 0, where kernels need their special cases.
    Vec special = {nan, inf, -inf, lo - 100.0, hi + 100.0, 0.0, -0.0, 1e300, -1e300};
    special.insert(special.end(), nodes.begin(), nodes.end());
    sets.push_back(special);
    return sets;
}

class RBFPlainKernel : public testing::TestWithParam<RBFKernel> {};

// Square roots and divisions are correctly rounded at every width, so these kernels'
// batches are single evaluation bit for bit.
TEST_P(RBFPlainKernel, BatchEqualsSingleOnEveryInstructionSet) {
    std::mt19937_64 rng(11);
    const Vec x = jittered_nodes(rng, 37);
    const RBFCore core = fitted(GetParam(), 0.8, x, signal(x));
    // The queries reach about five units past either end of the 37 nodes, so extrapolation is
    // covered as well as interpolation.
    for (const Vec& qs : query_sets(rng, -5.0, 42.0, x)) {
        const Vec single = evaluate_each(core, qs);
        for (Isa isa : available_isas()) {
            expect_same_bits(fill_on(core, isa, qs), single,
                             std::string(rbf_kernel_name(GetParam())));
        }
        // Evaluating a second time must give the same bits, so the batch calls in between may not
        // have changed the core.
        expect_same_bits(Vec(single), evaluate_each(core, qs), "repeat");
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RBFPlainKernel,
                         testing::Values(RBFKernel::Multiquadric, RBFKernel::InverseMultiquadric,
                                         RBFKernel::ThinPlateSpline, RBFKernel::Linear),
                         [](const testing::TestParamInfo<RBFKernel>& info) {
                             // The last branch covers whatever is not listed before it. A further
                             // kernel in this suite needs its own branch, or its name would clash
                             // with the one for the linear kernel.
                             return std::string(
                                 info.param == RBFKernel::Multiquadric ? "Multiquadric"
                                 : info.param == RBFKernel::InverseMultiquadric
                                     ? "InverseMultiquadric"
                                 : info.param == RBFKernel::ThinPlateSpline ? "ThinPlateSpline"
                                                                            : "Linear");
                         });

// The Gaussian block path: every query of a whole block of four is the weighted sum with
// the batch exponential over all nodes in node order (the path may skip terms that are
// exactly zero, never others); the last m % 4 queries are single evaluation.
struct BlockCase {
    const char* name;
    std::size_t n;
    // Decides how far a term reaches: beyond roughly 27.3 / epsilon the exponential is exactly 0.
    // That is about 13.6 for the value 2 and about 45 for 0.6.
    double epsilon;
    bool reversed;  // decreasing nodes: no node window can be used
};

class RBFGaussianBlock : public testing::TestWithParam<BlockCase> {};

// Rebuilds the expected batch from its definition, query by query. With epsilon 2 and 400 nodes
// nearly all terms are exactly 0, which gives the core room to skip; with 53 nodes and 0.6 most
// terms count.
TEST_P(RBFGaussianBlock, BlocksUseTheBatchExpTailsUseSingleEvaluation) {
    const BlockCase& c = GetParam();
    std::mt19937_64 rng(c.n);
    Vec x = jittered_nodes(rng, c.n);
    if (c.reversed) {
        // The node order is also the order of summation, so reversing it changes the reference as
        // well as the fit.
        std::reverse(x.begin(), x.end());
    }
    const RBFCore core = fitted(RBFKernel::Gaussian, c.epsilon, x, signal(x));
    // Without this the grid path might serve the queries and the comparison would test other code.
    ASSERT_FALSE(core.uniform_spacing());
    const double e2 = c.epsilon * c.epsilon;
    const auto w = core.weights();
    std::vector<Vec> sets = query_sets(rng, -5.0, static_cast<double>(c.n) + 5.0, x);
    // Sorted queries, and NaN and infinities among many ordinary ones.
    Vec sorted = random_values(rng, 333, -5.0, static_cast<double>(c.n) + 5.0);
    std::sort(sorted.begin(), sorted.end());
    sets.push_back(sorted);
    Vec mixed = random_values(rng, 200, -5.0, static_cast<double>(c.n) + 5.0);
    // Positions 17, 90 and 150 fall into three different blocks of four. Each special value shares
    // its block with ordinary queries, whose sums must come out as if it were not there.
    mixed[17] = nan;
    mixed[90] = inf;
    mixed[150] = -inf;
    sets.push_back(mixed);
    for (const Vec& qs : sets) {
        Vec expected(qs.size());
        // Rounds down to a multiple of four: 257 queries give 256 blocked ones and a tail of one,
        // and 3 queries are tail only.
        const std::size_t blocked = qs.size() - qs.size() % 4;
        for (std::size_t p = 0; p < qs.size(); ++p) {
            if (p >= blocked) {
                expected[p] = core.evaluate_single(qs[p]).value();
                continue;
            }
            Vec args(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double d = qs[p] - x[i];
                // The square of epsilon is multiplied in before the second factor d, as in the
                // fit's matrix. Another grouping could round differently and fail the exact
                // comparison.
                args[i] = (-d) * (e2 * d);
            }
            Vec phi(x.size());
            // The baseline exponential serves as the reference for each instruction set, since the
            // batch exponential is required to give the same bits on them.
            rbf_detail::batch_exp(Isa::baseline, args, phi);
            double s = 0.0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Added in node order starting from 0, because floating-point addition is not
                // associative. Skipped zero terms do not disturb this, as adding 0 leaves a
                // non-zero partial sum as it is.
                s = s + phi[i] * w[i];
            }
            expected[p] = s;
        }
        for (Isa isa : available_isas()) {
            expect_same_bits(fill_on(core, isa, qs), expected, c.name);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, RBFGaussianBlock,
                         testing::Values(BlockCase{"Wide", 53, 0.6, false},
                                         BlockCase{"Narrow", 400, 2.0, false},
                                         BlockCase{"NarrowDecreasing", 400, 2.0, true}),
                         [](const testing::TestParamInfo<BlockCase>& info) {
                             return std::string(info.param.name);
                         });

// The largest difference between the block path and single evaluation on random data,
// relative to the sum of the terms' magnitudes (the scale of the rounding).
TEST(RBFGaussianBlockRounding, DiffersFromSingleEvaluationOnlyByRounding) {
    // Measures the gap that the exact block test accepts by construction: that test shows which
    // formula a block uses, this one that the formula stays close to single evaluation.
    std::mt19937_64 rng(99);
    const Vec x = jittered_nodes(rng, 1000);
    const double epsilon = 0.5;
    const RBFCore core = fitted(RBFKernel::Gaussian, epsilon, x, signal(x));
    // 20000 is a multiple of four, so each query goes through a block and none through the tail
    // that equals single evaluation anyway.
    const Vec qs = random_values(rng, 20000, -3.0, 1003.0);
    const Vec batch = fill_on(core, widest_isa(), qs);
    const auto w = core.weights();
    double worst_relative = 0.0;
    double worst_absolute = 0.0;
    for (std::size_t p = 0; p < qs.size(); ++p) {
        const double single = core.evaluate_single(qs[p]).value();
        // The sum of the absolute terms, not the result, is the yardstick. Large terms of opposite
        // sign may cancel to almost 0, and a gap relative to that small result would look bad
        // without being more than rounding.
        double magnitude = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double d = qs[p] - x[i];
            magnitude += std::fabs(w[i]) * std::exp(-epsilon * epsilon * d * d);
        }
        worst_absolute = std::max(worst_absolute, std::fabs(batch[p] - single));
        worst_relative = std::max(worst_relative, std::fabs(batch[p] - single) / magnitude);
    }
    RecordProperty("worst_absolute", std::to_string(worst_absolute));
    RecordProperty("worst_relative", std::to_string(worst_relative));
    std::printf(
        "block path vs single: largest difference %.3g absolute, %.3g relative to sum |w phi|\n",
        worst_absolute, worst_relative);
    // About 45 times the double's machine epsilon of 2.2e-16, for sums over 1000 nodes.
    EXPECT_LT(worst_relative, 1e-14);
}

// The grid recurrence written out step by step as its definition states it.
double grid_reference(const RBFCore& core, double q) {
    const auto x = core.x_values();
    const auto w = core.weights();
    const std::size_t n = x.size();
    // Requires a core with even spacing; the optional is read without a check.
    const double h = *core.uniform_spacing();
    const double e2 = core.epsilon() * core.epsilon();
    const double t = (h * e2) * h;
    // The factor by which the ratio shrinks from one node to the next, the same in both
    // directions.
    const double big_q = std::exp(-2.0 * t);
    const double inv = 1.0 / h;
    const double a = (e2 + e2) * h;
    const double last = static_cast<double>(n - 1);
    // The index of the nearest node, still as a double since q may be far outside or NaN. Halves
    // round away from zero, so a query midway between nodes 0 and 1 starts at node 1.
    const double k = std::round((q - x[0]) * inv);
    std::size_t j = 0;
    // Out-of-range and NaN values are settled before the cast below, because converting them to an
    // unsigned integer is undefined. Minus infinity also lands here, and plus infinity in the next
    // branch.
    if (k <= 0.0 || std::isnan(k)) {
        j = 0;
    } else if (k >= last) {
        j = n - 1;
    } else {
        j = static_cast<std::size_t>(k);
    }
    const double d = q - x[j];
    // The kernel at the starting node, computed directly; both walks begin from it.
    const double g = std::exp((-d) * (e2 * d));
    double s = w[j] * g;
    if (j + 1 < n) {
        // The ratio between the right neighbour's kernel and the one at the start: expanding (d -
        // h)^2 leaves 2 * epsilon^2 * h * d - epsilon^2 * h^2 in the exponent.
        double r = std::exp(a * d - t);
        double big_g = r * g;
        s = s + w[j + 1] * big_g;
        for (std::size_t m = j + 2; m <= n - 1; ++m) {
            // On this side the ratio is updated before it is used, because the first neighbour was
            // already added above. With the numbers given for this function it becomes exp(-2.5),
            // and the next kernel is exp(-3.0625) = exp(-1.75^2).
            r = r * big_q;
            big_g = big_g * r;
            s = s + w[m] * big_g;
        }
    }
    if (j > 0) {
        // The mirror image for the left neighbour, with the sign of the d term turned. The left
        // terms are added after the right ones, and that order is part of the expected bits.
        double l = std::exp((-a) * d - t);
        double big_g = g;
        // Tests before it decrements, so the body sees j - 1 down to 0 and the unsigned index
        // never wraps into the loop.
        for (std::size_t m = j; m-- > 0;) {
            // Here the ratio is used first and shrunk afterwards, since this loop includes the
            // first neighbour.
            big_g = big_g * l;
            l = l * big_q;
            s = s + w[m] * big_g;
        }
    }
    return s;
}

struct GridCase {
    const char* name;
    std::size_t n;
    double spacing;
    double epsilon;
    double weight_sign;  // 0: signal values, -1: all negative data (sums that can be -0)
};

class RBFGaussianGrid : public testing::TestWithParam<GridCase> {};

// Two comparisons per query: the batch must equal the written-out recurrence bit for bit, and the
// recurrence must stay near the direct sum. The first pins the algorithm, the second shows that
// the algorithm is a valid one.
TEST_P(RBFGaussianGrid, WalksTheRecurrenceExactlyAndNearSingleEvaluation) {
    const GridCase& c = GetParam();
    std::mt19937_64 rng(c.n);
    Vec x(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
        // The spacings in the table are powers of two, so these nodes are exact in binary and lie
        // on their ideal grid.
        x[i] = 3.0 + static_cast<double>(i) * c.spacing;
    }
    Vec y = signal(x);
    if (c.weight_sign < 0) {
        for (double& v : y) {
            // Makes each value at most -1, whatever the sign the signal had.
            v = -1.0 - std::fabs(v);
        }
    }
    RBFCore core(RBFKernel::Gaussian, c.epsilon);
    const Status status = core.fit(x, y);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(core.uniform_spacing());
    // Even spacing alone is not enough for the recurrence. Without this check a core on the block
    // path would fail below with a puzzling difference in bits.
    ASSERT_TRUE(core.grid_path());
    const double lo = x.front() - 3.0 * c.spacing;
    const double hi = x.back() + 3.0 * c.spacing;
    std::vector<Vec> sets = query_sets(rng, lo, hi, x);
    // Half-way points (ties of the nearest-node rounding) and far queries whose sums are 0.
    Vec ties;
    for (std::size_t i = 0; i + 1 < c.n; ++i) {
        // Midpoints decide which node the walk starts from; starting at the other neighbour would
        // round differently.
        ties.push_back(x[i] + 0.5 * c.spacing);
    }
    ties.push_back(x.back() + 1e6 * c.spacing);
    ties.push_back(x.front() - 1e6 * c.spacing);
    sets.push_back(ties);
    for (const Vec& qs : sets) {
        Vec expected;
        for (double q : qs) {
            expected.push_back(grid_reference(core, q));
        }
        for (Isa isa : available_isas()) {
            expect_same_bits(fill_on(core, isa, qs), expected, c.name);
        }
        for (std::size_t p = 0; p < qs.size(); ++p) {
            // The direct sum is the second opinion. The tolerance of 1e-9 is much wider than a few
            // rounding errors because the recurrence multiplies its own errors along the walk.
            const double single = core.evaluate_single(qs[p]).value();
            if (std::isnan(single)) {
                EXPECT_TRUE(std::isnan(expected[p]));
            } else {
                EXPECT_NEAR(expected[p], single, 1e-9 * (1.0 + std::fabs(single))) << qs[p];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, RBFGaussianGrid,
    testing::Values(GridCase{"Four", 4, 1.0, 1.0, 0.0}, GridCase{"Three", 3, 0.5, 1.3, 0.0},
                    GridCase{"Sharp", 200, 0.25, 2.0, 0.0},
                    // 0.125 rather than 0.1: knots exactly on their grid, which
                    // decimal spacings miss by some ulps (those take the block path).
                    GridCase{"Usual", 300, 0.125, 5.0, 0.0},
                    GridCase{"Negative", 150, 1.0, 0.5, -1.0},
                    // A wide kernel: no term underflows, every walk runs to the ends.
                    GridCase{"Wide", 40, 1.0, 0.3, 0.0}),
    [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// A small case that can be followed by hand, called through the ordinary batch entry without
// naming an instruction set.
TEST(RBFGaussianGrid, FourNodesAgreeWithSinglePointIncludingOutsideAndNaN) {
    const RBFCore core =
        fitted(RBFKernel::Gaussian, 1.0, {0.0, 1.0, 2.0, 3.0}, {1.0, 3.0, 2.0, 0.5});
    ASSERT_EQ(core.uniform_spacing(), 1.0);
    const Vec qs = {-2.0, -0.4, 0.0, 0.5, 1.25, 2.5, 3.0, 3.7, 8.0, nan};
    Vec out(qs.size());
    ASSERT_TRUE(core.fill_many(qs, out));
    // Stops one short of the end, since the last query is NaN and gets its own check.
    for (std::size_t p = 0; p + 1 < qs.size(); ++p) {
        EXPECT_NEAR(out[p], core.evaluate_single(qs[p]).value(), 1e-13) << qs[p];
    }
    EXPECT_TRUE(std::isnan(out.back()));
}

TEST(RBFGaussianGrid, NonFiniteWeightsOrEpsilonStayExact) {
    // An epsilon whose square underflows keeps the grid path; one whose square or whose
    // recurrence constants overflow (or NaN) leaves it for single evaluation's values.
    for (double epsilon : {1e-200, 1e200, inf, nan}) {
        // The square of 1e-200 is 0 in double, while that of 1e200 is infinite. The constructor
        // accepts these values, infinity and NaN alike.
        RBFCore core(RBFKernel::Gaussian, epsilon);
        if (!core.fit({0.0, 1.0, 2.0, 3.0, 4.0}, {1.0, 2.0, 3.0, 4.0, 5.0})) {
            // An epsilon whose system cannot be solved is passed over; what is under test is the
            // evaluation after a successful fit.
            continue;
        }
        EXPECT_EQ(core.grid_path(), epsilon == 1e-200);
        const Vec qs = {-1.0, 0.0, 0.4, 1.5, 2.0, 3.9, 9.0, nan, inf, -inf};
        Vec expected;
        for (double q : qs) {
            // The reference follows the path the core reports, because the recurrence and the
            // direct sum need not agree in the last bits.
            expected.push_back(core.grid_path() ? grid_reference(core, q)
                                                : core.evaluate_single(q).value());
        }
        for (Isa isa : available_isas()) {
            expect_same_bits(fill_on(core, isa, qs), expected,
                             "epsilon " + std::to_string(epsilon));
        }
    }
    // Huge data give infinite weights.
    RBFCore core(RBFKernel::Gaussian, 1.0);
    // The fit has to succeed although its arithmetic overflows; the batches must then carry the
    // resulting infinities and NaNs through just as the recurrence does.
    ASSERT_TRUE(core.fit({0.0, 1.0, 2.0, 3.0}, {1e308, -1e308, 1e308, -1e308}));
    const Vec qs = {0.0, 0.5, 1.0, 7.0, -7.0};
    Vec expected;
    for (double q : qs) {
        expected.push_back(grid_reference(core, q));
    }
    for (Isa isa : available_isas()) {
        expect_same_bits(fill_on(core, isa, qs), expected, "huge weights");
    }
}

// ---- knots near a grid, huge epsilon, NaN bits ------------------------------------------

// Bit for bit, NaNs included: the promise batches make.
void expect_identical_bits(const Vec& a, const Vec& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i]))
            << what << " at " << i << ": " << a[i] << " vs " << b[i];
    }
}

// The same buffer is input and output. An evaluation that read a query after writing its result
// would be caught, since callers compare this with an ordinary fill.
Vec fill_in_place(const RBFCore& core, Isa isa, const Vec& qs) {
    Vec buffer = qs;
    const Status status = core.fill_many_on(isa, buffer, buffer);
    EXPECT_TRUE(status) << status.error();
    return buffer;
}

struct NearGridCase {
    const char* name;
    Vec x;
    double epsilon;
    // The path the core is expected to choose for these nodes, not a setting passed to it.
    bool grid_path;
};

// Takes a plain function pointer, so the lambdas given to it cannot capture; a node may depend on
// its index alone.
Vec generated(std::size_t n, double (*at)(std::size_t)) {
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = at(i);
    }
    return x;
}

class RBFGaussianNearGrid : public testing::TestWithParam<NearGridCase> {};

// Knots that pass the uniform test but lie off the ideal grid take the block path, so that
// batches stay within rounding of single evaluation; knots exactly on the grid keep the
// grid path (whose bits the grid table above checks).
TEST_P(RBFGaussianNearGrid, BatchesStayWithinRoundingOfSingleEvaluation) {
    const NearGridCase& c = GetParam();
    const RBFCore core = fitted(RBFKernel::Gaussian, c.epsilon, c.x, signal(c.x));
    // The nodes count as evenly spaced in each row. What the rows vary is the second, tighter
    // decision whether they are close enough to the grid for the recurrence.
    ASSERT_TRUE(core.uniform_spacing());
    EXPECT_EQ(core.grid_path(), c.grid_path);
    // Rounding grows with the size of the weights, so the tolerance is scaled by the largest.
    // Starting from 1 keeps it from shrinking below 1e-13.
    double largest_weight = 1.0;
    for (double v : core.weights()) {
        largest_weight = std::max(largest_weight, std::fabs(v));
    }
    const double h = *core.uniform_spacing();
    std::mt19937_64 rng(c.x.size());
    std::vector<Vec> sets = query_sets(rng, c.x.front() - 3.0 * h, c.x.back() + 3.0 * h, c.x);
    double worst = 0.0;
    for (const Vec& qs : sets) {
        const Vec single = evaluate_each(core, qs);
        for (Isa isa : available_isas()) {
            const Vec batch = fill_on(core, isa, qs);
            for (std::size_t p = 0; p < qs.size(); ++p) {
                if (std::isnan(single[p])) {
                    // A NaN cannot be measured by distance, so here the pattern must match
                    // exactly, and the query is left out of the worst case.
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[p]),
                              std::bit_cast<std::uint64_t>(single[p]));
                    continue;
                }
                worst = std::max(worst, std::fabs(batch[p] - single[p]));
                ASSERT_LE(std::fabs(batch[p] - single[p]), 1e-13 * largest_weight)
                    << c.name << " at " << qs[p];
            }
            expect_identical_bits(fill_in_place(core, isa, qs), batch, "in place");
        }
    }
    std::printf("%s: batch vs single at most %.3g\n", c.name, worst);
}

INSTANTIATE_TEST_SUITE_P(
    Knots, RBFGaussianNearGrid,
    testing::Values(
        // Every other knot 4e-11 off the integers: well within the uniform tolerance.
        NearGridCase{"OffsetEveryOther",
                     generated(100,
                               [](std::size_t k) {
                                   // Odd knots are moved and even ones are not, so the gaps
                                   // alternate between slightly more and slightly less than 1 and
                                   // the error does not build up.
                                   return static_cast<double>(k) +
                                          4e-11 * static_cast<double>(k % 2);
                               }),
                     0.5, false},
        // A decimal spacing: the knots drift some ulps from x_0 + i h.
        NearGridCase{
            "DecimalSpacing",
            generated(300, [](std::size_t i) { return 3.0 + static_cast<double>(i) * 0.1; }), 5.0,
            false},
        NearGridCase{"Linspace",
                     generated(101, [](std::size_t i) { return static_cast<double>(i) * 0.01; }),
                     60.0, false},
        // Every other spacing 0.9e-10 longer: uniform, and 9e-9 off the grid at the end.
        NearGridCase{"Drift",
                     generated(200,
                               [](std::size_t i) {
                                   // The integer division adds the excess once per pair, so the
                                   // offset grows along the grid: at the last knot, i = 199, it is
                                   // 99 * 0.9e-10, about 8.9e-9.
                                   return static_cast<double>(i) +
                                          0.9e-10 * static_cast<double>(i / 2);
                               }),
                     0.8, false},
        // Exactly on their grid, however far from the origin.
        NearGridCase{"Integers",
                     generated(200, [](std::size_t i) { return static_cast<double>(i); }), 0.5,
                     true},
        NearGridCase{"FarFromOrigin",
                     generated(100, [](std::size_t i) { return 1e6 + static_cast<double>(i); }),
                     0.7, true},
        NearGridCase{
            "Dyadic",
            generated(500, [](std::size_t i) { return -10.0 + 0.25 * static_cast<double>(i); }),
            1.0, true},
        // One knot an ulp off: 4 epsilon |offset| = 0.89 * 2^-53 keeps the grid, 1.8 * 2^-53 does
        // not.
        NearGridCase{"UlpOffsetWideKernel", Vec{0.0, 0.5000000000000001, 1.0}, 0.1, true},
        NearGridCase{"UlpOffsetNarrowerKernel", Vec{0.0, 0.5000000000000001, 1.0}, 0.2, false}),
    [](const testing::TestParamInfo<NearGridCase>& info) { return std::string(info.param.name); });

// Five nodes per row, matched by the five values in the test.
struct HugeEpsilonCase {
    const char* name;
    double epsilon;
    Vec x;
};

class RBFGaussianHugeEpsilon : public testing::TestWithParam<HugeEpsilonCase> {};

// Where epsilon^2 or the grid constants overflow, every kernel off its node is 0 and at its
// node 1 (the fit's diagonal), so the interpolant is y at the knots and 0 elsewhere; batches
// of every size and instruction set give single evaluation's bits.
TEST_P(RBFGaussianHugeEpsilon, BatchesAgreeWithSingleEvaluationAndKeepTheData) {
    const HugeEpsilonCase& c = GetParam();
    // No value is 0, so a knot where the interpolant loses its data cannot be mistaken for the
    // zero elsewhere.
    const Vec y = {1.5, -2.0, 3.0, 4.25, -0.5};
    const RBFCore core = fitted(RBFKernel::Gaussian, c.epsilon, c.x, y);
    // Even the evenly spaced rows have to leave the recurrence, as its constants are not finite
    // here.
    EXPECT_FALSE(core.grid_path());
    Vec qs = {nan, inf, -inf, -1.0, 1e300, -1e300};
    for (std::size_t i = 0; i < c.x.size(); ++i) {
        qs.push_back(c.x[i]);
        // Adding 0.5 hits no other knot in these tables, so the expected value there is 0.
        qs.push_back(c.x[i] + 0.5);
        // With an infinite epsilon the plain exponent at a knot is infinity times 0, which is NaN.
        // Getting the exact value back shows that a zero distance counts as kernel 1.
        ASSERT_EQ(core.evaluate_single(c.x[i]).value(), y[i]) << c.name;
        EXPECT_TRUE(same_bits(core.evaluate_single(c.x[i] + 0.5).value(), 0.0)) << c.name;
    }
    Vec many;
    // 40 copies of the 16 queries make 640, long enough for many whole blocks. Shorter batches are
    // cut from the front.
    for (std::size_t copies = 0; copies < 40; ++copies) {
        many.insert(many.end(), qs.begin(), qs.end());
    }
    for (std::size_t m : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                          std::size_t{8}, std::size_t{17}, qs.size(), many.size()}) {
        const Vec batch_qs(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(m));
        const Vec single = evaluate_each(core, batch_qs);
        for (Isa isa : available_isas()) {
            expect_identical_bits(fill_on(core, isa, batch_qs), single, c.name);
        }
    }
}

// The first two rows bracket the overflow. 1e154 squared is 1e308, still finite, but twice that is
// not; 1.35e154 squared is about 1.82e308 and exceeds the largest double of about 1.80e308 itself.
INSTANTIATE_TEST_SUITE_P(
    Epsilons, RBFGaussianHugeEpsilon,
    testing::Values(HugeEpsilonCase{"GridConstantOverflows", 1e154, {0.0, 1.0, 2.0, 3.0, 4.0}},
                    HugeEpsilonCase{"SquareOverflows", 1.35e154, {0.0, 1.0, 2.0, 3.0, 4.0}},
                    HugeEpsilonCase{"Large", 1e300, {0.0, 1.0, 2.0, 3.0, 4.0}},
                    HugeEpsilonCase{"Infinite", inf, {0.0, 1.0, 2.0, 3.0, 4.0}},
                    HugeEpsilonCase{"InfiniteUnevenKnots", inf, {0.0, 1.0, 2.5, 4.0, 7.0}},
                    HugeEpsilonCase{
                        "SquareOverflowsUnevenKnots", 1e160, {4.0, 0.0, 2.5, 1.0, 7.0}}),
    [](const testing::TestParamInfo<HugeEpsilonCase>& info) {
        return std::string(info.param.name);
    });

struct NaNCase {
    const char* name;
    RBFKernel kernel;
    std::size_t n;
    double epsilon;
    // Selects integer nodes instead of jittered ones, and for the Gaussian also states that the
    // grid path is expected.
    bool uniform;
};

class RBFNaNBits : public testing::TestWithParam<NaNCase> {};

// NaNs of every sign and payload, in the data or among the queries, leave every path (grid,
// windowed and full blocks, the vector kernels, the single-point tails) as the one quiet NaN
// that single evaluation returns.
TEST_P(RBFNaNBits, EveryPathGivesSingleEvaluationsNaN) {
    const NaNCase& c = GetParam();
    std::mt19937_64 rng(c.n);
    Vec x = c.uniform ? generated(c.n, [](std::size_t i) { return static_cast<double>(i); })
                      : jittered_nodes(rng, c.n);
    if (c.kernel == RBFKernel::ThinPlateSpline) {
        for (double& v : x) {
            v *= 1.7;  // away from unit distances, where the thin-plate matrix is singular
        }
    }
    // Two quiet NaNs that differ from the usual one: this has the sign bit set, and both carry a
    // payload. A path that merely passes its input through would return these bits and fail.
    const double negative_nan = std::bit_cast<double>(std::uint64_t{0xFFF8000000000456});
    const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
    // Wide enough for the thin-plate nodes, which are stretched by 1.7. For the other kernels the
    // upper part of the range lies outside the nodes.
    const double hi = static_cast<double>(c.n) * 1.7;
    Vec ordinary = random_values(rng, 300, -3.0, hi + 3.0);
    Vec with_nans = ordinary;
    for (std::size_t p = 0; p < with_nans.size(); p += 7) {
        // Steps of 7 leave the remainders 0, 1, 2 in turn when divided by 3, so the three kinds of
        // NaN alternate. Position 0 is among them, so even a batch of one query contains a NaN.
        with_nans[p] = (p % 3 == 0) ? nan : (p % 3 == 1) ? negative_nan : payload_nan;
    }
    const std::uint64_t quiet = std::bit_cast<std::uint64_t>(nan);

    Vec y_nan = signal(x);
    // One NaN value is enough: the solve carries it into the weights, and ordinary queries then
    // give NaN.
    y_nan[c.n / 2] = negative_nan;
    struct Fit {
        const char* what;
        Vec y;
        // A reference, so the two query vectors declared before must outlive the table; they live
        // to the end of the test.
        const Vec& queries;
    };
    const Fit fits[] = {{"NaN among the data", y_nan, ordinary},
                        {"NaN among the queries", signal(x), with_nans}};
    for (const Fit& f : fits) {
        const RBFCore core = fitted(c.kernel, c.epsilon, x, f.y);
        if (c.kernel == RBFKernel::Gaussian) {
            EXPECT_EQ(core.grid_path(), c.uniform);
        }
        const Vec single = evaluate_each(core, f.queries);
        std::size_t nans = 0;
        for (double v : single) {
            if (std::isnan(v)) {
                ++nans;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(v), quiet) << f.what;
            }
        }
        // Makes sure the run met at least one NaN; otherwise the checks on its bits would pass
        // without testing anything.
        EXPECT_GT(nans, 0u) << f.what;
        for (std::size_t m :
             {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 33u, 64u, 65u, 257u, 300u}) {
            // Prefixes of one query list, so the expected values are the same prefix of the single
            // evaluations and need not be computed again.
            const Vec qs(f.queries.begin(), f.queries.begin() + static_cast<std::ptrdiff_t>(m));
            const Vec expected(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(m));
            for (Isa isa : available_isas()) {
                const std::string what =
                    std::string(c.name) + ", " + f.what + ", " + std::to_string(m);
                const Vec batch = fill_on(core, isa, qs);
                expect_identical_bits(fill_in_place(core, isa, qs), batch, what + " in place");
                // Three levels of strictness follow. Gaussian blocks must agree on where the NaNs
                // are, the Gaussian grid must equal the recurrence, and the other kernels must
                // equal single evaluation in each bit.
                if (c.kernel == RBFKernel::Gaussian && !c.uniform) {
                    // The block path's non-NaN values may differ from single evaluation by
                    // rounding; its NaNs may not.
                    for (std::size_t p = 0; p < m; ++p) {
                        ASSERT_EQ(std::isnan(batch[p]), std::isnan(expected[p]))
                            << what << " at " << p;
                        if (std::isnan(batch[p])) {
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[p]), quiet)
                                << what << " at " << p;
                        }
                    }
                } else if (c.kernel == RBFKernel::Gaussian) {
                    for (std::size_t p = 0; p < m; ++p) {
                        // The written-out recurrence may end in a NaN of some other pattern, so it
                        // is first turned into the one quiet NaN.
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[p]),
                                  std::bit_cast<std::uint64_t>(settle(grid_reference(core, qs[p]))))
                            << what << " at " << p;
                    }
                } else {
                    expect_identical_bits(batch, expected, what);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RBFNaNBits,
    testing::Values(NaNCase{"GaussianGrid", RBFKernel::Gaussian, 40, 0.5, true},
                    NaNCase{"GaussianWindowedBlocks", RBFKernel::Gaussian, 400, 2.0, false},
                    NaNCase{"GaussianFullBlocks", RBFKernel::Gaussian, 12, 0.6, false},
                    NaNCase{"Multiquadric", RBFKernel::Multiquadric, 37, 0.8, false},
                    NaNCase{"InverseMultiquadric", RBFKernel::InverseMultiquadric, 37, 0.8, false},
                    NaNCase{"ThinPlateSpline", RBFKernel::ThinPlateSpline, 37, 1.0, false},
                    NaNCase{"Linear", RBFKernel::Linear, 37, 1.0, false}),
    [](const testing::TestParamInfo<NaNCase>& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace pelumbra::core

// ---- derivatives and integrals ------------------------------------------------------------

namespace pelumbra::core {
namespace {

// The k-th derivative (k = 1..3) of one kernel in the signed difference d, from the
// textbook closed forms in long double.
long double kernel_derivative(RBFKernel kernel, long double e, long double d, int k) {
    const long double a = e * e;
    const long double s2 = 1.0L + a * d * d;
    const long double s = std::sqrt(s2);
    switch (kernel) {
        case RBFKernel::Gaussian: {
            const long double g = std::exp(-a * d * d);
            if (k == 1)
                return -2.0L * a * d * g;
            if (k == 2)
                return (4.0L * a * a * d * d - 2.0L * a) * g;
            return (-8.0L * a * a * a * d * d * d + 12.0L * a * a * d) * g;
        }
        case RBFKernel::Multiquadric:
            if (k == 1)
                return a * d / s;
            if (k == 2)
                return a / (s2 * s);
            return -3.0L * a * a * d / (s2 * s2 * s);
        case RBFKernel::InverseMultiquadric:
            if (k == 1)
                return -a * d / (s2 * s);
            if (k == 2)
                return a * (2.0L * a * d * d - 1.0L) / (s2 * s2 * s);
            return 3.0L * a * a * d * (3.0L - 2.0L * a * d * d) / (s2 * s2 * s2 * s);
        case RBFKernel::ThinPlateSpline:
            if (k == 1)
                return d * (2.0L * std::log(std::fabs(d)) + 1.0L);
            if (k == 2)
                return 2.0L * std::log(std::fabs(d)) + 3.0L;
            return 2.0L / d;
        case RBFKernel::Linear: return (k == 1) ? (d > 0 ? 1.0L : -1.0L) : 0.0L;
    }
    return 0.0L;
}

// The fixture model: jittered nodes away from unit spacing (the thin-plate matrix stays
// regular), and queries that miss the nodes.
struct CalculusModel {
    RBFCore core;
    Vec queries;
};

// Stretching by 1.3 turns the gaps into 0.52 to 2.08. The queries run from -3 to 14, while the
// last node is at most 8.3 * 1.3 = 10.79, so both outer sides are sampled.
CalculusModel calculus_model(RBFKernel kernel, double epsilon, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Vec x = jittered_nodes(rng, 9);
    for (double& v : x) {
        v *= 1.3;
    }
    CalculusModel model{fitted(kernel, epsilon, x, signal(x)), random_values(rng, 60, -3.0, 14.0)};
    return model;
}

class RBFDerivativeOracle : public ::testing::TestWithParam<RBFKernel> {};

// Sums weight times closed-form derivative over the nodes in long double and compares the core
// with that.
TEST_P(RBFDerivativeOracle, OrdersOneToThreeMatchTheClosedForms) {
    const RBFKernel kernel = GetParam();
    const CalculusModel model = calculus_model(kernel, 0.7, 11);
    const auto x = model.core.x_values();
    const auto w = model.core.weights();
    for (int k = 1; k <= 3; ++k) {
        for (double q : model.queries) {
            long double exact = 0.0L;
            long double scale = 0.0L;
            for (std::size_t i = 0; i < x.size(); ++i) {
                const long double term =
                    static_cast<long double>(w[i]) *
                    kernel_derivative(kernel, 0.7L, static_cast<long double>(q) - x[i], k);
                exact += term;
                // The sum of absolute terms sets the tolerance, so strong cancellation between
                // terms does not demand more digits than double arithmetic has.
                scale += std::fabs(term);
            }
            const double got = model.core.derivative_single(q, static_cast<std::size_t>(k)).value();
            // The tiny constant keeps the tolerance positive when each term is 0, as for orders 2
            // and 3 of the linear kernel.
            EXPECT_NEAR(got, static_cast<double>(exact),
                        1e-13 * static_cast<double>(scale) + 1e-300)
                << rbf_kernel_name(kernel) << " order " << k << " at " << q;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RBFDerivativeOracle, ::testing::ValuesIn(all_kernels));

TEST(RBFDerivativeGaussian, HighOrdersFollowTheHermitePolynomials) {
    // d^6/dd^6 exp(-(e d)^2) = e^6 H_6(e d) exp(-(e d)^2), H_6 = 64 z^6 - 480 z^4 + 720 z^2 - 120.
    const RBFCore core = fitted(RBFKernel::Gaussian, 0.8, {0.0}, {1.5});
    for (double q : {-2.5, -0.3, 0.0, 0.9, 1.7, 4.0}) {
        const long double z = 0.8L * q;
        const long double z2 = z * z;
        // Evaluated by nested multiplication in z squared. At q = 0 it is -120, and the derivative
        // is 1.5 * 0.262144 * -120, about -47.19.
        const long double h6 = ((64.0L * z2 - 480.0L) * z2 + 720.0L) * z2 - 120.0L;
        const long double exact = 1.5L * std::pow(0.8L, 6) * h6 * std::exp(-z2);
        EXPECT_NEAR(core.derivative_single(q, 6).value(), static_cast<double>(exact), 1e-13 * 120.0)
            << q;
    }
    // Order 1000 is served (its value overflows here), 1001 refused.
    EXPECT_TRUE(core.derivative_single(0.5, rbf_gaussian_max_order).has_value());
    EXPECT_EQ(core.derivative_single(0.5, rbf_gaussian_max_order + 1).error(),
              "RBF derivatives of the gaussian kernel are available up to order 1000");
}

TEST(RBFDerivativeCorners, TermsAtTheirOwnCentre) {
    // Linear kernel x = [0, 2], weights [2.5, 0.5]: at the node 0 the slope is the other
    // term's alone (the kink's term counts 0), and every higher order is 0.
    const RBFCore linear = fitted(RBFKernel::Linear, 1.0, {0.0, 2.0}, {1.0, 5.0});
    // The signs come from the side of the node: at 1 the slope is 2.5 - 0.5 = 2, at 0 only the
    // right node contributes -0.5, at 2 only the left one contributes 2.5.
    EXPECT_EQ(linear.derivative_single(0.0, 1).value(), -0.5);
    EXPECT_EQ(linear.derivative_single(1.0, 1).value(), 2.0);
    EXPECT_EQ(linear.derivative_single(2.0, 1).value(), 2.5);
    for (std::size_t order :
         {std::size_t{2}, std::size_t{7}, std::numeric_limits<std::size_t>::max()}) {
        // The largest possible order must be answered like the small ones, with +0 and not -0. A
        // NaN query still has to come out as NaN although the derivative is constant.
        EXPECT_TRUE(same_bits(linear.derivative_single(2.0, order).value(), 0.0));
        EXPECT_TRUE(std::isnan(linear.derivative_single(nan, order).value()));
    }
    // Thin plate on [0, 2]: the first derivative exists at a node, the second is -inf
    // times the node's weight, the third has none.
    const RBFCore tps = fitted(RBFKernel::ThinPlateSpline, 1.0, {0.0, 2.0}, {1.0, 5.0});
    const auto w = tps.weights();
    // The node's own term vanishes, as d * log|d| tends to 0, and the other node lies at d = -2.
    EXPECT_NEAR(tps.derivative_single(0.0, 1).value(), w[1] * (-2.0) * (2.0 * std::log(2.0) + 1.0),
                1e-14);
    // 2 log|d| + 3 falls to minus infinity at the node, so the sign of the result is opposite to
    // the sign of the weight.
    EXPECT_EQ(tps.derivative_single(0.0, 2).value(), w[0] > 0 ? -inf : inf);
    // 2 / d runs to opposite infinities from the two sides, so there is no value to return.
    EXPECT_TRUE(std::isnan(tps.derivative_single(0.0, 3).value()));
}

// As in batch evaluation, unequal lengths are reported before the missing fit, which the unfitted
// core with the short output shows.
TEST(RBFDerivativeErrors, NotFittedLengthsAndOrders) {
    const Vec q = {0.0, 1.0};
    Vec out(2);
    Vec short_out(1);
    for (RBFKernel kernel : all_kernels) {
        const RBFCore empty(kernel, 1.0);
        EXPECT_EQ(empty.derivative_single(0.0, 1).error(), not_fitted);
        EXPECT_EQ(empty.fill_derivative_many(q, 1, out).error(), not_fitted);
        EXPECT_EQ(empty.fill_derivative_many(q, 2, short_out).error(),
                  "input and output must have the same length (2 vs 1)");
        EXPECT_EQ(empty.integrate(0.0, 1.0).error(), not_fitted);
    }
    const char* above_three =
        "RBF derivatives of order above 3 are available for the gaussian and linear kernels only";
    for (RBFKernel kernel :
         {RBFKernel::Multiquadric, RBFKernel::InverseMultiquadric, RBFKernel::ThinPlateSpline}) {
        const RBFCore core = fitted(kernel, 1.0, {0.0, 2.0}, {1.0, 5.0});
        // Order 3 is the last one served for these kernels and 4 the first refused; the batch call
        // must refuse the largest order with the same text.
        EXPECT_TRUE(core.derivative_single(0.5, 3).has_value());
        EXPECT_EQ(core.derivative_single(0.5, 4).error(), above_three);
        EXPECT_EQ(
            core.fill_derivative_many(q, std::numeric_limits<std::size_t>::max(), out).error(),
            above_three);
    }
}

// Includes the empty batch, and sizes one past 32, 1024 and 2048.
constexpr std::size_t batch_sizes[] = {0, 1, 2, 3, 7, 33, 1025, 2049};

class RBFDerivativeBatch : public ::testing::TestWithParam<RBFKernel> {};

// Covers orders 0 to 4 in random and sorted query order, into a separate buffer and in place.
TEST_P(RBFDerivativeBatch, EqualsSingleBitForBitInPlaceToo) {
    const RBFKernel kernel = GetParam();
    std::mt19937_64 rng(5);
    // Jittered and exactly uniform nodes (the Gaussian's grid path at order 0).
    for (bool uniform : {false, true}) {
        Vec x = jittered_nodes(rng, 40);
        if (uniform) {
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Multiples of a half plus a quarter are exact in binary, so the spacing has no
                // rounding error.
                x[i] = 0.5 * static_cast<double>(i) + 0.25;
            }
        }
        const RBFCore core = fitted(kernel, 0.9, x, signal(x));
        for (std::size_t size : batch_sizes) {
            Vec qs = random_values(rng, size, -5.0, 45.0);
            for (std::size_t p = 0; p < size; p += 5) {
                // Puts queries exactly on nodes, where the kernels have their special cases. The
                // index wraps around when the batch is longer than the node list.
                qs[p] = x[p % x.size()];  // the nodes themselves
            }
            if (size > 3) {
                // Replaced after the nodes are placed; positions 1 to 3 are not multiples of 5, so
                // no node query is lost.
                qs[1] = nan;
                qs[2] = inf;
                qs[3] = -inf;
            }
            Vec sorted = qs;
            // Plain less-than is no valid ordering once a NaN is present, and std::sort requires
            // one. This comparison puts the NaNs behind every number and treats them as equal to
            // each other.
            std::sort(sorted.begin(), sorted.end(),
                      [](double a, double b) { return a < b || (b != b && a == a); });
            for (std::size_t order = 0; order <= 4; ++order) {
                // Passes over orders the kernel does not offer, which here means order 4 for three
                // of the five.
                if (!core.derivative_single(0.0, order).has_value()) {
                    continue;
                }
                for (const Vec* set : {&qs, &sorted}) {
                    Vec batch(set->size(), -1.0);
                    ASSERT_TRUE(core.fill_derivative_many(*set, order, batch));
                    Vec expected(set->size());
                    if (order == 0) {
                        // Order 0 is plain evaluation, and the Gaussian's batch may differ from
                        // single evaluation by rounding. The batch evaluation is therefore the
                        // reference at this order, and single derivatives at the others.
                        ASSERT_TRUE(core.fill_many(*set, expected));
                    } else {
                        for (std::size_t p = 0; p < set->size(); ++p) {
                            expected[p] = core.derivative_single((*set)[p], order).value();
                        }
                    }
                    const std::string what = std::string(rbf_kernel_name(kernel)) + " order " +
                                             std::to_string(order) + " size " +
                                             std::to_string(size);
                    // Every NaN is the one quiet NaN, in the batch and in single evaluation.
                    for (std::size_t p = 0; p < batch.size(); ++p) {
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[p]),
                                  std::bit_cast<std::uint64_t>(expected[p]))
                            << what << " at " << p;
                        if (std::isnan(batch[p])) {
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[p]),
                                      std::bit_cast<std::uint64_t>(nan));
                        }
                    }
                    Vec in_place = *set;
                    // Queries and results share one buffer, so each query has to be read before
                    // its slot is overwritten.
                    ASSERT_TRUE(core.fill_derivative_many(in_place, order, in_place));
                    expect_same_bits(in_place, batch, what + " in place");
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RBFDerivativeBatch, ::testing::ValuesIn(all_kernels));

// The model's integral by 8-point Gauss-Legendre on 64 panels between consecutive
// breakpoints (the nodes, where the linear and thin-plate kernels have kinks).
long double quadrature(const RBFCore& core, double a, double b) {
    // Only the positive half of the eight points is stored; the loop over the sign supplies the
    // mirrored ones, which have the same weights.
    static constexpr long double nodes[4] = {
        0.1834346424956498049394761L, 0.5255324099163289858177390L, 0.7966664774136267395915539L,
        0.9602898564975362316835609L};
    static constexpr long double weights[4] = {
        0.3626837833783619829651504L, 0.3137066458778872873379622L, 0.2223810344533744705443560L,
        0.1012285362903762591525314L};
    Vec cuts = {a, b};
    for (double v : core.x_values()) {
        // Nodes at or outside the limits are left out, so no piece has zero width because of them.
        if (v > a && v < b)
            cuts.push_back(v);
    }
    std::sort(cuts.begin(), cuts.end());
    long double total = 0.0L;
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const long double width = (static_cast<long double>(cuts[c + 1]) - cuts[c]) / 64.0L;
        for (int panel = 0; panel < 64; ++panel) {
            const long double mid = cuts[c] + (panel + 0.5L) * width;
            for (int k = 0; k < 4; ++k) {
                for (long double sign : {-1.0L, 1.0L}) {
                    const double q = static_cast<double>(mid + sign * nodes[k] * width / 2.0L);
                    // Half the panel width rescales the rule from its home interval [-1, 1], where
                    // the eight weights add up to 2.
                    total += weights[k] * width / 2.0L * core.evaluate_single(q).value();
                }
            }
        }
    }
    return total;
}

class RBFIntegral : public ::testing::TestWithParam<RBFKernel> {};

// The intervals lie inside the nodes, across and beyond both ends, between close limits, and
// wholly to the right of the nodes, where the integral is made of tails.
TEST_P(RBFIntegral, MatchesQuadratureAndIsAntisymmetric) {
    const RBFKernel kernel = GetParam();
    const CalculusModel model = calculus_model(kernel, 0.7, 23);
    const std::pair<double, double> limits[] = {
        {0.3, 9.1}, {-4.0, 15.0}, {2.2, 2.7}, {20.0, 23.0}, {-1.0, 0.0}};
    for (const auto& [a, b] : limits) {
        const double got = model.core.integrate(a, b).value();
        const long double exact = quadrature(model.core, a, b);
        EXPECT_NEAR(got, static_cast<double>(exact),
                    1e-11 * (1.0 + std::fabs(static_cast<double>(exact))))
            << rbf_kernel_name(kernel) << " on [" << a << ", " << b << "]";
        // Swapping the limits must flip the sign and leave the other bits alone, and equal limits
        // must give +0, so no tolerance is used for either.
        EXPECT_TRUE(same_bits(model.core.integrate(b, a).value(), -got));
        EXPECT_TRUE(same_bits(model.core.integrate(a, a).value(), 0.0));
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(model.core.integrate(nan, 1.0).value()),
              std::bit_cast<std::uint64_t>(nan));
    // The negated NaN has another sign bit, yet the result must be the one quiet NaN again.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(model.core.integrate(1.0, -nan).value()),
              std::bit_cast<std::uint64_t>(nan));
}

INSTANTIATE_TEST_SUITE_P(Kernels, RBFIntegral, ::testing::ValuesIn(all_kernels));

TEST(RBFIntegral, ExactValuesAndGaussianTails) {
    // Linear kernel x = [0, 2], weights [2.5, 0.5]: 2.5 * 2 + 0.5 * 2 on [0, 2].
    const RBFCore linear = fitted(RBFKernel::Linear, 1.0, {0.0, 2.0}, {1.0, 5.0});
    EXPECT_EQ(linear.integrate(0.0, 2.0).value(), 6.0);
    // One Gaussian: the whole line is y sqrt(pi) / epsilon; a far tail keeps its digits,
    // integral of exp(-q^2) over [10, 11] = sqrt(pi)/2 (erfc(10) - erfc(11)).
    const RBFCore gauss = fitted(RBFKernel::Gaussian, 1.0, {0.0}, {1.0});
    // acos(-1) is pi, so the expected value is about 1.7724539.
    EXPECT_NEAR(gauss.integrate(-inf, inf).value(), std::sqrt(std::acos(-1.0)), 1e-15);
    // Far out, erf(10) and erf(11) both round to 1 and their difference would be 0. The complement
    // keeps the small number, about 2.1e-45 at 10, and the tolerance is relative for the same
    // reason.
    const double tail = 0.5 * std::sqrt(std::acos(-1.0)) * (std::erfc(10.0) - std::erfc(11.0));
    EXPECT_NEAR(gauss.integrate(10.0, 11.0).value(), tail, 1e-14 * tail);
    // The left tail is the mirror image, so a formula that is accurate on one side only would fail
    // here.
    EXPECT_NEAR(gauss.integrate(-11.0, -10.0).value(), tail, 1e-14 * tail);
}

// The factory: the kernel as each face names it, then epsilon; the first failing check
// decides the text, and a made core carries exactly what it was given.
struct FactoryCase {
    // Tells which of the three following fields names the kernel; the other two are ignored for
    // that row.
    enum class Spelled { id, name, kernel } spelled;
    std::uint32_t id;
    const char* name;
    RBFKernel kernel;
    double epsilon;
    const char* error;  // nullptr: made, with `made_kernel`
    // Read only when a core is made. Rows that expect an error leave it value-initialised.
    RBFKernel made_kernel;
};

// Calls the overload the row asks for. A row spelled by name must have a non-null text, since a
// string_view is built from it.
Result<RBFCore> create_as_spelled(const FactoryCase& c) {
    switch (c.spelled) {
        case FactoryCase::Spelled::id: return RBFCore::create(c.id, c.epsilon);
        case FactoryCase::Spelled::name:
            return RBFCore::create(std::string_view(c.name), c.epsilon);
        default: return RBFCore::create(c.kernel, c.epsilon);
    }
}

constexpr const char unknown_cubic[] =
    "Unknown kernel type 'cubic'. Available: gaussian, multiquadric, inverse_multiquadric, "
    "thin_plate_spline, linear";
// The smallest positive double. It counts as positive and must be accepted, although its square
// underflows to 0.
constexpr double tiny = std::numeric_limits<double>::denorm_min();

// Two rows are wrong in both respects, the id 7 with epsilon -1 and " Cubic " with 0; they show
// that the kernel is reported first. Zero of either sign, negative values and NaN are refused,
// while positive infinity is accepted.
const FactoryCase factory_cases[] = {
    {FactoryCase::Spelled::id, 5, nullptr, RBFKernel::Gaussian, 1.0, "Unknown kernel id", {}},
    {FactoryCase::Spelled::id,
     0xFFFFFFFFu,
     nullptr,
     RBFKernel::Gaussian,
     1.0,
     "Unknown kernel id",
     {}},
    {FactoryCase::Spelled::id, 7, nullptr, RBFKernel::Gaussian, -1.0, "Unknown kernel id", {}},
    {FactoryCase::Spelled::id,
     0,
     nullptr,
     RBFKernel::Gaussian,
     0.0,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::id,
     2,
     nullptr,
     RBFKernel::Gaussian,
     -0.0,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::id,
     4,
     nullptr,
     RBFKernel::Gaussian,
     -inf,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::id, 1, nullptr, RBFKernel::Gaussian, inf, nullptr,
     RBFKernel::Multiquadric},
    {FactoryCase::Spelled::id,
     3,
     nullptr,
     RBFKernel::Gaussian,
     nan,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::name,
     0,
     "linear",
     RBFKernel::Gaussian,
     -nan,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::kernel,
     0,
     nullptr,
     RBFKernel::Gaussian,
     nan,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::id, 0, nullptr, RBFKernel::Gaussian, tiny, nullptr, RBFKernel::Gaussian},
    {FactoryCase::Spelled::name, 0, " Cubic ", RBFKernel::Gaussian, 0.0, unknown_cubic, {}},
    {FactoryCase::Spelled::name,
     0,
     "gaussian",
     RBFKernel::Gaussian,
     -2.5,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::name, 0, "Thin Plate Spline", RBFKernel::Gaussian, 2.0, nullptr,
     RBFKernel::ThinPlateSpline},
    {FactoryCase::Spelled::kernel,
     0,
     nullptr,
     RBFKernel::Linear,
     -1e-300,
     "epsilon must be positive",
     {}},
    {FactoryCase::Spelled::kernel, 0, nullptr, RBFKernel::InverseMultiquadric, 0.5, nullptr,
     RBFKernel::InverseMultiquadric},
};

class RBFFactory : public ::testing::TestWithParam<FactoryCase> {};

// A refused row ends after its text has matched, since there is no core to look at.
TEST_P(RBFFactory, ChecksKernelThenEpsilon) {
    const FactoryCase& c = GetParam();
    const Result<RBFCore> made = create_as_spelled(c);
    if (c.error != nullptr) {
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), c.error);
        return;
    }
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->kernel(), c.made_kernel);
    // Compared as bits so that a value changed on the way, for instance a subnormal turned into 0,
    // is noticed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(made->epsilon()),
              std::bit_cast<std::uint64_t>(c.epsilon));
    EXPECT_FALSE(made->fitted());
}

INSTANTIATE_TEST_SUITE_P(Spellings, RBFFactory, ::testing::ValuesIn(factory_cases));

// Id 0 is the Gaussian. Both cores get the same epsilon and data, so their weights must be equal
// bit for bit: the factory may add checks but no difference in the numbers.
TEST(RBFFactory, MadeCoreFitsAsAConstructedOne) {
    const Vec x = {0.0, 0.5, 1.5, 2.0};
    const Vec y = {1.0, -2.0, 0.25, 3.0};
    Result<RBFCore> made = RBFCore::create(std::uint32_t{0}, 1.3);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->fit(x, y).has_value());
    const RBFCore built = fitted(RBFKernel::Gaussian, 1.3, x, y);
    ASSERT_EQ(made->weights().size(), built.weights().size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_TRUE(same_bits(made->weights()[i], built.weights()[i])) << i;
    }
}

}  // namespace
}  // namespace pelumbra::core
