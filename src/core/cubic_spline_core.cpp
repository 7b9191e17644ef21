#include "core/cubic_spline_core.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/grid.hpp"
#include "core/piecewise_calculus.hpp"

namespace pelumbra::core {

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge_page - 1) & ~(huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge_page - 1);
    if (end > begin) {
        // The result is ignored: a kernel without the feature keeps ordinary pages.
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

namespace {

// The final fields of segment i from its slope s_i (held in b) and the second-order
// coefficients at both of its knots.
inline void finish_segment(SplineSegment& segment, double h, double c_left, double c_right) {
    segment.b = segment.b - ((c_left + c_left + c_right) * h) / 3.0;
    segment.c = c_left;
    segment.d = (c_right - c_left) / (h * 3.0);
}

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
void fill_not_a_knot(const std::vector<double>& x, const std::vector<double>& y,
                     SplineSegment* seg) {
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
        finish_segment(seg[i], x[i + 1] - x[i], c_i, c_right);
        c_right = c_i;
    }
    const double h0 = x[1] - x[0];
    const double h1 = x[2] - x[1];
    const double c1 = seg[1].c;
    const double c2 = seg[2].c;
    const double c0 = ((h1 + h0) * c1 - h0 * c2) / h1;
    finish_segment(seg[0], h0, c0, c1);

    const double hl = x[n - 1] - x[n - 2];  // h_(n-2)
    const double hk = x[n - 2] - x[n - 3];  // h_(n-3)
    const double cl = seg[n - 2].c;         // c_(n-2), still delta'
    const double ck = seg[n - 3].c;         // c_(n-3)
    const double c_last = ((hl + hk) * cl - hl * ck) / hk;
    finish_segment(seg[n - 2], hl, cl, c_last);
}

}  // namespace

void CubicSplineCore::adopt(std::vector<double> x, SegmentTable segments) noexcept {
    std::optional<double> inv_spacing;
    if (const auto d = uniform_spacing(x)) {
        inv_spacing = 1.0 / *d;
    }
    uniform_inv_spacing_ = inv_spacing;
    x_values_ = std::move(x);
    segments_ = std::move(segments);
    fitted_ = true;
}

Status CubicSplineCore::fit(std::vector<double> x, std::vector<double> y) {
    if (Status checked = check_knots_and_values(x, y.size(), minimum_points); !checked) {
        return checked;
    }
    const std::size_t n = x.size();

    // Everything below builds new state in locals; only adopt's moves commit it, so
    // running out of memory part way leaves the core as it was.
    SegmentTable segments;
    segments.resize(n - 1);
    if (n >= 4) {
        fill_not_a_knot(x, y, segments.data());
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
    }
    adopt(std::move(x), std::move(segments));
    return {};
}

Result<double> CubicSplineCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    return segments_[locate_interval(x_values_, uniform_inv_spacing_, q)](q);
}

Status CubicSplineCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (auto lengths = check_fill_lengths(qs.size(), out.size()); !lengths) {
        return lengths;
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
        return (t == 0.0) ? b : value;
    }
};

// The second derivative, 2 c + 6 d t; at the knot 2 c.
struct SegmentCurvature {
    double x_start, c2, d6;

    double operator()(double q) const {
        const double t = q - x_start;
        const double value = d6 * t + c2;
        return (t == 0.0) ? c2 : value;
    }
};

// The third derivative, 6 d, constant on the segment.
struct SegmentJerk {
    double d6;

    double operator()(double q) const { return constant_for(q, d6); }
};

// The coefficients are formed as the pieces use them, so that every path shares their bits.
inline SegmentSlope slope_of(const SplineSegment& s) { return {s.x_start, s.b, s.c + s.c, s.d * 3.0}; }
inline SegmentCurvature curvature_of(const SplineSegment& s) { return {s.x_start, s.c + s.c, s.d * 6.0}; }

// The antiderivative of one segment in its own t, 0 at its knot.
struct SegmentAntiderivative {
    double x_start;
    double g[4];

    double operator()(double q) const { return antiderivative(g, q - x_start); }
};

}  // namespace

Result<double> CubicSplineCore::derivative_single(double q, std::size_t order) const {
    if (order == 0) {
        return evaluate_single(q);
    }
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (order > 3) {
        return constant_for(q, 0.0);
    }
    const SplineSegment& segment = segments_[locate_interval(x_values_, uniform_inv_spacing_, q)];
    switch (order) {
        case 1:
            return slope_of(segment)(q);
        case 2:
            return curvature_of(segment)(q);
        default:
            return SegmentJerk{segment.d * 6.0}(q);
    }
}

Status CubicSplineCore::fill_derivative_many(std::span<const double> qs, std::size_t order,
                                             std::span<double> out) const {
    if (order == 0) {
        return fill_many(qs, out);
    }
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (auto lengths = check_fill_lengths(qs.size(), out.size()); !lengths) {
        return lengths;
    }
    if (order > 3) {
        for (std::size_t j = 0; j < qs.size(); ++j) {
            out[j] = constant_for(qs[j], 0.0);
        }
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
            fill_piecewise(x_values_, uniform_inv_spacing_, qs, out,
                           [segments](std::size_t i) { return SegmentJerk{segments[i].d * 6.0}; });
            break;
    }
    return {};
}

Result<double> CubicSplineCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    const SplineSegment* segments = segments_.data();
    return signed_integral(a, b, [&](double lo, double hi) {
        return integrate_pieces(x_values_, uniform_inv_spacing_, lo, hi, [segments](std::size_t i) {
            const SplineSegment& s = segments[i];
            return SegmentAntiderivative{s.x_start, {s.a, s.b * 0.5, s.c / 3.0, s.d * 0.25}};
        });
    });
}

std::tuple<std::span<const double>, std::vector<double>> CubicSplineCore::state() const {
    std::vector<double> coefficients(4 * segments_.size());
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const SplineSegment& s = segments_[i];
        coefficients[4 * i] = s.a;
        coefficients[4 * i + 1] = s.b;
        coefficients[4 * i + 2] = s.c;
        coefficients[4 * i + 3] = s.d;
    }
    return {x_values_, std::move(coefficients)};
}

Status CubicSplineCore::restore(std::vector<double> x, std::vector<double> coefficients) {
    if (Status checked = check_knots_and_values(x, x.size(), minimum_points); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    // n is the length of a vector of doubles, so 4 (n - 1) cannot wrap.
    if (coefficients.size() != 4 * (n - 1)) {
        return fail(Message{"expected " + format_count(4 * (n - 1)) + " coefficients for " + format_count(n) +
                            " points, got " + format_count(coefficients.size())});
    }
    SegmentTable segments;
    segments.resize(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double* abcd = coefficients.data() + 4 * i;
        segments[i] = SplineSegment{abcd[0], abcd[1], abcd[2], abcd[3], x[i]};
    }
    adopt(std::move(x), std::move(segments));
    return {};
}
}  // namespace pelumbra::core
