#include "core/newton_core.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <numbers>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/numeric_kit.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"

PELUMBRA_WIDE_VECTOR_UNIT

namespace pelumbra::core {

namespace {

// A group of points evaluated side by side as pairs (simd.hpp). Each step reads its center
// and coefficient once for the whole group, and the independent vectors hide the latency
// of the chain of dependent operations that every single point is.

template <std::size_t Pairs>
void nested_group(const double* centers, const double* cf, std::size_t m, const double* t,
                  double unit, double* out) noexcept {
    Pair tv[Pairs];
    Pair h[Pairs];
    // An output that is the input itself is read before it is written.
    for (std::size_t p = 0; p < Pairs; ++p) {
        tv[p] = load<Pair>(t + 2 * p) * unit;
        h[p] = splat<Pair>(cf[m - 1]);
    }
    for (std::size_t k = m - 1; k > 0; --k) {
        const double center = centers[k - 1];
        const double coefficient = cf[k - 1];
        for (std::size_t p = 0; p < Pairs; ++p) {
            h[p] = h[p] * (tv[p] - center) + coefficient;
        }
    }
    for (std::size_t p = 0; p < Pairs; ++p) {
        store(out + 2 * p, settled_nan(h[p]));
    }
}

// Eight points side by side for the derivative scheme (four two-wide vectors on baseline
// x86-64): the scheme's control flow depends on the step and the order only, never on the
// point, so every lane performs the scalar operations in the scalar order.
using Octet = Vector<double, 8>;
constexpr std::size_t octet_lanes = lanes_of<Octet>;

template <class V>
inline void broadcast(V& v, double c) noexcept {
    if constexpr (std::is_same_v<V, double>) {
        v = c;
    } else {
        v = splat<V>(c);
    }
}

// Orders below this run on a stack buffer of Taylor coefficients.
constexpr std::size_t stack_orders = 16;

// The Taylor coefficient d_k at t of the form into d[k], 1 <= k < m, with d holding k + 1
// entries (vectors travel by address only: no wide vector in a signature).
// After the step of coefficient i the inner polynomial has degree m-1-i, so its
// coefficients above that degree are structurally 0 and are not touched: the new top one
// is the old one below it (no 0 * (t - center), which an infinite t would turn into NaN).
// And with i steps still to come, each raising an index by at most one, coefficients
// below k - i can no longer reach d_k and are not computed.
template <class V>
void taylor_coefficient(const double* centers, const double* cf, std::size_t m, const V& t,
                        std::size_t k, V* d) noexcept {
    broadcast(d[0], cf[m - 1]);
    for (std::size_t i = m - 1; i-- > 0;) {
        const V s = t - centers[i];
        const std::size_t degree = m - 1 - i;
        const std::size_t lo = (k > i) ? k - i : 0;
        std::size_t j = (k < degree) ? k : degree;
        if (j == degree) {
            d[j] = d[j - 1];
            --j;
        }
        for (; j > 0 && j >= lo; --j) {
            d[j] = d[j] * s + d[j - 1];
        }
        if (lo == 0) {
            d[0] = d[0] * s + cf[i];
        }
    }
}

// k! as a double: exact up to 22!, then the rounded running product.
inline double factorial(std::size_t k) noexcept {
    double f = 1.0;
    for (std::size_t j = 2; j <= k; ++j) {
        f *= static_cast<double>(j);
    }
    return f;
}

// From d_k to the derivative of one point. A zero coefficient stays itself (an order
// whose factorial overflowed would otherwise turn it into NaN); a NaN query is NaN at
// every order, also at the top one, whose coefficient never meets t.
inline double derivative_of(double t, double dk, double k_factorial) noexcept {
    if (t != t) {
        return quiet_nan;
    }
    return settled_nan(dk == 0.0 ? dk : dk * k_factorial);
}

// Orders above the form's degree: 0, and NaN for a NaN query.
inline double vanished(double t) noexcept { return (t != t) ? quiet_nan : 0.0; }

template <class V>
struct TaylorBuffer {
    V local[stack_orders];
    std::vector<V> heap;

    explicit TaylorBuffer(std::size_t order) {
        if (order >= stack_orders) {
            heap.resize(order + 1);
        }
    }
    V* data() noexcept { return heap.empty() ? local : heap.data(); }
};

// The integral over [a, b] with a or b infinite (a < b): the polynomial's antiderivative
// grows like lead * t^(d+1) / (d+1) at both ends.
double divergent_integral(std::span<const double> cf, double a, double b) noexcept {
    std::size_t d = cf.size();
    while (d > 0 && cf[d - 1] == 0.0) {
        --d;
    }
    for (std::size_t i = 0; i < d; ++i) {
        if (!std::isfinite(cf[i])) {
            return quiet_nan;
        }
    }
    if (d == 0) {
        return 0.0;
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double sign = (cf[d - 1] > 0.0) ? 1.0 : -1.0;
    const std::size_t degree = d - 1;
    double total = 0.0;
    if (b == inf) {
        total += sign * inf;
    }
    if (a == -inf) {
        // -F(-inf), with F(-inf) = sign * (-1)^(degree+1) * inf.
        total += (degree % 2 == 0) ? sign * inf : -sign * inf;
    }
    return settled_nan(total);
}

// The integral over [mid - half, mid + half] from the Taylor coefficients at mid: the odd
// ones integrate to 0 exactly, the even ones to 2 d_k half^(k+1) / (k+1). Each such term is
// a mantissa and an exponent (half^(k+1) renormalised as it grows), and the terms are summed
// on the scale of the largest one, so no power of half overflows on the way.
double wide_integral(std::span<const double> centers, std::span<const double> cf, double mid,
                     double half) {
    const std::size_t m = cf.size();
    std::vector<double> d(m);
    d[0] = cf[m - 1];
    for (std::size_t i = m - 1; i-- > 0;) {
        const double s = mid - centers[i];
        const std::size_t degree = m - 1 - i;
        d[degree] = d[degree - 1];
        for (std::size_t j = degree - 1; j > 0; --j) {
            d[j] = d[j] * s + d[j - 1];
        }
        d[0] = d[0] * s + cf[i];
    }
    int half_exponent = 0;
    const double half_mantissa = std::frexp(half, &half_exponent);
    // half^(k+1) = power * 2^power_exponent, power in [0.5, 1).
    double power = half_mantissa;
    long power_exponent = half_exponent;
    double special = 0.0;
    long top = std::numeric_limits<long>::min();
    // d[k] becomes the mantissa of term k, exponents[k] its exponent.
    std::vector<long> exponents(m, 0);
    for (std::size_t k = 0; k < m; k += 2) {
        if (!std::isfinite(d[k])) {
            special += d[k];
        } else if (d[k] != 0.0) {
            int e = 0;
            d[k] = std::frexp(d[k] / static_cast<double>(k + 1) * power, &e);
            // The factor 2 of the symmetric integral goes into the exponent.
            exponents[k] = e + power_exponent + 1;
            top = std::max(top, exponents[k]);
        }
        int renormalised = 0;
        power = std::frexp(power * half_mantissa * half_mantissa, &renormalised);
        power_exponent += 2L * half_exponent + renormalised;
    }
    if (special != 0.0 || special != special) {
        return settled_nan(special);
    }
    if (top == std::numeric_limits<long>::min()) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < m; k += 2) {
        if (d[k] != 0.0) {
            sum += std::ldexp(d[k], static_cast<int>(std::max(exponents[k] - top, -4000L)));
        }
    }
    return settled_nan(std::ldexp(sum, static_cast<int>(std::clamp(top, -(1L << 20), 1L << 20))));
}

}  // namespace

double newton_form_half_spread(std::span<const double> centers) noexcept {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const double c : centers) {
        if (std::isfinite(c)) {
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
    }
    // Halves first, so that the spread of nodes near the largest double does not overflow.
    return (lo < hi) ? hi * 0.5 - lo * 0.5 : 0.0;
}

int newton_form_scale(std::span<const double> nodes) noexcept {
    const double half = newton_form_half_spread(nodes);
    if (half == 0.0) {
        return 0;
    }
    // The whole spread is 2 half, in [2^e, 2^(e+1)).
    const int e = std::ilogb(half) + 1;
    if (e >= -40 && e <= 40) {
        return 0;
    }
    return std::clamp(e, -1000, 1000);
}

bool newton_nodes_monotone(std::span<const double> nodes) noexcept {
    bool rising = true;
    bool falling = true;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        rising = rising && nodes[i - 1] <= nodes[i];
        falling = falling && nodes[i - 1] >= nodes[i];
    }
    return rising || falling;
}

int newton_form_exponent(long e, std::size_t k) noexcept {
    constexpr long cap = 1L << 20;
    const long product = e * static_cast<long>(std::min<std::size_t>(k, cap));
    return static_cast<int>(std::clamp(product, -cap, cap));
}

double newton_form_at(std::span<const double> centers, std::span<const double> cf,
                      double t) noexcept {
    const std::size_t m = cf.size();
    double h = cf[m - 1];
    for (std::size_t k = m - 1; k > 0; --k) {
        h = h * (t - centers[k - 1]) + cf[k - 1];
    }
    return settled_nan(h);
}

void newton_form_fill(std::span<const double> centers, std::span<const double> cf,
                      std::span<const double> ts, std::span<double> out, double unit) noexcept {
    const std::size_t count = ts.size();
    const std::size_t m = cf.size();
    if (m == 1) {
        // A constant: the queries are not even read, so a NaN among them changes nothing.
        std::fill(out.begin(), out.end(), settled_nan(cf[0]));
        return;
    }
    const double* c = centers.data();
    const double* f = cf.data();
    const double* t = ts.data();
    double* o = out.data();
    std::size_t i = 0;
    for (; count - i >= 8; i += 8) {
        nested_group<4>(c, f, m, t + i, unit, o + i);
    }
    if (count - i >= 4) {
        nested_group<2>(c, f, m, t + i, unit, o + i);
        i += 4;
    }
    for (; i < count; ++i) {
        o[i] = newton_form_at(centers, cf, t[i] * unit);
    }
}

double newton_form_derivative_at(std::span<const double> centers, std::span<const double> cf,
                                 double t, std::size_t order) {
    const std::size_t m = cf.size();
    if (order >= m) {
        return vanished(t);
    }
    TaylorBuffer<double> buffer(order);
    double* d = buffer.data();
    taylor_coefficient(centers.data(), cf.data(), m, t, order, d);
    return derivative_of(t, d[order], factorial(order));
}

void newton_form_derivative_fill(std::span<const double> centers, std::span<const double> cf,
                                 std::span<const double> ts, std::size_t order,
                                 std::span<double> out, double unit, int exponent) {
    const std::size_t count = ts.size();
    const std::size_t m = cf.size();
    if (order >= m) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = vanished(ts[i]);
        }
        return;
    }
    const auto in_x = [exponent](double v) { return exponent == 0 ? v : std::ldexp(v, exponent); };
    const double k_factorial = factorial(order);
    const double* c = centers.data();
    const double* f = cf.data();
    std::size_t i = 0;
    if (count >= octet_lanes) {
        TaylorBuffer<Octet> buffer(order);
        for (; count - i >= octet_lanes; i += octet_lanes) {
            const Octet t = load<Octet>(ts.data() + i) * unit;
            Octet* d = buffer.data();
            taylor_coefficient(c, f, m, t, order, d);
            // The queries are all read before the first result lands on them.
            for (std::size_t lane = 0; lane < octet_lanes; ++lane) {
                out[i + lane] = in_x(derivative_of(t[lane], d[order][lane], k_factorial));
            }
        }
    }
    if (i < count) {
        TaylorBuffer<double> buffer(order);
        double* d = buffer.data();
        for (; i < count; ++i) {
            const double t = ts[i] * unit;
            taylor_coefficient(c, f, m, t, order, d);
            out[i] = in_x(derivative_of(t, d[order], k_factorial));
        }
    }
}

double newton_form_integral(std::span<const double> centers, std::span<const double> cf, double a,
                            double b, double half_spread) {
    if (std::isinf(a) || std::isinf(b)) {
        return divergent_integral(cf, a, b);
    }
    const std::size_t m = cf.size();
    // Halves first, so that limits near the largest double do not overflow the midpoint.
    const double mid = a * 0.5 + b * 0.5;
    const double half = b * 0.5 - a * 0.5;
    if (m >= 2 && !(half <= 16.0 * half_spread)) {
        return wide_integral(centers, cf, mid, half);
    }
    // count points integrate degree 2 count - 1 exactly; the form has degree m - 1.
    const std::size_t count = (m + 1) / 2;
    double sum = 0.0;
    for (std::size_t i = 0; i < count / 2; ++i) {
        const LegendreRoot root = legendre_root(count, i, LegendreSettle::at_small_step);
        const double weight = legendre_weight(root.x, root.slope);
        const double offset = half * root.x;
        sum += weight * (newton_form_at(centers, cf, mid + offset) +
                         newton_form_at(centers, cf, mid - offset));
    }
    if (count % 2 == 1) {
        // The middle node is 0 itself; P'_count(0) = count * P_(count-1)(0).
        const double slope = legendre_at(count, 0.0).slope;
        sum += legendre_weight(0.0, slope) * newton_form_at(centers, cf, mid);
    }
    return settled_nan(half * sum);
}

Status NewtonCore::fit(std::vector<double> x, std::vector<double> y) {
    if (Status paired = check_paired(x.size(), y.size(), "y", "x and y"); !paired) {
        return paired;
    }
    const std::size_t n = x.size();
    const int scale = newton_form_scale(x);
    std::vector<double> unit_nodes;
    if (scale != 0) {
        unit_nodes.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            unit_nodes[k] = std::ldexp(x[k], -scale);
        }
    }
    const double* nodes = (scale != 0) ? unit_nodes.data() : x.data();
    double* dd = y.data();
    if (newton_nodes_monotone(x)) {
        // The table is built in y's own storage, which the fit owns: order j runs from the
        // top down, so each step still reads the order j-1 values below it.
        for (std::size_t j = 1; j < n; ++j) {
            for (std::size_t k = n - 1; k >= j; --k) {
                dd[k] = (dd[k] - dd[k - 1]) / (nodes[k] - nodes[k - j]);
            }
        }
    } else {
        // Node by node (newton_nodes_monotone), again in y's storage: coefficient k is
        // written once y[k] has been read, and later nodes' values lie above it. v[i] holds
        // the divided difference over the nodes 0..i-1 and node k. A zero coefficient is
        // stored as +0, whatever sign its last division gave it.
        std::vector<double> v(n);
        for (std::size_t k = 1; k < n; ++k) {
            const double node = nodes[k];
            v[0] = dd[k];
            for (std::size_t i = 0; i < k; ++i) {
                v[i + 1] = (dd[i] - v[i]) / (nodes[i] - node);
            }
            dd[k] = v[k] + 0.0;
        }
    }
    adopt_form(scale, x, std::move(unit_nodes), std::move(y));
    x_values_ = std::move(x);
    fitted_ = true;
    return {};
}

Status NewtonCore::restore(std::vector<double> x, std::vector<double> coefficients, double scale) {
    if (Status paired =
            check_paired(x.size(), coefficients.size(), "coefficients", "x and coefficients");
        !paired) {
        return paired;
    }
    const int expected = newton_form_scale(x);
    if (!(scale == static_cast<double>(expected))) {
        return fail("scale must be " + std::to_string(expected) + " for these nodes");
    }
    std::vector<double> unit_nodes;
    if (expected != 0) {
        unit_nodes.resize(x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            unit_nodes[k] = std::ldexp(x[k], -expected);
        }
    }
    adopt_form(expected, x, std::move(unit_nodes), std::move(coefficients));
    x_values_ = std::move(x);
    fitted_ = true;
    return {};
}

Status NewtonCore::restore_earlier(std::vector<double> x, std::vector<double> coefficients) {
    if (Status paired =
            check_paired(x.size(), coefficients.size(), "coefficients", "x and coefficients");
        !paired) {
        return paired;
    }
    // A state holds the coefficients in x; in the scaled variable they are exact multiples
    // of those, as far as those did not leave the range of doubles.
    const int scale = newton_form_scale(x);
    std::vector<double> unit_nodes;
    if (scale != 0) {
        unit_nodes.resize(x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            unit_nodes[k] = std::ldexp(x[k], -scale);
            coefficients[k] = newton_form_rescale(coefficients[k], scale, k);
        }
    }
    adopt_form(scale, x, std::move(unit_nodes), std::move(coefficients));
    x_values_ = std::move(x);
    fitted_ = true;
    return {};
}
}  // namespace pelumbra::core
