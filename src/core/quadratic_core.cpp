#include "core/quadratic_core.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/piecewise_batch.hpp"
#include "core/piecewise_calculus.hpp"

namespace pelumbra::core {

namespace {

// One parabola, held in registers while a run of queries is evaluated on it. It is written
// around its middle knot: p(q) = a + b t + c t^2 with t = q - center, so that a query at that
// knot gives its y exactly, and the terms stay the size of the data wherever the knots lie.
struct Parabola {
    double center;
    double a;
    double b;
    double c;

    // One Horner step, multiplication before addition each time (no fused multiply-add).
    // At the middle knot the value is its y, also when a slope around it overflowed or
    // came from an infinite y (where the step would multiply inf by 0).
    double operator()(double q) const {
        const double t = q - center;
        const double value = (c * t + b) * t + a;
        return settled_nan((t == 0.0) ? a : value);
    }
};

// The parabola serving interval i (x_i <= q < x_(i+1)): the one through the interval's
// two ends and the knot left of it, the first parabola for the first interval and the
// last for the last. Every evaluation path maps its interval through this one function,
// so a batch gives evaluate_single's bits.
struct ParabolaForInterval {
    const double* x;
    const double* coefficients;
    std::size_t last_segment;  // n - 3

    std::size_t segment(std::size_t interval) const {
        const std::size_t s = (interval > 0) ? interval - 1 : 0;
        return (s < last_segment) ? s : last_segment;
    }

    Parabola operator()(std::size_t interval) const {
        const std::size_t s = segment(interval);
        const double* abc = coefficients + 3 * s;
        return {x[s + 1], abc[0], abc[1], abc[2]};
    }
};

// The first derivative of a parabola, b + 2 c t, is a LinePiece (b at its middle knot, as the
// value there is a); the second, 2 c, a ConstantPiece.

// The antiderivative of a parabola is a LocalAntiderivative<3> around its middle knot. For
// interval i >= 1 that knot is x_i, the interval's left end, as integrate_pieces asks.

struct Coefficients {
    double a;
    double b;
    double c;
};

// The parabola through (xa, ya), (xb, yb), (xc, yc) around xb, from divided differences:
// a = yb, b = the slope at xb, c = the second divided difference. Written in the absolute
// abscissa, the same parabola would need terms of size x^3 / h^3 that cancel down to the
// data, which loses every digit once the knots sit far from zero against their spacing
// (time stamps, accumulated grids). The determinant (xb - xa)(xc - xa)(xc - xb) is formed as
// that product for the same reason; when it is tiny the triplet is treated as degenerate
// and the chord through its first two points serves. A NaN determinant is not tiny.
Coefficients triplet_coefficients(double xa, double xb, double xc, double ya, double yb,
                                  double yc) {
    const double h1 = xb - xa;
    const double h2 = xc - xb;
    const double span = xc - xa;
    const double determinant = (h1 * span) * h2;
    const double d1 = (yb - ya) / h1;
    if (std::fabs(determinant) < 1e-12) {
        return {yb, d1, 0.0};
    }
    const double d2 = (yc - yb) / h2;
    const double c = (d2 - d1) / span;
    return {yb, d1 + c * h1, c};
}

}  // namespace

Status QuadraticCore::fit(std::vector<double> x, std::vector<double> y) {
    if (Status checked = check_knots_and_values(x, y.size(), minimum_points); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    // The data is checked, so only allocation can fail from here: a table with room enough
    // (a refit of no more points) is rewritten in place, sparing a fresh table's first-touch
    // page faults; otherwise a new one is filled and committed only once it is complete.
    DoubleTable fresh;
    const bool in_place = coefficients_.capacity() >= 3 * (n - 2);
    if (in_place) {
        coefficients_.resize(3 * (n - 2));
    } else {
        fresh.resize(3 * (n - 2));
    }
    double* const coefficients = in_place ? coefficients_.data() : fresh.data();
    for (std::size_t s = 0; s + 2 < n; ++s) {
        const Coefficients p =
            triplet_coefficients(x[s], x[s + 1], x[s + 2], y[s], y[s + 1], y[s + 2]);
        coefficients[3 * s] = p.a;
        coefficients[3 * s + 1] = p.b;
        coefficients[3 * s + 2] = p.c;
    }
    if (in_place) {
        adopt(std::move(x));
    } else {
        adopt(std::move(x), std::move(fresh));
    }
    return {};
}

void QuadraticCore::adopt(std::vector<double> x, DoubleTable coefficients) noexcept {
    coefficients_ = std::move(coefficients);
    adopt(std::move(x));
}

void QuadraticCore::adopt(std::vector<double> x) noexcept {
    std::optional<double> inv_spacing;
    if (const auto d = uniform_spacing(x)) {
        inv_spacing = 1.0 / *d;
    }
    uniform_inv_spacing_ = inv_spacing;
    x_values_ = std::move(x);
    fitted_ = true;
}

Result<double> QuadraticCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const ParabolaForInterval parabola{x_values_.data(), coefficients_.data(),
                                       x_values_.size() - 3};
    return parabola(locate_interval(x_values_, uniform_inv_spacing_, q))(q);
}

Status QuadraticCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (auto settled = open_batch(fitted_, fit_hint, qs.size(), out.size())) {
        return *settled;
    }
    fill_piecewise(
        x_values_, uniform_inv_spacing_, qs, out,
        ParabolaForInterval{x_values_.data(), coefficients_.data(), x_values_.size() - 3});
    return {};
}

Result<double> QuadraticCore::derivative_at(double q, std::size_t order) const {
    if (order > 2) {
        return constant_for(q, 0.0);
    }
    const Parabola p =
        ParabolaForInterval{x_values_.data(), coefficients_.data(), x_values_.size() - 3}(
            locate_interval(x_values_, uniform_inv_spacing_, q));
    return (order == 1) ? LinePiece{p.center, p.b, p.c + p.c}(q) : ConstantPiece{p.c + p.c}(q);
}

Status QuadraticCore::fill_derivatives(std::span<const double> qs, std::size_t order,
                                       std::span<double> out) const {
    if (order > 2) {
        fill_constant(qs, out, 0.0);
        return {};
    }
    const ParabolaForInterval parabola{x_values_.data(), coefficients_.data(),
                                       x_values_.size() - 3};
    if (order == 1) {
        fill_piecewise(x_values_, uniform_inv_spacing_, qs, out, [parabola](std::size_t i) {
            const Parabola p = parabola(i);
            return LinePiece{p.center, p.b, p.c + p.c};
        });
    } else {
        fill_piecewise(x_values_, uniform_inv_spacing_, qs, out, [parabola](std::size_t i) {
            const Parabola p = parabola(i);
            return ConstantPiece{p.c + p.c};
        });
    }
    return {};
}

Result<double> QuadraticCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const ParabolaForInterval parabola{x_values_.data(), coefficients_.data(),
                                       x_values_.size() - 3};
    return piecewise_integral(a, b, [&](double lo, double hi) {
        return integrate_pieces(x_values_, uniform_inv_spacing_, lo, hi, [parabola](std::size_t i) {
            const Parabola p = parabola(i);
            return LocalAntiderivative<3>{p.center, {p.a, p.b * 0.5, p.c / 3.0}};
        });
    });
}

Status QuadraticCore::restore(std::vector<double> x, StateSpan coefficients) {
    // Three coefficients for each of the n - 2 parabolas.
    if (Status checked = check_piecewise_state(x, coefficients.size(), minimum_points, 3);
        !checked) {
        return checked;
    }
    // Copied before anything changes, so that running out of memory leaves the core as it was.
    DoubleTable table(coefficients.begin(), coefficients.end());
    adopt(std::move(x), std::move(table));
    return {};
}
}  // namespace pelumbra::core
