#include "core/hermite_core.hpp"

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/newton_core.hpp"

namespace pelumbra::core {

Status HermiteCore::check_data(std::size_t x_len, std::size_t y_len, std::size_t dy_len) {
    // When both differ from x, the length of y is the one reported.
    if (Status same = check_same_length(x_len, y_len, "y/dy"); !same) {
        return same;
    }
    return check_paired(x_len, dy_len, "y/dy", "x, y, and dy");
}

namespace {

// The coefficients node by node, as Krogh does: v[i] holds the divided difference over
// z[0..i-1] and the node being added, so adding z[k] takes one pass over the coefficients
// found so far. Where z[k] is the second copy of x[j], v still holds the first copy's
// differences and the derivative starts the pass. Every difference spans a prefix of the
// given order and the new node, rather than a window of neighbours in that order, which
// over nodes in no monotone order spans far less and keeps far more digits. A zero
// coefficient is stored as +0, whatever sign its last division gave it.
void hermite_node_by_node(const double* nodes, const double* y, const double* slopes,
                          std::span<double> cf, std::span<double> v) noexcept {
    const std::size_t m = cf.size();
    cf[0] = y[0];
    for (std::size_t k = 1; k < m; ++k) {
        const std::size_t j = k / 2;
        const double node = nodes[k];
        if (k % 2 == 1) {
            v[0] = slopes[j];
            for (std::size_t i = 0; i + 1 < k; ++i) {
                v[i + 1] = (v[i + 1] - v[i]) / (nodes[i] - node);
            }
            cf[k] = v[k - 1] + 0.0;
        } else {
            v[0] = y[j];
            for (std::size_t i = 0; i < k; ++i) {
                v[i + 1] = (cf[i] - v[i]) / (nodes[i] - node);
            }
            cf[k] = v[k] + 0.0;
        }
    }
}

// The divided-difference table over monotone nodes, whose entries span neighbouring nodes
// only. The table over z has (2n)^2 entries, but column j only reads column j-1, and its
// entry i only rows i and i-1. So one array holds the current column: overwriting from the
// bottom row up, each step still finds the previous column's values above it, and row j
// keeps its diagonal entry f[z0..zj] once column j is done, because later columns only
// write rows below it. Every entry is computed from the same operands as in the full table,
// so the coefficients are its diagonal, bit for bit, with O(n) memory.
void hermite_table(const double* nodes, const double* y, const double* slopes,
                   std::span<double> dd) noexcept {
    const std::size_t m = dd.size();
    const std::size_t n = m / 2;
    for (std::size_t i = 0; i < n; ++i) {
        dd[2 * i] = y[i];
        dd[2 * i + 1] = y[i];
    }
    // Column 1: over a repeated node the derivative stands in for the divided difference;
    // between neighbouring nodes it is the slope of the values. Row 2i reads row 2i-1 of
    // column 0 (still y[i-1]), so the rows are again taken from the bottom up.
    for (std::size_t i = n - 1; i > 0; --i) {
        dd[2 * i + 1] = slopes[i];
        dd[2 * i] = (dd[2 * i] - dd[2 * i - 1]) / (nodes[2 * i] - nodes[2 * i - 1]);
    }
    dd[1] = slopes[0];
    for (std::size_t j = 2; j < m; ++j) {
        for (std::size_t i = m - 1; i >= j; --i) {
            dd[i] = (dd[i] - dd[i - 1]) / (nodes[i] - nodes[i - j]);
        }
    }
}

}  // namespace

Status HermiteCore::fit(std::vector<double> x, std::vector<double> y, std::vector<double> dy) {
    if (Status checked = check_data(x.size(), y.size(), dy.size()); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    const std::size_t m = 2 * n;
    const int scale = newton_form_scale(x);
    const bool monotone = newton_nodes_monotone(x);
    // The allocations come before any field changes, so running out of memory here leaves
    // the previous model whole. n is the size of an existing vector of doubles, so 2n
    // cannot wrap; a size the allocator refuses throws like any other failure.
    std::vector<double> z(m);
    std::vector<double> cf(m);
    std::vector<double> row(monotone ? 0 : m);
    std::vector<double> unit_z;
    std::vector<double> unit_slopes;
    for (std::size_t i = 0; i < n; ++i) {
        z[2 * i] = x[i];
        z[2 * i + 1] = x[i];
    }
    if (scale != 0) {
        // In u = x * 2^-scale the slopes are dy * 2^scale.
        unit_z.resize(m);
        unit_slopes.resize(n);
        for (std::size_t i = 0; i < m; ++i) {
            unit_z[i] = std::ldexp(z[i], -scale);
        }
        for (std::size_t i = 0; i < n; ++i) {
            unit_slopes[i] = std::ldexp(dy[i], scale);
        }
    }
    const double* nodes = (scale != 0) ? unit_z.data() : z.data();
    const double* slopes = (scale != 0) ? unit_slopes.data() : dy.data();
    if (monotone) {
        hermite_table(nodes, y.data(), slopes, cf);
    } else {
        hermite_node_by_node(nodes, y.data(), slopes, cf, row);
    }
    adopt(scale, std::move(x), std::move(y), std::move(dy), std::move(z), std::move(unit_z),
          std::move(cf));
    return {};
}

void HermiteCore::adopt(int scale, std::vector<double> x, std::vector<double> y,
                        std::vector<double> dy, std::vector<double> z, std::vector<double> unit_z,
                        std::vector<double> coefficients) {
    adopt_form(scale, z, std::move(unit_z), std::move(coefficients));
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    dy_values_ = std::move(dy);
    z_values_ = std::move(z);
    fitted_ = true;
}

Status HermiteCore::restore(std::vector<double> x, std::vector<double> y, std::vector<double> dy,
                            std::vector<double> coefficients) {
    if (Status checked = check_data(x.size(), y.size(), dy.size()); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    // n is the length of a vector of doubles, so 2n cannot wrap.
    if (Status count = check_coefficient_count(2 * n, n, coefficients.size()); !count) {
        return count;
    }
    if (newton_form_scale(x) != 0) {
        // The coefficients in x may have left the range of doubles; the data has not, and
        // refitting it gives the model the fit made.
        return fit(std::move(x), std::move(y), std::move(dy));
    }
    // Written once, not zeroed first: the pages are fresh either way.
    std::vector<double> z;
    z.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        z.push_back(x[i]);
        z.push_back(x[i]);
    }
    adopt(0, std::move(x), std::move(y), std::move(dy), std::move(z), {}, std::move(coefficients));
    return {};
}
}  // namespace pelumbra::core
