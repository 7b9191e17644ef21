"""LagrangeInterpolator: values against SciPy's BarycentricInterpolator, batch == scalar bit
for bit, updates, messages and representation."""
import math
import pickle

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from scipy.interpolate import BarycentricInterpolator

import pelumbra

L = pelumbra.LagrangeInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."


def fitted(x=(0.0, 1.0, 2.0), y=(1.0, 3.0, 7.0)):
    """By default the parabola 1 + x + x**2 through 0, 1, 2."""
    interp = L()
    interp.fit(list(x), list(y))
    return interp


def chebyshev(n, a=-1.0, b=1.0):
    k = np.arange(n)
    return 0.5 * (a + b) + 0.5 * (b - a) * np.cos(np.pi * (2 * k + 1) / (2 * n))


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# ---- the class ------------------------------------------------------------------------------


def test_class_exposes_only_its_methods():
    assert [a for a in dir(L) if not a.startswith("__")] == [
        "add_point", "derivative", "fit", "integrate", "update_y"]


def test_registered_right_after_linear():
    names = [name for name in vars(pelumbra) if name.endswith("Interpolator")]
    assert names.index("LagrangeInterpolator") == names.index("LinearInterpolator") + 1


@pytest.mark.parametrize(
    "target, signature",
    [(L, "()"), (L.fit, "($self, x, y)"), (L.update_y, "($self, y)"), (L.add_point, "($self, x_new, y_new)"),
     (L.derivative, "($self, x, order=1)"), (L.integrate, "($self, a, b)")],
)
def test_docstrings_are_the_text_signatures_alone(target, signature):
    assert target.__text_signature__ == signature
    assert not target.__doc__


def test_repr_counts_every_point():
    interp = L()
    assert repr(interp) == "LagrangeInterpolator(barycentric, not fitted)"
    interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])
    assert repr(interp) == "LagrangeInterpolator(barycentric, fitted with 3 points)"
    interp.add_point(3.0, 13.0)
    assert repr(interp) == "LagrangeInterpolator(barycentric, fitted with 4 points)"
    interp.fit([5.0], [1.0])
    assert repr(interp) == "LagrangeInterpolator(barycentric, fitted with 1 points)"


# ---- values ---------------------------------------------------------------------------------


def test_worked_example():
    interp = fitted()
    assert interp(1.0) == 3.0
    assert interp(3.0) == pytest.approx(13.0, rel=1e-14)
    assert interp(0.5) == pytest.approx(1.75, rel=1e-15)
    interp.add_point(3.0, 13.0)
    assert interp(4.0) == pytest.approx(21.0, rel=1e-14)
    assert interp(3.0) == 13.0


@pytest.mark.parametrize("n", [2, 3, 5, 17, 50, 80])
@pytest.mark.parametrize("seed", [1, 2])
def test_values_agree_with_scipy(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.permutation(chebyshev(n, -2.0, 3.0))  # order of the nodes does not matter
    y = rng.normal(size=n)
    interp = L()
    interp.fit(x, y)
    oracle = BarycentricInterpolator(x, y)
    q = np.concatenate([rng.uniform(-2.0, 3.0, 2000), x])
    expected = oracle(q)
    scale = np.max(np.abs(y))
    np.testing.assert_allclose(interp(q), expected, rtol=1e-10, atol=1e-11 * scale)
    np.testing.assert_allclose(interp(q.tolist()), expected, rtol=1e-10, atol=1e-11 * scale)
    for t in q[::97]:
        assert interp(float(t)) == pytest.approx(float(oracle(t)), rel=1e-10, abs=1e-11 * scale)
    # A query equal to a node returns that node's value itself.
    assert same_bits(interp(x), y)


def test_extrapolates_the_polynomial():
    interp = fitted()
    for t in (-3.0, 4.0, 10.0):
        assert interp(t) == pytest.approx(1.0 + t + t * t, rel=1e-12)


def test_single_node_is_constant():
    interp = fitted([2.0], [5.0])
    assert interp(2.0) == 5.0
    assert interp([-7.0, 2.0, 1e6]) == pytest.approx([5.0, 5.0, 5.0], rel=1e-15)


def test_repeated_node_is_accepted_and_first_value_wins():
    interp = fitted([1.0, 1.0, 2.0], [10.0, 20.0, 30.0])
    assert interp(1.0) == 10.0
    assert interp([1.0, 2.0]) == [10.0, 30.0]
    assert not math.isfinite(interp(1.5))


@pytest.mark.parametrize("t", [math.nan, math.inf, -math.inf])
def test_non_finite_queries_give_nan(t):
    interp = fitted()
    assert math.isnan(interp(t))
    assert math.isnan(interp(np.array([t, 0.5]))[0])


# ---- weights at a common scale ----------------------------------------------------------------


@pytest.mark.parametrize(
    "n, center, unit",
    [
        (800, 0.0, 1.0),  # products already underflow on the way: off by 1e-8 before
        (1000, 0.0, 1.0),
        (10000, 0.0, 1.0),
        (40, 0.0, 1e30),
        (40, 0.0, 1e-30),
        (40, 0.0, 1e300),
        (40, 0.0, 1e-300),
        (40, 2.0, 1e300),
        (40, 2.0, 1e-300),
    ],
)
def test_weights_neither_overflow_nor_underflow(n, center, unit):
    """First-kind Chebyshev nodes of [center - 1, center + 1] in units of `unit`: the plain
    weight products leave the double range; the values must not."""
    x = chebyshev(n, (center - 1.0) * unit, (center + 1.0) * unit)
    interp = L()
    interp.fit(x, np.exp(x / unit - center))
    q = (center + np.random.default_rng(n).uniform(-1.0, 1.0, 2000)) * unit
    assert np.max(np.abs(interp(q) - np.exp(q / unit - center))) <= 1e-13
    nodes = np.ascontiguousarray(x[::17])
    assert same_bits(interp(nodes), np.exp(nodes / unit - center))

    # New values on the same weights; a pickled copy then takes the same added points.
    interp.update_y(np.cos(3.0 * (x / unit - center)))
    assert np.max(np.abs(interp(q) - np.cos(3.0 * (q / unit - center)))) <= 1e-13
    if unit >= 1.0:  # add_point's repeat tolerance is an absolute 2**-52
        copy = pickle.loads(pickle.dumps(interp))
        for t in (center - 0.999, center + 0.4999, center + 1.001):
            interp.add_point(t * unit, 0.0)
            copy.add_point(t * unit, 0.0)
        assert same_bits(copy(q), interp(q))


# ---- batch == scalar --------------------------------------------------------------------------


NODES = chebyshev(12, -1.0, 1.0)
SHARED = L()
SHARED.fit(NODES, np.sin(3.0 * NODES) + NODES)
queries = st.lists(
    st.one_of(
        st.sampled_from(list(NODES)),
        st.floats(-1.5, 1.5),
        st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 0.0]),
    ),
    max_size=40,
)


@given(queries)
def test_array_list_and_scalar_results_are_identical(ts):
    singles = [SHARED(t) for t in ts]
    assert same_bits(SHARED(np.array(ts, dtype=np.float64)), singles)
    assert same_bits(SHARED(ts), singles)


def test_large_batch_with_node_hits_equals_scalar_calls():
    rng = np.random.default_rng(5)
    x = chebyshev(50)
    interp = L()
    interp.fit(x, np.cos(4.0 * x))
    q = rng.uniform(-1.1, 1.1, 5001)
    q[::7] = x[rng.integers(0, 50, q[::7].size)]
    assert same_bits(interp(q), [interp(float(t)) for t in q])


@pytest.mark.parametrize(
    "arg, kind",
    [(1, float), (True, float), (np.float64(0.5), float), ([0.5], list), ((0.5, 1.5), list),
     (np.array([0, 1]), list), (np.array([0.5, 1.5]), np.ndarray), ([], list)],
)
def test_input_kinds(arg, kind):
    assert type(fitted()(arg)) is kind


# ---- update_y and add_point -------------------------------------------------------------------


def test_update_y_equals_a_refit_bit_for_bit():
    x = chebyshev(15, 0.0, 4.0)
    interp = L()
    interp.fit(x, np.sin(x))
    interp.update_y(np.exp(-x))
    fresh = L()
    fresh.fit(x, np.exp(-x))
    q = np.linspace(-0.5, 4.5, 301)
    assert same_bits(interp(q), fresh(q))
    assert repr(interp) == "LagrangeInterpolator(barycentric, fitted with 15 points)"


def test_update_y_doubles_the_values():
    interp = fitted()
    before = interp([0.5, 1.5, 3.0])
    interp.update_y([2, 6, 14])
    assert interp([0.5, 1.5, 3.0]) == pytest.approx([2.0 * v for v in before], rel=1e-14)


def test_points_added_one_by_one_agree_with_a_fresh_fit():
    x = chebyshev(30)
    y = 1.0 / (1.0 + 5.0 * x * x)
    grown = fitted(x[:2], y[:2])
    for xi, yi in zip(x[2:], y[2:]):
        grown.add_point(xi, yi)
    fresh = L()
    fresh.fit(x, y)
    q = np.linspace(-1.0, 1.0, 401)
    np.testing.assert_allclose(grown(q), fresh(q), rtol=1e-12, atol=1e-13)
    assert same_bits(grown(x), y)
    np.testing.assert_allclose(grown(q), BarycentricInterpolator(x, y)(q), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize(
    "make, call, message",
    [
        (L, lambda f: f.update_y([1.0]), NOT_FITTED),
        (L, lambda f: f.add_point(1.0, 2.0), NOT_FITTED),
        (fitted, lambda f: f.update_y([2.0, 6.0]), "New y must have the same length as x"),
        (fitted, lambda f: f.update_y([]), "New y must have the same length as x"),
        (fitted, lambda f: f.add_point(1.0, 5.0), "x_new 1 already exists"),
        (fitted, lambda f: f.add_point(2, 5.0), "x_new 2 already exists"),
        (fitted, lambda f: f.add_point(1e-17, 5.0), "x_new 0.00000000000000001 already exists"),
        (fitted, lambda f: f.add_point(-0.0, 5.0), "x_new -0 already exists"),
        (fitted, lambda f: f.fit([0.0, 1.0], [1.0]), "x and y must have the same length (2 vs 1)"),
        (fitted, lambda f: f.fit([], [1.0]), "x and y must have the same length (0 vs 1)"),
        (fitted, lambda f: f.fit([], []), "x and y cannot be empty"),
        (L, lambda f: f.fit([], []), "x and y cannot be empty"),
    ],
)
def test_failures_raise_and_change_nothing(make, call, message):
    interp = make()
    before = repr(interp)
    probes = [0.5, 1.0, 2.5]
    values = interp(probes) if make is fitted else None
    with pytest.raises(ValueError) as error:
        call(interp)
    assert str(error.value) == message
    assert repr(interp) == before
    if make is fitted:
        assert same_bits(interp(probes), values)


def test_add_point_just_outside_the_tolerance_is_accepted():
    interp = fitted([0.0, 1.0], [0.0, 1.0])
    interp.add_point(1e-15, 2.0)
    assert repr(interp) == "LagrangeInterpolator(barycentric, fitted with 3 points)"
    assert interp(1e-15) == 2.0


@pytest.mark.parametrize("arg", [0.5, 1, [0.5], (0.5, 1.0), np.array([0.5, 1.0]), np.array([]), []])
def test_every_input_kind_reports_not_fitted(arg):
    with pytest.raises(ValueError, match=r"^Interpolator not fitted\. Call fit\(x, y\) first\.$"):
        L()(arg)


# ---- argument conversion --------------------------------------------------------------------


def test_add_point_converts_x_new_first_and_stops_there():
    seen = []

    class Spy:
        def __float__(self):
            seen.append("y_new")
            return 1.0

    interp = fitted()
    with pytest.raises(TypeError, match="^argument 'x_new': ") as error:
        interp.add_point("abc", Spy())
    assert seen == []
    assert isinstance(error.value.__cause__, TypeError)
    with pytest.raises(TypeError, match="^argument 'y_new': "):
        interp.add_point(5.0, "abc")
    assert repr(interp) == "LagrangeInterpolator(barycentric, fitted with 3 points)"
    interp.add_point(x_new=5.0, y_new=Spy())
    assert seen == ["y_new"]
    assert interp(5.0) == 1.0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.update_y("abc"), "^argument 'y': "),
        (lambda f: f.update_y(1.0), "^argument 'y': 'float' object cannot be cast as 'Sequence'$"),
        (lambda f: f.fit([0.0, "a"], [1.0, 2.0]), "^argument 'x': "),
        (lambda f: f.update_y(), r"^LagrangeInterpolator.update_y\(\) missing 1 required positional argument: 'y'$"),
        (lambda f: f.add_point(1.0), r"^LagrangeInterpolator.add_point\(\) missing 1 required positional argument: 'y_new'$"),
        (lambda f: L(1), r"^LagrangeInterpolator.__new__\(\) takes 0 positional arguments but 1 was given$"),
    ],
)
def test_argument_errors(call, message):
    interp = fitted()
    with pytest.raises(TypeError, match=message):
        call(interp)
    assert interp(1.0) == 3.0


def test_reentrant_use_is_refused():
    interp = fitted()
    outcome = []

    class Reader:
        def __float__(self):
            try:
                interp(0.5)
            except RuntimeError as error:
                outcome.append(str(error))
            return 3.0

    class Writer:
        def __float__(self):
            try:
                interp.add_point(9.0, 9.0)
            except RuntimeError as error:
                outcome.append(str(error))
            return 0.5

    interp.add_point(Reader(), 13.0)
    interp(Writer())
    assert outcome == ["Already mutably borrowed", "Already borrowed"]
    assert repr(interp) == "LagrangeInterpolator(barycentric, fitted with 4 points)"


# ---- derivatives and integrals ------------------------------------------------------------

from fractions import Fraction  # noqa: E402


def exact_coefficients(x, y):
    """The interpolating polynomial's power coefficients (lowest first), in exact arithmetic."""
    x = [Fraction(v) for v in x]
    y = [Fraction(v) for v in y]
    n = len(x)
    c = [Fraction(0)] * n
    for i in range(n):
        basis = [Fraction(1)]
        denominator = Fraction(1)
        for j in range(n):
            if j != i:
                basis = [Fraction(0)] + basis
                for k in range(len(basis) - 1):
                    basis[k] -= x[j] * basis[k + 1]
                denominator *= x[i] - x[j]
        for k in range(n):
            c[k] += y[i] * basis[k] / denominator
    return c


def exact_derivative(c, t, order):
    t = Fraction(t)
    return sum(c[m] * math.perm(m, order) * t ** (m - order) for m in range(order, len(c)))


def exact_integral(c, a, b):
    a, b = Fraction(a), Fraction(b)
    return sum(c[m] * (b ** (m + 1) - a ** (m + 1)) / (m + 1) for m in range(len(c)))


@pytest.mark.parametrize("n", [2, 5, 17, 50])
@pytest.mark.parametrize("order", [1, 2, 3])
def test_derivatives_agree_with_scipy(n, order):
    x = chebyshev(n, -2.0, 3.0)
    y = np.exp(np.sin(x))
    interp = fitted(x, y)
    # Within the nodes: extrapolated, both lose accuracy fast (the exact tests cover it).
    ts = np.concatenate([np.linspace(-2.0, 3.0, 301), x])
    got = interp.derivative(ts, order)
    want = BarycentricInterpolator(x, y).derivative(ts, order)
    # Both carry the rounding of the data's size, amplified by differentiation on these
    # nodes (the Lebesgue constant times the node density to the order).
    scale = np.max(np.abs(y)) * (n * n / 2.5) ** order
    assert np.max(np.abs(got - want)) <= 1e-13 * scale


@pytest.mark.parametrize(
    "x",
    [[0.0, 1.0], [0.0, 1.0, 2.0], [2.0, -1.0, 0.5, 3.0, 1.25], [-3.0, -2.5, -1.0, 0.0, 0.5, 1.0, 2.0]],
)
def test_derivatives_and_integrals_are_those_of_the_exact_polynomial(x):
    y = [math.sin(v) + v * v for v in x]
    c = exact_coefficients(x, y)
    interp = fitted(x, y)
    ts = list(x) + [v + 0.3 for v in x] + [v - 1e-9 for v in x] + [-4.0, 5.0]
    for order in range(1, len(x) + 2):
        got = interp.derivative(ts, order)
        for t, value in zip(ts, got):
            want = exact_derivative(c, t, order)
            size = sum(abs(exact_derivative([abs(v) for v in c], abs(t), order)) for _ in [0]) + max(map(abs, y))
            assert abs(Fraction(value) - want) <= Fraction(1e-12) * 8 ** order * size, (order, t)
    for a, b in [(0.0, 1.0), (-4.0, 5.0), (0.25, -2.0), (1.0, 1.0)]:
        want = exact_integral(c, a, b)
        size = exact_integral([abs(v) for v in c], 0, max(abs(a), abs(b))) + 1
        assert abs(Fraction(interp.integrate(a, b)) - want) <= Fraction(1e-13) * size


def test_at_the_nodes_and_above_the_degree():
    interp = fitted()  # 1 + x + x**2
    assert interp.derivative([0.0, 1.0, 2.0]) == [1.0, 3.0, 5.0]
    assert interp.derivative(1.0, 2) == 2.0
    assert interp.derivative(1.5, 3) == 0.0
    assert interp.derivative(0.5, 10**30) == 0.0
    assert math.isnan(interp.derivative(math.nan, 7))
    assert interp.derivative(0.5, 0) == interp(0.5)
    assert interp.integrate(0.0, 3.0) == pytest.approx(16.5, rel=1e-15)
    assert interp.integrate(3.0, 0.0) == -interp.integrate(0.0, 3.0)
    assert interp.integrate(2.0, 2.0) == 0.0
    assert math.isnan(interp.integrate(0.0, math.inf))


@pytest.mark.parametrize("order", [0, 1, 2, 5])
def test_derivative_kinds_and_bits_follow_call(order):
    x = chebyshev(9)
    interp = fitted(x, np.cos(2 * x))
    ts = np.concatenate([np.linspace(-1.2, 1.2, 41), x[:3], [math.nan]])
    array = interp.derivative(ts, order)
    assert isinstance(array, np.ndarray) and array.dtype == np.float64
    listed = interp.derivative(list(ts), order=order)
    assert isinstance(listed, list)
    singles = [interp.derivative(float(t), order) for t in ts]
    assert all(isinstance(v, float) for v in singles)
    assert same_bits(array, listed) and same_bits(array, singles)


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda i: i.derivative(0.5, 1.0), TypeError, "order must be an int, not float"),
        (lambda i: i.derivative(0.5, -1), ValueError, "order must be a non-negative integer, got -1"),
        (lambda i: L().derivative(0.5), ValueError, NOT_FITTED),
        (lambda i: L().derivative([0.5], 3), ValueError, NOT_FITTED),
        (lambda i: L().integrate(0.0, 1.0), ValueError, NOT_FITTED),
    ],
)
def test_calculus_errors(call, kind, message):
    with pytest.raises(kind) as excinfo:
        call(fitted())
    assert str(excinfo.value) == message


# ---- calculus beyond the nodes ----------------------------------------------------------------

EQUISPACED_10 = [-1.0 + 2.0 * i / 9.0 for i in range(10)]
OFFSET_8 = [1000.0 + 0.125 * i for i in range(8)]  # far from 0, spacing 1/8


def relative_error(got, want):
    return abs(Fraction(got) - want) / abs(want)


# Integrals over ranges partly or wholly outside the nodes, against the exact integral of
# the polynomial through the data. The second barycentric form lost 1e-7 to 1e-6 of the
# exp rows; a Newton form of the same data reaches a tenth of each bound below.
@pytest.mark.parametrize(
    "x, f, a, b, bound",
    [
        (EQUISPACED_10, math.exp, 3.0, 7.0, 2e-11),
        (EQUISPACED_10, math.exp, -7.0, -3.0, 2e-9),
        (EQUISPACED_10, math.exp, -5.0, 5.0, 2e-11),
        (EQUISPACED_10, math.exp, 1.5, 2.5, 1e-13),
        (EQUISPACED_10, math.exp, 0.5, 2.5, 1e-13),
        (EQUISPACED_10, lambda v: math.sin(4.0 * v), 3.0, 7.0, 1e-13),
        (EQUISPACED_10, lambda v: math.sin(4.0 * v), -2.5, -1.5, 1e-13),
        (OFFSET_8, lambda v: math.log(v), 1001.0, 1002.0, 1e-12),
        (OFFSET_8, lambda v: math.log(v), 995.0, 999.5, 1e-10),
    ],
)
def test_integrals_beyond_the_nodes_keep_their_digits(x, f, a, b, bound):
    y = [f(v) for v in x]
    c = exact_coefficients(x, y)
    interp = fitted(x, y)
    assert relative_error(interp.integrate(a, b), exact_integral(c, a, b)) <= bound
    assert interp.integrate(b, a) == -interp.integrate(a, b)


# Derivatives beyond the nodes, orders 1 to 3, against the exact polynomial; a batch gives
# the single calls' bits.
@pytest.mark.parametrize(
    "x, f, ts, bound",
    [
        (EQUISPACED_10, math.exp, [1.2, 3.0, 7.0, -3.0, -7.0], 1e-9),
        (EQUISPACED_10, lambda v: math.sin(4.0 * v), [1.5, 4.0, -2.0, -6.0], 1e-9),
        (OFFSET_8, lambda v: math.log(v), [999.0, 1001.0, 1003.0], 1e-9),
    ],
)
def test_derivatives_beyond_the_nodes_keep_their_digits(x, f, ts, bound):
    y = [f(v) for v in x]
    c = exact_coefficients(x, y)
    interp = fitted(x, y)
    for order in (1, 2, 3):
        batch = interp.derivative(np.array(ts), order)
        assert same_bits(batch, [interp.derivative(t, order) for t in ts])
        for t, got in zip(ts, batch):
            assert relative_error(got, exact_derivative(c, t, order)) <= bound, (order, t)


# Whatever the calculus keeps beyond the nodes follows every change of nodes and values: new
# values, an added point and a pickled copy answer as a fresh fit on the same data does.
def test_calculus_beyond_the_nodes_follows_updates():
    x = EQUISPACED_10
    interp = fitted(x, [math.exp(v) for v in x])
    before = (interp.integrate(3.0, 7.0), interp.derivative(5.0, 2))
    y = [math.cos(v) for v in x]
    interp.update_y(y)
    fresh = fitted(x, y)
    after = (interp.integrate(3.0, 7.0), interp.derivative(5.0, 2))
    assert after != before
    assert after == (fresh.integrate(3.0, 7.0), fresh.derivative(5.0, 2))
    interp.add_point(1.5, math.cos(1.5))
    grown_x, grown_y = x + [1.5], y + [math.cos(1.5)]
    c = exact_coefficients(grown_x, grown_y)
    # The added node's weights carry their own rounding; the integral, small beside its
    # terms here, is as near the exact one as SciPy's Krogh form gets (4e-9).
    grown_fresh = fitted(grown_x, grown_y).integrate(3.0, 7.0)
    assert interp.integrate(3.0, 7.0) == pytest.approx(grown_fresh, rel=1e-13)
    assert relative_error(interp.integrate(3.0, 7.0), exact_integral(c, 3.0, 7.0)) <= 1e-8
    copy = pickle.loads(pickle.dumps(interp))
    assert copy.integrate(3.0, 7.0) == interp.integrate(3.0, 7.0)
    assert copy.derivative(-4.0, 3) == interp.derivative(-4.0, 3)


# Symmetric limits far beyond the nodes: the odd powers cancel exactly, so a line's integral
# is exact and a representable result comes out.
@pytest.mark.parametrize(
    "x, y",
    [
        ([0.0, 1.0], [1.0, 3.0]),
        ([0.0, 1.0, 2.0], [1.0, 3.0, 5.0]),
        ([2.5, 0.5, 4.0, 1.5], [6.0, 2.0, 9.0, 4.0]),
    ],
)
@pytest.mark.parametrize("h", [1e100, 1e155, 1e300])
def test_wide_symmetric_limits_on_a_line(x, y, h):
    interp = fitted(x, y)  # the line 1 + 2 x
    assert interp.integrate(-h, h) == 2.0 * h
    assert interp.integrate(h, -h) == -2.0 * h
    assert interp.integrate(-1e100, 3e100) == pytest.approx(8e200 + 4e100, rel=1e-15)


def test_every_nan_of_the_calculus_is_the_quiet_nan():
    quiet = np.array([math.nan]).view(np.uint64)[0]
    x = chebyshev(2000)
    interp = fitted(x, np.exp(x))
    for order in (200, 250, 1000, 1999, 5000):
        got = interp.derivative(np.array([0.3, -0.7, 1.0 + 1e-9, math.nan]), order)
        nans = got[np.isnan(got)]
        assert np.all(nans.view(np.uint64) == quiet)
        assert same_bits(got, [interp.derivative(t, order) for t in (0.3, -0.7, 1.0 + 1e-9, math.nan)])
    huge = np.finfo(np.float64).max
    for data in [(x, np.exp(x)), ([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])]:
        got = fitted(*data).integrate(-huge, huge)
        assert not math.isnan(got) or np.array([got]).view(np.uint64)[0] == quiet
    assert fitted([0.0, 1.0], [1.0, 3.0]).integrate(-huge, huge) == math.inf
    assert fitted([0.0, 1.0], [0.0, 2.0]).integrate(-huge, huge) == 0.0
    negative_nan = float(np.array([0xFFF8000000000000], dtype=np.uint64).view(np.float64)[0])
    assert np.array([fitted().integrate(negative_nan, 1.0)]).view(np.uint64)[0] == quiet
    assert np.array([fitted().derivative(negative_nan, 1)]).view(np.uint64)[0] == quiet
