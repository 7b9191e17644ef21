"""Batches give single evaluation's bits, NaNs included: a NaN among the data or among the
queries comes out of a NumPy batch and of a list batch with the sign and payload a single
call gives it, for every class and over batch sizes and orders that reach every batch path
(sorted walks, grid indexing, searches, vector groups and their partial tails)."""
import struct

import numpy as np
import pytest

import pelumbra

QUIET = 0x7FF8000000000000
# NaNs a caller can hand in: the usual one, a negative one, and two with payloads.
NANS = [struct.unpack("<d", struct.pack("<Q", bits))[0]
        for bits in (QUIET, 0xFFF8000000000000, 0x7FF8000000000ABC, 0xFFF800000000DEF0)]
SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33, 64, 65, 257, 1100]


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def linspace_nodes(n, lo, hi):
    return np.linspace(lo, hi, n)


def jittered_nodes(n, lo, hi):
    rng = np.random.default_rng(n)
    x = np.linspace(lo, hi, n)
    return np.sort(x + rng.uniform(-0.3, 0.3, n) * (hi - lo) / n)


def plain(cls):
    def make(x, y):
        interp = cls()
        interp.fit(list(x), list(y))
        return interp
    return make


def hermite(x, y):
    interp = pelumbra.HermiteInterpolator()
    interp.fit(list(x), list(y), [float(np.cos(v)) for v in x])
    return interp


def least_squares(x, y):
    interp = pelumbra.LeastSquaresInterpolator(3)
    interp.fit(list(x), list(y))
    return interp


def rbf(kernel, epsilon):
    def make(x, y):
        interp = pelumbra.RBFInterpolator(kernel, epsilon)
        interp.fit(list(x), list(y))
        return interp
    return make


def chebyshev(method_clenshaw):
    def make(x, y):
        interp = pelumbra.ChebyshevInterpolator(len(x), 0.0, 10.0, method_clenshaw)
        interp.fit(list(y))
        return interp
    return make


# name, factory, node count, node layout (None: the class picks its own nodes), query range.
# The ranges reach beyond the nodes wherever the class evaluates there.
CLASSES = [
    ("linear-uniform", plain(pelumbra.LinearInterpolator), 40, linspace_nodes, (-1.0, 11.0)),
    ("linear-jittered", plain(pelumbra.LinearInterpolator), 40, jittered_nodes, (-1.0, 11.0)),
    ("quadratic-uniform", plain(pelumbra.QuadraticInterpolator), 40, linspace_nodes, (-1.0, 11.0)),
    ("quadratic-jittered", plain(pelumbra.QuadraticInterpolator), 40, jittered_nodes, (-1.0, 11.0)),
    ("cubic-spline-uniform", plain(pelumbra.CubicSplineInterpolator), 40, linspace_nodes, (-1.0, 11.0)),
    ("cubic-spline-jittered", plain(pelumbra.CubicSplineInterpolator), 40, jittered_nodes, (-1.0, 11.0)),
    ("newton", plain(pelumbra.NewtonInterpolator), 12, jittered_nodes, (-1.0, 11.0)),
    ("lagrange", plain(pelumbra.LagrangeInterpolator), 12, jittered_nodes, (-1.0, 11.0)),
    ("hermite", hermite, 8, jittered_nodes, (-1.0, 11.0)),
    ("least-squares", least_squares, 30, jittered_nodes, (-1.0, 11.0)),
    ("chebyshev-clenshaw", chebyshev(True), 24, None, (0.0, 10.0)),
    ("chebyshev-direct", chebyshev(False), 24, None, (0.0, 10.0)),
    ("rbf-gaussian-grid", rbf("gaussian", 2.0), 40, lambda n, lo, hi: np.arange(n) * 0.25, (-1.0, 11.0)),
    ("rbf-gaussian-blocks", rbf("gaussian", 15.0), 300, jittered_nodes, (-1.0, 11.0)),
    ("rbf-multiquadric", rbf("multiquadric", 0.8), 30, jittered_nodes, (-1.0, 11.0)),
    ("rbf-inverse-multiquadric", rbf("inverse_multiquadric", 0.8), 30, jittered_nodes, (-1.0, 11.0)),
    ("rbf-thin-plate-spline", rbf("thin_plate_spline", 1.0), 30, jittered_nodes, (-1.0, 11.0)),
    ("rbf-linear", rbf("linear", 1.0), 30, jittered_nodes, (-1.0, 11.0)),
]


def build(layout, n, y_nan):
    name, make, count, nodes, (lo, hi) = layout
    x = nodes(count, 0.0, 10.0) if nodes is not None else np.arange(count, dtype=float)
    y = [float(np.sin(0.7 * v) + 0.1 * v) for v in x]
    if y_nan:
        # Two NaNs that differ in sign and payload: where both meet in one operation, the
        # hardware passes on one of them, and which one is up to the operand order.
        y[count // 2] = NANS[1]
        y[count // 3] = NANS[2]
    return make(x, y), lo, hi


def query_batches(lo, hi, with_nans):
    """Sorted and shuffled batches of every size; NaNs of every kind spread through them,
    one batch sorted up to a NaN at its very end (the sorted walks meet it last)."""
    rng = np.random.default_rng(5)
    for size in SIZES:
        q = rng.uniform(lo, hi, size)
        for order in ("sorted", "shuffled"):
            batch = np.sort(q) if order == "sorted" else q.copy()
            if with_nans:
                for k in range(0, size, 5):
                    batch[k] = NANS[(k // 5) % len(NANS)]
            yield f"{order}-{size}", batch
    if with_nans:
        tail = np.sort(rng.uniform(lo, hi, 1500))
        tail[-1] = NANS[3]
        yield "sorted-then-nan", tail


def is_nan(b):
    return (b & 0x7FF0000000000000) == 0x7FF0000000000000 and (b & 0xFFFFFFFFFFFFF) != 0


def check(interp, name, batch):
    """The NaNs of both batches are exactly single evaluation's, at the same places (other
    values are each class's own tests' business: some batch paths differ by rounding).
    Returns how many NaNs single evaluation gave."""
    single = [bits(interp(float(v))) for v in batch]
    for kind, values in (("array", interp(batch)), ("list", interp(batch.tolist()))):
        got = [bits(v) for v in values]
        for k, expected in enumerate(single):
            if is_nan(expected) or is_nan(got[k]):
                assert got[k] == expected, f"{name}, {kind}, at {k}: {got[k]:#x} vs {expected:#x}"
    return sum(map(is_nan, single))


CASES = [
    pytest.param(layout, where, id=f"{where}-{layout[0]}")
    for where in ("nan-y", "nan-query", "both")
    for layout in CLASSES
]


@pytest.mark.parametrize("layout, where", CASES)
def test_batches_give_single_evaluations_nan_bits(layout, where):
    interp, lo, hi = build(layout, layout[2], y_nan=(where != "nan-query"))
    nans = 0
    for name, batch in query_batches(lo, hi, with_nans=(where != "nan-y")):
        nans += check(interp, f"{layout[0]} {name}", batch)
    assert nans > 0


@pytest.mark.parametrize("layout", [c for c in CLASSES if c[0].startswith("rbf")], ids=lambda c: c[0])
def test_rbf_nans_are_the_one_quiet_nan(layout):
    interp, lo, hi = build(layout, layout[2], y_nan=False)
    for nan in NANS:
        assert bits(interp(nan)) == QUIET
        assert [bits(v) for v in interp(np.array([nan] * 9))] == [QUIET] * 9
