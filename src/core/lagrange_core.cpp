#include "core/lagrange_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>

#include "core/barycentric_weights.hpp"
#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/numeric_kit.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"

namespace pelumbra::core {

namespace {

// A pair's comparisons (simd.hpp).
using PairMask = Vector<std::int64_t, 2>;

constexpr double unit_roundoff = 0x1p-53;

// add_point refuses a node closer than this to an existing one (absolute, 2^-52).
constexpr double duplicate_tolerance = 2.220446049250313e-16;

using barycentric::largest;
using barycentric::plain_added_weights;
using barycentric::plain_sample_rows;
using barycentric::plain_weights;
using barycentric::RangeWatch;
using barycentric::recovered_scale;
using barycentric::scaled_added_weights;
using barycentric::scaled_weights;
using barycentric::ScaledProduct;

void fill_weighted_y(std::span<const double> w, std::span<const double> y, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = w[i] * y[i];
    }
}

// What one evaluation reads, as plain pointers the loops keep in registers.
struct Nodes {
    const double* x;
    const double* y;
    const double* w;
    const double* wy;
    std::size_t n;

    // The y of the first node t hits exactly, the rule every path follows. Called once a
    // hit is known; the bound and the NaN after it only guard against a caller's mistake.
    double first_hit(double t) const {
        for (std::size_t i = 0; i < n; ++i) {
            if (t - x[i] == 0.0) {
                return y[i];
            }
        }
        return quiet_nan;
    }

    // The formula: num and den summed in node order as one pair [num, den], each term a
    // division of [w_i y_i, w_i] by the same d.
    double single(double t) const {
        Pair sums = {0.0, 0.0};
        for (std::size_t i = 0; i < n; ++i) {
            const double d = t - x[i];
            if (d == 0.0) {
                return y[i];
            }
            const Pair terms = {wy[i], w[i]};
            sums += terms / d;
        }
        return sums[0] / sums[1];
    }

    // The running bound of `single` at t away from the nodes: the sums' roundings, at most
    // n units of their terms' magnitudes each, carried through the quotient. A denominator
    // that its own rounding may have wiped out bounds nothing (infinity).
    double bound_at(double t) const {
        double num = 0.0;
        double den = 0.0;
        double num_abs = 0.0;
        double den_abs = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // A bound needs no correctly rounded quotients: one reciprocal serves both.
            const double r = 1.0 / (t - x[i]);
            const double a = wy[i] * r;
            const double b = w[i] * r;
            num += a;
            den += b;
            num_abs += std::fabs(a);
            den_abs += std::fabs(b);
        }
        const double p = num / den;
        const double units = static_cast<double>(n) * unit_roundoff;
        const double margin = std::fabs(den) - units * den_abs;
        if (!(margin > 0.0)) {
            return std::numeric_limits<double>::infinity();
        }
        return units * (num_abs + std::fabs(p) * den_abs) / margin;
    }

    // Two queries per pass over the nodes: each lane performs exactly the operations of
    // `single` in the same order. A hit is only noted; the lane's sums run on through the
    // inf/NaN terms and are then discarded for the first hit's y, as `single` would return.
    void pair(const double* t, double* out) const {
        const Pair tv = {t[0], t[1]};
        Pair num = {0.0, 0.0};
        Pair den = {0.0, 0.0};
        PairMask hit = {0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            const Pair d = tv - x[i];
            hit |= (d == 0.0);
            num += wy[i] / d;
            den += w[i] / d;
        }
        const Pair value = num / den;
        // The hit search reads the queries kept in tv: with out == t (an in-place batch)
        // t[0] already holds a result by then.
        out[0] = value[0];
        out[1] = value[1];
        if (hit[0] != 0 || hit[1] != 0) [[unlikely]] {
            if (hit[0] != 0) {
                out[0] = first_hit(tv[0]);
            }
            if (hit[1] != 0) {
                out[1] = first_hit(tv[1]);
            }
        }
    }
};

// ---- Newton forms beyond the hull ------------------------------------------------------------

// Beyond the nodes' hull every t - x_j has one sign and the second form's denominator
// sum w_j / (t - x_j) = 1 / prod (t - x_j) cancels by the Lebesgue function's size, which
// grows like a power of the distance. A Newton form with the nodes in increasing distance
// from that side has no such cancellation: Horner's steps multiply factors of one sign. With
// clustered nodes its divided differences can carry huge errors instead, so each query
// compares the running error bounds of both forms and takes the smaller one. The variable
// is s = (t - x) 2^-e with 2^e near a quarter of the hull's width, so that neither the
// divided differences nor the node products leave the range for hundreds of nodes or nodes
// of any spread; scaling by a power of two is exact.

}  // namespace

struct LagrangeSideForm {
    std::vector<double> x;      // the nodes, nearest to the side first
    std::vector<double> c;      // divided differences in s
    std::vector<double> bound;  // bounds of their rounding errors
};

struct LagrangeOutsideForms {
    double lo = 0.0;
    double hi = 0.0;
    std::int64_t e = 0;
    double to_s = 1.0;       // 2^-e
    LagrangeSideForm left;   // increasing x, for t < lo
    LagrangeSideForm right;  // decreasing x, for t > hi
};

namespace {

// The smallest and largest node; false when a node is not finite (no hull to leave).
bool hull(std::span<const double> x, double& lo, double& hi) {
    lo = x[0];
    hi = x[0];
    for (double v : x) {
        if (!std::isfinite(v)) {
            return false;
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return true;
}

// The divided-difference table in s, with the running bound of each entry's rounding error
// (the values themselves are the model's data, exact): an entry's error is its operands'
// errors and the subtraction's rounding divided by the gap, plus the division's and the
// gap's roundings.
void newton_table(LagrangeSideForm& f, double to_s) {
    const std::size_t n = f.x.size();
    const double* x = f.x.data();
    double* c = f.c.data();
    double* bound = f.bound.data();
    for (std::size_t k = 1; k < n; ++k) {
        for (std::size_t i = n - 1; i >= k; --i) {
            const double diff = c[i] - c[i - 1];
            const double h = (x[i] - x[i - k]) * to_s;
            const double q = diff / h;
            bound[i] = (bound[i] + bound[i - 1] + unit_roundoff * std::fabs(diff)) / std::fabs(h) +
                       2.0 * unit_roundoff * std::fabs(q);
            c[i] = q;
        }
    }
}

std::shared_ptr<const LagrangeOutsideForms> make_outside_forms(std::span<const double> x,
                                                               std::span<const double> y) {
    const std::size_t n = x.size();
    double lo = 0.0;
    double hi = 0.0;
    if (n < 2 || !hull(x, lo, hi)) {
        return nullptr;
    }
    auto forms = std::make_shared<LagrangeOutsideForms>();
    forms->lo = lo;
    forms->hi = hi;
    const double half_width = 0.5 * forms->hi - 0.5 * forms->lo;
    forms->e = (half_width > 0.0) ? std::clamp(std::ilogb(half_width) - 1, -1000, 1000) : 0;
    forms->to_s = std::ldexp(1.0, static_cast<int>(-forms->e));
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    // Equal nodes keep their storage order; they make the model non-finite anyway.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return x[i] < x[j]; });
    for (LagrangeSideForm* f : {&forms->left, &forms->right}) {
        f->x.resize(n);
        f->c.resize(n);
        f->bound.assign(n, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (f == &forms->left) ? order[k] : order[n - 1 - k];
            f->x[k] = x[i];
            f->c[k] = y[i];
        }
        newton_table(*f, forms->to_s);
    }
    return forms;
}

std::shared_ptr<const LagrangeOutsideForms> load_forms(
    std::atomic<std::shared_ptr<const LagrangeOutsideForms>>& cache, std::span<const double> x,
    std::span<const double> y) {
    std::shared_ptr<const LagrangeOutsideForms> forms = cache.load(std::memory_order_acquire);
    if (!forms) {
        forms = make_outside_forms(x, y);
        std::shared_ptr<const LagrangeOutsideForms> expected;
        if (!cache.compare_exchange_strong(expected, forms, std::memory_order_acq_rel)) {
            forms = std::move(expected);
        }
    }
    return forms;
}

// The Newton form's value at t by Horner's rule.
double newton_value(const LagrangeSideForm& f, double to_s, double t) {
    const std::size_t n = f.x.size();
    double v = f.c[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) {
        v = v * ((t - f.x[i]) * to_s) + f.c[i];
    }
    return v;
}

// The running bound of Horner's value at t: the coefficients' errors carried along and each
// step's roundings (the factor's, the product's and the sum's).
double newton_bound(const LagrangeSideForm& f, double to_s, double t) {
    const std::size_t n = f.x.size();
    double v = f.c[n - 1];
    double b = f.bound[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) {
        const double s = (t - f.x[i]) * to_s;
        const double product = v * s;
        v = product + f.c[i];
        b = b * std::fabs(s) + f.bound[i] +
            unit_roundoff * (2.0 * std::fabs(product) + std::fabs(v));
    }
    return b;
}

// v * k! * 2^shift, with k! and the power of two kept apart from v until one rounding.
double scaled_factorial_product(double v, std::size_t k, std::int64_t shift) {
    int ev = 0;
    double m = std::frexp(v, &ev);
    ScaledProduct f;
    for (std::size_t i = 2; i <= k; ++i) {
        f.times(static_cast<double>(i));
    }
    m = m * f.m;
    const std::int64_t total = std::clamp<std::int64_t>(ev + f.e + shift, -4200, 4200);
    return std::ldexp(m, static_cast<int>(total));
}

// The Taylor coefficients in s at t, orders 0 to k, into q (k + 1 doubles): Horner's rule
// carried to the derivatives, each order from the one below. Returns the running bound of
// the value q[0] (newton_bound's, from the same operations).
double newton_taylor(const LagrangeSideForm& f, double to_s, double t, std::size_t k, double* q) {
    const std::size_t n = f.x.size();
    std::fill(q, q + k + 1, 0.0);
    q[0] = f.c[n - 1];
    double b = f.bound[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) {
        const double s = (t - f.x[i]) * to_s;
        for (std::size_t j = std::min(k, n - 1 - i); j >= 1; --j) {
            q[j] = q[j] * s + q[j - 1];
        }
        const double product = q[0] * s;
        q[0] = product + f.c[i];
        b = b * std::fabs(s) + f.bound[i] +
            unit_roundoff * (2.0 * std::fabs(product) + std::fabs(q[0]));
    }
    return b;
}

// ---- derivatives ----------------------------------------------------------------------------

// v * k!, where k! itself may overflow while the product does not: then the factors go in
// one at a time.
double times_factorial(double v, std::size_t k) {
    double f = 1.0;
    for (std::size_t i = 2; i <= k; ++i) {
        f = f * static_cast<double>(i);
    }
    if (std::fabs(f) <= largest) {
        return v * f;
    }
    for (std::size_t i = 2; i <= k; ++i) {
        v = v * static_cast<double>(i);
    }
    return v;
}

// A derivative that is 0 everywhere (orders of n and above); a NaN query still gives NaN.
inline double constant_derivative(double t, double value) { return (t != t) ? quiet_nan : value; }

// The k-th derivative (1 <= k < n) at t. Every path, single or batch, comes here, so that
// they share their bits. `scratch` holds n doubles when k == 1, 2n when k >= 2.
// Every weight appears as a ratio of two weights (w_j / s, w_j / w_i), so the weights'
// common power-of-two scale cancels.
struct Derivatives {
    const Nodes& nodes;
    std::atomic<std::shared_ptr<const LagrangeOutsideForms>>& cache;
    const LagrangeHull& hull;
    // The forms once loaded, so that a batch takes the shared pointer once per chunk: one
    // Derivatives per thread.
    mutable std::shared_ptr<const LagrangeOutsideForms> held = nullptr;

    double operator()(double t, std::size_t k, double* scratch) const {
        if (hull.finite && (t < hull.lo || t > hull.hi) && std::isfinite(t)) {
            if (const double v = beyond(t, k, scratch); v == v) {
                return v;
            }
        }
        return settled_nan(k == 1 ? slope(t, scratch) : higher(t, k, scratch));
    }

    // Beyond the hull the Newton form of that side where its bound is the smaller. A NaN
    // (the barycentric bound won, or the Newton form overflowed) sends the query on to the
    // barycentric formulas.
    double beyond(double t, std::size_t k, double* scratch) const {
        if (!held) {
            held = load_forms(cache, {nodes.x, nodes.n}, {nodes.y, nodes.n});
            if (!held) {
                return quiet_nan;
            }
        }
        const LagrangeOutsideForms& forms = *held;
        const LagrangeSideForm& f = (t > forms.hi) ? forms.right : forms.left;
        if (!(newton_taylor(f, forms.to_s, t, k, scratch) <= nodes.bound_at(t))) {
            return quiet_nan;
        }
        return settled_nan(
            scaled_factorial_product(scratch[k], k, -forms.e * static_cast<std::int64_t>(k)));
    }

    double higher(double t, std::size_t k, double* scratch) const {
        const std::size_t n = nodes.n;
        // p(t) and s = sum w_j / (t - x_j) exactly as evaluation forms them; a hit goes to
        // the node's own formula, the first hit as evaluation's. The nearest node (the
        // first of equals) is noted on the way.
        Pair sums = {0.0, 0.0};
        std::size_t near = 0;
        double near_distance = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            const double d = t - nodes.x[i];
            if (d == 0.0) {
                return at_node(i, k, scratch);
            }
            if (std::fabs(d) < near_distance) {
                near_distance = std::fabs(d);
                near = i;
            }
            const Pair terms = {nodes.wy[i], nodes.w[i]};
            sums += terms / d;
        }
        return away(t, sums[0] / sums[1], sums[1], near, k, scratch);
    }

    // The first derivative, the case the others build on (see away below), with one division
    // per node rather than three: the first pass keeps r_j = 1 / (t - x_j) and forms p and s
    // from the products, and the second multiplies by r_j and by 1 / s. The divisions are
    // what these loops wait for; each product is a rounding or two from its quotient, so the
    // bits differ from the quotients' but not the accuracy. w_j r_j is the w_j / (t - x_j)
    // that s sums anyway, so the scaled weights' range is as safe as in evaluation.
    double slope(double t, double* r) const {
        const std::size_t n = nodes.n;
        const double* x = nodes.x;
        const double* y = nodes.y;
        const double* w = nodes.w;
        Pair sums = {0.0, 0.0};
        std::size_t i = 0;
        double near_distance = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n; ++j) {
            const double d = t - x[j];
            if (d == 0.0) {
                return at_node(j, 1, r);
            }
            if (std::fabs(d) < near_distance) {
                near_distance = std::fabs(d);
                i = j;
            }
            r[j] = 1.0 / d;
            const Pair terms = {nodes.wy[j], w[j]};
            sums += terms * r[j];
        }
        const double s = sums[1];
        const double p = sums[0] / s;
        const double inv_s = 1.0 / s;
        const double li = (w[i] * r[i]) * inv_s;
        const double yi = y[i];
        double acc = 0.0;
        double toward_i = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) {
                const double l = (w[j] * r[j]) * inv_s;
                acc += l * ((p - y[j]) * r[j]);
                toward_i += l * (y[j] - yi);
            }
        }
        return acc + li * (toward_i * r[i]);
    }

    // With g_j = p[t, x_j] = (p - y_j) / (t - x_j) and, level by level,
    // p[t (m + 1 times), x_j] = (p^(m)(t) / m! - p[t (m times), x_j]) / (t - x_j), each
    // p^(m)(t) / m! = sum_j l_j p[t (m times), x_j] with the Lagrange basis l_j = w_j /
    // (t - x_j) / s: the barycentric formula applied to the divided differences, which are
    // polynomials of lower degree in x_j (Schneider and Werner for m = 1).
    // For the nearest node i the differences p - y_i and p^(m)/m! - g_i cancel to the size
    // of (t - x_i) times the result, and their rounding, divided by t - x_i, would grow
    // without bound as t nears x_i. They are formed instead as sum_(j != i) l_j (y_j - y_i)
    // and sum_(j != i) l_j (g_j - g_i) (the basis sums to 1), accurate however near.
    // l_j is formed as w_j / ((t - x_j) s), of size 1 wherever the nodes lie: with nodes
    // near 1e300 neither factor's 1e-300 makes a product underflow.
    double away(double t, double p, double s, std::size_t i, std::size_t k, double* scratch) const {
        const std::size_t n = nodes.n;
        const double* x = nodes.x;
        const double* y = nodes.y;
        const double* w = nodes.w;
        const double di = t - x[i];
        const double li = w[i] / (di * s);
        const double yi = y[i];
        double acc = 0.0;
        double toward_i = 0.0;
        double* basis = scratch;
        double* g = scratch + n;
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) {
                const double d = t - x[j];
                basis[j] = w[j] / (d * s);
                g[j] = (p - y[j]) / d;
                toward_i += basis[j] * (y[j] - yi);
            }
        }
        basis[i] = li;
        g[i] = toward_i / di;
        toward_i = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) {
                acc += basis[j] * g[j];
                toward_i += basis[j] * (g[j] - g[i]);
            }
        }
        double c = acc + li * g[i];
        for (std::size_t m = 2; m <= k; ++m) {
            g[i] = toward_i / di;
            acc = 0.0;
            toward_i = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) {
                    g[j] = (c - g[j]) / (t - x[j]);
                    acc += basis[j] * g[j];
                    toward_i += basis[j] * (g[j] - g[i]);
                }
            }
            c = acc + li * g[i];
        }
        return times_factorial(c, k);
    }

    // Row i of the differentiation matrices (Berrut and Trefethen; Schneider and Werner):
    // D1_ij = (w_j / w_i) / (x_i - x_j), Dk_ij = (k / (x_i - x_j)) ((w_j / w_i) D(k-1)_ii -
    // D(k-1)_ij), each diagonal minus the sum of its row. The derivative is then
    // sum_(j != i) Dk_ij (y_j - y_i), the row applied with the diagonal folded in: a
    // constant has derivative 0 exactly, and y_i's size does not swamp the differences.
    double at_node(std::size_t i, std::size_t k, double* scratch) const {
        const std::size_t n = nodes.n;
        const double* x = nodes.x;
        const double* y = nodes.y;
        const double* w = nodes.w;
        const double xi = x[i];
        const double yi = y[i];
        const double wi = w[i];
        double acc = 0.0;
        if (k == 1) {
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) {
                    acc += ((w[j] / wi) / (xi - x[j])) * (y[j] - yi);
                }
            }
            return acc;
        }
        double* r = scratch;
        double* row = scratch + n;
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) {
                r[j] = w[j] / wi;
                row[j] = r[j] / (xi - x[j]);
                sum += row[j];
            }
        }
        for (std::size_t m = 2; m <= k; ++m) {
            const double diagonal = -sum;
            const double order = static_cast<double>(m);
            sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) {
                    row[j] = (order / (xi - x[j])) * (r[j] * diagonal - row[j]);
                    sum += row[j];
                }
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) {
                acc += row[j] * (y[j] - yi);
            }
        }
        return acc;
    }
};

// ---- integrals ------------------------------------------------------------------------------

// The positive Gauss-Legendre nodes on [-1, 1] of an m-point rule, in increasing order,
// with their weights (the node 0 of an odd m included).
void gauss_legendre(std::size_t m, std::vector<double>& z, std::vector<double>& wz) {
    const std::size_t half = (m + 1) / 2;
    z.resize(half);
    wz.resize(half);
    for (std::size_t i = 0; i < half; ++i) {
        const LegendreRoot root = legendre_root(m, i, LegendreSettle::one_step_past_small);
        // The roots come from near 1 downwards: index half - 1 - i puts them in
        // increasing order. An odd m's middle node is 0 exactly by symmetry.
        const std::size_t slot = half - 1 - i;
        z[slot] = (m % 2 == 1 && i == half - 1) ? 0.0 : root.x;
        wz[slot] = legendre_weight(root.x, root.slope);
    }
}

// The rule's sum on [a, b] for a < b: half-width times the weighted values, left to right
// over the rule's nodes (the negative ones from the outside in, then the positive ones, an
// odd rule's 0 once).
template <class Value>
double legendre_sum(const std::vector<double>& z, const std::vector<double>& wz, double a, double b,
                    const Value& value) {
    // Halves first, so that limits near the ends of the range do not overflow b - a.
    const double half = 0.5 * b - 0.5 * a;
    const double mid = 0.5 * a + 0.5 * b;
    double total = 0.0;
    const std::size_t count = z.size();
    for (std::size_t i = count; i-- > 0;) {
        if (z[i] != 0.0) {
            total += wz[i] * value(mid - half * z[i]);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        total += wz[i] * value(mid + half * z[i]);
    }
    return half * total;
}

// The integral over [a, b] from the Taylor coefficients q_j (in s) at the middle: only
// the even ones contribute, 2 q_j h^(j+1) 2^(-e j) / (j + 1) with h the half-width, each
// term formed with its powers kept apart until one rounding. `abs_sum` gets the sum of the
// terms' magnitudes.
double taylor_integral(const LagrangeOutsideForms& forms, double a, double b, double& abs_sum) {
    const std::size_t n = forms.left.x.size();
    const double half = 0.5 * b - 0.5 * a;
    const double mid = 0.5 * a + 0.5 * b;
    std::vector<double> q(n);
    newton_taylor(forms.left, forms.to_s, mid, n - 1, q.data());
    ScaledProduct power;  // h^(j + 1)
    power.times(half);
    double total = 0.0;
    abs_sum = 0.0;
    for (std::size_t j = 0; j < n; j += 2) {
        if (q[j] != 0.0) {
            int eq = 0;
            const double mq = std::frexp(q[j], &eq);
            const double mt = (2.0 * mq * power.m) / static_cast<double>(j + 1);
            const std::int64_t shift = std::clamp<std::int64_t>(
                eq + power.e - forms.e * static_cast<std::int64_t>(j), -4200, 4200);
            const double term = std::ldexp(mt, static_cast<int>(shift));
            total += term;
            abs_sum += std::fabs(term);
        }
        power.times(half);
        power.times(half);
    }
    return total;
}

}  // namespace

Status LagrangeCore::check_data(std::size_t x_len, std::size_t y_len, std::size_t weights_len) {
    if (Status same = check_same_length(x_len, y_len, "y"); !same) {
        return same;
    }
    return check_paired(x_len, weights_len, "weights", "x and y");
}

void LagrangeCore::adopt(std::vector<double> x, std::vector<double> y, std::vector<double> weights,
                         std::int64_t scale) {
    // Written once, not zeroed first (fill_weighted_y's products): the pages are fresh.
    std::vector<double> weighted;
    weighted.reserve(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        weighted.push_back(weights[i] * y[i]);
    }

    weights_ = std::move(weights);
    weight_scale_ = scale;
    weighted_y_ = std::move(weighted);
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    fitted_ = true;
    hull_ = LagrangeHull{};
    hull_.finite = hull(x_values_, hull_.lo, hull_.hi);
    drop_forms();
}

// What a batch point costs for each node, from the low end of measurements, so that a
// batch is split only where the threads surely pay.
constexpr double lagrange_ns_per_node = 1.0;
constexpr double lagrange_derivative_ns_per_node = 2.0;

Status LagrangeCore::fit(std::vector<double> x, std::vector<double> y) {
    // The weights are made here, so they cannot disagree with x.
    if (Status checked = check_data(x.size(), y.size(), x.size()); !checked) {
        return checked;
    }
    std::vector<double> weights(x.size());
    std::int64_t scale = 0;
    bool plain = false;
    {
        const RangeWatch watch;
        // The sample costs three dependent chains of n products: worth it only where a
        // subnormal pass would cost much more.
        double sample[3] = {1.0, 1.0, 1.0};
        if (x.size() >= 256) {
            plain_sample_rows(x, sample);
        }
        if (watch.clear()) {
            plain_weights(x, weights);
            plain = watch.clear();
        }
    }
    if (!plain) {
        scale = scaled_weights(x, weights);
    }
    adopt(std::move(x), std::move(y), std::move(weights), scale);
    return {};
}

Result<double> LagrangeCore::evaluate_single(double t) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const Nodes nodes{x_values_.data(), y_values_.data(), weights_.data(), weighted_y_.data(),
                      x_values_.size()};
    return nodes.single(t);
}

Status LagrangeCore::fill_many(std::span<const double> ts, std::span<double> out) const {
    if (auto settled = open_batch(fitted_, fit_hint, ts.size(), out.size())) {
        return *settled;
    }
    const Nodes nodes{x_values_.data(), y_values_.data(), weights_.data(), weighted_y_.data(),
                      x_values_.size()};
    // Chunks of whole pairs: only the batch's last point can be a single one, as on one thread.
    return fill_chunks(ts, out, lagrange_ns_per_node * static_cast<double>(nodes.n), 2,
                       [&](std::span<const double> t, std::span<double> o) {
                           std::size_t j = 0;
                           for (; j + 2 <= t.size(); j += 2) {
                               nodes.pair(t.data() + j, o.data() + j);
                           }
                           if (j < t.size()) {
                               o[j] = nodes.single(t[j]);
                           }
                       });
}

Status LagrangeCore::update_y(std::vector<double> new_y) {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    if (new_y.size() != x_values_.size()) {
        return fail(Message{"New y must have the same length as x"});
    }
    // Nothing below can fail, so the cached products are rewritten in place.
    fill_weighted_y(weights_, new_y, weighted_y_);
    y_values_ = std::move(new_y);
    drop_forms();
    return {};
}

Status LagrangeCore::add_point(double x_new, double y_new) {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    for (double xi : x_values_) {
        if (std::fabs(xi - x_new) < duplicate_tolerance) {
            return fail(Message{"x_new " + format_double(x_new) + " already exists"});
        }
    }
    const std::size_t n = x_values_.size();
    // Every allocation comes first: if one fails, the arrays hold what they held (a
    // reserve keeps the contents), so the core is never left with one array longer than
    // the others or with weights updated for a node that was not added.
    const auto room_for_one = [](std::vector<double>& v) {
        if (v.size() == v.capacity()) {
            v.reserve(v.size() + v.size() / 2 + 1);
        }
    };
    room_for_one(x_values_);
    room_for_one(y_values_);
    std::vector<double> weights(n + 1);
    std::vector<double> weighted(n + 1);

    // At scale 0 the plain update is the scaled one, bit for bit, unless a range flag
    // says otherwise; at any other scale the new weight needs the scale.
    std::int64_t scale = weight_scale_;
    bool plain = false;
    if (scale == 0) {
        const RangeWatch watch;
        plain_added_weights(x_values_, weights_, x_new, weights);
        plain = watch.clear();
    }
    if (!plain) {
        scale += scaled_added_weights(x_values_, weights_, x_new, scale, weights);
    }
    x_values_.push_back(x_new);
    y_values_.push_back(y_new);
    fill_weighted_y(weights, y_values_, weighted);
    weights_ = std::move(weights);
    weighted_y_ = std::move(weighted);
    weight_scale_ = scale;
    hull_.finite = hull_.finite && std::isfinite(x_new);
    hull_.lo = std::min(hull_.lo, x_new);
    hull_.hi = std::max(hull_.hi, x_new);
    drop_forms();
    return {};
}

Status LagrangeCore::restore(std::vector<double> x, std::vector<double> y,
                             std::vector<double> weights) {
    if (Status checked = check_data(x.size(), y.size(), weights.size()); !checked) {
        return checked;
    }
    const std::int64_t scale = recovered_scale(x, weights);
    adopt(std::move(x), std::move(y), std::move(weights), scale);
    return {};
}

Result<double> LagrangeCore::derivative_at(double t, std::size_t order) const {
    const std::size_t n = x_values_.size();
    if (order >= n) {
        return constant_derivative(t, 0.0);
    }
    const Nodes nodes{x_values_.data(), y_values_.data(), weights_.data(), weighted_y_.data(), n};
    std::vector<double> scratch(order >= 2 ? 2 * n : n);
    return Derivatives{nodes, forms_, hull_}(t, order, scratch.data());
}

Status LagrangeCore::fill_derivatives(std::span<const double> ts, std::size_t order,
                                      std::span<double> out) const {
    const std::size_t n = x_values_.size();
    const std::size_t m = ts.size();
    if (order >= n) {
        for (std::size_t j = 0; j < m; ++j) {
            out[j] = constant_derivative(ts[j], 0.0);
        }
        return {};
    }
    const Nodes nodes{x_values_.data(), y_values_.data(), weights_.data(), weighted_y_.data(), n};

    const double per_point =
        (order >= 2 ? 2.0 : 1.0) * lagrange_derivative_ns_per_node * static_cast<double>(n);
    return fill_chunks(ts, out, per_point, 1, [&](std::span<const double> t, std::span<double> o) {
        // One scratch for each chunk; each query is read before its result is written, so
        // out == ts is safe.
        std::vector<double> scratch(t.empty() ? 0 : (order >= 2 ? 2 * n : n));
        const Derivatives derivatives{nodes, forms_, hull_};
        for (std::size_t j = 0; j < t.size(); ++j) {
            o[j] = derivatives(t[j], order, scratch.data());
        }
    });
}

Result<double> LagrangeCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    return settled_signed_integral(
        a, b, [this](double lo, double hi) { return settled_nan(integral_forward(lo, hi)); });
}

double LagrangeCore::integral_forward(double a, double b) const {
    const std::size_t n = x_values_.size();
    if (n == 1) {
        // A constant: a zero one has no area even out to infinity.
        const double y0 = y_values_[0];
        return (y0 == 0.0) ? 0.0 : (b - a) * y0;
    }
    if (std::isinf(a) || std::isinf(b)) {
        // Out to infinity the integral of a non-constant polynomial diverges with the sign
        // of its leading coefficient, which rounding leaves undecided (a degree that only
        // rounding keeps above the data's own is no degree): no sign is guessed.
        return quiet_nan;
    }
    // Degree n - 1 needs m >= n / 2 points; one more keeps the rule exact with room.
    const std::size_t m = (n + 1) / 2 + 1;
    std::vector<double> z;
    std::vector<double> wz;
    gauss_legendre(m, z, wz);
    const Nodes nodes{x_values_.data(), y_values_.data(), weights_.data(), weighted_y_.data(), n};
    const auto barycentric = [&](double t) { return nodes.single(t); };
    const double lo = hull_.lo;
    const double hi = hull_.hi;
    if (!hull_.finite || (a >= lo && b <= hi)) {
        return legendre_sum(z, wz, a, b, barycentric);
    }
    const std::shared_ptr<const LagrangeOutsideForms> forms = outside_forms();
    if (!forms) {
        return legendre_sum(z, wz, a, b, barycentric);
    }
    // Each part beyond the hull takes the form whose bound is smaller at its far end, where
    // both bounds are largest.
    const auto beyond = [&](const LagrangeSideForm& f, double from, double to, double far) {
        if (newton_bound(f, forms->to_s, far) <= nodes.bound_at(far)) {
            return legendre_sum(z, wz, from, to,
                                [&](double t) { return newton_value(f, forms->to_s, t); });
        }
        return legendre_sum(z, wz, from, to, barycentric);
    };
    double left = 0.0;
    double middle = 0.0;
    double right = 0.0;
    if (a < lo) {
        left = beyond(forms->left, a, std::min(b, lo), a);
    }
    if (std::max(a, lo) < std::min(b, hi)) {
        middle = legendre_sum(z, wz, std::max(a, lo), std::min(b, hi), barycentric);
    }
    if (b > hi) {
        right = beyond(forms->right, std::max(a, hi), b, b);
    }
    const double split = left + middle + right;
    if (a < lo && b > hi) {
        // Far out on both sides the parts grow with the odd powers and cancel in their sum;
        // the Taylor form at the middle integrates the odd powers to 0 exactly. Taken where
        // its terms are far smaller than the parts (or the parts overflowed).
        const double split_abs = std::fabs(left) + std::fabs(middle) + std::fabs(right);
        double taylor_abs = 0.0;
        const double taylor = taylor_integral(*forms, a, b, taylor_abs);
        if ((split != split && taylor == taylor) ||
            (std::isfinite(taylor) && !std::isfinite(split)) || 1024.0 * taylor_abs < split_abs) {
            return taylor;
        }
    }
    return split;
}

std::shared_ptr<const LagrangeOutsideForms> LagrangeCore::outside_forms() const {
    return load_forms(forms_, x_values_, y_values_);
}

void LagrangeCore::drop_forms() noexcept { forms_.store(nullptr, std::memory_order_release); }

LagrangeCore::LagrangeCore(const LagrangeCore& other)
    : PointCore<LagrangeCore>(other),
      y_values_(other.y_values_),
      weights_(other.weights_),
      weighted_y_(other.weighted_y_),
      weight_scale_(other.weight_scale_),
      hull_(other.hull_),
      forms_(other.forms_.load(std::memory_order_acquire)) {}

LagrangeCore& LagrangeCore::operator=(const LagrangeCore& other) {
    if (this != &other) {
        LagrangeCore copy(other);
        *this = std::move(copy);
    }
    return *this;
}

LagrangeCore::LagrangeCore(LagrangeCore&& other) noexcept
    : PointCore<LagrangeCore>(std::move(other)),
      y_values_(std::move(other.y_values_)),
      weights_(std::move(other.weights_)),
      weighted_y_(std::move(other.weighted_y_)),
      weight_scale_(other.weight_scale_),
      hull_(other.hull_),
      forms_(other.forms_.exchange(nullptr, std::memory_order_acq_rel)) {}

LagrangeCore& LagrangeCore::operator=(LagrangeCore&& other) noexcept {
    PointCore<LagrangeCore>::operator=(std::move(other));
    y_values_ = std::move(other.y_values_);
    weights_ = std::move(other.weights_);
    weighted_y_ = std::move(other.weighted_y_);
    weight_scale_ = other.weight_scale_;
    hull_ = other.hull_;
    forms_.store(other.forms_.exchange(nullptr, std::memory_order_acq_rel),
                 std::memory_order_release);
    return *this;
}

LagrangeCore::~LagrangeCore() = default;

}  // namespace pelumbra::core
