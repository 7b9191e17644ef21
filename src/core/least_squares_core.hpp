// Least-squares polynomial of a fixed degree through the normal equations.
#pragma once

#include <cstddef>
#include <span>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"

namespace pelumbra::core {

class LeastSquaresCore {
public:
    // Any degree is accepted here; one the data cannot support fails at fit time.
    explicit LeastSquaresCore(std::size_t degree) noexcept : degree_(degree) {}

    // Takes ownership of x and y (any order, repeats allowed). Power sums form the Hankel
    // normal matrix, solved by the dense solver. The sums are of the raw x values, except
    // for data far from the origin compared with their spread (finite x whose midpoint
    // lies more than ten half-widths from 0): there the raw powers agree in most of their
    // digits and the normal equations cancel them all away, so the fit is made in
    // t = (x - mid) * 2^-e, with 2^e the smallest power of two at least the half-width,
    // which maps the data into [-1, 1] without a rounding. Such a fit is evaluated in t as
    // well; coefficients() still gives the polynomial in powers of x. A failed fit leaves
    // the core exactly as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    // p(q) by Horner's rule from zero, highest coefficient first (in t for a centred fit).
    // Every NaN result is the one quiet NaN of std::numeric_limits.
    Result<double> evaluate_single(double q) const;
    // The same Horner loop in every lane of blocks of 8, then 4, then 1 queries: the
    // results equal evaluate_single bit for bit, also when out is qs itself.
    Status fill_many(std::span<const double> qs, std::span<double> out) const;

    // The order-th derivative of the polynomial: the derivative's coefficients in the fit's
    // variable, (a_j * j) * (j - 1) ... (j - order + 1), each factor taken with the scale of a
    // centred fit (a power of two, so the chain rule's scale^order costs no rounding), summed
    // by the Horner loop evaluation uses. Order 0 is evaluate_single; orders above the degree
    // give 0 (NaN for a NaN query).
    Result<double> derivative_single(double q, std::size_t order) const;
    // The same per query, bit for bit, the coefficients formed once per batch and summed by
    // evaluation's blocked loop; out may be qs itself. Order 0 is fill_many.
    Status fill_derivative_many(std::span<const double> qs, std::size_t order,
                                std::span<double> out) const;
    // The integral from a to b: the antiderivative a_j / (j + 1) (constant 0) in the fit's
    // variable by Horner's rule at both limits, the difference divided by a centred fit's
    // scale (exactly, a power of two). 0 when a == b, the negated integral from b to a when
    // b < a, NaN for a NaN or an infinite limit (as the polynomial's value there is).
    Result<double> integrate(double a, double b) const;

    // The coefficient of determination of the fit on its own data (not clamped), from
    // the values the fit gives at its own x.
    Result<double> r_squared() const;

    std::size_t degree() const noexcept { return degree_; }
    bool fitted() const noexcept { return fitted_; }
    // Whether the last fit was made in the centred variable t.
    bool centred() const noexcept { return centred_; }
    std::size_t size() const noexcept { return x_values_.size(); }
    // Lowest power of x first; empty before the first fit. For a centred fit these are
    // the t coefficients expanded about 0, each correctly rounded or nearly: they describe
    // the polynomial, but evaluating them near the data cancels as the raw fit did.
    std::span<const double> coefficients() const noexcept { return coefficients_; }
    std::span<const double> x_values() const noexcept { return x_values_; }
    std::span<const double> y_values() const noexcept { return y_values_; }

    // The constructor's argument.
    std::tuple<std::size_t> parameters() const noexcept { return {degree_}; }
    // The fields of a fitted core (x, y, coefficients), for a copy of it made with the same
    // degree; R² follows from them.
    std::tuple<std::span<const double>, std::span<const double>, std::span<const double>> state()
        const noexcept {
        return {x_values_, y_values_, coefficients_};
    }
    // Takes such fields back: x and y of one length n > degree, as a fit demands, and
    // degree + 1 coefficients, taken as they are for data a fit does not centre. For data
    // it centres, the fit is made again from x and y, which reproduces the original bits
    // (the same fit of the same data); the coefficients are then only checked for their
    // count, so a state written before fits were centred loads too, with the centred fit.
    // A failed restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> y, std::vector<double> coefficients);

private:
    // What fit and restore both demand: x and y of one length, more points than the degree.
    Status check_data(std::size_t x_len, std::size_t y_len) const;

    std::vector<double> x_values_;
    std::vector<double> y_values_;
    std::vector<double> coefficients_;
    // The coefficients in t of a centred fit, lowest power first; empty otherwise.
    std::vector<double> centred_coefficients_;
    std::size_t degree_;
    // t = (x - centre_) * scale_, scale_ a power of two.
    double centre_ = 0.0;
    double scale_ = 1.0;
    bool centred_ = false;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
