"""LeastSquaresInterpolator against numpy.polyfit / numpy.polyval, and the dense solver
against numpy.linalg.solve, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_least_squares.py
(or against a development build with PYTHONPATH pointing at its directory).

The solver has no Python entry point: its side is timed by the native program
bench_solver (built with -DPELUMBRA_BUILD_BENCH=ON; pass --solver-bench PATH, or it is
looked for under build/*/), started once per repetition between numpy's runs. numpy is timed
with its default BLAS threads and, in a child process, with one thread.
Times are the best of several repetitions; the ratio is numpy's time
divided by ours (above 1: we are faster).
"""
import glob
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import harness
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


def least_squares_group(args):
    fit_calls = harness.sized(args, FIT_CALLS, 100)
    eval_points = harness.sized(args, EVAL_POINTS, 5_000)
    group = harness.Group("LeastSquaresInterpolator", "numpy.polyfit / polyval", "bench/bench_least_squares.py",
                          ("pelumbra", "numpy"))
    rng = np.random.default_rng(20240612)
    x = np.sort(rng.uniform(-2.0, 2.0, FIT_POINTS))
    y = np.sin(x) + 0.1 * rng.normal(size=FIT_POINTS)
    interp = pelumbra.LeastSquaresInterpolator(FIT_DEGREE)
    interp.fit(x, y)
    theirs = np.polyfit(x, y, FIT_DEGREE)
    assert np.allclose(interp.get_coefficients(), theirs[::-1], rtol=1e-8, atol=1e-10)

    polyfit = np.polyfit
    ours, numpy_time = harness.best_times(harness.looped(lambda: interp.fit(x, y), fit_calls),
                                          harness.looped(lambda: polyfit(x, y, FIT_DEGREE), fit_calls), args.repeat)
    case = "fit, degree 5, 50 points"
    group.add(case, ours, numpy_time, fit_calls, unit="us/call", target=TARGETS[case])

    q = rng.uniform(-2.0, 2.0, eval_points)
    assert np.allclose(interp(q), np.polyval(theirs, q), rtol=1e-9, atol=1e-9)
    ours, numpy_time = harness.best_times(lambda: interp(q), lambda: np.polyval(theirs, q), args.repeat)
    case = "evaluate 10^5 points"
    group.add(case, ours, numpy_time, eval_points, target=TARGETS[case])
    return group


# ---- the solver ---------------------------------------------------------------------------


def find_solver_bench(explicit):
    if explicit:
        return explicit
    if os.environ.get("PELUMBRA_NO_SOLVER_BENCH"):
        return None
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
        best[n] = harness.best_time(lambda: np.linalg.solve(a, b), repeat * SOLVES_PER_ROUND)
    return best


def numpy_single_thread_times(sizes, repeat):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    code = ("import json, sys; sys.path.insert(0, %r); import bench_least_squares as b; "
            "print(json.dumps(b.numpy_solver_times(%r, %d)))" % (str(Path(__file__).resolve().parent), list(sizes), repeat))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    return {int(k): v for k, v in json.loads(out.strip().splitlines()[-1]).items()}


def solver_groups(program, args):
    sizes = (200, 400) if args.quick else SOLVER_SIZES
    default = harness.Group("dense solver (C++)", "numpy.linalg.solve, default BLAS threads",
                            "bench/bench_least_squares.py", ("pelumbra", "numpy"))
    single = harness.Group("dense solver (C++)", "numpy.linalg.solve, one BLAS thread",
                           "bench/bench_least_squares.py", ("pelumbra", "numpy"))
    rng = np.random.default_rng(6)
    rows = []
    for n in sizes:
        a = rng.uniform(-1.0, 1.0, (n, n))
        b = rng.uniform(-1.0, 1.0, n)
        ours = theirs = float("inf")
        for _ in range(args.repeat):
            ours = min(ours, ours_solve_ms(program, n, SOLVES_PER_ROUND))
            theirs = min(theirs, harness.best_time(lambda: np.linalg.solve(a, b), SOLVES_PER_ROUND))
        rows.append((n, ours, theirs))
    one_thread = numpy_single_thread_times(sizes, args.repeat)
    for n, ours, theirs in rows:
        flops = 2.0 * n**3 / 3.0
        default.add(f"n={n}", ours, theirs, unit="ms")
        single.add(f"n={n}", ours, one_thread[n], unit="ms")
        default.notes.append(f"n={n}: pelumbra {flops / ours * 1e-9:.2f} GFLOP/s, numpy {flops / theirs * 1e-9:.2f}, "
                             f"numpy on one thread {flops / one_thread[n] * 1e-9:.2f} (2n^3/3)")
    return [default, single]


def main():
    p = harness.parser(__doc__, repeat=7)
    p.add_argument("--solver-bench", help="path of the native bench_solver program")
    args = harness.parse(p)

    groups = [least_squares_group(args)]
    program = find_solver_bench(args.solver_bench)
    if program is None or not os.access(program, os.X_OK):
        groups[0].notes.append("solver: bench_solver not found (build with -DPELUMBRA_BUILD_BENCH=ON "
                               "or pass --solver-bench)")
    else:
        groups += solver_groups(program, args)
    harness.report(groups, args, "pelumbra LeastSquaresInterpolator vs numpy; the dense solver vs numpy.linalg.solve")


if __name__ == "__main__":
    main()
