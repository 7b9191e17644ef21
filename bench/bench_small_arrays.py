"""The cost of a call on a 1-point array against one on a 10-point array, for every method.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_small_arrays.py
(or against a development build with PYTHONPATH pointing at its directory).
Both calls run in the same Python loop; the ratio is the 10-point call's time divided by
the 1-point call's (at least 1: a 1-point array is no slower than a 10-point one).
"""
import numpy as np

import harness
import pelumbra

TARGET = 1.0


def fitted():
    x = np.linspace(0.0, 1.0, 20)
    y = np.sin(3.0 * x)
    made = {}
    for name in ("LinearInterpolator", "NewtonInterpolator", "LagrangeInterpolator",
                 "QuadraticInterpolator", "CubicSplineInterpolator"):
        f = getattr(pelumbra, name)()
        f.fit(x, y)
        made[name] = f
    f = pelumbra.HermiteInterpolator()
    f.fit(x, y, 3.0 * np.cos(3.0 * x))
    made["HermiteInterpolator"] = f
    f = pelumbra.ChebyshevInterpolator(20, 0.0, 1.0)
    f.fit_function(lambda t: np.sin(3.0 * t))
    made["ChebyshevInterpolator"] = f
    f = pelumbra.LeastSquaresInterpolator(3)
    f.fit(x, y)
    made["LeastSquaresInterpolator"] = f
    f = pelumbra.RBFInterpolator("gaussian", 5.0)
    f.fit(x, y)
    made["RBFInterpolator"] = f
    return made


def main():
    args = harness.parse(harness.parser(__doc__, repeat=7))
    calls = harness.sized(args, 100_000, 2_000)
    group = harness.Group("Small arrays", "a 10-point array", "bench/bench_small_arrays.py",
                          ("1 point", "10 points"))
    one = np.array([0.4242])
    ten = np.linspace(0.05, 0.95, 10)
    for name, f in fitted().items():
        times = harness.best_times(harness.looped(f, calls, one), harness.looped(f, calls, ten), args.repeat)
        group.add(name, times[0], times[1], calls, unit="ns/call", target=TARGET)
    harness.report([group], args, "pelumbra: a 1-point array against a 10-point one, per call")


if __name__ == "__main__":
    main()
