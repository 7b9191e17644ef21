#include "core/hermite_core.hpp"

#include <utility>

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
    // Both allocations come before any field changes, so running out of memory here
    // leaves the previous model whole. n is the size of an existing vector of doubles,
    // so 2n cannot wrap; a size the allocator refuses throws like any other failure.
    std::vector<double> z(m);
    std::vector<double> dd(m);

    for (std::size_t i = 0; i < n; ++i) {
        z[2 * i] = x[i];
        z[2 * i + 1] = x[i];
        dd[2 * i] = y[i];
        dd[2 * i + 1] = y[i];
    }
    // The divided-difference table over z has (2n)^2 entries, but column j only reads
    // column j-1, and its entry i only rows i and i-1. So one array holds the current
    // column: overwriting from the bottom row up, each step still finds the previous
    // column's values above it, and row j keeps its diagonal entry f[z0..zj] once column
    // j is done, because later columns only write rows below it. Every entry is computed
    // from the same operands as in the full table, so the coefficients are its diagonal,
    // bit for bit, with O(n) memory.
    //
    // Column 1: over a repeated node the derivative stands in for the divided difference;
    // between neighbouring nodes it is the slope of the values. Row 2i reads row 2i-1 of
    // column 0 (still y[i-1]), so the rows are again taken from the bottom up.
    for (std::size_t i = n - 1; i > 0; --i) {
        dd[2 * i + 1] = dy[i];
        dd[2 * i] = (dd[2 * i] - dd[2 * i - 1]) / (z[2 * i] - z[2 * i - 1]);
    }
    dd[1] = dy[0];
    for (std::size_t j = 2; j < m; ++j) {
        for (std::size_t i = m - 1; i >= j; --i) {
            dd[i] = (dd[i] - dd[i - 1]) / (z[i] - z[i - j]);
        }
    }
    adopt(std::move(x), std::move(y), std::move(dy), std::move(z), std::move(dd));
    return {};
}

void HermiteCore::adopt(std::vector<double> x, std::vector<double> y, std::vector<double> dy,
                        std::vector<double> z, std::vector<double> coefficients) noexcept {
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    dy_values_ = std::move(dy);
    z_values_ = std::move(z);
    coefficients_ = std::move(coefficients);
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
    std::vector<double> z(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        z[2 * i] = x[i];
        z[2 * i + 1] = x[i];
    }
    adopt(std::move(x), std::move(y), std::move(dy), std::move(z), std::move(coefficients));
    return {};
}
}  // namespace pelumbra::core
