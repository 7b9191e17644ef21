// One polynomial through all points, kept in Newton's divided-difference form.
#pragma once

#include <algorithm>
#include <cmath>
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

// The same for every element of ts, each first multiplied by unit (a power of two: exact),
// into out (same length), eight points at a time, then four, then one by one. Every point
// goes through exactly the operations of newton_form_at(centers, cf, t * unit), so each
// result has its bits whichever group the point fell into.
void newton_form_fill(std::span<const double> centers, std::span<const double> cf,
                      std::span<const double> ts, std::span<double> out,
                      double unit = 1.0) noexcept;

// The derivative of the given order (>= 1) of the same form at t, exact for the form: the
// nested scheme run on Taylor coefficients at t (each step multiplies by (s - centers[i])
// = (t - centers[i]) + (s - t)), so that p^(k)(t) = k! * d_k. Orders at or above cf.size()
// are 0; a NaN t gives the quiet NaN for every order, as for values. Works in place for
// orders below 16; a higher order takes one buffer of order + 1 doubles, which can only
// fail by running out of memory (it throws std::bad_alloc, as a fit does).
double newton_form_derivative_at(std::span<const double> centers, std::span<const double> cf,
                                 double t, std::size_t order);

// The same for every element of ts, first multiplied by unit, into out (same length, may
// be ts itself), each result then multiplied by 2^exponent (std::ldexp, skipped at 0):
// eight points side by side, then one by one; every point gets exactly the operations of
// std::ldexp(newton_form_derivative_at(centers, cf, t * unit, order), exponent), so each
// result has its bits.
void newton_form_derivative_fill(std::span<const double> centers, std::span<const double> cf,
                                 std::span<const double> ts, std::size_t order,
                                 std::span<double> out, double unit = 1.0, int exponent = 0);

// The integral of the same form from a to b, for a < b (neither NaN); half_spread is half
// the distance between the outermost finite centers. Where (b - a) / 2 is at most 16
// half-spreads: Gauss-Legendre with (cf.size() + 1) / 2 points on [a, b], exact for the
// form's degree, the nested form evaluated at the points; nodes and weights are found per
// call by Newton's method on the Legendre recurrence, without storage. On a wider interval
// the values at the Gauss points grow with the interval's width and their odd parts
// cancel, so the integral is taken from the Taylor coefficients d_k at the midpoint
// instead, only the even ones contributing 2 d_k h^(k+1) / (k+1): each term carried as a
// mantissa and a binary exponent, so that a representable integral comes out although a
// power of h alone would overflow (a zero coefficient contributes nothing). An infinite
// limit gives the divergent integral's sign (from the leading nonzero coefficient and the
// degree), 0 for the zero polynomial and NaN where the two infinite ends disagree or a
// coefficient is not finite. The Taylor coefficients take a buffer of cf.size() doubles,
// which can only fail by running out of memory (std::bad_alloc).
double newton_form_integral(std::span<const double> centers, std::span<const double> cf, double a,
                            double b, double half_spread);

// Half the distance between the smallest and the largest finite center, 0 with fewer than
// two finite centers.
double newton_form_half_spread(std::span<const double> centers) noexcept;

// The binary exponent e by which a form over these nodes is kept in u = x * 2^-e: 0 where
// the nodes' spread (largest minus smallest finite node) lies within [2^-40, 2^41), so
// that such forms keep the bits they have in x; otherwise the spread's own exponent
// (within +-1000), which brings the spread of u to [1, 2), so that divided differences in
// u neither overflow nor underflow where those in x would. A divided difference of order
// k in x is that in u times 2^(-e k); a derivative of order k likewise; an integral in x is
// that in u times 2^e.
int newton_form_scale(std::span<const double> nodes) noexcept;

// Whether the nodes never decrease or never increase (a NaN among them makes them neither).
// Over such nodes the column-wise divided-difference table, whose entries span neighbouring
// nodes, keeps the most digits; over nodes in any other order, adding one node at a time
// (Krogh's scheme, whose differences span a prefix of the order and the new node) does.
bool newton_nodes_monotone(std::span<const double> nodes) noexcept;

// e * k clamped to +-2^20, where any std::ldexp by it gives 0 or infinity anyway.
int newton_form_exponent(long e, std::size_t k) noexcept;

// v * 2^(e k), for the coefficients and derivatives of a scaled form.
inline double newton_form_rescale(double v, long e, std::size_t k) noexcept {
    return std::ldexp(v, newton_form_exponent(e, k));
}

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
        if (scale_ != 0) {
            return newton_form_at(unit_centers_, unit_coefficients_, t * unit_);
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
                               if (scale_ != 0) {
                                   newton_form_fill(unit_centers_, unit_coefficients_, t, o, unit_);
                               } else {
                                   newton_form_fill(centers(), coefficients_, t, o);
                               }
                           });
    }

    Result<double> integrate(double a, double b) const {
        if (!this->fitted_) {
            return fail(NotFitted{Core::fit_hint});
        }
        return settled_signed_integral(a, b, [this](double lo, double hi) {
            if (scale_ != 0) {
                return std::ldexp(newton_form_integral(unit_centers_, unit_coefficients_,
                                                       lo * unit_, hi * unit_, half_spread_),
                                  scale_);
            }
            return newton_form_integral(centers(), coefficients_, lo, hi, half_spread_);
        });
    }

    // Entry k is the divided difference over the first k + 1 centers, in x: where the form
    // is kept in a scaled variable, the ones that leave the range of doubles there have
    // underflowed to 0 or overflowed to infinity here.
    std::span<const double> coefficients() const noexcept { return coefficients_; }

    // The binary exponent of the scaled variable (newton_form_scale), 0 for a form in x.
    int scale() const noexcept { return scale_; }

protected:
    friend class CoreBase<Core>;

    Result<double> derivative_at(double t, std::size_t order) const {
        if (scale_ != 0) {
            return std::ldexp(
                newton_form_derivative_at(unit_centers_, unit_coefficients_, t * unit_, order),
                derivative_exponent(order));
        }
        return newton_form_derivative_at(centers(), coefficients_, t, order);
    }

    Status fill_derivatives(std::span<const double> ts, std::size_t order,
                            std::span<double> out) const {
        const double per_point = newton_form_ns_per_term *
                                 static_cast<double>(coefficients_.size()) *
                                 static_cast<double>(std::min(order, coefficients_.size()) + 1);
        return fill_chunks(
            ts, out, per_point, 8, [this, order](std::span<const double> t, std::span<double> o) {
                if (scale_ != 0) {
                    newton_form_derivative_fill(unit_centers_, unit_coefficients_, t, order, o,
                                                unit_, derivative_exponent(order));
                } else {
                    newton_form_derivative_fill(centers(), coefficients_, t, order, o);
                }
            });
    }

    // Takes the form's coefficients in u = x * 2^-scale over the centers in u, both as long
    // as the centers in x (which give the spread where scale is 0, and the centers in u may
    // then be empty); keeps the coefficients in x beside them where scale is not 0.
    // Allocates before any field changes, so running out of memory leaves the model whole.
    void adopt_form(int scale, std::span<const double> centers_in_x,
                    std::vector<double> unit_centers, std::vector<double> unit_coefficients) {
        if (scale == 0) {
            half_spread_ = newton_form_half_spread(centers_in_x);
            coefficients_ = std::move(unit_coefficients);
            unit_centers_.clear();
            unit_coefficients_.clear();
        } else {
            std::vector<double> in_x(unit_coefficients.size());
            for (std::size_t k = 0; k < in_x.size(); ++k) {
                in_x[k] = newton_form_rescale(unit_coefficients[k], -scale, k);
            }
            half_spread_ = newton_form_half_spread(unit_centers);
            coefficients_ = std::move(in_x);
            unit_centers_ = std::move(unit_centers);
            unit_coefficients_ = std::move(unit_coefficients);
        }
        scale_ = scale;
        unit_ = std::ldexp(1.0, -scale);
    }

    // The coefficients the form is evaluated with: in u where scale_ is not 0, else in x.
    std::span<const double> form_coefficients() const noexcept {
        return scale_ != 0 ? std::span<const double>(unit_coefficients_)
                           : std::span<const double>(coefficients_);
    }

    std::vector<double> coefficients_;

private:
    std::span<const double> centers() const noexcept {
        return static_cast<const Core&>(*this).centers();
    }

    int derivative_exponent(std::size_t order) const noexcept {
        return newton_form_exponent(-scale_, order);
    }

    // Where scale_ is not 0, the form in u: centers and coefficients, and 2^-scale_, by which
    // a query in x becomes one in u.
    int scale_ = 0;
    double unit_ = 1.0;
    double half_spread_ = 0.0;
    std::vector<double> unit_centers_;
    std::vector<double> unit_coefficients_;
};

// One polynomial through all n points; its derivatives of order n and above are 0 (NaN for a
// NaN query).
class NewtonCore : public NewtonFormCore<NewtonCore> {
public:
    // Keeps x as the nodes. Nodes are not checked for order, repetition or finiteness: a
    // repeated node makes the affected coefficients infinite or NaN, and the values say so.
    Status fit(std::vector<double> x, std::vector<double> y);

    // Nodes, the coefficients in the variable the form is kept in and that variable's binary
    // exponent (scale()); y is not kept. The coefficients in x alone would lose those that
    // left the range of doubles.
    std::tuple<std::span<const double>, std::span<const double>, double> state() const noexcept {
        return {x_values_, form_coefficients(), static_cast<double>(scale())};
    }
    // One length, not empty; the scale the one the nodes give (newton_form_scale).
    Status restore(std::vector<double> x, std::vector<double> coefficients, double scale);
    // The state of earlier versions: nodes and the coefficients in x.
    Status restore_earlier(std::vector<double> x, std::vector<double> coefficients);

private:
    friend class NewtonFormCore<NewtonCore>;

    std::span<const double> centers() const noexcept { return x_values_; }
};

}  // namespace pelumbra::core
