// Piecewise linear interpolation with end-value extrapolation.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/table_allocator.hpp"

namespace pelumbra::core {

class LinearCore {
public:
    LinearCore() = default;

    // Takes ownership of x and y; sorts them together when x is not increasing.
    // A failed fit leaves the core exactly as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;

    // Order 1 is the slope of the interval evaluation picks (x_i <= q < x_(i+1)), 0 on the
    // constant ends (below the first knot, at and beyond the last); orders above 1 are 0.
    Result<double> derivative_single(double q, std::size_t order) const;
    Status fill_derivative_many(std::span<const double> qs, std::size_t order,
                                std::span<double> out) const;
    // Exact trapezoids over the knots, the end values outside them.
    Result<double> integrate(double a, double b) const;

    // Replaces every y value of a fitted core; x and the grid flag stay.
    Status update_y(std::vector<double> new_y);
    // Inserts one point at its sorted position; recomputes only the affected slopes.
    // Appending after the last point is amortised O(1); elsewhere the moves cost O(n).
    Status add_point(double x_new, double y_new);

    bool fitted() const noexcept { return fitted_; }
    std::size_t size() const noexcept { return x_values_.size(); }
    std::span<const double> x_values() const noexcept { return x_values_; }
    std::span<const double> y_values() const noexcept { return y_values_; }
    std::span<const double> slopes() const noexcept { return slopes_; }
    std::optional<double> uniform_inv_spacing() const noexcept { return uniform_inv_spacing_; }
    // First and last x of a fitted core (the smallest and largest after sorting).
    double x_min() const noexcept { return x_values_.front(); }
    double x_max() const noexcept { return x_values_.back(); }

    // The fields a copy of a fitted core needs (x, y); the slopes and the grid follow from them.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, y_values_};
    }
    // Takes such fields back: checked as a fit checks its data, except that x must already
    // be in order, then the slopes and the grid by the fit's own formulas, which give every
    // update and insertion's bits too. A failed restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> y);

private:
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

    std::optional<double> uniform_inv_spacing_;
    std::vector<double> x_values_;
    std::vector<double> y_values_;
    DoubleTable slopes_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
