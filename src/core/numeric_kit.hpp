// Small numerics that more than one core needs: written once here so that every caller
// runs the same IEEE sequence.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>

namespace pelumbra::core {

// ---- error-free sums ------------------------------------------------------------------------

// A two-double number hi + lo, |lo| <= half an ulp of hi.
struct TwoDouble {
    double hi;
    double lo = 0.0;
};

// a + b exactly as the rounded sum and its rounding error (Knuth; any order of magnitude).
// A sum that overflows gives lo = NaN; callers that need to carry the infinity guard it.
inline TwoDouble two_sum(double a, double b) {
    const double s = a + b;
    const double z = s - a;
    return {s, (a - (s - z)) + (b - z)};
}

// ---- Gauss-Legendre rules ------------------------------------------------------------------

// P_count(x) and its derivative.
struct LegendreValue {
    double value;
    double slope;
};

// P_count(x) and P_(count-1)(x) by the three-term recurrence, then the slope from both: the
// one sequence of operations that the node search and the weights share.
inline LegendreValue legendre_at(std::size_t count, double x) noexcept {
    double p_prev = 1.0;
    double p = x;
    for (std::size_t l = 2; l <= count; ++l) {
        const double dl = static_cast<double>(l);
        const double p_next = ((2.0 * dl - 1.0) * x * p - (dl - 1.0) * p_prev) / dl;
        p_prev = p;
        p = p_next;
    }
    const double slope = static_cast<double>(count) * (x * p - p_prev) / (x * x - 1.0);
    return {p, slope};
}

// A node x of a count-point rule with P'_count(x).
struct LegendreRoot {
    double x;
    double slope;
};

// How Newton's method on P_count ends once a step falls below 1e-15 (quadratic
// convergence: the next step would be at rounding level). The two rules leave nodes an
// ulp apart near +-1, where the last steps dither; each caller keeps the one its results'
// bits were measured with.
enum class LegendreSettle {
    at_small_step,        // stop after the first step of at most 1e-15
    one_step_past_small,  // take one more step after the first below 1e-15
};

// Positive node number i of a count-point rule, counted from the top, by Newton's method
// from the classical starting value cos(pi (i + 3/4) / (count + 1/2)): O(count) per step, a
// few steps per node. The cap only guards against a step that never settles.
inline LegendreRoot legendre_root(std::size_t count, std::size_t i,
                                  LegendreSettle settle) noexcept {
    const double n = static_cast<double>(count);
    double x = std::cos(std::numbers::pi * (static_cast<double>(i) + 0.75) / (n + 0.5));
    LegendreValue at = legendre_at(count, x);
    bool close = false;
    for (int step = 0; step < 100; ++step) {
        const double dx = at.value / at.slope;
        x -= dx;
        at = legendre_at(count, x);
        if (settle == LegendreSettle::at_small_step) {
            if (std::fabs(dx) <= 1e-15) {
                break;
            }
        } else {
            if (close) {
                break;
            }
            close = std::fabs(dx) < 1e-15;
        }
    }
    return {x, at.slope};
}

// The weight of the node x with P'_count(x) = slope.
inline double legendre_weight(double x, double slope) noexcept {
    return 2.0 / ((1.0 - x * x) * (slope * slope));
}

}  // namespace pelumbra::core
