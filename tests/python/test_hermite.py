"""HermiteInterpolator: values, messages, representation, coefficients; SciPy's
KroghInterpolator with repeated nodes as oracle."""
import inspect
import math
import re
from fractions import Fraction

import numpy as np
import pytest
from scipy.interpolate import KroghInterpolator

import _newton_form_exact as exact
import pelumbra

H = pelumbra.HermiteInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y, dy) first."


def hermite(x=(0.0, 1.0), y=(0.0, 1.0), dy=(0.0, 0.0)):
    """A HermiteInterpolator (by default the step 3t**2 - 2t**3 between 0 and 1)."""
    interp = H()
    interp.fit(list(x), list(y), list(dy))
    return interp


def test_class_exposes_only_its_methods():
    assert [a for a in dir(H) if not a.startswith("__")] == ["derivative", "fit", "get_coefficients", "integrate"]


def test_docstrings_and_signatures():
    assert H.__doc__ == "Hermite Polynomial Interpolator"
    assert H.__text_signature__ == "()"
    # These two docstrings are their text signatures alone.
    assert H.fit.__text_signature__ == "($self, x, y, dy)"
    assert H.fit.__doc__ is None
    assert H.get_coefficients.__text_signature__ == "($self)"
    assert H.get_coefficients.__doc__ is None
    for parameter in list(inspect.signature(H.fit).parameters.values())[1:]:
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_cubic_step_between_two_points():
    interp = H()
    assert repr(interp) == "HermiteInterpolator(not fitted)"
    interp.fit([0, 1], [0, 1], [0, 0])
    assert repr(interp) == "HermiteInterpolator(fitted with 2 points and derivatives)"
    assert interp.get_coefficients() == [0.0, 0.0, 1.0, -2.0]
    assert interp(0.5) == 0.5
    assert interp([0.0, 1.0, 2.0]) == [0.0, 1.0, -4.0]
    result = interp(np.array([0.0, 1.0, 2.0]))
    assert result.dtype == np.float64 and result.tolist() == [0.0, 1.0, -4.0]


def test_reproduces_a_quadratic_and_takes_keywords():
    interp = H()
    interp.fit([0.0, 1.0, 2.0], dy=[1.0, 3.0, 5.0], y=[1.0, 3.0, 7.0])
    assert interp.get_coefficients() == [1.0, 1.0, 1.0, 0.0, 0.0, 0.0]
    assert interp([0.0, 1.0, 2.0, 3.0, 0.5]) == [1.0, 3.0, 7.0, 13.0, 1.75]
    assert repr(interp) == "HermiteInterpolator(fitted with 3 points and derivatives)"


def test_one_point_is_its_tangent_line():
    interp = hermite([2.0], [3.0], [4.0])
    assert interp.get_coefficients() == [3.0, 4.0]
    assert interp([0.0, 5.0]) == [-5.0, 15.0]


def test_repeated_node_gives_non_finite_values():
    interp = hermite([0.0, 1.0, 1.0], [0.0, 1.0, 2.0], [1.0, 1.0, 1.0])
    assert not math.isfinite(interp(0.5))
    assert not np.isfinite(interp(np.array([0.25, 0.5]))).any()


@pytest.mark.parametrize(
    "x, y, dy, message",
    [
        ([0.0, 1.0], [0.0, 1.0], [0.0, 0.0, 0.0], "x and y/dy must have the same length (2 vs 3)"),
        ([0.0, 1.0], [0.0, 1.0], [0.0], "x and y/dy must have the same length (2 vs 1)"),
        ([0.0, 1.0, 2.0], [0.0, 1.0], [0.0, 1.0], "x and y/dy must have the same length (3 vs 2)"),
        ([], [], [1.0], "x and y/dy must have the same length (0 vs 1)"),
        ([], [], [], "x, y, and dy cannot be empty"),
    ],
)
def test_failed_fit_raises_and_keeps_the_previous_fit(x, y, dy, message):
    interp = hermite()
    with pytest.raises(ValueError) as error:
        interp.fit(x, y, dy)
    assert str(error.value) == message
    assert repr(interp) == "HermiteInterpolator(fitted with 2 points and derivatives)"
    assert interp.get_coefficients() == [0.0, 0.0, 1.0, -2.0]
    fresh = H()
    with pytest.raises(ValueError) as error:
        fresh.fit(x, y, dy)
    assert str(error.value) == message
    assert repr(fresh) == "HermiteInterpolator(not fitted)"


@pytest.mark.parametrize(
    "call",
    [
        lambda i: i(0.5),
        lambda i: i([0.5]),
        lambda i: i(np.array([0.5, 1.0])),
        lambda i: i(np.array([])),
        lambda i: i.get_coefficients(),
    ],
)
def test_unfitted_raises_the_hermite_hint(call):
    with pytest.raises(ValueError) as error:
        call(H())
    assert str(error.value) == NOT_FITTED


@pytest.mark.parametrize(
    "args, name",
    [
        (("abc", [1.0], [1.0]), "x"),
        (([1.0], None, object()), "y"),
        (([1.0], [1.0], [None]), "dy"),
    ],
)
def test_conversion_errors_name_the_first_failing_argument(args, name):
    interp = hermite()
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        interp.fit(*args)
    assert interp.get_coefficients() == [0.0, 0.0, 1.0, -2.0]


def test_binding_messages():
    with pytest.raises(TypeError, match=r"^HermiteInterpolator.fit\(\) missing 1 required positional argument: 'dy'$"):
        H().fit([0.0], [1.0])
    with pytest.raises(TypeError, match=r"^HermiteInterpolator.fit\(\) missing 3 required positional arguments: 'x', 'y', and 'dy'$"):
        H().fit()
    with pytest.raises(TypeError, match=r"^HermiteInterpolator.__new__\(\) takes 0 positional arguments but 1 was given$"):
        H(1)


# ---- SciPy as oracle ------------------------------------------------------------------------


def well_conditioned(rng, n):
    """Nodes near 0, 1, ..., n-1 in random order; values and slopes of moderate size."""
    x = rng.permutation(np.arange(n) + rng.uniform(-0.25, 0.25, n))
    return x, rng.normal(size=n), rng.normal(size=n)


def krogh(x, y, dy):
    """The same Hermite polynomial: each node given twice, value then derivative."""
    values = np.empty(2 * len(x))
    values[0::2], values[1::2] = y, dy
    return KroghInterpolator(np.repeat(x, 2), values)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8])
@pytest.mark.parametrize("seed", [1, 2])
def test_values_and_derivatives_agree_with_krogh(n, seed):
    rng = np.random.default_rng(seed)
    x, y, dy = well_conditioned(rng, n)
    interp = hermite(x, y, dy)
    oracle = krogh(x, y, dy)
    q = np.concatenate([rng.uniform(x.min() - 0.5, x.max() + 0.5, 400), x])
    expected = oracle(q)
    scale = max(np.max(np.abs(expected)), 1.0)
    np.testing.assert_allclose(interp(q), expected, rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(interp(q.tolist()), expected, rtol=0, atol=1e-10 * scale)
    # The model's own slopes at the nodes, by central differences, are the data's.
    h = 1e-6
    slopes = (interp(x + h) - interp(x - h)) / (2 * h)
    np.testing.assert_allclose(slopes, dy, rtol=0, atol=1e-5 * scale)
    np.testing.assert_allclose(interp(x), y, rtol=0, atol=1e-11 * scale)


@pytest.mark.parametrize("n", [1, 3, 10])
def test_every_batch_size_matches_single_calls_exactly(n):
    rng = np.random.default_rng(n)
    x, y, dy = well_conditioned(rng, n)
    interp = hermite(x, y, dy)
    for count in range(38):
        q = rng.uniform(-1.0, n, count)
        singles = np.array([interp(float(v)) for v in q])
        assert np.array_equal(interp(q).view(np.uint64), singles.view(np.uint64))
        assert np.array_equal(np.array(interp(q.tolist())).view(np.uint64), singles.view(np.uint64))


# ---- derivatives and integrals --------------------------------------------------------------


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def test_derivative_and_integrate_signatures():
    assert list(inspect.signature(H.derivative).parameters) == ["self", "x", "order"]
    assert inspect.signature(H.derivative).parameters["order"].default == 1
    assert list(inspect.signature(H.integrate).parameters) == ["self", "a", "b"]
    assert H.derivative.__doc__.splitlines()[0] == "Evaluate a derivative of the Hermite polynomial"


def test_derivatives_of_the_cubic_step_in_every_kind():
    interp = hermite()  # 3t**2 - 2t**3: 6t - 6t**2, 6 - 12t, -12, then 0
    assert interp.derivative([0.0, 0.5, 1.0]) == [0.0, 1.5, 0.0]
    assert interp.derivative(2.0, order=2) == -18.0
    result = interp.derivative(np.array([-1.0, 3.0]), 3)
    assert result.dtype == np.float64 and result.tolist() == [-12.0, -12.0]
    assert interp.derivative(0.25, 4) == 0.0
    q = np.array([0.1, -2.5, 7.0, np.nan])
    assert np.array_equal(bits(interp.derivative(q, order=0)), bits(interp(q)))
    assert interp.derivative([1.0, np.nan], 2**64)[0] == 0.0
    assert math.isnan(interp.derivative([1.0, np.nan], 2**64)[1])
    with pytest.raises(TypeError, match="^order must be an int, not float$"):
        interp.derivative(0.5, 2.0)
    with pytest.raises(ValueError, match="^order must be a non-negative integer, got -3$"):
        interp.derivative([0.5], -3)
    for call in (lambda: H().derivative(0.5), lambda: H().derivative(np.array([0.5]), 2), lambda: H().integrate(0.0, 1.0)):
        with pytest.raises(ValueError, match=f"^{re.escape(NOT_FITTED)}$"):
            call()


@pytest.mark.parametrize("n", [1, 2, 3, 5, 10])
@pytest.mark.parametrize("seed", [1, 2])
def test_derivatives_agree_with_krogh_and_the_exact_polynomial(n, seed):
    """Krogh's derivatives over the repeated nodes, and exact rational derivatives of the
    model's own form on a few points, within rounding of the size of its terms."""
    rng = np.random.default_rng(seed)
    x, y, dy = well_conditioned(rng, n)
    interp = hermite(x, y, dy)
    q = np.concatenate([rng.uniform(x.min() - 0.5, x.max() + 0.5, 200), x])
    expected = krogh(x, y, dy).derivatives(q, der=2 * n + 1)
    z = np.repeat(x, 2)
    cf = interp.get_coefficients()
    for order in range(2 * n + 1):
        got = interp.derivative(q, order)
        scale = max(np.max(np.abs(expected[order])), 1.0)
        np.testing.assert_allclose(got, expected[order], rtol=0, atol=1e-10 * scale)
        # Exactly, on a few points: rational arithmetic on the model's own form.
        for t, value in zip(q[::40], got[::40]):
            want = exact.derivative(z, cf, t, order)
            bound = exact.derivative(z, cf, t, order, absolute=True)
            assert abs(Fraction(value) - want) <= 8 * n * exact.EPS * bound, (order, t)


@pytest.mark.parametrize("order", [0, 1, 2, 3, 4, 19, 20])
def test_every_derivative_batch_matches_single_calls_exactly(order):
    rng = np.random.default_rng(order)
    x, y, dy = well_conditioned(rng, 10)
    interp = hermite(x, y, dy)
    for count in (0, 1, 3, 7, 8, 9, 33, 1025):
        q = rng.uniform(-1.0, 10.0, count)
        q[1::4] = np.nan
        singles = np.array([interp.derivative(float(v), order) for v in q])
        assert np.array_equal(bits(interp.derivative(q, order)), bits(singles))
        assert np.array_equal(bits(interp.derivative(q.tolist(), order)), bits(singles))


@pytest.mark.parametrize(("n", "a", "b"), [(1, -1.0, 4.0), (2, 0.0, 1.0), (3, -0.5, 2.5), (6, 0.3, 4.1), (10, -1.0, 9.5)])
def test_integrals_are_those_of_the_exact_polynomial(n, a, b):
    rng = np.random.default_rng(n)
    x, y, dy = well_conditioned(rng, n)
    interp = hermite(x, y, dy)
    z = np.repeat(x, 2)
    cf = interp.get_coefficients()
    got = interp.integrate(a, b)
    assert abs(Fraction(got) - exact.integral(z, cf, a, b)) <= exact.integral_tolerance(z, cf, a, b)
    assert interp.integrate(b, a) == -got
    assert interp.integrate(b, b) == 0.0


def test_integrals_of_closed_forms_and_at_infinity():
    step = hermite()
    assert step.integrate(0.0, 1.0) == pytest.approx(0.5, rel=4 * exact.EPS, abs=0)
    # The tangent line 3 + 4 (t - 2) has the area 3 + 4 (1/2 - 2) over [0, 1].
    line = hermite([2.0], [3.0], [4.0])
    assert line.integrate(0.0, 1.0) == -3.0
    # The cubic step's antiderivative t^3 - t^4 / 2 goes to -inf at both ends: the area
    # is -inf to the right, +inf from the left, and no number over the whole line.
    assert step.integrate(0.0, math.inf) == -math.inf
    assert step.integrate(-math.inf, 0.0) == math.inf
    assert math.isnan(step.integrate(-math.inf, math.inf))
    assert math.isnan(step.integrate(0.0, math.nan))


def _mp_hermite_taylor(x, y, dy):
    """The Hermite form's coefficients over the doubled nodes, in mpmath at 60 digits, and a
    function giving its derivatives of orders 0..k at t: the model's own truth."""
    import mpmath

    ctx = mpmath.mp.clone()
    ctx.dps = 60
    z = [ctx.mpf(float(v)) for v in np.repeat(x, 2)]
    m = len(z)
    column = [ctx.mpf(float(v)) for v in np.repeat(y, 2)]
    cf = [column[0]]
    for j in range(1, m):
        column = [None] * j + [
            ctx.mpf(float(dy[i // 2])) if z[i] == z[i - j] else (column[i] - column[i - 1]) / (z[i] - z[i - j])
            for i in range(j, m)
        ]
        cf.append(column[j])

    def derivatives(t, k):
        d = [ctx.mpf(0)] * (k + 1)
        d[0] = cf[-1]
        tt = ctx.mpf(float(t))
        for i in range(m - 2, -1, -1):
            s = tt - z[i]
            for j in range(min(k, m - 1 - i), 0, -1):
                d[j] = d[j] * s + d[j - 1]
            d[0] = d[0] * s + cf[i]
        return [float(d[j] * ctx.factorial(j)) for j in range(k + 1)]

    return derivatives


def _chebyshev(n):
    return np.cos(np.pi * (np.arange(n) + 0.5) / n)


# Nodes in a given, unsorted order are where the coefficients' rounding shows; the bar is
# SciPy's Krogh form on the same nodes in the same order, both against the model itself.
@pytest.mark.parametrize(
    "x, orders",
    [
        (np.random.default_rng(0).permutation(_chebyshev(50)), (1, 2)),
        (np.random.default_rng(2).permutation(_chebyshev(50)), (1, 2)),
        (np.linspace(-1.0, 1.0, 10), (1, 2, 3)),
    ],
    ids=["chebyshev-50-shuffled-a", "chebyshev-50-shuffled-b", "equispaced-10"],
)
def test_derivatives_keep_the_digits_of_a_krogh_form(x, orders):
    y, dy = np.sin(4.0 * x), 4.0 * np.cos(4.0 * x)
    interp = hermite(x, y, dy)
    values = np.empty(2 * len(x))
    values[0::2], values[1::2] = y, dy
    with pytest.warns(UserWarning) if len(x) > 15 else _no_warning():
        krogh = KroghInterpolator(np.repeat(x, 2), values)
    truth = _mp_hermite_taylor(x, y, dy)
    queries = np.linspace(-0.93, 0.91, 9)
    theirs = krogh.derivatives(queries, der=max(orders) + 1)
    for order in orders:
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


# exp(x / s) at Chebyshev nodes scaled by s: the digits of the model do not depend on s,
# though its divided differences in x leave the range of doubles; a pickle keeps the model.
@pytest.mark.parametrize("s", [1e30, 1e300, 1e-30, 1e-300])
def test_nodes_of_extreme_spread_and_their_pickles(s):
    import pickle

    t = _chebyshev(12)
    interp = hermite(s * t, np.exp(t), np.exp(t) / s)
    q = np.linspace(-0.9, 0.9, 11)
    np.testing.assert_allclose(interp(q * s), np.exp(q), rtol=1e-13, atol=0)
    np.testing.assert_allclose(s * interp.derivative(q * s, 1), np.exp(q), rtol=1e-11, atol=0)
    assert interp.integrate(-s / 2, s / 2) / s == pytest.approx(math.exp(0.5) - math.exp(-0.5), rel=1e-13)
    copy = pickle.loads(pickle.dumps(interp))
    assert copy(q * s).tobytes() == interp(q * s).tobytes()
    assert copy.derivative(q * s, 1).tobytes() == interp.derivative(q * s, 1).tobytes()
    # NaN stays the one quiet NaN through the scaled variable.
    quiet = np.float64(math.nan).tobytes()
    assert np.float64(interp.derivative(math.nan, 1)).tobytes() == quiet
    assert np.float64(interp.integrate(math.nan, s)).tobytes() == quiet


@pytest.mark.parametrize("limit", [1e100, 1e155, 1e300])
def test_a_line_over_limits_far_beyond_its_nodes(limit):
    line = hermite([1.0, 2.0], [3.0, 5.0], [2.0, 2.0])
    assert line.integrate(-limit, limit) == 2.0 * limit
    assert line.integrate(limit, -limit) == -2.0 * limit
