#include "core/newton_core.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/core_trait.hpp"

namespace pelumbra::core {

namespace {

// Multiplication is commutative, so the compiler may order its operands either way, and
// differently in the scalar and the vector code; when both are NaN, the hardware passes
// on the first one's sign and payload. Every NaN result therefore leaves as the one quiet
// NaN, which keeps batch and single results identical in their bits, not only in value.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

inline double settled(double v) noexcept {
    return v == v ? v : quiet_nan;
}

// A group of points evaluated side by side, as two-wide vectors (GCC's generic vector
// type: SSE2 on baseline x86-64). Every lane performs the IEEE operation the scalar code
// performs, in the same order, on the same operands. Each step reads its center and
// coefficient once for the whole group, and the independent vectors hide the latency of
// the chain of dependent operations that every single point is.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

template <std::size_t Pairs>
void nested_group(const double* centers, const double* cf, std::size_t m, const double* t,
                  double* out) noexcept {
    Pair tv[Pairs];
    Pair h[Pairs];
    // Through memcpy: the caller's arrays need no vector alignment, and an output that is
    // the input itself is read before it is written.
    for (std::size_t p = 0; p < Pairs; ++p) {
        std::memcpy(&tv[p], t + 2 * p, sizeof(Pair));
        h[p] = Pair{cf[m - 1], cf[m - 1]};
    }
    for (std::size_t k = m - 1; k > 0; --k) {
        const double center = centers[k - 1];
        const double coefficient = cf[k - 1];
        for (std::size_t p = 0; p < Pairs; ++p) {
            h[p] = h[p] * (tv[p] - center) + coefficient;
        }
    }
    const Pair nan_pair = {quiet_nan, quiet_nan};
    for (std::size_t p = 0; p < Pairs; ++p) {
        const Pair settled_pair = (h[p] == h[p]) ? h[p] : nan_pair;
        std::memcpy(out + 2 * p, &settled_pair, sizeof(Pair));
    }
}

}  // namespace

double newton_form_at(std::span<const double> centers, std::span<const double> cf, double t) noexcept {
    const std::size_t m = cf.size();
    double h = cf[m - 1];
    for (std::size_t k = m - 1; k > 0; --k) {
        h = h * (t - centers[k - 1]) + cf[k - 1];
    }
    return settled(h);
}

void newton_form_fill(std::span<const double> centers, std::span<const double> cf,
                      std::span<const double> ts, std::span<double> out) noexcept {
    const std::size_t count = ts.size();
    const std::size_t m = cf.size();
    if (m == 1) {
        // A constant: the queries are not even read, so a NaN among them changes nothing.
        std::fill(out.begin(), out.end(), settled(cf[0]));
        return;
    }
    const double* c = centers.data();
    const double* f = cf.data();
    const double* t = ts.data();
    double* o = out.data();
    std::size_t i = 0;
    for (; count - i >= 8; i += 8) {
        nested_group<4>(c, f, m, t + i, o + i);
    }
    if (count - i >= 4) {
        nested_group<2>(c, f, m, t + i, o + i);
        i += 4;
    }
    for (; i < count; ++i) {
        o[i] = newton_form_at(centers, cf, t[i]);
    }
}

Status NewtonCore::fit(std::vector<double> x, std::vector<double> y) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    if (x.empty()) {
        return fail(EmptyInput{"x and y"});
    }
    const std::size_t n = x.size();
    // The table is built in y's own storage, which the fit owns: order j runs from the
    // top down, so each step still reads the order j-1 values below it. Nothing here can
    // fail, and the commit below only moves.
    double* dd = y.data();
    const double* nodes = x.data();
    for (std::size_t j = 1; j < n; ++j) {
        for (std::size_t k = n - 1; k >= j; --k) {
            dd[k] = (dd[k] - dd[k - 1]) / (nodes[k] - nodes[k - j]);
        }
    }
    x_values_ = std::move(x);
    coefficients_ = std::move(y);
    fitted_ = true;
    return {};
}

Result<double> NewtonCore::evaluate_single(double t) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    return newton_form_at(x_values_, coefficients_, t);
}

Status NewtonCore::fill_many(std::span<const double> ts, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (auto lengths = check_fill_lengths(ts.size(), out.size()); !lengths) {
        return lengths;
    }
    newton_form_fill(x_values_, coefficients_, ts, out);
    return {};
}


Status NewtonCore::restore(std::vector<double> x, std::vector<double> coefficients) {
    if (x.size() != coefficients.size()) {
        return fail(LengthMismatch{x.size(), coefficients.size(), "x", "coefficients"});
    }
    if (x.empty()) {
        return fail(EmptyInput{"x and coefficients"});
    }
    x_values_ = std::move(x);
    coefficients_ = std::move(coefficients);
    fitted_ = true;
    return {};
}
}  // namespace pelumbra::core
