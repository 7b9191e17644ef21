"""Derivatives and integrals against SciPy and NumPy, side by side in one run.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_derivatives.py
(or against a development build with PYTHONPATH pointing at its directory).
Workloads: the cubic spline's first derivative at 10^6 sorted and unsorted queries against
CubicSpline(q, 1); one definite integral per call against CubicSpline.integrate; the
Lagrange n = 50 derivative against BarycentricInterpolator.derivative; Hermite n = 10
against KroghInterpolator.derivative; the Chebyshev derivative against
chebval(q, chebder(c)). A case whose operation the installed module lacks is skipped.
The ratio is the peer's time divided by ours (above 1: we are faster).
"""
import numpy as np
from numpy.polynomial import chebyshev as npcheb
from scipy.interpolate import BarycentricInterpolator, CubicSpline, KroghInterpolator

import harness
import pelumbra

TARGETS = {
    "cubic spline derivative, sorted": 3.0,
    "cubic spline derivative, unsorted": 5.0,
    "cubic spline integrate, per call": 20.0,
    "Lagrange n=50 derivative": 3.0,
    "Hermite n=10 derivative": 2.0,
    "Chebyshev derivative, 21 terms": 2.0,
}


def close(ours, theirs, tolerance):
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    scale = max(1.0, float(np.max(np.abs(theirs))))
    return float(np.max(np.abs(ours - theirs))) <= tolerance * scale


def main():
    args = harness.parse(harness.parser(__doc__, repeat=5))
    spline_points = harness.sized(args, 1_000_000, 20_000)
    poly_points = harness.sized(args, 100_000, 5_000)
    calls = harness.sized(args, 20_000, 500)
    rng = np.random.default_rng(20240601)
    group = harness.Group("Derivatives and integrals", "scipy / numpy", "bench/bench_derivatives.py",
                          ("pelumbra", "peer"))

    def case(name, ours, theirs, count, unit="ns/pt", check=None):
        if check is not None:
            assert check(), f"{name}: results differ from the peer's"
        times = harness.best_times(ours, theirs, args.repeat)
        group.add(name, times[0], times[1], count, unit=unit, target=TARGETS[name])

    x = np.sort(rng.uniform(0.0, 100.0, 1_000))
    y = np.sin(x / 7.0) * 3.0 + x / 50.0
    spline = pelumbra.CubicSplineInterpolator()
    spline.fit(x, y)
    peer = CubicSpline(x, y)
    unsorted = rng.uniform(x[0], x[-1], spline_points)
    if harness.has(spline, "derivative"):
        for order, q in (("sorted", np.sort(unsorted)), ("unsorted", unsorted)):
            case(f"cubic spline derivative, {order}", lambda: spline.derivative(q), lambda: peer(q, 1),
                 spline_points, check=lambda: close(spline.derivative(q), peer(q, 1), 1e-9))
    else:
        group.skip("cubic spline derivative", "CubicSplineInterpolator has no derivative")
    if harness.has(spline, "integrate"):
        a, b = 12.3, 87.6
        case("cubic spline integrate, per call", harness.looped(lambda: spline.integrate(a, b), calls),
             harness.looped(lambda: peer.integrate(a, b), calls), calls, unit="ns/call",
             check=lambda: close(spline.integrate(a, b), peer.integrate(a, b), 1e-9))
    else:
        group.skip("cubic spline integrate", "CubicSplineInterpolator has no integrate")

    n = 50
    xl = np.cos(np.pi * (2 * np.arange(n) + 1) / (2 * n))
    yl = np.sin(3.0 * xl) + 0.5 * xl * xl
    lagrange = pelumbra.LagrangeInterpolator()
    lagrange.fit(xl, yl)
    barycentric = BarycentricInterpolator(xl, yl)
    ql = rng.uniform(-1.0, 1.0, poly_points)
    if harness.has(lagrange, "derivative"):
        case("Lagrange n=50 derivative", lambda: lagrange.derivative(ql), lambda: barycentric.derivative(ql),
             poly_points, check=lambda: close(lagrange.derivative(ql), barycentric.derivative(ql), 1e-7))
    else:
        group.skip("Lagrange n=50 derivative", "LagrangeInterpolator has no derivative")

    xh = np.linspace(0.0, 3.0, 10) + rng.uniform(-0.05, 0.05, 10)
    yh, dyh = np.sin(2.0 * xh), 2.0 * np.cos(2.0 * xh)
    hermite = pelumbra.HermiteInterpolator()
    hermite.fit(xh, yh, dyh)
    values = np.empty(20)
    values[0::2], values[1::2] = yh, dyh
    krogh = KroghInterpolator(np.repeat(xh, 2), values)
    qh = rng.uniform(0.0, 3.0, poly_points)
    if harness.has(hermite, "derivative"):
        case("Hermite n=10 derivative", lambda: hermite.derivative(qh), lambda: krogh.derivative(qh),
             poly_points, check=lambda: close(hermite.derivative(qh), krogh.derivative(qh), 1e-8))
    else:
        group.skip("Hermite n=10 derivative", "HermiteInterpolator has no derivative")

    chebyshev = pelumbra.ChebyshevInterpolator(21, -1.0, 1.0, True)
    chebyshev.fit_function(lambda t: 1.0 / (1.0 + 25.0 * t * t))
    c = np.array(chebyshev.get_coefficients())
    qc = rng.uniform(-1.0, 1.0, poly_points)
    if harness.has(chebyshev, "derivative"):
        case("Chebyshev derivative, 21 terms", lambda: chebyshev.derivative(qc),
             lambda: npcheb.chebval(qc, npcheb.chebder(c)), poly_points,
             check=lambda: close(chebyshev.derivative(qc), npcheb.chebval(qc, npcheb.chebder(c)), 1e-10))
    else:
        group.skip("Chebyshev derivative", "ChebyshevInterpolator has no derivative")

    harness.report([group], args, "pelumbra derivatives and integrals vs scipy / numpy")


if __name__ == "__main__":
    main()
