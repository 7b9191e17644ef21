// Chebyshev approximation on a fixed interval: first-kind nodes chosen by the core, one
// sample per node, coefficients by a discrete cosine sum, Clenshaw or term-by-term sums.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"
#include "core/isa.hpp"

namespace pelumbra::core {

// Outside [x_min, x_max] evaluation fails with the range message; a NaN x passes and gives
// NaN. Every check is evaluation's: fitted, then (batch) lengths, then each x against the
// interval in input order. Derivatives: the derivative series of the coefficients (each
// step d_(k-1) = d_(k+1) + 2k c_k from the top, d_0 halved, then every d_k times
// 2 / (x_max - x_min)), summed at t by the method evaluation uses (Clenshaw or Direct),
// built once per batch; orders n and above are 0 (NaN for a NaN x). The integral: both
// limits in the interval (a checked first, then b), the antiderivative series
// i_k = (c_(k-1) - c_(k+1)) / 2k (with 2 c_0 for k = 1), its difference between the mapped
// limits summed term by term through the divided differences of T_k (the same for both
// summation methods), times b - a.
class ChebyshevCore : public CoreBase<ChebyshevCore> {
public:
    static constexpr std::string_view fit_hint = hint_fit_y;

    // n_points nodes mapped onto [x_min, x_max], in descending order. Fails, in this order,
    // for a zero count, an interval that is empty or reversed, a bound that is infinite or
    // NaN, and bounds whose difference overflows: check_parameters.
    static Result<ChebyshevCore> create(std::size_t n_points, double x_min, double x_max,
                                        bool use_clenshaw);
    // The checks of create, for anything else that takes these parameters (a restored state).
    static Status check_parameters(std::size_t n_points, double x_min, double x_max);

    // y[j] is the value at nodes()[j]. Reads y during the call only. Up to 16 nodes the
    // coefficients come from recurrences over the nodes' cosines, O(n^2); longer series from
    // a fast cosine transform, O(n log n), accurate to a few roundings of max |y| at any
    // length.
    Status fit(std::span<const double> y);

    Result<double> evaluate_single(double x) const;
    Status fill_many(std::span<const double> xs, std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    std::span<const double> nodes() const noexcept { return nodes_; }
    // Empty until the first successful fit, then n_points entries.
    std::span<const double> coefficients() const noexcept { return coefficients_; }
    double x_min() const noexcept { return x_min_; }
    double x_max() const noexcept { return x_max_; }
    std::size_t n_points() const noexcept { return nodes_.size(); }
    bool use_clenshaw() const noexcept { return use_clenshaw_; }
    void set_use_clenshaw(bool use_clenshaw) noexcept { use_clenshaw_ = use_clenshaw; }

    // The arguments of create that make this core's nodes, interval and method.
    std::tuple<std::size_t, double, double, bool> parameters() const noexcept {
        return {n_points(), x_min_, x_max_, use_clenshaw_};
    }
    // The coefficients, the one field a fit sets.
    std::tuple<std::span<const double>> state() const noexcept { return {coefficients_}; }
    // One coefficient per node.
    Status restore(std::vector<double> coefficients);

private:
    friend class CoreBase<ChebyshevCore>;

    ChebyshevCore(std::vector<double> nodes, double x_min, double x_max,
                  bool use_clenshaw) noexcept;

    Result<double> derivative_at(double x, std::size_t order) const;
    Status fill_derivatives(std::span<const double> xs, std::size_t order,
                            std::span<double> out) const;

    // The series summed at a mapped t by the chosen method, NaN settled.
    double sum_series(const double* c, std::size_t n, double t) const noexcept;
    // The batches' body for the points of one chunk (fill_many's checks done): the series d
    // of len terms (the coefficients, or a derivative series) summed at every mapped x.
    Status fill_series_range(const double* d, std::size_t len, std::span<const double> xs,
                             std::span<double> out) const;
    // The integral over [a, b], a < b, both in the interval.
    double integral_between(double a, double b) const;

    std::vector<double> nodes_;
    std::vector<double> coefficients_;
    double x_min_;
    double x_max_;
    bool use_clenshaw_;
};

// The lockstep Clenshaw sum of `coefficients` at 32 points t at once, each lane with
// exactly the operations of the single-point sum, so every result has its bits (a NaN as
// the quiet NaN).
void chebyshev_evaluate_clenshaw32(std::span<const double, 32> t,
                                   std::span<const double> coefficients,
                                   std::span<double, 32> out) noexcept;

// The Direct sum of `coefficients` (at least one) at every mapped t, several points side
// by side on the chosen instruction set (one the processor lacks gives the baseline's),
// each with exactly the operations of the single-point sum, so every result has its bits
// (a NaN as the quiet NaN). Writes min(t.size(), out.size()) results; out may be t.
void chebyshev_evaluate_direct(Isa isa, std::span<const double> t,
                               std::span<const double> coefficients,
                               std::span<double> out) noexcept;

}  // namespace pelumbra::core
