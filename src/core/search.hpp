// Searches over sorted knots that several cores share: the uniform-grid test, the
// sorted-batch test and the halving binary search with its lookup form.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

namespace pelumbra::core {

// One spacing against the first one, d: within |d| * 1e-10 + 2^-52 of it, a NaN deviation
// passing. Appending a knot to a uniform grid keeps it uniform exactly when the new spacing
// fits, since d does not move.
inline bool spacing_fits(double d, double spacing) {
    const double tolerance = std::fabs(d) * 1e-10 + 2.220446049250313e-16;
    return !(std::fabs(spacing - d) > tolerance);
}

// The spacing d = x[1] - x[0] when the knots are uniform: at least three points, d
// positive and finite, and every spacing within |d| * 1e-10 + 2^-52 of d. A NaN
// deviation does not break uniformity (the comparison is written so that it passes).
inline std::optional<double> uniform_spacing(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n < 3) {
        return std::nullopt;
    }
    const double d = x[1] - x[0];
    if (!(d > 0.0) || !std::isfinite(d)) {
        return std::nullopt;
    }
    for (std::size_t k = 2; k < n; ++k) {
        if (!spacing_fits(d, x[k] - x[k - 1])) {
            return std::nullopt;
        }
    }
    return d;
}

// The sorted-batch rule: a batch is sorted when every element is >= its predecessor (any
// NaN in a compared pair breaks the order; zero or one element is sorted). This checks the
// pairs (q[j - 1], q[j]) for j in [begin, end), without an early exit so that it
// vectorises: callers check a batch a cache-sized block at a time, just before they use
// the block, so the queries stream from memory once. The verdict is carried as a double set
// by a select: the compiler vectorises that, where a bool reduction stays one compare and
// one flag per pair (and then costs as much as the sorted walk itself).
inline bool is_sorted_run(const double* q, std::size_t begin, std::size_t end) {
    double out_of_order = 0.0;
    for (std::size_t j = begin; j < end; ++j) {
        out_of_order = (q[j] >= q[j - 1]) ? out_of_order : 1.0;
    }
    return out_of_order == 0.0;
}

// The standard halving scheme over strictly increasing x (n >= 1): base moves to mid
// unless x[mid] > q, so it ends at the last index whose x is <= q, or at 0. Every
// comparison with NaN is false, so a NaN query ends at the last index; nothing here is
// undefined for any input. The step is a conditional add so that it compiles to a move
// rather than a branch, which random queries would mispredict half the time.
inline std::size_t halving_base(std::span<const double> x, double q) {
    std::size_t size = x.size();
    std::size_t base = 0;
    while (size > 1) {
        const std::size_t half = size / 2;
        base += (x[base + half] > q) ? 0 : half;
        size -= half;
    }
    return base;
}

struct SearchResult {
    bool found;         // x[index] == q
    std::size_t index;  // the match, or else the number of x values below q
};

// halving_base completed into a lookup: an exact match, or the insertion position.
inline SearchResult halving_search(std::span<const double> x, double q) {
    if (x.empty()) {
        return {false, 0};
    }
    const std::size_t base = halving_base(x, q);
    if (x[base] == q) {
        return {true, base};
    }
    return {false, base + (x[base] < q ? 1 : 0)};
}

}  // namespace pelumbra::core
