// Hermite interpolation: the polynomial of degree at most 2n-1 matching n values and n
// first derivatives, in Newton form over the doubled nodes (x0, x0, x1, x1, ...).
#pragma once

#include <cstddef>
#include <span>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"

namespace pelumbra::core {

class HermiteCore {
public:
    HermiteCore() = default;

    // Takes ownership of the three arrays and keeps them as the data. Nodes are not
    // checked: a repeated node makes coefficients infinite or NaN, and the values say so.
    // A failed fit, including one that runs out of memory, leaves the core as it was.
    Status fit(std::vector<double> x, std::vector<double> y, std::vector<double> dy);

    Result<double> evaluate_single(double t) const;
    Status fill_many(std::span<const double> ts, std::span<double> out) const;

    // Derivatives of the Hermite polynomial of any order (0 is evaluation itself; orders of
    // 2n and above are 0, NaN for a NaN query), and its integral from a to b: the Newton
    // core's schemes over the doubled nodes.
    Result<double> derivative_single(double t, std::size_t order) const;
    Status fill_derivative_many(std::span<const double> ts, std::size_t order,
                                std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    bool fitted() const noexcept { return fitted_; }
    // The number of data points n (the form has 2n coefficients).
    std::size_t size() const noexcept { return x_values_.size(); }
    std::span<const double> x_values() const noexcept { return x_values_; }
    std::span<const double> y_values() const noexcept { return y_values_; }
    std::span<const double> dy_values() const noexcept { return dy_values_; }
    // z[2i] = z[2i+1] = x[i].
    std::span<const double> z_values() const noexcept { return z_values_; }
    // Entry k is the divided difference f[z0, ..., zk].
    std::span<const double> coefficients() const noexcept { return coefficients_; }

    // The fields of a fitted core (x, y, dy and the 2n coefficients), for a copy of it; the
    // doubled nodes follow from x.
    std::tuple<std::span<const double>, std::span<const double>, std::span<const double>,
               std::span<const double>>
    state() const noexcept {
        return {x_values_, y_values_, dy_values_, coefficients_};
    }
    // Takes such fields back: x, y and dy of one length n > 0, 2n coefficients. A failed
    // restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> y, std::vector<double> dy,
                   std::vector<double> coefficients);

private:
    // What fit and restore both demand: x, y and dy of one length, not empty.
    static Status check_data(std::size_t x_len, std::size_t y_len, std::size_t dy_len);
    // Commits the data with its doubled nodes and coefficients.
    void adopt(std::vector<double> x, std::vector<double> y, std::vector<double> dy,
               std::vector<double> z, std::vector<double> coefficients) noexcept;

    std::vector<double> x_values_;
    std::vector<double> y_values_;
    std::vector<double> dy_values_;
    std::vector<double> z_values_;
    std::vector<double> coefficients_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
