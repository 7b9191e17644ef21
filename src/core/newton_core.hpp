// One polynomial through all points, kept in Newton's divided-difference form.
#pragma once

#include <cstddef>
#include <span>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"

namespace pelumbra::core {

// The nested evaluation of a Newton form, shared with the Hermite core (whose form runs
// over doubled nodes): with m = cf.size() >= 1 and centers of the same length,
//   h = cf[m-1];  for k = m-1 .. 1:  h = h * (t - centers[k-1]) + cf[k-1]
// each step one subtraction, one multiplication and one addition, never fused. The last
// center only ever enters through the coefficients. A NaN result is always the quiet NaN
// of std::numeric_limits, whatever NaN the arithmetic produced.
double newton_form_at(std::span<const double> centers, std::span<const double> cf, double t) noexcept;

// The same for every element of ts into out (same length), eight points at a time, then
// four, then one by one. Every point goes through exactly the operations of
// newton_form_at, so each result has its bits whichever group the point fell into.
void newton_form_fill(std::span<const double> centers, std::span<const double> cf,
                      std::span<const double> ts, std::span<double> out) noexcept;

class NewtonCore {
public:
    NewtonCore() = default;

    // Takes ownership of x and y and keeps x as the nodes. Nodes are not checked for
    // order, repetition or finiteness: a repeated node makes the affected coefficients
    // infinite or NaN, and the values say so. A failed fit leaves the core as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double t) const;
    Status fill_many(std::span<const double> ts, std::span<double> out) const;

    bool fitted() const noexcept { return fitted_; }
    std::size_t size() const noexcept { return x_values_.size(); }
    std::span<const double> x_values() const noexcept { return x_values_; }
    // Entry k is the divided difference f[x0, ..., xk].
    std::span<const double> coefficients() const noexcept { return coefficients_; }

    // The fields of a fitted core (nodes and coefficients; y is not kept), for a copy of it.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, coefficients_};
    }
    // Takes such fields back (one length, not empty). A failed restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> coefficients);

private:
    std::vector<double> x_values_;
    std::vector<double> coefficients_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
