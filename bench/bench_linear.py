"""LinearInterpolator against numpy.interp, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_linear.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions, in nanoseconds per point; the ratio is numpy's
time divided by ours (above 1: we are faster). The fit at 10^6 points is compared with
NumPy doing the same work: a copy of x, a copy of y and the slopes.
"""
import numpy as np

import harness
import pelumbra

KNOTS = 1_000

# The speed this library exists for, as ratios numpy / ours.
TARGETS = {
    "array sorted, uniform": 4.5,
    "array sorted, non-uniform": 4.5,
    "array unsorted, uniform": 25.0,
    "array unsorted, non-uniform": 12.0,
    "scalar": 5.0,
    "fit, 10^6 points": 1.0,
}


def numpy_fit(x, y):
    # What a linear fit has to do at least: keep its own x and y, and the slopes.
    xc, yc = np.array(x), np.array(y)
    return xc, yc, np.diff(yc) / np.diff(xc)


def main():
    args = harness.parse(harness.parser(__doc__, repeat=7))
    array_points = harness.sized(args, 1_000_000, 20_000)
    list_points = harness.sized(args, 10_000, 1_000)
    scalar_calls = harness.sized(args, 200_000, 2_000)
    fit_points = harness.sized(args, 1_000_000, 10_000)

    group = harness.Group("LinearInterpolator", "numpy.interp", "bench/bench_linear.py", ("pelumbra", "numpy"))
    rng = np.random.default_rng(20240601)
    grids = {
        "uniform": np.linspace(0.0, 100.0, KNOTS),
        "non-uniform": np.sort(rng.uniform(0.0, 100.0, KNOTS)),
    }
    for grid_name, x in grids.items():
        y = np.sin(x / 7.0) * 3.0 + x / 50.0
        interp = pelumbra.LinearInterpolator()
        interp.fit(x, y)
        unsorted = rng.uniform(-1.0, 101.0, array_points)
        for order, q in (("sorted", np.sort(unsorted)), ("unsorted", unsorted)):
            assert np.allclose(interp(q), np.interp(q, x, y), rtol=1e-12, atol=1e-12)
            ours, theirs = harness.best_times(lambda: interp(q), lambda: np.interp(q, x, y), args.repeat)
            case = f"array {order}, {grid_name}"
            group.add(case, ours, theirs, array_points, target=TARGETS.get(case))

    x, y = grids["uniform"], np.sin(grids["uniform"] / 7.0)
    interp = pelumbra.LinearInterpolator()
    interp.fit(x, y)

    values = rng.uniform(-1.0, 101.0, list_points).tolist()
    ours, theirs = harness.best_times(lambda: interp(values), lambda: np.interp(values, x, y), args.repeat)
    group.add("list of floats (uniform)", ours, theirs, list_points)

    q = 42.4242
    numpy_interp = np.interp
    ours, theirs = harness.best_times(harness.looped(interp, scalar_calls, q),
                                      harness.looped(lambda: numpy_interp(q, x, y), scalar_calls), args.repeat)
    group.add("scalar", ours, theirs, scalar_calls, unit="ns/call", target=TARGETS["scalar"])

    xf = np.sort(rng.uniform(0.0, 100.0, fit_points))
    yf = np.sin(xf)
    fitting = pelumbra.LinearInterpolator()
    ours, theirs = harness.best_times(lambda: fitting.fit(xf, yf), lambda: numpy_fit(xf, yf), args.repeat)
    group.add("fit, 10^6 points", ours, theirs, fit_points, target=TARGETS["fit, 10^6 points"])
    group.notes.append("fit: numpy side is np.array(x), np.array(y), np.diff(y) / np.diff(x)")

    harness.report([group], args, f"pelumbra LinearInterpolator vs numpy.interp, {KNOTS} knots")


if __name__ == "__main__":
    main()
