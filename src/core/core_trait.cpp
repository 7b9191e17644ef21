/*
 * Solves a dense square system by Gaussian elimination with partial pivoting, then back
 * substitution. The matrix is row-major with n * n entries, n being the length of rhs; both
 * arguments are by-value copies used as workspace. An empty rhs gives an empty solution.
 */
#include "core/core_trait.hpp"

#include <cmath>
#include <utility>

#include "core/format.hpp"

namespace pelumbra::core {

Result<std::vector<double>> solve_linear_system_gaussian(std::vector<double> matrix,
                                                         std::vector<double> rhs) {
    const std::size_t n = rhs.size();
    double* a = matrix.data();
    double* b = rhs.data();
    const auto at = [&](std::size_t r, std::size_t c) -> double& { return a[r * n + c]; };
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        double best = std::fabs(at(c, c));
        for (std::size_t r = c + 1; r < n; ++r) {
            const double v = std::fabs(at(r, c));
            // Strict comparison: on a tie the upper row stays the pivot.
            if (v > best) {
                p = r;
                best = v;
            }
        }
        if (p != c) {
            for (std::size_t k = 0; k < n; ++k) {
                std::swap(at(c, k), at(p, k));
            }
            std::swap(b[c], b[p]);
        }
        if (std::fabs(at(c, c)) < 1e-12) {
            return fail(Message{"Singular matrix near pivot " + format_count(c)});
        }
        for (std::size_t r = c + 1; r < n; ++r) {
            // Taken before the inner loop, whose first step (k = c) overwrites at(r, c).
            const double f = at(r, c) / at(c, c);
            for (std::size_t k = c; k < n; ++k) {
                at(r, k) = at(r, k) - at(c, k) * f;
            }
            b[r] = b[r] - f * b[c];
        }
    }
    std::vector<double> x(n, 0.0);
    // Runs upwards, since row i needs every x[k] with k > i.
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k) {
            s = s - at(i, k) * x[k];
        }
        x[i] = s / at(i, i);
    }
    return x;
}

}  // namespace pelumbra::core
