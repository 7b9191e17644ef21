"""LeastSquaresInterpolator against numpy.polyfit / numpy.polyval, and the dense solver
against numpy.linalg.solve, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_least_squares.py
(or against a development build with PYTHONPATH pointing at its directory).

The solver has no Python entry point: its side is timed by the native program
bench_solver (built with -DPELUMBRA_BUILD_BENCH=ON; pass --solver-bench PATH, or it is
looked for under build/*/), started once per repetition between numpy's runs. numpy is timed
with its default BLAS threads and, in a child process, with one thread.
Times are the best of several repetitions (time.perf_counter); the ratio is numpy's time
divided by ours (above 1: we are faster).
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import pelumbra

FIT_POINTS = 50
FIT_DEGREE = 5
FIT_CALLS = 2_000
EVAL_POINTS = 100_000
SOLVER_SIZES = (1000, 2000)
# Solves per side in each alternating round (one start of the native program per round).
SOLVES_PER_ROUND = 3

# The speed this library exists for, as ratios numpy / ours.
TARGETS = {
    "fit, degree 5, 50 points": 10.0,
    "evaluate 10^5 points": 1.5,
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


def least_squares_rows(repeat):
    rng = np.random.default_rng(20240612)
    x = np.sort(rng.uniform(-2.0, 2.0, FIT_POINTS))
    y = np.sin(x) + 0.1 * rng.normal(size=FIT_POINTS)
    interp = pelumbra.LeastSquaresInterpolator(FIT_DEGREE)
    interp.fit(x, y)
    theirs = np.polyfit(x, y, FIT_DEGREE)
    assert np.allclose(interp.get_coefficients(), theirs[::-1], rtol=1e-8, atol=1e-10)

    def fit_ours():
        f = interp.fit
        for _ in range(FIT_CALLS):
            f(x, y)

    def fit_theirs():
        polyfit = np.polyfit
        for _ in range(FIT_CALLS):
            polyfit(x, y, FIT_DEGREE)

    rows = []
    ours, numpy_time = best_times(fit_ours, fit_theirs, repeat)
    rows.append(("fit, degree 5, 50 points", FIT_CALLS, "us/call", 1e6, ours, numpy_time))

    q = rng.uniform(-2.0, 2.0, EVAL_POINTS)
    assert np.allclose(interp(q), np.polyval(theirs, q), rtol=1e-9, atol=1e-9)
    ours, numpy_time = best_times(lambda: interp(q), lambda: np.polyval(theirs, q), repeat)
    rows.append(("evaluate 10^5 points", EVAL_POINTS, "ns/point", 1e9, ours, numpy_time))
    return rows


# ---- the solver ---------------------------------------------------------------------------


def find_solver_bench(explicit):
    if explicit:
        return explicit
    root = Path(__file__).resolve().parent.parent
    found = sorted(glob.glob(str(root / "build" / "*" / "bench_solver")), key=os.path.getmtime)
    return found[-1] if found else None


def ours_solve_ms(program, n, runs):
    """Best of `runs` timed solves of a random n x n system by the native program (its own
    matrix set-up is not timed)."""
    out = subprocess.run([program, str(n), "--repeat", str(runs), "--variant", "default", "--csv"],
                         capture_output=True, text=True, check=True).stdout
    n_text, variant, wall_ms, _cpu_ms, _bits = out.strip().splitlines()[-1].split(",")
    assert int(n_text) == n and variant == "default"
    return float(wall_ms) / 1e3


def numpy_solver_times(sizes, repeat):
    """Best numpy.linalg.solve time per size, in this process (default threads)."""
    rng = np.random.default_rng(5)
    best = {}
    for n in sizes:
        a = rng.uniform(-1.0, 1.0, (n, n))
        b = rng.uniform(-1.0, 1.0, n)
        best[n] = float("inf")
        for _ in range(repeat * SOLVES_PER_ROUND):
            start = time.perf_counter()
            np.linalg.solve(a, b)
            best[n] = min(best[n], time.perf_counter() - start)
    return best


def numpy_single_thread_times(sizes, repeat):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    code = ("import json, sys; sys.path.insert(0, %r); import bench_least_squares as b; "
            "print(json.dumps(b.numpy_solver_times(%r, %d)))" % (str(Path(__file__).resolve().parent), list(sizes), repeat))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    return {int(k): v for k, v in json.loads(out.strip().splitlines()[-1]).items()}


def solver_rows(program, repeat):
    rng = np.random.default_rng(6)
    rows = []
    for n in SOLVER_SIZES:
        a = rng.uniform(-1.0, 1.0, (n, n))
        b = rng.uniform(-1.0, 1.0, n)
        ours = theirs = float("inf")
        for _ in range(repeat):
            ours = min(ours, ours_solve_ms(program, n, SOLVES_PER_ROUND))
            for _ in range(SOLVES_PER_ROUND):
                start = time.perf_counter()
                np.linalg.solve(a, b)
                theirs = min(theirs, time.perf_counter() - start)
        rows.append((n, ours, theirs))
    single = numpy_single_thread_times(SOLVER_SIZES, repeat)
    return [(n, ours, theirs, single[n]) for n, ours, theirs in rows]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="repetitions per measurement (best is kept)")
    parser.add_argument("--solver-bench", help="path of the native bench_solver program")
    args = parser.parse_args()

    print(f"pelumbra LeastSquaresInterpolator vs numpy {np.__version__}, best of {args.repeat}")
    print(f"{'case':28} {'count':>8} {'unit':>9} {'pelumbra':>10} {'numpy':>10} {'ratio':>7}  target")
    for name, count, unit, scale, ours, theirs in least_squares_rows(args.repeat):
        ratio = theirs / ours
        target = TARGETS.get(name)
        verdict = "" if target is None else f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        print(f"{name:28} {count:>8} {unit:>9} {ours / count * scale:>10.2f} {theirs / count * scale:>10.2f} "
              f"{ratio:>7.2f}  {verdict}")

    program = find_solver_bench(args.solver_bench)
    if program is None or not os.access(program, os.X_OK):
        print("\nsolver: bench_solver not found (build with -DPELUMBRA_BUILD_BENCH=ON or pass --solver-bench)")
        return
    print(f"\ndense solver ({program}) vs numpy.linalg.solve, best of {args.repeat} rounds of "
          f"{SOLVES_PER_ROUND} solves; GFLOP/s counts 2n^3/3")
    print(f"{'n':>6} {'pelumbra ms':>12} {'GFLOP/s':>8} {'numpy ms':>9} {'GFLOP/s':>8} {'ratio':>6}"
          f" {'numpy 1-thread ms':>18} {'GFLOP/s':>8} {'ratio':>6}")
    for n, ours, theirs, single in solver_rows(program, args.repeat):
        flops = 2.0 * n**3 / 3.0
        print(f"{n:>6} {ours * 1e3:>12.2f} {flops / ours * 1e-9:>8.2f} {theirs * 1e3:>9.2f} "
              f"{flops / theirs * 1e-9:>8.2f} {theirs / ours:>6.2f} {single * 1e3:>18.2f} "
              f"{flops / single * 1e-9:>8.2f} {single / ours:>6.2f}")


if __name__ == "__main__":
    main()
