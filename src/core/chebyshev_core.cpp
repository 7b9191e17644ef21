#include "core/chebyshev_core.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/core_trait.hpp"
#include "core/fft_dct.hpp"
#include "core/format.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"

PELUMBRA_WIDE_VECTOR_UNIT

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

constexpr const char* message_not_finite = "x_min and x_max must be finite";
constexpr const char* message_width_not_finite = "x_max - x_min must be finite";

// x mapped onto [-1, 1], written with the sum (x - x_min) + (x - x_min) so that the ends
// map to exactly -1 and 1. That sum overflows only for an interval wider than half the
// largest double; there the halved width, exact at that size, takes its place and gives
// the same quotient.
inline double unit_argument(double x, double x_min, double x_max) {
    const double a = x - x_min;
    const double twice_a = a + a;
    if (std::isinf(twice_a)) {
        return a / ((x_max - x_min) * 0.5) + (-1.0);
    }
    return twice_a / (x_max - x_min) + (-1.0);
}

// Up to this many nodes the fit runs the pairwise recurrences, whose values are as good as
// exact there; longer series lose digits to them (about n^2 times the rounding at n = 10^4)
// and go through the fast cosine transform below instead.
constexpr std::size_t recurrence_limit = 16;

// The coefficients of a long series by the cosine transform of fft_dct.hpp. Its rounding is
// relative to the size of what it transforms, so it takes z_k = y_k - m, with m the middle
// of the samples' range: a constant has no share in c_1 ... c_(n-1), and data with an
// offset (1e6 + small) keep the accuracy of their variation.
std::vector<double> transformed_coefficients(std::span<const double> y) {
    const std::size_t n = y.size();
    double lowest = y[0];
    double highest = y[0];
    for (double v : y) {
        lowest = v < lowest ? v : lowest;
        highest = v > highest ? v : highest;
    }
    // Halves first: the sum of two large samples of one sign could overflow.
    const double m = lowest * 0.5 + highest * 0.5;
    std::vector<double> z(n);
    for (std::size_t k = 0; k < n; ++k) {
        z[k] = y[k] - m;
    }
    std::vector<double> c = cosine_transform(z);
    const double sum = c[0];
    const double f = 2.0 / static_cast<double>(n);
    for (double& v : c) {
        v = v * f;
    }
    c[0] = m + sum / static_cast<double>(n);
    return c;
}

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

// `direct` at Lanes * Vectors values of t side by side: each coefficient is read once and
// applied to every lane, and every lane performs the scalar sequence of `direct` (the
// same zero start, products and sums, in the same order), so it returns the same bits.
// One point alone is a serial chain of a multiply and a subtraction per term; several
// independent chains fill the pipeline. t is read before anything is written, so out may
// alias t.
template <std::size_t Lanes, std::size_t Vectors>
struct DirectBlock {
    using V = Vector<double, Lanes>;
    static constexpr std::size_t points = Lanes * Vectors;

    [[gnu::always_inline]] static inline void run(const double* t_in, const double* c,
                                                  std::size_t n, double* out) noexcept {
        V t[Vectors];
        V sum[Vectors];
        const V first = splat<V>(1.0) * splat<V>(c[0]);
        for (std::size_t v = 0; v < Vectors; ++v) {
            t[v] = load<V>(t_in + v * Lanes);
            sum[v] = splat<V>(0.0) + first;
        }
        if (n > 1) {
            V two_t[Vectors];
            V before[Vectors];
            V last[Vectors];
            const V c1 = splat<V>(c[1]);
            for (std::size_t v = 0; v < Vectors; ++v) {
                sum[v] = sum[v] + t[v] * c1;
                two_t[v] = t[v] + t[v];
                before[v] = splat<V>(1.0);
                last[v] = t[v];
            }
            for (std::size_t i = 2; i < n; ++i) {
                const V ci = splat<V>(c[i]);
                for (std::size_t v = 0; v < Vectors; ++v) {
                    const V next = two_t[v] * last[v] - before[v];
                    sum[v] = sum[v] + next * ci;
                    before[v] = last[v];
                    last[v] = next;
                }
            }
        }
        for (std::size_t v = 0; v < Vectors; ++v) {
            store(out + v * Lanes, settled_nan(sum[v]));
        }
    }

    // All of t[0, count): whole blocks, then the rest as one block padded with zeros.
    [[gnu::always_inline]] static inline void many(const double* t, const double* c, std::size_t n,
                                                   double* out, std::size_t count) noexcept {
        std::size_t i = 0;
        for (; count - i >= points; i += points) {
            run(t + i, c, n, out + i);
        }
        if (i < count) {
            double pad_t[points] = {};
            double pad_out[points];
            __builtin_memcpy(pad_t, t + i, (count - i) * sizeof(double));
            run(pad_t, c, n, pad_out);
            __builtin_memcpy(out + i, pad_out, (count - i) * sizeof(double));
        }
    }
};

using DirectEntry = void (*)(const double* t, const double* c, std::size_t n, double* out,
                             std::size_t count);

// The vector counts measured fastest per set (in CPU time per point and term, 100 and 1000
// terms): four chains on the sixteen registers of SSE2 and AVX2, eight on AVX-512's 32.
// Fewer leave the multiply-subtract chain's latency exposed, more spill.
#define PELUMBRA_DIRECT_ENTRY(SET, LANES, VECTORS)                                  \
    PELUMBRA_ISA_ENTRY(SET)                                                         \
    void direct_##SET(const double* t, const double* c, std::size_t n, double* out, \
                      std::size_t count) {                                          \
        DirectBlock<LANES, VECTORS>::many(t, c, n, out, count);                     \
    }
PELUMBRA_DIRECT_ENTRY(baseline, 2, 4)
PELUMBRA_DIRECT_ENTRY(avx2, 4, 4)
PELUMBRA_DIRECT_ENTRY(avx512, 8, 8)
#undef PELUMBRA_DIRECT_ENTRY

constexpr IsaTable<DirectEntry> direct_entries{{direct_baseline, direct_avx2, direct_avx512}};

// Points mapped and summed per pass of a Direct batch: a multiple of every entry's block,
// small enough for the stack.
constexpr std::size_t direct_chunk = 256;

// The Direct batch: per chunk of points in input order, the range check, single
// evaluation's mapping, then the side by side sums. A point outside ends the call with its
// message after the points before it are written, as a point-by-point loop leaves them.
// out may be xs: a chunk's x are mapped into t before its results are written.
Status direct_batch(const double* c, std::size_t n, const double* x, std::size_t m, double x_min,
                    double x_max, double* out) {
    const DirectEntry entry = direct_entries.widest();
    double t[direct_chunk];
    for (std::size_t i = 0; i < m; i += direct_chunk) {
        std::size_t count = m - i < direct_chunk ? m - i : direct_chunk;
        const Status in_range = check_range(x + i, count, x_min, x_max);
        if (!in_range) {
            count = 0;
            while (!outside(x[i + count], x_min, x_max)) {
                ++count;
            }
        }
        for (std::size_t l = 0; l < count; ++l) {
            t[l] = unit_argument(x[i + l], x_min, x_max);
        }
        entry(t, c, n, out + i, count);
        if (!in_range) {
            return in_range;
        }
    }
    return {};
}

// Clenshaw at Points values of t in lockstep, as pairs (simd.hpp): each coefficient is
// read once and applied to every lane, eight coefficients per pass from the top, then the
// rest one at a time. Each lane runs the scalar sequence of `clenshaw`, so it returns the
// same bits. t is copied in before anything is written, so out may alias t.
template <std::size_t Points>
inline void clenshaw_lockstep(const double* t_in, const double* c, std::size_t n,
                              double* out) noexcept {
    static_assert(Points % 2 == 0);
    constexpr std::size_t lanes = Points / 2;
    Pair t[lanes];
    Pair tt[lanes];
    Pair b1[lanes];
    Pair b2[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        t[l] = load<Pair>(t_in + 2 * l);
        tt[l] = t[l] + t[l];
        b1[l] = splat<Pair>(0.0);
        b2[l] = splat<Pair>(0.0);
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
        store(out + 2 * l, settled_nan(b1[l] - t[l] * b2[l]));
    }
}

// The derivative series, `order` steps (order < n) in place: d holds c_0 ... c_(n-1) on
// entry and d_0 ... d_(n-order-1) on return. Each step runs d_(k-1) = d_(k+1) + 2k c_k
// from the top (the two newest d in registers, the c about to be overwritten saved first),
// halves d_0 (the series' c_0 is not halved, so the recurrence's d_0 is twice the
// coefficient), and multiplies every new coefficient by scale = 2 / (x_max - x_min), the
// chain rule of the mapping taken one order at a time so that neither the series nor a
// power of the scale overflows on its own.
void derivative_series(double* d, std::size_t n, std::size_t order, double scale) noexcept {
    for (std::size_t m = n; m > n - order; --m) {
        double c_k = d[m - 1];
        double d_above = 0.0;  // d_(k+1)
        double d_k = 0.0;
        for (std::size_t k = m - 1; k >= 1; --k) {
            const double c_below = d[k - 1];
            const double v = d_above + static_cast<double>(2 * k) * c_k;
            d[k - 1] = v;
            d_above = d_k;
            d_k = v;
            c_k = c_below;
        }
        d[0] = d[0] * 0.5;
        for (std::size_t j = 0; j + 1 < m; ++j) {
            d[j] = d[j] * scale;
        }
    }
}

// The antiderivative series of c[0, n) into i[0, n]: i_0 = 0 (the constant cancels in a
// definite integral) and i_k = (c_(k-1) - c_(k+1)) / 2k, where k = 1 takes c_0 + c_0
// because T_0 integrates to T_1 while the series' c_0 is not halved; c_k = 0 for k >= n.
void antiderivative_series(const double* c, std::size_t n, double* i) noexcept {
    i[0] = 0.0;
    for (std::size_t k = 1; k <= n; ++k) {
        const double below = k == 1 ? c[0] + c[0] : c[k - 1];
        const double above = k + 1 < n ? c[k + 1] : 0.0;
        i[k] = (below - above) / static_cast<double>(2 * k);
    }
}

// Scratch for a series of up to `n` doubles: on the stack for the short series that are
// the common case, so that a single call allocates nothing; on the heap beyond.
class SeriesScratch {
public:
    explicit SeriesScratch(std::size_t n) {
        if (n > sizeof local_ / sizeof local_[0]) {
            heap_.resize(n);
            data_ = heap_.data();
        }
    }
    SeriesScratch(const SeriesScratch&) = delete;
    SeriesScratch& operator=(const SeriesScratch&) = delete;
    double* data() noexcept { return data_; }

private:
    double local_[64];
    std::vector<double> heap_;
    double* data_ = local_;
};

// A derivative above the series' degree: 0 everywhere, NaN for a NaN x.
inline double vanished(double x) noexcept { return x == x ? 0.0 : quiet_nan; }

}  // namespace

void chebyshev_evaluate_clenshaw32(std::span<const double, 32> t,
                                   std::span<const double> coefficients,
                                   std::span<double, 32> out) noexcept {
    clenshaw_lockstep<32>(t.data(), coefficients.data(), coefficients.size(), out.data());
}

void chebyshev_evaluate_direct(Isa isa, std::span<const double> t,
                               std::span<const double> coefficients,
                               std::span<double> out) noexcept {
    direct_entries[isa](t.data(), coefficients.data(), coefficients.size(), out.data(),
                        t.size() < out.size() ? t.size() : out.size());
}

ChebyshevCore::ChebyshevCore(std::vector<double> nodes, double x_min, double x_max,
                             bool use_clenshaw) noexcept
    : nodes_(std::move(nodes)), x_min_(x_min), x_max_(x_max), use_clenshaw_(use_clenshaw) {}

Status ChebyshevCore::check_parameters(std::size_t n_points, double x_min, double x_max) {
    if (n_points == 0) {
        return fail(Message{"n_points must be positive"});
    }
    if (x_min >= x_max) {
        return fail(Message{"x_min must be less than x_max"});
    }
    // Infinite or NaN bounds, or a width that overflows, make infinite or NaN nodes and a
    // mapping onto [-1, 1] that sends every query to NaN or to a wrong place.
    if (!std::isfinite(x_min) || !std::isfinite(x_max)) {
        return fail(Message{message_not_finite});
    }
    if (!std::isfinite(x_max - x_min)) {
        return fail(Message{message_width_not_finite});
    }
    return {};
}

Result<ChebyshevCore> ChebyshevCore::create(std::size_t n_points, double x_min, double x_max,
                                            bool use_clenshaw) {
    if (Status checked = check_parameters(n_points, x_min, x_max); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    std::vector<double> nodes(n_points);
    // The sum of two bounds of one sign can overflow where their difference does not;
    // their halves, exact at that size, then give the same midpoint.
    double mid = (x_min + x_max) * 0.5;
    if (std::isinf(mid)) {
        mid = x_min * 0.5 + x_max * 0.5;
    }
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

namespace {

// The coefficients of a short series, by recurrences over the nodes' cosines.
std::vector<double> recurrence_coefficients(std::span<const double> y) {
    const std::size_t n = y.size();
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
    return s;
}

// What a batch point costs for each term of the series, from the low end of measurements,
// so that a batch is split only where the threads surely pay.
constexpr double chebyshev_ns_per_term = 0.2;

// What is left of a batch after its blocks of 32, fewer than 32 points: at most one block
// each of 16, 8 and 4 (block<Points>() evaluates one, or does nothing when fewer points are
// left), stopping at the first failure; the singles are the caller's.
template <class Block>
Status tail_blocks(const Block& block) {
    Status done = block.template operator()<16>();
    if (done) {
        done = block.template operator()<8>();
    }
    if (done) {
        done = block.template operator()<4>();
    }
    return done;
}

// fill_chunks in chunks of whole blocks of 32 (the batch's own schedule), but only once every
// point is known to be in the interval: a batch with a point outside runs on the calling
// thread, so that it stops where one thread stops, with the same message and the same
// results written before it.
template <class Fill>
Status fill_in_range(std::span<const double> xs, std::span<double> out, double x_min, double x_max,
                     double ns_per_point, const Fill& fill) {
    const std::size_t m = xs.size();
    if (static_cast<double>(m) * ns_per_point < parallel_threshold_ns ||
        !check_range(xs.data(), m, x_min, x_max)) {
        return fill(xs, out);
    }
    return fill_chunks(xs, out, ns_per_point, 32, fill);
}

}  // namespace

Status ChebyshevCore::fit(std::span<const double> y) {
    const std::size_t n = nodes_.size();
    if (y.size() != n) {
        return fail("Expected " + format_count(n) +
                    " y values (one for each Chebyshev node), got " + format_count(y.size()));
    }
    std::vector<double> c =
        n > recurrence_limit ? transformed_coefficients(y) : recurrence_coefficients(y);
    coefficients_ = std::move(c);
    fitted_ = true;
    return {};
}

Result<double> ChebyshevCore::evaluate_single(double x) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    if (outside(x, x_min_, x_max_)) {
        return fail(range_message(x, x_min_, x_max_));
    }
    const double t = unit_argument(x, x_min_, x_max_);
    const double* c = coefficients_.data();
    const std::size_t n = coefficients_.size();
    return settled_nan(use_clenshaw_ ? clenshaw(c, n, t) : direct(c, n, t));
}

Status ChebyshevCore::fill_many(std::span<const double> xs, std::span<double> out) const {
    if (auto settled = open_batch(fitted_, fit_hint, xs.size(), out.size())) {
        return *settled;
    }
    return fill_in_range(
        xs, out, x_min_, x_max_, chebyshev_ns_per_term * static_cast<double>(coefficients_.size()),
        [this](std::span<const double> x, std::span<double> o) {
            return fill_series_range(coefficients_.data(), coefficients_.size(), x, o);
        });
}

double ChebyshevCore::sum_series(const double* c, std::size_t n, double t) const noexcept {
    return settled_nan(use_clenshaw_ ? clenshaw(c, n, t) : direct(c, n, t));
}

Result<double> ChebyshevCore::derivative_at(double x, std::size_t order) const {
    if (outside(x, x_min_, x_max_)) {
        return fail(range_message(x, x_min_, x_max_));
    }
    const std::size_t n = coefficients_.size();
    if (order >= n) {
        return vanished(x);
    }
    SeriesScratch scratch(n);
    double* d = scratch.data();
    std::memcpy(d, coefficients_.data(), n * sizeof(double));
    derivative_series(d, n, order, 2.0 / (x_max_ - x_min_));
    return sum_series(d, n - order, unit_argument(x, x_min_, x_max_));
}

Status ChebyshevCore::fill_derivatives(std::span<const double> xs, std::size_t order,
                                       std::span<double> out) const {
    const std::size_t n = coefficients_.size();
    const std::size_t m = xs.size();
    const double* x = xs.data();
    double* o = out.data();
    if (order >= n) {
        for (std::size_t i = 0; i < m; ++i) {
            if (outside(x[i], x_min_, x_max_)) {
                return fail(range_message(x[i], x_min_, x_max_));
            }
            o[i] = vanished(x[i]);
        }
        return {};
    }
    std::vector<double> series(coefficients_);
    derivative_series(series.data(), n, order, 2.0 / (x_max_ - x_min_));
    const double* d = series.data();
    const std::size_t len = n - order;
    return fill_in_range(xs, out, x_min_, x_max_, chebyshev_ns_per_term * static_cast<double>(len),
                         [&](std::span<const double> x, std::span<double> o) {
                             return fill_series_range(d, len, x, o);
                         });
}

Status ChebyshevCore::fill_series_range(const double* d, std::size_t len,
                                        std::span<const double> xs, std::span<double> out) const {
    const std::size_t m = xs.size();
    const double* x = xs.data();
    double* o = out.data();
    if (!use_clenshaw_) {
        return direct_batch(d, len, x, m, x_min_, x_max_, o);
    }

    // Blocks of 32, then at most one each of 16, 8 and 4, then singles, every point mapped
    // by single evaluation's division: a multiply by the inverse half-width (or taking x as
    // t on [-1, 1], where x + 1 may round) would change a last bit of t and so of the sum,
    // and the mapping is a small part of a point's cost even for short series. Where twice
    // the width is finite, so is twice any x - x_min of the interval, and unit_argument is
    // the branch-free quotient below, which vectorises.
    const double width = x_max_ - x_min_;
    const bool narrow = std::isfinite(width + width);
    double t[32];
    std::size_t i = 0;
    const auto block = [&]<std::size_t Points>() -> Status {
        if (m - i < Points) {
            return {};
        }
        if (Status in_range = check_range(x + i, Points, x_min_, x_max_); !in_range) {
            return in_range;
        }
        if (narrow) {
            for (std::size_t l = 0; l < Points; ++l) {
                const double a = x[i + l] - x_min_;
                t[l] = (a + a) / width + (-1.0);
            }
        } else {
            for (std::size_t l = 0; l < Points; ++l) {
                t[l] = unit_argument(x[i + l], x_min_, x_max_);
            }
        }
        clenshaw_lockstep<Points>(t, d, len, o + i);
        i += Points;
        return {};
    };
    while (m - i >= 32) {
        if (Status done = block.template operator()<32>(); !done) {
            return done;
        }
    }
    if (Status done = tail_blocks(block); !done) {
        return done;
    }
    for (; i < m; ++i) {
        if (outside(x[i], x_min_, x_max_)) {
            return fail(range_message(x[i], x_min_, x_max_));
        }
        o[i] = settled_nan(clenshaw(d, len, unit_argument(x[i], x_min_, x_max_)));
    }
    return {};
}

// The antiderivative's difference F(tb) - F(ta) = sum_k i_k (T_k(tb) - T_k(ta)) is taken
// as (tb - ta) sum_k i_k E_k with the divided differences E_k = (T_k(tb) - T_k(ta)) /
// (tb - ta), which follow E_0 = 0, E_1 = 1, E_(k+1) = 2 (tb E_k + T_k(ta)) - E_(k-1). No
// two large values of F cancel, so limits close together (relative to the interval) keep
// their digits, and an odd term over limits symmetric about the middle contributes exactly
// 0. The factor (tb - ta) (x_max - x_min) / 2 is b - a itself, one rounding, where the
// mapped limits would carry their own roundings relative to the interval.
double ChebyshevCore::integral_between(double a, double b) const {
    const std::size_t n = coefficients_.size();
    SeriesScratch scratch(n + 1);
    double* series = scratch.data();
    antiderivative_series(coefficients_.data(), n, series);
    const double ta = unit_argument(a, x_min_, x_max_);
    const double tb = unit_argument(b, x_min_, x_max_);
    double t_before = 1.0;  // T_(k-1)(ta)
    double t_last = ta;     // T_k(ta)
    double e_before = 0.0;  // E_(k-1)
    double e_last = 1.0;    // E_k
    double sum = series[1];
    for (std::size_t k = 1; k < n; ++k) {
        const double u = tb * e_last + t_last;
        const double e_next = (u + u) - e_before;
        const double t_next = (ta + ta) * t_last - t_before;
        sum = sum + series[k + 1] * e_next;
        e_before = e_last;
        e_last = e_next;
        t_before = t_last;
        t_last = t_next;
    }
    return settled_nan(sum * (b - a));
}

Result<double> ChebyshevCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    if (outside(a, x_min_, x_max_)) {
        return fail(range_message(a, x_min_, x_max_));
    }
    if (outside(b, x_min_, x_max_)) {
        return fail(range_message(b, x_min_, x_max_));
    }
    return settled_signed_integral(
        a, b, [this](double lo, double hi) { return integral_between(lo, hi); });
}

Status ChebyshevCore::restore(std::vector<double> coefficients) {
    if (coefficients.size() != nodes_.size()) {
        return fail("expected " + format_count(nodes_.size()) +
                    " coefficients (one for each Chebyshev node), got " +
                    format_count(coefficients.size()));
    }
    coefficients_ = std::move(coefficients);
    fitted_ = true;
    return {};
}
}  // namespace pelumbra::core
