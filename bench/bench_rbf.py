"""RBFInterpolator (Gaussian kernel) against scipy.interpolate.RBFInterpolator, side by side.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_rbf.py
(or against a development build with PYTHONPATH pointing at its directory).
1000 nodes, on a uniform grid and on a jittered one, epsilon * spacing = 0.5; the fit, and
10^4 evaluations at random points (one NumPy array). Times are the best of several
repetitions (time.perf_counter); the ratio is SciPy's time divided by ours (above 1: we
are faster). SciPy's fit runs LAPACK (possibly multithreaded, with fused multiply-add);
ours is the library's own single-threaded elimination.
"""
import argparse
import time

import numpy as np
import scipy
from scipy.interpolate import RBFInterpolator as ScipyRBF

import pelumbra

NODES = 1_000
QUERIES = 10_000
SPACING = 1.0
EPSILON = 0.5 / SPACING

# The speed this library exists for, as ratios SciPy / ours.
TARGETS = {
    "fit, uniform": 0.5,
    "fit, jittered": 0.5,
    "evaluate, uniform": 10.0,
    "evaluate, jittered": 3.0,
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    uniform = np.arange(NODES) * SPACING
    grids = {
        "uniform": uniform,
        "jittered": uniform + rng.uniform(-0.3, 0.3, NODES) * SPACING,
    }
    rows = []
    for grid_name, x in grids.items():
        y = np.sin(x / 25.0) + 0.001 * x
        q = rng.uniform(x[0], x[-1], QUERIES)

        def fit_ours():
            interp = pelumbra.RBFInterpolator("gaussian", EPSILON)
            interp.fit(x, y)
            return interp

        def fit_theirs():
            return ScipyRBF(x[:, None], y, kernel="gaussian", epsilon=EPSILON, degree=-1)

        ours_model, their_model = fit_ours(), fit_theirs()
        scale = np.max(np.abs(y))
        assert np.allclose(ours_model(q), their_model(q[:, None]), rtol=0, atol=1e-8 * scale)

        ours, theirs = best_times(fit_ours, fit_theirs, args.repeat)
        rows.append((f"fit, {grid_name}", 1, ours, theirs))
        ours, theirs = best_times(lambda: ours_model(q), lambda: their_model(q[:, None]), args.repeat)
        rows.append((f"evaluate, {grid_name}", QUERIES, ours, theirs))

    print(f"pelumbra RBFInterpolator vs scipy {scipy.__version__} RBFInterpolator, gaussian, "
          f"{NODES} nodes, epsilon * spacing = {EPSILON * SPACING}, best of {args.repeat}")
    print(f"{'case':22} {'points':>7} {'pelumbra':>12} {'scipy':>12} {'ratio':>8}  target")
    for name, points, ours, theirs in rows:
        ratio = theirs / ours
        target = TARGETS.get(name)
        verdict = "" if target is None else f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        if points == 1:
            ours_text, theirs_text = f"{ours * 1e3:9.2f} ms", f"{theirs * 1e3:9.2f} ms"
        else:
            ours_text, theirs_text = f"{ours / points * 1e6:6.3f} us/pt", f"{theirs / points * 1e6:6.3f} us/pt"
        print(f"{name:22} {points:>7} {ours_text:>12} {theirs_text:>12} {ratio:>8.2f}  {verdict}")


if __name__ == "__main__":
    main()
