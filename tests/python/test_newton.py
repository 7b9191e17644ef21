"""NewtonInterpolator: values, messages, representation, coefficients; SciPy's
BarycentricInterpolator as oracle."""
import inspect
import math
import re

from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.interpolate import BarycentricInterpolator, KroghInterpolator

import _newton_form_exact as exact
import pelumbra

N = pelumbra.NewtonInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."


def newton(x=(0.0, 1.0, 2.0), y=(1.0, 3.0, 7.0)):
    """A NewtonInterpolator through the given points (by default 1 + t + t**2 at 0, 1, 2)."""
    interp = N()
    interp.fit(list(x), list(y))
    return interp


def test_class_exposes_only_its_methods():
    assert [a for a in dir(N) if not a.startswith("__")] == ["derivative", "fit", "get_coefficients", "integrate"]


def test_docstrings_and_signatures():
    assert inspect.signature(N).parameters == {}
    assert N.__doc__.splitlines()[0] == "Newton Divided Differences Interpolator"
    for field in ("x_values", "coefficients", "fitted"):
        assert field in N.__doc__
    assert list(inspect.signature(N.fit).parameters) == ["self", "x", "y"]
    assert N.fit.__doc__.splitlines()[0] == "Fit the interpolator with data points"
    assert list(inspect.signature(N.get_coefficients).parameters) == ["self"]
    doc = N.get_coefficients.__doc__
    assert doc.splitlines()[0] == "Get the Newton polynomial divided difference coefficients"
    assert "[f[x\u2080], f[x\u2080,x\u2081], f[x\u2080,x\u2081,x\u2082], ...]" in doc


def test_quadratic_through_three_points():
    interp = N()
    assert repr(interp) == "NewtonInterpolator(not fitted)"
    interp.fit([0, 1, 2], [1, 3, 7])
    assert repr(interp) == "NewtonInterpolator(fitted with 3 points)"
    assert interp.get_coefficients() == [1.0, 2.0, 1.0]
    assert interp(3.0) == 13.0
    assert interp([0.5, 3.0]) == [1.75, 13.0]
    result = interp(np.array([0.5, 3.0]))
    assert result.dtype == np.float64 and result.tolist() == [1.75, 13.0]
    assert interp(x=3) == 13.0


def test_fit_by_keyword_and_unsorted_nodes():
    interp = N()
    interp.fit(y=[7.0, 1.0, 3.0], x=[2.0, 0.0, 1.0])
    assert interp.get_coefficients() == [7.0, 3.0, 1.0]
    assert interp([-1.0, 0.5, 4.0]) == pytest.approx([1.0, 1.75, 21.0], rel=1e-15)


def test_coefficients_are_a_copy():
    interp = newton()
    coefficients = interp.get_coefficients()
    coefficients[0] = 99.0
    assert interp.get_coefficients() == [1.0, 2.0, 1.0]
    assert interp(0.0) == 1.0


def test_one_point_is_constant_even_for_nan():
    interp = newton([4.0], [2.5])
    assert interp(math.nan) == 2.5
    assert interp([math.nan, -1e300, 4.0]) == [2.5, 2.5, 2.5]
    assert interp(np.full(9, np.inf)).tolist() == [2.5] * 9


def test_repeated_nodes_give_non_finite_values():
    interp = newton([1.0, 1.0], [2.0, 3.0])
    assert interp.get_coefficients() == [2.0, math.inf]
    assert interp(0.0) == -math.inf
    assert math.isnan(interp(1.0))
    values = interp(np.array([0.0, 1.0]))
    assert values[0] == -math.inf and math.isnan(values[1])


@pytest.mark.parametrize(
    "x, y, message",
    [
        ([], [1.0], "x and y must have the same length (0 vs 1)"),
        ([0.0, 1.0], [0.0], "x and y must have the same length (2 vs 1)"),
        ([], [], "x and y cannot be empty"),
    ],
)
def test_failed_fit_raises_and_keeps_the_previous_fit(x, y, message):
    interp = newton()
    with pytest.raises(ValueError) as error:
        interp.fit(x, y)
    assert str(error.value) == message
    assert repr(interp) == "NewtonInterpolator(fitted with 3 points)"
    assert interp(3.0) == 13.0
    fresh = N()
    with pytest.raises(ValueError) as error:
        fresh.fit(x, y)
    assert str(error.value) == message
    assert repr(fresh) == "NewtonInterpolator(not fitted)"


@pytest.mark.parametrize(
    "call",
    [
        lambda i: i(0.5),
        lambda i: i([0.5, 1.0]),
        lambda i: i([]),
        lambda i: i(np.array([0.5, 1.0])),
        lambda i: i(np.array([])),
        lambda i: i.get_coefficients(),
    ],
)
def test_unfitted_raises_the_not_fitted_message(call):
    with pytest.raises(ValueError) as error:
        call(N())
    assert str(error.value) == NOT_FITTED


def test_conversion_errors_name_the_argument_and_stop_there():
    interp = newton()

    class Untouchable:
        def __iter__(self):
            raise AssertionError("y must not be looked at once x has failed")

        def __len__(self):
            raise AssertionError("y must not be looked at once x has failed")

        def __getitem__(self, index):
            raise AssertionError("y must not be looked at once x has failed")

    with pytest.raises(TypeError, match="^argument 'x': 'int' object cannot be cast as 'Sequence'$"):
        interp.fit(1, Untouchable())
    with pytest.raises(TypeError, match="^argument 'y': "):
        interp.fit([0.0, 1.0], [0.0, "a"])
    with pytest.raises(TypeError, match=r"^NewtonInterpolator.fit\(\) missing 1 required positional argument: 'y'$"):
        interp.fit([0.0])
    with pytest.raises(TypeError, match=r"^NewtonInterpolator.__new__\(\) takes 0 positional arguments but 1 was given$"):
        N(1)
    with pytest.raises(ValueError, match="^Input must be a float, list of floats, or NumPy array$"):
        interp("abc")
    assert interp(3.0) == 13.0


# ---- SciPy as oracle ------------------------------------------------------------------------


def well_conditioned(rng, n):
    """Chebyshev points of [-2, 3] in random order, with random values. (The Newton form
    loses accuracy as n grows in a random node order; up to 16 nodes it stays near 1e-11.)"""
    nodes = 0.5 + 2.5 * np.cos(np.pi * (np.arange(n) + 0.5) / n)
    return rng.permutation(nodes), rng.normal(size=n)


# SciPy divides by the span of the nodes, which is zero for a single node.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("n", [1, 2, 3, 7, 12, 16])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_values_agree_with_barycentric_interpolator(n, seed):
    rng = np.random.default_rng(seed)
    x, y = well_conditioned(rng, n)
    interp = newton(x, y)
    oracle = BarycentricInterpolator(x, y)
    q = np.concatenate([rng.uniform(-2.0, 3.0, 500), x])
    expected = oracle(q)
    scale = np.max(np.abs(y))
    np.testing.assert_allclose(interp(q), expected, rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(interp(q.tolist()), expected, rtol=0, atol=1e-10 * scale)
    # At the nodes, the data itself up to rounding.
    np.testing.assert_allclose(interp(x), y, rtol=0, atol=1e-11 * scale)


@pytest.mark.parametrize("n", [1, 4, 30])
def test_every_batch_size_matches_single_calls_exactly(n):
    rng = np.random.default_rng(n)
    x, y = well_conditioned(rng, n)
    interp = newton(x, y)
    for count in range(38):
        q = rng.uniform(-3.0, 4.0, count)
        singles = np.array([interp(float(v)) for v in q])
        assert np.array_equal(interp(q).view(np.uint64), singles.view(np.uint64))
        assert np.array_equal(np.array(interp(q.tolist())).view(np.uint64), singles.view(np.uint64))


# ---- derivatives and integrals --------------------------------------------------------------


def chebyshev_points(n, rng):
    """Distinct, well spread nodes in [-1, 1] in random order."""
    return rng.permutation(np.cos(np.pi * (np.arange(n) + 0.5) / n))


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def test_derivative_and_integrate_signatures():
    assert list(inspect.signature(N.derivative).parameters) == ["self", "x", "order"]
    assert inspect.signature(N.derivative).parameters["order"].default == 1
    assert list(inspect.signature(N.integrate).parameters) == ["self", "a", "b"]
    assert N.derivative.__doc__.splitlines()[0] == "Evaluate a derivative of the Newton polynomial"
    assert N.integrate.__doc__.splitlines()[0] == "Integrate the Newton polynomial from a to b"


def test_derivative_of_a_quadratic_in_every_kind():
    interp = newton()  # 1 + t + t**2
    assert interp.derivative(0.5) == 2.0
    assert interp.derivative([0.5, 3.0]) == [2.0, 7.0]
    result = interp.derivative(np.array([0.5, 3.0]), order=2)
    assert result.dtype == np.float64 and result.tolist() == [2.0, 2.0]
    assert interp.derivative(x=-1.0, order=3) == 0.0
    # Order 0 is the call itself; orders far above the degree are 0, NaN stays NaN.
    q = np.array([0.1, -2.5, 7.0, np.nan])
    assert np.array_equal(bits(interp.derivative(q, 0)), bits(interp(q)))
    assert interp.derivative([1.0, np.nan], 2**70)[0] == 0.0
    assert math.isnan(interp.derivative([1.0, np.nan], 2**70)[1])


@pytest.mark.parametrize(
    ("order", "error", "message"),
    [
        (1.0, TypeError, "^order must be an int, not float$"),
        ("1", TypeError, "^order must be an int, not str$"),
        (-1, ValueError, "^order must be a non-negative integer, got -1$"),
    ],
)
def test_order_must_be_a_non_negative_int(order, error, message):
    with pytest.raises(error, match=message):
        newton().derivative(0.5, order)


def test_unfitted_derivative_and_integral_raise():
    for call in (lambda: N().derivative(0.5), lambda: N().derivative([0.5], 2), lambda: N().integrate(0.0, 1.0)):
        with pytest.raises(ValueError, match=f"^{re.escape(NOT_FITTED)}$"):
            call()


@pytest.mark.parametrize("n", [2, 3, 5, 8])
@pytest.mark.parametrize("seed", [1, 2])
def test_derivatives_are_those_of_the_exact_polynomial(n, seed):
    """Against exact rational derivatives of the model's own form, within a few units of
    rounding of the size of its terms."""
    rng = np.random.default_rng(seed)
    x = chebyshev_points(n, rng)
    interp = newton(x, rng.normal(size=n))
    cf = interp.get_coefficients()
    q = np.concatenate([rng.uniform(-1.5, 1.5, 12), x[:2]])
    for order in range(0, n + 1):
        got = interp.derivative(q, order)
        for t, value in zip(q, got):
            want = exact.derivative(x, cf, t, order)
            bound = exact.derivative(x, cf, t, order, absolute=True)
            assert abs(Fraction(value) - want) <= 4 * n * exact.EPS * bound, (order, t)


@pytest.mark.parametrize("n", [4, 10, 16])
def test_derivatives_agree_with_krogh(n):
    rng = np.random.default_rng(n)
    x = chebyshev_points(n, rng)
    y = np.sin(3 * x) + rng.normal(scale=0.1, size=n)
    interp = newton(x, y)
    q = rng.uniform(-1.1, 1.1, 300)
    expected = KroghInterpolator(x, y).derivatives(q, der=n + 2)
    for order in range(n + 2):
        # Krogh works in the same basis, with its own rounding: the tolerance follows the
        # largest derivative of that order on the interval.
        scale = max(np.max(np.abs(expected[order])), 1.0)
        np.testing.assert_allclose(interp.derivative(q, order), expected[order], rtol=0, atol=1e-11 * n * scale)


@pytest.mark.parametrize("order", [0, 1, 2, 3, 4, 17])
def test_every_derivative_batch_matches_single_calls_exactly(order):
    rng = np.random.default_rng(order)
    x = chebyshev_points(20, rng)
    interp = newton(x, rng.normal(size=20))
    for count in (0, 1, 2, 3, 7, 8, 9, 33, 1025):
        q = rng.uniform(-1.2, 1.2, count)
        q[::5] = np.nan
        singles = np.array([interp.derivative(float(v), order) for v in q])
        assert np.array_equal(bits(interp.derivative(q, order)), bits(singles))
        assert np.array_equal(bits(interp.derivative(q.tolist(), order)), bits(singles))


@pytest.mark.parametrize(
    ("n", "a", "b"),
    [(1, -1.0, 4.0), (2, 0.25, 7.0), (5, -1.0, 1.0), (8, -0.3, 0.9), (13, -1.0, 1.0), (20, -0.95, 0.2), (21, -1.2, 1.2)],
)
def test_integrals_are_those_of_the_exact_polynomial(n, a, b):
    rng = np.random.default_rng(n)
    x = chebyshev_points(n, rng)
    interp = newton(x, rng.normal(size=n))
    cf = interp.get_coefficients()
    got = interp.integrate(a, b)
    assert abs(Fraction(got) - exact.integral(x, cf, a, b)) <= exact.integral_tolerance(x, cf, a, b)
    assert interp.integrate(b, a) == -got
    assert interp.integrate(a, a) == 0.0


def test_integrals_of_closed_forms_and_at_infinity():
    interp = newton()  # 1 + t + t**2
    assert interp.integrate(0.0, 3.0) == pytest.approx(16.5, rel=4 * exact.EPS, abs=0)
    assert interp.integrate(a=-1.0, b=2.0) == pytest.approx(7.5, rel=4 * exact.EPS, abs=0)
    assert interp.integrate(0.0, math.inf) == math.inf
    assert interp.integrate(-math.inf, 0.0) == math.inf
    assert math.isnan(interp.integrate(math.nan, 1.0))
    # A line's area runs to opposite infinities at the two ends: no number.
    assert math.isnan(newton([0.0, 1.0], [1.0, -1.0]).integrate(-math.inf, math.inf))
    assert newton([0.0], [0.0]).integrate(-math.inf, math.inf) == 0.0


@settings(max_examples=60, suppress_health_check=[HealthCheck.too_slow])
@given(
    n=st.integers(1, 9),
    seed=st.integers(0, 2**32 - 1),
    limits=st.tuples(st.floats(-2.0, 2.0), st.floats(-2.0, 2.0), st.floats(-2.0, 2.0)),
)
def test_integrals_add_up_over_adjacent_intervals(n, seed, limits):
    rng = np.random.default_rng(seed)
    x = chebyshev_points(n, rng)
    interp = newton(x, rng.normal(size=n))
    cf = interp.get_coefficients()
    a, b, c = limits
    whole = interp.integrate(a, c)
    assert interp.integrate(c, a) == -whole
    tolerance = sum(exact.integral_tolerance(x, cf, u, v) for u, v in ((a, b), (b, c), (a, c)) if u != v)
    assert abs(interp.integrate(a, b) + interp.integrate(b, c) - whole) <= tolerance + 1e-300


def _chebyshev(n):
    return np.cos(np.pi * (np.arange(n) + 0.5) / n)


# exp(x / s) at Chebyshev nodes scaled by s: the digits of the model do not depend on s,
# though its divided differences in x underflow or overflow.
@pytest.mark.parametrize("s", [1e30, 1e300, 1e-30, 1e-300])
def test_nodes_of_extreme_spread(s):
    t = _chebyshev(20)
    y = np.exp(t)
    interp = newton(s * t, y)
    q = np.linspace(-0.9, 0.9, 11)
    np.testing.assert_allclose(interp(q * s), np.exp(q), rtol=1e-13, atol=0)
    np.testing.assert_allclose(s * interp.derivative(q * s, 1), np.exp(q), rtol=1e-11, atol=0)
    assert interp.integrate(-s / 2, s / 2) / s == pytest.approx(math.exp(0.5) - math.exp(-0.5), rel=1e-13)
    cf = interp.get_coefficients()
    # The first divided difference is the first value itself (NumPy's exp, which need not
    # be libm's to the last bit).
    assert cf[0] == y[0]
    assert not all(math.isfinite(c) and c != 0.0 for c in cf)
    quiet = np.float64(math.nan).tobytes()
    assert np.float64(interp.derivative(math.nan, 2)).tobytes() == quiet
    assert np.float64(interp.integrate(0.0, math.nan)).tobytes() == quiet


# A moderately wide spread is scaled too, and its coefficients in x are all doubles, so a
# pickle restores the model bit for bit.
@pytest.mark.parametrize("s", [2.0**-60, 2.0**60])
def test_scaled_model_survives_a_pickle(s):
    import pickle

    t = _chebyshev(8)
    interp = newton(s * t, np.exp(t))
    copy = pickle.loads(pickle.dumps(interp))
    q = np.linspace(-0.9, 0.9, 7) * s
    assert copy(q).tobytes() == interp(q).tobytes()
    assert copy.derivative(q, 2).tobytes() == interp.derivative(q, 2).tobytes()


@pytest.mark.parametrize(
    "limit, want",
    [(1e100, 2e100), (1e155, 2e155), (1e300, 2e300)],
)
def test_a_line_over_limits_far_beyond_its_nodes(limit, want):
    # 1 + 2t through three points: the quadratic coefficient is 0.
    line = newton([1.0, 2.0, 3.0], [3.0, 5.0, 7.0])
    assert line.integrate(-limit, limit) == want
    assert line.integrate(-limit, -limit) == 0.0


def _mp_newton_derivatives(x, y):
    """The interpolating polynomial of the data in mpmath at 60 digits (the model's own
    truth), as a function giving its derivatives of orders 0..k at t."""
    import mpmath

    ctx = mpmath.mp.clone()
    ctx.dps = 60
    nodes = [ctx.mpf(float(v)) for v in x]
    n = len(nodes)
    column = [ctx.mpf(float(v)) for v in y]
    cf = [column[0]]
    for j in range(1, n):
        column = [None] * j + [(column[i] - column[i - 1]) / (nodes[i] - nodes[i - j]) for i in range(j, n)]
        cf.append(column[j])

    def derivatives(t, k):
        d = [ctx.mpf(0)] * (k + 1)
        d[0] = cf[-1]
        tt = ctx.mpf(float(t))
        for i in range(n - 2, -1, -1):
            s = tt - nodes[i]
            for j in range(min(k, n - 1 - i), 0, -1):
                d[j] = d[j] * s + d[j - 1]
            d[0] = d[0] * s + cf[i]
        return [float(d[j] * ctx.factorial(j)) for j in range(k + 1)]

    return derivatives


# Nodes in an unsorted order and in a sorted one: each keeps at least the digits of SciPy's
# Krogh form on the same nodes in the same order, against the model itself.
@pytest.mark.parametrize(
    "x",
    [
        np.random.default_rng(0).permutation(_chebyshev(100)),
        np.random.default_rng(1).permutation(_chebyshev(50)),
        np.linspace(-1.0, 1.0, 20),
    ],
    ids=["chebyshev-100-shuffled", "chebyshev-50-shuffled", "equispaced-20"],
)
def test_derivatives_keep_the_digits_of_a_krogh_form(x):
    y = np.sin(4.0 * x)
    interp = newton(x, y)
    with pytest.warns(UserWarning) if len(x) > 30 else _no_warning():
        krogh = KroghInterpolator(x, y)
    truth = _mp_newton_derivatives(x, y)
    queries = np.linspace(-0.93, 0.91, 9)
    theirs = krogh.derivatives(queries, der=3)
    for order in (0, 1, 2):
        ours_error = krogh_error = 0.0
        for i, t in enumerate(queries):
            want = truth(t, order)[order]
            scale = max(abs(want), 1.0)
            ours_error = max(ours_error, abs(interp.derivative(float(t), order) - want) / scale)
            krogh_error = max(krogh_error, abs(theirs[order][i] - want) / scale)
        assert ours_error <= 5.0 * krogh_error + 1e-15, (order, ours_error, krogh_error)


class _no_warning:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
