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

// The derivative of order k is the derivative's coefficients in the fit's variable,
// (a_j * j) * (j - 1) ... (j - k + 1), each factor taken with the scale of a centred fit (a
// power of two, so the chain rule's scale^k costs no rounding), summed by the Horner loop
// evaluation uses, once per batch; orders above the degree give 0 (NaN for a NaN query).
// The integral is the antiderivative a_j / (j + 1) (constant 0) in the fit's variable by
// Horner's rule at both limits, the difference divided by a centred fit's scale (exactly, a
// power of two); NaN for an infinite limit, as the polynomial's value there is.
class LeastSquaresCore : public PointCore<LeastSquaresCore> {
public:
    // Any degree is accepted here; one the data cannot support fails at fit time.
    explicit LeastSquaresCore(std::size_t degree) noexcept : degree_(degree) {}

    // x and y in any order, repeats allowed. Power sums form the Hankel normal matrix, solved
    // by the dense solver. The sums are of the raw x values, except for data far from the
    // origin compared with their spread (finite x whose midpoint lies more than ten
    // half-widths from 0): there the raw powers agree in most of their digits and the normal
    // equations cancel them all away, so the fit is made in t = (x - mid) * 2^-e, with 2^e
    // the smallest power of two at least the half-width, which maps the data into [-1, 1]
    // without a rounding. Such a fit is evaluated in t as well; coefficients() still gives
    // the polynomial in powers of x.
    Status fit(std::vector<double> x, std::vector<double> y);

    // p(q) by Horner's rule from zero, highest coefficient first (in t for a centred fit);
    // a batch runs the same loop in every lane of blocks of 8, then 4, then 1 queries.
    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    // The coefficient of determination of the fit on its own data (not clamped), from
    // the values the fit gives at its own x.
    Result<double> r_squared() const;

    std::size_t degree() const noexcept { return degree_; }
    // Whether the last fit was made in the centred variable t.
    bool centred() const noexcept { return centred_; }
    // Lowest power of x first; empty before the first fit. For a centred fit these are
    // the t coefficients expanded about 0, each correctly rounded or nearly: they describe
    // the polynomial, but evaluating them near the data cancels as the raw fit did.
    std::span<const double> coefficients() const noexcept { return coefficients_; }
    std::span<const double> y_values() const noexcept { return y_values_; }

    std::tuple<std::size_t> parameters() const noexcept { return {degree_}; }
    // x, y and the coefficients; R² follows from them.
    std::tuple<std::span<const double>, std::span<const double>, std::span<const double>> state()
        const noexcept {
        return {x_values_, y_values_, coefficients_};
    }
    // x and y of one length n > degree, as a fit demands, and degree + 1 coefficients, taken
    // as they are for data a fit does not centre. For data it centres, the fit is made again
    // from x and y, which reproduces the original bits (the same fit of the same data); the
    // coefficients are then only checked for their count, so a state written before fits were
    // centred loads too, with the centred fit.
    Status restore(std::vector<double> x, std::vector<double> y, std::vector<double> coefficients);

private:
    friend class CoreBase<LeastSquaresCore>;

    Result<double> derivative_at(double q, std::size_t order) const;
    Status fill_derivatives(std::span<const double> qs, std::size_t order,
                            std::span<double> out) const;

    // What fit and restore both demand: x and y of one length, more points than the degree.
    Status check_data(std::size_t x_len, std::size_t y_len) const;

    std::vector<double> y_values_;
    std::vector<double> coefficients_;
    // The coefficients in t of a centred fit, lowest power first; empty otherwise.
    std::vector<double> centred_coefficients_;
    std::size_t degree_;
    // t = (x - centre_) * scale_, scale_ a power of two.
    double centre_ = 0.0;
    double scale_ = 1.0;
    bool centred_ = false;
};

}  // namespace pelumbra::core
