#include "core/hermite_core.hpp"

#include <cmath>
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

Status HermiteCore::fit(std::vector<double> x, std::vector<double> y, std::vector<double> dy) {
    if (Status checked = check_data(x.size(), y.size(), dy.size()); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    const std::size_t m = 2 * n;
    const int scale = newton_form_scale(x);
    // The allocations come before any field changes, so running out of memory here leaves
    // the previous model whole. n is the size of an existing vector of doubles, so 2n
    // cannot wrap; a size the allocator refuses throws like any other failure.
    std::vector<double> z(m);
    std::vector<double> unit_z;
    std::vector<double> cf(m);
    std::vector<double> v(m);
    for (std::size_t i = 0; i < n; ++i) {
        z[2 * i] = x[i];
        z[2 * i + 1] = x[i];
    }
    if (scale != 0) {
        unit_z.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            unit_z[i] = std::ldexp(z[i], -scale);
        }
    }
    const double* nodes = (scale != 0) ? unit_z.data() : z.data();
    // The coefficients node by node, as Krogh does: v[i] holds the divided difference over
    // z[0..i-1] and the node being added, so adding z[k] takes one pass over the
    // coefficients found so far. Where z[k] is the second copy of x[j], v still holds the
    // first copy's differences and the derivative starts the pass. Each coefficient then
    // carries the rounding of one chain of k divisions rather than of a whole column
    // sweep, which keeps far more digits when the nodes come in an unordered sequence. A
    // zero coefficient is stored as +0, whatever sign its last division gave it.
    cf[0] = y[0];
    for (std::size_t k = 1; k < m; ++k) {
        const std::size_t j = k / 2;
        const double node = nodes[k];
        if (k % 2 == 1) {
            v[0] = (scale != 0) ? std::ldexp(dy[j], scale) : dy[j];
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
    std::vector<double> z(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        z[2 * i] = x[i];
        z[2 * i + 1] = x[i];
    }
    adopt(0, std::move(x), std::move(y), std::move(dy), std::move(z), {}, std::move(coefficients));
    return {};
}
}  // namespace pelumbra::core
