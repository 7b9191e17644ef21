#include "core/least_squares_core.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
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

// Multiplication is commutative, so the compiler may order its operands either way, and
// differently in the scalar and the blocked code; when both are NaN, the hardware passes
// on the first one's sign and payload. Every NaN value therefore leaves as the one quiet
// NaN, which keeps batch and single results identical in their bits, not only in value.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();

// s = 0; s = s * q + a_k for k = d down to 0. Starting from zero (not from a_d) is what
// makes an infinite q give NaN, as 0 * inf does.
inline double horner(const double* a, std::size_t d, double q) {
    double s = 0.0;
    for (std::size_t k = d + 1; k-- > 0;) {
        s = s * q + a[k];
    }
    return s;
}

// The coefficient of v^i in the order-th derivative of sum a_j v^j (in x, v = (x - c) * scale):
// a_j * j * (j - 1) ... (j - order + 1) * scale^order, j = i + order, as numpy's polyder
// multiplies, one factor and one (exact) scale at a time. Every caller forms it by this one
// sequence, so single and batch results agree in their bits.
inline double derived_coefficient(const double* a, std::size_t i, std::size_t order, double scale) {
    const std::size_t j = i + order;
    double c = a[j];
    for (std::size_t m = 0; m < order; ++m) {
        c = c * static_cast<double>(j - m) * scale;
    }
    return c;
}

// Horner's rule, as horner, over the order-th derivative's coefficients formed on the way.
inline double derived_horner(const double* a, std::size_t d, std::size_t order, double scale,
                             double q) {
    double s = 0.0;
    for (std::size_t k = d - order + 1; k-- > 0;) {
        s = s * q + derived_coefficient(a, k, order, scale);
    }
    return s;
}

// The antiderivative with constant 0 at q: s = 0; s = s * q + a_k / (k + 1) for k = d down to
// 0, as numpy's polyint divides, then one more step with the constant term 0.
inline double antiderivative(const double* a, std::size_t d, double q) {
    double s = 0.0;
    for (std::size_t k = d + 1; k-- > 0;) {
        s = s * q + a[k] / static_cast<double>(k + 1);
    }
    return s * q;
}

// The variable a fit was made in: x itself, or t = (x - centre) * scale for a centred fit.
struct Variable {
    double centre = 0.0;
    double scale = 1.0;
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

// Where the data are far from the origin compared with their spread, the centred and
// scaled variable; otherwise x itself. Far means finite x whose midpoint lies more than ten
// half-widths from 0, and a fit of degree 1 or more (degree 0 is the mean either way, with
// the same bits). The line is drawn there so that data about the origin, whose raw fits
// users already rely on, keep those fits bit for bit; just inside it the raw powers still
// cancel at higher degrees (degree 5 on [9, 11] is 6e-4 off), a limit of the raw fit.
//
// The scale is the power of two 2^-e with 2^e the smallest power of two at least the
// half-width: the data then lie in [-1, 1] (up to the rounding of the midpoint), and t is
// exact: every x lies within a tenth of the midpoint's magnitude of it, so x - centre is
// exact (Sterbenz), and the scaling by a power of two is too. The fit is then the exact
// least-squares problem of the data given, only better conditioned; a scale of the exact
// half-width, as numpy's Polynomial.fit uses, would round each t once more. Half-widths
// whose power of two (or its reciprocal) is no normal double keep the raw fit.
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
    // Halves first, so that neither the sum nor the difference of the two can overflow.
    const double centre = lo * 0.5 + hi * 0.5;
    const double half = hi * 0.5 - lo * 0.5;
    if (!(half > 0.0) || !(std::fabs(centre) > 10.0 * half)) {
        return {};
    }
    int e = 0;
    const double fraction = std::frexp(half, &e);  // half = fraction * 2^e, fraction in [1/2, 1)
    if (fraction == 0.5) {
        --e;
    }
    if (e < std::numeric_limits<double>::min_exponent ||
        e > std::numeric_limits<double>::max_exponent - 2) {
        return {};
    }
    return {centre, std::ldexp(1.0, -e), true};
}

// Double-double arithmetic (Dekker, Knuth; no fused multiply-add), for the change of basis
// below: hi + lo with |lo| at most half an ulp of hi. A value that overflows keeps its
// infinity with lo = 0 rather than becoming NaN through inf - inf.
struct Twofold {
    double hi;
    double lo;
};

inline Twofold two_sum(double a, double b) {
    const double s = a + b;
    if (!std::isfinite(s)) {
        return {s, 0.0};
    }
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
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
    Twofold s = two_sum(a.hi, b.hi);
    const Twofold t = two_sum(a.lo, b.lo);
    s = quick_two_sum(s.hi, s.lo + t.hi);
    return quick_two_sum(s.hi, s.lo + t.lo);
}

inline Twofold times(Twofold a, double b) {
    const Twofold p = two_product(a.hi, b);
    return quick_two_sum(p.hi, p.lo + a.lo * b);
}

// The coefficients of sum c_k t^k, t = x * scale - centre * scale, in powers of x: Horner's
// rule on polynomials, q <- q * t + c_k, in double-double. centre * scale is exact (a power
// of two), so the only roundings are those of the double-double operations, about 2^-104
// of the terms a coefficient sums; each coefficient comes out correctly rounded unless its
// terms cancel to less than 2^-50 of their size.
std::vector<double> power_coefficients(std::span<const double> c, Variable v) {
    const std::size_t d = c.size() - 1;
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

// Power sums of the fit variable (x itself or t), the Hankel normal matrix and its solve.
// S_k = sum v_i^k and T_j = sum y_i v_i^j, each power formed by repeated multiplication and
// each sum accumulated in point order: for the raw variable exactly the historical order.
Result<std::vector<double>> solve_normal_equations(const std::vector<double>& x,
                                                   const std::vector<double>& y, std::size_t d,
                                                   Variable v) {
    // n > d, so d + 1 and 2d + 1 are counts of at most 2n - 1 and cannot wrap; the
    // normal matrix's (d + 1)^2 entries can, on a platform where n is that large.
    const std::size_t terms = d + 1;
    if (terms > std::numeric_limits<std::size_t>::max() / terms) {
        throw std::length_error("normal matrix too large");
    }

    // All storage first: a matrix that cannot be had fails before the O(n d) sums.
    std::vector<double> normal(terms * terms);
    std::vector<double> sums(2 * d + 1, 0.0);
    std::vector<double> rhs(terms, 0.0);
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = v(x[i]);
        const double yi = y[i];
        double p = 1.0;
        for (std::size_t j = 0; j <= d; ++j) {
            sums[j] = sums[j] + p;
            rhs[j] = yi * p + rhs[j];
            p = p * xi;
        }
        for (std::size_t k = d + 1; k <= 2 * d; ++k) {
            sums[k] = sums[k] + p;
            p = p * xi;
        }
    }

    for (std::size_t r = 0; r < terms; ++r) {
        for (std::size_t c = 0; c < terms; ++c) {
            normal[r * terms + c] = sums[r + c];
        }
    }
    return solve_linear_system_gaussian(std::move(normal), std::move(rhs));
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
    const Variable v = variable_for(x, d);
    Result<std::vector<double>> solved = solve_normal_equations(x, y, d, v);
    if (!solved) {
        return std::unexpected(std::move(solved.error()));
    }
    // Everything that can fail (the expansion allocates) before the commit.
    std::vector<double> power;
    std::vector<double> centred;
    if (v.centred) {
        power = power_coefficients(*solved, v);
        centred = std::move(*solved);
    } else {
        power = std::move(*solved);
    }

    x_values_ = std::move(x);
    y_values_ = std::move(y);
    coefficients_ = std::move(power);
    centred_coefficients_ = std::move(centred);
    centre_ = v.centre;
    scale_ = v.scale;
    centred_ = v.centred;
    fitted_ = true;
    return {};
}

Result<double> LeastSquaresCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const Variable v{centre_, scale_, centred_};
    const double* a = centred_ ? centred_coefficients_.data() : coefficients_.data();
    return settled_nan(horner(a, degree_, v(q)));
}

Status LeastSquaresCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (auto settled = open_batch(fitted_, fit_hint, qs.size(), out.size())) {
        return *settled;
    }
    const Variable v{centre_, scale_, centred_};
    const double* a = centred_ ? centred_coefficients_.data() : coefficients_.data();
    return horner_split(a, degree_, v, qs, out);
}

Result<double> LeastSquaresCore::derivative_at(double q, std::size_t order) const {
    if (order > degree_) {
        return (q != q) ? quiet_nan : 0.0;
    }
    const Variable v{centre_, scale_, centred_};
    const double* a = centred_ ? centred_coefficients_.data() : coefficients_.data();
    return settled_nan(derived_horner(a, degree_, order, scale_, v(q)));
}

Status LeastSquaresCore::fill_derivatives(std::span<const double> qs, std::size_t order,
                                          std::span<double> out) const {
    if (order > degree_) {
        for (std::size_t j = 0; j < qs.size(); ++j) {
            out[j] = (qs[j] != qs[j]) ? quiet_nan : 0.0;
        }
        return {};
    }
    const Variable v{centre_, scale_, centred_};
    const double* a = centred_ ? centred_coefficients_.data() : coefficients_.data();
    // order <= degree < size() here, so the derivative has at most as many coefficients as
    // the fit had points.
    const std::size_t d = degree_ - order;
    std::vector<double> derived(d + 1);
    for (std::size_t i = 0; i <= d; ++i) {
        derived[i] = derived_coefficient(a, i, order, scale_);
    }
    return horner_split(derived.data(), d, v, qs, out);
}

Result<double> LeastSquaresCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const Variable v{centre_, scale_, centred_};
    const double* c = centred_ ? centred_coefficients_.data() : coefficients_.data();
    return settled_signed_integral(a, b, [&](double lo, double hi) {
        const double difference =
            antiderivative(c, degree_, v(hi)) - antiderivative(c, degree_, v(lo));
        // dx = dt / scale, and 1 / scale is a power of two as scale is.
        return settled_nan(centred_ ? difference * (1.0 / scale_) : difference);
    });
}

Result<double> LeastSquaresCore::r_squared() const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const Variable v{centre_, scale_, centred_};
    const double* a = centred_ ? centred_coefficients_.data() : coefficients_.data();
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

Status LeastSquaresCore::restore(std::vector<double> x, std::vector<double> y,
                                 std::vector<double> coefficients) {
    if (Status checked = check_data(x.size(), y.size()); !checked) {
        return checked;
    }
    const std::size_t d = degree_;
    // d < n, so d + 1 cannot wrap.
    if (coefficients.size() != d + 1) {
        return fail(Message{"expected " + format_count(d + 1) + " coefficients for degree " +
                            format_count(d) + ", got " + format_count(coefficients.size())});
    }
    // A centred fit is not determined by its power coefficients (expanding rounded them),
    // but it is by its data: the fit is deterministic, so fitting again gives the very
    // coefficients, centre and scale the saved core had.
    if (variable_for(x, d).centred) {
        return fit(std::move(x), std::move(y));
    }
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    coefficients_ = std::move(coefficients);
    centred_coefficients_.clear();
    centre_ = 0.0;
    scale_ = 1.0;
    centred_ = false;
    fitted_ = true;
    return {};
}
}  // namespace pelumbra::core
