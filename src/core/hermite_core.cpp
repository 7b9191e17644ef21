#include "core/hermite_core.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/newton_core.hpp"
#include "core/parallel.hpp"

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

// What a batch point costs for each coefficient (and, for a derivative, each order carried
// along), from the low end of measurements, so that a batch is split only where the threads
// surely pay.
constexpr double hermite_ns_per_coefficient = 0.2;
constexpr double hermite_derivative_ns_per_term = 0.2;

Result<double> HermiteCore::evaluate_single(double t) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y_dy});
    }
    return newton_form_at(z_values_, coefficients_, t);
}

Status HermiteCore::fill_many(std::span<const double> ts, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y_dy});
    }
    if (auto lengths = check_fill_lengths(ts.size(), out.size()); !lengths) {
        return lengths;
    }
    // Chunks of whole groups of eight, the batch's own blocking.
    return split_batch(
        ts.size(), hermite_ns_per_coefficient * static_cast<double>(coefficients_.size()), 8,
        [&](std::size_t begin, std::size_t end) -> Status {
            newton_form_fill(z_values_, coefficients_, ts.subspan(begin, end - begin),
                             out.subspan(begin, end - begin));
            return {};
        });
}

Result<double> HermiteCore::derivative_single(double t, std::size_t order) const {
    if (order == 0) {
        return evaluate_single(t);
    }
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y_dy});
    }
    return newton_form_derivative_at(z_values_, coefficients_, t, order);
}

Status HermiteCore::fill_derivative_many(std::span<const double> ts, std::size_t order,
                                         std::span<double> out) const {
    if (auto settled = open_derivative_batch(*this, fitted_, hint_fit_x_y_dy, ts, order, out)) {
        return *settled;
    }
    const double per_point = hermite_derivative_ns_per_term *
                             static_cast<double>(coefficients_.size()) *
                             static_cast<double>(std::min(order, coefficients_.size()) + 1);
    // Eight lanes side by side, then single points: chunks of whole groups keep that split.
    return split_batch(ts.size(), per_point, 8, [&](std::size_t begin, std::size_t end) -> Status {
        newton_form_derivative_fill(z_values_, coefficients_, ts.subspan(begin, end - begin), order,
                                    out.subspan(begin, end - begin));
        return {};
    });
}

Result<double> HermiteCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y_dy});
    }
    if (a != a || b != b) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (a == b) {
        return 0.0;
    }
    if (b < a) {
        const double forward = newton_form_integral(z_values_, coefficients_, b, a);
        // One quiet NaN whichever way round, as the forward direction gives.
        return forward == forward ? -forward : forward;
    }
    return newton_form_integral(z_values_, coefficients_, a, b);
}

Status HermiteCore::restore(std::vector<double> x, std::vector<double> y, std::vector<double> dy,
                            std::vector<double> coefficients) {
    if (Status checked = check_data(x.size(), y.size(), dy.size()); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    // n is the length of a vector of doubles, so 2n cannot wrap.
    if (coefficients.size() != 2 * n) {
        return fail(Message{"expected " + format_count(2 * n) + " coefficients for " +
                            format_count(n) + " points, got " + format_count(coefficients.size())});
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
