"""NewtonInterpolator and HermiteInterpolator against SciPy, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_newton_hermite.py
(or against a development build with PYTHONPATH pointing at its directory).
Workloads: Hermite with 10 nodes (values and slopes) against KroghInterpolator given each
node twice; Newton with 50 Chebyshev nodes against BarycentricInterpolator; 10^5 queries
in a float64 array, plus a scalar call. Times are the best of several repetitions
(time.perf_counter), in nanoseconds per point; the ratio is SciPy's time divided by ours
(above 1: we are faster).
"""
import argparse
import time

import numpy as np
import scipy
from scipy.interpolate import BarycentricInterpolator, KroghInterpolator

import pelumbra

ARRAY_POINTS = 100_000
SCALAR_CALLS = 20_000

# The speed this library exists for, as ratios SciPy / ours.
TARGETS = {
    "hermite n=10, array": 2.0,
    "newton n=50, array": 3.0,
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


def scalar_loops(ours_call, theirs_call, q):
    def ours():
        f = ours_call
        for _ in range(SCALAR_CALLS):
            f(q)

    def theirs():
        f = theirs_call
        for _ in range(SCALAR_CALLS):
            f(q)

    return ours, theirs


def hermite_case(rng):
    x = np.linspace(0.0, 3.0, 10) + rng.uniform(-0.05, 0.05, 10)
    y, dy = np.sin(2.0 * x), 2.0 * np.cos(2.0 * x)
    ours = pelumbra.HermiteInterpolator()
    ours.fit(x, y, dy)
    values = np.empty(20)
    values[0::2], values[1::2] = y, dy
    theirs = KroghInterpolator(np.repeat(x, 2), values)
    return ours, theirs, rng.uniform(0.0, 3.0, ARRAY_POINTS)


def newton_case(rng):
    # Chebyshev nodes in Leja-like order (alternating from both ends) keep the Newton form
    # accurate at this degree.
    n = 50
    nodes = np.cos(np.pi * (np.arange(n) + 0.5) / n)
    order = np.empty(n, dtype=int)
    order[0::2], order[1::2] = np.arange(n // 2), np.arange(n - 1, n // 2 - 1, -1)
    x = nodes[order]
    y = np.exp(x) * np.sin(3.0 * x)
    ours = pelumbra.NewtonInterpolator()
    ours.fit(x, y)
    theirs = BarycentricInterpolator(x, y)
    return ours, theirs, rng.uniform(-1.0, 1.0, ARRAY_POINTS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    rows = []
    for name, make in (("hermite n=10", hermite_case), ("newton n=50", newton_case)):
        ours, theirs, q = make(rng)
        difference = np.max(np.abs(ours(q) - theirs(q)))
        assert difference < 1e-9, f"{name}: results differ by {difference}"
        ours_time, theirs_time = best_times(lambda: ours(q), lambda: theirs(q), args.repeat)
        rows.append((f"{name}, array", ARRAY_POINTS, ours_time, theirs_time, difference))
        ours_loop, theirs_loop = scalar_loops(ours, theirs, float(q[0]))
        ours_time, theirs_time = best_times(ours_loop, theirs_loop, args.repeat)
        rows.append((f"{name}, scalar", SCALAR_CALLS, ours_time, theirs_time, None))

    print(f"pelumbra Newton / Hermite vs scipy {scipy.__version__} (numpy {np.__version__}), best of {args.repeat}")
    print(f"{'case':24} {'points':>8} {'pelumbra ns/pt':>15} {'scipy ns/pt':>12} {'ratio':>8}  {'max |diff|':>10}  target")
    for name, points, ours_time, theirs_time, difference in rows:
        ratio = theirs_time / ours_time
        target = TARGETS.get(name)
        verdict = "" if target is None else f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        diff_text = "" if difference is None else f"{difference:.1e}"
        print(f"{name:24} {points:>8} {ours_time / points * 1e9:>15.2f} {theirs_time / points * 1e9:>12.2f} "
              f"{ratio:>8.2f}  {diff_text:>10}  {verdict}")


if __name__ == "__main__":
    main()
