// Piecewise linear interpolation with end-value extrapolation.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"
#include "core/table_allocator.hpp"

namespace pelumbra::core {

// Derivatives: order 1 is the slope of the interval evaluation picks (x_i <= q < x_(i+1)),
// 0 on the constant ends (below the first knot, at and beyond the last); orders above 1 are 0.
// The integral is exact trapezoids over the knots, the end values outside them.
class LinearCore : public KnotCore<LinearCore> {
public:
    // Sorts x and y together when x is not increasing.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    // Replaces every y value of a fitted core; x and the grid flag stay.
    Status update_y(std::vector<double> new_y);
    // Inserts one point at its sorted position; recomputes only the affected slopes.
    // Appending after the last point is amortised O(1); elsewhere the moves cost O(n).
    Status add_point(double x_new, double y_new);

    std::span<const double> y_values() const noexcept { return y_values_; }
    std::span<const double> slopes() const noexcept { return slopes_; }

    // x and y; the slopes and the grid follow from them.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, y_values_};
    }
    // x must already be in order; the slopes and the grid come by the fit's own formulas,
    // which give every update and insertion's bits too.
    Status restore(std::vector<double> x, std::vector<double> y);

private:
    friend class CoreBase<LinearCore>;

    Result<double> derivative_at(double q, std::size_t order) const;
    Status fill_derivatives(std::span<const double> qs, std::size_t order,
                            std::span<double> out) const;

    // What fit and restore both demand: x and y of one length, not empty, x free of NaN.
    static Status check_data(std::span<const double> x, std::span<const double> y);
    // Commits checked, ordered and distinct data: the slopes and the grid by the one formula
    // that every later update and insertion also meets. Only allocation can fail, before
    // any field changes; a table with room enough is rewritten in place.
    void adopt(std::vector<double> x, std::vector<double> y);
    // The fit of data already strictly increasing (at least two points), in one pass: true
    // once committed; false, with the core as it was, for data to sort or to refuse.
    bool fit_in_order(std::vector<double>& x, std::vector<double>& y);

    // The integral for a < b, neither NaN.
    double integrate_forward(double a, double b) const;

    std::vector<double> y_values_;
    DoubleTable slopes_;
};

}  // namespace pelumbra::core
