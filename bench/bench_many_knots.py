"""Sorted batches on many knots: LinearInterpolator against numpy.interp,
QuadraticInterpolator against scipy's make_interp_spline(k=2) and CubicSplineInterpolator against
scipy's CubicSpline, and sorted against shuffled.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_many_knots.py
(or against a development build with PYTHONPATH pointing at its directory).
Workloads: 10^6 knots with 10^4 sorted queries, and 10^7 knots with 10^6 sorted queries,
then the same queries shuffled (SciPy's B-spline, which walks knot by knot from one query's
interval to the next, only on the sorted ones). The ratio is the peer's time divided by ours (above 1: we
are faster); the "shuffled / sorted" rows divide our time on the shuffled queries by our
time on the sorted ones (at least 1: the sorted walk never loses to a shuffle).
"""
import numpy as np
from scipy.interpolate import CubicSpline, make_interp_spline

import harness
import pelumbra

# (knots, queries) of each workload.
FULL = ((1_000_000, 10_000), (10_000_000, 1_000_000))
QUICK = ((100_000, 1_000), (300_000, 30_000))
TARGET = 1.5
SORTED_TARGET = 1.0


def power(n):
    exponent = int(round(np.log10(n)))
    return f"10^{exponent}" if 10**exponent == n else f"{n}"


def linear_sides(x, y, ordered, shuffled):
    ours = pelumbra.LinearInterpolator()
    ours.fit(x, y)
    assert np.allclose(ours(ordered), np.interp(ordered, x, y), rtol=1e-12, atol=1e-12)
    return [lambda: ours(ordered), lambda: np.interp(ordered, x, y),
            lambda: ours(shuffled), lambda: np.interp(shuffled, x, y)]


def quadratic_sides(x, y, ordered, shuffled):
    ours = pelumbra.QuadraticInterpolator()
    ours.fit(x, y)
    spline = make_interp_spline(x, y, k=2)
    # Different models of the same smooth data: close, which shows both did the work.
    assert np.max(np.abs(ours(ordered) - spline(ordered))) < 1e-2
    # SciPy's B-spline evaluation walks knot by knot from the previous query's interval: on
    # shuffled queries over 10^7 knots that is hours, so its shuffled side is not timed.
    return [lambda: ours(ordered), lambda: spline(ordered), lambda: ours(shuffled)]


def cubic_sides(x, y, ordered, shuffled):
    ours = pelumbra.CubicSplineInterpolator()
    ours.fit(x, y)
    spline = CubicSpline(x, y, bc_type="natural")
    assert np.allclose(ours(ordered), spline(ordered), rtol=1e-9, atol=1e-9)
    return [lambda: ours(ordered), lambda: spline(ordered), lambda: ours(shuffled), lambda: spline(shuffled)]


def add_rows(group, label, queries, repeat, sides):
    """Ours and the peer's on the sorted queries, then on the shuffled ones, all four taking
    turns; and our shuffled time against our sorted one."""
    times = harness.best_of(sides, repeat)
    group.add(f"{label} sorted", times[0], times[1], queries, target=TARGET)
    if len(times) > 3:
        group.add(f"{label} shuffled", times[2], times[3], queries)
    group.add(f"{label}: shuffled / sorted (ours)", times[0], times[2], queries, target=SORTED_TARGET)


def main():
    args = harness.parse(harness.parser(__doc__, repeat=5))
    rng = np.random.default_rng(20240601)
    linear = harness.Group("LinearInterpolator, many knots", "numpy.interp", "bench/bench_many_knots.py",
                           ("pelumbra", "numpy"))
    quadratic = harness.Group("QuadraticInterpolator, many knots", "scipy make_interp_spline(k=2)",
                              "bench/bench_many_knots.py", ("pelumbra", "scipy"))
    cubic = harness.Group("CubicSplineInterpolator, many knots", "scipy CubicSpline (natural)",
                          "bench/bench_many_knots.py", ("pelumbra", "scipy"))
    for knots, queries in harness.sized(args, FULL, QUICK):
        label = f"{power(knots)} knots, {power(queries)}"
        x = np.sort(rng.uniform(0.0, 100.0, knots))
        x[0], x[-1] = 0.0, 100.0
        x = np.unique(x)
        y = np.sin(x / 7.0) * 3.0 + x / 50.0
        shuffled = rng.uniform(0.0, 100.0, queries)
        ordered = np.sort(shuffled)

        # Each side in its own function, so that its tables are freed before the next.
        add_rows(linear, label, queries, args.repeat, linear_sides(x, y, ordered, shuffled))
        add_rows(quadratic, label, queries, args.repeat, quadratic_sides(x, y, ordered, shuffled))
        add_rows(cubic, label, queries, args.repeat, cubic_sides(x, y, ordered, shuffled))

    quadratic.notes.append("SciPy is not timed on the shuffled queries: its B-spline evaluation walks knot "
                           "by knot from the previous query's interval")
    harness.report([linear, quadratic, cubic], args, "pelumbra on many knots: sorted and shuffled batches")


if __name__ == "__main__":
    main()
