// Running out of memory through the C face, every family. Each case runs in a forked child
// whose address space is capped (RLIMIT_AS) just above what it already uses, with the cap
// raised step by step: the call fails at each of its allocations in turn until it finally
// succeeds. Every failure must be -1 with "out of memory" (NULL for a create), and must
// leave the handle giving exactly the results of its previous fit. The child reports
// through its exit status, so a crash or an abort fails the test too.
//
// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for their shadow
// memory, so a capped address space means nothing there: the cases skip.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELUMBRA_SANITIZED_ADDRESS_SPACE 1
#endif

namespace {

using Vec = std::vector<double>;

using test_kit::last_error;

#ifndef PELUMBRA_SANITIZED_ADDRESS_SPACE
// One malloc arena for the whole test program, set before any thread exists. Threads that
// meet on a lock (the C-face thread tests) can move the main thread onto an arena of its
// own, whose reserved heap then grows without mapping anything new, out of the cap's reach:
// the forked children below would never see an allocation fail.
const bool one_malloc_arena = mallopt(M_ARENA_MAX, 1) == 1;
#endif

// Bytes of address space the process has mapped now.
[[maybe_unused]] std::size_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

[[maybe_unused]] void cap_address_space(std::size_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_AS, &limit);
}

[[maybe_unused]] void lift_cap() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_AS, &limit);
}

// The child inherits the parent's heap with its free chunks, which could serve a large
// request without asking the system (and so without meeting the cap). Small blocks are
// taken, and kept, until the heap has to grow: then no free chunk of that size is left.
[[maybe_unused]] void fill_heap_holes() {
    const std::size_t start = mapped_bytes();
    while (mapped_bytes() == start) {
        void* volatile kept = std::malloc(16 * 1024);
        (void)kept;
    }
}

// A record of what went wrong in the child; the exit status carries whether anything did.
struct Child {
    int problems = 0;
    int failures_seen = 0;
    bool succeeded = false;

    void problem(const std::string& what) {
        ++problems;
        std::fprintf(stderr, "%s\n", what.c_str());
    }
};

// What a case does: fit the small data, give the probe values, and make the call that
// needs `scale` bytes (an array size) of memory, with any handle it needs.
struct Scenario {
    const char* name;
    std::size_t unit;  // bytes of the largest array the big call allocates
    std::function<void()> setup;
    std::function<int()> big_call;
    std::function<Vec()> probe;  // the handle's results; must not change on failure
    std::function<void()> teardown;
};

// Raises the cap in steps of half a unit, from nothing spare to eight units, until the call
// succeeds.
[[maybe_unused]] void run_sweep(Scenario& s, Child& child) {
    s.setup();
    const Vec before = s.probe();
    for (int halves = 0; halves <= 16 && !child.succeeded; ++halves) {
        const std::size_t spare = s.unit * static_cast<std::size_t>(halves) / 2;
        cap_address_space(mapped_bytes() + spare);
        const int rc = s.big_call();
        const std::string message = last_error();
        lift_cap();
        if (rc == 0) {
            child.succeeded = true;
            if (!message.empty()) {
                child.problem(std::string(s.name) + ": success left the message '" + message + "'");
            }
            break;
        }
        ++child.failures_seen;
        if (message != "out of memory") {
            child.problem(std::string(s.name) + " with " + std::to_string(spare) +
                          " spare bytes: message '" + message + "'");
        }
        const Vec after = s.probe();
        bool same = after.size() == before.size();
        for (std::size_t i = 0; same && i < after.size(); ++i) {
            same =
                std::bit_cast<std::uint64_t>(after[i]) == std::bit_cast<std::uint64_t>(before[i]);
        }
        if (!same) {
            child.problem(std::string(s.name) + ": a failed call changed the handle's results");
        }
    }
    s.teardown();
}

// Forks, runs the scenario in the child under capped address space, and reports.
void expect_survives_exhaustion(const std::function<Scenario()>& make) {
#ifdef PELUMBRA_SANITIZED_ADDRESS_SPACE
    (void)make;
    GTEST_SKIP() << "sanitizers reserve the address space a cap would limit";
#else
    ASSERT_TRUE(one_malloc_arena);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Every block of 64 KB or more its own mapping, returned on free, and no free heap
        // left to serve one: the cap then decides every large allocation.
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        mallopt(M_TRIM_THRESHOLD, 64 * 1024);
        mallopt(M_TOP_PAD, 0);
        fill_heap_holes();
        Scenario s = make();
        Child child;
        run_sweep(s, child);
        if (child.failures_seen == 0) {
            child.problem(std::string(s.name) + ": no allocation ever failed under the cap");
        }
        if (!child.succeeded) {
            child.problem(std::string(s.name) +
                          ": never succeeded, even with eight times the memory");
        }
        std::fflush(nullptr);
        _exit(child.problems == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status))
        << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's messages above";
#endif
}

// Distinct, increasing nodes; values of a smooth function.
Vec nodes(std::size_t n, double step = 1.0) {
    Vec x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i) * step;
    }
    return x;
}

Vec values(const Vec& x) {
    Vec y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = std::sin(x[i] * 0.001);
    }
    return y;
}

const Vec small_x = {0.0, 1.0, 2.0, 3.0, 4.0};
const Vec small_y = {1.0, 3.0, 7.0, 13.0, 21.0};
const Vec probes = {-1.0, 0.0, 0.5, 1.5, 2.0, 3.25, 4.0, 5.0};

// The families fitted from x and y alone, through one shape of scenario.
template <class H>
Scenario xy_scenario(const char* name, H* (*create)(), void (*destroy)(H*),
                     int (*fit)(H*, const double*, size_t, const double*, size_t),
                     int (*eval)(H*, double, double*), std::size_t n, double step = 1.0) {
    struct State {
        H* h = nullptr;
        Vec x, y;
    };
    auto st = std::make_shared<State>();
    Scenario s;
    s.name = name;
    s.unit = n * sizeof(double);
    s.setup = [=] {
        st->h = create();
        fit(st->h, small_x.data(), small_x.size(), small_y.data(), small_y.size());
        st->x = nodes(n, step);
        st->y = values(st->x);
    };
    s.big_call = [=] { return fit(st->h, st->x.data(), st->x.size(), st->y.data(), st->y.size()); };
    s.probe = [=] {
        Vec out;
        for (double q : probes) {
            double v = 0.0;
            out.push_back(eval(st->h, q, &v) == 0 ? v : -12345.0);
        }
        return out;
    };
    s.teardown = [=] { destroy(st->h); };
    return s;
}

// Sizes: the O(n) and O(n log n) fits take a few million points; the O(n^2) ones twenty
// thousand, so that the final successful fit stays well under a second.
constexpr std::size_t big = std::size_t{1} << 21;
constexpr std::size_t quadratic_work = 20000;

TEST(CFaceOutOfMemory, LinearFit) {
    expect_survives_exhaustion([] {
        return xy_scenario("linear fit", pelumbra_linear_create, pelumbra_linear_destroy,
                           pelumbra_linear_fit, pelumbra_linear_eval, big);
    });
}

TEST(CFaceOutOfMemory, NewtonFit) {
    expect_survives_exhaustion([] {
        return xy_scenario("newton fit", pelumbra_newton_create, pelumbra_newton_destroy,
                           pelumbra_newton_fit, pelumbra_newton_eval, quadratic_work, 1e-3);
    });
}

TEST(CFaceOutOfMemory, LagrangeFit) {
    expect_survives_exhaustion([] {
        return xy_scenario("lagrange fit", pelumbra_lagrange_create, pelumbra_lagrange_destroy,
                           pelumbra_lagrange_fit, pelumbra_lagrange_eval, quadratic_work);
    });
}

TEST(CFaceOutOfMemory, QuadraticFit) {
    expect_survives_exhaustion([] {
        return xy_scenario("quadratic fit", pelumbra_quadratic_create, pelumbra_quadratic_destroy,
                           pelumbra_quadratic_fit, pelumbra_quadratic_eval, big);
    });
}

TEST(CFaceOutOfMemory, CubicSplineFit) {
    expect_survives_exhaustion([] {
        return xy_scenario("cubic_spline fit", pelumbra_cubic_spline_create,
                           pelumbra_cubic_spline_destroy, pelumbra_cubic_spline_fit,
                           pelumbra_cubic_spline_eval, big);
    });
}

TEST(CFaceOutOfMemory, LeastSquaresFit) {
    expect_survives_exhaustion([] {
        return xy_scenario(
            "least_squares fit", +[] { return pelumbra_least_squares_create(3); },
            pelumbra_least_squares_destroy, pelumbra_least_squares_fit, pelumbra_least_squares_eval,
            big, 1e-6);
    });
}

TEST(CFaceOutOfMemory, RbfFit) {
    // A 1500 x 1500 kernel matrix: 18 MB, solved in about a second. The linear kernel's
    // matrix is regular for any distinct nodes.
    expect_survives_exhaustion([] {
        Scenario s = xy_scenario(
            "rbf fit", +[] { return pelumbra_rbf_create(4, 1.0); }, pelumbra_rbf_destroy,
            pelumbra_rbf_fit, pelumbra_rbf_eval, 1500, 0.01);
        s.unit = 1500 * 1500 * sizeof(double);
        return s;
    });
}

TEST(CFaceOutOfMemory, HermiteFit) {
    expect_survives_exhaustion([] {
        struct State {
            pelumbra_hermite* h = nullptr;
            Vec x, y, dy;
        };
        auto st = std::make_shared<State>();
        Scenario s;
        s.name = "hermite fit";
        s.unit = quadratic_work * sizeof(double);  // 2n nodes for n points
        s.setup = [=] {
            st->h = pelumbra_hermite_create();
            pelumbra_hermite_fit(st->h, small_x.data(), 5, small_y.data(), 5, small_x.data(), 5);
            st->x = nodes(quadratic_work / 2, 1e-3);
            st->y = values(st->x);
            st->dy = st->y;
        };
        s.big_call = [=] {
            const std::size_t n = st->x.size();
            return pelumbra_hermite_fit(st->h, st->x.data(), n, st->y.data(), n, st->dy.data(), n);
        };
        s.probe = [=] {
            Vec out;
            for (double q : probes) {
                double v = 0.0;
                out.push_back(pelumbra_hermite_eval(st->h, q, &v) == 0 ? v : -12345.0);
            }
            return out;
        };
        s.teardown = [=] { pelumbra_hermite_destroy(st->h); };
        return s;
    });
}

TEST(CFaceOutOfMemory, ChebyshevCreateAndFit) {
    // The create allocates the nodes, the fit its sums: both are swept.
    expect_survives_exhaustion([] {
        struct State {
            pelumbra_chebyshev* made = nullptr;
        };
        auto st = std::make_shared<State>();
        Scenario s;
        s.name = "chebyshev create";
        s.unit = quadratic_work * sizeof(double);
        s.setup = [] {};
        s.big_call = [=] {
            st->made = pelumbra_chebyshev_create(quadratic_work, -1.0, 1.0, true);
            return st->made != nullptr ? 0 : -1;
        };
        s.probe = [] { return Vec{}; };
        s.teardown = [=] { pelumbra_chebyshev_destroy(st->made); };
        return s;
    });
    expect_survives_exhaustion([] {
        struct State {
            pelumbra_chebyshev* h = nullptr;
            Vec y;
        };
        auto st = std::make_shared<State>();
        Scenario s;
        s.name = "chebyshev fit";
        s.unit = quadratic_work * sizeof(double);
        s.setup = [=] {
            st->h = pelumbra_chebyshev_create(quadratic_work, -1.0, 1.0, true);
            st->y = Vec(quadratic_work, 0.0);
            for (std::size_t j = 0; j < quadratic_work; ++j) {
                st->y[j] = static_cast<double>(j % 7);
            }
            Vec first(quadratic_work, 1.0);
            pelumbra_chebyshev_fit(st->h, first.data(), first.size());
        };
        s.big_call = [=] { return pelumbra_chebyshev_fit(st->h, st->y.data(), st->y.size()); };
        s.probe = [=] {
            Vec out;
            for (double q : {-1.0, -0.5, 0.0, 0.25, 1.0}) {
                double v = 0.0;
                out.push_back(pelumbra_chebyshev_eval(st->h, q, &v) == 0 ? v : -12345.0);
            }
            return out;
        };
        s.teardown = [=] { pelumbra_chebyshev_destroy(st->h); };
        return s;
    });
}

// Lagrange's point insertion and value replacement grow or copy every array of a fitted
// handle of many points.
TEST(CFaceOutOfMemory, LagrangeAddPointAndUpdateY) {
    for (const bool add : {true, false}) {
        expect_survives_exhaustion([add] {
            struct State {
                pelumbra_lagrange* h = nullptr;
                Vec x, y;
            };
            auto st = std::make_shared<State>();
            Scenario s;
            s.name = add ? "lagrange add_point" : "lagrange update_y";
            s.unit = quadratic_work * sizeof(double);
            s.setup = [=] {
                st->h = pelumbra_lagrange_create();
                st->x = nodes(quadratic_work, 1.0 / quadratic_work);
                st->y = values(st->x);
                pelumbra_lagrange_fit(st->h, st->x.data(), st->x.size(), st->y.data(),
                                      st->y.size());
                for (double& v : st->y) {
                    v = -v;
                }
            };
            s.big_call = [=] {
                return add ? pelumbra_lagrange_add_point(st->h, 2.0, 1.0)
                           : pelumbra_lagrange_update_y(st->h, st->y.data(), st->y.size());
            };
            s.probe = [=] {
                Vec out;
                for (double q : {0.0, 0.3, 0.5001, 0.999, 1.5}) {
                    double v = 0.0;
                    out.push_back(pelumbra_lagrange_eval(st->h, q, &v) == 0 ? v : -12345.0);
                }
                return out;
            };
            s.teardown = [=] { pelumbra_lagrange_destroy(st->h); };
            return s;
        });
    }
}

// A derivative batch costly enough to be split across threads, whose every chunk takes
// scratch of 2n doubles on the thread that runs it: a failure there is "out of memory" too.
TEST(CFaceOutOfMemory, LagrangeDerivativeBatchSplitAcrossThreads) {
    expect_survives_exhaustion([] {
        struct State {
            pelumbra_lagrange* h = nullptr;
            Vec q, out;
        };
        auto st = std::make_shared<State>();
        Scenario s;
        s.name = "lagrange split derivative batch";
        s.unit = 2 * quadratic_work * sizeof(double);
        s.setup = [=] {
            st->h = pelumbra_lagrange_create();
            const Vec x = nodes(quadratic_work, 1.0 / quadratic_work);
            const Vec y = values(x);
            pelumbra_lagrange_fit(st->h, x.data(), x.size(), y.data(), y.size());
            st->q = nodes(4001, 1.0 / 4001.0);
            st->out.assign(st->q.size(), 0.0);
        };
        s.big_call = [=] {
            return pelumbra_lagrange_eval_derivative_many(st->h, st->q.data(), st->q.size(), 2,
                                                          st->out.data());
        };
        s.probe = [=] {
            Vec out;
            for (double q : {0.0, 0.3, 0.5001, 0.999}) {
                double v = 0.0;
                out.push_back(pelumbra_lagrange_eval(st->h, q, &v) == 0 ? v : -12345.0);
            }
            return out;
        };
        s.teardown = [=] { pelumbra_lagrange_destroy(st->h); };
        return s;
    });
}

// A kernel matrix that cannot exist (10^6 points: 8 TB) is refused at once, before any of
// it is allocated or touched, and the handle keeps its previous fit. No cap is needed.
TEST(CFaceOutOfMemory, RbfSystemLargerThanMemoryIsRefusedAtOnce) {
    pelumbra_rbf* h = pelumbra_rbf_create(0, 1.0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pelumbra_rbf_fit(h, small_x.data(), small_x.size(), small_y.data(), small_y.size()),
              0);
    double before = 0.0;
    ASSERT_EQ(pelumbra_rbf_eval(h, 1.5, &before), 0);

    const Vec x = nodes(1000000, 1e-3);
    const Vec y = values(x);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long peak_before_kb = usage.ru_maxrss;
    EXPECT_EQ(pelumbra_rbf_fit(h, x.data(), x.size(), y.data(), y.size()), -1);
    EXPECT_EQ(last_error(), "Too many points for the dense kernel matrix: 1000000");
    // Nothing of the matrix was touched: the peak resident size grew by the copies of x
    // and y at most (16 MB), not by the gigabytes a matrix being filled would take.
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss - peak_before_kb, 64 * 1024);

    double after = 0.0;
    ASSERT_EQ(pelumbra_rbf_eval(h, 1.5, &after), 0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(after), std::bit_cast<std::uint64_t>(before));
    EXPECT_EQ(pelumbra_rbf_count(h), small_x.size());
    pelumbra_rbf_destroy(h);
}

}  // namespace
