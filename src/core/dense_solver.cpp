#include "core/dense_solver.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "core/format.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"

// The elimination is written once, as templates over a vector width and a register-tile
// shape, and compiled for every instruction set as isa.hpp describes.

PELUMBRA_WIDE_VECTOR_UNIT

namespace pelumbra::core {
namespace {

constexpr double singular_threshold = 1e-12;
// factor() returns the failing column, or this when every pivot passed.
constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

// Lanes per vector, and the register tile of the update kernel: tile_rows rows of
// multipliers broadcast against tile_vectors vectors of a pivot row, all accumulators in
// registers. Both tile sides divide the strip width, so that only the last rows and
// columns of the matrix can leave a tile partly filled.
// ns_per_update: about what one multiply-subtract of the update kernel costs, measured on
// one core; it only decides whether an update is worth starting threads for.
struct BaselineShape {
    static constexpr std::size_t lanes = 2;
    static constexpr std::size_t tile_rows = 4;
    static constexpr std::size_t tile_vectors = 2;
    static constexpr double ns_per_update = 0.2;
};
struct Avx2Shape {
    static constexpr std::size_t lanes = 4;
    static constexpr std::size_t tile_rows = 4;
    static constexpr std::size_t tile_vectors = 2;
    static constexpr double ns_per_update = 0.1;
};
struct Avx512Shape {
    static constexpr std::size_t lanes = 8;
    static constexpr std::size_t tile_rows = 8;
    static constexpr std::size_t tile_vectors = 2;
    static constexpr double ns_per_update = 0.07;
};

// Gaussian elimination with partial pivoting, blocked without changing any element's
// arithmetic. In the textbook loop entry (r, k) receives, for each pivot column c < min(r, k)
// in increasing order, a[r][k] = a[r][k] - a[c][k] * f with f = a[r][c] / a[c][c]. Blocking
// only delays updates: a panel of columns is eliminated as soon as all earlier pivots have
// reached it (so its pivot searches see final values), and the columns to its right
// receive the panel's updates later, still one pivot at a time in increasing order (the
// update kernel keeps each entry in a register and subtracts the products one by one,
// never summing them first). Row exchanges commute with the delayed updates: an exchange
// at pivot c only moves rows below every earlier pivot row, whose pending updates travel
// with them. The multipliers are kept below the diagonal, where the textbook loop leaves
// values it never reads again.
template <class Shape>
struct Elimination {
    static constexpr std::size_t W = Shape::lanes;
    static constexpr std::size_t MR = Shape::tile_rows;
    static constexpr std::size_t NV = Shape::tile_vectors;
    static constexpr std::size_t NR = NV * W;
    // Panel width (the depth of the big updates), strip width (columns eliminated one
    // pivot at a time), the rows of multipliers packed at once (kept in L2) and the
    // columns of pivot rows packed at once (which bounds each thread's work area).
    static constexpr std::size_t NB = 256;
    static constexpr std::size_t NBI = 16;
    static constexpr std::size_t MC = (96 / MR) * MR;
    static constexpr std::size_t NC = 1024;
    // The fewest columns a look-ahead worker takes at a time.
    static constexpr std::size_t ahead_block = 8 * NR;
    using V = Vector<double, W>;
    static_assert(NB % NBI == 0 && NBI % MR == 0 && NBI % NR == 0 && MC % MR == 0 && NC % NR == 0);

    // dst[k] = dst[k] - src[k] * f for k in [0, len).
    [[gnu::always_inline]] static void subtract_scaled(double* dst, const double* src, double f,
                                                       std::size_t len) {
        std::size_t k = 0;
        for (; k + W <= len; k += W) {
            store(dst + k, load<V>(dst + k) - load<V>(src + k) * f);
        }
        for (; k < len; ++k) {
            dst[k] = dst[k] - src[k] * f;
        }
    }

    // Sizes of the work areas inside one buffer (in doubles, each rounded to 64 bytes):
    // the strip, then one pair of packing areas per thread an update may run on.
    static std::size_t packed_b_size(std::size_t n) {
        return round8(std::min(NB, n) * (std::min(NC, n) + NR));
    }
    static std::size_t packed_a_size(std::size_t n) { return round8(MC * std::min(NB, n)); }
    static std::size_t strip_size(std::size_t n) { return round8(NBI * n); }
    static std::size_t slot_size(std::size_t n) { return packed_b_size(n) + packed_a_size(n); }
    static constexpr std::size_t round8(std::size_t v) { return (v + 7) / 8 * 8; }
    static std::size_t workspace(std::size_t n, std::size_t slots) {
        return strip_size(n) + slots * slot_size(n);
    }

    // How many threads the largest update of an n x n elimination is worth (the trailing
    // update after the first panel, or a panel's widest update below its diagonal).
    static std::size_t threads_worth(std::size_t n) {
        const double nb = static_cast<double>(std::min(NB, n));
        const double rest = n > NB ? static_cast<double>(n - NB) : 0.0;
        const double largest =
            std::max(rest * rest * nb, static_cast<double>(n) * (nb / 2) * (nb / 2));
        const auto worth =
            static_cast<std::size_t>(largest * Shape::ns_per_update / parallel_threshold_ns);
        return std::clamp<std::size_t>(worth, 1, std::min<std::size_t>(usable_cpus(), 64));
    }

    // One pair of packing areas per thread; `count` of them follow `base`.
    struct Slots {
        double* base;
        std::size_t n;
        std::size_t count;
        double* bpack(std::size_t s) const { return base + s * slot_size(n); }
        double* apack(std::size_t s) const { return bpack(s) + packed_b_size(n); }
    };

    // An update split across threads: the trailing matrix right of panel [j, je) by
    // columns, or the rows below a panel's block [bb, be) over its sibling columns
    // [be, se) by rows. Chunks are cut from at most slots.count grains, so a chunk's
    // first grain names a slot that no other chunk uses, whatever number of threads the
    // splitter settles on.
    struct Job {
        double* a;
        std::size_t n;
        std::size_t* piv;
        std::size_t j, je;       // trailing update
        std::size_t bb, be, se;  // panel update
        Slots slots;
        std::size_t grain;
        // Look-ahead: the next panel [je, ahead_end), then blocks of the columns right of
        // it handed out one at a time; the next panel's failing column, if any.
        std::size_t ahead_end = 0;
        double* strip = nullptr;
        std::atomic<std::size_t>* next_block = nullptr;
        std::size_t workers = 1;
        std::size_t ahead_failed = no_failure;
    };

    // Every entry's updates come from its own column and the panel's multipliers, which
    // no thread writes, so each column is one thread's from its row exchanges to its last
    // update.
    static Status trailing_chunk(const void* context, std::size_t k0, std::size_t k1) {
        const Job& job = *static_cast<const Job*>(context);
        trailing_columns(job, job.je + k0, job.je + k1, k0 / job.grain);
        return {};
    }
    static void trailing_columns(const Job& job, std::size_t k0, std::size_t k1, std::size_t slot) {
        double* bp = job.slots.bpack(slot);
        double* ap = job.slots.apack(slot);
        const std::size_t n = job.n;
        const std::size_t j = job.j;
        const std::size_t je = job.je;
        exchange_rows(job.a, n, job.piv, j, je, k0, k1);
        // The panel's pivot rows, then everything below them.
        solve_lower_blocked(job.a, n, j, je, k0, k1, bp, ap);
        update(job.a, n, je, n, k0, k1, j, je - j, bp, ap);
    }

    // The trailing update with look-ahead, one call per worker (`w`, which names its
    // slot). Worker 0 first brings the next panel's columns up to date and factors that
    // panel, which reads and writes only those columns (rows from je down) and its pivots;
    // the other workers meanwhile update the columns right of it, which read only their
    // own columns and the current panel's multipliers, then worker 0 joins them. Every
    // column still receives the current panel's updates complete before the next panel's.
    static Status ahead_chunk(const void* context, std::size_t w, std::size_t) {
        Job& job = *const_cast<Job*>(static_cast<const Job*>(context));
        if (w == 0) {
            trailing_columns(job, job.je, job.ahead_end, 0);
            job.ahead_failed = factor_panel(job.a, job.n, job.je, job.ahead_end, job.piv, job.strip,
                                            job.slots, nullptr);
        }
        // Guided blocks: a share of what is left, so that the multipliers are packed again
        // rarely early on and the workers still finish together.
        const std::size_t total = job.n - job.ahead_end;
        std::size_t taken = job.next_block->load(std::memory_order_relaxed);
        for (;;) {
            if (taken >= total) {
                return {};
            }
            const std::size_t share = (total - taken) / job.workers;
            const std::size_t size = std::max(ahead_block, (share + NR - 1) / NR * NR);
            if (!job.next_block->compare_exchange_weak(taken, taken + size,
                                                       std::memory_order_relaxed)) {
                continue;
            }
            const std::size_t k0 = job.ahead_end + taken;
            trailing_columns(job, k0, std::min(k0 + size, job.n), w);
            taken = job.next_block->load(std::memory_order_relaxed);
        }
    }

    // Each row reads only itself, its multipliers and the block's pivot rows above it.
    static Status panel_chunk(const void* context, std::size_t r0, std::size_t r1) {
        const Job& job = *static_cast<const Job*>(context);
        const std::size_t slot = r0 / job.grain;
        update(job.a, job.n, job.be + r0, job.be + r1, job.be, job.se, job.bb, job.be - job.bb,
               job.slots.bpack(slot), job.slots.apack(slot));
        return {};
    }

    // Runs fn over [0, m) in chunks of whole multiples of `align`, on threads when the
    // work (ns_per_item each) is worth it.
    static void split(std::size_t m, std::size_t align, double ns_per_item, ChunkFn fn, Job& job) {
        if (m == 0) {
            return;
        }
        std::size_t grain = (m + job.slots.count - 1) / job.slots.count;
        job.grain = (grain + align - 1) / align * align;
        if (static_cast<double>(m) * ns_per_item < parallel_threshold_ns) {
            (void)fn(&job, 0, m);
            return;
        }
        (void)run_chunks(m, ns_per_item, job.grain, fn, &job);
    }

    // Exchanges rows c and piv[c] over columns [k0, k1), for c in [c0, c1) in order.
    static void exchange_rows(double* a, std::size_t n, const std::size_t* piv, std::size_t c0,
                              std::size_t c1, std::size_t k0, std::size_t k1) {
        if (k0 >= k1) {
            return;
        }
        for (std::size_t c = c0; c < c1; ++c) {
            const std::size_t p = piv[c];
            if (p != c) {
                double* x = a + c * n;
                double* y = a + p * n;
                std::size_t k = k0;
                for (; k + W <= k1; k += W) {
                    const V t = load<V>(x + k);
                    store(x + k, load<V>(y + k));
                    store(y + k, t);
                }
                for (; k < k1; ++k) {
                    std::swap(x[k], y[k]);
                }
            }
        }
    }

    // The pivot search down col[c .. m): the first row whose magnitude exceeds every one
    // before it, starting from row c; a NaN never wins. That row is the first holding
    // the largest non-NaN magnitude when that exceeds |col[c]|, so the largest is found
    // lane-parallel and its first occurrence afterwards.
    static std::size_t pivot_row(const double* col, std::size_t c, std::size_t m) {
        const double first = std::fabs(col[c]);
        if (std::isnan(first)) {
            return c;
        }
        double largest = first;
        std::size_t r = c + 1;
        if (m - r >= W) {
            V lanes = splat<V>(first);
            for (; r + W <= m; r += W) {
                V v = load<V>(col + r);
                v = v < 0.0 ? -v : v;
                lanes = v > lanes ? v : lanes;
            }
            for (std::size_t l = 0; l < W; ++l) {
                largest = lanes[l] > largest ? lanes[l] : largest;
            }
        }
        for (; r < m; ++r) {
            const double v = std::fabs(col[r]);
            largest = v > largest ? v : largest;
        }
        if (!(largest > first)) {
            return c;
        }
        r = c + 1;
        while (std::fabs(col[r]) != largest) {
            ++r;
        }
        return r;
    }

    // Eliminates columns [j, j + w) over rows [j, n) one pivot at a time, touching only
    // those columns. The strip is copied column by column into `strip` so that the pivot
    // search, the divisions and the updates run down contiguous columns.
    static std::size_t factor_strip(double* a, std::size_t n, std::size_t j, std::size_t w,
                                    std::size_t* piv, double* strip) {
        const std::size_t m = n - j;
        for (std::size_t r = 0; r < m; ++r) {
            const double* row = a + (j + r) * n + j;
            for (std::size_t k = 0; k < w; ++k) {
                strip[k * m + r] = row[k];
            }
        }
        for (std::size_t c = 0; c < w; ++c) {
            double* col = strip + c * m;
            const std::size_t p = pivot_row(col, c, m);
            piv[j + c] = j + p;
            if (p != c) {
                for (std::size_t k = 0; k < w; ++k) {
                    std::swap(strip[k * m + c], strip[k * m + p]);
                }
            }
            const double pivot = col[c];
            if (std::fabs(pivot) < singular_threshold) {
                return j + c;
            }
            // The multipliers, one division each, replace the entries they came from.
            {
                std::size_t r = c + 1;
                for (; r + W <= m; r += W) {
                    store(col + r, load<V>(col + r) / pivot);
                }
                for (; r < m; ++r) {
                    col[r] = col[r] / pivot;
                }
            }
            for (std::size_t k = c + 1; k < w; ++k) {
                double* target = strip + k * m;
                const double u = target[c];
                // target[r] = target[r] - u * f_r: the pivot-row entry times the multiplier.
                std::size_t r = c + 1;
                for (; r + W <= m; r += W) {
                    store(target + r, load<V>(target + r) - u * load<V>(col + r));
                }
                for (; r < m; ++r) {
                    target[r] = target[r] - u * col[r];
                }
            }
        }
        for (std::size_t r = 0; r < m; ++r) {
            double* row = a + (j + r) * n + j;
            for (std::size_t k = 0; k < w; ++k) {
                row[k] = strip[k * m + r];
            }
        }
        return no_failure;
    }

    // Rows [i0, i0 + h) over columns [k0, k1) receive the updates of pivots [i0, i0 + h)
    // (a unit lower triangular solve with the multipliers stored in those rows).
    static void solve_unit_lower(double* a, std::size_t n, std::size_t i0, std::size_t h,
                                 std::size_t k0, std::size_t k1) {
        if (k0 >= k1) {
            return;
        }
        for (std::size_t cp = 0; cp < h; ++cp) {
            const double* src = a + (i0 + cp) * n + k0;
            for (std::size_t c = cp + 1; c < h; ++c) {
                double* dst = a + (i0 + c) * n;
                subtract_scaled(dst + k0, src, dst[i0 + cp], k1 - k0);
            }
        }
    }

    // The register tile: C (tile_rows x NR, row stride ldc) receives, pivot by pivot, the
    // products of the packed multipliers and the packed pivot-row entries. `next`, if any, is
    // the tile that comes after this one: its rows lie a row stride apart, in lines no
    // hardware prefetcher foresees, so they are asked for while this tile computes (on a large
    // matrix that hides most of each tile's wait for its own rows).
    [[gnu::always_inline]] static void tile_kernel(std::size_t depth, const double* ap,
                                                   const double* bp, double* c, std::size_t ldc,
                                                   const double* next = nullptr) {
        V acc[MR][NV];
        for (std::size_t i = 0; i < MR; ++i) {
            for (std::size_t v = 0; v < NV; ++v) {
                acc[i][v] = load<V>(c + i * ldc + v * W);
            }
        }
        if (next != nullptr) {
            for (std::size_t i = 0; i < MR; ++i) {
                __builtin_prefetch(next + i * ldc, 1);
                __builtin_prefetch(next + i * ldc + NR - 1, 1);
            }
        }
        for (std::size_t p = 0; p < depth; ++p) {
            V b[NV];
            for (std::size_t v = 0; v < NV; ++v) {
                b[v] = load<V>(bp + p * NR + v * W);
            }
            for (std::size_t i = 0; i < MR; ++i) {
                const double f = ap[p * MR + i];
                for (std::size_t v = 0; v < NV; ++v) {
                    acc[i][v] = acc[i][v] - b[v] * f;
                }
            }
        }
        for (std::size_t i = 0; i < MR; ++i) {
            for (std::size_t v = 0; v < NV; ++v) {
                store(c + i * ldc + v * W, acc[i][v]);
            }
        }
    }

    // Rows [r0, r1) over columns [k0, k1) receive the updates of pivots [c0, c0 + depth),
    // whose multipliers sit in columns [c0, c0 + depth) of those rows and whose pivot rows
    // are rows [c0, c0 + depth). Pivot rows and multipliers are packed tile by tile,
    // padded with zeros whose products only reach padding that is never stored.
    static void update(double* a, std::size_t n, std::size_t r0, std::size_t r1, std::size_t k0,
                       std::size_t k1, std::size_t c0, std::size_t depth, double* bpack,
                       double* apack) {
        for (std::size_t k = k0; k < k1; k += NC) {
            update_block(a, n, r0, r1, k, std::min(k + NC, k1), c0, depth, bpack, apack);
        }
    }
    // The same over at most NC columns.
    static void update_block(double* a, std::size_t n, std::size_t r0, std::size_t r1,
                             std::size_t k0, std::size_t k1, std::size_t c0, std::size_t depth,
                             double* bpack, double* apack) {
        if (r0 >= r1 || k0 >= k1 || depth == 0) {
            return;
        }
        const std::size_t cols = k1 - k0;
        const std::size_t col_tiles = (cols + NR - 1) / NR;
        for (std::size_t t = 0; t < col_tiles; ++t) {
            const std::size_t k = k0 + t * NR;
            const std::size_t valid = std::min(NR, k1 - k);
            double* dst = bpack + t * depth * NR;
            for (std::size_t p = 0; p < depth; ++p) {
                const double* src = a + (c0 + p) * n + k;
                for (std::size_t l = 0; l < valid; ++l) {
                    dst[p * NR + l] = src[l];
                }
                for (std::size_t l = valid; l < NR; ++l) {
                    dst[p * NR + l] = 0.0;
                }
            }
        }
        for (std::size_t ic = r0; ic < r1; ic += MC) {
            const std::size_t mc = std::min(MC, r1 - ic);
            const std::size_t row_tiles = (mc + MR - 1) / MR;
            for (std::size_t it = 0; it < row_tiles; ++it) {
                double* dst = apack + it * depth * MR;
                const std::size_t r = ic + it * MR;
                if (r + MR <= ic + mc) {
                    const double* src = a + r * n + c0;
                    for (std::size_t p = 0; p < depth; ++p) {
                        for (std::size_t i = 0; i < MR; ++i) {
                            dst[p * MR + i] = src[i * n + p];
                        }
                    }
                    continue;
                }
                const std::size_t valid = ic + mc - r;
                for (std::size_t p = 0; p < depth; ++p) {
                    for (std::size_t i = 0; i < MR; ++i) {
                        dst[p * MR + i] = i < valid ? a[(r + i) * n + c0 + p] : 0.0;
                    }
                }
            }
            for (std::size_t t = 0; t < col_tiles; ++t) {
                const std::size_t k = k0 + t * NR;
                const std::size_t valid_cols = std::min(NR, k1 - k);
                const double* bp = bpack + t * depth * NR;
                for (std::size_t it = 0; it < row_tiles; ++it) {
                    const std::size_t r = ic + it * MR;
                    const std::size_t valid_rows = std::min(MR, ic + mc - r);
                    const double* ap = apack + it * depth * MR;
                    double* c = a + r * n + k;
                    if (valid_rows == MR && valid_cols == NR) {
                        const double* next = (it + 1 < row_tiles)  ? c + MR * n
                                             : (t + 1 < col_tiles) ? a + ic * n + k + NR
                                                                   : nullptr;
                        tile_kernel(depth, ap, bp, c, n, next);
                        continue;
                    }
                    double edge[MR * NR] = {};
                    for (std::size_t i = 0; i < valid_rows; ++i) {
                        std::memcpy(edge + i * NR, c + i * n, valid_cols * sizeof(double));
                    }
                    tile_kernel(depth, ap, bp, edge, NR);
                    for (std::size_t i = 0; i < valid_rows; ++i) {
                        std::memcpy(c + i * n, edge + i * NR, valid_cols * sizeof(double));
                    }
                }
            }
        }
    }

    // Strip q of the strips of NBI columns (or rows) from `base` to `end` is done; with
    // it, the strips finished last form the block [block_begin, block_end), which now
    // updates the columns (or rows) [block_end, sibling_end). This is the order of binary
    // recursive splitting, written as a loop: most of the work goes to the deepest blocks.
    struct Schedule {
        std::size_t block_begin;
        std::size_t block_end;
        std::size_t sibling_end;
    };
    static Schedule after_strip(std::size_t base, std::size_t end, std::size_t q) {
        const std::size_t e = q + 1;
        const std::size_t t = e & (~e + 1);
        return {base + (e - t) * NBI, std::min(base + e * NBI, end),
                std::min(base + (e + t) * NBI, end)};
    }

    // Rows [i0, i1) over columns [k0, k1) receive the updates of pivots [i0, i1): the
    // triangle strip by strip, each strip's block then updating the rows below it in
    // the same binary order as the panel, so most of it runs in the tile kernel.
    static void solve_lower_blocked(double* a, std::size_t n, std::size_t i0, std::size_t i1,
                                    std::size_t k0, std::size_t k1, double* bpack, double* apack) {
        for (std::size_t q = 0; i0 + q * NBI < i1; ++q) {
            const std::size_t s = i0 + q * NBI;
            solve_unit_lower(a, n, s, std::min(NBI, i1 - s), k0, k1);
            const Schedule next = after_strip(i0, i1, q);
            update(a, n, next.block_end, next.sibling_end, k0, k1, next.block_begin,
                   next.block_end - next.block_begin, bpack, apack);
        }
    }

    // LU factorisation in place with the textbook loop's pivots and bits. Returns the
    // first column whose pivot fails the singularity test, or no_failure.
    // `work` holds workspace(n, slots) doubles.
    // The chunk functions are trailing_chunk and panel_chunk compiled for the caller's
    // instruction set (a thread starts them through a pointer, out of reach of inlining).
    static std::size_t factor(double* a, std::size_t n, std::size_t* piv, double* work,
                              std::size_t slot_count, ChunkFn trailing, ChunkFn panel,
                              ChunkFn ahead) {
        double* strip = work;
        const Slots slots{strip + strip_size(n), n, slot_count};
        constexpr double ns = Shape::ns_per_update;
        bool factored = false;  // the panel at j, by the previous step's look-ahead
        for (std::size_t j = 0; j < n; j += NB) {
            const std::size_t je = std::min(j + NB, n);
            if (!factored) {
                const std::size_t failed = factor_panel(a, n, j, je, piv, strip, slots, panel);
                if (failed != no_failure) {
                    return failed;
                }
            }
            exchange_rows(a, n, piv, j, je, 0, j);
            // Everything right of the panel.
            const std::size_t d = je - j;
            const double ns_per_column = static_cast<double>(d * (n - je) + d * d / 2) * ns;
            Job job{a, n, piv, j, je, 0, 0, 0, slots, 0};
            const std::size_t ahead_end = std::min(je + NB, n);
            const std::size_t workers = std::min(slot_count, usable_cpus());
            factored = workers > 1 && n - ahead_end >= NB &&
                       static_cast<double>(n - je) * ns_per_column >= parallel_threshold_ns;
            if (!factored) {
                split(n - je, NR, ns_per_column, trailing, job);
                continue;
            }
            std::atomic<std::size_t> next_block{0};
            job.ahead_end = ahead_end;
            job.strip = strip;
            job.next_block = &next_block;
            job.workers = workers;
            (void)run_chunks(workers, parallel_threshold_ns, 1, ahead, &job);
            if (job.ahead_failed != no_failure) {
                return job.ahead_failed;
            }
        }
        return no_failure;
    }

    // The panel [j, je): strips eliminated in turn. Before a strip's pivot searches, every
    // earlier pivot has reached its columns. Touches only the panel's columns, from row j
    // down. The updates below each block are shared among threads through `panel` when it
    // is given, on the calling thread with slot 0 otherwise.
    static std::size_t factor_panel(double* a, std::size_t n, std::size_t j, std::size_t je,
                                    std::size_t* piv, double* strip, const Slots& slots,
                                    ChunkFn panel) {
        double* bpack = slots.bpack(0);
        double* apack = slots.apack(0);
        constexpr double ns = Shape::ns_per_update;
        for (std::size_t q = 0; j + q * NBI < je; ++q) {
            const std::size_t s = j + q * NBI;
            const std::size_t w = std::min(NBI, je - s);
            const std::size_t failed = factor_strip(a, n, s, w, piv, strip);
            if (failed != no_failure) {
                return failed;
            }
            exchange_rows(a, n, piv, s, s + w, j, s);
            exchange_rows(a, n, piv, s, s + w, s + w, je);
            const Schedule next = after_strip(j, je, q);
            if (next.block_end < next.sibling_end) {
                const std::size_t bb = next.block_begin;
                const std::size_t be = next.block_end;
                const std::size_t se = next.sibling_end;
                solve_lower_blocked(a, n, bb, be, be, se, bpack, apack);
                if (panel == nullptr) {
                    update(a, n, be, n, be, se, bb, be - bb, bpack, apack);
                    continue;
                }
                Job job{a, n, piv, 0, 0, bb, be, se, slots, 0};
                split(n - be, MR, static_cast<double>((be - bb) * (se - be)) * ns, panel, job);
            }
        }
        return no_failure;
    }
};

using FactorFn = std::size_t (*)(double* a, std::size_t n, std::size_t* piv, double* work,
                                 std::size_t slots);
using WorkspaceFn = std::size_t (*)(std::size_t n, std::size_t slots);
using ThreadsFn = std::size_t (*)(std::size_t n);

struct VariantEntry {
    FactorFn factor;
    WorkspaceFn workspace;
    ThreadsFn threads_worth;
};

// Each instruction set's entry and the chunk functions its threads start.
#define PELUMBRA_SOLVER_ENTRIES(SHAPE, SET)                                                    \
    PELUMBRA_ISA_ENTRY(SET)                                                                    \
    Status trailing_##SET(const void* job, std::size_t begin, std::size_t end) {               \
        return Elimination<SHAPE>::trailing_chunk(job, begin, end);                            \
    }                                                                                          \
    PELUMBRA_ISA_ENTRY(SET)                                                                    \
    Status panel_##SET(const void* job, std::size_t begin, std::size_t end) {                  \
        return Elimination<SHAPE>::panel_chunk(job, begin, end);                               \
    }                                                                                          \
    PELUMBRA_ISA_ENTRY(SET)                                                                    \
    Status ahead_##SET(const void* job, std::size_t begin, std::size_t end) {                  \
        return Elimination<SHAPE>::ahead_chunk(job, begin, end);                               \
    }                                                                                          \
    PELUMBRA_ISA_ENTRY(SET)                                                                    \
    std::size_t factor_##SET(double* a, std::size_t n, std::size_t* piv, double* work,         \
                             std::size_t slots) {                                              \
        return Elimination<SHAPE>::factor(a, n, piv, work, slots, trailing_##SET, panel_##SET, \
                                          ahead_##SET);                                        \
    }

PELUMBRA_SOLVER_ENTRIES(BaselineShape, baseline)
PELUMBRA_SOLVER_ENTRIES(Avx2Shape, avx2)
PELUMBRA_SOLVER_ENTRIES(Avx512Shape, avx512)
#undef PELUMBRA_SOLVER_ENTRIES

template <class Shape>
constexpr VariantEntry entry_for(FactorFn factor) {
    return {factor, Elimination<Shape>::workspace, Elimination<Shape>::threads_worth};
}

constexpr IsaTable<VariantEntry> variants{{
    entry_for<BaselineShape>(factor_baseline),
    entry_for<Avx2Shape>(factor_avx2),
    entry_for<Avx512Shape>(factor_avx512),
}};

// b receives the row exchanges, then the multipliers' updates: b[r] = b[r] - f * b[c] for
// c = 0 .. r - 1 in order, each b[c] final by then. Eight rows at a time share each b[c],
// which runs eight independent chains side by side.
void forward_substitute(const double* a, std::size_t n, const std::size_t* piv, double* b) {
    for (std::size_t c = 0; c < n; ++c) {
        std::swap(b[c], b[piv[c]]);
    }
    constexpr std::size_t rows = 8;
    std::size_t r0 = 0;
    for (; r0 + rows <= n; r0 += rows) {
        double acc[rows];
        for (std::size_t i = 0; i < rows; ++i) {
            acc[i] = b[r0 + i];
        }
        for (std::size_t c = 0; c < r0; ++c) {
            const double bc = b[c];
            for (std::size_t i = 0; i < rows; ++i) {
                acc[i] = acc[i] - a[(r0 + i) * n + c] * bc;
            }
        }
        for (std::size_t i = 1; i < rows; ++i) {
            for (std::size_t c = 0; c < i; ++c) {
                acc[i] = acc[i] - a[(r0 + i) * n + r0 + c] * acc[c];
            }
        }
        for (std::size_t i = 0; i < rows; ++i) {
            b[r0 + i] = acc[i];
        }
    }
    for (std::size_t r = r0; r < n; ++r) {
        double s = b[r];
        for (std::size_t c = 0; c < r; ++c) {
            s = s - a[r * n + c] * b[c];
        }
        b[r] = s;
    }
}

// x[i] = (b[i] - a[i][i+1] x[i+1] - ... - a[i][n-1] x[n-1]) / a[i][i], subtracting in
// increasing k: one dependent chain, as the order requires.
std::vector<double> back_substitute(const double* a, std::size_t n, const double* b) {
    std::vector<double> x(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        const double* row = a + i * n;
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k) {
            s = s - row[k] * x[k];
        }
        x[i] = s / row[i];
    }
    return x;
}

Status check_square(std::size_t matrix_size, std::size_t n) {
    // n * n is compared without forming it, so it cannot wrap.
    if (n != 0 && (matrix_size / n != n || matrix_size % n != 0)) {
        return fail(Message{"matrix must have " + format_count(n) + " rows of " + format_count(n) +
                            " entries, got " + format_count(matrix_size) + " entries"});
    }
    return {};
}

// Small systems: the plain loop in place, which needs no work area and is as fast as
// anything while the matrix is a few cache lines.
Result<std::vector<double>> solve_in_place(std::span<double> matrix, std::vector<double>& rhs) {
    const std::size_t n = rhs.size();
    double* a = matrix.data();
    double* b = rhs.data();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        double best = std::fabs(a[c * n + c]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double v = std::fabs(a[r * n + c]);
            if (v > best) {
                p = r;
                best = v;
            }
        }
        if (p != c) {
            std::swap_ranges(a + c * n, a + c * n + n, a + p * n);
            std::swap(b[c], b[p]);
        }
        const double pivot = a[c * n + c];
        if (std::fabs(pivot) < singular_threshold) {
            return fail(Message{"Singular matrix near pivot " + format_count(c)});
        }
        const double* pivot_row = a + c * n;
        for (std::size_t r = c + 1; r < n; ++r) {
            double* row = a + r * n;
            const double f = row[c] / pivot;
            for (std::size_t k = c + 1; k < n; ++k) {
                row[k] = row[k] - pivot_row[k] * f;
            }
            b[r] = b[r] - f * b[c];
        }
    }
    return back_substitute(a, n, b);
}

Result<std::vector<double>> solve_blocked(const VariantEntry& kernels, std::span<double> matrix,
                                          std::vector<double>& rhs) {
    const std::size_t n = rhs.size();
    if (n == 0) {
        return std::vector<double>{};
    }
    std::vector<std::size_t> piv(n);
    // Every part of the work area is written before it is read. Room to start it on a
    // 64-byte boundary. Taken here, so that no thread has anything left that can fail.
    const std::size_t slots = kernels.threads_worth(n);
    const auto work = std::make_unique_for_overwrite<double[]>(kernels.workspace(n, slots) + 8);
    double* aligned = work.get();
    while (reinterpret_cast<std::uintptr_t>(aligned) % 64 != 0) {
        ++aligned;
    }
    double* a = matrix.data();
    const std::size_t failed = kernels.factor(a, n, piv.data(), aligned, slots);
    if (failed != no_failure) {
        return fail(Message{"Singular matrix near pivot " + format_count(failed)});
    }
    forward_substitute(a, n, piv.data(), rhs.data());
    return back_substitute(a, n, rhs.data());
}

// Below this many unknowns the blocked elimination's packing does not pay.
constexpr std::size_t blocked_from = 48;

}  // namespace

Result<std::vector<double>> solve_linear_system_gaussian(std::vector<double> matrix,
                                                         std::vector<double> rhs) {
    return solve_linear_system_gaussian_in_place(matrix, std::move(rhs));
}

Result<std::vector<double>> solve_linear_system_gaussian_in_place(std::span<double> matrix,
                                                                  std::vector<double> rhs) {
    if (auto square = check_square(matrix.size(), rhs.size()); !square) {
        return std::unexpected(std::move(square.error()));
    }
    if (rhs.size() < blocked_from) {
        return solve_in_place(matrix, rhs);
    }
    return solve_blocked(variants.widest(), matrix, rhs);
}

Result<std::vector<double>> solve_linear_system_gaussian_with(Isa isa, std::vector<double> matrix,
                                                              std::vector<double> rhs) {
    if (!isa_supported(isa)) {
        return fail(Message{std::string("solver variant ") + isa_name(isa) +
                            " is not supported by this processor"});
    }
    if (auto square = check_square(matrix.size(), rhs.size()); !square) {
        return std::unexpected(std::move(square.error()));
    }
    return solve_blocked(variants[isa], matrix, rhs);
}

}  // namespace pelumbra::core
