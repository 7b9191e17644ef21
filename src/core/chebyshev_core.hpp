// Chebyshev approximation on a fixed interval: first-kind nodes chosen by the core, one
// sample per node, coefficients by a discrete cosine sum, Clenshaw or term-by-term sums.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/core_error.hpp"

namespace pelumbra::core {

class ChebyshevCore {
public:
    // n_points nodes mapped onto [x_min, x_max], in descending order. Fails for a zero
    // count or an interval that is empty or reversed (NaN bounds are not refused).
    static Result<ChebyshevCore> create(std::size_t n_points, double x_min, double x_max,
                                        bool use_clenshaw);

    // y[j] is the value at nodes()[j]. Reads y during the call only; a failed fit keeps
    // the previous coefficients.
    Status fit(std::span<const double> y);

    // Outside [x_min, x_max] both fail with the range message; a NaN x passes and gives NaN.
    Result<double> evaluate_single(double x) const;
    Status fill_many(std::span<const double> xs, std::span<double> out) const;

    std::span<const double> nodes() const noexcept { return nodes_; }
    // Empty until the first successful fit, then n_points entries.
    std::span<const double> coefficients() const noexcept { return coefficients_; }
    double x_min() const noexcept { return x_min_; }
    double x_max() const noexcept { return x_max_; }
    std::size_t n_points() const noexcept { return nodes_.size(); }
    bool use_clenshaw() const noexcept { return use_clenshaw_; }
    void set_use_clenshaw(bool use_clenshaw) noexcept { use_clenshaw_ = use_clenshaw; }
    bool fitted() const noexcept { return fitted_; }

private:
    ChebyshevCore(std::vector<double> nodes, double x_min, double x_max, bool use_clenshaw) noexcept;

    std::vector<double> nodes_;
    std::vector<double> coefficients_;
    double x_min_;
    double x_max_;
    bool use_clenshaw_;
    bool fitted_ = false;
};

// The lockstep Clenshaw sum of `coefficients` at 32 points t at once, each lane with
// exactly the operations of the single-point sum, so every result has its bits.
void chebyshev_evaluate_clenshaw32(std::span<const double, 32> t,
                                   std::span<const double> coefficients,
                                   std::span<double, 32> out) noexcept;

}  // namespace pelumbra::core
