// One polynomial through all points, kept in Newton's divided-difference form.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"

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

// What a batch point costs for each coefficient (and, for a derivative, each order carried
// along), from the low end of measurements, so that a batch is split only where the threads
// surely pay.
inline constexpr double newton_form_ns_per_term = 0.2;

// Everything but the fit of a core whose model is one Newton form: the Newton core's over its
// nodes, the Hermite core's over the doubled nodes. Core supplies centers(), as many as the
// coefficients. Batches run in chunks of whole groups of eight, the fills' own blocking.
template <class Core>
class NewtonFormCore : public PointCore<Core> {
public:
    Result<double> evaluate_single(double t) const {
        if (!this->fitted_) {
            return fail(NotFitted{Core::fit_hint});
        }
        return newton_form_at(centers(), coefficients_, t);
    }

    Status fill_many(std::span<const double> ts, std::span<double> out) const {
        if (auto settled = open_batch(this->fitted_, Core::fit_hint, ts.size(), out.size())) {
            return *settled;
        }
        const double per_point =
            newton_form_ns_per_term * static_cast<double>(coefficients_.size());
        return fill_chunks(ts, out, per_point, 8,
                           [this](std::span<const double> t, std::span<double> o) {
                               newton_form_fill(centers(), coefficients_, t, o);
                           });
    }

    Result<double> integrate(double a, double b) const {
        if (!this->fitted_) {
            return fail(NotFitted{Core::fit_hint});
        }
        return settled_signed_integral(a, b, [this](double lo, double hi) {
            return newton_form_integral(centers(), coefficients_, lo, hi);
        });
    }

    // Entry k is the divided difference over the first k + 1 centers.
    std::span<const double> coefficients() const noexcept { return coefficients_; }

protected:
    friend class CoreBase<Core>;

    Result<double> derivative_at(double t, std::size_t order) const {
        return newton_form_derivative_at(centers(), coefficients_, t, order);
    }

    Status fill_derivatives(std::span<const double> ts, std::size_t order,
                            std::span<double> out) const {
        const double per_point = newton_form_ns_per_term *
                                 static_cast<double>(coefficients_.size()) *
                                 static_cast<double>(std::min(order, coefficients_.size()) + 1);
        return fill_chunks(ts, out, per_point, 8,
                           [this, order](std::span<const double> t, std::span<double> o) {
                               newton_form_derivative_fill(centers(), coefficients_, t, order, o);
                           });
    }

    std::vector<double> coefficients_;

private:
    std::span<const double> centers() const noexcept {
        return static_cast<const Core&>(*this).centers();
    }
};

// One polynomial through all n points; its derivatives of order n and above are 0 (NaN for a
// NaN query).
class NewtonCore : public NewtonFormCore<NewtonCore> {
public:
    // Keeps x as the nodes. Nodes are not checked for order, repetition or finiteness: a
    // repeated node makes the affected coefficients infinite or NaN, and the values say so.
    Status fit(std::vector<double> x, std::vector<double> y);

    // Nodes and coefficients; y is not kept.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, coefficients_};
    }
    // One length, not empty.
    Status restore(std::vector<double> x, std::vector<double> coefficients);

private:
    friend class NewtonFormCore<NewtonCore>;

    std::span<const double> centers() const noexcept { return x_values_; }
};

}  // namespace pelumbra::core
