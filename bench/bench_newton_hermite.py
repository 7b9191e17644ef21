"""NewtonInterpolator and HermiteInterpolator against SciPy, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_newton_hermite.py
(or against a development build with PYTHONPATH pointing at its directory).
Workloads: Hermite with 10 nodes (values and slopes) against KroghInterpolator given each
node twice; Newton with 50 Chebyshev nodes against BarycentricInterpolator; 10^5 queries
in a float64 array, plus a scalar call. Times are the best of several repetitions; the
ratio is SciPy's time divided by ours (above 1: we are faster).
"""
import numpy as np
from scipy.interpolate import BarycentricInterpolator, KroghInterpolator

import harness
import pelumbra

# The speed this library exists for, as ratios SciPy / ours.
TARGETS = {
    "hermite n=10, array": 2.0,
    "newton n=50, array": 3.0,
}


def hermite_case(rng, points):
    x = np.linspace(0.0, 3.0, 10) + rng.uniform(-0.05, 0.05, 10)
    y, dy = np.sin(2.0 * x), 2.0 * np.cos(2.0 * x)
    ours = pelumbra.HermiteInterpolator()
    ours.fit(x, y, dy)
    values = np.empty(20)
    values[0::2], values[1::2] = y, dy
    theirs = KroghInterpolator(np.repeat(x, 2), values)
    return ours, theirs, rng.uniform(0.0, 3.0, points)


def newton_case(rng, points):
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
    return ours, theirs, rng.uniform(-1.0, 1.0, points)


def main():
    args = harness.parse(harness.parser(__doc__, repeat=7))
    array_points = harness.sized(args, 100_000, 5_000)
    scalar_calls = harness.sized(args, 20_000, 500)

    rng = np.random.default_rng(20240601)
    groups = []
    for name, make, method, peer in (("hermite n=10", hermite_case, "HermiteInterpolator", "scipy KroghInterpolator"),
                                     ("newton n=50", newton_case, "NewtonInterpolator", "scipy BarycentricInterpolator")):
        group = harness.Group(method, peer, "bench/bench_newton_hermite.py", ("pelumbra", "scipy"))
        ours, theirs, q = make(rng, array_points)
        difference = np.max(np.abs(ours(q) - theirs(q)))
        assert difference < 1e-9, f"{name}: results differ by {difference}"
        group.notes.append(f"largest |pelumbra - scipy| on the array: {difference:.1e}")
        ours_time, theirs_time = harness.best_times(lambda: ours(q), lambda: theirs(q), args.repeat)
        group.add(f"{name}, array", ours_time, theirs_time, array_points, target=TARGETS[f"{name}, array"])
        t = float(q[0])
        ours_time, theirs_time = harness.best_times(harness.looped(ours, scalar_calls, t),
                                                    harness.looped(theirs, scalar_calls, t), args.repeat)
        group.add(f"{name}, scalar", ours_time, theirs_time, scalar_calls, unit="ns/call")
        groups.append(group)

    harness.report(groups, args, "pelumbra Newton / Hermite vs scipy")


if __name__ == "__main__":
    main()
