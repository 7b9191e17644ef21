#include "core/barycentric_weights.hpp"

#include <algorithm>
#include <vector>

// The plain weight computations run between reads of the floating-point status flags;
// kept out of line and out of interprocedural analysis, so that their operations stay
// between those calls.
#if defined(__clang__)
#define PELUMBRA_OPAQUE __attribute__((noinline))
#else
#define PELUMBRA_OPAQUE __attribute__((noinline, noipa))
#endif

namespace pelumbra::core::barycentric {

// The barycentric products p_i = prod_{j != i} (x_i - x_j) and the weights 1 / p_i, as
// plain doubles. Each pair (i, j) is subtracted once and serves both ends, p_j taking the
// exact negation; every p_i meets its factors in increasing order of j. Rows go two at a
// time, so that the two running products form independent chains: the order of factors
// per product is unchanged by the pairing. Opaque to the optimiser, so that none of its
// operations moves across the status-flag calls around it (see RangeWatch).
PELUMBRA_OPAQUE void plain_weights(std::span<const double> x, std::span<double> w) {
    const std::size_t n = x.size();
    double* p = w.data();
    std::fill(w.begin(), w.end(), 1.0);
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const double x0 = x[i];
        const double x1 = x[i + 1];
        double p0 = p[i];
        double p1 = p[i + 1];
        const double d01 = x0 - x1;
        p0 = p0 * d01;
        p1 = (-d01) * p1;
        for (std::size_t j = i + 2; j < n; ++j) {
            const double d0 = x0 - x[j];
            const double d1 = x1 - x[j];
            p0 = p0 * d0;
            p1 = p1 * d1;
            p[j] = (-d1) * ((-d0) * p[j]);
        }
        p[i] = p0;
        p[i + 1] = p1;
    }
    // An odd last row has no partner left: its product is already complete.
    for (double& v : w) {
        v = 1.0 / v;
    }
}

// The plain products of three rows (first, middle, last) and their reciprocals. Where
// one of them leaves the range, so would the plain weights: the fit then goes straight to
// the scaled ones instead of first crawling through a pass of subnormal arithmetic.
PELUMBRA_OPAQUE void plain_sample_rows(std::span<const double> x, std::span<double, 3> out) {
    const std::size_t n = x.size();
    const std::size_t rows[3] = {0, n / 2, n - 1};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t r = rows[k];
        double p = 1.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j != r) {
                p = p * (x[r] - x[j]);
            }
        }
        out[k] = 1.0 / p;
    }
}

// add_point's update of the weights as plain doubles: each old weight divided by its
// node's difference from the new one, the new weight from its own product in node order.
PELUMBRA_OPAQUE void plain_added_weights(std::span<const double> x, std::span<const double> w,
                                         double x_new, std::span<double> out) {
    const std::size_t n = x.size();
    double p = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        p = p * (x_new - x[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = w[i] / (x[i] - x_new);
    }
    out[n] = 1.0 / p;
}

namespace {

// A value m * 2^e on its way to a common scale; m is zero, infinite or NaN for values
// that carry no scale (repeated or non-finite nodes).
struct Scaled {
    double m;
    std::int64_t e;
};

// The power of two that puts the largest value with a scale in [1, 2), where the terms
// w / d of an evaluation are furthest from both ends of the range. With `keep_normal`, 0
// instead where every such value is a normal double already: weights at scale 0 keep the
// bits of the plain formula. A spread wider than the double range leaves the smallest as
// subnormals or zeros, more than 2^1022 below the largest term.
std::int64_t common_shift(std::span<const Scaled> values, bool keep_normal) {
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    for (const Scaled& v : values) {
        if (carries_scale(v.m)) {
            const std::int64_t b = std::ilogb(v.m) + v.e;
            high = std::max(high, b);
            low = std::min(low, b);
        }
    }
    if (low > high || (keep_normal && low >= std::numeric_limits<double>::min_exponent - 1 &&
                       high < std::numeric_limits<double>::max_exponent)) {
        return 0;
    }
    return -high;
}

// m * 2^(e + shift) rounded once; far beyond the range it is 0 or infinity all the same.
double shifted(const Scaled& v, std::int64_t shift) {
    if (!carries_scale(v.m)) {
        return v.m;
    }
    const std::int64_t k = std::clamp<std::int64_t>(v.e + shift, -4200, 4200);
    return std::ldexp(v.m, static_cast<int>(k));
}

// Writes the values at their common scale; returns the shift applied.
std::int64_t write_shifted(std::span<const Scaled> values, bool keep_normal,
                           std::span<double> out) {
    const std::int64_t shift = common_shift(values, keep_normal);
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = shifted(values[i], shift);
    }
    return shift;
}

// The product of node i's differences, with the factors and signs of plain_weights: for
// j < i the negation of x_j - x_i, for j > i the difference x_i - x_j, in increasing j.
ScaledProduct scaled_node_product(std::span<const double> x, std::size_t i) {
    ScaledProduct p;
    for (std::size_t j = 0; j < x.size(); ++j) {
        if (j < i) {
            p.times(-(x[j] - x[i]));
        } else if (j > i) {
            p.times(x[i] - x[j]);
        }
    }
    return p;
}

}  // namespace

// The weights at a common scale (returned): 2^scale / p_i, with the pairs and factor
// order of plain_weights.
std::int64_t scaled_weights(std::span<const double> x, std::span<double> w) {
    const std::size_t n = x.size();
    std::vector<double> m(n, 1.0);
    std::vector<std::int64_t> e(n, 0);
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const double x0 = x[i];
        const double x1 = x[i + 1];
        double p0 = m[i];
        double p1 = m[i + 1];
        std::int64_t e0 = e[i];
        std::int64_t e1 = e[i + 1];
        const double d01 = x0 - x1;
        times(p0, e0, d01);
        times(p1, e1, -d01);
        for (std::size_t j = i + 2; j < n; ++j) {
            const double d0 = x0 - x[j];
            const double d1 = x1 - x[j];
            // Plain products first; one that leaves the window is redone by `times`.
            const double q0 = p0 * d0;
            const double q1 = p1 * d1;
            const double t = (-d0) * m[j];
            const double qj = (-d1) * t;
            if (in_window(q0) & in_window(q1) & in_window(t) & in_window(qj)) [[likely]] {
                p0 = q0;
                p1 = q1;
                m[j] = qj;
            } else {
                times(p0, e0, d0);
                times(p1, e1, d1);
                times(m[j], e[j], -d0);
                times(m[j], e[j], -d1);
            }
        }
        m[i] = p0;
        m[i + 1] = p1;
        e[i] = e0;
        e[i + 1] = e1;
    }
    std::vector<Scaled> values(n);
    for (std::size_t k = 0; k < n; ++k) {
        values[k] = {1.0 / m[k], -e[k]};
    }
    return write_shifted(values, true, w);
}

// add_point at a common scale: the weights w (at scale `scale`) divided by x_i - x_new,
// the new one 2^scale / prod (x_new - x_i). Returns the shift added to the scale.
std::int64_t scaled_added_weights(std::span<const double> x, std::span<const double> w,
                                  double x_new, std::int64_t scale, std::span<double> out) {
    const std::size_t n = x.size();
    std::vector<Scaled> values(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - x_new;
        if (carries_scale(w[i]) && carries_scale(d)) {
            int ew = 0;
            int ed = 0;
            const double mw = std::frexp(w[i], &ew);
            const double md = std::frexp(d, &ed);
            values[i] = {mw / md, std::int64_t{ew} - ed};
        } else {
            values[i] = {w[i] / d, 0};
        }
    }
    ScaledProduct p;
    for (std::size_t i = 0; i < n; ++i) {
        p.times(x_new - x[i]);
    }
    values[n] = {1.0 / p.m, scale - p.e};
    // Weights already off scale 0 have no plain bits to keep; they are kept near 1, as each
    // added node divides them by its distance.
    return write_shifted(values, scale == 0, out);
}

// The scale of weights handed back by restore: w_i p_i is 2^scale up to the rounding of a
// fit and its updates, so its nearest power of two is the scale. 0 when no weight and
// product say anything (a repeated or non-finite node at the reference).
std::int64_t recovered_scale(std::span<const double> x, std::span<const double> w) {
    const std::size_t n = x.size();
    std::size_t i = 0;
    while (i < n && !carries_scale(w[i])) {
        ++i;
    }
    if (i == n) {
        return 0;
    }
    const ScaledProduct p = scaled_node_product(x, i);
    if (!carries_scale(p.m)) {
        return 0;
    }
    int ew = 0;
    const double mw = std::frexp(w[i], &ew);
    int er = 0;
    const double mr = std::frexp(std::fabs(mw * p.m), &er);
    // mr * 2^er is nearest 2^er below mr = sqrt(1/2) only when it lies below 2^(er - 1/2).
    return std::int64_t{ew} + p.e + er - (mr < 0.7071067811865476 ? 1 : 0);
}

}  // namespace pelumbra::core::barycentric
