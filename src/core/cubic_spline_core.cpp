#include "core/cubic_spline_core.hpp"

#include <cmath>
#include <utility>

#include "core/core_trait.hpp"
#include "core/grid.hpp"

namespace pelumbra::core {

namespace {

constexpr const char too_few_points[] = "Cubic spline interpolation requires at least 2 data points";

// The second-order coefficient c_k at every knot, for n >= 4: the tridiagonal system of
// the interior knots with the not-a-knot conditions eliminated into its first and last
// rows, solved by the Thomas algorithm, then the two end knots from those conditions.
// The rows are formed inside the forward sweep rather than stored, so the solve touches
// only h, s, the sweep's gamma' and c itself: c[r + 1] receives delta'_r and is then
// overwritten by the back substitution in place. Every expression keeps the operation
// order of the textbook form it comes from, which fixes the rounding.
void not_a_knot_coefficients(const double* h, const double* s, double* gamma_prime, double* c,
                             std::size_t n) {
    const std::size_t m = n - 2;

    // Row 0: c_0 eliminated with the condition at the second knot.
    {
        const double h0 = h[0];
        const double h1 = h[1];
        const double beta = ((h1 + h1) * h1 + (h0 * 3.0) * h1 + h0 * h0) / h1;
        const double gamma = (h1 * h1 - h0 * h0) / h1;
        const double delta = (s[1] - s[0]) * 3.0;
        gamma_prime[0] = gamma / beta;
        c[1] = delta / beta;
    }
    // Interior rows. The pivot's reciprocal is formed once and multiplied in.
    double gp = gamma_prime[0];
    double dp = c[1];
    for (std::size_t r = 1; r + 1 < m; ++r) {
        const double alpha = h[r];
        const double beta = (h[r] + h[r + 1]) * 2.0;
        const double gamma = h[r + 1];
        const double delta = (s[r + 1] - s[r]) * 3.0;
        const double w = 1.0 / (beta - gp * alpha);
        gp = gamma * w;
        dp = (delta - dp * alpha) * w;
        gamma_prime[r] = gp;
        c[r + 1] = dp;
    }
    // Row m - 1: the mirror image of row 0, c_(n-1) eliminated at the second-to-last knot.
    {
        const double a = h[n - 3];
        const double b = h[n - 2];
        const double alpha = (a * a - b * b) / a;
        const double beta = ((a + a) * a + b * (a * 3.0) + b * b) / a;
        const double delta = (s[n - 2] - s[n - 3]) * 3.0;
        const double w = 1.0 / (beta - gp * alpha);
        c[m] = (delta - dp * alpha) * w;
    }
    // Back substitution, u_r = c[r + 1].
    double u = c[m];
    for (std::size_t r = m - 1; r-- > 0;) {
        u = c[r + 1] - u * gamma_prime[r];
        c[r + 1] = u;
    }
    c[0] = ((h[1] + h[0]) * c[1] - h[0] * c[2]) / h[1];
    c[n - 1] = ((h[n - 2] + h[n - 3]) * c[n - 2] - h[n - 2] * c[n - 3]) / h[n - 3];
}

}  // namespace

Status CubicSplineCore::fit(std::vector<double> x, std::vector<double> y) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    const std::size_t n = x.size();
    if (n < 2) {
        return fail(Message{too_few_points});
    }
    // One pass for both tests; a NaN is reported first, because the order test cannot
    // see past it: [2, NaN, 0] has no pair that compares as decreasing.
    bool has_nan = false;
    bool not_increasing = false;
    has_nan |= std::isnan(x[0]);
    for (std::size_t i = 1; i < n; ++i) {
        has_nan |= std::isnan(x[i]);
        not_increasing |= (x[i - 1] >= x[i]);
    }
    if (has_nan) {
        return fail(Message{"x values must not contain NaN"});
    }
    if (not_increasing) {
        return fail(Message{"x values must be strictly increasing"});
    }

    // Everything below builds new state in locals; only the moves at the end commit it,
    // so running out of memory part way leaves the core as it was.
    std::optional<double> inv_spacing;
    if (const auto d = uniform_spacing(x)) {
        inv_spacing = 1.0 / *d;
    }

    // h, s (n - 1 each), the sweep's gamma' (n - 2) and c (n), in one block.
    const std::size_t segment_count = n - 1;
    std::vector<double> scratch(4 * n);
    double* h = scratch.data();
    double* s = h + segment_count;
    double* gamma_prime = s + segment_count;
    double* c = gamma_prime + n;
    for (std::size_t i = 0; i < segment_count; ++i) {
        h[i] = x[i + 1] - x[i];
        s[i] = (y[i + 1] - y[i]) / h[i];
    }
    if (n == 2) {
        c[0] = 0.0;
        c[1] = 0.0;
    } else if (n == 3) {
        // The second divided difference: the parabola through the three points.
        const double curvature = (s[1] - s[0]) / (h[0] + h[1]);
        c[0] = curvature;
        c[1] = curvature;
        c[2] = curvature;
    } else {
        not_a_knot_coefficients(h, s, gamma_prime, c, n);
    }

    std::vector<SplineSegment> segments;
    segments.reserve(segment_count);
    for (std::size_t i = 0; i < segment_count; ++i) {
        const double hi = h[i];
        const double ci = c[i];
        const double cn = c[i + 1];
        segments.push_back(SplineSegment{
            y[i],
            s[i] - ((ci + ci + cn) * hi) / 3.0,
            ci,
            (cn - ci) / (hi * 3.0),
            x[i],
        });
    }

    uniform_inv_spacing_ = inv_spacing;
    x_values_ = std::move(x);
    segments_ = std::move(segments);
    fitted_ = true;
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

}  // namespace pelumbra::core
