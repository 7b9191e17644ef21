#include "core/lagrange_core.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/core_trait.hpp"
#include "core/format.hpp"

namespace pelumbra::core {

namespace {

// Two doubles per register: every lane is one IEEE operation, the same one a scalar
// expression would perform, so pairing values changes no result.
using Pair = double __attribute__((vector_size(16)));
using PairMask = std::int64_t __attribute__((vector_size(16)));

// add_point refuses a node closer than this to an existing one (absolute, 2^-52).
constexpr double duplicate_tolerance = 2.220446049250313e-16;

// The barycentric products p_i = prod_{j != i} (x_i - x_j). Each pair (i, j) is subtracted
// once and serves both ends, p_j taking the exact negation; every p_i meets its factors in
// increasing order of j. Rows go two at a time, so that the two running products form
// independent chains: the order of factors per product is unchanged by the pairing.
std::vector<double> node_products(std::span<const double> x) {
    const std::size_t n = x.size();
    std::vector<double> p(n, 1.0);
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const double x0 = x[i];
        const double x1 = x[i + 1];
        double p0 = p[i];
        double p1 = p[i + 1];
        const double d01 = x0 - x1;
        p0 = p0 * d01;
        p1 = (-d01) * p1;
        for (std::size_t j = i + 2; j < n; ++j) {
            const double d0 = x0 - x[j];
            const double d1 = x1 - x[j];
            p0 = p0 * d0;
            p1 = p1 * d1;
            p[j] = (-d1) * ((-d0) * p[j]);
        }
        p[i] = p0;
        p[i + 1] = p1;
    }
    // An odd last row has no partner left: its product is already complete.
    return p;
}

void fill_weighted_y(std::span<const double> w, std::span<const double> y, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = w[i] * y[i];
    }
}

// What one evaluation reads, as plain pointers the loops keep in registers.
struct Nodes {
    const double* x;
    const double* y;
    const double* w;
    const double* wy;
    std::size_t n;

    // The y of the first node t hits exactly, the rule every path follows. Called once a
    // hit is known; the bound and the NaN after it only guard against a caller's mistake.
    double first_hit(double t) const {
        for (std::size_t i = 0; i < n; ++i) {
            if (t - x[i] == 0.0) {
                return y[i];
            }
        }
        return std::numeric_limits<double>::quiet_NaN();
    }

    // The formula: num and den summed in node order as one pair [num, den], each term a
    // division of [w_i y_i, w_i] by the same d.
    double single(double t) const {
        Pair sums = {0.0, 0.0};
        for (std::size_t i = 0; i < n; ++i) {
            const double d = t - x[i];
            if (d == 0.0) {
                return y[i];
            }
            const Pair terms = {wy[i], w[i]};
            sums += terms / d;
        }
        return sums[0] / sums[1];
    }

    // Two queries per pass over the nodes: each lane performs exactly the operations of
    // `single` in the same order. A hit is only noted; the lane's sums run on through the
    // inf/NaN terms and are then discarded for the first hit's y, as `single` would return.
    void pair(const double* t, double* out) const {
        const Pair tv = {t[0], t[1]};
        Pair num = {0.0, 0.0};
        Pair den = {0.0, 0.0};
        PairMask hit = {0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            const Pair d = tv - x[i];
            hit |= (d == 0.0);
            num += wy[i] / d;
            den += w[i] / d;
        }
        const Pair value = num / den;
        // The hit search reads the queries kept in tv: with out == t (an in-place batch)
        // t[0] already holds a result by then.
        out[0] = value[0];
        out[1] = value[1];
        if (hit[0] != 0 || hit[1] != 0) [[unlikely]] {
            if (hit[0] != 0) {
                out[0] = first_hit(tv[0]);
            }
            if (hit[1] != 0) {
                out[1] = first_hit(tv[1]);
            }
        }
    }
};

}  // namespace

Status LagrangeCore::fit(std::vector<double> x, std::vector<double> y) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    if (x.empty()) {
        return fail(EmptyInput{"x and y"});
    }
    std::vector<double> weights = node_products(x);
    for (double& p : weights) {
        p = 1.0 / p;
    }
    std::vector<double> weighted(x.size());
    fill_weighted_y(weights, y, weighted);

    weights_ = std::move(weights);
    weighted_y_ = std::move(weighted);
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    fitted_ = true;
    return {};
}

Result<double> LagrangeCore::evaluate_single(double t) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    const Nodes nodes{x_values_.data(), y_values_.data(), weights_.data(), weighted_y_.data(),
                      x_values_.size()};
    return nodes.single(t);
}

Status LagrangeCore::fill_many(std::span<const double> ts, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (auto lengths = check_fill_lengths(ts.size(), out.size()); !lengths) {
        return lengths;
    }
    const Nodes nodes{x_values_.data(), y_values_.data(), weights_.data(), weighted_y_.data(),
                      x_values_.size()};
    const std::size_t m = ts.size();
    const double* t = ts.data();
    double* o = out.data();
    std::size_t j = 0;
    for (; j + 2 <= m; j += 2) {
        nodes.pair(t + j, o + j);
    }
    if (j < m) {
        o[j] = nodes.single(t[j]);
    }
    return {};
}

Status LagrangeCore::update_y(std::vector<double> new_y) {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (new_y.size() != x_values_.size()) {
        return fail(Message{"New y must have the same length as x"});
    }
    // Nothing below can fail, so the cached products are rewritten in place.
    fill_weighted_y(weights_, new_y, weighted_y_);
    y_values_ = std::move(new_y);
    return {};
}

Status LagrangeCore::add_point(double x_new, double y_new) {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    for (double xi : x_values_) {
        if (std::fabs(xi - x_new) < duplicate_tolerance) {
            return fail(Message{"x_new " + format_double(x_new) + " already exists"});
        }
    }
    const std::size_t n = x_values_.size();
    // Every allocation comes first: if one fails, the arrays hold what they held (a
    // reserve keeps the contents), so the core is never left with one array longer than
    // the others or with weights updated for a node that was not added.
    const auto room_for_one = [](std::vector<double>& v) {
        if (v.size() == v.capacity()) {
            v.reserve(v.size() + v.size() / 2 + 1);
        }
    };
    room_for_one(x_values_);
    room_for_one(y_values_);
    room_for_one(weights_);
    std::vector<double> weighted(n + 1);

    double p = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        p = p * (x_new - x_values_[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        weights_[i] = weights_[i] / (x_values_[i] - x_new);
    }
    x_values_.push_back(x_new);
    y_values_.push_back(y_new);
    weights_.push_back(1.0 / p);
    fill_weighted_y(weights_, y_values_, weighted);
    weighted_y_ = std::move(weighted);
    return {};
}


Status LagrangeCore::restore(std::vector<double> x, std::vector<double> y, std::vector<double> weights) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    if (x.size() != weights.size()) {
        return fail(LengthMismatch{x.size(), weights.size(), "x", "weights"});
    }
    if (x.empty()) {
        return fail(EmptyInput{"x and y"});
    }
    std::vector<double> weighted(x.size());
    fill_weighted_y(weights, y, weighted);

    weights_ = std::move(weights);
    weighted_y_ = std::move(weighted);
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    fitted_ = true;
    return {};
}
}  // namespace pelumbra::core
