"""RBFInterpolator against scipy.interpolate.RBFInterpolator, side by side.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_rbf.py
(or against a development build with PYTHONPATH pointing at its directory).
The Gaussian kernel on 1000 nodes, on a uniform grid and on a jittered one, epsilon *
spacing = 0.5: the fit, and 10^4 evaluations at random points (one NumPy array). Then the
fit of every kernel at n = 1000, 2000 and 4000 (jittered nodes) against SciPy with
degree=-1 (no polynomial tail, as ours), SciPy's BLAS on its default threads and, when
threadpoolctl is installed, on one thread. Times are the best of several repetitions; the
ratio is SciPy's time divided by ours (above 1: we are faster).
"""
import warnings

import numpy as np
from scipy.interpolate import RBFInterpolator as ScipyRBF

import harness
import pelumbra

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # optional: the single-threaded comparison is skipped without it
    threadpool_limits = None

NODES = 1_000
SPACING = 1.0
EPSILON = 0.5 / SPACING
KERNELS = ("gaussian", "multiquadric", "inverse_multiquadric", "thin_plate_spline", "linear")

# The speed this library exists for, as ratios SciPy / ours.
TARGETS = {
    "fit, uniform": 0.5,
    "fit, jittered": 0.5,
    "evaluate, uniform": 10.0,
    "evaluate, jittered": 3.0,
}
FIT_TARGET = 1.0
FIT_TARGET_ONE_THREAD = 1.3


def scipy_fit(x, y, kernel):
    with warnings.catch_warnings():
        # SciPy warns that these kernels want a polynomial tail; ours has none.
        warnings.simplefilter("ignore")
        return ScipyRBF(x[:, None], y, kernel=kernel, epsilon=EPSILON, degree=-1)


def ours_fit(x, y, kernel):
    interp = pelumbra.RBFInterpolator(kernel, EPSILON)
    interp.fit(x, y)
    return interp


def gaussian_group(args, rng):
    queries = harness.sized(args, 10_000, 1_000)
    nodes = harness.sized(args, NODES, 200)
    group = harness.Group("RBFInterpolator", "scipy RBFInterpolator", "bench/bench_rbf.py", ("pelumbra", "scipy"))
    uniform = np.arange(nodes) * SPACING
    grids = {
        "uniform": uniform,
        "jittered": uniform + rng.uniform(-0.3, 0.3, nodes) * SPACING,
    }
    for grid_name, x in grids.items():
        y = np.sin(x / 25.0) + 0.001 * x
        q = rng.uniform(x[0], x[-1], queries)
        ours_model, their_model = ours_fit(x, y, "gaussian"), scipy_fit(x, y, "gaussian")
        scale = np.max(np.abs(y))
        assert np.allclose(ours_model(q), their_model(q[:, None]), rtol=0, atol=1e-8 * scale)

        ours, theirs = harness.best_times(lambda: ours_fit(x, y, "gaussian"), lambda: scipy_fit(x, y, "gaussian"),
                                          args.repeat)
        group.add(f"fit, {grid_name}", ours, theirs, 1, unit="ms", target=TARGETS[f"fit, {grid_name}"])
        ours, theirs = harness.best_times(lambda: ours_model(q), lambda: their_model(q[:, None]), args.repeat)
        group.add(f"evaluate, {grid_name}", ours, theirs, queries, target=TARGETS[f"evaluate, {grid_name}"])
    return group


def fit_groups(args, rng):
    sizes = (200, 400) if args.quick else (1000, 2000, 4000)
    default = harness.Group("RBFInterpolator fit", "scipy RBFInterpolator, default BLAS threads",
                            "bench/bench_rbf.py", ("pelumbra", "scipy"))
    single = harness.Group("RBFInterpolator fit", "scipy RBFInterpolator, one BLAS thread",
                           "bench/bench_rbf.py", ("pelumbra", "scipy"))
    for n in sizes:
        x = np.arange(n) * SPACING + rng.uniform(-0.3, 0.3, n) * SPACING
        y = np.sin(x / 25.0) + 0.001 * x
        # The largest systems take seconds a side: fewer rounds keep the whole run short. The
        # smaller ones take milliseconds, where one disturbed round weighs more: more rounds.
        repeat = min(args.repeat, 2) if n >= 4000 else args.repeat * (3 if n <= 1000 else 2)
        for kernel in KERNELS:
            case = f"{kernel}, n={n}"
            try:
                ours_fit(x, y, kernel)
            except ValueError as error:
                default.skip(case, str(error))
                continue
            runs = [lambda: ours_fit(x, y, kernel), lambda: scipy_fit(x, y, kernel)]
            if threadpool_limits is not None:
                def one_thread():
                    with threadpool_limits(limits=1, user_api="blas"):
                        scipy_fit(x, y, kernel)
                runs.append(one_thread)
            times = harness.best_of(runs, repeat)
            default.add(case, times[0], times[1], 1, unit="ms", target=FIT_TARGET)
            if threadpool_limits is not None:
                single.add(case, times[0], times[2], 1, unit="ms", target=FIT_TARGET_ONE_THREAD)
    if threadpool_limits is None:
        single.skip("every size", "threadpoolctl is not installed")
    return [default, single]


def main():
    args = harness.parse(harness.parser(__doc__, repeat=3))
    rng = np.random.default_rng(20240601)
    groups = [gaussian_group(args, rng)] + fit_groups(args, rng)
    harness.report(groups, args, f"pelumbra RBFInterpolator vs scipy RBFInterpolator, epsilon * spacing = {EPSILON * SPACING}")


if __name__ == "__main__":
    main()
