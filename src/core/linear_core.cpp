#include "core/linear_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/format.hpp"
#include "core/piecewise_batch.hpp"
#include "core/piecewise_calculus.hpp"

namespace pelumbra::core {

namespace {

// Two subtractions, then the division: the one formula every slope of a fit, an update
// and an insertion comes from, so that they agree bit for bit.
inline double segment_slope(std::span<const double> x, std::span<const double> y, std::size_t i) {
    return (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
}

void compute_slopes(std::span<const double> x, std::span<const double> y,
                    std::span<double> slopes) {
    const std::size_t count = slopes.size();
    for (std::size_t i = 0; i < count; ++i) {
        slopes[i] = segment_slope(x, y, i);
    }
}

std::optional<double> inverse_spacing(std::span<const double> x) {
    if (const auto d = uniform_spacing(x)) {
        return 1.0 / *d;
    }
    return std::nullopt;
}

// Room for at least `needed` elements, grown geometrically (as push_back grows) so that a
// run of appends costs amortised O(1) per append: reserving exactly one more each time
// would copy the whole array on every call. When the doubled block cannot be had, the
// exact size is tried before giving up. Either failure leaves the contents as they were.
template <class Table>
void reserve_for(Table& v, std::size_t needed) {
    const std::size_t capacity = v.capacity();
    if (capacity >= needed) {
        return;
    }
    const std::size_t limit = v.max_size();
    const std::size_t doubled = capacity <= limit / 2 ? 2 * capacity : limit;
    if (doubled > needed) {
        try {
            v.reserve(doubled);
            return;
        } catch (const std::bad_alloc&) {
            // fall through to the exact size
        }
    }
    v.reserve(needed);
}

// The value on one interval, as numpy.interp defines it: a query at the interval's left knot
// is that knot's y (an infinite or NaN neighbouring slope cannot spoil it); where the line
// from the left knot gives NaN (0 * inf), the line from the right knot is tried, and on a
// flat interval the common y; outside the data the end values; a NaN query stays NaN. Every
// rule is a select, so the loops over many queries vectorise, and single evaluation uses the
// same piece, so every path gives the same bits.
struct LinearPiece {
    double x0, x1, y0, y1, slope;
    double x_first, y_first, x_last, y_last;
    bool interior;  // neither the first nor the last interval: no end value to take

    // The line from the left knot; at the knot itself its y (an infinite slope cannot spoil it).
    double fast_value(double q) const {
        // Subtraction, multiplication, addition, in that order (no fused multiply-add).
        const double v = (q - x0) * slope + y0;
        return (q == x0) ? y0 : v;
    }

    // Interior, with finite knots, values and slope: the line is all there is to it for the
    // queries of the interval.
    bool fast_value_fills_interval() const {
        // x - x is 0 for a finite x and NaN otherwise: one test for six values. The width
        // must be finite too, or q - x0 can overflow (knots at -1e308 and 1e308).
        const double width = x1 - x0;
        return interior &&
               (x0 - x0) + (x1 - x1) + (y0 - y0) + (y1 - y1) + (slope - slope) + (width - width) ==
                   0.0;
    }

    // q lies in this interior interval and the line gave a number: then that is the value.
    bool fast_value_answers(double q, double v) const {
        return interior & (x0 <= q) & (q < x1) & (v == v);
    }

    double operator()(double q) const {
        const double v = fast_value(q);
        if ((v == v) & interior) [[likely]] {
            return v;
        }
        return fallback_value(q, v);
    }

    // The end values, a NaN query, and a NaN from the line: then the line from the right knot,
    // or on a flat interval the common y.
    double fallback_value(double q, double v) const {
        const double from_right = (q - x1) * slope + y1;
        v = (v != v) ? from_right : v;
        v = (v != v && y0 == y1) ? y0 : v;
        v = (q == x0) ? y0 : v;
        v = (q >= x_last) ? y_last : v;
        v = (x_first >= q) ? y_first : v;
        return settled_nan((q != q) ? q : v);
    }
};
// A misspelt optional member would switch the fast path off without changing a result.
static_assert(FillsIntervalFast<LinearPiece> && AnswersFast<LinearPiece>);

struct LinearPieces {
    const double* x;
    const double* y;
    const double* slopes;
    std::size_t last;  // the last interval, n - 2
    double x_first, y_first, x_last, y_last;

    LinearPiece operator()(std::size_t i) const {
        return {x[i],    x[i + 1], y[i],   y[i + 1], slopes[i],
                x_first, y_first,  x_last, y_last,   i != 0 && i != last};
    }
};

// The derivative on one interval: its slope inside the data, 0 on the constant ends, NaN
// for a NaN query, by selects as the value pieces are.
struct SlopePiece {
    double x_first, x_last, slope;

    double operator()(double q) const {
        const double v = ((q >= x_first) & (q < x_last)) ? slope : 0.0;
        return settled_nan((q != q) ? q : v);
    }
};

// Of a fitted core with at least two points.
LinearPieces pieces_of(const LinearCore& core) {
    const auto x = core.x_values();
    const auto y = core.y_values();
    return {x.data(), y.data(), core.slopes().data(), x.size() - 2, x.front(), y.front(),
            x.back(), y.back()};
}

}  // namespace

Status LinearCore::check_data(std::span<const double> x, std::span<const double> y) {
    if (Status paired = check_paired(x.size(), y.size(), "y", "x and y"); !paired) {
        return paired;
    }
    return check_no_nan(x);
}

Status LinearCore::fit(std::vector<double> x, std::vector<double> y) {
    if (Status paired = check_paired(x.size(), y.size(), "y", "x and y"); !paired) {
        return paired;
    }
    if (x.size() >= 2 && fit_in_order(x, y)) {
        return {};
    }
    if (Status no_nan = check_no_nan(x); !no_nan) {
        return no_nan;
    }
    const std::size_t n = x.size();

    bool needs_sort = false;
    for (std::size_t i = 1; i < n; ++i) {
        needs_sort |= (x[i - 1] >= x[i]);
    }
    if (needs_sort) {
        // Sorting (value, input position) pairs is a stable sort by value that keeps
        // each y with its x; without NaN the order is a strict weak one.
        std::vector<std::pair<double, std::size_t>> keyed(n);
        for (std::size_t i = 0; i < n; ++i) {
            keyed[i] = {x[i], i};
        }
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            if (a.first < b.first)
                return true;
            if (b.first < a.first)
                return false;
            return a.second < b.second;
        });
        std::vector<double> sorted_x(n);
        std::vector<double> sorted_y(n);
        for (std::size_t i = 0; i < n; ++i) {
            sorted_x[i] = keyed[i].first;
            sorted_y[i] = y[keyed[i].second];
        }
        x = std::move(sorted_x);
        y = std::move(sorted_y);
    }

    for (std::size_t i = 1; i < n; ++i) {
        if (x[i - 1] == x[i]) {
            return fail(NotDistinct{"x values"});
        }
    }
    adopt(std::move(x), std::move(y));
    return {};
}

bool LinearCore::fit_in_order(std::vector<double>& x, std::vector<double>& y) {
    const std::size_t count = x.size() - 1;
    const std::size_t old_count = slopes_.size();
    // The slopes go straight into the table a refit of no more points already has: a fresh
    // table of 10^6 slopes costs as much in first-touch page faults as the loop itself.
    const bool in_place = slopes_.capacity() >= count;
    DoubleTable fresh;
    if (in_place) {
        slopes_.resize(count);
    } else {
        fresh.resize(count);
    }
    double* const slopes = in_place ? slopes_.data() : fresh.data();
    const double* const xs = x.data();
    const double* const ys = y.data();

    // The order test, the slopes and the uniform-grid test in one pass over the data, each
    // by the rule it has on its own: x[i] < x[i + 1] is false for a NaN, a tie and a
    // descent alike; every slope is segment_slope's; the first spacing fits itself, so
    // testing it too leaves uniform_spacing's verdict as it is. The verdicts are carried
    // as doubles set by selects: the compiler vectorises that, not a bool reduction.
    const double d = xs[1] - xs[0];
    double out_of_order = 0.0;
    double off_grid = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double h = xs[i + 1] - xs[i];
        slopes[i] = (ys[i + 1] - ys[i]) / h;
        out_of_order = (xs[i] < xs[i + 1]) ? out_of_order : 1.0;
        off_grid = spacing_fits(d, h) ? off_grid : 1.0;
    }
    const bool uniform = off_grid == 0.0;
    if (out_of_order != 0.0) {
        // Data to sort or to refuse: the general path takes it from here. A table written
        // in place gets back the slopes of the data it still holds, by the formula that
        // made them (every fit, update and insertion uses it), so they keep their bits.
        if (in_place) {
            slopes_.resize(old_count);
            compute_slopes(x_values_, y_values_, slopes_);
        }
        return false;
    }
    uniform_inv_spacing_ = (count >= 2 && d > 0.0 && std::isfinite(d) && uniform)
                               ? std::optional<double>(1.0 / d)
                               : std::nullopt;
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    if (!in_place) {
        slopes_ = std::move(fresh);
    }
    fitted_ = true;
    return true;
}

void LinearCore::adopt(std::vector<double> x, std::vector<double> y) {
    const std::size_t count = x.size() - 1;
    if (slopes_.capacity() >= count) {
        // Checked data: nothing below can fail, so the table is rewritten where it is.
        slopes_.resize(count);
        compute_slopes(x, y, slopes_);
    } else {
        DoubleTable slopes(count);
        compute_slopes(x, y, slopes);
        slopes_ = std::move(slopes);
    }
    uniform_inv_spacing_ = inverse_spacing(x);
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    fitted_ = true;
}

Result<double> LinearCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    if (x_values_.size() == 1) {
        return settled_nan(y_values_[0]);
    }
    return pieces_of(*this)(locate_interval(x_values_, uniform_inv_spacing_, q))(q);
}

Status LinearCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (auto settled = open_batch(fitted_, fit_hint, qs.size(), out.size())) {
        return *settled;
    }
    if (x_values_.size() == 1) {
        std::fill(out.begin(), out.end(), settled_nan(y_values_[0]));
        return {};
    }
    fill_piecewise(x_values_, uniform_inv_spacing_, qs, out, pieces_of(*this));
    return {};
}

Result<double> LinearCore::derivative_at(double q, std::size_t order) const {
    if (order > 1 || x_values_.size() == 1) {
        return constant_for(q, 0.0);
    }
    const std::size_t i = locate_interval(x_values_, uniform_inv_spacing_, q);
    return SlopePiece{x_values_.front(), x_values_.back(), slopes_[i]}(q);
}

Status LinearCore::fill_derivatives(std::span<const double> qs, std::size_t order,
                                    std::span<double> out) const {
    if (order > 1 || x_values_.size() == 1) {
        fill_constant(qs, out, 0.0);
        return {};
    }
    const double x_first = x_values_.front();
    const double x_last = x_values_.back();
    const double* slopes = slopes_.data();
    fill_piecewise(x_values_, uniform_inv_spacing_, qs, out,
                   [=](std::size_t i) { return SlopePiece{x_first, x_last, slopes[i]}; });
    return {};
}

namespace {

// width * height for one part of the area, where a zero height over an infinite width (a
// zero end value out to infinity, or a zero interval between knots whose distance
// overflows) is no area rather than NaN.
inline double area(double width, double height) { return (height == 0.0) ? 0.0 : width * height; }

}  // namespace

Result<double> LinearCore::integrate(double a, double b) const {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    return piecewise_integral(a, b,
                              [this](double lo, double hi) { return integrate_forward(lo, hi); });
}

double LinearCore::integrate_forward(double a, double b) const {
    const std::span<const double> x = x_values_;
    const std::span<const double> y = y_values_;
    const std::size_t n = x.size();
    const double x_first = x.front();
    const double x_last = x.back();
    // Left to right: the constant below the first knot, the trapezoids of every interval
    // [a, b] meets, then the constant beyond the last knot. An interval cut by a limit takes
    // the model's values at the cut from the interval's own piece, which is evaluation's
    // value there (also where the plain line would give NaN, as on a flat infinite interval).
    double total = 0.0;
    if (a < x_first) {
        total += area((b < x_first ? b : x_first) - a, y[0]);
    }
    const double lo = (a > x_first) ? a : x_first;
    const double hi = (b < x_last) ? b : x_last;
    if (n > 1 && lo < hi) {
        const LinearPieces pieces = pieces_of(*this);
        const std::size_t first = locate_interval(x, uniform_inv_spacing_, lo);
        for (std::size_t i = first; i + 1 < n && x[i] < hi; ++i) {
            if (lo <= x[i] && x[i + 1] <= hi) {
                total += area(x[i + 1] - x[i], y[i] + y[i + 1]) * 0.5;
                continue;
            }
            const LinearPiece piece = pieces(i);
            const double u = (lo > x[i]) ? lo : x[i];
            const double v = (hi < x[i + 1]) ? hi : x[i + 1];
            const double fv = (v == x[i + 1]) ? y[i + 1] : piece(v);
            total += area(v - u, piece(u) + fv) * 0.5;
        }
    }
    if (b > x_last) {
        total += area(b - (a > x_last ? a : x_last), y[n - 1]);
    }
    return total;
}

Status LinearCore::update_y(std::vector<double> new_y) {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    const std::size_t n = x_values_.size();
    if (new_y.size() != n) {
        return fail(Message{"y must have length " + format_count(n) + " (same as x), got " +
                            format_count(new_y.size())});
    }
    // Nothing below can fail, so the slopes are recomputed in place.
    compute_slopes(x_values_, new_y, slopes_);
    y_values_ = std::move(new_y);
    return {};
}

Status LinearCore::add_point(double x_new, double y_new) {
    if (!fitted_) {
        return fail(NotFitted{fit_hint});
    }
    if (std::isnan(x_new)) {
        return fail(Message{"x_new must not be NaN"});
    }
    const SearchResult found = halving_search(x_values_, x_new);
    if (found.found) {
        return fail(Message{"x_new = " + format_double(x_new) + " already exists in the data"});
    }
    const std::size_t p = found.index;
    const std::size_t n = x_values_.size();
    // Reserve first: only these can fail, and they leave the contents as they were, so
    // the inserts below cannot leave the three arrays out of step.
    reserve_for(x_values_, n + 1);
    reserve_for(y_values_, n + 1);
    reserve_for(slopes_, n);

    const auto at = [](auto& v, std::size_t i) {
        return v.begin() + static_cast<std::ptrdiff_t>(i);
    };
    x_values_.insert(at(x_values_, p), x_new);
    y_values_.insert(at(y_values_, p), y_new);
    const std::size_t m = n + 1;
    if (p == 0) {
        slopes_.insert(slopes_.begin(), segment_slope(x_values_, y_values_, 0));
    } else if (p == m - 1) {
        slopes_.push_back(segment_slope(x_values_, y_values_, p - 1));
    } else {
        slopes_[p - 1] = segment_slope(x_values_, y_values_, p - 1);
        slopes_.insert(at(slopes_, p), segment_slope(x_values_, y_values_, p));
    }
    if (p == n && n >= 3) {
        // Appended after at least three points: x[0] and x[1] stay, every earlier spacing
        // was judged already, so only the new one can change the verdict (it can only take
        // uniformity away). Anywhere else the first spacing or an interior one changed and
        // the whole test runs again, in the O(n) the moves cost anyway.
        const double d = x_values_[1] - x_values_[0];
        if (uniform_inv_spacing_ && !spacing_fits(d, x_values_[n] - x_values_[n - 1])) {
            uniform_inv_spacing_.reset();
        }
    } else {
        uniform_inv_spacing_ = inverse_spacing(x_values_);
    }
    return {};
}

Status LinearCore::restore(std::vector<double> x, std::vector<double> y) {
    if (Status checked = check_data(x, y); !checked) {
        return checked;
    }
    if (Status knots = check_knots(x); !knots) {
        return knots;
    }
    adopt(std::move(x), std::move(y));
    return {};
}

}  // namespace pelumbra::core
