"""LagrangeInterpolator against scipy.interpolate.BarycentricInterpolator, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_lagrange.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions (time.perf_counter); the ratio is SciPy's time
divided by ours (above 1: we are faster).
"""
import argparse
import time

import numpy as np
import scipy
from scipy.interpolate import BarycentricInterpolator

import pelumbra

NODES = 50
ARRAY_POINTS = 100_000
SCALAR_CALLS = {"ours": 100_000, "scipy": 2_000}

# The speed this library exists for, as ratios scipy / ours.
TARGETS = {"array": 3.0, "scalar call": 50.0}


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


def scalar_runs(interp, oracle, q):
    # The same Python loop on both sides; SciPy's per call cost is so much larger that it
    # runs fewer calls, and the times are compared per call.
    def ours():
        f = interp
        for _ in range(SCALAR_CALLS["ours"]):
            f(q)

    def theirs():
        f = oracle
        for _ in range(SCALAR_CALLS["scipy"]):
            f(q)

    return ours, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    k = np.arange(NODES)
    x = np.cos(np.pi * (2 * k + 1) / (2 * NODES))  # Chebyshev points: well conditioned
    y = np.sin(3.0 * x) + 0.5 * x * x
    interp = pelumbra.LagrangeInterpolator()
    interp.fit(x, y)
    oracle = BarycentricInterpolator(x, y)

    rows = []
    q = rng.uniform(-1.0, 1.0, ARRAY_POINTS)
    assert np.allclose(interp(q), oracle(q), rtol=1e-10, atol=1e-12)
    ours, theirs = best_times(lambda: interp(q), lambda: oracle(q), args.repeat)
    rows.append(("array", ARRAY_POINTS, ARRAY_POINTS, ours, theirs, "ns/point"))

    t = 0.123456789
    assert abs(interp(t) - float(oracle(t))) < 1e-12
    ours, theirs = best_times(*scalar_runs(interp, oracle, t), args.repeat)
    rows.append(("scalar call", SCALAR_CALLS["ours"], SCALAR_CALLS["scipy"], ours, theirs, "ns/call"))

    print(f"pelumbra LagrangeInterpolator vs scipy {scipy.__version__} BarycentricInterpolator "
          f"(numpy {np.__version__}), n = {NODES}, best of {args.repeat}")
    print(f"{'case':12} {'unit':>9} {'pelumbra':>10} {'scipy':>10} {'ratio':>8}  target")
    for name, ours_count, theirs_count, ours, theirs, unit in rows:
        ours_each = ours / ours_count
        theirs_each = theirs / theirs_count
        ratio = theirs_each / ours_each
        target = TARGETS[name]
        verdict = f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        print(f"{name:12} {unit:>9} {ours_each * 1e9:>10.1f} {theirs_each * 1e9:>10.1f} {ratio:>8.1f}  {verdict}")


if __name__ == "__main__":
    main()
