// Native benchmark of the dense solver: every variant this processor supports, best of
// several runs, in milliseconds and GFLOP/s (counting 2n^3/3 + 2n^2 operations), and the
// textbook loop for comparison at the sizes where it is quick enough. Also checks that all
// of them agree bit for bit. bench/bench_least_squares.py runs it beside numpy.linalg.solve.
//
//   bench_solver [n ...] [--repeat R] [--textbook] [--variant default|baseline|avx2|avx512] [--csv]
//
// --csv prints n,variant,wall_ms,cpu_ms,bits lines only (read by bench/bench_least_squares.py).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

#include "core/dense_solver.hpp"

namespace {

using pelumbra::core::Isa;
using Clock = std::chrono::steady_clock;

struct System {
    std::vector<double> a;
    std::vector<double> b;
};

// Entries uniform in [-1, 1] with a dominant-free diagonal, so that the pivot search
// really exchanges rows.
System random_system(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    System s{std::vector<double>(n * n), std::vector<double>(n)};
    for (double& v : s.a) {
        v = u(rng);
    }
    for (double& v : s.b) {
        v = u(rng);
    }
    return s;
}

// The textbook elimination, as a reference for speed and bits.
std::vector<double> textbook(std::vector<double> a, std::vector<double> b) {
    const std::size_t n = b.size();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        double best = std::fabs(a[c * n + c]);
        for (std::size_t r = c + 1; r < n; ++r) {
            if (std::fabs(a[r * n + c]) > best) {
                p = r;
                best = std::fabs(a[r * n + c]);
            }
        }
        if (p != c) {
            std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(c * n),
                             a.begin() + static_cast<std::ptrdiff_t>(c * n + n),
                             a.begin() + static_cast<std::ptrdiff_t>(p * n));
            std::swap(b[c], b[p]);
        }
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / a[c * n + c];
            for (std::size_t k = c; k < n; ++k) {
                a[r * n + k] = a[r * n + k] - a[c * n + k] * f;
            }
            b[r] = b[r] - f * b[c];
        }
    }
    std::vector<double> x(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k) {
            s = s - a[i * n + k] * x[k];
        }
        x[i] = s / a[i * n + i];
    }
    return x;
}

double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}
double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_ms() { return cpu_ms(CLOCK_PROCESS_CPUTIME_ID); }

struct Timing {
    double wall_ms = 1e300;
    double cpu_ms = 1e300;
    double all_cpu_ms = 1e300;
};

// Best wall-clock time, and best time on the processor (which other load on a shared
// machine does not inflate): the calling thread's, which is also about the wall time on
// idle cores when the elimination splits its updates across threads, and all threads'
// together, whose excess over one thread's run is what the splitting costs.
template <class Solve>
Timing best_ms(int repeat, const System& s, Solve&& solve, std::vector<double>& result) {
    Timing best;
    for (int i = 0; i < repeat; ++i) {
        std::vector<double> a = s.a;
        std::vector<double> b = s.b;
        const double all_start = process_cpu_ms();
        const double cpu_start = thread_cpu_ms();
        const auto start = Clock::now();
        result = solve(std::move(a), std::move(b));
        const auto stop = Clock::now();
        const double cpu_stop = thread_cpu_ms();
        const double all_stop = process_cpu_ms();
        const double wall = std::chrono::duration<double, std::milli>(stop - start).count();
        best.wall_ms = std::min(best.wall_ms, wall);
        best.cpu_ms = std::min(best.cpu_ms, cpu_stop - cpu_start);
        best.all_cpu_ms = std::min(best.all_cpu_ms, all_stop - all_start);
    }
    return best;
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    int repeat = 5;
    bool with_textbook = false;
    bool csv = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--variant") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--textbook") == 0) {
            with_textbook = true;
        } else if (std::strcmp(argv[i], "--csv") == 0) {
            csv = true;
        } else {
            sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
        }
    }
    if (sizes.empty()) {
        sizes = {1000, 2000};
    }
    if (!csv) {
        std::printf("variant in use: %s; best of %d\n",
                    pelumbra::core::isa_name(pelumbra::core::widest_isa()), repeat);
        std::printf("%6s %-10s %10s %9s %10s %9s %11s  %s\n", "n", "variant", "wall ms", "GFLOP/s",
                    "cpu ms", "GFLOP/s", "all cpu ms", "bits");
    }
    const auto wanted = [only](const char* name) {
        return only == nullptr || std::strcmp(only, name) == 0;
    };
    int status = 0;
    for (std::size_t n : sizes) {
        const System s = random_system(n, 20240611 + n);
        const double flops = 2.0 * std::pow(static_cast<double>(n), 3) / 3.0 +
                             2.0 * static_cast<double>(n) * static_cast<double>(n);
        std::vector<double> reference;
        bool have_reference = false;
        const auto report = [&](const char* name, const Timing& t, const std::vector<double>& x) {
            const char* verdict = "reference";
            if (have_reference) {
                verdict = same_bits(x, reference) ? "same" : "DIFFERENT";
                status |= same_bits(x, reference) ? 0 : 1;
            } else {
                reference = x;
                have_reference = true;
            }
            if (csv) {
                std::printf("%zu,%s,%.6f,%.6f,%s\n", n, name, t.wall_ms, t.cpu_ms, verdict);
            } else {
                std::printf("%6zu %-10s %10.2f %9.2f %10.2f %9.2f %11.2f  %s\n", n, name, t.wall_ms,
                            flops / t.wall_ms * 1e-6, t.cpu_ms, flops / t.cpu_ms * 1e-6,
                            t.all_cpu_ms, verdict);
            }
        };
        std::vector<double> x;
        if (with_textbook) {
            report("textbook", best_ms(std::min(repeat, 2), s, textbook, x), x);
        }
        if (wanted("default")) {
            // The entry point the cores call (the plain loop for small systems).
            const Timing t = best_ms(
                repeat, s,
                [](std::vector<double> a, std::vector<double> b) {
                    auto r =
                        pelumbra::core::solve_linear_system_gaussian(std::move(a), std::move(b));
                    return r ? std::move(*r) : std::vector<double>{};
                },
                x);
            report("default", t, x);
        }
        for (Isa v : pelumbra::core::every_isa) {
            if (!pelumbra::core::isa_supported(v) || !wanted(pelumbra::core::isa_name(v))) {
                continue;
            }
            const Timing t = best_ms(
                repeat, s,
                [v](std::vector<double> a, std::vector<double> b) {
                    auto r = pelumbra::core::solve_linear_system_gaussian_with(v, std::move(a),
                                                                               std::move(b));
                    return r ? std::move(*r) : std::vector<double>{};
                },
                x);
            report(pelumbra::core::isa_name(v), t, x);
        }
    }
    return status;
}
