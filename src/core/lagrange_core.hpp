// The interpolating polynomial through all points in barycentric ("true") form: one weight
// per node, fixed at fit time, so that evaluation is O(n) and new values or one new node
// cost O(n) instead of a refit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"

namespace pelumbra::core {

// The Newton forms of the polynomial that serve the calculus beyond the nodes' hull, made
// from the nodes and values on first need (lagrange_core.cpp).
struct LagrangeOutsideForms;

// The smallest and largest node, where every node is finite.
struct LagrangeHull {
    double lo = 0.0;
    double hi = 0.0;
    bool finite = false;
};

// Derivatives by the barycentric formulas, exact at the nodes too: away from them the
// divided differences p[t, ..., t, x_j] are built up from the value evaluation gives; at a
// node (the first t hits, as evaluation) the node's row of the differentiation matrices.
// Orders of n and above are 0 (NaN for a NaN query). The integral is Gauss-Legendre on
// [a, b] with enough points to be exact for the degree (n / 2 + 1, rounded up), applied to
// the values evaluation gives; an infinite limit gives NaN unless the model is a constant.
// Beyond the nodes' hull the second barycentric form loses digits (its denominator cancels),
// so there the calculus uses a Newton form with the nodes in order of distance from that
// side wherever the Newton form's running error bound is the smaller of the two; evaluation
// itself keeps the barycentric formula everywhere. Every NaN result is the one quiet NaN.
class LagrangeCore : public PointCore<LagrangeCore> {
public:
    // x is kept in the order given: neither sorted nor checked for repeats (a repeated node
    // gives infinite weights and non-finite values away from the nodes).
    Status fit(std::vector<double> x, std::vector<double> y);

    // A query equal to a node (t - x_i == 0) returns the first such node's y.
    Result<double> evaluate_single(double t) const;
    Status fill_many(std::span<const double> ts, std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    // Replaces every y value; nodes and weights stay.
    Status update_y(std::vector<double> new_y);
    // Appends one node, updating the existing weights instead of recomputing them.
    Status add_point(double x_new, double y_new);

    // The stored weights are the barycentric weights times 2^weight_scale(): one power of
    // two for all of them, which the second form divides out. It is 0 (the weights as the
    // formula gives them) unless that would overflow or underflow somewhere, as with
    // hundreds of Chebyshev nodes or nodes of magnitude 1e30.
    std::int64_t weight_scale() const noexcept { return weight_scale_; }
    std::span<const double> y_values() const noexcept { return y_values_; }
    std::span<const double> weights() const noexcept { return weights_; }
    std::span<const double> weighted_y() const noexcept { return weighted_y_; }

    // x, y and the weights, kept as they are: after add_point they carry that update's
    // rounding, which a recomputation from x would not reproduce. The weighted values follow
    // from weights and y, and the weights' scale from weights and x (the scale is a power of
    // two, and the product of a weight and its node's product of differences is that power
    // up to rounding).
    std::tuple<std::span<const double>, std::span<const double>, std::span<const double>> state()
        const noexcept {
        return {x_values_, y_values_, weights_};
    }
    // Three arrays of one length, not empty; x unchecked as in a fit.
    Status restore(std::vector<double> x, std::vector<double> y, std::vector<double> weights);

    LagrangeCore() = default;
    LagrangeCore(const LagrangeCore& other);
    LagrangeCore& operator=(const LagrangeCore& other);
    LagrangeCore(LagrangeCore&& other) noexcept;
    LagrangeCore& operator=(LagrangeCore&& other) noexcept;
    ~LagrangeCore();

private:
    friend class CoreBase<LagrangeCore>;

    // The forms for the current nodes and values, made on first need; readers may race to
    // make them, the first stored wins and the others are dropped.
    std::shared_ptr<const LagrangeOutsideForms> outside_forms() const;
    // Every change of nodes or values drops the forms.
    void drop_forms() noexcept;

    Result<double> derivative_at(double t, std::size_t order) const;
    Status fill_derivatives(std::span<const double> ts, std::size_t order,
                            std::span<double> out) const;
    // The integral for a < b, neither NaN.
    double integral_forward(double a, double b) const;

    // What fit and restore both demand: x, y and the weights of one length, not empty.
    static Status check_data(std::size_t x_len, std::size_t y_len, std::size_t weights_len);
    // Commits nodes, values and weights (scaled by 2^scale) with the weighted values they make;
    // only that allocation can fail, before any field changes.
    void adopt(std::vector<double> x, std::vector<double> y, std::vector<double> weights,
               std::int64_t scale);

    std::vector<double> y_values_;
    std::vector<double> weights_;
    // weights_[i] * y_values_[i], each rounded once: the numerator terms divide these.
    std::vector<double> weighted_y_;
    std::int64_t weight_scale_ = 0;
    LagrangeHull hull_;
    mutable std::atomic<std::shared_ptr<const LagrangeOutsideForms>> forms_;
};

}  // namespace pelumbra::core
