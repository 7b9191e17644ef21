// Native benchmark of LinearCore against a textbook std::upper_bound interpolation.
// Not a test: it prints timings and how far apart the two implementations' results lie.
//
//   bench_linear_core [repetitions]
//
// Workloads: 10^3 knots, 10^6 queries; knots uniform or not, queries sorted or not. Then
// 10^4 appends to 10^6 points (add_point after the last point) next to the textbook
// insertion into two sorted vectors (std::upper_bound + insert).
// Every figure is the best of several repetitions (the least disturbed one).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/linear_core.hpp"

namespace {

using pelumbra::core::LinearCore;
using Clock = std::chrono::steady_clock;

constexpr std::size_t knot_count = 1000;
// Also the divisor in best_ns_per_point, so a body timed there must handle exactly this many
// queries.
constexpr std::size_t query_count = 1000000;

// Written after every timed run so the compiler cannot drop the work being timed.
volatile double sink = 0.0;

struct Data {
    std::vector<double> x;
    std::vector<double> y;
};

// The sine repeats about every 126 units, roughly four times over the 0 to 499.5 span of the
// uniform knots; the small slope adds about 0.5 by the end.
double signal(double x) { return std::sin(0.05 * x) + 0.001 * x; }

Data uniform_knots() {
    Data d;
    for (std::size_t i = 0; i < knot_count; ++i) {
        // Multiplying by the index, not summing a step, keeps each knot an exact multiple of 0.5,
        // so no rounding makes the spacing uneven.
        d.x.push_back(static_cast<double>(i) * 0.5);
        d.y.push_back(signal(d.x.back()));
    }
    return d;
}

// Gaps drawn from [0.1, 0.9] keep the same span as the uniform grid on average while
// defeating the direct-index path.
Data nonuniform_knots(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> gap(0.1, 0.9);
    Data d;
    double x = 0.0;
    for (std::size_t i = 0; i < knot_count; ++i) {
        // The knot is stored before the gap is added, so the first lies at 0 and the last gap
        // drawn goes unused. Gaps of at least 0.1 keep the knots strictly increasing.
        d.x.push_back(x);
        d.y.push_back(signal(x));
        x += gap(rng);
    }
    return d;
}

// About 1% of the queries fall outside the knots so the end-value branches are exercised.
std::vector<double> make_queries(const Data& d, std::mt19937_64& rng) {
    const double lo = d.x.front();
    const double hi = d.x.back();
    // Half a percent of the span on either side: 0.005 * 499.5 is about 2.5 for the uniform knots.
    const double margin = 0.005 * (hi - lo);
    std::uniform_real_distribution<double> pick(lo - margin, hi + margin);
    std::vector<double> q(query_count);
    for (double& v : q) {
        v = pick(rng);
    }
    return q;
}

// Clamps to the end values outside the knots, otherwise finds the interval by binary search and
// interpolates. Needs sorted, distinct knots and a y as long as x.
double textbook_single(const std::vector<double>& x, const std::vector<double>& y, double q) {
    // These two early returns also protect the index below: a query under the first knot would
    // make it wrap below zero, and one at or past the last knot would make i + 1 run off the end.
    if (q <= x.front()) {
        return y.front();
    }
    if (q >= x.back()) {
        return y.back();
    }
    const auto upper = std::upper_bound(x.begin(), x.end(), q);
    // upper_bound finds the first knot greater than q, so the one before it starts the interval.
    // With knots 0, 0.5, 1 and q = 0.5 it stops at index 2, i becomes 1, and the result is y[1]
    // exactly.
    const std::size_t i = static_cast<std::size_t>(upper - x.begin()) - 1;
    return y[i] + (y[i + 1] - y[i]) * (q - x[i]) / (x[i + 1] - x[i]);
}

void textbook_many(const std::vector<double>& x, const std::vector<double>& y,
                   std::span<const double> qs, std::span<double> out) {
    for (std::size_t j = 0; j < qs.size(); ++j) {
        out[j] = textbook_single(x, y, qs[j]);
    }
}

// Times body as a whole and divides by query_count, keeping the lowest figure. run_appends does
// its own timing because its count differs and its setup must stay outside the clock.
template <class Body>
double best_ns_per_point(int repetitions, Body&& body) {
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        body();
        const auto stop = Clock::now();
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
        best = std::min(best, ns / static_cast<double>(query_count));
    }
    return best;
}

// Walks the length of a, so b must be at least as long.
double max_abs_diff(std::span<const double> a, std::span<const double> b) {
    double worst = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        worst = std::max(worst, std::fabs(a[j] - b[j]));
    }
    return worst;
}

// The speedup is textbook time over core time: 4 ns against 12 ns prints as 3.00x.
void row(const std::string& name, double core_ns, double textbook_ns, double diff) {
    std::printf("%-36s %10.3f %14.3f %9.2fx %12.1e\n", name.c_str(), core_ns, textbook_ns,
                textbook_ns / core_ns, diff);
}

// Does not return, so callers go straight on after the check without handling the error further.
void fail(const std::string& what) {
    std::fprintf(stderr, "bench_linear_core: %s\n", what.c_str());
    std::exit(EXIT_FAILURE);
}

// Fits one core to d, then times batch and single evaluation against the textbook versions, first
// with sorted and then with unsorted queries, printing two rows per pass.
void run_grid(const char* grid_name, const Data& d, bool expect_uniform, std::mt19937_64& rng,
              int repetitions) {
    LinearCore core;
    if (auto fitted = core.fit(d.x, d.y); !fitted) {
        fail(std::string("fit failed: ") + fitted.error());
    }
    // A grid that silently lost (or gained) the direct-index path would mislabel the rows.
    if (core.uniform_inv_spacing().has_value() != expect_uniform) {
        fail(std::string(grid_name) + " knots were not classified as expected");
    }

    const std::vector<double> unsorted = make_queries(d, rng);
    std::vector<double> sorted = unsorted;
    std::sort(sorted.begin(), sorted.end());

    // Allocated once, outside the timed bodies. After timing they hold the last repetition's
    // results, which the diff column compares.
    std::vector<double> out_core(query_count);
    std::vector<double> out_textbook(query_count);

    for (int pass = 0; pass < 2; ++pass) {
        const bool is_sorted = pass == 0;
        const std::vector<double>& qs = is_sorted ? sorted : unsorted;
        const std::string order = is_sorted ? "sorted" : "unsorted";

        const double core_ns = best_ns_per_point(repetitions, [&] {
            if (auto filled = core.fill_many(qs, out_core); !filled) {
                fail("fill_many failed: " + filled.error());
            }
            sink = sink + out_core[query_count / 2];
        });
        const double textbook_ns = best_ns_per_point(repetitions, [&] {
            textbook_many(d.x, d.y, qs, out_textbook);
            sink = sink + out_textbook[query_count / 2];
        });
        row(std::string("fill_many       ") + grid_name + " " + order, core_ns, textbook_ns,
            max_abs_diff(out_core, out_textbook));

        double core_sum = 0.0;
        const double single_ns = best_ns_per_point(repetitions, [&] {
            // Summing makes the loop depend on each value without the cost of storing it. The sum
            // leaves the lambda through core_sum for the comparison with the textbook sum.
            double acc = 0.0;
            for (const double q : qs) {
                auto value = core.evaluate_single(q);
                if (!value) {
                    fail("evaluate_single failed: " + value.error());
                }
                acc += *value;
            }
            core_sum = acc;
            sink = sink + acc;
        });
        double textbook_sum = 0.0;
        const double textbook_single_ns = best_ns_per_point(repetitions, [&] {
            double acc = 0.0;
            for (const double q : qs) {
                acc += textbook_single(d.x, d.y, q);
            }
            textbook_sum = acc;
            sink = sink + acc;
        });
        row(std::string("evaluate_single ") + grid_name + " " + order, single_ns,
            textbook_single_ns, std::fabs(core_sum - textbook_sum));
    }
}

// 10^4 appends to a fitted core of 10^6 equally spaced points, against inserting into two
// plain sorted vectors. Each repetition starts from a fresh copy; only the appends are timed.
void run_appends(int repetitions) {
    constexpr std::size_t base_count = 1000000;
    constexpr std::size_t append_count = 10000;
    Data d;
    for (std::size_t i = 0; i < base_count; ++i) {
        d.x.push_back(static_cast<double>(i) * 0.5);
        d.y.push_back(signal(d.x.back()));
    }
    double core_ns = 1e300;
    double textbook_ns = 1e300;
    double diff = 0.0;
    for (int r = 0; r < repetitions; ++r) {
        // Appends grow the core and the vectors, so each repetition rebuilds them; otherwise later
        // runs would start with more points.
        LinearCore core;
        if (auto fitted = core.fit(d.x, d.y); !fitted) {
            fail(std::string("fit failed: ") + fitted.error());
        }
        std::vector<double> x = d.x;
        std::vector<double> y = d.y;

        auto start = Clock::now();
        for (std::size_t k = 0; k < append_count; ++k) {
            // Continues the grid without a break: the last fitted knot is 499999.5, and k = 0
            // gives 500000.
            const double v = static_cast<double>(base_count + k) * 0.5;
            if (auto added = core.add_point(v, signal(v)); !added) {
                fail("add_point failed: " + added.error());
            }
        }
        auto stop = Clock::now();
        core_ns = std::min(core_ns, std::chrono::duration<double, std::nano>(stop - start).count() /
                                        static_cast<double>(append_count));

        start = Clock::now();
        for (std::size_t k = 0; k < append_count; ++k) {
            const double v = static_cast<double>(base_count + k) * 0.5;
            const auto at = std::upper_bound(x.begin(), x.end(), v);
            // The position is kept as an offset because y needs the same place and inserting into
            // x can invalidate the iterator. Here v exceeds every knot, so both inserts land at
            // the end.
            const auto offset = at - x.begin();
            x.insert(at, v);
            y.insert(y.begin() + offset, signal(v));
        }
        stop = Clock::now();
        textbook_ns =
            std::min(textbook_ns, std::chrono::duration<double, std::nano>(stop - start).count() /
                                      static_cast<double>(append_count));

        // Checked after the clock stops, so it does not count towards the append time.
        if (!core.uniform_inv_spacing()) {
            fail("appends at the grid spacing lost the uniform grid");
        }
        diff = std::max(diff, max_abs_diff(core.y_values(), y));
        sink = sink + core.y_values().back() + y.back();
    }
    row("add_point       append to 10^6 pts", core_ns, textbook_ns, diff);
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 7;
    if (argc > 1) {
        repetitions = std::atoi(argv[1]);
        // atoi yields 0 for text that is not a number, so this rejects such input too.
        if (repetitions < 1) {
            fail("repetitions must be a positive integer");
        }
    }

    // Fixed seed: every run times the same inputs.
    std::mt19937_64 rng(20240601);
    const Data uniform = uniform_knots();
    // The generator is shared from here on: these knots, then the queries of each run_grid call.
    // Reordering the calls changes the data being timed.
    const Data nonuniform = nonuniform_knots(rng);

    std::printf("LinearCore vs textbook std::upper_bound: %zu knots, %zu queries, best of %d\n",
                knot_count, query_count, repetitions);
    std::printf("%-36s %10s %14s %10s %12s\n", "case", "core ns/pt", "textbook ns/pt", "speedup",
                "max |diff|");
    // The name is padded to the width of "nonuniform" so the order words line up in the table.
    run_grid("uniform   ", uniform, true, rng, repetitions);
    run_grid("nonuniform", nonuniform, false, rng, repetitions);
    run_appends(repetitions);
    std::printf(
        "(speedup = textbook time / core time; for evaluate_single the diff column "
        "compares the two sums; for add_point, ns per append and the final y arrays)\n");
    return EXIT_SUCCESS;
}
