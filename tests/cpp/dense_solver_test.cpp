// The dense solver: its fixed cases and message, and every compiled variant against the
// textbook elimination bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/dense_solver.hpp"

namespace pelumbra::core {
namespace {

using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The elimination as written in the textbook: pivot search with the first row winning
// ties, whole-row exchange, the 1e-12 test, one division per row, then back substitution.
Result<Vec> textbook(Vec a, Vec b) {
    const std::size_t n = b.size();
    const auto at = [&](std::size_t r, std::size_t c) -> double& { return a[r * n + c]; };
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        double best = std::fabs(at(c, c));
        for (std::size_t r = c + 1; r < n; ++r) {
            if (std::fabs(at(r, c)) > best) {
                p = r;
                best = std::fabs(at(r, c));
            }
        }
        if (p != c) {
            for (std::size_t k = 0; k < n; ++k) {
                std::swap(at(c, k), at(p, k));
            }
            std::swap(b[c], b[p]);
        }
        if (std::fabs(at(c, c)) < 1e-12) {
            return std::unexpected("Singular matrix near pivot " + std::to_string(c));
        }
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = at(r, c) / at(c, c);
            for (std::size_t k = c; k < n; ++k) {
                at(r, k) = at(r, k) - at(c, k) * f;
            }
            b[r] = b[r] - f * b[c];
        }
    }
    Vec x(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k) {
            s = s - at(i, k) * x[k];
        }
        x[i] = s / at(i, i);
    }
    return x;
}

std::vector<Isa> supported_variants() {
    std::vector<Isa> out;
    for (Isa v : every_isa) {
        if (isa_supported(v)) {
            out.push_back(v);
        }
    }
    return out;
}

// Same bits, except that any NaN matches any NaN: which payload survives when two NaNs
// meet depends on operand order, which nothing here promises.
void expect_same(const Result<Vec>& got, const Result<Vec>& want, const std::string& what) {
    ASSERT_EQ(got.has_value(), want.has_value())
        << what << ": " << (got ? "succeeded" : got.error()) << " vs "
        << (want ? "succeeded" : want.error());
    if (!want) {
        EXPECT_EQ(got.error(), want.error()) << what;
        return;
    }
    ASSERT_EQ(got->size(), want->size()) << what;
    std::size_t reported = 0;
    for (std::size_t i = 0; i < want->size(); ++i) {
        const double g = (*got)[i];
        const double w = (*want)[i];
        const bool same = (std::isnan(g) && std::isnan(w)) ||
                          std::bit_cast<std::uint64_t>(g) == std::bit_cast<std::uint64_t>(w);
        if (!same && reported++ < 5) {
            ADD_FAILURE() << what << ": x[" << i << "] = " << g << " vs " << w;
        }
    }
}

// ---- the fixed cases ------------------------------------------------------------------

struct FixedCase {
    const char* name;
    Vec a;
    Vec b;
    Vec x;                // expected solution, when it succeeds
    const char* message;  // expected failure, or nullptr
};

void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class SolverFixedCases : public testing::TestWithParam<FixedCase> {};

TEST_P(SolverFixedCases, EveryVariantGivesTheStatedResult) {
    const FixedCase& c = GetParam();
    for (Isa v : supported_variants()) {
        const Result<Vec> got = solve_linear_system_gaussian_with(v, c.a, c.b);
        SCOPED_TRACE(isa_name(v));
        if (c.message != nullptr) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.message);
            continue;
        }
        expect_same(got, Result<Vec>(c.x), c.name);
    }
    expect_same(solve_linear_system_gaussian(c.a, c.b), textbook(c.a, c.b), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolverFixedCases,
    testing::Values(
        FixedCase{"Empty", {}, {}, {}, nullptr},
        FixedCase{"ExchangeForTheLargerPivot", {2, 1, 4, 3}, {3, 7}, {1, 1}, nullptr},
        FixedCase{
            "SecondPivotExactlyZero", {1, 2, 2, 4}, {1, 2}, {}, "Singular matrix near pivot 1"},
        FixedCase{"PivotBelowThreshold", {1e-13}, {1}, {}, "Singular matrix near pivot 0"},
        FixedCase{"PivotAtThreshold", {1e-12}, {1}, {1e12}, nullptr},
        FixedCase{"ZeroLeadingEntry", {0, 1, 1, 0}, {2, 3}, {3, 2}, nullptr},
        // Equal magnitudes: the first row stays; exchanging would change the bits of
        // nothing here but the pivot index, so the values alone cannot show it; the
        // random tie cases below do.
        FixedCase{"EqualMagnitudesKeepTheFirstRow", {1, 1, -1, 1}, {2, 0}, {1, 1}, nullptr},
        // A NaN pivot passes the test and spreads; a NaN below never wins the search.
        FixedCase{"NaNPivotPasses", {nan}, {1}, {nan}, nullptr},
        FixedCase{"NaNNeverWins", {1, 0, nan, 1}, {1, 1}, {nan, nan}, nullptr},
        // A tiny accepted pivot is not detected: the quotient overflows.
        FixedCase{"TinyAcceptedPivotOverflows", {1e-12}, {1e300}, {inf}, nullptr}),
    [](const testing::TestParamInfo<FixedCase>& info) { return std::string(info.param.name); });

TEST(Solver, NaNCasesFollowTheTextbook) {
    // x[0] is NaN either way; check the shape of the NaN spread against the textbook.
    for (const auto& [a, b] : std::vector<std::pair<Vec, Vec>>{{{1, 0, nan, 1}, {1, 1}},
                                                               {{nan}, {1}},
                                                               {{2, 1, 1, inf}, {1, 1}},
                                                               {{inf, 1, 1, 1}, {1, 2}}}) {
        for (Isa v : supported_variants()) {
            expect_same(solve_linear_system_gaussian_with(v, a, b), textbook(a, b), isa_name(v));
        }
    }
}

TEST(Solver, MatrixOfTheWrongSizeIsRefused) {
    const Result<Vec> got = solve_linear_system_gaussian({1, 2, 3}, {1, 2});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "matrix must have 2 rows of 2 entries, got 3 entries");
    EXPECT_FALSE(solve_linear_system_gaussian({1, 2, 3, 4, 5}, {1, 2}).has_value());
    // n * n would wrap around: still refused, without forming the product.
    EXPECT_FALSE(solve_linear_system_gaussian({}, Vec(3, 1.0)).has_value());
    // With no unknowns there is nothing to read.
    EXPECT_TRUE(solve_linear_system_gaussian({}, {}).has_value());
}

TEST(Solver, TheVariantInUseIsTheWidestSupported) {
    const std::vector<Isa> all = supported_variants();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), Isa::baseline);
    EXPECT_EQ(widest_isa(), all.back());
}

TEST(Solver, UnsupportedVariantIsRefused) {
    for (Isa v : {Isa::avx2, Isa::avx512}) {
        if (!isa_supported(v)) {
            const Result<Vec> got = solve_linear_system_gaussian_with(v, {1}, {1});
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().find("not supported"), std::string::npos);
        }
    }
}

TEST(Solver, SolvesWellConditionedSystems) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t n = 300;
    Vec a(n * n);
    Vec x_true(n);
    for (double& v : a)
        v = u(rng);
    for (std::size_t i = 0; i < n; ++i)
        a[i * n + i] += 4.0 * std::sqrt(static_cast<double>(n));
    for (double& v : x_true)
        v = u(rng);
    Vec b(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k)
            b[i] += a[i * n + k] * x_true[k];
    }
    const Result<Vec> x = solve_linear_system_gaussian(a, b);
    ASSERT_TRUE(x.has_value()) << x.error();
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR((*x)[i], x_true[i], 1e-12) << i;
    }
}

// ---- every variant against the textbook on random matrices ------------------------------

enum class Kind {
    uniform,         // entries in [-1, 1]: exchanges happen everywhere
    wide_exponents,  // magnitudes over 2^-40 .. 2^40: any change of order shows in the bits
    small_integers,  // entries in {-2 .. 2}: tied pivot candidates, exact zeros, cancellations
    reversed,        // diagonally dominant, rows reversed: an exchange at every pivot
    dominant_tail,   // the largest entry of each column sits in the last rows
};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::uniform: return "uniform";
        case Kind::wide_exponents: return "wide_exponents";
        case Kind::small_integers: return "small_integers";
        case Kind::reversed: return "reversed";
        case Kind::dominant_tail: return "dominant_tail";
    }
    return "?";
}

std::pair<Vec, Vec> random_system(Kind kind, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> small(-2, 2);
    std::uniform_int_distribution<int> exponent(-40, 40);
    Vec a(n * n);
    Vec b(n);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) {
            double v = 0.0;
            switch (kind) {
                case Kind::uniform: v = u(rng); break;
                case Kind::wide_exponents: v = std::ldexp(u(rng), exponent(rng)); break;
                case Kind::small_integers: v = small(rng); break;
                case Kind::reversed:
                    v = u(rng) + (r == c ? 3.0 * static_cast<double>(n) : 0.0);
                    break;
                case Kind::dominant_tail: v = u(rng) * (1.0 + static_cast<double>(r)); break;
            }
            a[r * n + c] = v;
        }
        b[r] = u(rng);
    }
    if (kind == Kind::reversed) {
        for (std::size_t r = 0; r < n / 2; ++r) {
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(r * n),
                             a.begin() + static_cast<std::ptrdiff_t>(r * n + n),
                             a.begin() + static_cast<std::ptrdiff_t>((n - 1 - r) * n));
            std::swap(b[r], b[n - 1 - r]);
        }
    }
    return {std::move(a), std::move(b)};
}

struct RandomCase {
    Kind kind;
    std::size_t n;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << kind_name(c.kind) << " n=" << c.n; }

class SolverVariantsMatchTheTextbook : public testing::TestWithParam<RandomCase> {};

TEST_P(SolverVariantsMatchTheTextbook, BitForBit) {
    const RandomCase& c = GetParam();
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
        const auto [a, b] = random_system(c.kind, c.n, seed * 1000 + c.n);
        const Result<Vec> want = textbook(a, b);
        for (Isa v : supported_variants()) {
            expect_same(solve_linear_system_gaussian_with(v, a, b), want,
                        std::string(isa_name(v)) + " seed " + std::to_string(seed));
        }
        // The entry point the cores call (the plain loop below its threshold).
        expect_same(solve_linear_system_gaussian(a, b), want,
                    "default seed " + std::to_string(seed));
    }
}

std::vector<RandomCase> random_cases() {
    // Sizes around the tile sides (4, 8, 16), the strip (16) and the panel (256), and
    // sizes that are multiples of none of them.
    const std::size_t sizes[] = {1,  2,  3,   5,   8,   9,   15,  16,  17,  31, 33,
                                 47, 64, 100, 129, 255, 256, 257, 300, 389, 531};
    std::vector<RandomCase> out;
    for (Kind k : {Kind::uniform, Kind::wide_exponents, Kind::small_integers, Kind::reversed,
                   Kind::dominant_tail}) {
        for (std::size_t n : sizes) {
            // The integer matrices are singular more often than not at larger sizes; the
            // small ones cover ties and the singular message alike.
            if (k == Kind::small_integers && n > 129)
                continue;
            out.push_back({k, n});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Random, SolverVariantsMatchTheTextbook, testing::ValuesIn(random_cases()),
                         [](const testing::TestParamInfo<RandomCase>& info) {
                             return std::string(kind_name(info.param.kind)) + "_" +
                                    std::to_string(info.param.n);
                         });

// Systems large enough that the updates right of a panel, and the widest ones inside a
// panel, are split across threads wherever the process may run on two or more CPUs:
// sizes at and around the panel edges (256, 512, 768, 1024), and a singular column met
// after threaded updates have touched it, or met in a panel factored ahead while the
// columns right of it are being updated (the second and third panels of 1100).
struct ThreadedCase {
    Kind kind;
    std::size_t n;
    std::size_t zero_column;  // n when none
};

void PrintTo(const ThreadedCase& c, std::ostream* os) {
    *os << kind_name(c.kind) << " n=" << c.n << " zero column " << c.zero_column;
}

class SolverThreadsMatchTheTextbook : public testing::TestWithParam<ThreadedCase> {};

TEST_P(SolverThreadsMatchTheTextbook, BitForBit) {
    const ThreadedCase& c = GetParam();
    auto [a, b] = random_system(c.kind, c.n, 77 + c.n);
    if (c.zero_column < c.n) {
        for (std::size_t r = 0; r < c.n; ++r)
            a[r * c.n + c.zero_column] = 0.0;
    }
    const Result<Vec> want = textbook(a, b);
    if (c.zero_column < c.n) {
        ASSERT_FALSE(want.has_value());
        EXPECT_EQ(want.error(), "Singular matrix near pivot " + std::to_string(c.zero_column));
    }
    for (Isa v : supported_variants()) {
        expect_same(solve_linear_system_gaussian_with(v, a, b), want, isa_name(v));
    }
    expect_same(solve_linear_system_gaussian(a, b), want, "default");
}

INSTANTIATE_TEST_SUITE_P(Large, SolverThreadsMatchTheTextbook,
                         testing::Values(ThreadedCase{Kind::uniform, 600, 600},
                                         ThreadedCase{Kind::wide_exponents, 767, 767},
                                         ThreadedCase{Kind::reversed, 769, 769},
                                         ThreadedCase{Kind::dominant_tail, 1024, 1024},
                                         ThreadedCase{Kind::uniform, 1100, 1100},
                                         ThreadedCase{Kind::uniform, 1000, 700},
                                         ThreadedCase{Kind::uniform, 1100, 300},
                                         ThreadedCase{Kind::wide_exponents, 1100, 600}),
                         [](const testing::TestParamInfo<ThreadedCase>& info) {
                             std::string name = std::string(kind_name(info.param.kind)) + "_" +
                                                std::to_string(info.param.n);
                             if (info.param.zero_column < info.param.n) {
                                 name += "_zero_column_" + std::to_string(info.param.zero_column);
                             }
                             return name;
                         });

// A singular column deep inside a later panel: every variant stops at the same pivot.
TEST(Solver, SingularColumnFarIntoTheMatrix) {
    for (std::size_t zero_column : {0u, 15u, 16u, 255u, 256u, 299u}) {
        auto [a, b] = random_system(Kind::uniform, 300, 42);
        for (std::size_t r = 0; r < 300; ++r)
            a[r * 300 + zero_column] = 0.0;
        const std::string message = "Singular matrix near pivot " + std::to_string(zero_column);
        for (Isa v : supported_variants()) {
            const Result<Vec> got = solve_linear_system_gaussian_with(v, a, b);
            ASSERT_FALSE(got.has_value()) << isa_name(v);
            EXPECT_EQ(got.error(), message) << isa_name(v);
        }
        EXPECT_EQ(textbook(a, b).error(), message);
    }
}

// Two equal rows: elimination of one by the other leaves an exact zero row, found later.
TEST(Solver, RepeatedRowMatchesTheTextbookFailure) {
    auto [a, b] = random_system(Kind::uniform, 200, 9);
    std::copy_n(a.begin() + 37 * 200, 200, a.begin() + 150 * 200);
    const Result<Vec> want = textbook(a, b);
    for (Isa v : supported_variants()) {
        expect_same(solve_linear_system_gaussian_with(v, a, b), want, isa_name(v));
    }
}

// NaN and infinity in large matrices reach the delayed updates too.
TEST(Solver, NonFiniteEntriesMatchTheTextbook) {
    for (const double special : {nan, inf, -inf}) {
        auto [a, b] = random_system(Kind::uniform, 150, 5);
        a[40 * 150 + 70] = special;
        a[149 * 150 + 3] = special;
        const Result<Vec> want = textbook(a, b);
        for (Isa v : supported_variants()) {
            expect_same(solve_linear_system_gaussian_with(v, a, b), want, isa_name(v));
        }
    }
}

}  // namespace
}  // namespace pelumbra::core
