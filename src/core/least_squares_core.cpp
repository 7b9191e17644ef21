#include "core/least_squares_core.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/numeric_kit.hpp"
#include "core/parallel.hpp"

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

// The coefficient of t^i in the order-th derivative of sum c_j t^j, in x: c_j times the
// falling factorial j (j - 1) ... (j - order + 1) (formed exactly while it stays below 2^53),
// then times dt/dx = 2^-e once per order, as one exact power-of-two scaling (ldexp), so that
// no power of a huge or tiny scale is formed on the way. Every caller forms it by this one
// sequence, so single and batch results agree in their bits.
inline double derived_coefficient(const double* c, std::size_t i, std::size_t order, int exponent) {
    const std::size_t j = i + order;
    double factor = 1.0;
    for (std::size_t m = 0; m < order; ++m) {
        factor = factor * static_cast<double>(j - m);
    }
    const long long shift = -static_cast<long long>(exponent) * static_cast<long long>(order);
    // Beyond +-2200 every finite value over- or underflows alike.
    const int clamped = static_cast<int>(shift < -2200 ? -2200 : (shift > 2200 ? 2200 : shift));
    return std::ldexp(c[j] * factor, clamped);
}

// Horner's rule, as horner, over the order-th derivative's coefficients formed on the way.
inline double derived_horner(const double* c, std::size_t d, std::size_t order, int exponent,
                             double t) {
    double s = 0.0;
    for (std::size_t k = d - order + 1; k-- > 0;) {
        s = s * t + derived_coefficient(c, k, order, exponent);
    }
    return s;
}

// The variable a fit is made and evaluated in: t = (x - centre) * 2^-exponent, or x itself
// (degree 0, whose fit is the mean either way, and data with a non-finite x).
struct Variable {
    double centre = 0.0;
    double scale = 1.0;
    int exponent = 0;
    bool centred = false;

    double operator()(double x) const noexcept { return centred ? (x - centre) * scale : x; }
};

// Groups of queries evaluated side by side, as two-wide vectors (GCC's generic vector type:
// SSE2 on baseline x86-64). Every lane performs the IEEE operations the scalar loop
// performs, in the same order, on the same operands; the independent chains of the group
// hide the latency of each query's dependent ones. Centred is a template argument so that
// the raw loop carries no subtraction or scaling.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

template <std::size_t pairs, bool centred>
inline void horner_group(const double* a, std::size_t d, Variable v, const double* q, double* out) {
    Pair s[pairs];
    Pair x[pairs];
    // Through memcpy: the caller's arrays need no vector alignment, and every query is read
    // before any result is written, so out may be q itself.
    for (std::size_t p = 0; p < pairs; ++p) {
        std::memcpy(&x[p], q + 2 * p, sizeof(Pair));
        if constexpr (centred) {
            x[p] = (x[p] - v.centre) * v.scale;
        }
        s[p] = Pair{0.0, 0.0};
    }
    for (std::size_t k = d + 1; k-- > 0;) {
        const double ak = a[k];
        for (std::size_t p = 0; p < pairs; ++p) {
            s[p] = s[p] * x[p] + ak;
        }
    }
    const Pair nan_pair = {quiet_nan, quiet_nan};
    for (std::size_t p = 0; p < pairs; ++p) {
        const Pair settled_pair = (s[p] == s[p]) ? s[p] : nan_pair;
        std::memcpy(out + 2 * p, &settled_pair, sizeof(Pair));
    }
}

// Blocks of 8 queries, then of 4, then single ones.
template <bool centred>
void horner_many(const double* a, std::size_t d, Variable v, const double* q, double* o,
                 std::size_t m) {
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        horner_group<4, centred>(a, d, v, q + j, o + j);
    }
    for (; j + 4 <= m; j += 4) {
        horner_group<2, centred>(a, d, v, q + j, o + j);
    }
    for (; j < m; ++j) {
        o[j] = settled_nan(horner(a, d, v(q[j])));
    }
}

// What a batch point costs for each coefficient, from the low end of measurements, so that
// a batch is split only where the threads surely pay.
constexpr double horner_ns_per_coefficient = 0.25;

// horner_many over the batch, split across the usable CPUs when it is large, in chunks of
// whole blocks of eight: only the batch's last chunk meets the blocks of four and singles,
// as on one thread.
Status horner_split(const double* a, std::size_t d, Variable v, std::span<const double> qs,
                    std::span<double> out) {
    const double per_point = horner_ns_per_coefficient * static_cast<double>(d + 1);
    return fill_chunks(qs, out, per_point, 8, [&](std::span<const double> q, std::span<double> o) {
        if (v.centred) {
            horner_many<true>(a, d, v, q.data(), o.data(), q.size());
        } else {
            horner_many<false>(a, d, v, q.data(), o.data(), q.size());
        }
    });
}

// The variable of a fit of degree 1 or more: wherever the data sit and whatever their unit,
// t = (x - centre) * 2^-e with centre the midpoint and 2^e the smallest power of two at
// least the half-width, so that the data fill [-1, 1] (up to the rounding of the midpoint)
// and a fit's accuracy depends neither on a shift nor on a scaling of x. The scaling is
// exact (a power of two, down to 2^-1074); x - centre is exact where x lies within a factor
// two of the centre (Sterbenz), which covers every point of data far from the origin, and
// elsewhere rounds once, to a part in 2^53 of the spread, as a shift of the data must.
// Degree 0 (the mean, whatever the variable) and data with a non-finite x keep x itself.
Variable variable_for(std::span<const double> x, std::size_t degree) {
    if (degree == 0) {
        return {};
    }
    double lo = x[0];
    double hi = x[0];
    for (double v : x) {
        if (!std::isfinite(v)) {
            return {};
        }
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    // Halves first, so that neither the sum nor the difference of the two can overflow;
    // the halving of a subnormal rounds, far below the spread.
    const double centre = lo * 0.5 + hi * 0.5;
    const double half = hi * 0.5 - lo * 0.5;
    if (!(half > 0.0)) {
        // One distinct x: the fit refuses it before the variable matters.
        return {centre, 1.0, 0, true};
    }
    int e = 0;
    const double fraction = std::frexp(half, &e);  // half = fraction * 2^e, fraction in [1/2, 1)
    if (fraction == 0.5) {
        --e;
    }
    // 2^-e must be a double: a subnormal spread keeps the largest scale, t then spans less
    // than [-1, 1], which the column-scaled test below does not mind.
    e = e < -1023 ? -1023 : e;
    return {centre, std::ldexp(1.0, -e), e, true};
}

// Double-double arithmetic (Dekker, Knuth; no fused multiply-add): hi + lo with |lo| at most
// half an ulp of hi. A value that overflows keeps its infinity with lo = 0 rather than
// becoming NaN through inf - inf.
struct Twofold {
    double hi;
    double lo;
};

// two_sum that keeps an overflowed sum's infinity (lo = 0 instead of inf - inf).
inline Twofold finite_two_sum(double a, double b) {
    const TwoDouble sum = two_sum(a, b);
    if (!std::isfinite(sum.hi)) {
        return {sum.hi, 0.0};
    }
    return {sum.hi, sum.lo};
}

inline Twofold quick_two_sum(double a, double b) {
    const double s = a + b;
    if (!std::isfinite(s)) {
        return {s, 0.0};
    }
    return {s, b - (s - a)};
}

// The halves of Dekker's product; a value too large for the splitter is split scaled down.
inline Twofold split(double a) {
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    if (std::fabs(a) > 0x1p995) {
        const Twofold scaled = split(a * 0x1p-28);
        return {scaled.hi * 0x1p28, scaled.lo * 0x1p28};
    }
    const double c = splitter * a;
    const double hi = c - (c - a);
    return {hi, a - hi};
}

inline Twofold two_product(double a, double b) {
    const double p = a * b;
    if (!std::isfinite(p)) {
        return {p, 0.0};
    }
    const Twofold x = split(a);
    const Twofold y = split(b);
    const double e = ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo;
    return {p, std::isfinite(e) ? e : 0.0};
}

inline Twofold add(Twofold a, Twofold b) {
    Twofold s = finite_two_sum(a.hi, b.hi);
    const Twofold t = finite_two_sum(a.lo, b.lo);
    s = quick_two_sum(s.hi, s.lo + t.hi);
    return quick_two_sum(s.hi, s.lo + t.lo);
}

inline Twofold times(Twofold a, double b) {
    const Twofold p = two_product(a.hi, b);
    return quick_two_sum(p.hi, p.lo + a.lo * b);
}

inline Twofold times(Twofold a, Twofold b) {
    const Twofold p = two_product(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// t at x as a double-double: x - centre exactly (finite_two_sum), then the exact scaling.
inline Twofold exact_variable(double x, Variable v) {
    if (!v.centred) {
        return {x, 0.0};
    }
    const Twofold d = finite_two_sum(x, -v.centre);
    return {d.hi * v.scale, d.lo * v.scale};
}

// The coefficients of sum c_k t^k, t = x * scale - centre * scale, in powers of x: Horner's
// rule on polynomials, q <- q * t + c_k, in double-double. centre * scale is exact (a power
// of two), so the only roundings are those of the double-double operations, about 2^-104
// of the terms a coefficient sums; each coefficient comes out correctly rounded unless its
// terms cancel to less than 2^-50 of their size, or it lies beyond the doubles' range.
std::vector<double> power_coefficients(std::span<const double> c, Variable v) {
    const std::size_t d = c.size() - 1;
    if (!v.centred) {
        return {c.begin(), c.end()};
    }
    const double shift = -(v.centre * v.scale);
    std::vector<Twofold> q(d + 1, Twofold{0.0, 0.0});
    q[0] = {c[d], 0.0};
    for (std::size_t k = d; k-- > 0;) {
        // q has degree d - 1 - k here and degree d - k after; each q[j] is read before the
        // entry above it is written.
        for (std::size_t j = d - k; j > 0; --j) {
            q[j] = add(Twofold{q[j - 1].hi * v.scale, q[j - 1].lo * v.scale}, times(q[j], shift));
        }
        q[0] = add(times(q[0], shift), Twofold{c[k], 0.0});
    }
    std::vector<double> a(d + 1);
    for (std::size_t j = 0; j <= d; ++j) {
        a[j] = q[j].hi + q[j].lo;
    }
    return a;
}

// The mean through the 1 x 1 normal equations: sum of y in point order over n.
Result<std::vector<double>> mean_fit(const std::vector<double>& y) {
    double total = 0.0;
    for (double value : y) {
        total = value * 1.0 + total;
    }
    return solve_linear_system_gaussian({static_cast<double>(y.size())}, {total});
}

// How many distinct values x holds, counting no further than limit: a fit of degree d needs
// d + 1 of them. NaN equals nothing, so each NaN counts (its fit propagates it). Few are
// sought by comparing each value with those seen (usually the first ones are distinct, and
// the scan stops there); many, in a sorted copy, so the count stays O(n log n).
// Out of line: inlined into the fit, GCC 12 reports the sort's buffer as a free of a
// non-heap pointer (-Wfree-nonheap-object), a false positive that -Werror makes fatal.
[[gnu::noinline]] std::size_t distinct_up_to(std::span<const double> x, std::size_t limit) {
    if (limit <= 32) {
        double seen[32];
        std::size_t count = 0;
        for (double v : x) {
            bool known = false;
            for (std::size_t k = 0; k < count; ++k) {
                known = known || (seen[k] == v);
            }
            if (!known) {
                seen[count++] = v;
                if (count == limit) {
                    break;
                }
            }
        }
        return count;
    }
    std::vector<double> sorted(x.begin(), x.end());
    // NaNs first (no strict weak order among them), each counted, then the sorted rest.
    const auto numbers =
        std::partition(sorted.begin(), sorted.end(), [](double v) { return v != v; });
    std::size_t count = static_cast<std::size_t>(numbers - sorted.begin());
    std::sort(numbers, sorted.end());
    for (auto it = numbers; it != sorted.end() && count < limit; ++it) {
        count += (it == numbers || *it != *(it - 1)) ? 1 : 0;
    }
    return count < limit ? count : limit;
}

// 2^k for k within the normal range, exactly.
inline double power_of_two(int k) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// 2-norm of v[0], ..., v[m - 1] without spurious over- or underflow: the squares of the
// values times a power of two near the reciprocal of the largest (exact scalings).
double scaled_norm2(const double* v, std::size_t m, std::size_t stride) {
    double largest = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double a = std::fabs(v[i * stride]);
        largest = a > largest ? a : largest;
    }
    double sum = 0.0;
    if (largest == 0.0 || !std::isfinite(largest)) {
        for (std::size_t i = 0; i < m; ++i) {
            sum = sum + v[i * stride] * v[i * stride];  // 0, or the NaN / infinity passed on
        }
        return std::sqrt(sum);
    }
    // Within the normal range both ways; a subnormal largest is brought up to 2^-22 at least.
    int e = std::ilogb(largest);
    e = e < -1000 ? -1000 : e;
    const double down = power_of_two(-e);
    for (std::size_t i = 0; i < m; ++i) {
        const double a = v[i * stride] * down;
        sum = sum + a * a;
    }
    return std::sqrt(sum) * power_of_two(e);
}

// sum a_i b_i in four interleaved partial sums, added pairwise at the end: a fixed order, so
// a fit's bits do not depend on anything but its data, and four chains instead of one.
inline double dot(const double* a, const double* b, std::size_t m) {
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        s0 = s0 + a[i] * b[i];
        s1 = s1 + a[i + 1] * b[i + 1];
        s2 = s2 + a[i + 2] * b[i + 2];
        s3 = s3 + a[i + 3] * b[i + 3];
    }
    for (; i < m; ++i) {
        s0 = s0 + a[i] * b[i];
    }
    return (s0 + s1) + (s2 + s3);
}

// The 2-norm of (head, v[0], ..., v[m - 1]), a column of the stacked factorisation: the
// plain sum of squares where it lies safely in the normal range (the usual case: the powers
// of t are at most 1 and y is scaled to about 1), else the scaled sums.
inline double norm2(double head, const double* v, std::size_t m) {
    const double sum = head * head + dot(v, v, m);
    if (sum > 0x1p-900 && sum < 0x1p900) {
        return std::sqrt(sum);
    }
    return std::hypot(head, scaled_norm2(v, m, 1));
}

// Rows of the Vandermonde matrix [1, t, ..., t^d | y] are taken in blocks of this many and
// folded into the triangular factor: memory O(block * d), whatever the number of points.
constexpr std::size_t qr_block_rows = 256;

// Below this part of its own norm, a column left after the earlier ones are taken out is
// only their rounding: the data cannot carry that power. Relative to the column, so the
// test does not depend on the unit of x or y.
constexpr double qr_rank_tolerance = 1e-12;

// The least-squares coefficients in t by Householder QR of the Vandermonde matrix in t, its
// rows folded block by block into an upper-triangular R with Q^T y beside it (each block
// stacked under R and reduced: a sequence of orthogonal maps, so the result is the QR
// factorisation of all rows). y enters scaled by a power of two that brings its largest
// magnitude to about 1, and the solution is scaled back, so that no sum of products can
// overflow; neither scaling rounds in the normal range. Fewer distinct x than d + 1 fail with
// the solver's message for the column of that count, and a column whose diagonal falls below
// qr_rank_tolerance of its norm fails with the solver's message for that column.
Result<std::vector<double>> qr_fit(const std::vector<double>& x, const std::vector<double>& y,
                                   std::size_t d, Variable v) {
    const std::size_t cols = d + 2;  // d + 1 powers and y
    // n > d, so d + 2 <= n + 1 cannot wrap; the products of two counts can.
    if (cols > std::numeric_limits<std::size_t>::max() / cols ||
        cols > std::numeric_limits<std::size_t>::max() / qr_block_rows) {
        throw std::length_error("least-squares factor too large");
    }
    const std::size_t n = x.size();
    const std::size_t rows = std::min(qr_block_rows, n);
    std::vector<double> r(cols * cols, 0.0);  // row-major, rows 0 ... d used
    std::vector<double> block(rows * cols);   // column-major, rows apart

    // Storage first, so a factor that cannot be had fails before the O(n d) work.
    if (const std::size_t distinct = distinct_up_to(x, d + 1); distinct <= d) {
        // The column of t^distinct is a combination of the lower powers at these x.
        return fail(Message{"Singular matrix near pivot " + format_count(distinct)});
    }

    double largest_y = 0.0;
    bool finite_y = true;
    for (double value : y) {
        finite_y = finite_y && std::isfinite(value);
        largest_y = std::fabs(value) > largest_y ? std::fabs(value) : largest_y;
    }
    int y_exponent = (finite_y && largest_y > 0.0) ? std::ilogb(largest_y) : 0;
    y_exponent = y_exponent < -1000 ? -1000 : y_exponent;  // 2^-exponent stays a double
    const double y_down = power_of_two(-y_exponent);

    for (std::size_t start = 0; start < n; start += rows) {
        const std::size_t m = std::min(rows, n - start);
        for (std::size_t i = 0; i < m; ++i) {
            const double t = v(x[start + i]);
            double p = 1.0;
            for (std::size_t j = 0; j <= d; ++j) {
                block[j * rows + i] = p;
                p = p * t;
            }
            block[(d + 1) * rows + i] = y[start + i] * y_down;
        }
        for (std::size_t j = 0; j <= d; ++j) {
            double* col = block.data() + j * rows;
            const double alpha = r[j * cols + j];
            // The reflector maps (alpha, col) onto (beta, 0, ..., 0).
            const double nrm = norm2(alpha, col, m);
            if (nrm == 0.0) {
                continue;  // nothing to eliminate
            }
            const double beta = alpha > 0.0 ? -nrm : nrm;
            // v = (1, col / (alpha - beta)), tau = (beta - alpha) / beta, as LAPACK's dlarfg.
            const double reciprocal = 1.0 / (alpha - beta);
            const double tau = (beta - alpha) / beta;
            for (std::size_t i = 0; i < m; ++i) {
                col[i] = col[i] * reciprocal;
            }
            for (std::size_t k = j + 1; k < cols; ++k) {
                double* other = block.data() + k * rows;
                const double w = (r[j * cols + k] + dot(col, other, m)) * tau;
                r[j * cols + k] = r[j * cols + k] - w;
                for (std::size_t i = 0; i < m; ++i) {
                    other[i] = other[i] - col[i] * w;
                }
            }
            r[j * cols + j] = beta;
        }
    }

    // The rank test, then back substitution on R c = Q^T y.
    for (std::size_t j = 0; j <= d; ++j) {
        const double column = scaled_norm2(r.data() + j, j + 1, cols);
        const double diagonal = std::fabs(r[j * cols + j]);
        if (diagonal <= qr_rank_tolerance * column) {
            return fail(Message{"Singular matrix near pivot " + format_count(j)});
        }
    }
    std::vector<double> c(d + 1, 0.0);
    for (std::size_t i = d + 1; i-- > 0;) {
        double s = r[i * cols + d + 1];
        for (std::size_t k = i + 1; k <= d; ++k) {
            s = s - r[i * cols + k] * c[k];
        }
        c[i] = s / r[i * cols + i];
    }

    // One step of refinement by the corrected semi-normal equations (Bjorck): with the
    // residual r = y - V c, solve R^T R dc = V^T r and add dc. It removes most of what the
    // reflections rounded (exact data come out exact, mostly), and is safe while the
    // condition of R stays far below 2^26, which the ratio of its diagonal bounds from below;
    // above that the QR solution is kept as it is.
    double largest_diagonal = 0.0;
    double smallest_diagonal = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j <= d; ++j) {
        const double diagonal = std::fabs(r[j * cols + j]);
        largest_diagonal = diagonal > largest_diagonal ? diagonal : largest_diagonal;
        smallest_diagonal = diagonal < smallest_diagonal ? diagonal : smallest_diagonal;
    }
    if (largest_diagonal < 0x1p16 * smallest_diagonal) {
        std::vector<double> g(d + 1, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = v(x[i]);
            const double residual = y[i] * y_down - horner(c.data(), d, t);
            double p = 1.0;
            for (std::size_t j = 0; j <= d; ++j) {
                g[j] = p * residual + g[j];
                p = p * t;
            }
        }
        // R^T w = g (forward), then R dc = w (backward), in place in g.
        for (std::size_t i = 0; i <= d; ++i) {
            double s = g[i];
            for (std::size_t k = 0; k < i; ++k) {
                s = s - r[k * cols + i] * g[k];
            }
            g[i] = s / r[i * cols + i];
        }
        for (std::size_t i = d + 1; i-- > 0;) {
            double s = g[i];
            for (std::size_t k = i + 1; k <= d; ++k) {
                s = s - r[i * cols + k] * g[k];
            }
            g[i] = s / r[i * cols + i];
        }
        for (std::size_t j = 0; j <= d; ++j) {
            c[j] = c[j] + g[j];
        }
    }
    for (double& value : c) {
        value = std::ldexp(value, y_exponent);
    }
    return c;
}

}  // namespace

Status LeastSquaresCore::check_data(std::size_t x_len, std::size_t y_len) const {
    if (Status paired = check_paired(x_len, y_len, "y", "x and y"); !paired) {
        return paired;
    }
    const std::size_t d = degree_;
    if (x_len <= d) {
        return fail(Message{"Need at least " + format_count_plus_one(d) + " points for degree " +
                            format_count(d) + " polynomial"});
    }
    return {};
}

Status LeastSquaresCore::fit(std::vector<double> x, std::vector<double> y) {
    if (Status checked = check_data(x.size(), y.size()); !checked) {
        return checked;
    }
    const std::size_t d = degree_;
    Variable v{};
    Result<std::vector<double>> solved;
    if (d == 0) {
        solved = mean_fit(y);
    } else {
        v = variable_for(x, d);
        solved = qr_fit(x, y, d, v);
    }
    if (!solved) {
        return std::unexpected(std::move(solved.error()));
    }
    // Everything that can fail (the expansion allocates) before the commit.
    std::vector<double> power = power_coefficients(*solved, v);

    x_values_ = std::move(x);
    y_values_ = std::move(y);
    coefficients_ = std::move(power);
    fit_coefficients_ = std::move(*solved);
    centre_ = v.centre;
    scale_ = v.scale;
    exponent_ = v.exponent;
    centred_ = v.centred;
    fitted_ = true;
    return {};
}

Result<double> LeastSquaresCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const Variable v{centre_, scale_, exponent_, centred_};
    return settled_nan(horner(fit_coefficients_.data(), degree_, v(q)));
}

Status LeastSquaresCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (auto settled = open_batch(fitted_, fit_hint, qs.size(), out.size())) {
        return *settled;
    }
    const Variable v{centre_, scale_, exponent_, centred_};
    return horner_split(fit_coefficients_.data(), degree_, v, qs, out);
}

Result<double> LeastSquaresCore::derivative_at(double q, std::size_t order) const {
    if (order > degree_) {
        return (q != q) ? quiet_nan : 0.0;
    }
    const Variable v{centre_, scale_, exponent_, centred_};
    return settled_nan(derived_horner(fit_coefficients_.data(), degree_, order, exponent_, v(q)));
}

Status LeastSquaresCore::fill_derivatives(std::span<const double> qs, std::size_t order,
                                          std::span<double> out) const {
    if (order > degree_) {
        for (std::size_t j = 0; j < qs.size(); ++j) {
            out[j] = (qs[j] != qs[j]) ? quiet_nan : 0.0;
        }
        return {};
    }
    const Variable v{centre_, scale_, exponent_, centred_};
    // order <= degree < size() here, so the derivative has at most as many coefficients as
    // the fit had points.
    const std::size_t d = degree_ - order;
    std::vector<double> derived(d + 1);
    for (std::size_t i = 0; i <= d; ++i) {
        derived[i] = derived_coefficient(fit_coefficients_.data(), i, order, exponent_);
    }
    return horner_split(derived.data(), d, v, qs, out);
}

Result<double> LeastSquaresCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const Variable v{centre_, scale_, exponent_, centred_};
    const double* c = fit_coefficients_.data();
    const std::size_t d = degree_;
    return settled_signed_integral(a, b, [&](double lo, double hi) {
        if (!std::isfinite(lo) || !std::isfinite(hi)) {
            return quiet_nan;  // as the polynomial's value there is
        }
        // In t the integral is 2^e (P(tb) - P(ta)) with P the antiderivative (coefficients
        // c_(k-1) / k), that is 2^e (tb - ta) sum_k c_(k-1) / k h_(k-1), where h_j is the
        // sum of ta^i tb^(j-i), by h_j = s h_(j-1) - p h_(j-2) from s = ta + tb and
        // p = ta tb. The limits enter exactly (double-doubles) and s is formed from them
        // before it rounds, so that wide limits about the data keep what their terms leave
        // (symmetric ones cancel to s, not to the difference of two huge values), and every
        // h_j holds s as a factor for odd j. No power of x is formed, and a zero coefficient
        // adds nothing (where its h_j overflows).
        const Twofold ta = exact_variable(lo, v);
        const Twofold tb = exact_variable(hi, v);
        const Twofold sum_t = add(ta, tb);
        const double s = sum_t.hi + sum_t.lo;
        const double p = ta.hi * tb.hi;
        double h_before = 0.0;
        double h = 1.0;
        double total = 0.0;
        for (std::size_t k = 0; k <= d; ++k) {
            if (c[k] != 0.0) {
                total = total + (c[k] / static_cast<double>(k + 1)) * h;
            }
            // h_1 = s: p may overflow where a line's integral does not need it.
            const double next = k == 0 ? s : s * h - p * h_before;
            h_before = h;
            h = next;
        }
        // Halved limits, so the width cannot overflow where the result does not; the final
        // power of two is one exact scaling (or the one rounding of an over- or underflow).
        const Twofold width =
            add(Twofold{tb.hi * 0.5, tb.lo * 0.5}, Twofold{-ta.hi * 0.5, -ta.lo * 0.5});
        return settled_nan(std::ldexp((width.hi + width.lo) * total, exponent_ + 1));
    });
}

Result<double> LeastSquaresCore::r_squared() const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const Variable v{centre_, scale_, exponent_, centred_};
    const double* a = fit_coefficients_.data();
    const std::size_t n = y_values_.size();
    double total = 0.0;
    for (double value : y_values_) {
        total = total + value;
    }
    const double mean = total / static_cast<double>(n);
    double ss_res = 0.0;
    double ss_tot = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double residual = y_values_[i] - horner(a, degree_, v(x_values_[i]));
        const double deviation = y_values_[i] - mean;
        ss_res = ss_res + residual * residual;
        ss_tot = ss_tot + deviation * deviation;
    }
    if (ss_tot == 0.0) {
        return 1.0;
    }
    return 1.0 - ss_res / ss_tot;
}

// What restore and restore_earlier both demand: the data as a fit does, degree + 1
// coefficients.
Status LeastSquaresCore::check_state(std::size_t x_len, std::size_t y_len,
                                     std::size_t coefficients_len) const {
    if (Status checked = check_data(x_len, y_len); !checked) {
        return checked;
    }
    const std::size_t d = degree_;
    // d < n, so d + 1 cannot wrap.
    if (coefficients_len != d + 1) {
        return fail(Message{"expected " + format_count(d + 1) + " coefficients for degree " +
                            format_count(d) + ", got " + format_count(coefficients_len)});
    }
    return {};
}

Status LeastSquaresCore::restore(std::vector<double> x, std::vector<double> y,
                                 std::vector<double> coefficients) {
    if (Status checked = check_state(x.size(), y.size(), coefficients.size()); !checked) {
        return checked;
    }
    // The variable and the expansion as the fit made them from the same x and coefficients.
    const Variable v = degree_ == 0 ? Variable{} : variable_for(x, degree_);
    std::vector<double> power = power_coefficients(coefficients, v);
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    coefficients_ = std::move(power);
    fit_coefficients_ = std::move(coefficients);
    centre_ = v.centre;
    scale_ = v.scale;
    exponent_ = v.exponent;
    centred_ = v.centred;
    fitted_ = true;
    return {};
}

Status LeastSquaresCore::restore_earlier(std::vector<double> x, std::vector<double> y,
                                         std::vector<double> coefficients) {
    if (Status checked = check_state(x.size(), y.size(), coefficients.size()); !checked) {
        return checked;
    }
    // The fit is deterministic: fitting again gives the very coefficients, centre and scale
    // the saved core had, and a refusal leaves the core as it was.
    return fit(std::move(x), std::move(y));
}
}  // namespace pelumbra::core
