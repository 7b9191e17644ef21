#include "core/chebyshev_core.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "core/core_trait.hpp"
#include "core/format.hpp"

namespace pelumbra::core {

namespace {

constexpr double pi = 3.141592653589793;

// The angle of node j, ((2j + 1) * pi) / (2n): the product first, then the division, the
// one formula the nodes and the fit share so that both see the same cosines.
inline double node_angle(std::size_t j, double two_n) {
    return (static_cast<double>(2 * j + 1) * pi) / two_n;
}

// 2.0 * n equals the double nearest 2n for every n (doubling commutes with rounding)
// without forming 2n as an integer, which could wrap.
inline double twice(std::size_t n) { return 2.0 * static_cast<double>(n); }

std::string range_message(double x, double x_min, double x_max) {
    std::string text = "x value ";
    text += format_fixed(x, 4);
    text += " is outside interpolation range [";
    text += format_fixed(x_min, 4);
    text += ", ";
    text += format_fixed(x_max, 4);
    text += ']';
    return text;
}

// Ordered comparisons: a NaN x is never outside, and neither is anything when a bound is NaN.
inline bool outside(double x, double x_min, double x_max) { return x < x_min || x > x_max; }

// The first point of xs[0, count) outside the interval, as its message. The common case
// (all inside) is one pass without an early exit, which compiles to vector compares.
Status check_range(const double* xs, std::size_t count, double x_min, double x_max) {
    bool any_outside = false;
    for (std::size_t i = 0; i < count; ++i) {
        any_outside |= outside(xs[i], x_min, x_max);
    }
    if (!any_outside) {
        return {};
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (outside(xs[i], x_min, x_max)) {
            return fail(range_message(xs[i], x_min, x_max));
        }
    }
    return {};
}

// b_k = ((tt * b_(k+1)) + c_k) - b_(k+2) from k = n - 1 down to 0, then b_0 - t * b_1.
// The zero starting values take part in the arithmetic like any other, so a NaN t gives
// NaN whatever n is.
inline double clenshaw(const double* c, std::size_t n, double t) {
    const double tt = t + t;
    double b1 = 0.0;
    double b2 = 0.0;
    for (std::size_t k = n; k-- > 0;) {
        const double b = ((tt * b1) + c[k]) - b2;
        b2 = b1;
        b1 = b;
    }
    return b1 - t * b2;
}

// sum += T_i * c_i in increasing i, T_i by T_i = (t + t) * T_(i-1) - T_(i-2) from T_0 = 1
// and T_1 = t. Carrying the last two values forward performs, for every T_i, exactly the
// operations of recomputing it from T_0 and T_1, so the sum has the same bits at O(n).
inline double direct(const double* c, std::size_t n, double t) {
    double sum = 0.0;
    sum += 1.0 * c[0];
    if (n == 1) {
        return sum;
    }
    sum += t * c[1];
    const double two_t = t + t;
    double before = 1.0;
    double last = t;
    for (std::size_t i = 2; i < n; ++i) {
        const double next = two_t * last - before;
        sum += next * c[i];
        before = last;
        last = next;
    }
    return sum;
}

// Two doubles per register: SSE2, which every x86-64 has. Each lane does its own IEEE
// operations; nothing is fused or reordered across lanes.
using Pair = double __attribute__((vector_size(16)));

// Clenshaw at Points values of t in lockstep: each coefficient is read once and applied
// to every lane, eight coefficients per pass from the top, then the rest one at a time.
// Each lane runs the scalar sequence of `clenshaw`, so it returns the same bits. t is
// copied in before anything is written, so out may alias t.
template <std::size_t Points>
inline void clenshaw_lockstep(const double* t_in, const double* c, std::size_t n, double* out) noexcept {
    static_assert(Points % 2 == 0);
    constexpr std::size_t lanes = Points / 2;
    Pair t[lanes];
    Pair tt[lanes];
    Pair b1[lanes];
    Pair b2[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        std::memcpy(&t[l], t_in + 2 * l, sizeof(Pair));
        tt[l] = t[l] + t[l];
        b1[l] = Pair{0.0, 0.0};
        b2[l] = Pair{0.0, 0.0};
    }
    const auto step = [&](double ck) {
        for (std::size_t l = 0; l < lanes; ++l) {
            const Pair b = ((tt[l] * b1[l]) + ck) - b2[l];
            b2[l] = b1[l];
            b1[l] = b;
        }
    };
    std::size_t k = n;
    for (; k >= 8; k -= 8) {
        step(c[k - 1]);
        step(c[k - 2]);
        step(c[k - 3]);
        step(c[k - 4]);
        step(c[k - 5]);
        step(c[k - 6]);
        step(c[k - 7]);
        step(c[k - 8]);
    }
    while (k > 0) {
        --k;
        step(c[k]);
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        const Pair r = b1[l] - t[l] * b2[l];
        std::memcpy(out + 2 * l, &r, sizeof(Pair));
    }
}

}  // namespace

void chebyshev_evaluate_clenshaw32(std::span<const double, 32> t,
                                   std::span<const double> coefficients,
                                   std::span<double, 32> out) noexcept {
    clenshaw_lockstep<32>(t.data(), coefficients.data(), coefficients.size(), out.data());
}

ChebyshevCore::ChebyshevCore(std::vector<double> nodes, double x_min, double x_max,
                             bool use_clenshaw) noexcept
    : nodes_(std::move(nodes)), x_min_(x_min), x_max_(x_max), use_clenshaw_(use_clenshaw) {}

Result<ChebyshevCore> ChebyshevCore::create(std::size_t n_points, double x_min, double x_max,
                                            bool use_clenshaw) {
    if (n_points == 0) {
        return fail(Message{"n_points must be positive"});
    }
    if (x_min >= x_max) {
        return fail(Message{"x_min must be less than x_max"});
    }
    std::vector<double> nodes(n_points);
    const double mid = (x_min + x_max) * 0.5;
    const double half = (x_max - x_min) * 0.5;
    const double two_n = twice(n_points);
    // Mirror pairs get one cosine each, so the nodes are exactly symmetric about mid.
    for (std::size_t j = 0; j < n_points / 2; ++j) {
        const double d = std::cos(node_angle(j, two_n)) * half;
        nodes[j] = mid + d;
        nodes[n_points - 1 - j] = mid - d;
    }
    if (n_points % 2 == 1) {
        nodes[(n_points - 1) / 2] = mid;
    }
    return ChebyshevCore(std::move(nodes), x_min, x_max, use_clenshaw);
}

Status ChebyshevCore::fit(std::span<const double> y) {
    const std::size_t n = nodes_.size();
    if (y.size() != n) {
        return fail("Expected " + format_count(n) + " y values (one for each Chebyshev node), got " +
                    format_count(y.size()));
    }
    // s[k] collects sum_j y_j * T_k(cos theta_j). Node m = n - 1 - i mirrors node i, and
    // T_k(cos theta_m) = (-1)^k T_k(cos theta_i), so a pair contributes its sum to the even
    // k and its difference to the odd k, with one cosine for both.
    std::vector<double> s(n, 0.0);
    const double two_n = twice(n);
    for (std::size_t i = 0; i < n / 2; ++i) {
        const std::size_t m = n - 1 - i;
        const double sum = y[i] + y[m];
        const double diff = y[i] - y[m];
        const double u = std::cos(node_angle(i, two_n));
        s[0] += sum;
        s[1] += u * diff;
        if (n < 3) {
            continue;
        }
        const double t2 = u * (u + u) + (-1.0);
        s[2] += t2 * sum;
        if (n < 4) {
            continue;
        }
        const double t3 = (u + u) * t2 - u;
        s[3] += t3 * diff;
        // T_k = 2 T_2 T_(k-2) - T_(k-4): the even and the odd chain each step by two.
        const double two_t2 = t2 + t2;
        double even_before = 1.0;
        double even_last = t2;
        double odd_before = u;
        double odd_last = t3;
        std::size_t k = 4;
        for (; k + 1 < n; k += 2) {
            const double even = two_t2 * even_last - even_before;
            const double odd = two_t2 * odd_last - odd_before;
            s[k] += sum * even;
            s[k + 1] += diff * odd;
            even_before = even_last;
            even_last = even;
            odd_before = odd_last;
            odd_last = odd;
        }
        if (k < n) {
            s[k] += sum * (two_t2 * even_last - even_before);
        }
    }
    if (n % 2 == 1) {
        // The middle node has no mirror; its cosine, cos(n pi / 2n) in doubles, is tiny
        // but not zero, and it goes through the ordinary one-step recurrence.
        const double v = y[(n - 1) / 2];
        s[0] += v;
        if (n >= 3) {
            const double u = std::cos(node_angle((n - 1) / 2, two_n));
            s[1] += u * v;
            const double t2 = u * (u + u) + (-1.0);
            s[2] += t2 * v;
            double before = u;
            double last = t2;
            for (std::size_t k = 3; k < n; ++k) {
                const double next = (u + u) * last - before;
                s[k] += v * next;
                before = last;
                last = next;
            }
        }
    }
    s[0] = s[0] / static_cast<double>(n);
    const double f = 2.0 / static_cast<double>(n);
    for (std::size_t k = 1; k < n; ++k) {
        s[k] = s[k] * f;
    }
    coefficients_ = std::move(s);
    fitted_ = true;
    return {};
}

Result<double> ChebyshevCore::evaluate_single(double x) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_y});
    }
    if (outside(x, x_min_, x_max_)) {
        return fail(range_message(x, x_min_, x_max_));
    }
    // Written as the sum (x - x_min) + (x - x_min) so that the ends map to exactly -1 and 1.
    const double t = ((x - x_min_) + (x - x_min_)) / (x_max_ - x_min_) + (-1.0);
    const double* c = coefficients_.data();
    const std::size_t n = coefficients_.size();
    return use_clenshaw_ ? clenshaw(c, n, t) : direct(c, n, t);
}

Status ChebyshevCore::fill_many(std::span<const double> xs, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_y});
    }
    if (Status lengths = check_fill_lengths(xs.size(), out.size()); !lengths) {
        return lengths;
    }
    const double* c = coefficients_.data();
    const std::size_t n = coefficients_.size();
    const std::size_t m = xs.size();
    const double* x = xs.data();
    double* o = out.data();

    if (!use_clenshaw_) {
        for (std::size_t i = 0; i < m; ++i) {
            if (outside(x[i], x_min_, x_max_)) {
                return fail(range_message(x[i], x_min_, x_max_));
            }
            const double t = ((x[i] - x_min_) + (x[i] - x_min_)) / (x_max_ - x_min_) + (-1.0);
            o[i] = direct(c, n, t);
        }
        return {};
    }

    // One multiply-add per point instead of the single-point division; its last bit may
    // differ from that mapping, never from the Clenshaw sum that follows.
    const double scale = 2.0 / (x_max_ - x_min_);
    const double offset = (-1.0) - x_min_ * scale;
    double t[32];
    const auto map = [&](std::size_t begin, std::size_t count) {
        for (std::size_t l = 0; l < count; ++l) {
            t[l] = x[begin + l] * scale + offset;
        }
    };

    // Leading blocks of 32, each checked just before it is evaluated.
    const bool canonical = x_min_ == -1.0 && x_max_ == 1.0;
    std::size_t i = 0;
    for (; m - i >= 32; i += 32) {
        if (Status in_range = check_range(x + i, 32, x_min_, x_max_); !in_range) {
            return in_range;
        }
        if (canonical) {
            std::memcpy(t, x + i, sizeof t);
        } else {
            map(i, 32);
        }
        chebyshev_evaluate_clenshaw32(std::span<const double, 32>(t, 32), coefficients_,
                                      std::span<double, 32>(o + i, 32));
    }
    // The fewer than 32 left: at most one block each of 16, 8 and 4, then singles.
    const auto block = [&]<std::size_t Points>() -> Status {
        if (m - i < Points) {
            return {};
        }
        if (Status in_range = check_range(x + i, Points, x_min_, x_max_); !in_range) {
            return in_range;
        }
        map(i, Points);
        clenshaw_lockstep<Points>(t, c, n, o + i);
        i += Points;
        return {};
    };
    if (Status done = block.template operator()<16>(); !done) {
        return done;
    }
    if (Status done = block.template operator()<8>(); !done) {
        return done;
    }
    if (Status done = block.template operator()<4>(); !done) {
        return done;
    }
    for (; i < m; ++i) {
        if (outside(x[i], x_min_, x_max_)) {
            return fail(range_message(x[i], x_min_, x_max_));
        }
        o[i] = clenshaw(c, n, x[i] * scale + offset);
    }
    return {};
}


Status ChebyshevCore::restore(std::vector<double> coefficients) {
    if (coefficients.size() != nodes_.size()) {
        return fail("expected " + format_count(nodes_.size()) + " coefficients (one for each Chebyshev node), got " +
                    format_count(coefficients.size()));
    }
    coefficients_ = std::move(coefficients);
    fitted_ = true;
    return {};
}
}  // namespace pelumbra::core
