"""ChebyshevInterpolator against numpy.polynomial.chebyshev, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_chebyshev.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions; the ratio is numpy's time divided by ours
(above 1: we are faster). Direct summation (use_clenshaw=False) is also timed at 100, 500
and 1000 terms against chebval.
"""
import numpy as np
from numpy.polynomial import Chebyshev
from numpy.polynomial import chebyshev as npcheb

import harness
import pelumbra

TERMS = 21
DIRECT_TERMS = (100, 500, 1000)

# The speed this library exists for, as ratios numpy / ours.
TARGETS = {
    "array, [-1, 1]": 2.0,
    "fit 21 nodes from a callable": 10.0,
    "scalar": 20.0,
}
DIRECT_TARGET = 2.0


def runge(x):
    # Plain arithmetic, so the same function serves a float (ours) and an array (numpy's).
    return 1.0 / (1.0 + 25.0 * x * x)


def main():
    args = harness.parse(harness.parser(__doc__, repeat=7))
    array_points = harness.sized(args, 100_000, 5_000)
    direct_points = harness.sized(args, 100_000, 2_000)
    fits = harness.sized(args, 500, 20)
    scalar_calls = harness.sized(args, 20_000, 500)
    repeat = args.repeat

    group = harness.Group("ChebyshevInterpolator", "numpy chebyshev", "bench/bench_chebyshev.py", ("pelumbra", "numpy"))
    rng = np.random.default_rng(20240601)

    interp = pelumbra.ChebyshevInterpolator(TERMS, -1.0, 1.0, True)
    interp.fit_function(runge)
    c = np.array(interp.get_coefficients())
    chebval = npcheb.chebval

    q = rng.uniform(-1.0, 1.0, array_points)
    assert np.allclose(interp(q), chebval(q, c), rtol=0, atol=1e-13)
    ours, theirs = harness.best_times(lambda: interp(q), lambda: chebval(q, c), repeat)
    group.add("array, [-1, 1]", ours, theirs, array_points, target=TARGETS["array, [-1, 1]"])

    # On another interval numpy maps the queries first, as we do.
    wide = pelumbra.ChebyshevInterpolator(TERMS, 0.0, 10.0, True)
    wide.fit_function(lambda x: runge(x / 5.0 - 1.0))
    cw = np.array(wide.get_coefficients())
    qw = rng.uniform(0.0, 10.0, array_points)
    peer = Chebyshev(cw, domain=[0.0, 10.0])
    assert np.allclose(wide(qw), peer(qw), rtol=0, atol=1e-13)
    ours, theirs = harness.best_times(lambda: wide(qw), lambda: peer(qw), repeat)
    group.add("array, [0, 10] (Chebyshev(domain))", ours, theirs, array_points)

    direct = pelumbra.ChebyshevInterpolator(TERMS, -1.0, 1.0, False)
    direct.fit_function(runge)
    ours, theirs = harness.best_times(lambda: direct(q), lambda: chebval(q, c), repeat)
    group.add("array, [-1, 1], Direct", ours, theirs, array_points)

    qd = q[:direct_points]
    for terms in DIRECT_TERMS:
        many = pelumbra.ChebyshevInterpolator(terms, -1.0, 1.0, False)
        many.fit_function(runge)
        cm = np.array(many.get_coefficients())
        assert np.allclose(many(qd), chebval(qd, cm), rtol=0, atol=1e-11)
        ours, theirs = harness.best_times(lambda: many(qd), lambda: chebval(qd, cm), repeat)
        group.add(f"array, Direct, {terms} terms", ours, theirs, direct_points, target=DIRECT_TARGET)

    fitting = pelumbra.ChebyshevInterpolator(TERMS, -1.0, 1.0, True)
    fitting.fit_function(runge)
    assert np.allclose(fitting.get_coefficients(), Chebyshev.interpolate(runge, TERMS - 1).coef, rtol=0, atol=1e-14)
    ours, theirs = harness.best_times(harness.looped(fitting.fit_function, fits, runge),
                                      harness.looped(lambda: Chebyshev.interpolate(runge, TERMS - 1), fits), repeat)
    group.add("fit 21 nodes from a callable", ours, theirs, fits, unit="us/call",
              target=TARGETS["fit 21 nodes from a callable"])

    make = pelumbra.ChebyshevInterpolator

    def construct_and_fit():
        fresh = make(TERMS)
        fresh.fit_function(runge)

    ours, theirs = harness.best_times(harness.looped(construct_and_fit, fits),
                                      harness.looped(lambda: Chebyshev.interpolate(runge, TERMS - 1), fits), repeat)
    group.add("construct + fit from a callable", ours, theirs, fits, unit="us/call")

    x = 0.4242
    assert abs(interp(x) - chebval(x, c)) < 1e-13
    ours, theirs = harness.best_times(harness.looped(interp, scalar_calls, x),
                                      harness.looped(lambda: chebval(x, c), scalar_calls), repeat)
    group.add("scalar", ours, theirs, scalar_calls, unit="ns/call", target=TARGETS["scalar"])

    harness.report([group], args, f"pelumbra ChebyshevInterpolator vs numpy, {TERMS} terms")


if __name__ == "__main__":
    main()
