// Every family's eval_many in place (out_ptr == x_ptr), as a C caller would call it: the
// same bits as into a separate output, and those the same values as eval point by point.
// Batch paths read a query after writing a result in several places (hit searches, fix-up
// passes, blocks of queries), so the cases cover every batch size that changes the
// grouping and every kind of query that sends a point down another path.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using test_kit::last_error;

// ---- the families, fitted ------------------------------------------------------------------

using EvalMany = std::function<int(const double*, std::size_t, double*)>;
using Eval = std::function<int(double, double*)>;

// One fitted handle behind type-erased calls.
struct Fitted {
    std::shared_ptr<void> handle;
    Eval eval;
    EvalMany eval_many;
};

template <class H>
Fitted wrap(H* h, void (*destroy)(H*), int (*eval)(H*, double, double*),
            int (*eval_many)(H*, const double*, std::size_t, double*)) {
    std::shared_ptr<void> owner(h, [destroy](void* p) { destroy(static_cast<H*>(p)); });
    return {owner, [h, eval](double x, double* out) { return eval(h, x, out); },
            [h, eval_many](const double* x, std::size_t len, double* out) {
                return eval_many(h, x, len, out);
            }};
}

// How batch values relate to single evaluation in the family.
enum class Single {
    bits,      // identical values; NaNs match any NaN (their sign and payload are the
               // subject of their own tests)
    rounding,  // within rounding of the data's scale (a batch path with its own arithmetic)
};

struct Family {
    const char* name;
    Fitted (*make)();
    Vec nodes;  // the x values of the fit (queries that hit them exactly)
    double lo;  // the data range
    double hi;
    bool bounded;  // queries outside [lo, hi] are an error (Chebyshev)
    Single single;
};

Vec nodes_of(std::size_t n, double lo, double hi, bool uneven) {
    Vec x;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(i) / static_cast<double>(n - 1);
        x.push_back(lo + (hi - lo) * (uneven ? u * u * (3.0 - 2.0 * u) : u));
    }
    return x;
}

Vec sampled(const Vec& x) {
    Vec y;
    for (double v : x) {
        y.push_back(std::sin(v) + 0.25 * v);
    }
    return y;
}

template <class H>
Fitted fit_xy(H* (*create)(), void (*destroy)(H*),
              int (*fit)(H*, const double*, std::size_t, const double*, std::size_t),
              int (*eval)(H*, double, double*),
              int (*eval_many)(H*, const double*, std::size_t, double*), const Vec& x) {
    H* h = create();
    const Vec y = sampled(x);
    EXPECT_EQ(fit(h, x.data(), x.size(), y.data(), y.size()), 0) << last_error();
    return wrap(h, destroy, eval, eval_many);
}

const Vec uniform_x = nodes_of(20, 0.0, 19.0, false);
const Vec uneven_x = nodes_of(20, 0.0, 6.0, true);
const Vec three_x = {0.0, 1.0, 2.0};
const Vec chebyshev_x = [] {
    Vec x;
    for (int k = 0; k < 24; ++k) {
        x.push_back(3.0 * std::cos(std::numbers::pi * (k + 0.5) / 24.0));
    }
    return x;
}();

#define XY_FAMILY(fam, label, xs, single_rule)                                                    \
    Family {                                                                                      \
        label,                                                                                    \
            [] {                                                                                  \
                return fit_xy(pelumbra_##fam##_create, pelumbra_##fam##_destroy,                  \
                              pelumbra_##fam##_fit, pelumbra_##fam##_eval,                        \
                              pelumbra_##fam##_eval_many, xs);                                    \
            },                                                                                    \
            xs, *std::min_element(xs.begin(), xs.end()), *std::max_element(xs.begin(), xs.end()), \
            false, single_rule                                                                    \
    }

Fitted hermite() {
    pelumbra_hermite* h = pelumbra_hermite_create();
    const Vec& x = uneven_x;
    const Vec y = sampled(x);
    Vec dy;
    for (double v : x) {
        dy.push_back(std::cos(v) + 0.25);
    }
    EXPECT_EQ(pelumbra_hermite_fit(h, x.data(), x.size(), y.data(), y.size(), dy.data(), dy.size()),
              0)
        << last_error();
    return wrap(h, pelumbra_hermite_destroy, pelumbra_hermite_eval, pelumbra_hermite_eval_many);
}

template <bool Clenshaw>
Fitted chebyshev(double lo, double hi) {
    constexpr std::size_t n = 40;
    pelumbra_chebyshev* h = pelumbra_chebyshev_create(n, lo, hi, Clenshaw);
    EXPECT_NE(h, nullptr) << last_error();
    Vec y;
    for (std::size_t j = 0; j < n; ++j) {
        const double c =
            std::cos(std::numbers::pi * (static_cast<double>(j) + 0.5) / static_cast<double>(n));
        y.push_back(std::exp(0.5 * (lo + hi) + 0.5 * (hi - lo) * c));
    }
    EXPECT_EQ(pelumbra_chebyshev_fit(h, y.data(), y.size()), 0) << last_error();
    return wrap(h, pelumbra_chebyshev_destroy, pelumbra_chebyshev_eval,
                pelumbra_chebyshev_eval_many);
}

template <std::size_t Degree>
Fitted least_squares() {
    pelumbra_least_squares* h = pelumbra_least_squares_create(Degree);
    const Vec& x = uneven_x;
    const Vec y = sampled(x);
    EXPECT_EQ(pelumbra_least_squares_fit(h, x.data(), x.size(), y.data(), y.size()), 0)
        << last_error();
    return wrap(h, pelumbra_least_squares_destroy, pelumbra_least_squares_eval,
                pelumbra_least_squares_eval_many);
}

template <std::uint32_t Kernel>
Fitted rbf(const Vec& x, double epsilon) {
    pelumbra_rbf* h = pelumbra_rbf_create(Kernel, epsilon);
    const Vec y = sampled(x);
    EXPECT_EQ(pelumbra_rbf_fit(h, x.data(), x.size(), y.data(), y.size()), 0) << last_error();
    return wrap(h, pelumbra_rbf_destroy, pelumbra_rbf_eval, pelumbra_rbf_eval_many);
}

const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        XY_FAMILY(linear, "LinearUniform", uniform_x, Single::bits),
        XY_FAMILY(linear, "LinearUneven", uneven_x, Single::bits),
        XY_FAMILY(newton, "Newton", uneven_x, Single::bits),
        XY_FAMILY(lagrange, "Lagrange", chebyshev_x, Single::bits),
        XY_FAMILY(lagrange, "LagrangeThreeNodes", three_x, Single::bits),
        Family{"Hermite", hermite, uneven_x, 0.0, 6.0, false, Single::bits},
        XY_FAMILY(quadratic, "QuadraticUniform", uniform_x, Single::bits),
        XY_FAMILY(quadratic, "QuadraticUneven", uneven_x, Single::bits),
        XY_FAMILY(cubic_spline, "CubicSplineUniform", uniform_x, Single::bits),
        XY_FAMILY(cubic_spline, "CubicSplineUneven", uneven_x, Single::bits),
        // Direct and Clenshaw, on the canonical interval and off it.
        Family{"ChebyshevDirect",
               [] { return chebyshev<false>(0.0, 3.0); },
               {},
               0.0,
               3.0,
               true,
               Single::bits},
        Family{"ChebyshevClenshaw",
               [] { return chebyshev<true>(0.0, 3.0); },
               {},
               0.0,
               3.0,
               true,
               Single::bits},
        Family{"ChebyshevClenshawCanonical",
               [] { return chebyshev<true>(-1.0, 1.0); },
               {},
               -1.0,
               1.0,
               true,
               Single::bits},
        Family{"LeastSquares", least_squares<3>, uneven_x, 0.0, 6.0, false, Single::bits},
        // The Gaussian on a uniform grid (the grid walk with its fix-up of zero sums) and
        // off it (blocks of queries visited in sorted order); the other kernels.
        Family{"RbfGaussianGrid", [] { return rbf<0>(uniform_x, 1.0); }, uniform_x, 0.0, 19.0,
               false, Single::rounding},
        Family{"RbfGaussianUneven", [] { return rbf<0>(uneven_x, 1.5); }, uneven_x, 0.0, 6.0, false,
               Single::rounding},
        Family{"RbfMultiquadric", [] { return rbf<1>(uneven_x, 0.7); }, uneven_x, 0.0, 6.0, false,
               Single::bits},
        Family{"RbfInverseMultiquadric", [] { return rbf<2>(uneven_x, 0.7); }, uneven_x, 0.0, 6.0,
               false, Single::bits},
        Family{"RbfThinPlate", [] { return rbf<3>(uneven_x, 1.0); }, uneven_x, 0.0, 6.0, false,
               Single::bits},
        Family{"RbfLinear", [] { return rbf<4>(uneven_x, 1.0); }, uneven_x, 0.0, 6.0, false,
               Single::bits},
    };
    return all;
}

// ---- the queries ---------------------------------------------------------------------------

enum class Queries {
    sorted,      // ascending through the range, ends included
    unsorted,    // random order within the range
    duplicates,  // a few values (nodes among them) many times over
    with_nan,    // NaNs of both signs among ordinary queries
    outside,     // beyond the range, infinities and huge values among ordinary queries
    one_outside  // Chebyshev: one query past the interval, which fails the batch
};

const char* name_of(Queries q) {
    switch (q) {
        case Queries::sorted: return "Sorted";
        case Queries::unsorted: return "Unsorted";
        case Queries::duplicates: return "Duplicates";
        case Queries::with_nan: return "NaN";
        case Queries::outside: return "OutOfRange";
        case Queries::one_outside: return "OneOutsideFails";
    }
    return "?";
}

Vec make_queries(const Family& f, Queries kind, std::size_t m, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> within(f.lo, f.hi);
    std::uniform_int_distribution<int> dice(0, 5);
    const double span = f.hi - f.lo;
    Vec q(m);
    switch (kind) {
        case Queries::sorted:
            for (std::size_t i = 0; i < m; ++i) {
                q[i] = m == 1 ? f.lo
                              : f.lo + span * (static_cast<double>(i) / static_cast<double>(m - 1));
            }
            if (m > 1) {
                q[m - 1] = f.hi;
            }
            break;
        case Queries::unsorted:
        case Queries::one_outside:
            for (double& v : q) {
                v = within(rng);
            }
            if (kind == Queries::one_outside && m > 0) {
                q[std::uniform_int_distribution<std::size_t>(0, m - 1)(rng)] = f.hi + 0.5 * span;
            }
            break;
        case Queries::duplicates: {
            Vec pool = {f.lo, f.hi, within(rng), within(rng)};
            pool.insert(pool.end(), f.nodes.begin(),
                        f.nodes.begin() + std::min<std::ptrdiff_t>(5, f.nodes.size()));
            std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
            for (double& v : q) {
                v = pool[pick(rng)];
            }
            break;
        }
        case Queries::with_nan:
            for (double& v : q) {
                const int d = dice(rng);
                v = d == 0 ? nan : d == 1 ? -nan : within(rng);
            }
            break;
        case Queries::outside: {
            const Vec far = {f.lo - span, f.hi + 3.0 * span, -inf,       inf, 1e300,
                             -1e300,      f.lo - 1e-3,       f.hi + 1e-3};
            std::uniform_int_distribution<std::size_t> pick(0, far.size() - 1);
            for (double& v : q) {
                v = dice(rng) < 3 ? far[pick(rng)] : within(rng);
            }
            break;
        }
    }
    return q;
}

// ---- the test --------------------------------------------------------------------------------

struct Case {
    std::size_t family;
    Queries queries;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << families()[c.family].name << "/" << name_of(c.queries);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (std::size_t f = 0; f < families().size(); ++f) {
        const bool bounded = families()[f].bounded;
        for (Queries q : {Queries::sorted, Queries::unsorted, Queries::duplicates,
                          Queries::with_nan, Queries::outside, Queries::one_outside}) {
            const bool fits = bounded ? (q != Queries::with_nan && q != Queries::outside)
                                      : q != Queries::one_outside;
            if (fits) {
                cases.push_back({f, q});
            }
        }
    }
    return cases;
}

bool same_bits(const Vec& a, const Vec& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::string show(const Vec& v, std::size_t i) {
    return std::to_string(i) + ": " + std::to_string(v[i]) + " (" +
           std::to_string(std::bit_cast<std::uint64_t>(v[i])) + ")";
}

class CInPlace : public testing::TestWithParam<Case> {};

TEST_P(CInPlace, EqualsASeparateOutputAndSingleEvaluation) {
    const Family& family = families()[GetParam().family];
    const Queries kind = GetParam().queries;
    const Fitted fitted = family.make();
    std::mt19937_64 rng(1234 + GetParam().family * 17 + static_cast<int>(kind));
    for (std::size_t m : {0u, 1u, 2u, 3u, 7u, 33u, 100u, 1000u}) {
        SCOPED_TRACE("batch of " + std::to_string(m));
        const Vec q = make_queries(family, kind, m, rng);
        // Buffers of exactly m doubles (so that AddressSanitizer catches a write past len),
        // with one element behind an empty batch: its pointers must not be NULL.
        const std::size_t room = std::max<std::size_t>(m, 1);
        Vec query_buffer(room, 0.5);
        std::copy(q.begin(), q.end(), query_buffer.begin());
        Vec separate(room, -7.25);
        const int rc = fitted.eval_many(query_buffer.data(), m, separate.data());
        const std::string message = last_error();
        Vec in_place = query_buffer;
        const int rc_in_place = fitted.eval_many(in_place.data(), m, in_place.data());
        separate.resize(m);
        in_place.resize(m);
        EXPECT_EQ(rc_in_place, rc);
        EXPECT_EQ(last_error(), message);

        if (kind == Queries::one_outside && m > 0) {
            // The batch fails with the message of its failing point; out is then undefined.
            EXPECT_EQ(rc, -1);
            const auto bad =
                std::find_if(q.begin(), q.end(), [&](double v) { return v > family.hi; });
            double v = 0.0;
            EXPECT_EQ(fitted.eval(*bad, &v), -1);
            EXPECT_EQ(last_error(), message);
            continue;
        }
        ASSERT_EQ(rc, 0) << message;
        if (!same_bits(in_place, separate)) {
            for (std::size_t i = 0; i < m; ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(in_place[i]),
                          std::bit_cast<std::uint64_t>(separate[i]))
                    << "in place " << show(in_place, i) << " separate " << show(separate, i)
                    << " query " << q[i];
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            double v = 0.0;
            ASSERT_EQ(fitted.eval(q[i], &v), 0) << last_error();
            if (std::isnan(v) || std::isnan(separate[i])) {
                EXPECT_TRUE(std::isnan(v) && std::isnan(separate[i]))
                    << show(separate, i) << " query " << q[i];
            } else if (family.single == Single::bits) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(separate[i]),
                          std::bit_cast<std::uint64_t>(v))
                    << show(separate, i) << " single " << v << " query " << q[i];
            } else {
                EXPECT_NEAR(separate[i], v, 1e-12 * std::max(1.0, std::fabs(v)))
                    << "query " << q[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, CInPlace, testing::ValuesIn(all_cases()), [](const auto& info) {
    return std::string(families()[info.param.family].name) + "_" + name_of(info.param.queries);
});

// The case that crashed: a pair of queries in place, the first one a node, so that the
// hit search ran after the result had replaced the query.
TEST(CInPlace, LagrangePairWithANodeHit) {
    pelumbra_lagrange* h = pelumbra_lagrange_create();
    const double x[] = {0.0, 1.0, 2.0};
    const double y[] = {1.0, 3.0, 7.0};
    ASSERT_EQ(pelumbra_lagrange_fit(h, x, 3, y, 3), 0);
    double b[] = {1.0, 0.5};
    ASSERT_EQ(pelumbra_lagrange_eval_many(h, b, 2, b), 0) << last_error();
    EXPECT_EQ(b[0], 3.0);
    EXPECT_NEAR(b[1], 1.75, 1e-15);
    double c[] = {0.5, 2.0};
    ASSERT_EQ(pelumbra_lagrange_eval_many(h, c, 2, c), 0) << last_error();
    EXPECT_NEAR(c[0], 1.75, 1e-15);
    EXPECT_EQ(c[1], 7.0);
    pelumbra_lagrange_destroy(h);
}

}  // namespace
