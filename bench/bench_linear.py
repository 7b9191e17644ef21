"""LinearInterpolator against numpy.interp, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_linear.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions (time.perf_counter), in nanoseconds per point;
the ratio is numpy's time divided by ours (above 1: we are faster).
"""
import argparse
import time

import numpy as np

import pelumbra

KNOTS = 1_000
ARRAY_POINTS = 1_000_000
LIST_POINTS = 10_000
SCALAR_CALLS = 200_000

# The speed this library exists for, as ratios numpy / ours.
TARGETS = {
    "array sorted, uniform": 1.5,
    "array sorted, non-uniform": 1.5,
    "array unsorted, uniform": 10.0,
    "array unsorted, non-uniform": 4.0,
    "scalar": 5.0,
}


def best_times(ours, theirs, repeat):
    """Best time of each, the two runs alternating so that drift in the machine's speed
    (other load, frequency) weighs on both sides alike."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for side, run in enumerate((ours, theirs)):
            start = time.perf_counter()
            run()
            best[side] = min(best[side], time.perf_counter() - start)
    return best


def scalar_runs(interp, x, y, q):
    # Both loops are the same Python loop, so its overhead weighs on both sides alike.
    numpy_interp = np.interp

    def ours():
        f = interp
        for _ in range(SCALAR_CALLS):
            f(q)

    def theirs():
        for _ in range(SCALAR_CALLS):
            numpy_interp(q, x, y)

    return ours, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    grids = {
        "uniform": np.linspace(0.0, 100.0, KNOTS),
        "non-uniform": np.sort(rng.uniform(0.0, 100.0, KNOTS)),
    }
    rows = []
    for grid_name, x in grids.items():
        y = np.sin(x / 7.0) * 3.0 + x / 50.0
        interp = pelumbra.LinearInterpolator()
        interp.fit(x, y)
        unsorted = rng.uniform(-1.0, 101.0, ARRAY_POINTS)
        for order, q in (("sorted", np.sort(unsorted)), ("unsorted", unsorted)):
            assert np.allclose(interp(q), np.interp(q, x, y), rtol=1e-12, atol=1e-12)
            ours, theirs = best_times(lambda: interp(q), lambda: np.interp(q, x, y), args.repeat)
            rows.append((f"array {order}, {grid_name}", ARRAY_POINTS, ours, theirs))

    x, y = grids["uniform"], np.sin(grids["uniform"] / 7.0)
    interp = pelumbra.LinearInterpolator()
    interp.fit(x, y)

    values = rng.uniform(-1.0, 101.0, LIST_POINTS).tolist()
    ours, theirs = best_times(lambda: interp(values), lambda: np.interp(values, x, y), args.repeat)
    rows.append(("list of floats (uniform)", LIST_POINTS, ours, theirs))

    ours_run, theirs_run = scalar_runs(interp, x, y, 42.4242)
    ours, theirs = best_times(ours_run, theirs_run, args.repeat)
    rows.append(("scalar", SCALAR_CALLS, ours, theirs))

    print(f"pelumbra LinearInterpolator vs numpy {np.__version__} interp, {KNOTS} knots, best of {args.repeat}")
    print(f"{'case':30} {'points':>9} {'pelumbra ns/pt':>15} {'numpy ns/pt':>12} {'ratio':>7}  target")
    for name, points, ours, theirs in rows:
        ratio = theirs / ours
        target = TARGETS.get(name)
        verdict = "" if target is None else f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        print(f"{name:30} {points:>9} {ours / points * 1e9:>15.2f} {theirs / points * 1e9:>12.2f} "
              f"{ratio:>7.2f}  {verdict}")


if __name__ == "__main__":
    main()
