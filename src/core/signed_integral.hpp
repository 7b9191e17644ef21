// The sign rules of a definite integral (a NaN limit, a == b, b < a) that the cores'
// integrate functions share.
#pragma once

#include <limits>

#include "core/simd.hpp"

namespace pelumbra::core {

// A definite integral's sign rules for a core whose NaN results are settled: a NaN limit
// gives the quiet NaN, a == b 0, and b < a the negated integral from b to a (computed one way
// and negated, so that the two directions agree exactly, one quiet NaN either way);
// `forward` sees only a < b.
template <class Forward>
double settled_signed_integral(double a, double b, Forward&& forward) {
    if (a != a || b != b) {
        return quiet_nan;
    }
    if (a == b) {
        return 0.0;
    }
    return (b < a) ? settled_nan(-forward(b, a)) : forward(a, b);
}

// The same where a NaN limit passes on a + b and the negation is not settled: the piecewise
// methods keep these bits.
template <class Forward>
double signed_integral(double a, double b, Forward&& forward) {
    if (a != a || b != b) {
        return a + b;
    }
    if (a == b) {
        return 0.0;
    }
    return (b < a) ? -forward(b, a) : forward(a, b);
}

}  // namespace pelumbra::core
