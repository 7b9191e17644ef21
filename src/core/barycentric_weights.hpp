// The barycentric weights of the Lagrange core, 1 / prod_{j != i} (x_i - x_j): as plain
// doubles where no operation leaves the normal range, which the IEEE status flags tell, and
// otherwise at a common power-of-two scale that can neither overflow nor underflow.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

namespace pelumbra::core::barycentric {

// ---- weights as plain doubles ---------------------------------------------------------------

// The products p_i and the weights 1 / p_i (see barycentric_weights.cpp for the order of
// their factors, which the scaled weights keep).
void plain_weights(std::span<const double> x, std::span<double> w);

// The plain weights of three rows (first, middle, last), a cheap probe of the range.
void plain_sample_rows(std::span<const double> x, std::span<double, 3> out);

// The weights w of nodes x updated for a new node x_new, into out (n + 1 entries).
void plain_added_weights(std::span<const double> x, std::span<const double> w, double x_new,
                         std::span<double> out);

// The plain computations are exact scalings of the scaled ones below as long as nothing
// in them overflows, rounds below the normal range or divides by zero, which is what the
// IEEE status flags record, at no cost to the loops. A RangeWatch clears those flags for
// the plain computations run during its life, says whether they are still clear, and
// gives the caller's own flags back at the end.
#if defined(__SSE2_MATH__)
// Doubles are computed with SSE2, whose flags live in MXCSR alone: reading and writing it
// directly spares the x87 environment that <cfenv> saves and restores as well.
class RangeWatch {
public:
    RangeWatch() : callers_(_mm_getcsr()) { _mm_setcsr(callers_ & ~unsigned{_MM_EXCEPT_MASK}); }
    ~RangeWatch() { _mm_setcsr(callers_); }
    RangeWatch(const RangeWatch&) = delete;
    RangeWatch& operator=(const RangeWatch&) = delete;
    bool clear() const {
        return (_mm_getcsr() &
                unsigned{_MM_EXCEPT_OVERFLOW | _MM_EXCEPT_UNDERFLOW | _MM_EXCEPT_DIV_ZERO}) == 0;
    }

private:
    unsigned callers_;
};
#else
class RangeWatch {
public:
    RangeWatch() {
        std::fegetexceptflag(&callers_, FE_ALL_EXCEPT);
        std::feclearexcept(range_flags);
    }
    ~RangeWatch() { std::fesetexceptflag(&callers_, FE_ALL_EXCEPT); }
    RangeWatch(const RangeWatch&) = delete;
    RangeWatch& operator=(const RangeWatch&) = delete;
    bool clear() const { return std::fetestexcept(range_flags) == 0; }

private:
    static constexpr int range_flags = FE_OVERFLOW | FE_UNDERFLOW | FE_DIVBYZERO;
    std::fexcept_t callers_{};
};
#endif

// ---- weights that can neither overflow nor underflow --------------------------------------

// A running product kept as m * 2^e. A product whose result lies within [2^-1000, 2^1000]
// was rounded in the normal range, so it is the plain product's rounding scaled by 2^e,
// bit for bit wherever the plain product stays normal; one outside is redone by `times`,
// which first brings m to [1/2, 1) and splits a factor far from 1 into its mantissa and
// exponent (both exact). Zero, infinite and NaN factors act as in the plain product.
inline constexpr double window_low = 0x1p-1000;
inline constexpr double window_high = 0x1p1000;
inline constexpr double largest = std::numeric_limits<double>::max();

inline bool in_window(double v) {
    const double a = std::fabs(v);
    return a >= window_low && a <= window_high;
}

inline bool carries_scale(double m) { return m != 0.0 && std::fabs(m) <= largest; }

inline void times(double& m, std::int64_t& e, double d) {
    if (carries_scale(m)) {
        int k = 0;
        m = std::frexp(m, &k);
        e += k;
    }
    if (in_window(d) || !carries_scale(d)) {
        m = m * d;
    } else {
        int k = 0;
        m = m * std::frexp(d, &k);
        e += k;
    }
}

struct ScaledProduct {
    double m = 1.0;
    std::int64_t e = 0;

    void times(double d) { barycentric::times(m, e, d); }
};

// The weights at a common scale (returned): 2^scale / p_i, with the pairs and factor
// order of plain_weights.
std::int64_t scaled_weights(std::span<const double> x, std::span<double> w);

// add_point at a common scale: the weights w (at scale `scale`) divided by x_i - x_new,
// the new one 2^scale / prod (x_new - x_i). Returns the shift added to the scale.
std::int64_t scaled_added_weights(std::span<const double> x, std::span<const double> w,
                                  double x_new, std::int64_t scale, std::span<double> out);

// The scale of weights handed back by restore, from one weight and its node's product.
std::int64_t recovered_scale(std::span<const double> x, std::span<const double> w);

}  // namespace pelumbra::core::barycentric
