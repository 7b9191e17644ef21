// The interval rule of the piecewise cores (linear, quadratic, cubic spline) and every
// batch strategy built on it: the uniform index, the galloping sorted walk, the interleaved
// search, the bucket index, and the split of large batches across CPUs. Header-only so that
// the hot loops inline the cores' pieces.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "core/core_error.hpp"
#include "core/parallel.hpp"
#include "core/search.hpp"

namespace pelumbra::core {

// ---- the interval rule of the piecewise cores ---------------------------------------------
//
// Every path of the linear, quadratic and cubic spline cores places a query q in the interval
// i of [0, n - 2] with x[i] <= q < x[i + 1]; below x[0] that is 0, at or above x[n - 1] it is
// n - 2. One rule for every path is what makes a knot give its own value however it is
// evaluated, and a batch agree with single evaluation bit for bit. (A NaN query gets some
// interval in range; its value is NaN whichever it is.)

// By the halving search: the last knot <= q is the interval's left end.
inline std::size_t searched_interval(std::span<const double> x, double q) {
    const std::size_t base = halving_base(x, q);
    const std::size_t last = x.size() - 2;
    return base < last ? base : last;
}

// Where q lies on the grid, in spacings from its first knot, clamped to [0, top]; a NaN
// query gives 0.
inline double grid_position(double q, double origin, double inv_spacing, double top) {
    double t = inv_spacing * (q - origin);
    t = (t > 0.0) ? t : 0.0;
    return (t < top) ? t : top;
}

// The floor index clamped to [0, n - 2].
inline std::size_t uniform_floor(std::span<const double> x, double q, double inv_spacing) {
    return static_cast<std::size_t>(
        grid_position(q, x[0], inv_spacing, static_cast<double>(x.size() - 2)));
}

// On a uniform grid: the floor index, then checked against the knots. The grid test bounds
// each spacing, not the drift of x[k] from x[0] + k * d, and the product rounds, so the floor
// can name a neighbour of the right interval; one step mends that, and a grid whose drift is
// larger than a spacing (possible when d is tiny against the absolute part of the tolerance)
// falls back to the search rather than give a wrong interval.
inline std::size_t uniform_interval(std::span<const double> x, double q, double inv_spacing) {
    const std::size_t last = x.size() - 2;
    const std::size_t i = uniform_floor(x, q, inv_spacing);
    // The two knots tested here are the ones the caller's piece loads next.
    if (((i == 0) | (x[i] <= q)) & ((i == last) | (q < x[i + 1]))) [[likely]] {
        return i;
    }
    if (i > 0 && q < x[i] && q >= x[i - 1]) {
        return i - 1;
    }
    if (i < last && q >= x[i + 1] && (i + 1 == last || q < x[i + 2])) {
        return i + 1;
    }
    return searched_interval(x, q);
}

inline std::size_t locate_interval(std::span<const double> x, std::optional<double> inv_spacing,
                                   double q) {
    return inv_spacing ? uniform_interval(x, q, *inv_spacing) : searched_interval(x, q);
}

// The interval of a sorted walk's next query, first >= x[s] (or s == 0): the last i in
// [s, last] with x[i] <= first, as stepping one knot at a time would give, but galloping
// (steps 1, 2, 4, ... then halving) so that a walk over many knots between its queries costs
// O(log gap) per query instead of O(gap). A NaN compares false and stays at s.
inline std::size_t gallop_interval(std::span<const double> x, std::size_t s, std::size_t last,
                                   double first) {
    if (s >= last || !(first >= x[s + 1])) {
        return s;
    }
    std::size_t lo = s + 1;     // x[lo] <= first
    std::size_t hi = last + 1;  // x[hi] > first, or one past the last interval
    for (std::size_t step = 1;; step *= 2) {
        if (step > last - lo) {
            break;
        }
        if (!(first >= x[lo + step])) {
            hi = lo + step;
            break;
        }
        lo += step;
    }
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (first >= x[mid]) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Where a run of sorted queries below `limit` that starts at j ends: the first k in [j, stop)
// with q[k] >= limit, or stop. The queries of a checked block hold no NaN, so q[k] < limit
// is true up to that k and false after it, and a gallop (steps 1, 2, 4, ... then halving)
// finds it in O(log run) where a test per query would sit inside the run's loop.
inline std::size_t run_end(const double* q, std::size_t j, std::size_t stop, double limit) {
    if (j >= stop || !(q[j] < limit)) {
        return j;
    }
    std::size_t lo = j;     // q[lo] < limit
    std::size_t hi = stop;  // q[hi] >= limit, or the block's end
    for (std::size_t step = 1; step < stop - lo; step *= 2) {
        if (!(q[lo + step] < limit)) {
            hi = lo + step;
            break;
        }
        lo += step;
    }
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (q[mid] < limit) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

// ---- the piece protocol ------------------------------------------------------------------
//
// A piecewise core hands every strategy below a piece maker: make_piece(i) returns, for the
// interval i, a small value (a piece) that the loops keep in registers. The piece is all a
// strategy knows of the method, and single evaluation calls the same piece, so every path
// gives the same bits.
//
// Required, of every piece: `double operator()(double q) const`, the model's value at any
// query q whose interval is i (below the first knot and at or above the last one too, and a
// NaN query).
//
// Optional, for a piece whose full rules (end values, NaN) sit around a cheaper formula that
// gives the same value for most queries:
//   `double fast_value(double q) const`: the cheaper formula;
//   `bool fast_value_fills_interval() const`: fast_value(q) is operator()(q), bit for bit, for
//       every query q of the interval, x[i] <= q < x[i + 1] and not NaN; the sorted walk then
//       evaluates a run of such queries by fast_value alone, a loop without selects;
//   `bool fast_value_answers(double q, double v) const`: q lies in the interval
//       (x[i] <= q < x[i + 1]) and v = fast_value(q) is operator()(q); for such a piece,
//       unsorted queries on a uniform grid try the floor index's piece's fast_value first,
//       and one test settles both the index and the value.
// A piece may offer fast_value with either test or with both; a piece without them is
// evaluated by operator() alone on every path.
template <class Piece>
concept PiecewisePiece = requires(const Piece& piece, double q) {
    { piece.operator()(q) } -> std::same_as<double>;
};

template <class Piece>
concept FillsIntervalFast = PiecewisePiece<Piece> && requires(const Piece& piece, double q) {
    { piece.fast_value(q) } -> std::same_as<double>;
    { piece.fast_value_fills_interval() } -> std::same_as<bool>;
};

template <class Piece>
concept AnswersFast = PiecewisePiece<Piece> && requires(const Piece& piece, double q) {
    { piece.fast_value(q) } -> std::same_as<double>;
    { piece.fast_value_answers(q, q) } -> std::same_as<bool>;
};

// One run of a sorted walk: the queries from j on below `limit`; the last interval takes
// every query left. With the run's end known first, the loop over it has a fixed count and
// no test per query, so the compiler vectorises it where the piece allows. Returns where the
// run ends.
template <class Piece>
std::size_t walk_run(const double* q, double* o, std::size_t j, std::size_t stop, double limit,
                     bool last_interval, const Piece& piece) {
    const std::size_t end = last_interval ? stop : run_end(q, j, stop, limit);
    for (std::size_t k = j; k < end; ++k) {
        o[k] = piece(q[k]);
    }
    return end;
}

// Searches run this many side by side: each is a chain of dependent loads, and on knots that
// have left the cache every step of it can miss, so the more chains in flight the more of
// those misses overlap. Sixteen keep every base in a register on x86-64; more spill.
inline constexpr std::size_t search_lanes = 16;

// The intervals of searched_interval for the queries v[0], ..., v[search_lanes - 1], their
// halving searches interleaved step by step.
inline void searched_intervals(std::span<const double> x, const double* v, std::size_t* interval) {
    const std::size_t n = x.size();
    const std::size_t last = n - 2;
    std::size_t base[search_lanes] = {};
    std::size_t size = n;
    while (size > 1) {
        const std::size_t half = size / 2;
        for (std::size_t l = 0; l < search_lanes; ++l) {
            base[l] += (x[base[l] + half] > v[l]) ? 0 : half;
        }
        size -= half;
    }
    for (std::size_t l = 0; l < search_lanes; ++l) {
        interval[l] = base[l] < last ? base[l] : last;
    }
}

// Queries q[0], q[stride], q[2 * stride], ... searched side by side, `rows` such sets, each
// shifted by one: with stride 1 and rows m / search_lanes the leading queries in order; with a
// large stride the lanes take queries far apart, whose searches share no cache lines (nearby
// sorted queries would, and wait on the same misses). Every interval is searched_interval's.
template <class MakePiece>
void fill_searched_lanes(std::span<const double> x, const double* q, double* o, std::size_t rows,
                         std::size_t step, std::size_t stride, MakePiece& make_piece) {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t j = r * step;
        double v[search_lanes];
        for (std::size_t l = 0; l < search_lanes; ++l) {
            v[l] = q[j + l * stride];
        }
        std::size_t interval[search_lanes];
        searched_intervals(x, v, interval);
        for (std::size_t l = 0; l < search_lanes; ++l) {
            o[j + l * stride] = make_piece(interval[l])(v[l]);
        }
    }
}

// Unsorted queries without a uniform grid, or sorted ones far apart: independent searches
// run side by side. The intervals are those of searched_interval.
template <class MakePiece>
void fill_searched(std::span<const double> x, const double* q, double* o, std::size_t m,
                   MakePiece& make_piece, bool far_apart = false) {
    const std::size_t rows = m / search_lanes;
    if (far_apart) {
        fill_searched_lanes(x, q, o, rows, 1, rows, make_piece);
    } else {
        fill_searched_lanes(x, q, o, rows, search_lanes, 1, make_piece);
    }
    for (std::size_t j = rows * search_lanes; j < m; ++j) {
        const double v = q[j];
        o[j] = make_piece(searched_interval(x, v))(v);
    }
}

// The sorted walk checks and walks its queries this many at a time.
inline constexpr std::size_t walk_block = 1024;

// Above this many knots per query, a sorted block is searched rather than walked. A walk
// gallops forward through the knots, which the hardware's stream prefetch follows, so it
// wins while a query lies a few cache lines past the one before; further apart, the misses
// of independent searches overlap and a gallop's do not.
inline constexpr std::size_t sparse_knots_per_query = 32;

// The sorted strategy: one forward walk whose interval cursor only moves up, O(n + m). The
// queries fall into runs, one per interval; a run is evaluated with its interval's piece held
// in registers. Each block's order is checked just before it is walked, while
// it is in cache, so the queries stream from memory once. `out` may be the queries' own
// array: the last query of each block is kept before the block is overwritten, for the next
// block's check. Returns how many queries it evaluated: all of them, or the blocks before
// the first one found out of order (those are final, by the same rule as every path).
template <class MakePiece>
std::size_t walk_sorted(std::span<const double> x, const double* q, double* o, std::size_t m,
                        MakePiece& make_piece) {
    constexpr std::size_t block = walk_block;
    const std::size_t last = x.size() - 2;
    std::size_t s = 0;
    double previous = 0.0;  // the last query of the block before
    for (std::size_t start = 0; start < m; start += block) {
        const std::size_t stop = (m - start > block) ? start + block : m;
        const bool in_order =
            (start == 0 || q[start] >= previous) && is_sorted_run(q, start + 1, stop);
        if (!in_order) {
            return start;
        }
        previous = q[stop - 1];
        // A block whose queries lie many knots apart: galloping to each one is a chain of
        // dependent loads, so the block's whole range is found once and its queries are
        // searched side by side within it, lanes far apart. Every query of the block lies in
        // [x[s], x[s_end + 1]) or beyond the last knot, so the searched intervals are the
        // walk's own.
        const std::size_t s_end = gallop_interval(x, s, last, previous);
        if (s_end - s > sparse_knots_per_query * (stop - start)) {
            auto shifted = [&make_piece, s](std::size_t i) { return make_piece(s + i); };
            fill_searched(x.subspan(s, s_end - s + 2), q + start, o + start, stop - start, shifted,
                          true);
            s = s_end;
            continue;
        }
        std::size_t j = start;
        while (j < stop) {
            const double first = q[j];
            s = gallop_interval(x, s, last, first);
            const auto piece = make_piece(s);
            o[j] = piece(first);
            ++j;
            const double limit = (s < last) ? x[s + 1] : std::numeric_limits<double>::infinity();
            // A piece whose fast_value fills its interval has its run evaluated by that alone.
            if constexpr (FillsIntervalFast<decltype(piece)>) {
                if (piece.fast_value_fills_interval()) {
                    j = walk_run(q, o, j, stop, limit, s == last,
                                 [&](double v) { return piece.fast_value(v); });
                    continue;
                }
            }
            j = walk_run(q, o, j, stop, limit, s == last, piece);
        }
    }
    return m;
}

// An index over the knot range for unsorted queries on non-uniform knots: the range is cut
// into equal buckets, and a bucket lists the knots that fall into it, so a query's interval is
// found among the few knots of its own bucket instead of by a search over all of them.
// The bucket of a value is floor((v - x[0]) * scale), clamped; rounding moves where a bucket's
// edges lie but keeps the map non-decreasing, and that alone makes the index exact: every knot
// in an earlier bucket than q's is below q and every knot in a later one above it, so the
// count of knots <= q lies between the bucket's first and last knot, and the interval is
// searched_interval's for every query (NaN, infinities and far queries included).
class BucketIndex {
public:
    // Worth building when the queries are at least this fraction of the knots (the table
    // costs a few steps per knot) and the knots more than a few (a search is short then).
    static bool pays(std::size_t knots, std::size_t queries) noexcept {
        return knots >= 32 && queries >= knots / 2 &&
               knots < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);
    }

    // An empty index when the table cannot be allocated; the caller then searches.
    explicit BucketIndex(std::span<const double> x) noexcept : x_(x) {
        const std::size_t n = x.size();
        buckets_ = 2 * n;
        first_.reset(new (std::nothrow) std::uint32_t[buckets_ + 1]);
        if (!first_) {
            return;
        }
        origin_ = x[0];
        // The knots span no more than the largest double, but their difference can overflow:
        // then every value maps to bucket 0 and the index degrades to one search, still exact.
        const double scale = static_cast<double>(buckets_) / (x[n - 1] - x[0]);
        scale_ = std::isfinite(scale) ? scale : 0.0;
        top_ = static_cast<double>(buckets_ - 1);
        for (std::size_t b = 0; b <= buckets_; ++b) {
            first_[b] = 0;
        }
        for (std::size_t k = 0; k < n; ++k) {
            ++first_[bucket(x[k]) + 1];
        }
        for (std::size_t b = 1; b <= buckets_; ++b) {
            first_[b] += first_[b - 1];
        }
    }

    explicit operator bool() const noexcept { return static_cast<bool>(first_); }

    // The interval of searched_interval(x, q), the last one for NaN as there.
    std::size_t interval(double q) const noexcept {
        const std::size_t last = x_.size() - 2;
        const std::size_t b = bucket(q);
        std::size_t count = first_[b];
        const std::size_t end = first_[b + 1];
        // With twice as many buckets as knots nearly every bucket holds at most two, so two
        // steps without a branch settle almost every query; a crowded bucket walks on.
        const std::size_t top = x_.size() - 1;
        const auto below = [&](std::size_t k) { return (k < end) & (x_[k < top ? k : top] <= q); };
        count += static_cast<std::size_t>(below(count));
        count += static_cast<std::size_t>(below(count));
        while (below(count)) [[unlikely]] {
            ++count;
        }
        std::size_t i = (count == 0) ? 0 : count - 1;
        i = (i < last) ? i : last;
        // NaN falls in bucket 0 and passes no knot there.
        return (q == q) ? i : last;
    }

private:
    std::size_t bucket(double v) const noexcept {
        double t = (v - origin_) * scale_;
        t = (t > 0.0) ? t : 0.0;
        t = (t < top_) ? t : top_;
        return static_cast<std::size_t>(static_cast<std::int32_t>(t));
    }

    std::span<const double> x_;
    std::unique_ptr<std::uint32_t[]> first_;  // first_[b]: how many knots lie in buckets < b
    std::size_t buckets_ = 0;
    double origin_ = 0.0;
    double scale_ = 0.0;
    double top_ = 0.0;
};

// Unsorted queries on non-uniform knots: through a bucket index when there are enough of them
// to pay for one, else by the interleaved search.
template <class MakePiece>
void fill_unsorted(std::span<const double> x, const double* q, double* o, std::size_t m,
                   MakePiece& make_piece) {
    if (BucketIndex::pays(x.size(), m)) {
        const BucketIndex index(x);
        if (index) {
            for (std::size_t j = 0; j < m; ++j) {
                const double v = q[j];
                o[j] = make_piece(index.interval(v))(v);
            }
            return;
        }
    }
    fill_searched(x, q, o, m, make_piece);
}

// Unsorted queries on a uniform grid, for a piece that AnswersFast: the floor index's piece
// is tried as it is, and fast_value_answers settles both the index and the value; the rare
// query it does not settle takes uniform_interval and the full piece. The floor indices of a
// block come first, in a loop of their own that the compiler vectorises (as 32-bit integers,
// which every x86-64 converts to side by side, so the grid has fewer than 2^31 knots); each
// is uniform_floor's.
template <class MakePiece>
void fill_uniform_tried(std::span<const double> x, double inv, const double* q, double* o,
                        std::size_t m, MakePiece& make_piece) {
    constexpr std::size_t block = 256;
    const double origin = x[0];
    const double top = static_cast<double>(x.size() - 2);
    std::int32_t floor[block];
    for (std::size_t start = 0; start < m; start += block) {
        const std::size_t count = (m - start > block) ? block : m - start;
        const double* qb = q + start;
        double* ob = o + start;
        for (std::size_t k = 0; k < count; ++k) {
            floor[k] = static_cast<std::int32_t>(grid_position(qb[k], origin, inv, top));
        }
        for (std::size_t k = 0; k < count; ++k) {
            const double v = qb[k];
            const auto piece = make_piece(static_cast<std::size_t>(floor[k]));
            const double r = piece.fast_value(v);
            ob[k] = piece.fast_value_answers(v, r) ? r : make_piece(uniform_interval(x, v, inv))(v);
        }
    }
}

// The whole batch strategy of a piecewise core over n >= 2 knots: the sorted walk, and for
// whatever it leaves (an unsorted batch, from its first block out of order) the uniform index
// or the interleaved search. make_piece(i) returns interval i's piece (the piece protocol
// above); single evaluation uses the same piece, so every path gives the same bits. `out` may be
// `qs` itself; other overlaps are not allowed.
template <class MakePiece>
void fill_piecewise_range(std::span<const double> x, std::optional<double> inv_spacing,
                          std::span<const double> qs, std::span<double> out,
                          MakePiece& make_piece) {
    const std::size_t m = qs.size();
    const double* q = qs.data();
    double* o = out.data();
    const std::size_t done = walk_sorted(x, q, o, m, make_piece);
    if (done == m) {
        return;
    }
    if (inv_spacing) {
        const double inv = *inv_spacing;
        if constexpr (AnswersFast<decltype(make_piece(0))>) {
            if (x.size() - 2 <=
                static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
                fill_uniform_tried(x, inv, q + done, o + done, m - done, make_piece);
                return;
            }
        }
        for (std::size_t j = done; j < m; ++j) {
            const double v = q[j];
            o[j] = make_piece(uniform_interval(x, v, inv))(v);
        }
        return;
    }
    fill_unsorted(x, q + done, o + done, m - done, make_piece);
}

// About what one query of a piecewise batch costs on its slowest path (an unsorted search).
inline constexpr double piecewise_ns_per_query = 8.0;

// fill_piecewise_range over the batch, split across the usable CPUs when it is large. The
// chunks start on the sorted walk's block edges, so each chunk checks and walks the same
// blocks as one thread would, and every path gives the same bits anyway.
template <class MakePiece>
void fill_piecewise(std::span<const double> x, std::optional<double> inv_spacing,
                    std::span<const double> qs, std::span<double> out, MakePiece&& make_piece) {
    (void)split_batch(qs.size(), piecewise_ns_per_query, walk_block,
                      [&](std::size_t begin, std::size_t end) -> Status {
                          fill_piecewise_range(x, inv_spacing, qs.subspan(begin, end - begin),
                                               out.subspan(begin, end - begin), make_piece);
                          return {};
                      });
}

}  // namespace pelumbra::core
