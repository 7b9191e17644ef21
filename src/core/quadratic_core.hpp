// Piecewise quadratic interpolation: one parabola per run of three consecutive knots.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/data_checks.hpp"
#include "core/table_allocator.hpp"

namespace pelumbra::core {

class QuadraticCore {
public:
    QuadraticCore() = default;

    // The fewest knots that carry one parabola, and the text for fewer.
    static constexpr PointMinimum minimum_points{3, message_quadratic_too_few_points};

    // Takes ownership of x (kept as the knots) and y (used for the coefficients, then
    // dropped). x must be strictly increasing. A failed fit leaves the core as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;

    // The derivatives of the parabola evaluation uses for q (x_i <= q < x_(i+1), so at a knot
    // the right-hand interval's, and the end parabolas outside the data): orders 1 and 2, 0
    // above.
    Result<double> derivative_single(double q, std::size_t order) const;
    Status fill_derivative_many(std::span<const double> qs, std::size_t order,
                                std::span<double> out) const;
    // Exact per parabola over the intervals evaluation serves with it, the end parabolas
    // extended outside the data.
    Result<double> integrate(double a, double b) const;

    bool fitted() const noexcept { return fitted_; }
    std::size_t size() const noexcept { return x_values_.size(); }
    std::span<const double> x_values() const noexcept { return x_values_; }
    // (a, b, c) of each segment s, flat: a0, b0, c0, a1, ...; the segment's parabola is
    // a + b t + c t^2 in t = x - x_(s+1), its middle knot.
    std::span<const double> coefficients() const noexcept { return coefficients_; }
    std::size_t num_segments() const noexcept { return coefficients_.size() / 3; }
    std::optional<double> uniform_inv_spacing() const noexcept { return uniform_inv_spacing_; }
    double x_min() const noexcept { return x_values_.front(); }
    double x_max() const noexcept { return x_values_.back(); }

    // The fields of a fitted core (knots and coefficients; y is not kept), for a copy of it;
    // the grid follows from the knots.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, coefficients_};
    }
    // Takes such fields back: at least 3 strictly increasing knots without NaN, as a fit
    // demands, and 3 (n - 2) coefficients. A failed restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> coefficients);

private:
    // Commits checked knots and their coefficients, with the grid they make.
    void adopt(std::vector<double> x, DoubleTable coefficients) noexcept;
    // The same for coefficients already written into the core's own table.
    void adopt(std::vector<double> x) noexcept;

    std::optional<double> uniform_inv_spacing_;
    std::vector<double> x_values_;
    DoubleTable coefficients_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
