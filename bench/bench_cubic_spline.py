"""CubicSplineInterpolator against scipy.interpolate.CubicSpline (not-a-knot, its default),
side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_cubic_spline.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions (time.perf_counter); the ratio is SciPy's time
divided by ours (above 1: we are faster).
"""
import argparse
import time

import numpy as np
import scipy
from scipy.interpolate import CubicSpline

import pelumbra

KNOTS = 1_000
ARRAY_POINTS = 1_000_000
SCALAR_CALLS = 20_000

# The speed this library exists for, as ratios scipy / ours.
TARGETS = {
    "fit, 10^3 points": 5.0,
    "fit, 10^6 points": 3.0,
    "array sorted, uniform": 3.0,
    "array sorted, non-uniform": 3.0,
    "array unsorted, uniform": 5.0,
    "array unsorted, non-uniform": 5.0,
    "scalar": 20.0,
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


def fitter(x, y):
    def ours():
        pelumbra.CubicSplineInterpolator().fit(x, y)

    def theirs():
        CubicSpline(x, y)

    return ours, theirs


def scalar_runs(interp, peer, q):
    # Both loops are the same Python loop, so its overhead weighs on both sides alike.
    def ours():
        f = interp
        for _ in range(SCALAR_CALLS):
            f(q)

    def theirs():
        f = peer
        for _ in range(SCALAR_CALLS):
            f(q)

    return ours, theirs


def data(rng, n, uniform):
    x = np.linspace(0.0, 100.0, n) if uniform else np.sort(rng.uniform(0.0, 100.0, n))
    return x, np.sin(x / 7.0) * 3.0 + x / 50.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    rows = []
    for n, label, repeat in ((1_000, "10^3", args.repeat * 4), (1_000_000, "10^6", args.repeat)):
        x, y = data(rng, n, uniform=False)
        ours, theirs = best_times(*fitter(x, y), repeat)
        rows.append((f"fit, {label} points", n, ours, theirs))

    for grid_name, uniform in (("uniform", True), ("non-uniform", False)):
        x, y = data(rng, KNOTS, uniform)
        interp = pelumbra.CubicSplineInterpolator()
        interp.fit(x, y)
        peer = CubicSpline(x, y)
        unsorted = rng.uniform(-1.0, 101.0, ARRAY_POINTS)
        for order, q in (("sorted", np.sort(unsorted)), ("unsorted", unsorted)):
            assert np.allclose(interp(q), peer(q), rtol=1e-9, atol=1e-9)
            ours, theirs = best_times(lambda: interp(q), lambda: peer(q), args.repeat)
            rows.append((f"array {order}, {grid_name}", ARRAY_POINTS, ours, theirs))

    x, y = data(rng, KNOTS, uniform=False)
    interp = pelumbra.CubicSplineInterpolator()
    interp.fit(x, y)
    ours, theirs = best_times(*scalar_runs(interp, CubicSpline(x, y), 42.4242), args.repeat)
    rows.append(("scalar", SCALAR_CALLS, ours, theirs))

    print(f"pelumbra CubicSplineInterpolator vs scipy {scipy.__version__} CubicSpline "
          f"(numpy {np.__version__}), {KNOTS} knots for queries, best of {args.repeat}")
    print(f"{'case':30} {'points':>9} {'pelumbra ns/pt':>15} {'scipy ns/pt':>12} {'ratio':>7}  target")
    for name, points, ours, theirs in rows:
        ratio = theirs / ours
        target = TARGETS.get(name)
        verdict = "" if target is None else f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        print(f"{name:30} {points:>9} {ours / points * 1e9:>15.2f} {theirs / points * 1e9:>12.2f} "
              f"{ratio:>7.2f}  {verdict}")


if __name__ == "__main__":
    main()
