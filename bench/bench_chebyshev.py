"""ChebyshevInterpolator against numpy.polynomial.chebyshev, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_chebyshev.py
(or against a development build with PYTHONPATH pointing at its directory).
Times are the best of several repetitions (time.perf_counter); the ratio is numpy's time
divided by ours (above 1: we are faster).
"""
import argparse
import time

import numpy as np
from numpy.polynomial import Chebyshev
from numpy.polynomial import chebyshev as npcheb

import pelumbra

TERMS = 21
ARRAY_POINTS = 100_000
FITS = 500
SCALAR_CALLS = 20_000

# The speed this library exists for, as ratios numpy / ours.
TARGETS = {
    "array, [-1, 1]": 2.0,
    "fit 21 nodes from a callable": 10.0,
    "scalar": 20.0,
}


def runge(x):
    # Plain arithmetic, so the same function serves a float (ours) and an array (numpy's).
    return 1.0 / (1.0 + 25.0 * x * x)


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


def looped(call, count):
    # Both sides run the same Python loop, so its overhead weighs on both alike.
    def run():
        for _ in range(count):
            call()

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="repetitions per measurement (best is kept)")
    args = parser.parse_args()

    rng = np.random.default_rng(20240601)
    rows = []

    interp = pelumbra.ChebyshevInterpolator(TERMS, -1.0, 1.0, True)
    interp.fit_function(runge)
    c = np.array(interp.get_coefficients())
    chebval = npcheb.chebval

    q = rng.uniform(-1.0, 1.0, ARRAY_POINTS)
    assert np.allclose(interp(q), chebval(q, c), rtol=0, atol=1e-13)
    ours, theirs = best_times(lambda: interp(q), lambda: chebval(q, c), args.repeat)
    rows.append(("array, [-1, 1]", ARRAY_POINTS, ours, theirs))

    # On another interval numpy maps the queries first, as we do.
    wide = pelumbra.ChebyshevInterpolator(TERMS, 0.0, 10.0, True)
    wide.fit_function(lambda x: runge(x / 5.0 - 1.0))
    cw = np.array(wide.get_coefficients())
    qw = rng.uniform(0.0, 10.0, ARRAY_POINTS)
    peer = Chebyshev(cw, domain=[0.0, 10.0])
    assert np.allclose(wide(qw), peer(qw), rtol=0, atol=1e-13)
    ours, theirs = best_times(lambda: wide(qw), lambda: peer(qw), args.repeat)
    rows.append(("array, [0, 10] (Chebyshev(domain))", ARRAY_POINTS, ours, theirs))

    direct = pelumbra.ChebyshevInterpolator(TERMS, -1.0, 1.0, False)
    direct.fit_function(runge)
    ours, theirs = best_times(lambda: direct(q), lambda: chebval(q, c), args.repeat)
    rows.append(("array, [-1, 1], Direct", ARRAY_POINTS, ours, theirs))

    fitting = pelumbra.ChebyshevInterpolator(TERMS, -1.0, 1.0, True)
    fitting.fit_function(runge)
    assert np.allclose(fitting.get_coefficients(), Chebyshev.interpolate(runge, TERMS - 1).coef, rtol=0, atol=1e-14)
    ours, theirs = best_times(looped(lambda: fitting.fit_function(runge), FITS),
                              looped(lambda: Chebyshev.interpolate(runge, TERMS - 1), FITS), args.repeat)
    rows.append(("fit 21 nodes from a callable", FITS, ours, theirs))

    make = pelumbra.ChebyshevInterpolator

    def construct_and_fit():
        fresh = make(TERMS)
        fresh.fit_function(runge)

    ours, theirs = best_times(looped(construct_and_fit, FITS),
                              looped(lambda: Chebyshev.interpolate(runge, TERMS - 1), FITS), args.repeat)
    rows.append(("construct + fit from a callable", FITS, ours, theirs))

    x = 0.4242
    assert abs(interp(x) - chebval(x, c)) < 1e-13
    ours, theirs = best_times(looped(lambda: interp(x), SCALAR_CALLS),
                              looped(lambda: chebval(x, c), SCALAR_CALLS), args.repeat)
    rows.append(("scalar", SCALAR_CALLS, ours, theirs))

    print(f"pelumbra ChebyshevInterpolator vs numpy {np.__version__}, {TERMS} terms, best of {args.repeat}")
    print(f"{'case':38} {'count':>7} {'pelumbra ns':>12} {'numpy ns':>10} {'ratio':>7}  target")
    print(f"{'':38} {'':>7} {'(per point or call)':>23}")
    for name, count, ours, theirs in rows:
        ratio = theirs / ours
        target = TARGETS.get(name)
        verdict = "" if target is None else f">= {target:<4} {'met' if ratio >= target else 'MISSED'}"
        print(f"{name:38} {count:>7} {ours / count * 1e9:>12.1f} {theirs / count * 1e9:>10.1f} "
              f"{ratio:>7.2f}  {verdict}")


if __name__ == "__main__":
    main()
