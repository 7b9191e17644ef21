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

    // Takes ownership of x and y (any order, repeats allowed). Power sums of the raw x
    // values form the Hankel normal matrix, solved by the dense solver. A failed fit
    // leaves the core exactly as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    // p(q) by Horner's rule from zero, highest coefficient first.
    Result<double> evaluate_single(double q) const;
    // The same Horner loop in every lane of blocks of 8, then 4, then 1 queries: the
    // results equal evaluate_single bit for bit.
    Status fill_many(std::span<const double> qs, std::span<double> out) const;

    // The coefficient of determination of the fit on its own data (not clamped).
    Result<double> r_squared() const;

    std::size_t degree() const noexcept { return degree_; }
    bool fitted() const noexcept { return fitted_; }
    std::size_t size() const noexcept { return x_values_.size(); }
    // Lowest power first; empty before the first fit.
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
    // degree + 1 coefficients. A failed restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> y, std::vector<double> coefficients);

private:
    std::vector<double> x_values_;
    std::vector<double> y_values_;
    std::vector<double> coefficients_;
    std::size_t degree_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
