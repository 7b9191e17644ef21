// Piecewise quadratic interpolation: one parabola per run of three consecutive knots.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/table_allocator.hpp"

namespace pelumbra::core {

// Derivatives are the parabola's evaluation uses for q (x_i <= q < x_(i+1), so at a knot the
// right-hand interval's, and the end parabolas outside the data): orders 1 and 2, 0 above.
// The integral is exact per parabola over the intervals evaluation serves with it, the end
// parabolas extended outside the data.
class QuadraticCore : public KnotCore<QuadraticCore> {
public:
    // The fewest knots that carry one parabola, and the text for fewer.
    static constexpr PointMinimum minimum_points{3, message_quadratic_too_few_points};

    // Keeps x as the knots and uses y for the coefficients, then drops it. x must be
    // strictly increasing.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    // (a, b, c) of each segment s, flat: a0, b0, c0, a1, ...; the segment's parabola is
    // a + b t + c t^2 in t = x - x_(s+1), its middle knot.
    std::span<const double> coefficients() const noexcept { return coefficients_; }
    std::size_t num_segments() const noexcept { return coefficients_.size() / 3; }

    // Knots and coefficients (y is not kept); the grid follows from the knots.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, coefficients_};
    }
    // At least 3 strictly increasing knots without NaN, and 3 (n - 2) coefficients.
    Status restore(std::vector<double> x, StateSpan coefficients);

private:
    friend class CoreBase<QuadraticCore>;

    Result<double> derivative_at(double q, std::size_t order) const;
    Status fill_derivatives(std::span<const double> qs, std::size_t order,
                            std::span<double> out) const;

    // Commits checked knots and their coefficients, with the grid they make.
    void adopt(std::vector<double> x, DoubleTable coefficients) noexcept;
    // The same for coefficients already written into the core's own table.
    void adopt(std::vector<double> x) noexcept;

    DoubleTable coefficients_;
};

}  // namespace pelumbra::core
