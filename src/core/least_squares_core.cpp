#include "core/least_squares_core.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/core_trait.hpp"
#include "core/format.hpp"

namespace pelumbra::core {

namespace {

// d + 1 in decimal, carried in the text so that the largest degree reports one more
// than itself instead of wrapping to 0.
std::string format_count_plus_one(std::size_t d) {
    std::string text = format_count(d);
    std::size_t i = text.size();
    while (i > 0 && text[i - 1] == '9') {
        text[--i] = '0';
    }
    if (i == 0) {
        text.insert(text.begin(), '1');
    } else {
        ++text[i - 1];
    }
    return text;
}

// s = 0; s = s * q + a_k for k = d down to 0. Starting from zero (not from a_d) is what
// makes an infinite q give NaN, as 0 * inf does.
inline double horner(const double* a, std::size_t d, double q) {
    double s = 0.0;
    for (std::size_t k = d + 1; k-- > 0;) {
        s = s * q + a[k];
    }
    return s;
}

// The same loop for `lanes` queries side by side: each lane is one independent chain,
// which is what lets the multiplications and additions of different queries overlap.
template <std::size_t lanes>
inline void horner_block(const double* a, std::size_t d, const double* q, double* out) {
    double s[lanes];
    double x[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        s[l] = 0.0;
        x[l] = q[l];
    }
    for (std::size_t k = d + 1; k-- > 0;) {
        const double ak = a[k];
        for (std::size_t l = 0; l < lanes; ++l) {
            s[l] = s[l] * x[l] + ak;
        }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        out[l] = s[l];
    }
}

}  // namespace

Status LeastSquaresCore::fit(std::vector<double> x, std::vector<double> y) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    if (x.empty()) {
        return fail(EmptyInput{"x and y"});
    }
    const std::size_t n = x.size();
    const std::size_t d = degree_;
    if (n <= d) {
        return fail(Message{"Need at least " + format_count_plus_one(d) + " points for degree " +
                            format_count(d) + " polynomial"});
    }
    // n > d, so d + 1 and 2d + 1 are counts of at most 2n - 1 and cannot wrap; the
    // normal matrix's (d + 1)^2 entries can, on a platform where n is that large.
    const std::size_t terms = d + 1;
    if (terms > std::numeric_limits<std::size_t>::max() / terms) {
        throw std::length_error("normal matrix too large");
    }

    // All storage first: a matrix that cannot be had fails before the O(n d) sums.
    std::vector<double> normal(terms * terms);
    std::vector<double> sums(2 * d + 1, 0.0);
    std::vector<double> rhs(terms, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = x[i];
        const double yi = y[i];
        double p = 1.0;
        for (std::size_t j = 0; j <= d; ++j) {
            sums[j] = sums[j] + p;
            rhs[j] = yi * p + rhs[j];
            p = p * xi;
        }
        for (std::size_t k = d + 1; k <= 2 * d; ++k) {
            sums[k] = sums[k] + p;
            p = p * xi;
        }
    }

    for (std::size_t r = 0; r < terms; ++r) {
        for (std::size_t c = 0; c < terms; ++c) {
            normal[r * terms + c] = sums[r + c];
        }
    }
    Result<std::vector<double>> solved = solve_linear_system_gaussian(std::move(normal), std::move(rhs));
    if (!solved) {
        return std::unexpected(std::move(solved.error()));
    }

    x_values_ = std::move(x);
    y_values_ = std::move(y);
    coefficients_ = std::move(*solved);
    fitted_ = true;
    return {};
}

Result<double> LeastSquaresCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    return horner(coefficients_.data(), degree_, q);
}

Status LeastSquaresCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (auto lengths = check_fill_lengths(qs.size(), out.size()); !lengths) {
        return lengths;
    }
    const double* a = coefficients_.data();
    const std::size_t d = degree_;
    const std::size_t m = qs.size();
    const double* q = qs.data();
    double* o = out.data();
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        horner_block<8>(a, d, q + j, o + j);
    }
    for (; j + 4 <= m; j += 4) {
        horner_block<4>(a, d, q + j, o + j);
    }
    for (; j < m; ++j) {
        o[j] = horner(a, d, q[j]);
    }
    return {};
}

Result<double> LeastSquaresCore::r_squared() const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    const std::size_t n = y_values_.size();
    double total = 0.0;
    for (double v : y_values_) {
        total = total + v;
    }
    const double mean = total / static_cast<double>(n);
    double ss_res = 0.0;
    double ss_tot = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double residual = y_values_[i] - horner(coefficients_.data(), degree_, x_values_[i]);
        const double deviation = y_values_[i] - mean;
        ss_res = ss_res + residual * residual;
        ss_tot = ss_tot + deviation * deviation;
    }
    if (ss_tot == 0.0) {
        return 1.0;
    }
    return 1.0 - ss_res / ss_tot;
}


Status LeastSquaresCore::restore(std::vector<double> x, std::vector<double> y, std::vector<double> coefficients) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    if (x.empty()) {
        return fail(EmptyInput{"x and y"});
    }
    const std::size_t d = degree_;
    if (x.size() <= d) {
        return fail(Message{"Need at least " + format_count_plus_one(d) + " points for degree " + format_count(d) +
                            " polynomial"});
    }
    // d < n, so d + 1 cannot wrap.
    if (coefficients.size() != d + 1) {
        return fail(Message{"expected " + format_count(d + 1) + " coefficients for degree " + format_count(d) +
                            ", got " + format_count(coefficients.size())});
    }
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    coefficients_ = std::move(coefficients);
    fitted_ = true;
    return {};
}
}  // namespace pelumbra::core
