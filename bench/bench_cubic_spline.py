"""CubicSplineInterpolator against scipy.interpolate.CubicSpline (not-a-knot, its default),
side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_cubic_spline.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions; the ratio is SciPy's time divided by ours
(above 1: we are faster).
"""
import numpy as np
from scipy.interpolate import CubicSpline

import harness
import pelumbra

KNOTS = 1_000

# The speed this library exists for, as ratios scipy / ours.
TARGETS = {
    "fit, 10^3 points": 5.0,
    "fit, 10^6 points": 3.0,
    "array sorted, uniform": 3.0,
    "array sorted, non-uniform": 3.0,
    "array unsorted, uniform": 5.0,
    "array unsorted, non-uniform": 12.0,
    "scalar": 20.0,
}


def data(rng, n, uniform):
    x = np.linspace(0.0, 100.0, n) if uniform else np.sort(rng.uniform(0.0, 100.0, n))
    return x, np.sin(x / 7.0) * 3.0 + x / 50.0


def main():
    args = harness.parse(harness.parser(__doc__, repeat=5))
    array_points = harness.sized(args, 1_000_000, 20_000)
    scalar_calls = harness.sized(args, 20_000, 500)
    big_fit = harness.sized(args, 1_000_000, 10_000)

    group = harness.Group("CubicSplineInterpolator", "scipy CubicSpline", "bench/bench_cubic_spline.py",
                          ("pelumbra", "scipy"))
    rng = np.random.default_rng(20240601)
    for n, label, repeat in ((1_000, "10^3", args.repeat * 4), (big_fit, "10^6", args.repeat)):
        x, y = data(rng, n, uniform=False)
        ours, theirs = harness.best_times(lambda: pelumbra.CubicSplineInterpolator().fit(x, y),
                                          lambda: CubicSpline(x, y), repeat)
        case = f"fit, {label} points"
        group.add(case, ours, theirs, n, target=TARGETS[case])

    for grid_name, uniform in (("uniform", True), ("non-uniform", False)):
        x, y = data(rng, KNOTS, uniform)
        interp = pelumbra.CubicSplineInterpolator()
        interp.fit(x, y)
        peer = CubicSpline(x, y)
        unsorted = rng.uniform(-1.0, 101.0, array_points)
        for order, q in (("sorted", np.sort(unsorted)), ("unsorted", unsorted)):
            assert np.allclose(interp(q), peer(q), rtol=1e-9, atol=1e-9)
            ours, theirs = harness.best_times(lambda: interp(q), lambda: peer(q), args.repeat)
            case = f"array {order}, {grid_name}"
            group.add(case, ours, theirs, array_points, target=TARGETS[case])

    x, y = data(rng, KNOTS, uniform=False)
    interp = pelumbra.CubicSplineInterpolator()
    interp.fit(x, y)
    ours, theirs = harness.best_times(harness.looped(interp, scalar_calls, 42.4242),
                                      harness.looped(CubicSpline(x, y), scalar_calls, 42.4242), args.repeat)
    group.add("scalar", ours, theirs, scalar_calls, unit="ns/call", target=TARGETS["scalar"])

    harness.report([group], args, f"pelumbra CubicSplineInterpolator vs scipy CubicSpline, {KNOTS} knots for queries")


if __name__ == "__main__":
    main()
