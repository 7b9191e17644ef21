"""Exact rational arithmetic on a Newton form p(t) = c0 + (t - z0)(c1 + (t - z1)(c2 + ...)),
taken from the fitted model's own double nodes and coefficients: the oracle for the
derivatives and integrals of the Newton and Hermite interpolators, with the size of the
terms that scales a tolerance to the data's conditioning."""
from fractions import Fraction
import math

EPS = 2.0**-52


def derivative(nodes, coefficients, t, order, absolute=False):
    """p^(order)(t) exactly, by Taylor coefficients at t. With absolute=True, the same sum
    over absolute values: the bound that rounding errors of the nested scheme scale with."""
    t = Fraction(t)
    lift = abs if absolute else (lambda v: v)
    m = len(coefficients)
    d = [Fraction(0)] * m
    d[0] = lift(Fraction(coefficients[-1]))
    for i in range(m - 2, -1, -1):
        s = lift(t - Fraction(nodes[i]))
        for j in range(m - 1, 0, -1):
            d[j] = d[j] * s + d[j - 1]
        d[0] = d[0] * s + lift(Fraction(coefficients[i]))
    return d[order] * math.factorial(order) if order < m else Fraction(0)


def monomials(nodes, coefficients):
    """The power-basis coefficients a0, a1, ... of the form, exactly."""
    a = [Fraction(coefficients[-1])]
    for i in range(len(coefficients) - 2, -1, -1):
        z = Fraction(nodes[i])
        shifted = [Fraction(0)] + a
        for j, value in enumerate(a):
            shifted[j] -= z * value
        shifted[0] += Fraction(coefficients[i])
        a = shifted
    return a


def integral(nodes, coefficients, a, b):
    """The integral of the form from a to b, exactly."""
    power = monomials(nodes, coefficients)
    a, b = Fraction(a), Fraction(b)
    return sum(c * (b ** (j + 1) - a ** (j + 1)) / (j + 1) for j, c in enumerate(power))


def integral_tolerance(nodes, coefficients, a, b, points=64):
    """A few units of rounding of a quadrature of the nested form over [a, b]: the width
    times the largest absolute-value bound of the form on the interval, times its length."""
    lo, hi = min(a, b), max(a, b)
    grid = [lo + (hi - lo) * i / (points - 1) for i in range(points)]
    bound = max(float(derivative(nodes, coefficients, t, 0, absolute=True)) for t in grid)
    return 8 * len(coefficients) * EPS * (hi - lo) * max(bound, 1e-300)
