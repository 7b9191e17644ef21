"""QuadraticInterpolator against scipy.interpolate.make_interp_spline(k=2), side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_quadratic.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions (time.perf_counter), in nanoseconds per point;
the ratio is SciPy's time divided by ours (above 1: we are faster). The two models differ
(overlapping parabolas here, one global C1 quadratic spline there), so only speed is compared.
"""
import argparse
import time

import numpy as np
from scipy.interpolate import make_interp_spline

import pelumbra

KNOTS = 1_000
ARRAY_POINTS = 1_000_000
SCALAR_CALLS = 100_000

# The speed this library exists for, as ratios scipy / ours.
TARGETS = {
    "array unsorted, uniform": 20.0,
    "array unsorted, non-uniform": 20.0,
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


def scalar_runs(interp, spline, q):
    # Both loops are the same Python loop, so its overhead weighs on both sides alike.
    def ours():
        f = interp
        for _ in range(SCALAR_CALLS):
            f(q)

    def theirs():
        s = spline
        for _ in range(SCALAR_CALLS):
            s(q)

    return ours, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    grids = {
        "uniform": np.linspace(0.0, 100.0, KNOTS),
        "non-uniform": np.sort(rng.uniform(0.0, 100.0, KNOTS)),
    }
    rows = []
    for grid_name, x in grids.items():
        y = np.sin(x / 7.0) * 3.0 + x / 50.0
        interp = pelumbra.QuadraticInterpolator()
        interp.fit(x, y)
        spline = make_interp_spline(x, y, k=2)
        unsorted = rng.uniform(-1.0, 101.0, ARRAY_POINTS)
        for order, q in (("unsorted", unsorted), ("sorted", np.sort(unsorted))):
            # Same data, both smooth: the two interpolants stay close on this curve.
            assert np.max(np.abs(interp(q) - spline(q))) < 1e-2
            ours, theirs = best_times(lambda: interp(q), lambda: spline(q), args.repeat)
            rows.append((f"array {order}, {grid_name}", ARRAY_POINTS, ours, theirs))
        if grid_name == "uniform":
            ours_run, theirs_run = scalar_runs(interp, spline, 42.4242)
            ours, theirs = best_times(ours_run, theirs_run, args.repeat)
            rows.append((f"scalar, {grid_name}", SCALAR_CALLS, ours, theirs))

    import scipy

    print(f"pelumbra QuadraticInterpolator vs scipy {scipy.__version__} make_interp_spline(k=2), "
          f"{KNOTS} knots, best of {args.repeat}")
    print(f"{'case':30} {'points':>9} {'pelumbra ns/pt':>15} {'scipy ns/pt':>12} {'ratio':>7}  target")
    for name, points, ours, theirs in rows:
        ratio = theirs / ours
        target = TARGETS.get(name)
        verdict = "" if target is None else f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        print(f"{name:30} {points:>9} {ours / points * 1e9:>15.2f} {theirs / points * 1e9:>12.2f} "
              f"{ratio:>7.2f}  {verdict}")


if __name__ == "__main__":
    main()
