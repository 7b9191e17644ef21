"""CubicSplineInterpolator: values against the exact not-a-knot spline (rational arithmetic)
and SciPy's CubicSpline, polynomial reproduction, the batch paths against single calls,
messages and representation."""
import bisect
import math
import struct
from fractions import Fraction

import mpmath
import numpy as np
import pytest
from hypothesis import assume, example, given
from hypothesis import strategies as st
from scipy.interpolate import CubicSpline

import pelumbra

C = pelumbra.CubicSplineInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."


def spline(x, y):
    interp = C()
    interp.fit(list(x), list(y))
    return interp


def bits(values):
    return [struct.pack("<d", v) for v in values]


def test_class_texts():
    assert C.__name__ == C.__qualname__ == "CubicSplineInterpolator"
    assert C.__module__ == "builtins"
    assert C.__text_signature__ == "()"
    doc_lines = C.__doc__.splitlines()
    assert "cubic spline interpolator" in doc_lines[0].lower()
    for name in ("x_values", "segments", "fitted", "Thomas"):
        assert name in C.__doc__ + C.fit.__doc__
    assert C.fit.__text_signature__ == "($self, x, y)"
    assert C.fit.__doc__.splitlines()[0] == "Fit the interpolator with data points"
    assert C.num_segments.__text_signature__ == "($self)"
    assert C.num_segments.__doc__.splitlines()[0] == "Get the number of spline segments"
    assert [a for a in dir(C) if not a.startswith("__")] == ["derivative", "fit", "integrate", "num_segments"]
    with pytest.raises(TypeError):
        type("Sub", (C,), {})


def test_fit_docstring_example():
    interp = C()
    interp.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0])
    assert interp(1.5) == 3.375


@pytest.mark.parametrize(
    "x, y, text, segments",
    [
        (None, None, "CubicSplineInterpolator(not fitted)", None),
        ([0, 1, 2], [0, 1, 4], "CubicSplineInterpolator(fitted with 3 points, 2 segments, x range: [0.00, 2.00])", 2),
        ([0.5, 1.25], [1, 2], "CubicSplineInterpolator(fitted with 2 points, 1 segments, x range: [0.50, 1.25])", 1),
        ([-0.125, 0.0, 1e300], [1, 2, 3],
         f"CubicSplineInterpolator(fitted with 3 points, 2 segments, x range: [-0.12, {1e300:.2f}])", 2),
    ],
)
def test_repr_and_num_segments(x, y, text, segments):
    interp = C() if x is None else spline(x, y)
    assert repr(interp) == text
    if segments is None:
        with pytest.raises(ValueError) as error:
            interp.num_segments()
        assert str(error.value) == NOT_FITTED
    else:
        assert interp.num_segments() == segments
        assert type(interp.num_segments()) is int


@pytest.mark.parametrize(
    "x, y, message",
    [
        ([0, 1, 1], [1, 2, 3], "x values must be strictly increasing"),
        ([0, 2, 1], [1, 2, 3], "x values must be strictly increasing"),
        ([0], [1], "Cubic spline interpolation requires at least 2 data points"),
        ([], [], "Cubic spline interpolation requires at least 2 data points"),
        ([0, 1], [1, 2, 3], "x and y must have the same length (2 vs 3)"),
        ([0], [1, 2], "x and y must have the same length (1 vs 2)"),
        ([2, math.nan, 0], [1, 2, 3], "x values must not contain NaN"),
    ],
)
def test_failed_fit_keeps_the_previous_spline(x, y, message):
    interp = spline([0, 1, 2], [0, 1, 4])
    with pytest.raises(ValueError) as error:
        interp.fit(x, y)
    assert str(error.value) == message
    assert repr(interp) == "CubicSplineInterpolator(fitted with 3 points, 2 segments, x range: [0.00, 2.00])"
    assert interp(3.0) == 9.0
    fresh = C()
    with pytest.raises(ValueError):
        fresh.fit(x, y)
    assert repr(fresh) == "CubicSplineInterpolator(not fitted)"


def test_conversion_errors_name_the_argument_and_touch_nothing():
    interp = spline([0, 1, 2], [0, 1, 4])
    with pytest.raises(TypeError, match="^argument 'x': "):
        interp.fit("abc", [1.0])
    with pytest.raises(TypeError, match="^argument 'y': "):
        interp.fit([0.0, 1.0], [1.0, "a"])
    assert interp.num_segments() == 2
    with pytest.raises(TypeError):
        interp.num_segments(1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'y'"):
        interp.fit([0.0])


@pytest.mark.parametrize("call", [lambda f: f(0.5), lambda f: f([0.5]), lambda f: f(np.array([0.5, 1.0])),
                                  lambda f: f(np.array([], dtype=float))])
def test_unfitted_calls_raise_the_not_fitted_message(call):
    with pytest.raises(ValueError) as error:
        call(C())
    assert str(error.value) == NOT_FITTED


def random_knots(rng, n, kind):
    if kind == "uniform":
        return np.linspace(-3.0, 7.0, n)
    if kind == "cumsum":
        return np.cumsum(np.full(n, 0.001))
    return np.sort(rng.uniform(-3.0, 7.0, n)) if n > 2 else np.array([-1.0, 2.5])


@pytest.mark.parametrize("kind", ["uniform", "random", "cumsum"])
@pytest.mark.parametrize("n", [4, 5, 10, 100, 2000])
def test_values_match_scipy_not_a_knot(kind, n):
    rng = np.random.default_rng(n)
    x = random_knots(rng, n, kind)
    y = rng.normal(size=n)
    interp = C()
    interp.fit(x, y)
    span = x[-1] - x[0]
    q = np.concatenate([rng.uniform(x[0] - 0.1 * span, x[-1] + 0.1 * span, 5000), x])
    want = CubicSpline(x, y)(q)
    got = interp(q)
    # Both solve the same system; they differ by the rounding of two solvers.
    scale = np.max(np.abs(want))
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9 * scale)
    # The knots are the data, exactly (the last one is the end of the last cubic).
    assert got[5000:-1].tolist() == y[:-1].tolist()


@pytest.mark.parametrize(
    "x, poly",
    [
        ([0.0, 2.0], lambda t: 3.0 * t - 1.0),
        ([-1.0, 0.5], lambda t: -2.0 * t),
        ([0.0, 1.0, 2.0], lambda t: t * t),
        ([-1.0, 0.5, 3.0], lambda t: 2.0 * t * t - t + 0.5),
        ([0.0, 1.0, 2.0, 3.0], lambda t: t ** 3),
        ([0.0, 1.0, 2.0, 3.0, 4.0], lambda t: t ** 3),
        ([-2.0, -0.5, 0.0, 1.25, 2.0, 4.0], lambda t: 0.5 * t ** 3 - t * t + 2.0),
        ([0.0, 0.25, 1.0, 1.5], lambda t: t ** 3 - 2.0 * t),
    ],
)
def test_reproduces_low_degree_polynomials_inside_and_outside(x, poly):
    interp = spline(x, [poly(t) for t in x])
    q = np.linspace(x[0] - 2.0, x[-1] + 2.0, 101)
    want = np.array([poly(t) for t in q])
    np.testing.assert_allclose(interp(q), want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(interp(q.tolist()), want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose([interp(v) for v in q], want, rtol=1e-12, atol=1e-12)


def test_cubic_from_four_points_is_exact():
    interp = spline([0, 1, 2, 3], [0, 1, 8, 27])
    for q in (-1.0, 0.5, 1.5, 2.5, 5.0):
        assert interp(q) == q ** 3
    assert interp(5.0) == 125.0
    assert spline([0, 2], [1, 5])([-1.0, 5.0]) == [-1.0, 11.0]


def test_results_follow_the_input_kind():
    interp = spline([0, 1, 2], [0, 1, 4])
    assert type(interp(1)) is float
    assert type(interp(np.float64(0.5))) is float
    assert interp(x=3.0) == 9.0
    out = interp(np.array([0.5, 3.0]))
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.tolist() == [0.25, 9.0]
    assert interp((0.5, 3.0)) == [0.25, 9.0]
    assert interp(np.array([0, 3])) == [0.0, 9.0]
    assert interp([]) == []
    assert interp(np.array([], dtype=float)).shape == (0,)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        interp(np.arange(10.0)[::2])
    with pytest.raises(ValueError, match="^Input must be a float, list of floats, or NumPy array$"):
        interp("abc")


@pytest.mark.parametrize("kind", ["uniform", "random", "cumsum"])
@pytest.mark.parametrize("order", ["sorted", "unsorted", "reversed"])
def test_batches_equal_single_calls_bit_for_bit(kind, order):
    rng = np.random.default_rng(len(kind) * 7 + len(order))
    for n in (2, 3, 4, 7, 1000):
        x = random_knots(rng, n, kind)
        interp = C()
        interp.fit(x, rng.normal(size=n))
        span = x[-1] - x[0]
        q = np.concatenate([rng.uniform(x[0] - span, x[-1] + span, 3000), x,
                            np.nextafter(x, -np.inf), np.nextafter(x, np.inf), [math.nan, -math.inf, math.inf]])
        if order == "sorted":
            q = np.sort(q)
        elif order == "reversed":
            q = np.sort(q)[::-1].copy()
        else:
            rng.shuffle(q)
        single = [interp(v) for v in q]
        assert bits(interp(q)) == bits(single)
        assert bits(interp(q.tolist())) == bits(single)
        for cut in (1, 8, 1023, 1025):
            assert bits(interp(q[:cut])) == bits(single[:cut])


@pytest.mark.parametrize("q", [math.nan, [math.nan], [0.5, math.nan, 1.5], [math.nan, 0.1, 0.2]])
@pytest.mark.parametrize("x", [[0, 1], [0, 1, 2], [0, 1, 2, 3], [0, 1, 2.5, 3, 4]])
def test_nan_queries_give_nan(x, q):
    interp = spline(x, [1.0] * len(x))
    out = interp(q)
    if isinstance(q, float):
        assert math.isnan(out)
    else:
        assert [math.isnan(v) for v in out] == [math.isnan(v) for v in q]
        assert [math.isnan(v) for v in interp(np.array(q))] == [math.isnan(v) for v in q]


def test_nearly_uniform_grid_uses_the_segment_that_contains_the_query():
    # Accumulated spacings drift from x0 + k h by more than rounding: the floor index alone
    # would name the wrong segment just below a knot.
    x = np.cumsum(np.full(100_000, 0.001))
    y = np.zeros_like(x)
    y[99_996] = 1.0
    interp = C()
    interp.fit(x, y)
    q = np.array([x[99_996] - 5.7e-11, x[99_996], x[99_996] + 5.7e-11])
    want = CubicSpline(x, y)(q)
    np.testing.assert_allclose(interp(q), want, rtol=1e-9, atol=1e-12)
    assert interp(x[99_996]) == 1.0
    assert [interp(v) for v in q] == interp(q).tolist()


# ---- the exact spline as oracle ----------------------------------------------------------------


def exact_spline(x, y):
    """The not-a-knot spline of the data in rationals (every double is one): the knots and,
    per interval, a, b, c, d of a + b t + c t**2 + d t**3 with t = q - x_i, and the data's
    conditioning. SciPy cannot serve here: on knots spread wide it is the less accurate one."""
    X = [Fraction(v) for v in x]
    n = len(X)
    h = [X[i + 1] - X[i] for i in range(n - 1)]
    s = [(Fraction(y[i + 1]) - Fraction(y[i])) / h[i] for i in range(n - 1)]
    if n == 2:
        c = [Fraction(0)] * 2
    elif n == 3:
        c = [(s[1] - s[0]) / (X[2] - X[0])] * 3  # the parabola
    else:
        # Unknowns c_i = S''(x_i) / 2: the third derivative continuous across x_1 and x_(n-2),
        # the first derivative continuous across every interior knot.
        rows = [{0: -h[1], 1: h[0] + h[1], 2: -h[0], "r": Fraction(0)}]
        for i in range(1, n - 1):
            rows.append({i - 1: h[i - 1], i: 2 * (h[i - 1] + h[i]), i + 1: h[i], "r": 3 * (s[i] - s[i - 1])})
        rows.append({n - 3: -h[n - 2], n - 2: h[n - 3] + h[n - 2], n - 1: -h[n - 3], "r": Fraction(0)})
        for k in range(n):  # banded elimination; exact, so any nonzero pivot will do
            p = next(j for j in range(k, min(n, k + 3)) if rows[j].get(k, 0) != 0)
            rows[k], rows[p] = rows[p], rows[k]
            for j in range(k + 1, min(n, k + 3)):
                if rows[j].get(k, 0) != 0:
                    f = rows[j][k] / rows[k][k]
                    for col, v in rows[k].items():
                        rows[j][col] = rows[j].get(col, 0) - f * v
        c = [Fraction(0)] * n
        for k in reversed(range(n)):
            rest = sum(v * c[col] for col, v in rows[k].items() if col != "r" and col > k)
            c[k] = (rows[k]["r"] - rest) / rows[k][k]
    pieces = [(Fraction(y[i]), s[i] - h[i] * (2 * c[i] + c[i + 1]) / 3, c[i], (c[i + 1] - c[i]) / (3 * h[i]))
              for i in range(n - 1)]
    # Eliminating c_0 and c_(n-1) by the not-a-knot conditions leaves end rows whose
    # diagonal dominance shrinks like h_1 / h_0 (and h_(n-3) / h_(n-2)); interior rows keep
    # half their diagonal whatever the spacing.
    kappa = 1 + (max(h[0] / h[1], h[-1] / h[-2]) if n >= 4 else 0)
    # The scale of the errors in the c_i: the solution's own size, and the rounding of each
    # right-hand side 3 (s_i - s_(i-1)) over its row's diagonal 2 (h_(i-1) + h_i).
    curvature = max([abs(ci) for ci in c] + [(abs(s[i]) + abs(s[i - 1])) / (h[i - 1] + h[i]) for i in range(1, n - 1)])
    return X, pieces, s, kappa, curvature


def assert_matches_exact_spline(got, x, y, queries):
    """Each value within a bound of the rounding a careful fit and evaluation commit: eps
    times the conditioning times the size of the terms (the first or last cubic outside),
    plus what underflow can lose: the smallest subnormal for each product, carried by the
    powers of t and the divisions by h that follow it."""
    X, pieces, s, kappa, curvature = exact_spline(x, y)
    eps = Fraction(2.0 ** -52)
    tiny = Fraction(math.ulp(0.0))
    for q, v in zip(queries, got):
        i = min(max(bisect.bisect_right(X, Fraction(q)) - 1, 0), len(pieces) - 1)
        a, b, c, d = pieces[i]
        t = Fraction(q) - X[i]
        want = a + t * (b + t * (c + t * d))
        h = X[i + 1] - X[i]
        size = abs(a) + abs(s[i] * t) + curvature * (h * abs(t) + t * t + abs(t) ** 3 / h)
        underflow = tiny * (1 + abs(t) + t * t + abs(t) ** 3) * (1 + 1 / h) ** 2
        assert abs(Fraction(v) - want) <= 8 * kappa * (eps * size + underflow), (q, v, float(want), float(kappa))


finite = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)


@st.composite
def spline_problems(draw):
    x = sorted(draw(st.lists(finite, min_size=2, max_size=40, unique=True)))
    # Knots closer than 1e-3 next to ones 1e6 apart make systems too ill-conditioned for
    # any double solve to be checked against.
    assume(all(b - a >= 1e-3 for a, b in zip(x, x[1:])))
    y = draw(st.lists(finite, min_size=len(x), max_size=len(x)))
    queries = draw(st.lists(st.one_of(st.sampled_from(x), finite), min_size=1, max_size=50))
    return x, y, queries


@given(spline_problems())
# Knots 1 apart next to ones 4e5 apart: SciPy's value is 2e-6 off, ours within 1e-12.
@example(([-475706.0, 0.0, 1.0, 358954.0], [0.0, 0.0, 229.0, 0.0], [17989.0, -475706.0, 1.0, 358954.0]))
@example(([0.0, 1.0, 124991.0, 135712.0, 156749.0, 364497.0], [0.0, 201.0, 0.0, 0.0, 0.0, 0.0], [-151783.0]))
@example(([0.0, 3.0], [0.0, 2.225073858507203e-309], [3.0]))  # a subnormal slope
def test_property_batches_agree_and_knots_are_exact(problem):
    x, y, queries = problem
    interp = spline(x, y)
    single = [interp(v) for v in queries]
    assert bits(interp(queries)) == bits(single)
    assert bits(interp(np.sort(np.array(queries)))) == bits([interp(v) for v in sorted(queries)])
    for q, v in zip(queries, single):
        if q in x[:-1]:
            assert v == y[x.index(q)]
    assert_matches_exact_spline(single, x, y, queries)


# ---- derivatives and integrals ---------------------------------------------------------------

import piecewise_calculus_checks as calculus  # noqa: E402


def knots(kind, n, rng):
    if kind == "uniform":
        return np.arange(n) * 0.25 - 3.0
    return np.cumsum(rng.uniform(0.05, 1.05, n)) - 3.0


def conditioning(x, y, order):
    """The size a derivative of this order can have from the data: rounding is relative to it."""
    h = np.diff(x).min() if len(x) > 1 else 1.0
    return (np.abs(y).max() + 1.0) / h**order


@pytest.mark.parametrize("kind", ["uniform", "random"])
@pytest.mark.parametrize("n", [2, 3, 4, 5, 30, 400])
def test_derivatives_and_integrals_match_scipy_not_a_knot(kind, n):
    rng = np.random.default_rng(n)
    x = knots(kind, n, rng)
    y = rng.uniform(-5.0, 5.0, n)
    ours, peer = spline(x, y), CubicSpline(x, y)
    width = x[-1] - x[0]
    queries = np.concatenate([rng.uniform(x[0] - 0.3 * width, x[-1] + 0.3 * width, 500), x])
    for order in range(5):
        want = peer(queries, order)
        tolerance = 1e-11 * conditioning(x, y, min(order, 3)) * (1.0 + (0.3 * width + 1.0) ** 3)
        np.testing.assert_allclose(ours.derivative(queries, order), want, rtol=0, atol=tolerance)
    limits = np.concatenate([rng.uniform(x[0] - 0.3 * width, x[-1] + 0.3 * width, 30), x[[0, n // 2, -1]]])
    scale = np.abs(peer(np.linspace(x[0] - 0.3 * width, x[-1] + 0.3 * width, 2001))).max() * 1.6 * width
    for a in limits:
        for b in limits:
            assert ours.integrate(a, b) == pytest.approx(peer.integrate(a, b), rel=0, abs=1e-12 * scale + 1e-300)


@pytest.mark.parametrize("how", ["pickle", "copy"])
@pytest.mark.parametrize("kind", ["uniform", "random"])
def test_integrals_over_many_segments_survive_a_copy_and_match_the_exact_model(how, kind):
    """Long spans come from totals that a fit forms and a restored copy forms again: a copy
    gives the original's bits, and the integral is the exact one of the stored pieces."""
    import copy
    import pickle

    rng = np.random.default_rng(31)
    x = knots(kind, 300, rng)
    y = rng.uniform(-5.0, 5.0, 300) + 20.0  # a large mean: the totals grow along the data
    ours = spline(x, y)
    twin = pickle.loads(pickle.dumps(ours)) if how == "pickle" else copy.deepcopy(ours)
    peer = CubicSpline(x, y)
    # Inside the data, where the integrals are of the size of the data (outside, the end
    # cubics' growth would set the scale); x[0] and x[-1] reach into the end pieces.
    width = x[-1] - x[0]
    scale = np.abs(peer(np.linspace(x[0], x[-1], 4001))).max() * width
    limits = np.concatenate([rng.uniform(x[0], x[-1], 12), x[[0, 1, 40, 150, -2, -1]]])
    for a in limits:
        for b in limits:
            assert bits([twin.integrate(a, b)]) == bits([ours.integrate(a, b)])
            assert ours.integrate(a, b) == pytest.approx(peer.integrate(a, b), rel=0, abs=1e-14 * scale)
    outside = [x[0] - 0.2 * width, x[-1] + 0.2 * width]
    for a in outside:
        for b in limits:
            assert bits([twin.integrate(a, b)]) == bits([ours.integrate(a, b)])


def test_a_sampled_cubic_gives_its_derivatives_and_integral_everywhere():
    x = [-1.0, 0.5, 1.0, 2.5, 4.0]
    interp = spline(x, [t**3 - 2 * t for t in x])
    for q in (-3.0, 0.0, 0.75, 2.5, 7.0):
        assert interp.derivative(q) == pytest.approx(3 * q * q - 2, rel=1e-12, abs=1e-12)
        assert interp.derivative(q, 2) == pytest.approx(6 * q, rel=1e-12, abs=1e-12)
        assert interp.derivative(q, 3) == pytest.approx(6.0, rel=1e-12)
        assert interp.derivative(q, 4) == 0.0
    assert interp.integrate(-2.0, 5.0) == pytest.approx((5.0**4 / 4 - 25.0) - (4.0 - 4.0), rel=1e-13)
    assert interp.integrate(0.0, math.inf) == math.inf
    assert interp.integrate(-math.inf, 0.0) == -math.inf


def test_a_knot_takes_the_right_hand_piece():
    """Order 3 jumps at an interior knot (away from the not-a-knot ones); the knot's value is
    the right-hand piece's, as SciPy's PPoly gives it."""
    x = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    y = np.array([0.0, 1.0, 0.0, 2.0, -1.0, 0.5])
    interp, peer = spline(x, y), CubicSpline(x, y)
    left = interp.derivative(float(np.nextafter(2.0, -np.inf)), 3)
    right = interp.derivative(2.0, 3)
    assert abs(left - right) > 1.0
    assert right == pytest.approx(peer(2.0, 3), rel=1e-12)
    assert right == pytest.approx(interp.derivative(2.5, 3), rel=1e-12)


def test_calculus_kinds_errors_texts_and_symmetries():
    interp = spline([0.0, 1.0, 2.5, 3.0, 4.0], [1.0, -2.0, 0.5, 3.0, 1.0])
    calculus.check_texts(C)
    calculus.check_kinds_and_order_zero(interp, [-math.inf, -1.0, 0.0, 0.5, 1.0, 2.5, 4.0, 9.0, math.inf, math.nan, 3.0])
    calculus.check_errors(interp, C())
    calculus.check_integral_symmetries(interp, [-math.inf, -2.0, 0.0, 0.7, 2.5, 4.0, 11.0, math.inf])


@given(
    x=st.lists(st.floats(-1e3, 1e3), min_size=2, max_size=40, unique=True).map(sorted),
    queries=st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), max_size=60),
    order=st.integers(0, 5),
)
def test_derivative_batches_equal_single_points(x, queries, order):
    if any(b - a < 1e-3 for a, b in zip(x, x[1:])):
        return
    interp = spline(x, [math.sin(t) for t in x])
    single = [interp.derivative(q, order) for q in queries]
    assert calculus.bits(interp.derivative(queries, order)) == calculus.bits(single)
    assert calculus.bits(interp.derivative(np.array(queries), order).tolist()) == calculus.bits(single)


# Integrals over many pieces keep the digits of summing their pieces: 100 001 knots of
# exp(5x) on [0, 1], spans from 17 pieces at the left end (1/30 of a thousandth of the
# whole area) to half the knots. The truth is the model's own: its pickled segments
# integrated in mpmath; SciPy's spline of the same data is the peer.
@pytest.fixture(scope="module")
def exp_spline():
    x = np.linspace(0.0, 1.0, 100_001)
    y = np.exp(5.0 * x)
    interp = spline(x, y)
    coefficients = np.frombuffer(interp.__reduce__()[2][3], dtype="<f8").reshape(-1, 4)
    return x, interp, coefficients, CubicSpline(x, y)


@pytest.mark.parametrize(
    "first,count",
    [(0, 17), (0, 18), (0, 64), (0, 65), (0, 200), (3, 129), (12_345, 1_000), (25_000, 50_000)],
)
def test_long_spans_keep_the_digits_of_their_pieces(exp_spline, first, count):
    x, interp, coefficients, peer = exp_spline
    last = first + count
    a = float(x[first] + 0.3 * (x[first + 1] - x[first]))
    b = float(x[last] + 0.6 * (x[last + 1] - x[last]))
    with mpmath.workdps(40):

        def part(i, u, v):
            a0, b0, c0, d0 = (mpmath.mpf(float(c)) for c in coefficients[i])
            origin = mpmath.mpf(float(x[i]))

            def f(q):
                t = mpmath.mpf(float(q)) - origin
                return t * (a0 + t * (b0 / 2 + t * (c0 / 3 + t * d0 / 4)))

            return f(v) - f(u)

        truth = part(first, a, x[first + 1]) + part(last, x[last], b)
        truth += mpmath.fsum(part(i, x[i], x[i + 1]) for i in range(first + 1, last))
        truth = float(truth)
    ours = interp.integrate(a, b)
    assert abs(ours - truth) <= 5e-15 * abs(truth)
    assert abs(ours - peer.integrate(a, b)) <= 5e-14 * abs(truth)
    assert interp.integrate(b, a) == -ours


# Limits far outside the knots on both sides: the end cubics' huge terms cancel down to the
# line's integral exactly (Fraction), neither to 0 nor through an overflow to NaN.
@pytest.mark.parametrize("half", [1e100, 1e155, 2.0**500])
def test_far_symmetric_limits_on_a_line_are_exact(half):
    x = [10.0, 10.5, 12.0, 13.25, 14.0]
    interp = spline(x, [0.75 * v - 2.5 for v in x])
    exact = Fraction(-2.5) * 2 * Fraction(half)
    assert interp.integrate(-half, half) == float(exact)
    assert math.isnan(interp.integrate(-math.inf, math.nan))
