"""Accuracy of every pelumbra method on hard data, next to its SciPy/NumPy peer.

Run against the installed module:
    python3 -m pip install . && python3 bench/accuracy.py [--json FILE] [--only TEXT]

Each row fits one method to one data family and measures, against a truth computed with
mpmath at 50 significant digits or more:

- values at 500 queries (both ends of the range and random points between), for one batch
  call (a NumPy array) and for single calls;
- derivatives of orders 1, 2 and 3 at 100 of those queries (inside the range);
- definite integrals over the whole range and eight random sub-intervals (or the intervals
  a row names).

Values and derivatives give the largest error divided by the largest |truth| of that
quantity (the absolute error where the truth is 0 everywhere; "underflows" or "overflows"
where the truth itself lies beyond the doubles, e.g. a third derivative of 1e-900);
integrals give the largest error of an interval relative to that interval's integral of
|model| (estimated as its length times the largest |model| seen in it), which is the
integral itself wherever the model keeps its sign. Each calculus cell reads
"ours (peer)": the peer is the best SciPy/NumPy counterpart of the same model (its own
derivatives and integrals where it has them, Gauss-Legendre exact for its polynomial
otherwise); "n/a" marks a quantity the peer does not offer or a peer whose model is not
comparable. The "truth" column says which truth a row uses:

- model: the exact model of the given doubles (the interpolating polynomial, the parabolas
  or the spline through the data, the least-squares polynomial, the RBF interpolant),
  which is what the method computes in exact arithmetic, differentiated and integrated
  exactly (piecewise and polynomial models) or by mpmath's differentiation and quadrature
  at raised precision (RBF);
- function: the sampled function itself, where the method approximates it (Chebyshev
  series) or where the exact model is too large for mpmath (thousands of Chebyshev nodes
  of exp, whose interpolant differs from exp only through the rounding of the data).

A NaN anywhere in a result makes its error "nan"; a call that raises shows its message.
The notes give the data's own conditioning where it limits every method: the Lebesgue
constant of the nodes (polynomials) or the condition number of the kernel matrix (RBF).
The whole run takes a few minutes.
"""
import argparse
import json
import math
import sys
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import mpmath
import numpy as np
import scipy
import scipy.fft
import scipy.integrate
from mpmath import mp, mpf
from numpy.polynomial import Chebyshev, Polynomial
from scipy.interpolate import (BarycentricInterpolator, CubicSpline, KroghInterpolator,
                               RBFInterpolator, make_interp_spline)

import pelumbra

DIGITS = 50
QUERIES = 500
CALCULUS_QUERIES = 100
ORDERS = (1, 2, 3)


# ---------------------------------------------------------------------------------------
# Data families


@dataclass
class Data:
    x: np.ndarray                        # nodes as given to fit (empty for Chebyshev)
    y: np.ndarray
    q: np.ndarray                        # queries
    dy: Optional[np.ndarray] = None      # derivatives (Hermite)
    f: Optional[Callable] = None         # the sampled function, in mpmath (function truth)
    fd: Optional[Callable] = None        # the same in doubles, vectorised (Chebyshev samples)


def queries(lo, hi, seed, count=QUERIES):
    """Both ends (where polynomial and series errors peak) and random points between."""
    return np.concatenate([[lo, hi], np.random.default_rng(seed).uniform(lo, hi, count - 2)])


def leja(x):
    """Leja order: each next node maximises the product of distances to those before, the
    order in which a Newton form stays accurate."""
    rest = list(np.argsort(-np.abs(x)))
    order = [rest.pop(0)]
    with np.errstate(divide="ignore"):
        logdist = np.log(np.abs(x - x[order[0]]))
        while rest:
            k = max(rest, key=lambda i: logdist[i])
            rest.remove(k)
            order.append(k)
            logdist = logdist + np.log(np.abs(x - x[k]))
    return x[np.array(order)]


FUNCTIONS = {
    # name: (values, slopes, mpmath function of the unscaled variable)
    "exp": (np.exp, np.exp, mp.exp),
    "sin(4x)": (lambda t: np.sin(4.0 * t), lambda t: 4.0 * np.cos(4.0 * t), lambda t: mp.sin(4 * t)),
}


def chebyshev_exp(n, scale=1.0, order="descending", seed=1, fn="exp"):
    """First-kind Chebyshev nodes of exp (or another of FUNCTIONS) on [-1, 1], the nodes
    multiplied by `scale`, with the slopes of the scaled function (Hermite)."""
    j = np.arange(n)
    t = np.cos((2 * j + 1) * np.pi / (2 * n))
    if order == "ascending":
        t = t[::-1].copy()
    elif order == "leja":
        t = leja(t)
    elif order == "shuffled":
        t = np.random.default_rng(seed).permutation(t)
    value, slope, mp_fn = FUNCTIONS[fn]
    s = mpf(scale)
    return Data(x=t * scale, y=value(t), q=queries(-scale, scale, seed),
                dy=slope(t) / scale, f=lambda v: mp_fn(mpf(v) / s))


def equispaced(n, fn="exp", seed=15):
    """n equally spaced nodes on [-1, 1] of one of FUNCTIONS, with its slopes."""
    x = np.linspace(-1.0, 1.0, n)
    value, slope, mp_fn = FUNCTIONS[fn]
    return Data(x=x, y=value(x), q=queries(-1.0, 1.0, seed), dy=slope(x), f=mp_fn)


def near_duplicate(n=12, delta=1e-10, seed=2):
    """Equally spaced nodes of exp on [-1, 1] with one more node `delta` beside one of them."""
    x = np.linspace(-1.0, 1.0, n)
    x = np.sort(np.append(x, x[3] + delta))
    return Data(x=x, y=np.exp(x), q=queries(-1.0, 1.0, seed), dy=np.exp(x), f=mp.exp)


def offset(x0, step, n, seed=3, fn=None):
    """n points x0 + step*k (rounded to the doubles there) of a smooth function of x - x0,
    which is exact in doubles (Sterbenz)."""
    x = x0 + step * np.arange(n)
    u = x - x0
    width = u[-1]
    y = np.sin(3.0 * u / width) + u / width if fn is None else fn(u / width)
    return Data(x=x, y=y, q=queries(x[0], x[-1], seed))


def offset_quadratic(x0, step, n, seed=4):
    """As offset(), with values from a parabola in x - x0: every piecewise method of degree
    two or more reproduces it, so different models share the same truth."""
    return offset(x0, step, n, seed, fn=lambda v: 1.0 + v - 0.75 * v * v)


def hermite_offset(x0, n, seed=14):
    """n equally spaced nodes on x0 + [0, 1] with the values and slopes of sin(3(x - x0))."""
    x = x0 + np.linspace(0.0, 1.0, n)
    u = x - x0
    return Data(x=x, y=np.sin(3.0 * u), q=queries(x[0], x[-1], seed), dy=3.0 * np.cos(3.0 * u))


def clustered(n=2000, power=4, seed=5):
    """Nodes (k/(n-1))^power: spacings from 1e-13 at 0 to 2e-3 at 1."""
    x = (np.arange(n) / (n - 1)) ** power
    return Data(x=x, y=np.sin(5.0 * x) + x, q=queries(0.0, 1.0, seed))


def scaled_linear(scale, n=200, seed=6):
    t = np.sort(np.random.default_rng(seed).uniform(-1.0, 1.0, n))
    return Data(x=t * scale, y=np.sin(3.0 * t), q=queries(t[0] * scale, t[-1] * scale, seed + 1))


def wide_knots(seed=7):
    """Knots 1 and 4e5 apart (a failing case of the property tests)."""
    x = np.array([-475706.0, 0.0, 1.0, 358954.0])
    return Data(x=x, y=np.array([0.0, 0.0, 229.0, 0.0]), q=queries(x[0], x[-1], seed))


def noisy(x, seed):
    rng = np.random.default_rng(seed)
    u = (x - x.min()) / (x.max() - x.min())
    return np.sin(4.0 * u) + 0.5 * u + 0.05 * rng.standard_normal(x.size)


def years(seed=8):
    x = np.arange(1950.0, 2026.0)
    return Data(x=x, y=noisy(x, seed), q=queries(1950.0, 2025.0, seed))


def band(a, b, m, seed=9):
    x = np.linspace(a, b, m)
    return Data(x=x, y=noisy(x, seed), q=queries(a, b, seed))


def smooth(a, b, n, seed=10, fn=np.sin):
    x = np.linspace(a, b, n)
    return Data(x=x, y=fn(x), q=queries(a, b, seed))


def jittered_grid(n=100, jitter=4e-11, seed=11):
    """A grid uniform only within the uniform-grid tolerance: k + jitter*(k mod 2)."""
    k = np.arange(n)
    x = k + jitter * (k % 2)
    return Data(x=x, y=np.sin(x / 5.0), q=queries(0.0, n - 1.0, seed))


def random_nodes(a, b, n, seed=12, fn=np.sin):
    x = np.random.default_rng(seed).uniform(a, b, n)
    return Data(x=x, y=fn(x), q=queries(x.min(), x.max(), seed + 1))


def function_on(a, b, fd, f, seed=13):
    """No nodes: the Chebyshev method samples the function at its own nodes."""
    return Data(x=np.empty(0), y=np.empty(0), q=queries(a, b, seed), f=f, fd=fd)


def many_pieces(d):
    """Integrals over 17 to 50 000 pieces from the left end, inside the first pieces, and
    across the middle: a running total must not leak the whole area's rounding into them."""
    x = d.x
    h = x[1] - x[0]
    return [(x[0], x[17]), (x[0], x[200]), (x[3] + h / 3, x[120] + h / 2), (x[0], x[50_000]),
            (x[25_000] + h / 4, x[75_000]), (x[0], x[-1]), (x[-201], x[-1])]


# ---------------------------------------------------------------------------------------
# Exact models in mpmath. Each model answers value and derivatives at a point (`at`) and
# the definite integral (`integral`), so that every quantity is judged against the model
# of the given doubles itself.


def mp_list(a):
    return [mpf(float(v)) for v in a]


def mp_solve(rows, rhs):
    """Gaussian elimination with partial pivoting on lists of mpf (faster than mp.matrix)."""
    a = [list(r) + [b] for r, b in zip(rows, rhs)]
    n = len(a)
    for k in range(n):
        p = max(range(k, n), key=lambda i: abs(a[i][k]))
        a[k], a[p] = a[p], a[k]
        pivot = a[k]
        for i in range(k + 1, n):
            row = a[i]
            m = row[k] / pivot[k]
            if m:
                for j in range(k + 1, n + 1):
                    row[j] -= m * pivot[j]
    w = [mpf(0)] * n
    for k in range(n - 1, -1, -1):
        s = a[k][n] - mp.fsum(a[k][j] * w[j] for j in range(k + 1, n))
        w[k] = s / a[k][k]
    return w


class Poly:
    """sum coef[j] * u^j with u = (x - centre) / scale: one polynomial, any derivative and
    its exact antiderivative."""

    def __init__(self, coef, centre=0, scale=1):
        self.coef, self.centre, self.scale = list(coef), mpf(centre), mpf(scale)

    def at(self, q, k=0):
        # Extra digits for the cancellation of a high degree's terms.
        with mp.workdps(mp.dps + len(self.coef)):
            u = (q - self.centre) / self.scale
            v = mpf(0)
            for j in range(len(self.coef) - 1, k - 1, -1):
                v = v * u + self.coef[j] * mp.ff(j, k)
            v /= self.scale ** k
        return +v

    def primitive(self, q):
        u = (q - self.centre) / self.scale
        v = mpf(0)
        for j in range(len(self.coef) - 1, -1, -1):
            v = v * u + self.coef[j] / (j + 1)
        return v * u * self.scale

    def integral(self, a, b):
        return self.primitive(b) - self.primitive(a)


def newton_to_poly(z, coef):
    """The Newton form sum coef[k] prod_(i<k) (x - z_i) as a Poly in the variable centred
    and scaled to the nodes' hull, where its coefficients stay moderate."""
    centre = (min(z) + max(z)) / 2
    scale = (max(z) - min(z)) / 2 or mpf(1)
    zu = [(v - centre) / scale for v in z]
    p = [coef[-1] * scale ** (len(coef) - 1)]
    for k in range(len(coef) - 2, -1, -1):
        # p <- p * (u - zu_k) + coef_k * scale^k
        shifted = [mpf(0)] + p
        for j in range(len(p)):
            shifted[j] -= zu[k] * p[j]
        shifted[0] += coef[k] * scale ** k
        p = shifted
    return Poly(p, centre, scale)


def divided_differences(z, fz, dz=None):
    """Newton coefficients over the nodes z (with dz, the slopes at repeated nodes)."""
    coef = list(fz)
    m = len(z)
    for order in range(1, m):
        for i in range(m - 1, order - 1, -1):
            if order == 1 and dz is not None and z[i] == z[i - 1]:
                coef[i] = dz[i]
            else:
                coef[i] = (coef[i] - coef[i - 1]) / (z[i] - z[i - order])
    return coef


def polynomial_model(d):
    """The polynomial through the data. Divided differences lose up to a factor 2^n to
    cancellation, so they run with n more digits than the truth needs."""
    with mp.workdps(mp.dps + 2 * d.x.size):
        z = mp_list(d.x)
        return newton_to_poly(z, divided_differences(z, mp_list(d.y)))


def hermite_model(d):
    """The polynomial matching values and slopes: divided differences over doubled nodes."""
    with mp.workdps(mp.dps + 4 * d.x.size):
        z = [v for v in mp_list(d.x) for _ in range(2)]
        fz = [v for v in mp_list(d.y) for _ in range(2)]
        dz = [v for v in mp_list(d.dy) for _ in range(2)]
        return newton_to_poly(z, divided_differences(z, fz, dz))


class Piecewise:
    """One Poly per interval [x_i, x_(i+1)] of sorted knots; a query takes the interval of
    x_i <= q < x_(i+1), the first below the knots and the last at and beyond the last knot
    (the rule of every piecewise method). Integrals sum whole pieces through running totals
    kept at the working precision, where their cancellation costs nothing."""

    def __init__(self, knots_d, pieces):
        self.knots_d = np.asarray(knots_d)
        self.knots = mp_list(knots_d)
        self.pieces = pieces
        totals = [mpf(0)]
        for i, p in enumerate(pieces):
            totals.append(totals[-1] + p.integral(self.knots[i], self.knots[i + 1]))
        self.totals = totals

    def piece(self, q):
        i = int(np.searchsorted(self.knots_d, float(q), side="right")) - 1
        return min(max(i, 0), len(self.pieces) - 1)

    def at(self, q, k=0):
        return self.pieces[self.piece(q)].at(q, k)

    def primitive(self, q):
        i = self.piece(q)
        return self.totals[i] + self.pieces[i].integral(self.knots[i], q)

    def integral(self, a, b):
        return self.primitive(b) - self.primitive(a)


def sorted_data(d):
    order = np.argsort(d.x, kind="stable")
    return d.x[order], d.y[order]


class Clamped:
    """The linear model: constant end values outside the data."""

    def __init__(self, inner, lo, hi):
        self.inner, self.lo, self.hi = inner, mpf(lo), mpf(hi)

    def clamp(self, q):
        return min(max(q, self.lo), self.hi)

    def at(self, q, k=0):
        if k and not self.lo <= q < self.hi:
            return mpf(0)
        return self.inner.at(self.clamp(q), k)

    def integral(self, a, b):
        def outside(q):
            return ((min(q, self.lo) - self.lo) * self.inner.at(self.lo)
                    + (max(q, self.hi) - self.hi) * self.inner.at(self.hi))
        return (self.inner.integral(self.clamp(a), self.clamp(b)) + outside(b) - outside(a))


def linear_model(d):
    xs, ys = sorted_data(d)
    x, y = mp_list(xs), mp_list(ys)
    pieces = [Poly([y[i], (y[i + 1] - y[i]) / (x[i + 1] - x[i])], x[i]) for i in range(len(x) - 1)]
    return Clamped(Piecewise(xs, pieces), x[0], x[-1])


def parabola(a, b, c, ya, yb, yc):
    """The parabola through three points, as a Poly about b."""
    d1 = (yb - ya) / (b - a)
    d2 = (yc - yb) / (c - b)
    second = (d2 - d1) / (c - a)
    # p(x) = yb + d1 (x - b) + second (x - b)(x - a), written in powers of (x - b).
    return Poly([yb, d1 + second * (b - a), second], b)


def quadratic_model(d):
    """The parabola of each triplet: points i-1, i, i+1 for the interval [x_i, x_(i+1)),
    the first and last triplets at the ends."""
    x, y = mp_list(d.x), mp_list(d.y)
    n = len(x)
    triplets = []
    for s in range(n - 2):
        xa, xb, xc = (float(v) for v in d.x[s:s + 3])
        # The method's own test, in its own double operations: |D| < 1e-12 makes the
        # triplet the line through its first two points.
        det = xa * xa * (xc - xb) + ((xc * xc * xb - xb * xb * xc) - (xc * xc - xb * xb) * xa)
        if abs(det) < 1e-12:
            triplets.append(Poly([y[s], (y[s + 1] - y[s]) / (x[s + 1] - x[s])], x[s]))
        else:
            triplets.append(parabola(*x[s:s + 3], *y[s:s + 3]))
    return Piecewise(d.x, [triplets[min(max(i - 1, 0), n - 3)] for i in range(n - 1)])


def spline_model(d):
    """The not-a-knot cubic spline (n >= 4) through the data: second derivatives M from the
    tridiagonal system after the two not-a-knot rows are eliminated."""
    with mp.workdps(max(mp.dps, 60)):
        x, y = mp_list(d.x), mp_list(d.y)
        n = len(x)
        h = [x[i + 1] - x[i] for i in range(n - 1)]
        delta = [(y[i + 1] - y[i]) / h[i] for i in range(n - 1)]
        # Unknowns M_1 .. M_(n-2); row r is the continuity of the first derivative at x_(r+1).
        sub, diag, sup, rhs = [], [], [], []
        for i in range(1, n - 1):
            sub.append(h[i - 1])
            diag.append(2 * (h[i - 1] + h[i]))
            sup.append(h[i])
            rhs.append(6 * (delta[i] - delta[i - 1]))
        # M_0 = M_1 (1 + h0/h1) - M_2 h0/h1 (third derivative continuous at x_1).
        r = h[0] / h[1]
        diag[0] += sub[0] * (1 + r)
        sup[0] -= sub[0] * r
        # M_(n-1) = M_(n-2) (1 + h_(n-2)/h_(n-3)) - M_(n-3) h_(n-2)/h_(n-3).
        r = h[n - 2] / h[n - 3]
        diag[-1] += sup[-1] * (1 + r)
        sub[-1] -= sup[-1] * r
        m = len(diag)
        for i in range(1, m):
            f = sub[i] / diag[i - 1]
            diag[i] -= f * sup[i - 1]
            rhs[i] -= f * rhs[i - 1]
        inner = [mpf(0)] * m
        inner[-1] = rhs[-1] / diag[-1]
        for i in range(m - 2, -1, -1):
            inner[i] = (rhs[i] - sup[i] * inner[i + 1]) / diag[i]
        r0 = h[0] / h[1]
        rn = h[n - 2] / h[n - 3]
        M = ([inner[0] * (1 + r0) - inner[1] * r0] + inner
             + [inner[-1] * (1 + rn) - inner[-2] * rn])
        # On [x_i, x_(i+1)] in powers of t = x - x_i: y_i + b t + M_i/2 t^2 + (M_(i+1) - M_i)/(6 h) t^3.
        pieces = [Poly([y[i], delta[i] - h[i] * (2 * M[i] + M[i + 1]) / 6, M[i] / 2,
                        (M[i + 1] - M[i]) / (6 * h[i])], x[i]) for i in range(n - 1)]
        return Piecewise(d.x, pieces)


def least_squares_model(d, degree):
    """The least-squares polynomial, solved in the variable centred and scaled to [-1, 1]
    (the same polynomial in exact arithmetic, a well-posed system in mpmath)."""
    with mp.workdps(max(mp.dps, 80)):
        x, y = mp_list(d.x), mp_list(d.y)
        c = (min(x) + max(x)) / 2
        s = (max(x) - min(x)) / 2
        u = [(v - c) / s for v in x]
        powers = [[ui ** k for k in range(2 * degree + 1)] for ui in u]
        gram = [[mp.fsum(p[j + k] for p in powers) for k in range(degree + 1)]
                for j in range(degree + 1)]
        rhs = [mp.fsum(p[j] * yi for p, yi in zip(powers, y)) for j in range(degree + 1)]
        return Poly(mp_solve(gram, rhs), c, s)


MP_KERNELS = {
    "gaussian": lambda r, e: mp.exp(-(e * r) ** 2),
    "multiquadric": lambda r, e: mp.sqrt((e * r) ** 2 + 1),
    "inverse_multiquadric": lambda r, e: 1 / mp.sqrt((e * r) ** 2 + 1),
    "thin_plate_spline": lambda r, e: r * r * mp.log(r) if r else mpf(0),
    "linear": lambda r, e: r,
}


class Smooth:
    """A function known only by its values: derivatives by mpmath's extrapolated finite
    differences at raised precision, integrals by quadrature split at the given kinks."""

    def __init__(self, f, kinks=()):
        self.f, self.kinks = f, sorted(kinks)
        self.derivatives = {}

    def at(self, q, k=0):
        if k == 0:
            return self.f(q)
        if q not in self.derivatives:
            # One set of evaluations serves every order at this point.
            self.derivatives[q] = list(mp.diffs(self.f, q, max(ORDERS)))
        return self.derivatives[q][k]

    def integral(self, a, b):
        lo, hi, sign = (a, b, 1) if a <= b else (b, a, -1)
        points = [lo] + [v for v in self.kinks if lo < v < hi] + [hi]
        return sign * mp.quad(self.f, points)


def rbf_model(d, kernel, epsilon):
    phi = MP_KERNELS[kernel]
    e = mpf(epsilon)
    x, y = mp_list(d.x), mp_list(d.y)
    n = len(x)
    a = [[mpf(0)] * n for _ in range(n)]
    for i in range(n):
        a[i][i] = phi(mpf(0), e)
        for k in range(i + 1, n):
            a[i][k] = a[k][i] = phi(abs(x[i] - x[k]), e)
    w = mp_solve(a, y)
    # Quadrature splits only where a kernel is not smooth at r = 0.
    kinks = x if kernel in ("linear", "thin_plate_spline") else ()
    return Smooth(lambda q: mp.fsum(wi * phi(abs(q - xi), e) for wi, xi in zip(w, x)), kinks)


def function_truth(d):
    return Smooth(d.f)


# ---------------------------------------------------------------------------------------
# Conditioning of the data: how much a rounding of the values alone can move the model


def lebesgue(d, **_):
    """max over the queries of sum |l_j(q)|: the polynomial model's own condition number."""
    if d.x.size > 1000:
        return ""
    mid, half = (d.x.max() + d.x.min()) / 2, (d.x.max() - d.x.min()) / 2
    t = (d.x - mid) / half     # the Lebesgue function does not change under x -> a x + b
    diff = t[:, None] - t[None, :]
    np.fill_diagonal(diff, 1.0)
    w = 1.0 / np.prod(2.0 * diff, axis=1)   # the factor 2 keeps 100s of nodes in range
    u = (d.q - mid) / half
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = w[None, :] / (u[:, None] - t[None, :])
        value = np.abs(terms).sum(axis=1) / np.abs(terms.sum(axis=1))
    value = value[np.isfinite(value)]
    return f"Lebesgue constant {value.max():.2g}" if value.size else ""


def kernel_condition(d, kernel, epsilon):
    r = np.abs(d.x[:, None] - d.x[None, :])
    with np.errstate(all="ignore"):
        a = {"gaussian": lambda: np.exp(-(epsilon * r) ** 2),
             "multiquadric": lambda: np.sqrt((epsilon * r) ** 2 + 1),
             "inverse_multiquadric": lambda: 1 / np.sqrt((epsilon * r) ** 2 + 1),
             "thin_plate_spline": lambda: np.where(r > 0, r * r * np.log(np.where(r > 0, r, 1)), 0),
             "linear": lambda: r}[kernel]()
    c = np.linalg.cond(a)
    # Beyond 1/eps a double computation of the condition number means nothing.
    return "cond(A) > 1e16" if not c < 1e16 else f"cond(A) {c:.1g}"


# ---------------------------------------------------------------------------------------
# Methods: ours, the exact model and the peer


@dataclass
class Peer:
    name: str
    value: Callable                          # queries -> values
    derivative: Optional[Callable] = None    # (queries, order) -> values, where the peer has it
    integral: Optional[Callable] = None      # (a, b) -> float, where the peer has it


def fitted(obj, *arrays):
    obj.fit(*arrays)
    return obj


def lagrange(d, build="fit"):
    obj = pelumbra.LagrangeInterpolator()
    if build == "fit":
        obj.fit(d.x, d.y)
    elif build == "add_point":
        obj.fit(d.x[:2], d.y[:2])
        for xv, yv in zip(d.x[2:], d.y[2:]):
            obj.add_point(float(xv), float(yv))
    elif build == "update_y":
        obj.fit(d.x, np.zeros_like(d.y))
        obj.update_y(d.y)
    return obj


def chebyshev(d, n, a=-1.0, b=1.0, clenshaw=True):
    obj = pelumbra.ChebyshevInterpolator(n, a, b, clenshaw)
    obj.fit_function(lambda v: float(d.fd(v)))
    return obj


def gauss_integral(fn, degree):
    """Gauss-Legendre with enough nodes to integrate a polynomial of the degree exactly:
    the peer's own model integrated as well as doubles allow."""
    return lambda a, b: scipy.integrate.fixed_quad(fn, a, b, n=degree // 2 + 1)[0]


def polynomial_peer(name, p, degree):
    return Peer(name, p, lambda q, k: p.derivative(q, k), gauss_integral(p, degree))


def chebyshev_peer(d, n, a=-1.0, b=1.0, clenshaw=True):
    if n <= 2000:
        p, name = Chebyshev.interpolate(d.fd, n - 1, domain=[a, b]), "Chebyshev.interpolate"
    else:
        # numpy builds an n-by-n Vandermonde matrix (800 MB at 10 000): take the same
        # coefficients from a type-II DCT of the samples at the same nodes.
        mid, half = (a + b) / 2, (b - a) / 2
        t = np.cos((2 * np.arange(n) + 1) * np.pi / (2 * n))
        c = scipy.fft.dct(d.fd(mid + half * t), type=2) / n
        c[0] /= 2
        p, name = Chebyshev(c, domain=[a, b]), "scipy.fft.dct + Chebyshev"
    return Peer(name, p, lambda q, k: p.deriv(k)(q), lambda lo, hi: p.integ()(hi) - p.integ()(lo))


def spline_peer(name, s, top_order):
    """A SciPy PPoly or BSpline: derivatives up to its degree, exact integrals."""
    return Peer(name, s, lambda q, k: s.derivative(k)(q) if k <= top_order else None,
                lambda a, b: s.integrate(a, b))


def krogh_hermite(d):
    return KroghInterpolator(np.repeat(d.x, 2), np.column_stack([d.y, d.dy]).ravel())


def rbf_peer(d, kernel, epsilon):
    p = RBFInterpolator(d.x[:, None], d.y, kernel=kernel, epsilon=epsilon, degree=-1)
    return Peer(f"RBFInterpolator({kernel}, degree=-1)", lambda q: p(q[:, None]))


def least_squares_peer(d, degree):
    p = Polynomial.fit(d.x, d.y, degree)
    return Peer("Polynomial.fit", p, lambda q, k: p.deriv(k)(q), lambda a, b: p.integ()(b) - p.integ()(a))


@dataclass(frozen=True)
class Method:
    name: str
    ours: Callable[..., Any]                 # (data, **opts) -> fitted pelumbra object
    model: Optional[Callable[..., Any]]      # (data, **opts) -> exact model (at, integral)
    peer: Callable[..., Peer]                # (data, **opts) -> the peer
    condition: Optional[Callable[..., str]] = None   # (data, **opts) -> a note


METHODS = {
    "linear": Method(
        "LinearInterpolator",
        lambda d: fitted(pelumbra.LinearInterpolator(), d.x, d.y),
        linear_model,
        lambda d: spline_peer("numpy.interp; make_interp_spline(k=1)",
                              make_interp_spline(*sorted_data(d), k=1), 1)),
    "newton": Method(
        "NewtonInterpolator",
        lambda d: fitted(pelumbra.NewtonInterpolator(), d.x, d.y),
        polynomial_model,
        lambda d: polynomial_peer("KroghInterpolator", KroghInterpolator(d.x, d.y), d.x.size - 1),
        lebesgue),
    "lagrange": Method(
        "LagrangeInterpolator", lagrange,
        lambda d, build="fit": polynomial_model(d),
        lambda d, build="fit": polynomial_peer("BarycentricInterpolator",
                                               BarycentricInterpolator(d.x, d.y), d.x.size - 1),
        lebesgue),
    "hermite": Method(
        "HermiteInterpolator",
        lambda d: fitted(pelumbra.HermiteInterpolator(), d.x, d.y, d.dy),
        hermite_model,
        lambda d: polynomial_peer("KroghInterpolator (repeated nodes)", krogh_hermite(d),
                                  2 * d.x.size - 1)),
    "quadratic": Method(
        "QuadraticInterpolator",
        lambda d: fitted(pelumbra.QuadraticInterpolator(), d.x, d.y),
        quadratic_model,
        lambda d: spline_peer("make_interp_spline(k=2)", make_interp_spline(d.x, d.y, k=2), 2)),
    "cubic_spline": Method(
        "CubicSplineInterpolator",
        lambda d: fitted(pelumbra.CubicSplineInterpolator(), d.x, d.y),
        spline_model,
        lambda d: spline_peer("CubicSpline", CubicSpline(d.x, d.y), 3)),
    "chebyshev": Method("ChebyshevInterpolator", chebyshev, None, chebyshev_peer),
    "least_squares": Method(
        "LeastSquaresInterpolator",
        lambda d, degree: fitted(pelumbra.LeastSquaresInterpolator(degree), d.x, d.y),
        least_squares_model,
        least_squares_peer),
    "rbf": Method(
        "RBFInterpolator",
        lambda d, kernel, epsilon: fitted(pelumbra.RBFInterpolator(kernel, epsilon), d.x, d.y),
        rbf_model,
        rbf_peer,
        kernel_condition),
}


# ---------------------------------------------------------------------------------------
# The cases


@dataclass(frozen=True)
class Case:
    method: str                  # key of METHODS
    family: str                  # data family, as printed
    data: Callable[[], Data]
    opts: dict = field(default_factory=dict)
    truth: str = "model"         # "model" or "function"
    peer: bool = True            # False where the peer's model is not comparable
    note: str = ""
    digits: int = DIGITS         # of the truth; more where the data are ill-conditioned
    calculus: bool = True        # derivatives and integrals measured too
    intervals: Optional[Callable[[Data], list]] = None            # integration limits
    derivative_queries: Optional[Callable[[Data], np.ndarray]] = None


def scaled_exp_cases(method, n):
    """Chebyshev nodes of exp scaled far from 1 each way, integrated over [-s/2, s/2]."""
    return [Case(method, f"{n} Chebyshev nodes of exp ×{s:g}".replace("e+", "e"), lambda s=s: chebyshev_exp(n, s),
                 intervals=lambda d, s=s: [(-s / 2, s / 2)])
            for s in (1e30, 1e-30, 1e300, 1e-300)]


EXP = (np.exp, mp.exp)
SIN_1E9 = (lambda v: np.sin(v - 1e9), lambda v: mp.sin(v - 1000000000))

CASES = [
    # Linear: exact model everywhere; numpy.interp is the same formula.
    Case("linear", "offset 1e9 + 1e-3·k, 2000 points", lambda: offset(1e9, 1e-3, 2000)),
    Case("linear", "clustered (k/n)^4, 2000 points", lambda: clustered()),
    Case("linear", "near-duplicate node (+1e-10)", lambda: near_duplicate()),
    Case("linear", "200 random nodes scaled 1e300", lambda: scaled_linear(1e300)),
    Case("linear", "10^5 knots of exp(5x) on [0, 1], integrals over 17 to 50 000 pieces",
         lambda: smooth(0.0, 1.0, 100_000, fn=lambda v: np.exp(5.0 * v)), intervals=many_pieces),

    # Newton: the polynomial through the data, its Newton form in the given order.
    Case("newton", "30 Chebyshev nodes of exp, ascending", lambda: chebyshev_exp(30, order="ascending")),
    Case("newton", "60 Chebyshev nodes of exp, ascending", lambda: chebyshev_exp(60, order="ascending")),
    Case("newton", "100 Chebyshev nodes of exp, ascending", lambda: chebyshev_exp(100, order="ascending")),
    Case("newton", "100 Chebyshev nodes of exp, Leja order", lambda: chebyshev_exp(100, order="leja"),
         note="same nodes, an order chosen for the Newton form"),
    Case("newton", "1000 Chebyshev nodes of exp, ascending", lambda: chebyshev_exp(1000, order="ascending"),
         truth="function"),
    Case("newton", "40 Chebyshev nodes ×1e300", lambda: chebyshev_exp(40, 1e300)),
    Case("newton", "40 Chebyshev nodes ×1e-300", lambda: chebyshev_exp(40, 1e-300)),
    Case("newton", "near-duplicate node (+1e-10)", lambda: near_duplicate()),

    *scaled_exp_cases("newton", 20),

    # Lagrange: the same polynomials in barycentric form.
    Case("lagrange", "1000 Chebyshev nodes of exp", lambda: chebyshev_exp(1000), truth="function"),
    Case("lagrange", "10 000 Chebyshev nodes of exp", lambda: chebyshev_exp(10000), truth="function"),
    Case("lagrange", "1000 Chebyshev nodes, built by add_point", lambda: chebyshev_exp(1000),
         {"build": "add_point"}, truth="function", note="peer: one fit"),
    Case("lagrange", "1000 Chebyshev nodes, values by update_y", lambda: chebyshev_exp(1000),
         {"build": "update_y"}, truth="function", note="peer: one fit"),
    Case("lagrange", "40 Chebyshev nodes ×1e30", lambda: chebyshev_exp(40, 1e30)),
    Case("lagrange", "40 Chebyshev nodes ×1e-30", lambda: chebyshev_exp(40, 1e-30)),
    Case("lagrange", "40 Chebyshev nodes ×1e300", lambda: chebyshev_exp(40, 1e300)),
    Case("lagrange", "40 Chebyshev nodes ×1e-300", lambda: chebyshev_exp(40, 1e-300)),
    Case("lagrange", "near-duplicate node (+1e-10)", lambda: near_duplicate()),

    Case("lagrange", "10 equispaced nodes of exp, calculus outside the nodes", lambda: equispaced(10),
         intervals=lambda d: [(3.0, 7.0), (-7.0, -3.0), (-5.0, 5.0), (1.5, 2.5)],
         derivative_queries=lambda d: np.linspace(1.5, 7.0, 12)),

    # Hermite: the polynomial of degree 2n - 1 matching values and slopes.
    Case("hermite", "10 Chebyshev nodes of exp", lambda: chebyshev_exp(10)),
    Case("hermite", "30 Chebyshev nodes of exp, ascending", lambda: chebyshev_exp(30, order="ascending")),
    Case("hermite", "8 nodes on 1e6 + [0, 1]", lambda: hermite_offset(1e6, 8)),
    Case("hermite", "near-duplicate node (+1e-10)", lambda: near_duplicate(),
         note="the model itself reaches 3e15 (values and slopes disagree at 1e-10): read relative"),

    *scaled_exp_cases("hermite", 12),
    Case("hermite", "50 Chebyshev nodes of sin(4x), shuffled", lambda: chebyshev_exp(50, order="shuffled", fn="sin(4x)")),
    Case("hermite", "10 equispaced nodes of sin(4x)", lambda: equispaced(10, fn="sin(4x)")),

    # Quadratic: the parabola of each triplet. make_interp_spline(k=2) is another model;
    # on values of a parabola both reproduce the same function, elsewhere it is not compared.
    Case("quadratic", "offset 1e9 + 1e-3·k, parabola values", lambda: offset_quadratic(1e9, 1e-3, 2000),
         note="both models reproduce a parabola"),
    Case("quadratic", "offset 1e9 + 1e-3·k, sine values", lambda: offset(1e9, 1e-3, 2000), peer=False),
    Case("quadratic", "years 1950..2025, parabola values", lambda: offset_quadratic(1950.0, 1.0, 76),
         note="both models reproduce a parabola"),
    Case("quadratic", "clustered (k/n)^4, 2000 points", lambda: clustered(), peer=False,
         note="triplets with |D| < 1e-12 are lines by design (in the model too)"),
    Case("quadratic", "uniform [0, 1], 2000 points, sine", lambda: smooth(0.0, 1.0, 2000), peer=False),
    Case("quadratic", "10^5 knots of exp(5x) on [0, 1], integrals over 17 to 50 000 pieces",
         lambda: smooth(0.0, 1.0, 100_000, fn=lambda v: np.exp(5.0 * v)), intervals=many_pieces, peer=False,
         note="every triplet is a line by the |D| < 1e-12 rule"),

    # Cubic spline: not-a-knot, the same model as SciPy's CubicSpline.
    Case("cubic_spline", "uniform [0, 10], 1000 points, sine", lambda: smooth(0.0, 10.0, 1000)),
    Case("cubic_spline", "offset 1e9 + 1e-3·k, 2000 points", lambda: offset(1e9, 1e-3, 2000)),
    Case("cubic_spline", "clustered (k/n)^4, 2000 points", lambda: clustered()),
    Case("cubic_spline", "knots 1 and 4e5 apart", lambda: wide_knots()),
    Case("cubic_spline", "near-duplicate node (+1e-10)", lambda: near_duplicate()),

    Case("cubic_spline", "10^5 knots of exp(5x) on [0, 1], integrals over 17 to 50 000 pieces",
         lambda: smooth(0.0, 1.0, 100_000, fn=lambda v: np.exp(5.0 * v)), intervals=many_pieces),

    # Chebyshev: the series approximates the function it samples.
    Case("chebyshev", "n = 16, exp, Clenshaw", lambda: function_on(-1, 1, *EXP), {"n": 16}, "function",
         note="the series itself is within 1e-17 of exp from n = 16 on"),
    Case("chebyshev", "n = 100, exp, Clenshaw", lambda: function_on(-1, 1, *EXP), {"n": 100}, "function"),
    Case("chebyshev", "n = 1000, exp, Clenshaw", lambda: function_on(-1, 1, *EXP), {"n": 1000}, "function"),
    Case("chebyshev", "n = 10 000, exp, Clenshaw", lambda: function_on(-1, 1, *EXP), {"n": 10000}, "function"),
    Case("chebyshev", "n = 100, exp, Direct", lambda: function_on(-1, 1, *EXP),
         {"n": 100, "clenshaw": False}, "function"),
    Case("chebyshev", "n = 1000, exp, Direct", lambda: function_on(-1, 1, *EXP),
         {"n": 1000, "clenshaw": False}, "function"),
    Case("chebyshev", "n = 50 on [1e9, 1e9 + 1], sin(x - 1e9)", lambda: function_on(1e9, 1e9 + 1, *SIN_1E9),
         {"n": 50, "a": 1e9, "b": 1e9 + 1}, "function",
         note="the nodes themselves round to 1.2e-7 there"),

    # Least squares: the least-squares polynomial of the data.
    Case("least_squares", "years 1950..2025, degree 3", lambda: years(), {"degree": 3}),
    Case("least_squares", "years 1950..2025, degree 4", lambda: years(), {"degree": 4}),
    Case("least_squares", "years 1950..2025, degree 5", lambda: years(), {"degree": 5}),
    Case("least_squares", "[1000, 1001], 2000 points, degree 2", lambda: band(1000.0, 1001.0, 2000), {"degree": 2}),
    Case("least_squares", "1e6 + [0, 10], 200 points, degree 3", lambda: band(1e6, 1e6 + 10.0, 200), {"degree": 3}),
    Case("least_squares", "[-1, 1], 200 points, degree 5", lambda: band(-1.0, 1.0, 200), {"degree": 5}),
    Case("least_squares", "[0, 1], 200 points, degree 10", lambda: band(0.0, 1.0, 200), {"degree": 10},
         note="normal equations at high degree"),
    Case("least_squares", "[0, 1], 200 points, degree 15", lambda: band(0.0, 1.0, 200), {"degree": 15},
         note="normal equations at high degree"),

    Case("least_squares", "[9, 11], 200 points, degree 5", lambda: band(9.0, 11.0, 200), {"degree": 5}),
    Case("least_squares", "[10, 12], 200 points, degree 5", lambda: band(10.0, 12.0, 200), {"degree": 5}),
    Case("least_squares", "[0, 1], 200 points, degree 6", lambda: band(0.0, 1.0, 200), {"degree": 6}),
    Case("least_squares", "[0, 0.01], 200 points, degree 3", lambda: band(0.0, 0.01, 200), {"degree": 3}),
    Case("least_squares", "[0, 1e-30], 200 points, degree 4", lambda: band(0.0, 1e-30, 200), {"degree": 4}),
    Case("least_squares", "[-1e300, 1e300], 200 points, degree 4", lambda: band(-1e300, 1e300, 200),
         {"degree": 4}),

    # RBF: the interpolant s(x) = sum w_i phi(|x - x_i|) of the data.
    Case("rbf", "gaussian ε = 1, 41 points on [0, 10] (ε·h = 0.25)", lambda: smooth(0.0, 10.0, 41),
         {"kernel": "gaussian", "epsilon": 1.0}),
    Case("rbf", "gaussian ε = 10, 21 points on [0, 1] (ε·h = 0.5)", lambda: smooth(0.0, 1.0, 21),
         {"kernel": "gaussian", "epsilon": 10.0}),
    Case("rbf", "gaussian ε = 3, 21 points on [0, 1] (ε·h = 0.15)", lambda: smooth(0.0, 1.0, 21),
         {"kernel": "gaussian", "epsilon": 3.0},
         digits=100),
    Case("rbf", "gaussian ε = 1, 21 points on [0, 1] (ε·h = 0.05)", lambda: smooth(0.0, 1.0, 21),
         {"kernel": "gaussian", "epsilon": 1.0},
         digits=150),
    Case("rbf", "gaussian ε = 0.5, grid k + 4e-11·(k mod 2), k < 100", lambda: jittered_grid(),
         {"kernel": "gaussian", "epsilon": 0.5}),
    Case("rbf", "gaussian ε = 20, 30 points on 1e9 + [0, 1]", lambda: offset(1e9, 1.0 / 29.0, 30),
         {"kernel": "gaussian", "epsilon": 20.0}),
    Case("rbf", "multiquadric ε = 10, 30 points on [0, 3]", lambda: smooth(0.0, 3.0, 30),
         {"kernel": "multiquadric", "epsilon": 10.0}),
    Case("rbf", "multiquadric ε = 1, 30 random points on [0, 3]", lambda: random_nodes(0.0, 3.0, 30),
         {"kernel": "multiquadric", "epsilon": 1.0}, digits=80),
    Case("rbf", "inverse multiquadric ε = 2, 30 random points on [0, 3]", lambda: random_nodes(0.0, 3.0, 30),
         {"kernel": "inverse_multiquadric", "epsilon": 2.0}, digits=80),
    Case("rbf", "thin plate spline, 30 random points on [0, 3]", lambda: random_nodes(0.0, 3.0, 30),
         {"kernel": "thin_plate_spline", "epsilon": 1.0}),
    Case("rbf", "linear, 30 random points on [0, 3]", lambda: random_nodes(0.0, 3.0, 30),
         {"kernel": "linear", "epsilon": 1.0}),
]


# ---------------------------------------------------------------------------------------
# Measuring


SMALLEST = mpf(2) ** -1074
LARGEST = mpf(sys.float_info.max)


def rel_error(values, truth, scale=None):
    """Largest error over the largest |truth| (the absolute error where every truth is 0).
    A truth whose size no double has (a third derivative of 1e-900) is reported as such:
    no method can return it."""
    if scale is None:
        scale = max(abs(t) for t in truth)
    if scale and scale < SMALLEST:
        return "underflows"
    if scale > LARGEST:
        return "overflows"
    v = np.asarray(values, dtype=float)
    if np.isnan(v).any():
        return math.nan
    if np.isinf(v).any():
        return math.inf
    err = max(abs(mpf(float(a)) - t) for a, t in zip(v, truth))
    return float(err / scale) if scale else float(err)


def worst_interval_error(values, truth, sizes):
    """Each integral relative to the integral of |model| over its own interval (its
    condition), so that a long range cannot hide a short one's error and an integral that
    cancels to nearly 0 is not read as a total loss."""
    worst = 0.0
    for a, t, size in zip(values, truth, sizes):
        e = rel_error([a], [t], max(abs(t), size))
        if isinstance(e, str):
            return e
        if not e <= worst:
            worst = e
    return worst


def absolute_size(model, a, b, inside):
    """(b - a) times the largest |model| seen at the ends, the middle and the value
    queries inside: the size of the integral of |model| where it does not vary wildly."""
    lo, hi = min(a, b), max(a, b)
    points = [lo, hi, (lo + hi) / 2] + [v for v in inside if lo < v < hi]
    return abs(mpf(b) - mpf(a)) * max(abs(model.at(mpf(float(v)))) for v in points)


def attempt(fn):
    """A result or the failure's text: failures are results too."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return fn()
    except (ValueError, ArithmeticError, np.linalg.LinAlgError) as exc:
        return f"error: {exc}"


def default_intervals(d):
    """The whole range and random sub-intervals of it."""
    lo, hi = float(d.q[0]), float(d.q[1])
    ends = np.sort(np.random.default_rng(20).uniform(lo, hi, (8, 2)), axis=1)
    return [(lo, hi)] + [tuple(map(float, e)) for e in ends]


def peer_derivative(peer, q, k):
    if peer.derivative is None:
        return None
    return peer.derivative(q, k)


def run(case):
    method = METHODS[case.method]
    d = case.data()
    dq = case.derivative_queries(d) if case.derivative_queries else d.q[2:2 + CALCULUS_QUERIES]
    intervals = case.intervals(d) if case.intervals else default_intervals(d)
    start = time.perf_counter()
    with mp.workdps(case.digits):
        model = function_truth(d) if case.truth == "function" else method.model(d, **case.opts)
        truth = {"value": [model.at(mpf(float(v))) for v in d.q]}
        if case.calculus:
            for k in ORDERS:
                truth[k] = [model.at(mpf(float(v)), k) for v in dq]
            truth["integral"] = [model.integral(mpf(a), mpf(b)) for a, b in intervals]
            sizes = [absolute_size(model, a, b, d.q[2:]) for a, b in intervals]
    truth_seconds = time.perf_counter() - start

    ours = {}
    obj = attempt(lambda: method.ours(d, **case.opts))
    if isinstance(obj, str):
        ours = {key: obj for key in ["batch", "single", *truth]}
    else:
        ours["batch"] = attempt(lambda: rel_error(obj(d.q), truth["value"]))
        ours["single"] = attempt(lambda: rel_error([obj(float(v)) for v in d.q], truth["value"]))
        if case.calculus:
            for k in ORDERS:
                ours[k] = attempt(lambda: rel_error(obj.derivative(dq, k), truth[k]))
            ours["integral"] = attempt(lambda: worst_interval_error(
                [obj.integrate(a, b) for a, b in intervals], truth["integral"], sizes))

    peer_name, theirs = "", {}
    if case.peer:
        built = attempt(lambda: method.peer(d, **case.opts))
        if isinstance(built, str):
            theirs = {key: built for key in truth}
        else:
            peer_name = built.name
            theirs["value"] = attempt(lambda: rel_error(built.value(d.q), truth["value"]))
            if case.calculus:
                for k in ORDERS:
                    got = attempt(lambda: peer_derivative(built, dq, k))
                    theirs[k] = got if got is None or isinstance(got, str) else rel_error(got, truth[k])
                if built.integral is not None:
                    theirs["integral"] = attempt(lambda: worst_interval_error(
                        [built.integral(a, b) for a, b in intervals], truth["integral"], sizes))
    notes = [case.note] if case.note else []
    if method.condition:
        notes.append(method.condition(d, **case.opts))
    return {
        "method": method.name,
        "family": case.family,
        "truth": case.truth,
        "ours_batch": ours["batch"],
        "ours_single": ours["single"],
        "peer": peer_name,
        "peer_error": theirs.get("value"),
        **{f"ours_d{k}": ours.get(k) for k in ORDERS},
        **{f"peer_d{k}": theirs.get(k) for k in ORDERS},
        "ours_integral": ours.get("integral"),
        "peer_integral": theirs.get("integral"),
        "note": "; ".join(n for n in notes if n),
        "truth_seconds": round(truth_seconds, 2),
    }


def plain(v):
    """JSON has no NaN or infinity: they are written as the table writes them."""
    return text(v) if isinstance(v, float) and not math.isfinite(v) else v


def cell(v):
    return str(v).replace("|", "\\|")


def text(v):
    if v is None:
        return "n/a"
    if isinstance(v, str):
        return cell(v)
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf"
    if v == 0.0:
        return "0"
    return f"{v:.1e}"


def pair(ours, peer):
    """'ours (peer)'; empty where the row measures no calculus. A refused fit's message
    stands once, in the value columns."""
    if ours is None and peer is None:
        return ""
    short = lambda v: "refused" if isinstance(v, str) and v.startswith("error:") else text(v)
    return f"{short(ours)} ({short(peer)})"


def markdown(rows):
    head = ["method", "data family", "truth", "value: batch", "single", "peer", "d/dx", "d²/dx²",
            "d³/dx³", "∫", "note"]
    lines = ["| " + " | ".join(map(cell, head)) + " |", "|" + "---|" * len(head)]
    for r in rows:
        lines.append("| " + " | ".join([
            r["method"], cell(r["family"]), r["truth"], text(r["ours_batch"]), text(r["ours_single"]),
            f"{r['peer'] or 'n/a'}: {text(r['peer_error'])}",
            *(pair(r[f"ours_d{k}"], r[f"peer_d{k}"]) for k in ORDERS),
            pair(r["ours_integral"], r["peer_integral"]), cell(r["note"])]) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", metavar="FILE", help="also save the rows as JSON")
    parser.add_argument("--only", metavar="TEXT", help="run the rows whose method or family contains TEXT")
    args = parser.parse_args()
    mp.dps = DIGITS

    cases = [c for c in CASES if not args.only
             or args.only.lower() in (METHODS[c.method].name + " " + c.family).lower()]
    start = time.perf_counter()
    rows = []
    for case in cases:
        rows.append(run(case))
        print(f"{rows[-1]['method']}: {case.family} ({rows[-1]['truth_seconds']} s)",
              file=sys.stderr, flush=True)
    seconds = time.perf_counter() - start

    print(markdown(rows))
    print()
    print(f"pelumbra from {pelumbra.__file__}; "
          f"NumPy {np.__version__}, SciPy {scipy.__version__}, mpmath {mpmath.__version__}; "
          f"{len(rows)} rows, {QUERIES} value queries, {CALCULUS_QUERIES} derivative queries "
          f"each, {seconds:.0f} s.")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"rows": [{k: plain(v) for k, v in r.items()} for r in rows],
                       "seconds": round(seconds, 1), "queries": QUERIES,
                       "calculus_queries": CALCULUS_QUERIES, "module": pelumbra.__file__,
                       "numpy": np.__version__, "scipy": scipy.__version__,
                       "mpmath": mpmath.__version__}, out, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
