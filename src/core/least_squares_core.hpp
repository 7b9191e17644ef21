// Least-squares polynomial of a fixed degree through the normal equations.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"

namespace pelumbra::core {

// Every fit of degree 1 or more is made in t = (x - mid) * 2^-e, mid the data's midpoint and
// 2^e the smallest power of two at least their half-width, so the data fill [-1, 1] wherever
// they sit and whatever their unit; the coefficients in t come from a Householder QR of the
// Vandermonde matrix in t (never the normal equations, which square its condition). Values,
// derivatives and integrals are taken in t as well: the derivative of order k is Horner's rule
// on the derivative's coefficients in t, each times 2^-e per order as one exact scaling;
// orders above the degree give 0 (NaN for a NaN query). The integral is 2^e times the
// antiderivative's difference in t, formed as (tb - ta) times its divided difference in
// double-double, so that wide limits keep what their terms leave; NaN for an infinite limit,
// as the polynomial's value there is. No power of a huge or tiny x is formed on the way.
class LeastSquaresCore : public PointCore<LeastSquaresCore> {
public:
    // Any degree is accepted here; one the data cannot support fails at fit time.
    explicit LeastSquaresCore(std::size_t degree) noexcept : degree_(degree) {}

    // x and y in any order, repeats allowed. Degree 0 is the mean (sum of y over n). A degree
    // the data cannot carry (fewer distinct x than degree + 1, or a power of t that the lower
    // ones reproduce to 1e-12 of its norm, which does not depend on the unit of x) fails with
    // "Singular matrix near pivot {k}", k the first power they cannot carry.
    Status fit(std::vector<double> x, std::vector<double> y);

    // p(q) by Horner's rule from zero in t, highest coefficient first;
    // a batch runs the same loop in every lane of blocks of 8, then 4, then 1 queries.
    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    // The coefficient of determination of the fit on its own data (not clamped), from
    // the values the fit gives at its own x.
    Result<double> r_squared() const;

    std::size_t degree() const noexcept { return degree_; }
    // Whether the last fit is evaluated in t (every fit of degree 1 or more on finite x).
    bool centred() const noexcept { return centred_; }
    // Lowest power of x first; empty before the first fit. The coefficients in t expanded
    // about x = 0 in double-double, each correctly rounded or nearly, as far as doubles
    // reach: for data far from 0 or of extreme size they may over- or underflow, and
    // evaluating them near the data cancels; they describe the polynomial, evaluation does
    // not use them.
    std::span<const double> coefficients() const noexcept { return coefficients_; }
    std::span<const double> y_values() const noexcept { return y_values_; }

    std::tuple<std::size_t> parameters() const noexcept { return {degree_}; }
    // x, y and the coefficients in t, which evaluation uses; the variable t follows from x,
    // the power coefficients from those in t (as a fit expands them), R² from them all.
    std::tuple<std::span<const double>, std::span<const double>, std::span<const double>> state()
        const noexcept {
        return {x_values_, y_values_, fit_coefficients_};
    }
    // x and y of one length n > degree, as a fit demands, and degree + 1 coefficients in t,
    // which are taken as they are: the core is the saved one, bit for bit, without fitting
    // again. Refused data leave the core as it was.
    Status restore(std::vector<double> x, std::vector<double> y, std::vector<double> coefficients);
    // The state of earlier versions: x, y and the power coefficients (raw or expanded from a
    // centred fit). Those do not determine the fit, the data do: it is made again from x and
    // y, which reproduces the saved core's bits where the fit has not changed since, and the
    // coefficients are only checked for their count. Data the fit refuses are refused with
    // its message, and the core is left as it was.
    Status restore_earlier(std::vector<double> x, std::vector<double> y,
                           std::vector<double> coefficients);

private:
    friend class CoreBase<LeastSquaresCore>;

    Result<double> derivative_at(double q, std::size_t order) const;
    Status fill_derivatives(std::span<const double> qs, std::size_t order,
                            std::span<double> out) const;

    // What fit and restore both demand: x and y of one length, more points than the degree.
    Status check_data(std::size_t x_len, std::size_t y_len) const;
    Status check_state(std::size_t x_len, std::size_t y_len, std::size_t coefficients_len) const;

    std::vector<double> y_values_;
    std::vector<double> coefficients_;
    // The coefficients in t, lowest power first (those of x where the fit is not centred).
    std::vector<double> fit_coefficients_;
    std::size_t degree_;
    // t = (x - centre_) * scale_, scale_ = 2^-exponent_.
    double centre_ = 0.0;
    double scale_ = 1.0;
    int exponent_ = 0;
    bool centred_ = false;
};

}  // namespace pelumbra::core
