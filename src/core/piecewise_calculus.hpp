// Derivatives and integrals of the piecewise cores: the constant derivative and the sign rules
// of a definite integral (linear, quadratic, cubic spline), the antiderivative of one local
// polynomial and the walk that sums an integral over the pieces evaluation uses (quadratic and
// cubic spline, whose end pieces extend outside the data; the linear model's end values are
// not its end pieces). Header-only so that the loops inline their pieces.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "core/core_trait.hpp"
#include "core/piecewise_batch.hpp"

namespace pelumbra::core {

// A derivative that is one constant for every query (the top derivative of a piece, or the
// orders above the model's degree); a NaN query still gives NaN, as its value does.
inline double constant_for(double q, double value) { return (q != q) ? q : value; }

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
        return (t == 0.0) ? at_origin : value;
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

// The integral from a to b (a < b) of a piecewise model over n >= 2 knots by its own interval
// rule: interval i, x_i <= q < x_(i+1), is served by the piece make_antiderivative(i), the first
// interval reaching down to -inf and the last up to +inf (the end pieces extended, as
// evaluation extrapolates them). make_antiderivative(i) returns a value whose operator()(q) is
// the antiderivative of piece i at q, 0 at the piece's origin; for every interval i >= 1 the
// origin is x_i, so an interval covered whole contributes its antiderivative at x_(i+1) alone.
// Sums left to right; O(number of intervals between a and b).
template <class MakeAntiderivative>
double integrate_pieces(std::span<const double> x, std::optional<double> inv_spacing, double a,
                        double b, MakeAntiderivative&& make_antiderivative) {
    const std::size_t first = locate_interval(x, inv_spacing, a);
    const std::size_t last = locate_interval(x, inv_spacing, b);
    const auto head = make_antiderivative(first);
    if (first == last) {
        return head(b) - head(a);
    }
    double total = head(x[first + 1]) - head(a);
    for (std::size_t i = first + 1; i < last; ++i) {
        total += make_antiderivative(i)(x[i + 1]);
    }
    const auto tail = make_antiderivative(last);
    return total + (tail(b) - tail(x[last]));
}

}  // namespace pelumbra::core
