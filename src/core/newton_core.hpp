// One polynomial through all points, kept in Newton's divided-difference form.
#pragma once

#include <cstddef>
#include <span>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"

namespace pelumbra::core {

// The nested evaluation of a Newton form, shared with the Hermite core (whose form runs
// over doubled nodes): with m = cf.size() >= 1 and centers of the same length,
//   h = cf[m-1];  for k = m-1 .. 1:  h = h * (t - centers[k-1]) + cf[k-1]
// each step one subtraction, one multiplication and one addition, never fused. The last
// center only ever enters through the coefficients. A NaN result is always the quiet NaN
// of std::numeric_limits, whatever NaN the arithmetic produced.
double newton_form_at(std::span<const double> centers, std::span<const double> cf,
                      double t) noexcept;

// The same for every element of ts into out (same length), eight points at a time, then
// four, then one by one. Every point goes through exactly the operations of
// newton_form_at, so each result has its bits whichever group the point fell into.
void newton_form_fill(std::span<const double> centers, std::span<const double> cf,
                      std::span<const double> ts, std::span<double> out) noexcept;

// The derivative of the given order (>= 1) of the same form at t, exact for the form: the
// nested scheme run on Taylor coefficients at t (each step multiplies by (s - centers[i])
// = (t - centers[i]) + (s - t)), so that p^(k)(t) = k! * d_k. Orders at or above cf.size()
// are 0; a NaN t gives the quiet NaN for every order, as for values. Works in place for
// orders below 16; a higher order takes one buffer of order + 1 doubles, which can only
// fail by running out of memory (it throws std::bad_alloc, as a fit does).
double newton_form_derivative_at(std::span<const double> centers, std::span<const double> cf,
                                 double t, std::size_t order);

// The same for every element of ts into out (same length, may be ts itself), eight points
// side by side, then one by one; every point gets exactly newton_form_derivative_at's
// operations, so each result has its bits.
void newton_form_derivative_fill(std::span<const double> centers, std::span<const double> cf,
                                 std::span<const double> ts, std::size_t order,
                                 std::span<double> out);

// The integral of the same form from a to b, for a < b (neither NaN). Gauss-Legendre with
// (cf.size() + 1) / 2 points on [a, b], exact for the form's degree, the nested form
// evaluated at the points; nodes and weights are found per call by Newton's method on the
// Legendre recurrence, without storage. An infinite limit gives the divergent integral's
// sign (from the leading nonzero coefficient and the degree), 0 for the zero polynomial
// and NaN where the two infinite ends disagree or a coefficient is not finite.
double newton_form_integral(std::span<const double> centers, std::span<const double> cf, double a,
                            double b) noexcept;

class NewtonCore {
public:
    NewtonCore() = default;

    // Takes ownership of x and y and keeps x as the nodes. Nodes are not checked for
    // order, repetition or finiteness: a repeated node makes the affected coefficients
    // infinite or NaN, and the values say so. A failed fit leaves the core as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double t) const;
    Status fill_many(std::span<const double> ts, std::span<double> out) const;

    // Derivatives of the polynomial of any order (0 is evaluation itself; orders of n and
    // above are 0, NaN for a NaN query), and its integral from a to b.
    Result<double> derivative_single(double t, std::size_t order) const;
    Status fill_derivative_many(std::span<const double> ts, std::size_t order,
                                std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    bool fitted() const noexcept { return fitted_; }
    std::size_t size() const noexcept { return x_values_.size(); }
    std::span<const double> x_values() const noexcept { return x_values_; }
    // Entry k is the divided difference f[x0, ..., xk].
    std::span<const double> coefficients() const noexcept { return coefficients_; }

    // The fields of a fitted core (nodes and coefficients; y is not kept), for a copy of it.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, coefficients_};
    }
    // Takes such fields back (one length, not empty). A failed restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> coefficients);

private:
    std::vector<double> x_values_;
    std::vector<double> coefficients_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
