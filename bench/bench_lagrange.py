"""LagrangeInterpolator against scipy.interpolate.BarycentricInterpolator, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_lagrange.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions; the ratio is SciPy's time divided by ours
(above 1: we are faster).
"""
import numpy as np
from scipy.interpolate import BarycentricInterpolator

import harness
import pelumbra

NODES = 50

# The speed this library exists for, as ratios scipy / ours.
TARGETS = {"array": 3.0, "scalar call": 50.0}


def main():
    args = harness.parse(harness.parser(__doc__, repeat=5))
    array_points = harness.sized(args, 100_000, 5_000)
    # SciPy's per call cost is so much larger that it runs fewer calls; compared per call.
    ours_calls = harness.sized(args, 100_000, 2_000)
    scipy_calls = harness.sized(args, 2_000, 100)

    group = harness.Group("LagrangeInterpolator", "scipy BarycentricInterpolator", "bench/bench_lagrange.py",
                          ("pelumbra", "scipy"))
    rng = np.random.default_rng(20240601)
    k = np.arange(NODES)
    x = np.cos(np.pi * (2 * k + 1) / (2 * NODES))  # Chebyshev points: well conditioned
    y = np.sin(3.0 * x) + 0.5 * x * x
    interp = pelumbra.LagrangeInterpolator()
    interp.fit(x, y)
    oracle = BarycentricInterpolator(x, y)

    q = rng.uniform(-1.0, 1.0, array_points)
    assert np.allclose(interp(q), oracle(q), rtol=1e-10, atol=1e-12)
    ours, theirs = harness.best_times(lambda: interp(q), lambda: oracle(q), args.repeat)
    group.add("array", ours, theirs, array_points, target=TARGETS["array"])

    t = 0.123456789
    assert abs(interp(t) - float(oracle(t))) < 1e-12
    ours, theirs = harness.best_times(harness.looped(interp, ours_calls, t),
                                      harness.looped(oracle, scipy_calls, t), args.repeat)
    group.add("scalar call", ours, theirs, ours_calls, peer_count=scipy_calls, unit="ns/call",
              target=TARGETS["scalar call"])

    harness.report([group], args, f"pelumbra LagrangeInterpolator vs scipy BarycentricInterpolator, n = {NODES}")


if __name__ == "__main__":
    main()
