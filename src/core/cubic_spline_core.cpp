#include "core/cubic_spline_core.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/piecewise_batch.hpp"
#include "core/piecewise_calculus.hpp"

namespace pelumbra::core {

namespace {

// The final fields of segment i from its slope s_i (held in b) and the second-order
// coefficients at both of its knots.
inline void finish_segment(SplineSegment& segment, double h, double c_left, double c_right) {
    segment.b = segment.b - ((c_left + c_left + c_right) * h) / 3.0;
    segment.c = c_left;
    segment.d = (c_right - c_left) / (h * 3.0);
}

// The antiderivative of a segment in its own t, 0 at its knot, formed one way for every use,
// so that all limits inside one segment see the same polynomial.
inline LocalAntiderivative<4> antiderivative_of(const SplineSegment& s) {
    return {s.x_start, {s.a, s.b * 0.5, s.c / 3.0, s.d * 0.25}};
}

// The totals of the whole-segment integrals (see totals_), taken right to left, each segment
// as soon as it is final, so that a fit forms them inside its back substitution at the price
// of a few operations per knot, with no second pass over the table.
//
// A segment's integral over its interval of width h is the trapezoid with the exact cubic
// correction, h (y_i + y_(i+1)) / 2 - h^3 (c_i + c_(i+1)) / 12, from the knot values and the
// second-order coefficients at both ends: no division, and the same terms whether the
// segments come from a fit or a restore. It equals the segment's own antiderivative at its
// right knot up to the rounding of its coefficients.
class SegmentTotals {
public:
    SegmentTotals(double* within, double* blocks, std::size_t m) noexcept
        : totals_(within, blocks, m) {}

    // Segments must come in the order n - 3, n - 4, ..., 0.
    void add(std::size_t i, double h, double y_left, double y_right, double c_left,
             double c_right) noexcept {
        constexpr double twelfth = 1.0 / 12.0;
        totals_.add(
            i, ((y_left + y_right) * h) * 0.5 - (((c_left + c_right) * h) * (h * h)) * twelfth);
    }

private:
    WholePieceTotals totals_;
};

// The table for n >= 4: the interior knots' tridiagonal system, with the not-a-knot
// conditions eliminated into its first and last rows, solved by the Thomas algorithm,
// then the two end knots from those conditions.
//
// The table itself is the only working storage, so a fit touches no memory but its
// result. The forward pass writes each segment with a = y_i, x_start = x_i, b = s_i and,
// for the row r = i - 1 that belongs to the unknown c_i, c = delta'_r and d = gamma'_r;
// the rows are formed on the fly. The backward pass substitutes c_i into place and,
// once c_i and c_(i+1) are known, turns segment i into its final form. Every expression
// keeps the operation order of the textbook form it comes from, which fixes the rounding.
// The back substitution hands each final segment to `totals`, which may write into y's own
// storage: y is read by the forward pass only.
void fill_not_a_knot(const std::vector<double>& x, const std::vector<double>& y, SplineSegment* seg,
                     SegmentTotals& totals) {
    const std::size_t n = x.size();
    double h_prev = x[1] - x[0];
    double s_prev = (y[1] - y[0]) / h_prev;
    seg[0] = SplineSegment{y[0], s_prev, 0.0, 0.0, x[0]};

    // Row 0: c_0 eliminated with the condition at the second knot.
    double h = x[2] - x[1];
    double s = (y[2] - y[1]) / h;
    double gamma_prime;
    double delta_prime;
    {
        const double h0 = h_prev;
        const double h1 = h;
        const double beta = ((h1 + h1) * h1 + (h0 * 3.0) * h1 + h0 * h0) / h1;
        const double gamma = (h1 * h1 - h0 * h0) / h1;
        const double delta = (s - s_prev) * 3.0;
        gamma_prime = gamma / beta;
        delta_prime = delta / beta;
    }
    seg[1] = SplineSegment{y[1], s, delta_prime, gamma_prime, x[1]};

    // Interior rows r = i - 1. The pivot's reciprocal is formed once and multiplied in.
    for (std::size_t i = 2; i + 2 < n; ++i) {
        h_prev = h;
        s_prev = s;
        h = x[i + 1] - x[i];
        s = (y[i + 1] - y[i]) / h;
        const double alpha = h_prev;
        const double beta = (h_prev + h) * 2.0;
        const double gamma = h;
        const double delta = (s - s_prev) * 3.0;
        const double w = 1.0 / (beta - gamma_prime * alpha);
        gamma_prime = gamma * w;
        delta_prime = (delta - delta_prime * alpha) * w;
        seg[i] = SplineSegment{y[i], s, delta_prime, gamma_prime, x[i]};
    }

    // The last row, the mirror image of row 0: c_(n-1) eliminated at the second-to-last knot.
    {
        const std::size_t i = n - 2;
        s_prev = s;
        const double a = h;
        const double b = x[i + 1] - x[i];
        s = (y[i + 1] - y[i]) / b;
        const double alpha = (a * a - b * b) / a;
        const double beta = ((a + a) * a + b * (a * 3.0) + b * b) / a;
        const double delta = (s - s_prev) * 3.0;
        const double w = 1.0 / (beta - gamma_prime * alpha);
        delta_prime = (delta - delta_prime * alpha) * w;
        seg[i] = SplineSegment{y[i], s, delta_prime, 0.0, x[i]};
    }

    // Back substitution c_i = delta'_(i-1) - c_(i+1) gamma'_(i-1), finishing segment i as
    // soon as its right-hand coefficient is known.
    double c_right = seg[n - 2].c;  // c_(n-2) = delta'_(m-1)
    for (std::size_t i = n - 3; i >= 1; --i) {
        const double c_i = seg[i].c - c_right * seg[i].d;
        const double h_i = x[i + 1] - x[i];
        finish_segment(seg[i], h_i, c_i, c_right);
        totals.add(i, h_i, seg[i].a, seg[i + 1].a, c_i, c_right);
        c_right = c_i;
    }
    const double h0 = x[1] - x[0];
    const double h1 = x[2] - x[1];
    const double c1 = seg[1].c;
    const double c2 = seg[2].c;
    const double c0 = ((h1 + h0) * c1 - h0 * c2) / h1;
    finish_segment(seg[0], h0, c0, c1);
    totals.add(0, h0, seg[0].a, seg[1].a, c0, c1);

    const double hl = x[n - 1] - x[n - 2];  // h_(n-2)
    const double hk = x[n - 2] - x[n - 3];  // h_(n-3)
    const double cl = seg[n - 2].c;         // c_(n-2), still delta'
    const double ck = seg[n - 3].c;         // c_(n-3)
    const double c_last = ((hl + hk) * cl - hl * ck) / hk;
    finish_segment(seg[n - 2], hl, cl, c_last);
}

}  // namespace

void CubicSplineCore::adopt(std::vector<double> x, SegmentTable segments,
                            std::vector<double> totals, std::vector<double> blocks) noexcept {
    segments_ = std::move(segments);
    adopt(std::move(x), std::move(totals), std::move(blocks));
}

void CubicSplineCore::adopt(std::vector<double> x, std::vector<double> totals,
                            std::vector<double> blocks) noexcept {
    std::optional<double> inv_spacing;
    if (const auto d = uniform_spacing(x)) {
        inv_spacing = 1.0 / *d;
    }
    uniform_inv_spacing_ = inv_spacing;
    x_values_ = std::move(x);
    totals_ = std::move(totals);
    block_totals_ = std::move(blocks);
    fitted_ = true;
}

Status CubicSplineCore::fit(std::vector<double> x, std::vector<double> y) {
    if (Status checked = check_knots_and_values(x, y.size(), minimum_points); !checked) {
        return checked;
    }
    const std::size_t n = x.size();

    // The data is checked, so nothing but allocation can fail from here. A table with room
    // enough (a refit of no more knots) is rewritten in place: a fresh one costs first-touch
    // page faults worth a third of the fit. Otherwise the new state is built in a local
    // table and only adopt's moves commit it, so running out of memory part way leaves
    // the core as it was.
    // The block totals come first: once the table is resized in place, nothing may fail.
    std::vector<double> blocks(WholePieceTotals::blocks_size(n - 2));
    SegmentTable fresh;
    const bool in_place = segments_.capacity() >= n - 1;
    if (in_place) {
        segments_.resize(n - 1);
    } else {
        fresh.resize(n - 1);
    }
    SegmentTable& segments = in_place ? segments_ : fresh;
    // The totals take the place of y, which no step reads once they are being written: the
    // fit then needs no more memory than the table. (A fit that fails part way leaves
    // nothing of this behind; y is the fit's own copy.)
    SegmentTotals suffix(y.data(), blocks.data(), n - 2);
    if (n >= 4) {
        fill_not_a_knot(x, y, segments.data(), suffix);
    } else {
        // Two points: the chord (every c is 0). Three: the parabola, every c the second
        // divided difference.
        double curvature = 0.0;
        if (n == 3) {
            curvature = ((y[2] - y[1]) / (x[2] - x[1]) - (y[1] - y[0]) / (x[1] - x[0])) /
                        ((x[1] - x[0]) + (x[2] - x[1]));
        }
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double h = x[i + 1] - x[i];
            segments[i] = SplineSegment{y[i], (y[i + 1] - y[i]) / h, 0.0, 0.0, x[i]};
            finish_segment(segments[i], h, curvature, curvature);
        }
        if (n == 3) {
            suffix.add(0, x[1] - x[0], y[0], y[1], curvature, curvature);
        }
    }
    y[n - 2] = 0.0;
    y[n - 1] = 0.0;
    if (in_place) {
        adopt(std::move(x), std::move(y), std::move(blocks));
    } else {
        adopt(std::move(x), std::move(fresh), std::move(y), std::move(blocks));
    }
    return {};
}

Result<double> CubicSplineCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    return segments_[locate_interval(x_values_, uniform_inv_spacing_, q)](q);
}

Status CubicSplineCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (auto settled = open_batch(fitted_, fit_hint, qs.size(), out.size())) {
        return *settled;
    }
    const SplineSegment* segments = segments_.data();
    fill_piecewise(x_values_, uniform_inv_spacing_, qs, out,
                   [segments](std::size_t i) { return segments[i]; });
    return {};
}

namespace {

// The first derivative of one segment, b + 2 c t + 3 d t^2 by Horner in the segment's own t.
// At the segment's knot it is b itself, as the value there is a.
struct SegmentSlope {
    double x_start, b, c2, d3;

    double operator()(double q) const {
        const double t = q - x_start;
        const double value = (d3 * t + c2) * t + b;
        return settled_nan((t == 0.0) ? b : value);
    }
};

// The second derivative, 2 c + 6 d t, is a LinePiece (2 c at the knot); the third, 6 d, a
// ConstantPiece.

// The coefficients are formed as the pieces use them, so that every path shares their bits.
inline SegmentSlope slope_of(const SplineSegment& s) {
    return {s.x_start, s.b, s.c + s.c, s.d * 3.0};
}
inline LinePiece curvature_of(const SplineSegment& s) { return {s.x_start, s.c + s.c, s.d * 6.0}; }

}  // namespace

Result<double> CubicSplineCore::derivative_at(double q, std::size_t order) const {
    if (order > 3) {
        return constant_for(q, 0.0);
    }
    const SplineSegment& segment = segments_[locate_interval(x_values_, uniform_inv_spacing_, q)];
    switch (order) {
        case 1: return slope_of(segment)(q);
        case 2: return curvature_of(segment)(q);
        default: return ConstantPiece{segment.d * 6.0}(q);
    }
}

Status CubicSplineCore::fill_derivatives(std::span<const double> qs, std::size_t order,
                                         std::span<double> out) const {
    if (order > 3) {
        fill_constant(qs, out, 0.0);
        return {};
    }
    const SplineSegment* segments = segments_.data();
    switch (order) {
        case 1:
            fill_piecewise(x_values_, uniform_inv_spacing_, qs, out,
                           [segments](std::size_t i) { return slope_of(segments[i]); });
            break;
        case 2:
            fill_piecewise(x_values_, uniform_inv_spacing_, qs, out,
                           [segments](std::size_t i) { return curvature_of(segments[i]); });
            break;
        default:
            fill_piecewise(x_values_, uniform_inv_spacing_, qs, out, [segments](std::size_t i) {
                return ConstantPiece{segments[i].d * 6.0};
            });
            break;
    }
    return {};
}

Result<double> CubicSplineCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    // The segments between the limits' own are summed one by one up to this many (the sum of
    // a few is as fast as the totals and keeps the bits of a short integral independent of
    // how far from the first knot it lies); beyond, from the totals, unless a segment's
    // integral overflowed there.
    constexpr std::size_t walked = 16;
    const SplineSegment* segments = segments_.data();
    const std::span<const double> x = x_values_;
    const auto make = [segments](std::size_t i) { return antiderivative_of(segments[i]); };
    const WalkWholePieces<decltype(make)> walk{x, make};
    const auto add_whole = [&](double total, std::size_t p, std::size_t q) {
        if (q - p > walked) {
            const double whole = WholePieceTotals::sum(totals_.data(), block_totals_.data(), p, q);
            if (std::isfinite(whole)) {
                return total + whole;
            }
        }
        return walk(total, p, q);
    };
    return piecewise_integral(a, b, [&](double lo, double hi) {
        return integrate_pieces(x, uniform_inv_spacing_, lo, hi, make, add_whole);
    });
}

std::tuple<std::span<const double>, DoubleTable> CubicSplineCore::state() const {
    DoubleTable coefficients(4 * segments_.size());
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const SplineSegment& s = segments_[i];
        coefficients[4 * i] = s.a;
        coefficients[4 * i + 1] = s.b;
        coefficients[4 * i + 2] = s.c;
        coefficients[4 * i + 3] = s.d;
    }
    return {x_values_, std::move(coefficients)};
}

Status CubicSplineCore::restore(std::vector<double> x, StateSpan coefficients) {
    // Four coefficients for each of the n - 1 segments.
    if (Status checked = check_piecewise_state(x, coefficients.size(), minimum_points, 4);
        !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    SegmentTable segments;
    segments.resize(n - 1);
    std::vector<double> totals(n, 0.0);
    std::vector<double> blocks(WholePieceTotals::blocks_size(n - 2));
    // The totals a fit forms, in its order (the last segment first), so that a restored copy
    // integrates as the original; each formed as its segment is written, in one pass.
    SegmentTotals suffix(totals.data(), blocks.data(), n - 2);
    const double* last = coefficients.data() + 4 * (n - 2);
    segments[n - 2] = SplineSegment{last[0], last[1], last[2], last[3], x[n - 2]};
    for (std::size_t i = n - 2; i-- > 0;) {
        const double* abcd = coefficients.data() + 4 * i;
        segments[i] = SplineSegment{abcd[0], abcd[1], abcd[2], abcd[3], x[i]};
        suffix.add(i, x[i + 1] - x[i], abcd[0], abcd[4], abcd[2], abcd[6]);
    }
    adopt(std::move(x), std::move(segments), std::move(totals), std::move(blocks));
    return {};
}
}  // namespace pelumbra::core
