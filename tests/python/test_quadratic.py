"""QuadraticInterpolator: values against the parabola through each triplet, the segment
rules on every path, messages, representation and class shape."""
import inspect
import math
import struct
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import pelumbra

Q = pelumbra.QuadraticInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."
TOO_FEW = "Quadratic interpolation requires at least 3 data points"


def fitted(x=(0.0, 1.0, 2.0), y=(1.0, 3.0, 7.0)):
    """A QuadraticInterpolator fitted with the given points (by default p(x) = 1 + x + x**2)."""
    interp = Q()
    interp.fit(list(x), list(y))
    return interp


def bits(values):
    """Exact identity, NaN included and -0 distinct from 0."""
    return [struct.pack("<d", v) for v in values]


def expected_segment(x, q):
    """The parabola a query must use, found without the library: the interval
    x[i] <= q < x[i+1] (the first below x[0], the last from x[-1] on), then the parabola
    through the knot left of it and its two ends."""
    n = len(x)
    i = int(np.clip(np.searchsorted(x, q, side="right") - 1, 0, n - 2))
    return min(max(i, 1) - 1, n - 3)


def exact_parabola(x3, y3, q):
    """The parabola through three points, in exact rational arithmetic: its value at q and
    the size of its terms around the middle knot, which sets the rounding to expect."""
    xa, xb, xc = (Fraction(v) for v in x3)
    ya, yb, yc = (Fraction(v) for v in y3)
    d1 = (yb - ya) / (xb - xa)
    c = ((yc - yb) / (xc - xb) - d1) / (xc - xa)
    b = d1 + c * (xb - xa)
    t = Fraction(q) - xb
    return float(yb + b * t + c * t * t), float(abs(yb) + abs(b * t) + abs(c * t * t))


def assert_on_parabola(got, x, y, q, rel=1e-13):
    s = expected_segment(x, q)
    want, scale = exact_parabola(x[s:s + 3], y[s:s + 3], q)
    assert abs(got - want) <= rel * (1.0 + scale), (q, s, got, want)


# ---- class shape ---------------------------------------------------------------------------


def test_class_exposes_only_fit():
    assert [a for a in dir(Q) if not a.startswith("__")] == ["derivative", "fit", "integrate"]
    assert [a for a in dir(Q()) if not a.startswith("__")] == ["derivative", "fit", "integrate"]


def test_signatures_and_docstrings():
    assert list(inspect.signature(Q).parameters) == []
    assert list(inspect.signature(Q.fit).parameters) == ["self", "x", "y"]
    assert Q.__text_signature__ == "()"
    assert Q.__doc__.splitlines()[0] == "Piecewise Quadratic Interpolator"
    for attribute in ("x_values", "coefficients", "fitted"):
        assert f"\n{attribute} : " in Q.__doc__
    assert "a0, b0, c0, a1, b1, c1" in Q.__doc__
    assert Q.fit.__doc__.splitlines()[0] == "Fit the interpolator with data points"
    assert "strictly increasing" in Q.fit.__doc__
    assert "fewer than 3 data points" in Q.fit.__doc__


def test_class_is_final():
    assert Q.__module__ == "builtins" and Q.__qualname__ == "QuadraticInterpolator"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (Q,), {})
    with pytest.raises(TypeError, match=r"^QuadraticInterpolator.__new__\(\) takes 0 positional arguments but 1 was given$"):
        Q(1)
    with pytest.raises(TypeError, match=r"^QuadraticInterpolator.fit\(\) missing 1 required positional argument: 'y'$"):
        Q().fit([0.0, 1.0, 2.0])


@pytest.mark.parametrize(
    "x, text",
    [
        (None, "QuadraticInterpolator(not fitted)"),
        ([0.0, 1.0, 2.0, 3.0], "QuadraticInterpolator(fitted with 4 points, x range: [0.00, 3.00])"),
        ([-0.125, 0.0, 7.0], "QuadraticInterpolator(fitted with 3 points, x range: [-0.12, 7.00])"),
        ([-1e-9, 0.0, 1.005], "QuadraticInterpolator(fitted with 3 points, x range: [-0.00, 1.00])"),
        ([0.0, 1.0, 1e300], f"QuadraticInterpolator(fitted with 3 points, x range: [0.00, {1e300:.2f}])"),
    ],
)
def test_repr(x, text):
    interp = Q() if x is None else fitted(x, [1.0] * len(x))
    assert repr(interp) == text


# ---- values --------------------------------------------------------------------------------


def test_docstring_example_and_extrapolation():
    interp = fitted()
    assert interp(3.0) == 13.0
    assert interp(-2.0) == 3.0
    assert interp([3.0, 0.5]) == [13.0, 1.75]
    assert interp(np.array([0.5, 3.0])).tolist() == [1.75, 13.0]
    assert interp(1) == 3.0 and type(interp(1)) is float


@pytest.mark.parametrize("grid", ["uniform", "non-uniform"])
@pytest.mark.parametrize("n", [3, 4, 7, 60])
def test_values_are_the_parabola_through_each_triplet(grid, n):
    rng = np.random.default_rng(n)
    x = np.linspace(-2.0, 5.0, n) if grid == "uniform" else np.cumsum(rng.uniform(0.05, 1.0, n)) - 3.0
    y = rng.normal(size=n) * 3.0
    interp = fitted(x, y)
    q = np.concatenate([rng.uniform(x[0] - 1.0, x[-1] + 1.0, 300), x])
    from_array = interp(q)
    from_list = interp(q.tolist())
    for j, v in enumerate(q):
        assert_on_parabola(from_array[j], x, y, v)
        assert from_list[j] == from_array[j]
    # Interior knots are the middle knots of the parabolas serving them: their y exactly.
    assert interp(x)[1:-1].tolist() == y[1:-1].tolist()
    assert [interp(float(v)) for v in x[1:-1]] == y[1:-1].tolist()
    np.testing.assert_allclose(interp(x)[[0, -1]], y[[0, -1]], rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize(
    "x",
    [[0.0, 1.0, 2.0], [-3.0, -0.5, 0.25, 4.0], np.linspace(-5.0, 5.0, 11).tolist(), [0.1, 0.35, 2.0, 2.2, 9.0]],
)
def test_reproduces_x_squared_including_extrapolation(x):
    interp = fitted(x, [v * v for v in x])
    q = np.array([x[0] - 10.0, x[0] - 0.5, x[0], (x[0] + x[1]) / 2, x[-1], x[-1] + 0.5, x[-1] + 10.0])
    np.testing.assert_allclose(interp(q), q * q, rtol=1e-12, atol=1e-12)
    assert [interp(float(v)) for v in q] == interp(q).tolist()


@pytest.mark.parametrize(
    "x",
    [
        [1e6, 1e6 + 1.0, 1e6 + 2.0, 1e6 + 3.0],
        (1.7e9 + 60.0 * np.arange(50)).tolist(),  # time stamps in seconds, one a minute
        np.cumsum(np.full(100_000, 0.001)).tolist(),  # accumulated: t += dt
    ],
    ids=["offset", "timestamps", "cumsum"],
)
def test_knots_far_from_zero_keep_their_values(x):
    x = np.array(x)
    y = np.random.default_rng(x.size).normal(size=x.size)
    interp = fitted(x, y)
    got = interp(x)
    assert got[1:-1].tolist() == y[1:-1].tolist()
    np.testing.assert_allclose(got[[0, -1]], y[[0, -1]], rtol=1e-12, atol=1e-12)
    q = (x[:-1] + np.diff(x) * 0.3)[::max(1, x.size // 200)].copy()
    for v, value in zip(q, interp(q)):
        assert_on_parabola(value, x, y, v)


def test_nan_query_gives_nan_on_every_path():
    for x in ([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.5, 3.0]):
        interp = fitted(x, [1.0, 2.0, 0.0, 5.0])
        assert math.isnan(interp(math.nan))
        for q in ([math.nan], [0.5, math.nan], [math.nan, 2.0, 0.5], [0.1, 0.2, math.nan, 9.0]):
            for out in (interp(q), interp(np.array(q)).tolist()):
                assert [math.isnan(v) for v in out] == [math.isnan(v) for v in q]


def test_closely_spaced_knots_give_chords():
    # Determinants of about 2e-15 fall under the degeneracy threshold: the segments are
    # the chords through each triplet's first two points.
    x = [0.0, 1e-5, 2e-5, 3e-5]
    interp = fitted(x, [0.0, 1.0, 0.0, 5.0])
    assert interp(0.5e-5) == pytest.approx(0.5, rel=1e-9)
    assert interp(3e-5) == pytest.approx(-1.0, rel=1e-9)  # chord through x[1], x[2], not 5


# ---- batch paths against single points, bit for bit -----------------------------------------


finite = st.floats(min_value=-1e3, max_value=1e3, allow_nan=False, allow_infinity=False)


@given(
    x=st.lists(finite, min_size=3, max_size=40, unique=True).map(sorted),
    data=st.data(),
)
def test_batches_equal_single_points(x, data):
    # -0.0 and 0.0 are distinct to `unique` but not strictly increasing.
    if any(a >= b for a, b in zip(x, x[1:])):
        return
    y = data.draw(st.lists(finite, min_size=len(x), max_size=len(x)))
    interp = fitted(x, y)
    extra = data.draw(st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), max_size=30))
    knots = data.draw(st.lists(st.sampled_from(x), max_size=10))
    q = extra + knots + [math.nextafter(v, math.inf) for v in knots]
    single = bits(interp(float(v)) for v in q)
    for batch in (q, sorted(q, key=lambda v: (math.isnan(v), v))):
        expected = bits(interp(float(v)) for v in batch)
        assert bits(interp(batch)) == expected
        assert bits(interp(np.array(batch, dtype=np.float64)).tolist()) == expected
    assert bits(interp(q)) == single
    # Interior knots give their own y on every path.
    inner = [v for v in knots if x[0] < v < x[-1]]
    want = [y[x.index(v)] for v in inner]
    assert interp(inner) == want
    assert interp(np.array(sorted(inner))).tolist() == [y[x.index(v)] for v in sorted(inner)]
    assert [interp(v) for v in inner] == want


@pytest.mark.parametrize(
    "x",
    [
        np.linspace(-3.0, 7.0, 5000),  # uniform: the floor index
        np.cumsum(np.full(100_000, 0.001)),  # uniform by the test, drifting from x0 + k h
        np.cumsum(np.random.default_rng(1).uniform(0.01, 1.0, 2000)),  # searched
    ],
    ids=["linspace", "cumsum", "random"],
)
def test_every_path_takes_the_interval_of_the_query(x):
    rng = np.random.default_rng(3)
    y = rng.normal(size=x.size)
    interp = fitted(x, y)
    picks = rng.choice(x.size, 300, replace=False)
    q = np.concatenate([x[picks], np.nextafter(x[picks], -np.inf), np.nextafter(x[picks], np.inf),
                        rng.uniform(x[0] - 1.0, x[-1] + 1.0, 300), [x[0], x[-1], -1e300, 1e300]])
    q = rng.permutation(q)
    singles = np.array([interp(float(v)) for v in q])
    assert bits(interp(q)) == bits(singles)
    order = np.argsort(q, kind="stable")
    assert bits(interp(q[order])) == bits(singles[order])
    # The value is the parabola of the query's own interval.
    for j in range(0, q.size, 7):
        if abs(q[j]) < 1e100:
            assert_on_parabola(singles[j], x, y, q[j])


# ---- errors --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, y, message",
    [
        ([0.0, 1.0, 2.0], [0.0, 1.0], "x and y must have the same length (3 vs 2)"),
        ([0.0, 1.0], [0.0, 1.0, 2.0], "x and y must have the same length (2 vs 3)"),
        ([0.0, 1.0], [0.0, 1.0], TOO_FEW),
        ([], [], TOO_FEW),
        ([math.nan, 1.0], [0.0, 1.0], TOO_FEW),
        ([2.0, math.nan, 0.0], [0.0, 1.0, 2.0], "x values must not contain NaN"),
        ([1.0, 0.0, math.nan], [0.0, 1.0, 2.0], "x values must not contain NaN"),
        ([0.0, 1.0, 1.0], [0.0, 1.0, 2.0], "x values must be strictly increasing"),
        ([0.0, 2.0, 1.0], [0.0, 1.0, 2.0], "x values must be strictly increasing"),
    ],
)
def test_failed_fit_raises_and_keeps_the_previous_fit(x, y, message):
    interp = fitted([0.0, 1.0, 2.0, 3.0], [1.0, 3.0, 7.0, 13.0])
    before = repr(interp)
    with pytest.raises(ValueError) as error:
        interp.fit(x, y)
    assert str(error.value) == message
    assert repr(interp) == before
    assert interp(4.0) == 21.0
    fresh = Q()
    with pytest.raises(ValueError) as error:
        fresh.fit(x, y)
    assert str(error.value) == message
    assert repr(fresh) == "QuadraticInterpolator(not fitted)"


def test_conversion_errors_name_the_argument_and_stop_there():
    class Untouchable:
        def __len__(self):
            raise AssertionError("y must not be converted after x failed")

        def __getitem__(self, index):
            raise AssertionError("y must not be converted after x failed")

    interp = fitted()
    with pytest.raises(TypeError, match="^argument 'x': "):
        interp.fit("abc", Untouchable())
    with pytest.raises(TypeError, match="^argument 'x': 'int' object cannot be cast as 'Sequence'$"):
        interp.fit(1, Untouchable())
    with pytest.raises(TypeError, match="^argument 'y': "):
        interp.fit([0.0, 1.0, 2.0], [0.0, "a", 1.0])
    assert interp(3.0) == 13.0


@pytest.mark.parametrize("query", [1.0, [1.0], [], np.array([1.0, 2.0]), np.array([])], ids=repr)
def test_unfitted_calls_raise_the_not_fitted_error(query):
    with pytest.raises(ValueError, match=r"^Interpolator not fitted\. Call fit\(x, y\) first\.$"):
        Q()(query)


def test_empty_batches_on_a_fitted_instance():
    interp = fitted()
    assert interp([]) == []
    out = interp(np.array([]))
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.size == 0


def test_unusable_input():
    interp = fitted()
    for query in ("abc", None, [1.0, "a"]):
        with pytest.raises(ValueError, match="^Input must be a float, list of floats, or NumPy array$"):
            interp(query)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        interp(np.arange(10.0)[::2])


# ---- derivatives and integrals ---------------------------------------------------------------

import piecewise_calculus_checks as calculus  # noqa: E402


def exact_triplet(x3, y3):
    """The parabola through three points around its middle knot in exact rationals:
    (xb, a, b, c) with p = a + b t + c t^2, t = q - xb."""
    xa, xb, xc = (Fraction(v) for v in x3)
    ya, yb, yc = (Fraction(v) for v in y3)
    d1 = (yb - ya) / (xb - xa)
    c = ((yc - yb) / (xc - xb) - d1) / (xc - xa)
    return xb, yb, d1 + c * (xb - xa), c


def exact_integral(x, y, a, b):
    """The integral of the model from a to b (a < b) in exact rationals: each interval's
    parabola (the end ones extended) over its part of [a, b]."""
    n = len(x)
    total = Fraction(0)
    for i in range(n - 1):
        lo = a if i == 0 else max(a, x[i])
        hi = b if i == n - 2 else min(b, x[i + 1])
        if not lo < hi:
            continue
        s = min(max(i, 1) - 1, n - 3)
        xb, pa, pb, pc = exact_triplet(x[s:s + 3], y[s:s + 3])
        antiderivative = lambda q: (lambda t: pa * t + pb * t * t / 2 + pc * t**3 / 3)(Fraction(q) - xb)  # noqa: E731
        total += antiderivative(hi) - antiderivative(lo)
    return total


@pytest.mark.parametrize("grid", ["uniform", "non-uniform"])
@pytest.mark.parametrize("n", [3, 4, 7, 60])
def test_derivatives_are_exact_for_the_intervals_parabola(grid, n):
    rng = np.random.default_rng(n + len(grid))
    x = np.arange(n) * 0.5 - 1.0 if grid == "uniform" else np.cumsum(rng.uniform(0.05, 1.05, n)) - 2.0
    y = rng.uniform(-5.0, 5.0, n)
    interp = fitted(x, y)
    width = x[-1] - x[0]
    queries = np.concatenate([rng.uniform(x[0] - 0.3 * width, x[-1] + 0.3 * width, 300), x])
    first, second = interp.derivative(queries), interp.derivative(queries, 2)
    for q, d1, d2 in zip(queries.tolist(), first.tolist(), second.tolist()):
        s = expected_segment(x, q)
        xb, _, b, c = exact_triplet(x[s:s + 3], y[s:s + 3])
        t = Fraction(q) - xb
        assert abs(d1 - float(b + 2 * c * t)) <= 1e-13 * (1.0 + float(abs(b) + abs(2 * c * t))), (q, s)
        assert abs(d2 - float(2 * c)) <= 1e-13 * (1.0 + float(abs(2 * c))), (q, s)
    assert interp.derivative(queries, 3).tolist() == [0.0] * len(queries)


@pytest.mark.parametrize("n", [3, 4, 9, 80])
def test_integrals_are_exact_per_parabola(n):
    rng = np.random.default_rng(100 + n)
    x = (np.cumsum(rng.uniform(0.05, 1.05, n)) - 2.0).tolist()
    y = rng.uniform(-5.0, 5.0, n).tolist()
    interp = fitted(x, y)
    width = x[-1] - x[0]
    limits = rng.uniform(x[0] - 0.3 * width, x[-1] + 0.3 * width, 12).tolist() + [x[0], x[n // 2], x[-1]]
    dense = np.linspace(x[0] - 0.3 * width, x[-1] + 0.3 * width, 4001)
    scale = float(np.abs(interp(dense)).max()) * 1.6 * width
    for a in limits:
        for b in limits:
            if a < b:
                want = float(exact_integral(x, y, a, b))
                assert abs(interp.integrate(a, b) - want) <= 1e-13 * scale, (a, b)


def test_a_sampled_quadratic_gives_its_derivatives_and_integral_everywhere():
    x = [-1.0, 0.5, 1.0, 2.5, 4.0]
    interp = fitted(x, [3 * t * t - 2 * t + 1 for t in x])
    for q in (-5.0, 0.0, 0.75, 2.5, 9.0):
        assert interp.derivative(q) == pytest.approx(6 * q - 2, rel=1e-13, abs=1e-13)
        assert interp.derivative(q, 2) == pytest.approx(6.0, rel=1e-13)
    antiderivative = lambda t: t**3 - t**2 + t  # noqa: E731
    assert interp.integrate(-3.0, 6.0) == pytest.approx(antiderivative(6.0) - antiderivative(-3.0), rel=1e-14)
    assert interp.integrate(0.0, math.inf) == math.inf
    assert interp.integrate(math.inf, 0.0) == -math.inf


def test_a_knot_takes_the_right_hand_parabola():
    """At x_2 the interval rule picks the parabola through points 1, 2, 3 (around x_2, whose
    slope there is its b exactly); the parabola left of the knot has another slope."""
    x, y = [0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 0.0, 2.0, -1.0]
    interp = fitted(x, y)
    _, _, b, _ = exact_triplet(x[1:4], y[1:4])
    assert interp.derivative(2.0) == float(b)
    assert abs(interp.derivative(float(np.nextafter(2.0, -np.inf))) - float(b)) > 0.5


def test_calculus_kinds_errors_texts_and_symmetries():
    interp = fitted([0.0, 1.0, 2.5, 3.0, 4.0], [1.0, -2.0, 0.5, 3.0, 1.0])
    calculus.check_texts(Q)
    calculus.check_kinds_and_order_zero(interp, [-math.inf, -1.0, 0.0, 0.5, 1.0, 2.5, 4.0, 9.0, math.inf, math.nan, 3.0])
    calculus.check_errors(interp, Q())
    calculus.check_integral_symmetries(interp, [-math.inf, -2.0, 0.0, 0.7, 2.5, 4.0, 11.0, math.inf])


@given(
    x=st.lists(st.floats(-1e3, 1e3), min_size=3, max_size=40, unique=True).map(sorted),
    queries=st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), max_size=60),
    order=st.integers(0, 4),
)
def test_derivative_batches_equal_single_points(x, queries, order):
    interp = fitted(x, [math.sin(t) for t in x])
    single = [interp.derivative(q, order) for q in queries]
    assert calculus.bits(interp.derivative(queries, order)) == calculus.bits(single)
    assert calculus.bits(interp.derivative(np.array(queries), order).tolist()) == calculus.bits(single)
