#include "core/linear_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/core_trait.hpp"
#include "core/format.hpp"
#include "core/grid.hpp"

namespace pelumbra::core {

namespace {

// Two subtractions, then the division: the one formula every slope of a fit, an update
// and an insertion comes from, so that they agree bit for bit.
inline double segment_slope(std::span<const double> x, std::span<const double> y, std::size_t i) {
    return (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
}

void compute_slopes(std::span<const double> x, std::span<const double> y, std::span<double> slopes) {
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

// Everything the evaluation loops need, read once per call so that the loops work on
// locals the compiler can keep in registers.
struct Knots {
    const double* x;
    const double* y;
    const double* slopes;
    std::size_t n;  // >= 2 wherever a segment is looked up
    double x_first;
    double x_last;
    double y_first;
    double y_last;

    // Subtraction, multiplication, addition, in that order (no fused multiply-add).
    double on_segment(double q, std::size_t i) const { return (q - x[i]) * slopes[i] + y[i]; }

    // The segment of an interior query on a uniform grid: floor(inv * (q - x0)) clamped
    // to [0, n - 2], a NaN becoming 0. An interior q lies above x0, so the product is
    // not negative and truncation equals floor; clamping before the conversion keeps it
    // defined for every value and saturates as a conversion after the floor would.
    std::size_t uniform_segment(double q, double inv_spacing) const {
        double t = inv_spacing * (q - x_first);
        const double last = static_cast<double>(n - 2);
        t = (t > 0.0) ? t : 0.0;
        t = (t < last) ? t : last;
        return static_cast<std::size_t>(t);
    }

    // The binary-search segment: the halving base is the last knot <= q (0 below x0, the
    // last knot for NaN), so min(base, n - 2) is the segment the search rules give: the
    // match itself, or the one before the insertion point.
    std::size_t searched_segment(double q) const {
        const std::size_t base = halving_base(std::span<const double>(x, n), q);
        return std::min(base, n - 2);
    }

    // Constant extrapolation; an interior (or NaN) query takes the computed value.
    double clamp_ends(double q, double interior) const {
        if (x_first >= q) {
            return y_first;
        }
        if (q >= x_last) {
            return y_last;
        }
        return interior;
    }
};

// The strategy for sorted batches: one forward walk whose segment cursor only moves up,
// so the whole batch costs O(n + m). At an interior knot the walk stays on the segment
// that ends there (q <= x[s + 1]). Because the queries are sorted, they fall into runs:
// those at or below x0, then one run per segment, then those at or above the last knot;
// a run is evaluated with its segment's values held in registers, four queries at a time
// whenever the fourth still belongs to the run (sorted, so the three before it do too).
// Each block's order is checked just before it is walked, while it is in cache, so the
// queries stream from memory once. Returns false, having written only provisional values,
// as soon as the batch turns out not to be sorted.
bool walk_sorted(const Knots& k, const double* q, double* o, std::size_t m) {
    constexpr std::size_t block = 1024;
    const std::size_t last_segment = k.n - 2;
    // q < x_last exactly when q <= the double just below it: one comparison form for
    // every run, where the last segment must leave a query equal to x_last to the end value.
    const double below_last = std::nextafter(k.x_last, -std::numeric_limits<double>::infinity());
    std::size_t s = 0;
    for (std::size_t start = 0; start < m; start += block) {
        const std::size_t stop = (m - start > block) ? start + block : m;
        if (!is_sorted_run(q, start == 0 ? 1 : start, stop)) {
            return false;
        }
        std::size_t j = start;
        for (; j < stop && k.x_first >= q[j]; ++j) {
            o[j] = k.y_first;
        }
        while (j < stop && q[j] < k.x_last) {
            while (q[j] > k.x[s + 1]) {
                ++s;
            }
            const double limit = (s == last_segment) ? below_last : k.x[s + 1];
            const double xs = k.x[s];
            const double slope = k.slopes[s];
            const double ys = k.y[s];
            for (; j + 4 <= stop && q[j + 3] <= limit; j += 4) {
                for (std::size_t l = 0; l < 4; ++l) {
                    o[j + l] = (q[j + l] - xs) * slope + ys;
                }
            }
            for (; j < stop && q[j] <= limit; ++j) {
                o[j] = (q[j] - xs) * slope + ys;
            }
        }
        // At or above the last knot; also a lone NaN query (the only way NaN can be in a
        // sorted batch), which must come out as NaN.
        for (; j < stop; ++j) {
            o[j] = k.clamp_ends(q[j], k.on_segment(q[j], s));
        }
    }
    return true;
}

}  // namespace

Status LinearCore::fit(std::vector<double> x, std::vector<double> y) {
    if (x.size() != y.size()) {
        return fail(LengthMismatch{x.size(), y.size(), "x", "y"});
    }
    if (x.empty()) {
        return fail(EmptyInput{"x and y"});
    }
    const std::size_t n = x.size();
    // A NaN abscissa has no place in an order: it would make the sort undefined and
    // the model meaningless (it can even hide unsorted neighbours from the order test).
    if (std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); })) {
        return fail(Message{"x values must not contain NaN"});
    }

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
            if (a.first < b.first) return true;
            if (b.first < a.first) return false;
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

    std::vector<double> slopes(n - 1);
    compute_slopes(x, y, slopes);
    const std::optional<double> inv_spacing = inverse_spacing(x);

    uniform_inv_spacing_ = inv_spacing;
    x_values_ = std::move(x);
    y_values_ = std::move(y);
    slopes_ = std::move(slopes);
    fitted_ = true;
    return {};
}

Result<double> LinearCore::evaluate_single(double q) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    const std::size_t n = x_values_.size();
    if (n == 1) {
        return y_values_[0];
    }
    const Knots k{x_values_.data(), y_values_.data(), slopes_.data(), n,
                  x_values_.front(), x_values_.back(), y_values_.front(), y_values_.back()};
    if (k.x_first >= q) {
        return k.y_first;
    }
    if (q >= k.x_last) {
        return k.y_last;
    }
    const std::size_t i = uniform_inv_spacing_ ? k.uniform_segment(q, *uniform_inv_spacing_)
                                               : k.searched_segment(q);
    return k.on_segment(q, i);
}

Status LinearCore::fill_many(std::span<const double> qs, std::span<double> out) const {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
    }
    if (auto lengths = check_fill_lengths(qs.size(), out.size()); !lengths) {
        return lengths;
    }
    const std::size_t m = qs.size();
    const std::size_t n = x_values_.size();
    if (m == 0) {
        return {};
    }
    if (n == 1) {
        std::fill(out.begin(), out.end(), y_values_[0]);
        return {};
    }
    const Knots k{x_values_.data(), y_values_.data(), slopes_.data(), n,
                  x_values_.front(), x_values_.back(), y_values_.front(), y_values_.back()};
    const double* q = qs.data();
    double* o = out.data();

    if (walk_sorted(k, q, o, m)) {
        return {};
    }

    if (uniform_inv_spacing_) {
        const double inv = *uniform_inv_spacing_;
        for (std::size_t j = 0; j < m; ++j) {
            const double v = q[j];
            o[j] = k.clamp_ends(v, k.on_segment(v, k.uniform_segment(v, inv)));
        }
        return {};
    }

    // Independent searches interleaved four at a time: each is a chain of dependent
    // loads, and running several side by side hides their latency. The results are
    // those of the single-point search.
    constexpr std::size_t lanes = 8;
    std::size_t j = 0;
    for (; j + lanes <= m; j += lanes) {
        std::size_t base[lanes] = {};
        std::size_t size = n;
        while (size > 1) {
            const std::size_t half = size / 2;
            for (std::size_t l = 0; l < lanes; ++l) {
                base[l] += (k.x[base[l] + half] > q[j + l]) ? 0 : half;
            }
            size -= half;
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            const double v = q[j + l];
            o[j + l] = k.clamp_ends(v, k.on_segment(v, std::min(base[l], n - 2)));
        }
    }
    for (; j < m; ++j) {
        const double v = q[j];
        o[j] = k.clamp_ends(v, k.on_segment(v, k.searched_segment(v)));
    }
    return {};
}

Status LinearCore::update_y(std::vector<double> new_y) {
    if (!fitted_) {
        return fail(NotFitted{hint_fit_x_y});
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
        return fail(NotFitted{hint_fit_x_y});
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
    x_values_.reserve(n + 1);
    y_values_.reserve(n + 1);
    slopes_.reserve(n);

    const auto at = [](std::vector<double>& v, std::size_t i) {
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
    uniform_inv_spacing_ = inverse_spacing(x_values_);
    return {};
}

}  // namespace pelumbra::core
