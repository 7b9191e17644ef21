// Native benchmark of CubicSplineCore's fit and batch paths: how long each takes per point,
// without the Python face. Not a test: it prints timings only.
//
//   bench_cubic_spline_core [repetitions]
//
// Every figure is the best of several repetitions (the least disturbed one).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/cubic_spline_core.hpp"

namespace {

using pelumbra::core::CubicSplineCore;
using Clock = std::chrono::steady_clock;

// Written after every timed run so the compiler cannot drop the work being timed.
volatile double sink = 0.0;

// Calls run back to back and keeps the shortest duration in seconds. Anything run captures by
// reference lives on between repetitions, so later runs start from the state the earlier ones
// left.
template <class Run>
double best_seconds(int repetitions, Run&& run) {
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Draws n abscissae from [0, 100), sorts them and drops repeats, so the result is strictly
// increasing but may hold fewer than n values. Callers size y and divide by x.size(), not n.
std::vector<double> sorted_knots(std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> unit(0.0, 100.0);
    std::vector<double> x(n);
    for (double& v : x)
        v = unit(rng);
    std::sort(x.begin(), x.end());
    // std::unique only removes neighbouring duplicates, so the sort has to come first.
    x.erase(std::unique(x.begin(), x.end()), x.end());
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
    std::mt19937_64 rng(42);
    std::printf("%-34s %12s %10s\n", "case", "points", "ns/point");
    for (std::size_t n : {std::size_t{1000}, std::size_t{1000000}}) {
        const std::vector<double> x = sorted_knots(rng, n);
        std::vector<double> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            y[i] = std::sin(x[i]);
        CubicSplineCore core;
        // A fit of 1000 points is short, so it gets 100 times the repetitions: 500 with the
        // default of 5, against 5 for the million points.
        const double seconds = best_seconds(repetitions * (n < 10000 ? 100 : 1), [&] {
            if (!core.fit(x, y))
                std::abort();
            sink = core.segments()[0].b;
        });
        // Seconds per fit become nanoseconds per point: 15 microseconds over 1000 points prints as
        // 15.00.
        std::printf("%-34s %12zu %10.2f\n", "fit (copies of x and y included)", x.size(),
                    seconds / static_cast<double>(x.size()) * 1e9);
    }
    const std::size_t queries = 1000000;
    for (bool uniform : {true, false}) {
        std::vector<double> x = uniform ? std::vector<double>() : sorted_knots(rng, 1000);
        if (uniform) {
            for (std::size_t i = 0; i < 1000; ++i)
                x.push_back(0.1 * static_cast<double>(i));
        }
        std::vector<double> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            y[i] = std::sin(x[i]);
        CubicSplineCore core;
        if (!core.fit(x, y))
            std::abort();
        // Reaches one unit past both end knots. On the uniform grid, 0 to 99.9, queries span about
        // -1 to 100.9, so roughly 2% of them fall outside the knots.
        std::uniform_real_distribution<double> unit(x.front() - 1.0, x.back() + 1.0);
        std::vector<double> q(queries), out(queries);
        for (double& v : q)
            v = unit(rng);
        for (bool sorted : {true, false}) {
            // Both passes use the same values in a different order, so their timings differ only
            // through the query order.
            std::vector<double> qs = q;
            if (sorted)
                std::sort(qs.begin(), qs.end());
            const double seconds = best_seconds(repetitions, [&] {
                if (!core.fill_many(qs, out))
                    std::abort();
                sink = out[queries / 2];
            });
            std::printf("%-34s %12zu %10.2f\n",
                        uniform
                            ? (sorted ? "fill_many sorted, uniform" : "fill_many unsorted, uniform")
                            : (sorted ? "fill_many sorted, non-uniform"
                                      : "fill_many unsorted, non-uniform"),
                        queries, seconds / static_cast<double>(queries) * 1e9);
        }
    }
    return 0;
}
