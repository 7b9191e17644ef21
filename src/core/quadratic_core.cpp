#include "core/quadratic_core.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/core_trait.hpp"
#include "core/grid.hpp"

namespace pelumbra::core {

namespace {

constexpr std::string_view too_few_points = "Quadratic interpolation requires at least 3 data points";

// One parabola, held in registers while a run of queries is evaluated on it.
struct Parabola {
    double a;
    double b;
    double c;

    // One Horner step, multiplication before addition each time (no fused multiply-add).
    double operator()(double q) const { return (c * q + b) * q + a; }
};

// The parabola serving interval i (x_i <= q < x_(i+1)): the one through the interval's
// two ends and the knot left of it, the first parabola for the first interval and the
// last for the last. Every evaluation path maps its interval through this one function,
// so a batch gives evaluate_single's bits.
struct ParabolaForInterval {
    const double* coefficients;
    std::size_t last_segment;  // n - 3

    Parabola operator()(std::size_t interval) const {
        std::size_t s = (interval > 0) ? interval - 1 : 0;
        s = (s < last_segment) ? s : last_segment;
        const double* abc = coefficients + 3 * s;
        return {abc[0], abc[1], abc[2]};
    }
};

// The parabola a + b X + c X^2 through (xa, ya), (xb, yb), (xc, yc) by Cramer's rule,
// in absolute abscissae. D is (xb - xa)(xc - xa)(xc - xb) expanded; when it is tiny the
// triplet is treated as degenerate and the chord through its first two points serves.
// A NaN D is not tiny and takes the general branch.
Parabola triplet_parabola(double xa, double xb, double xc, double ya, double yb, double yc) {
    const double xa2 = xa * xa;
    const double xb2 = xb * xb;
    const double xc2 = xc * xc;
    const double d = xa2 * (xc - xb) + ((xc2 * xb - xb2 * xc) - (xc2 - xb2) * xa);
    if (std::fabs(d) < 1e-12) {
        const double slope = (yb - ya) / (xb - xa);
        return {ya - xa * slope, slope, 0.0};
    }
    const double a = ((xc2 * xb - xb2 * xc) * ya - (xa * xc2 - xa2 * xc) * yb + (xa * xb2 - xa2 * xb) * yc) / d;
    const double b = ((xb2 * ya - xa2 * yb) + ((yb * xc2 - yc * xb2) - (xc2 * ya - xa2 * yc))) / d;
    const double c = ((xc - xb) * ya + ((xb * yc - xc * yb) - (yc - yb) * xa)) / d;
    return {a, b, c};
}

}  // namespace

Status QuadraticCore::fit(std::vector<double> x, std::vector<double> y) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    const std::size_t n = x.size();
    if (n < 3) {
        return fail(Message{std::string(too_few_points)});
    }
    // The order test below cannot see past a NaN ([2, NaN, 0] would pass it), and the
    // parabolas around one would silently be wrong.
    if (std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); })) {
        return fail(Message{"x values must not contain NaN"});
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (x[i - 1] >= x[i]) {
            return fail(Message{"x values must be strictly increasing"});
        }
    }

    std::vector<double> coefficients(3 * (n - 2));
    for (std::size_t s = 0; s + 2 < n; ++s) {
        const Parabola p = triplet_parabola(x[s], x[s + 1], x[s + 2], y[s], y[s + 1], y[s + 2]);
        coefficients[3 * s] = p.a;
        coefficients[3 * s + 1] = p.b;
        coefficients[3 * s + 2] = p.c;
    }
    std::optional<double> inv_spacing;
    if (const auto d = uniform_spacing(x)) {
        inv_spacing = 1.0 / *d;
    }

    uniform_inv_spacing_ = inv_spacing;
    x_values_ = std::move(x);
    coefficients_ = std::move(coefficients);
    fitted_ = true;
    return {};
}

Result<double> QuadraticCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    const ParabolaForInterval parabola{coefficients_.data(), x_values_.size() - 3};
    return parabola(locate_interval(x_values_, uniform_inv_spacing_, q))(q);
}

Status QuadraticCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (auto lengths = check_fill_lengths(qs.size(), out.size()); !lengths) {
        return lengths;
    }
    if (qs.empty()) {
        return {};
    }
    fill_piecewise(x_values_, uniform_inv_spacing_, qs, out,
                   ParabolaForInterval{coefficients_.data(), x_values_.size() - 3});
    return {};
}

}  // namespace pelumbra::core
