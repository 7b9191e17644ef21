// Hermite interpolation: the polynomial of degree at most 2n-1 matching n values and n
// first derivatives, in Newton form over the doubled nodes (x0, x0, x1, x1, ...).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/newton_core.hpp"

namespace pelumbra::core {

// Of n data points (size()); the form has 2n coefficients, and derivatives of order 2n and
// above are 0 (NaN for a NaN query).
class HermiteCore : public NewtonFormCore<HermiteCore> {
public:
    static constexpr std::string_view fit_hint = hint_fit_x_y_dy;

    // Keeps the three arrays as the data. Nodes are not checked: a repeated node makes
    // coefficients infinite or NaN, and the values say so.
    Status fit(std::vector<double> x, std::vector<double> y, std::vector<double> dy);

    std::span<const double> y_values() const noexcept { return y_values_; }
    std::span<const double> dy_values() const noexcept { return dy_values_; }
    // z[2i] = z[2i+1] = x[i].
    std::span<const double> z_values() const noexcept { return z_values_; }

    // x, y, dy and the 2n coefficients; the doubled nodes follow from x.
    std::tuple<std::span<const double>, std::span<const double>, std::span<const double>,
               std::span<const double>>
    state() const noexcept {
        return {x_values_, y_values_, dy_values_, coefficients_};
    }
    // x, y and dy of one length n > 0, 2n coefficients.
    Status restore(std::vector<double> x, std::vector<double> y, std::vector<double> dy,
                   std::vector<double> coefficients);

private:
    friend class NewtonFormCore<HermiteCore>;

    // What fit and restore both demand: x, y and dy of one length, not empty.
    static Status check_data(std::size_t x_len, std::size_t y_len, std::size_t dy_len);
    // Commits a form in u = x * 2^-scale (unit_z empty where scale is 0); allocates before
    // any field changes.
    void adopt(int scale, std::vector<double> x, std::vector<double> y, std::vector<double> dy,
               std::vector<double> z, std::vector<double> unit_z, std::vector<double> coefficients);
    std::span<const double> centers() const noexcept { return z_values_; }

    std::vector<double> y_values_;
    std::vector<double> dy_values_;
    std::vector<double> z_values_;
};

}  // namespace pelumbra::core
