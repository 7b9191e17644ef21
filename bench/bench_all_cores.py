"""Large batches on every core: one batch call timed with the process allowed one CPU, and
allowed every CPU it had at the start.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_all_cores.py
(or against a development build with PYTHONPATH pointing at its directory).
Workloads: a 10^7-point unsorted cubic spline batch (1000 knots), a Lagrange n = 50 batch,
a Gaussian RBF n = 1000 batch, and batches of the Newton, Hermite, Chebyshev and least
squares cores. The ratio is the one-CPU time divided by the all-CPU
time: the speed-up the second (and any further) core brings; the goal on 2 idle cores is
1.7. With only one CPU available the script says so and measures nothing.
"""
import os

import numpy as np

import harness
import pelumbra

TARGET = 1.7


def cubic_case(rng, points):
    x = np.sort(rng.uniform(0.0, 100.0, 1_000))
    f = pelumbra.CubicSplineInterpolator()
    f.fit(x, np.sin(x / 7.0))
    return "cubic spline, 1000 knots, unsorted", f, rng.uniform(0.0, 100.0, points)


def lagrange_case(rng, points):
    n = 50
    x = np.cos(np.pi * (2 * np.arange(n) + 1) / (2 * n))
    f = pelumbra.LagrangeInterpolator()
    f.fit(x, np.sin(3.0 * x))
    return "Lagrange n=50", f, rng.uniform(-1.0, 1.0, points)


def rbf_case(rng, points):
    n = 1_000
    x = np.arange(n) + rng.uniform(-0.3, 0.3, n)
    f = pelumbra.RBFInterpolator("gaussian", 0.5)
    f.fit(x, np.sin(x / 25.0))
    return "RBF gaussian n=1000", f, rng.uniform(x[0], x[-1], points)


def newton_case(rng, points):
    n = 40
    x = np.cos(np.pi * (2 * np.arange(n) + 1) / (2 * n))
    f = pelumbra.NewtonInterpolator()
    f.fit(x, np.sin(3.0 * x))
    return "Newton n=40", f, rng.uniform(-1.0, 1.0, points)


def hermite_case(rng, points):
    n = 20
    x = np.cos(np.pi * (2 * np.arange(n) + 1) / (2 * n))
    f = pelumbra.HermiteInterpolator()
    f.fit(x, np.sin(3.0 * x), 3.0 * np.cos(3.0 * x))
    return "Hermite n=20", f, rng.uniform(-1.0, 1.0, points)


def chebyshev_case(rng, points):
    f = pelumbra.ChebyshevInterpolator(100, -1.0, 1.0)
    f.fit(np.sin(3.0 * np.asarray(f.get_nodes())))
    return "Chebyshev Clenshaw n=100", f, rng.uniform(-1.0, 1.0, points)


def least_squares_case(rng, points):
    x = np.linspace(-1.0, 1.0, 1_000)
    f = pelumbra.LeastSquaresInterpolator(5)
    f.fit(x, np.sin(3.0 * x))
    return "least squares degree 5", f, rng.uniform(-1.0, 1.0, points)


def main():
    args = harness.parse(harness.parser(__doc__, repeat=5))
    every = os.sched_getaffinity(0)
    group = harness.Group("Batches on every core", f"the same call on one CPU ({len(every)} CPUs here)",
                          "bench/bench_all_cores.py", ("all CPUs", "one CPU"))
    if len(every) < 2:
        group.skip("every case", "this process may run on one CPU only")
        harness.report([group], args, "pelumbra batches: one CPU against all")
        return
    one = {min(every)}
    rng = np.random.default_rng(20240601)
    cases = ((cubic_case, harness.sized(args, 10_000_000, 200_000)),
             (lagrange_case, harness.sized(args, 2_000_000, 50_000)),
             (rbf_case, harness.sized(args, 100_000, 2_000)),
             (newton_case, harness.sized(args, 2_000_000, 50_000)),
             (hermite_case, harness.sized(args, 2_000_000, 50_000)),
             (chebyshev_case, harness.sized(args, 2_000_000, 50_000)),
             (least_squares_case, harness.sized(args, 10_000_000, 200_000)))
    for make, points in cases:
        name, f, q = make(rng, points)
        with harness.cpus(one):
            single = f(q)
        assert np.array_equal(single, f(q)), f"{name}: the result depends on the number of CPUs"
        times = harness.best_of([lambda: f(q), lambda: f(q)], args.repeat,
                                setup=[lambda: os.sched_setaffinity(0, every), lambda: os.sched_setaffinity(0, one)])
        os.sched_setaffinity(0, every)
        group.add(f"{name}, {points:.0e} points".replace("e+0", "e"), times[0], times[1], points, target=TARGET)
    harness.report([group], args, "pelumbra batches: one CPU against all")


if __name__ == "__main__":
    main()
