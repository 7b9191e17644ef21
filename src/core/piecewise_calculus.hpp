// Derivatives and integrals of the piecewise cores: the constant derivative and the sign rules
// of a definite integral (linear, quadratic, cubic spline), the antiderivative of one local
// polynomial, the totals of whole pieces and the walk that sums an integral over the pieces
// evaluation uses (quadratic and cubic spline, whose end pieces extend outside the data; the
// linear model's end values are not its end pieces). Header-only so that the loops inline their
// pieces.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "core/core_trait.hpp"
#include "core/numeric_kit.hpp"
#include "core/piecewise_batch.hpp"
#include "core/simd.hpp"

namespace pelumbra::core {

// A derivative that is one constant for every query (the top derivative of a piece, or the
// orders above the model's degree); a NaN query still gives NaN, as its value does, and every
// NaN leaves as the one quiet NaN.
inline double constant_for(double q, double value) { return settled_nan((q != q) ? q : value); }

// constant_for at every query of a batch; out may be qs itself.
inline void fill_constant(std::span<const double> qs, std::span<double> out, double value) {
    for (std::size_t j = 0; j < qs.size(); ++j) {
        out[j] = constant_for(qs[j], value);
    }
}

// The pieces of the top two derivatives, shared by the methods whose pieces are polynomials:
// a line in the piece's own t = q - origin, which is at_origin itself at the origin (the sum
// would turn a -0.0 into +0.0, and 0 times an overflowed slope into NaN), and a constant.
struct LinePiece {
    double origin;
    double at_origin;
    double slope;

    double operator()(double q) const {
        const double t = q - origin;
        const double value = slope * t + at_origin;
        return settled_nan((t == 0.0) ? at_origin : value);
    }
};

struct ConstantPiece {
    double value;

    double operator()(double q) const { return constant_for(q, value); }
};

// F(t) = t (g[0] + t (g[1] + ... + t g[m-1])): the antiderivative, vanishing at t = 0, of the
// local polynomial whose coefficient k is g[k] (k + 1). Horner, multiplication before addition.
// F(0) is 0 whatever the coefficients, so that a limit on a piece's origin adds nothing even
// where an overflowed coefficient would make 0 * inf. For an infinite t the leading zero
// coefficients are left out, so that a piece of lower degree than its table (a chord stored
// as a cubic) gives its true infinite limit rather than 0 * inf, and a zero piece over an
// infinite range gives no area.
template <std::size_t M>
double antiderivative(const double (&g)[M], double t) {
    if (std::isinf(t)) [[unlikely]] {
        std::size_t top = M;
        while (top > 0 && g[top - 1] == 0.0) {
            --top;
        }
        if (top == 0) {
            return 0.0;
        }
        double sum = g[top - 1];
        for (std::size_t k = top - 1; k > 0; --k) {
            sum = sum * t + g[k - 1];
        }
        return sum * t;
    }
    // A fixed trip count, so that the finite case is straight-line code.
    double sum = g[M - 1];
    for (std::size_t k = M - 1; k > 0; --k) {
        sum = sum * t + g[k - 1];
    }
    return (t == 0.0) ? 0.0 : sum * t;
}

// The antiderivative of one local polynomial of degree M - 1 in t = q - origin, 0 at the origin.
template <std::size_t M>
struct LocalAntiderivative {
    double origin;
    double g[M];

    double operator()(double q) const { return antiderivative(g, q - origin); }
};

// Two-double arithmetic on TwoDouble (numeric_kit.hpp) for the few sums that must carry
// more digits than a double: error-free sums and (Dekker's, without fused multiply-add)
// products. A product of numbers beyond about 2^996 overflows in the split; the callers
// check the result and fall back.

inline TwoDouble renormalised(double hi, double lo) {
    const double s = hi + lo;
    return {s, lo - (s - hi)};
}

inline TwoDouble two_product(double a, double b) {
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const double p = a * b;
    const double ca = splitter * a;
    const double ah = ca - (ca - a);
    const double al = a - ah;
    const double cb = splitter * b;
    const double bh = cb - (cb - b);
    const double bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline TwoDouble operator+(TwoDouble x, TwoDouble y) {
    const TwoDouble s = two_sum(x.hi, y.hi);
    const TwoDouble t = two_sum(x.lo, y.lo);
    const TwoDouble u = renormalised(s.hi, s.lo + t.hi);
    return renormalised(u.hi, u.lo + t.lo);
}

inline TwoDouble operator-(TwoDouble x) { return {-x.hi, -x.lo}; }

inline TwoDouble operator*(TwoDouble x, TwoDouble y) {
    const TwoDouble p = two_product(x.hi, y.hi);
    return renormalised(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

// F_tail(b) - F_head(a) for a below the head's origin and b above the tail's, both finite: the
// two far ends of an integral whose limits lie outside the data, where each end alone can be
// far larger than their sum (a line over [-L, L] gives terms of size L^2 that cancel down to
// size L) or overflow though the sum is representable. With u = b - tail origin > 0 and
// w = a - head origin < 0, the term of coefficient k is gt u^m - gh w^m, m = k + 1. For odd m
// the two parts add up in magnitude unless the coefficients differ in sign. For even m they
// cancel: the term is gt (u - w) (u^(m-1) + ... + w^(m-1)) + (gt - gh) w^m, where the sum of
// powers has the factor u + w = (a + b) - (both origins), formed from the limits so that a
// symmetric range gives it without cancellation, and gt - gh is exact where the ends carry
// the same coefficient. A zero factor gives no term, so that an overflowed power cannot turn
// it into NaN. The terms of different degree still cancel (on a line over [-L, L] the
// constant's and the slope's are each four times the sum), so they are formed and summed in
// two doubles.
inline double high_part(double v) { return v; }
inline double high_part(TwoDouble v) { return v.hi; }

template <class Number>
Number power_term(double g, Number v, std::size_t m) {
    Number p = Number{g} * v;
    for (std::size_t j = 1; j < m; ++j) {
        p = p * v;
    }
    return p;
}

// In units of 1 / scale (a power of two): limits and origins times scale, coefficient k
// over scale^k, the result over scale; scale 1 leaves every operation as it is.
template <class Number, std::size_t M>
double far_ends_in(const LocalAntiderivative<M>& head, const LocalAntiderivative<M>& tail, double a,
                   double b, double scale) {
    static_assert(M >= 1 && M <= 4);
    a = a * scale;
    b = b * scale;
    const double head_origin = head.origin * scale;
    const double tail_origin = tail.origin * scale;
    const Number u = Number{b} + -Number{tail_origin};
    const Number w = Number{a} + -Number{head_origin};
    const Number width = u + -w;
    const Number sum = (Number{a} + Number{b}) + -(Number{head_origin} + Number{tail_origin});
    const bool symmetric = high_part(sum) == 0.0;
    Number total{0.0};
    double unit = 1.0;  // 1 / scale^k
    for (std::size_t k = 0; k < M; ++k) {
        const double gt = tail.g[k] * unit;
        const double gh = head.g[k] * unit;
        unit = unit / scale;
        if (k % 2 == 0) {
            if (gt != 0.0) {
                total = total + power_term(gt, u, k + 1);
            }
            if (gh != 0.0) {
                total = total + -power_term(gh, w, k + 1);
            }
            continue;
        }
        if (gt != 0.0 && !symmetric) {
            Number shared = (Number{gt} * sum) * width;
            if (k == 3) {
                shared = shared * (u * u + w * w);
            }
            total = total + shared;
        }
        if (gt != gh) {
            const Number gap = Number{gt} + -Number{gh};
            total = total + gap * power_term(1.0, w, k + 1);
        }
    }
    return high_part(total) / scale;
}

// Two doubles first; where their products overflow (operands beyond about 2^996), the same
// in units of 2^64, whose overflow on the way back is the integral's own; else in doubles.
template <std::size_t M>
double far_ends(const LocalAntiderivative<M>& head, const LocalAntiderivative<M>& tail, double a,
                double b) {
    const double precise = far_ends_in<TwoDouble>(head, tail, a, b, 1.0);
    if (std::isfinite(precise)) {
        return precise;
    }
    constexpr double scale = 0x1p-64;
    const double scaled = far_ends_in<TwoDouble>(head, tail, a, b, scale);
    return (scaled == scaled) ? scaled : far_ends_in<double>(head, tail, a, b, 1.0);
}

// The sums of whole pieces' integrals, for an integral over many pieces in O(1): piece i's
// integral over its interval goes into a running sum that restarts every `block` pieces, and
// the blocks' own sums into a running sum kept as two doubles (compensated), both taken right
// to left. The sum over pieces p to q - 1 is then a difference within at most two blocks plus
// a difference of two-double totals, so that its error is that of summing a block or two
// rather than of the whole model's area.
//
// `within` holds one entry per knot (m + 2 for m summed pieces, the last two 0), `blocks`
// blocks_size(m) entries; pieces are added in the order m - 1, m - 2, ..., 0.
class WholePieceTotals {
public:
    static constexpr std::size_t block = 64;

    static constexpr std::size_t blocks_size(std::size_t m) noexcept { return 2 * (m / block + 3); }

    WholePieceTotals(double* within, double* blocks, std::size_t m) noexcept
        : within_(within), blocks_(blocks) {
        for (std::size_t j = 2 * ((m + block - 1) / block); j < blocks_size(m); ++j) {
            blocks_[j] = 0.0;
        }
    }

    void add(std::size_t i, double value) noexcept {
        sum_ += value;
        within_[i] = sum_;
        if (i % block == 0) {
            // hi + lo += sum by an exact two-sum, then renormalised.
            const double s = hi_ + sum_;
            const double z = s - hi_;
            const double e = (hi_ - (s - z)) + (sum_ - z);
            const double lo = lo_ + e;
            hi_ = s + lo;
            lo_ = lo - (hi_ - s);
            blocks_[2 * (i / block)] = hi_;
            blocks_[2 * (i / block) + 1] = lo_;
            sum_ = 0.0;
        }
    }

    // The sum of pieces p to q - 1 (p < q <= m) from the two tables; not finite where a piece
    // or a block sum overflowed.
    static double sum(const double* within, const double* blocks, std::size_t p,
                      std::size_t q) noexcept {
        const double* from = blocks + 2 * (p / block + 1);
        const double* to = blocks + 2 * (q / block + 1);
        const double hi = from[0] - to[0];
        const double z = hi - from[0];
        const double e = (from[0] - (hi - z)) + (-to[0] - z);
        const double lo = (from[1] - to[1]) + e;
        return hi + ((within[p] - within[q]) + lo);
    }

private:
    double* within_;
    double* blocks_;
    double sum_ = 0.0;
    double hi_ = 0.0;
    double lo_ = 0.0;
};

// Adds the whole pieces p to q - 1 one by one, left to right, to a running total.
template <class MakeAntiderivative>
struct WalkWholePieces {
    std::span<const double> x;
    MakeAntiderivative make_antiderivative;

    double operator()(double total, std::size_t p, std::size_t q) const {
        for (std::size_t i = p; i < q; ++i) {
            total += make_antiderivative(i)(x[i + 1]);
        }
        return total;
    }
};

// The integral from a to b (a < b) of a piecewise model over n >= 2 knots by its own interval
// rule: interval i, x_i <= q < x_(i+1), is served by the piece make_antiderivative(i), a
// LocalAntiderivative, the first interval reaching down to -inf and the last up to +inf (the
// end pieces extended, as evaluation extrapolates them). For every interval i >= 1 the
// piece's origin is x_i, so an interval covered whole contributes its antiderivative at
// x_(i+1) alone; add_whole(total, p, q) adds those of the intervals p to q - 1 to total.
// Limits on both sides of the data, both finite, take their far ends together (far_ends).
template <class MakeAntiderivative, class AddWhole>
double integrate_pieces(std::span<const double> x, std::optional<double> inv_spacing, double a,
                        double b, MakeAntiderivative&& make_antiderivative, AddWhole&& add_whole) {
    const std::size_t first = locate_interval(x, inv_spacing, a);
    const std::size_t last = locate_interval(x, inv_spacing, b);
    const auto head = make_antiderivative(first);
    const bool around = a < x.front() && b > x.back() && std::isfinite(a) && std::isfinite(b);
    if (first == last) {
        return around ? far_ends(head, head, a, b) : head(b) - head(a);
    }
    const auto tail = make_antiderivative(last);
    if (around) {
        double total = add_whole(head(x[first + 1]), first + 1, last);
        return (total - tail(x[last])) + far_ends(head, tail, a, b);
    }
    double total = head(x[first + 1]) - head(a);
    total = add_whole(total, first + 1, last);
    return total + (tail(b) - tail(x[last]));
}

// The same, every whole piece summed one by one: O(number of intervals between a and b).
template <class MakeAntiderivative>
double integrate_pieces(std::span<const double> x, std::optional<double> inv_spacing, double a,
                        double b, MakeAntiderivative&& make_antiderivative) {
    return integrate_pieces(x, inv_spacing, a, b, make_antiderivative,
                            WalkWholePieces<MakeAntiderivative&>{x, make_antiderivative});
}

// signed_integral whose results are settled (a reversed NaN would leave negative), while a
// NaN limit still passes on a + b.
template <class Forward>
double piecewise_integral(double a, double b, Forward&& forward) {
    const double value = signed_integral(a, b, forward);
    return (a != a || b != b) ? value : settled_nan(value);
}

}  // namespace pelumbra::core
