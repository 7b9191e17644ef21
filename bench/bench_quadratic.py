"""QuadraticInterpolator against scipy.interpolate.make_interp_spline(k=2), side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_quadratic.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions, in nanoseconds per point; the ratio is SciPy's
time divided by ours (above 1: we are faster). The two models differ (overlapping parabolas
here, one global C1 quadratic spline there), so only speed is compared.
"""
import numpy as np
from scipy.interpolate import make_interp_spline

import harness
import pelumbra

KNOTS = 1_000

# The speed this library exists for, as ratios scipy / ours.
TARGETS = {
    "array unsorted, uniform": 20.0,
    "array unsorted, non-uniform": 20.0,
}


def main():
    args = harness.parse(harness.parser(__doc__, repeat=5))
    array_points = harness.sized(args, 1_000_000, 20_000)
    scalar_calls = harness.sized(args, 100_000, 2_000)

    group = harness.Group("QuadraticInterpolator", "scipy make_interp_spline(k=2), a different model",
                          "bench/bench_quadratic.py", ("pelumbra", "scipy"))
    rng = np.random.default_rng(20240601)
    grids = {
        "uniform": np.linspace(0.0, 100.0, KNOTS),
        "non-uniform": np.sort(rng.uniform(0.0, 100.0, KNOTS)),
    }
    for grid_name, x in grids.items():
        y = np.sin(x / 7.0) * 3.0 + x / 50.0
        interp = pelumbra.QuadraticInterpolator()
        interp.fit(x, y)
        spline = make_interp_spline(x, y, k=2)
        unsorted = rng.uniform(-1.0, 101.0, array_points)
        for order, q in (("unsorted", unsorted), ("sorted", np.sort(unsorted))):
            # Same data, both smooth: the two interpolants stay close on this curve.
            assert np.max(np.abs(interp(q) - spline(q))) < 1e-2
            ours, theirs = harness.best_times(lambda: interp(q), lambda: spline(q), args.repeat)
            case = f"array {order}, {grid_name}"
            group.add(case, ours, theirs, array_points, target=TARGETS.get(case))
        if grid_name == "uniform":
            ours, theirs = harness.best_times(harness.looped(interp, scalar_calls, 42.4242),
                                              harness.looped(spline, scalar_calls, 42.4242), args.repeat)
            group.add(f"scalar, {grid_name}", ours, theirs, scalar_calls, unit="ns/call")

    harness.report([group], args, f"pelumbra QuadraticInterpolator vs scipy make_interp_spline(k=2), {KNOTS} knots")


if __name__ == "__main__":
    main()
