"""LeastSquaresInterpolator: numpy.polyfit and exact rational least squares as oracles, R²
recomputed, messages, repr, getters, data far from the origin."""
import copy
import doctest
import inspect
import math
import pickle
import struct
from fractions import Fraction

import numpy as np
import pytest
from numpy.polynomial import Polynomial

import pelumbra

LS = pelumbra.LeastSquaresInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."
SIZE_MAX = 2**64 - 1


def fitted(degree, x, y):
    interp = LS(degree)
    interp.fit(list(x), list(y))
    return interp


def same_bits(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


# ---- numpy as oracle ------------------------------------------------------------------------


def noisy_data(seed, degree, n=60):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, n)
    true = rng.normal(size=degree + 1)
    y = np.polyval(true, x) + 0.05 * rng.normal(size=n)
    return x, y


@pytest.mark.parametrize("degree", range(7))
@pytest.mark.parametrize("seed", [1, 2])
def test_coefficients_and_values_match_numpy_polyfit(degree, seed):
    x, y = noisy_data(seed, degree)
    interp = LS(degree)
    interp.fit(x, y)
    theirs = np.polyfit(x, y, degree)  # highest power first
    np.testing.assert_allclose(interp.get_coefficients(), theirs[::-1], rtol=1e-9, atol=1e-11)
    q = np.linspace(-1.25, 1.25, 257)
    np.testing.assert_allclose(interp(q), np.polyval(theirs, q), rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("degree", [0, 1, 3, 5])
def test_r_squared_recomputed_independently(degree):
    x, y = noisy_data(7, degree, n=80)
    interp = LS(degree)
    interp.fit(x, y)
    # From numpy's own fit, with numpy's own sums.
    residuals = y - np.polyval(np.polyfit(x, y, degree), x)
    expected = 1.0 - np.sum(residuals**2) / np.sum((y - y.mean()) ** 2)
    assert interp.r_squared() == pytest.approx(expected, rel=1e-10, abs=1e-12)
    assert 0.0 <= interp.r_squared() <= 1.0


def test_r_squared_follows_the_stored_points_in_order():
    # The same sums in the same order, written out: equal to the last bit.
    x, y = noisy_data(3, 2, n=25)
    interp = LS(2)
    interp.fit(x, y)
    a = interp.get_coefficients()
    total = 0.0
    for v in y:
        total = total + v
    mean = total / len(y)
    ss_res = ss_tot = 0.0
    for xi, yi in zip(x.tolist(), y.tolist()):
        p = 0.0
        for ak in reversed(a):
            p = p * xi + ak
        ss_res = ss_res + (yi - p) * (yi - p)
        ss_tot = ss_tot + (yi - mean) * (yi - mean)
    assert interp.r_squared() == 1.0 - ss_res / ss_tot


# ---- the stated examples ---------------------------------------------------------------


def test_line_through_three_points():
    interp = fitted(1, [0, 1, 2], [1, 3, 5])
    assert repr(interp) == "LeastSquaresInterpolator(degree=1, fitted with 3 points, R²=1.0000)"
    assert interp.get_coefficients() == [1.0, 2.0]
    assert interp(4.0) == 9.0
    assert interp([0.0, 10.0]) == [1.0, 21.0]
    assert interp.r_squared() == 1.0


def test_exact_parabola_comes_out_exact():
    coefficients = fitted(2, [0, 1, 2, 3], [1, 2, 5, 10]).get_coefficients()
    assert coefficients == [1.0, 0.0, 1.0]
    assert fitted(2, [0, 1, 2, 3], [1, 2, 5, 10])(4.0) == 17.0


def test_degree_zero_is_the_mean():
    interp = fitted(0, [0, 1, 2, 3], [3, 1, 4, 1])
    assert interp.get_coefficients() == [2.25]
    assert interp.r_squared() == 0.0
    assert repr(interp) == "LeastSquaresInterpolator(degree=0, fitted with 4 points, R²=0.0000)"


def test_constant_data_has_r_squared_exactly_one():
    assert fitted(1, [1, 2, 3, 4], [2, 2, 2, 2]).r_squared() == 1.0


def test_noisy_line():
    interp = fitted(1, [0, 1, 2, 3], [0, 1, 0, 1])
    assert interp.get_coefficients() == pytest.approx([0.2, 0.2], abs=1e-15)
    assert interp.r_squared() == pytest.approx(0.2, abs=1e-15)
    assert repr(interp) == "LeastSquaresInterpolator(degree=1, fitted with 4 points, R²=0.2000)"


def test_three_points_with_the_default_degree_interpolate():
    interp = LS()
    interp.fit([-1.0, 0.0, 2.0], [2.0, 1.0, 5.0])
    assert interp.get_coefficients() == pytest.approx([1.0, 0.0, 1.0], abs=1e-14)
    assert interp.r_squared() == pytest.approx(1.0, abs=1e-14)


def test_repr_uses_the_superscript_two():
    text = repr(fitted(1, [0, 1, 2], [1, 3, 5]))
    assert "R\u00b2=" in text
    assert b"R\xc2\xb2=" in text.encode("utf-8")


@pytest.mark.parametrize("seed", range(6))
def test_repr_formats_r_squared_with_four_decimals(seed):
    # Python's fixed format rounds the exact binary value with ties to even, as required.
    x, y = noisy_data(seed, 1, n=5)
    interp = LS(1)
    interp.fit(x, 3.0 * y)
    assert repr(interp) == f"LeastSquaresInterpolator(degree=1, fitted with 5 points, R²={interp.r_squared():.4f})"


def test_repr_of_a_nan_r_squared():
    interp = fitted(1, [0, 1, float("nan")], [1, 2, 3])
    assert math.isnan(interp.r_squared())
    assert repr(interp) == "LeastSquaresInterpolator(degree=1, fitted with 3 points, R²=NaN)"


# ---- failures ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "degree, x, y, message",
    [
        (1, [0.0, 1.0, 2.0], [0.0, 1.0], "x and y must have the same length (3 vs 2)"),
        (1, [], [1.0], "x and y must have the same length (0 vs 1)"),
        (1, [], [], "x and y cannot be empty"),
        (2, [0.0, 1.0], [0.0, 1.0], "Need at least 3 points for degree 2 polynomial"),
        (SIZE_MAX, [0.0], [0.0], f"Need at least {SIZE_MAX + 1} points for degree {SIZE_MAX} polynomial"),
        (1, [1.0, 1.0, 1.0], [1.0, 2.0, 3.0], "Singular matrix near pivot 1"),
        (1, [1000.0, 1000.0, 1000.0], [1.0, 2.0, 3.0], "Singular matrix near pivot 1"),
        # Two distinct x far from the origin cannot carry a parabola (normal equations in raw
        # powers of x hide that under rounding and return a polynomial).
        (2, [1000.0, 1000.0, 1001.0, 1001.0], [1.0, 2.0, 3.0, 4.0], "Singular matrix near pivot 2"),
    ],
)
def test_failed_fit_raises_and_keeps_the_instance(degree, x, y, message):
    fresh = LS(degree)
    with pytest.raises(ValueError) as error:
        fresh.fit(x, y)
    assert str(error.value) == message
    assert repr(fresh) == f"LeastSquaresInterpolator(degree={degree}, not fitted)"

    if degree < 3:
        interp = fitted(degree, [0, 1, 2, 3], [1, 2, 5, 10])
        before = (repr(interp), interp.get_coefficients(), interp.r_squared())
        with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            interp.fit(x, y)
        assert (repr(interp), interp.get_coefficients(), interp.r_squared()) == before


def test_conversion_error_in_fit_keeps_the_instance():
    interp = fitted(1, [0, 1, 2], [1, 3, 5])
    with pytest.raises(TypeError, match="^argument 'y': "):
        interp.fit([0.0, 1.0], [0.0, "a"])
    with pytest.raises(TypeError, match="^argument 'x': 'int' object cannot be cast as 'Sequence'$"):
        interp.fit(1, [0.0])
    assert interp.get_coefficients() == [1.0, 2.0]


def test_unfitted_instance():
    interp = LS(5)
    assert interp.get_degree() == 5
    for call in (lambda: interp(1.0), lambda: interp([1.0]), lambda: interp(np.array([1.0, 2.0])),
                 interp.get_coefficients, interp.r_squared):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == NOT_FITTED


# ---- the constructor's degree ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, degree",
    [((), {}, 2), ((0,), {}, 0), ((7,), {}, 7), ((), {"degree": 3}, 3), ((True,), {}, 1),
     ((np.int64(4),), {}, 4), ((np.uint8(6),), {}, 6), ((SIZE_MAX,), {}, SIZE_MAX)],
)
def test_degree_conversions(args, kwargs, degree):
    interp = LS(*args, **kwargs)
    assert interp.get_degree() == degree
    assert type(interp.get_degree()) is int
    assert repr(interp) == f"LeastSquaresInterpolator(degree={degree}, not fitted)"


@pytest.mark.parametrize("value", [2.0, "2", None, [2]])
def test_degree_that_is_no_integer_is_a_type_error(value):
    with pytest.raises(TypeError) as error:
        LS(value)
    assert str(error.value).startswith("argument 'degree': ")


@pytest.mark.parametrize("value", [-1, -(2**70), 2**64, 2**100])
def test_degree_out_of_range_is_an_overflow_error(value):
    with pytest.raises(OverflowError) as error:
        LS(value)
    assert type(error.value) is OverflowError
    assert not str(error.value).startswith("argument")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: LS(1, 2), "LeastSquaresInterpolator.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: LS(deg=1), "LeastSquaresInterpolator.__new__() got an unexpected keyword argument 'deg'"),
        (lambda: LS(1, degree=1), "LeastSquaresInterpolator.__new__() got multiple values for argument 'degree'"),
        (lambda: LS().fit([0.0]), "LeastSquaresInterpolator.fit() missing 1 required positional argument: 'y'"),
        (lambda: LS().fit(), "LeastSquaresInterpolator.fit() missing 2 required positional arguments: 'x' and 'y'"),
        (lambda: LS().get_degree(1), "LeastSquaresInterpolator.get_degree() takes 0 positional arguments but 1 was given"),
        (lambda: LS().r_squared(x=1), "LeastSquaresInterpolator.r_squared() got an unexpected keyword argument 'x'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


# ---- class shape -----------------------------------------------------------------------------


def test_class_shape_and_signatures():
    assert LS.__module__ == "builtins"
    assert LS.__qualname__ == "LeastSquaresInterpolator"
    assert [a for a in dir(LS) if not a.startswith("__")] == [
        "derivative", "fit", "get_coefficients", "get_degree", "integrate", "r_squared"]
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (LS,), {})
    signature = inspect.signature(LS)
    assert list(signature.parameters) == ["degree"]
    assert signature.parameters["degree"].default == 2
    assert signature.parameters["degree"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert LS.__text_signature__ == "(degree=2)"
    assert LS.fit.__text_signature__ == "($self, x, y)"
    for name in ("get_coefficients", "get_degree", "r_squared"):
        assert getattr(LS, name).__text_signature__ == "($self)"
    for member in (LS, LS.fit, LS.get_coefficients, LS.get_degree, LS.r_squared):
        assert not member.__doc__  # the text signature only
    assert LS.derivative.__text_signature__ == "($self, x, order=1)"
    assert LS.integrate.__text_signature__ == "($self, a, b)"
    # The calculus methods document themselves, with examples that hold.
    for member in (LS.derivative, LS.integrate):
        for heading in ("Parameters", "Returns", "Raises", "Examples"):
            assert heading in member.__doc__
        test = doctest.DocTestParser().get_doctest(member.__doc__, {"LeastSquaresInterpolator": LS}, member.__name__, None, 0)
        assert doctest.DocTestRunner().run(test).failed == 0


# ---- evaluation -------------------------------------------------------------------------------


def test_evaluation_protocol():
    interp = fitted(2, [0, 1, 2, 3], [1, 2, 5, 10])
    assert interp(2) == 5.0 and type(interp(2)) is float
    assert interp(np.float64(3.0)) == 10.0
    assert interp(x=1.0) == 2.0
    assert interp((1.0, 2.0)) == [2.0, 5.0]
    assert interp([]) == []
    result = interp(np.array([0.0, 3.0]))
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.tolist() == [1.0, 10.0]
    assert interp(np.array([0, 3])) == [1.0, 10.0]
    assert interp(np.empty(0)).shape == (0,)
    # No range restriction, and Horner from zero turns an infinite x into NaN.
    assert interp(-1e3) == 1e6 + 1.0
    assert math.isnan(interp(math.inf))
    assert np.isnan(interp(np.array([math.inf, -math.inf, math.nan]))).all()
    with pytest.raises(ValueError, match="^Input must be a float, list of floats, or NumPy array$"):
        interp("abc")
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        interp(np.arange(10.0)[::2])


@pytest.mark.parametrize("degree", [0, 1, 4, 9])
def test_batches_equal_single_evaluation_bit_for_bit(degree):
    x, y = noisy_data(11, degree, n=40)
    interp = fitted(degree, x, y)
    rng = np.random.default_rng(degree)
    pool = np.concatenate([[0.0, -0.0, 1e300, -1e-300, math.inf, math.nan], rng.uniform(-3.0, 3.0, 60)])
    for m in range(0, 30):
        for start in (0, 5):
            q = pool[start:start + m]
            singles = [interp(float(v)) for v in q]
            assert same_bits(interp(q), singles), (m, start)
            assert same_bits(interp(q.tolist()), singles), (m, start)


def test_refit_replaces_data_and_coefficients():
    interp = fitted(1, [0, 1, 2], [1, 3, 5])
    interp.fit(np.array([0.0, 1.0, 2.0, 3.0]), np.array([0, -1, -2, -3]))
    assert interp.get_coefficients() == pytest.approx([0.0, -1.0], abs=1e-15)
    assert repr(interp) == "LeastSquaresInterpolator(degree=1, fitted with 4 points, R²=1.0000)"


# ---- data far from the origin ----------------------------------------------------------------


def exact_least_squares_coefficients(x, y, degree):
    """The least-squares polynomial of the given doubles in exact rational arithmetic (the
    normal equations are exact here, so their conditioning does not matter): its origin and
    its coefficients in powers of (x - origin), lowest first."""
    xs = [Fraction(v) for v in x]
    ys = [Fraction(v) for v in y]
    origin = xs[0]  # shorter numbers, the same polynomial
    us = [v - origin for v in xs]
    n = degree + 1
    sums = [sum(u**k for u in us) for k in range(2 * degree + 1)]
    rhs = [sum(w * u**k for u, w in zip(us, ys)) for k in range(n)]
    m = [[sums[r + c] for c in range(n)] + [rhs[r]] for r in range(n)]
    for c in range(n):
        p = next(r for r in range(c, n) if m[r][c] != 0)
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c and m[r][c] != 0:
                f = m[r][c] / m[c][c]
                m[r] = [a - f * b for a, b in zip(m[r], m[c])]
    return origin, [m[r][n] / m[r][r] for r in range(n)]


def exact_least_squares(x, y, degree):
    """The exact least-squares polynomial as a callable giving the exact value at a double,
    and the exact R²."""
    ys = [Fraction(v) for v in y]
    origin, coefficients = exact_least_squares_coefficients(x, y, degree)

    def value(q):
        u = Fraction(q) - origin
        s = Fraction(0)
        for a in reversed(coefficients):
            s = s * u + a
        return s

    mean = sum(ys) / len(ys)
    ss_res = sum((w - value(v)) ** 2 for v, w in zip(x, ys))
    ss_tot = sum((w - mean) ** 2 for w in ys)
    return value, 1 - ss_res / ss_tot


def offset_1000():
    x = [1000.0 + i / 1999.0 for i in range(2000)]
    return x, [math.cos(math.pi * (v - 1000.5)) for v in x]


YEARS = [float(v) for v in range(1950, 2026)]


def years_co2():
    # A rising, curved series in ppm with a wobble, as carbon dioxide records look.
    return YEARS, [310.0 + 0.8 * (v - 1950) + 0.012 * (v - 1950) ** 2 + 0.3 * math.sin(1.7 * v) for v in YEARS]


def years_temperature():
    # Anomalies in kelvin: small values, a slow rise and year-to-year noise.
    return YEARS, [-0.3 + 0.0002 * (v - 1950) ** 2 + 0.1 * math.sin(0.9 * v) for v in YEARS]


def million():
    x = [1e6 + 10.0 * i / 99.0 for i in range(100)]
    return x, [math.cos(0.3 * (v - 1e6)) + 0.01 * math.sin(5.0 * v) for v in x]


FAR = [
    pytest.param(offset_1000, 2, id="1000+[0,1], 2000 points, degree 2"),
    *(pytest.param(years_co2, d, id=f"years, CO2-like, degree {d}") for d in (3, 4, 5)),
    *(pytest.param(years_temperature, d, id=f"years, anomalies, degree {d}") for d in (3, 4, 5)),
    *(pytest.param(million, d, id=f"1e6+[0,10], degree {d}") for d in (2, 3)),
]


@pytest.mark.parametrize("data, degree", FAR)
def test_far_from_the_origin_matches_the_exact_fit_and_numpy(data, degree):
    x, y = data()
    interp = fitted(degree, x, y)
    exact, exact_r_squared = exact_least_squares(x, y, degree)
    q = np.linspace(min(x), max(x), 41)
    ours = interp(q)
    truth = np.array([float(exact(v)) for v in q])
    # The fit is made on [-1, 1], where the normal equations of degree 5 or less cost a few
    # hundred roundings of the data's size at most (measured: 2.3e-14 of it).
    scale = max(abs(v) for v in y)
    np.testing.assert_allclose(ours, truth, rtol=0, atol=2e-13 * scale)
    # numpy's fit rounds its own mapping to [-1, 1] and is itself up to 1.7e-11 away from
    # the exact fit on these data: 1e-9 is the agreement asked for, not numpy's accuracy.
    theirs = Polynomial.fit(np.array(x), np.array(y), degree)(q)
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-9)
    assert interp.r_squared() == pytest.approx(float(exact_r_squared), abs=1e-13)


@pytest.mark.parametrize("data, degree", FAR)
def test_far_from_the_origin_coefficients_are_about_zero(data, degree):
    """The power coefficients are the centred fit expanded about 0: their exact value at a
    point is the fit's value there, up to one rounding of each coefficient's term (the power
    basis itself cancels those terms: that is what it cannot avoid at such x)."""
    x, y = data()
    interp = fitted(degree, x, y)
    a = interp.get_coefficients()
    assert len(a) == degree + 1
    for q in np.linspace(min(x), max(x), 9).tolist():
        terms = [Fraction(c) * Fraction(q) ** k for k, c in enumerate(a)]
        expanded = sum(terms)
        bound = Fraction(2.0**-52) * sum(abs(t) for t in terms)
        assert abs(expanded - Fraction(interp(q))) <= bound, q


def test_parabola_on_1000_to_1001_at_its_midpoint():
    """The raw normal equations gave p(1000.5) = 0.72 here; the least-squares value is 0.980."""
    x, y = offset_1000()
    assert fitted(2, x, y)(1000.5) == pytest.approx(float(exact_least_squares(x, y, 2)[0](1000.5)), abs=1e-13)
    assert fitted(2, x, y)(1000.5) == pytest.approx(0.98012456, abs=1e-8)


@pytest.mark.parametrize("data, degree", FAR[:2] + FAR[-1:])
def test_far_from_the_origin_batches_equal_single_evaluation(data, degree):
    x, y = data()
    interp = fitted(degree, x, y)
    nan_a = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
    nan_b = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000456))[0]
    pool = np.array(x[::37][:40] + [nan_a, math.inf, nan_b, -math.inf, 1e308, -0.0, 1e300, x[0] - 7.5])
    for m in range(0, 30):
        for start in (0, 9, 19):
            q = pool[start:start + m]
            singles = [interp(float(v)) for v in q]
            assert same_bits(interp(q), singles), (m, start)
            assert same_bits(interp(q.tolist()), singles), (m, start)
    # NaN queries of any sign or payload give the one quiet NaN.
    assert same_bits(interp(np.array([nan_a, nan_b, -math.nan] * 5)), [math.nan] * 15)


@pytest.mark.parametrize("data, degree", [FAR[0], FAR[3]])
def test_a_centred_fit_pickles_and_copies_to_the_same_bits(data, degree):
    x, y = data()
    interp = fitted(degree, x, y)
    q = np.linspace(min(x) - 1.0, max(x) + 1.0, 23)
    for clone in (pickle.loads(pickle.dumps(interp)), copy.copy(interp), copy.deepcopy(interp)):
        assert same_bits(clone(q), interp(q))
        assert same_bits(clone.get_coefficients(), interp.get_coefficients())
        assert same_bits(clone.r_squared(), interp.r_squared())
        assert repr(clone) == repr(interp)


def test_a_state_with_raw_coefficients_loads_the_centred_fit():
    """A state holding other coefficients of the right count (here raw powers of x) loads,
    and gives the centred fit of its data: the fit is made again from x and y."""
    x, y = years_co2()
    interp = fitted(4, x, y)
    state = list(interp.__reduce__()[2])
    # The layout of those versions: format 2, the power coefficients last.
    state[1] = 2
    state[-1] = np.arange(5.0).tobytes()
    restored = LS(4)
    restored.__setstate__(tuple(state))
    q = np.linspace(1940.0, 2030.0, 19)
    assert same_bits(restored(q), interp(q))
    assert same_bits(restored.get_coefficients(), interp.get_coefficients())


# ---- near the origin: the same fit as far from it --------------------------------------------


def near_origin_cases():
    for seed in (1, 2):
        for degree in range(8):
            x, y = noisy_data(seed, degree)
            yield f"[-1, 1] seed {seed} degree {degree}", x.tolist(), y.tolist(), degree
    unit = [i / 49 for i in range(50)]
    yield "[0, 1] degree 6", unit, [1.0 / (1.0 + v) for v in unit], 6
    # Midpoint 10, half-width 1: the raw normal equations were 1e-9 off here.
    edge = [9.0 + 2.0 * i / 20 for i in range(21)]
    yield "[9, 11] degree 3", edge, [math.sin(v) for v in edge], 3
    wide = [-1000.0 + 7.0 * i for i in range(300)]
    yield "[-1000, 1093] degree 2", wide, [math.cos(v / 300.0) for v in wide], 2


@pytest.mark.parametrize("name, x, y, degree", list(near_origin_cases()), ids=lambda v: v if isinstance(v, str) else "")
def test_near_the_origin_matches_the_exact_fit(name, x, y, degree):
    """Within a few roundings of max |y| of the exact least-squares values over the data;
    outside it the roundings of the coefficients in t grow as |t|^degree."""
    interp = fitted(degree, x, y)
    value, r_squared = exact_least_squares(x, y, degree)
    lo, hi = min(x), max(x)
    size = max(abs(v) for v in y)
    q = [x[0], x[-1], 0.5 * (lo + hi), -2.5, 3.25]
    ours = interp(q)
    assert same_bits(ours, [interp(v) for v in q])
    for v, mine in zip(q, ours):
        t = abs(v - 0.5 * (lo + hi)) / (0.5 * (hi - lo))
        assert abs(mine - float(value(v))) <= 1e-14 * size * max(1.0, t) ** degree, (name, v)
    assert interp.r_squared() == pytest.approx(float(r_squared), abs=1e-14)


# ---- any place, any unit ------------------------------------------------------------------------


def curve(lo, hi, n=200):
    """200 points of one smooth curve over [lo, hi]: the same fit in t on every interval."""
    x = np.linspace(lo, hi, n)
    u = (x - lo) / (hi - lo)
    return x.tolist(), (np.exp(u) * np.sin(3.0 * u) + 0.5).tolist()


PLACES = [((9.0, 11.0), 5), ((9.0, 11.0), 6), ((0.0, 1.0), 6), ((0.0, 1.0), 10), ((0.0, 0.01), 3), ((0.0, 0.01), 6),
          ((0.0, 1e-30), 4), ((-1e300, 1e300), 4), ((10.0, 12.0), 5), ((-3.0, 5.0), 6)]


@pytest.mark.parametrize("place, degree", PLACES, ids=lambda v: repr(v))
def test_any_place_and_unit_gives_the_exact_fit(place, degree):
    """Values, slopes and integrals against the exact least-squares polynomial of the data
    (fractions), relative to max |y|, max |y| / half-width and max |y| * width: the monomial
    basis in t on [-1, 1] has a condition number of some hundreds at degree 6 and some tens of
    thousands at degree 10 (the raw normal equations were 1e-2 off on [9, 11], 5e-6 at degree
    10 on [0, 1], refused [0, 0.01] and [0, 1e-30] and gave NaN on [-1e300, 1e300])."""
    lo, hi = place
    x, y = curve(lo, hi)
    interp = fitted(degree, x, y)
    origin, exact = exact_least_squares_coefficients(x, y, degree)
    relative = 1e-13 if degree <= 6 else 1e-11
    size = max(abs(v) for v in y)
    width = hi - lo
    q = np.linspace(lo, hi, 41).tolist()
    values, slopes = interp(q), interp.derivative(q, 1)
    assert all(math.isfinite(v) for v in values + slopes)
    for v, mine, slope in zip(q, values, slopes):
        u = Fraction(v) - origin
        assert abs(mine - float(exact_derivative(exact, 0, u)[0])) <= relative * size, v
        assert abs(slope - float(exact_derivative(exact, 1, u)[0])) <= 100 * relative * size / (0.5 * width), v
    for a, b in [(lo, hi), (q[4], q[29]), (q[17], q[18])]:
        truth = exact_antiderivative(exact, Fraction(b) - origin)[0] - exact_antiderivative(exact, Fraction(a) - origin)[0]
        assert abs(interp.integrate(a, b) - float(truth)) <= relative * size * width, (a, b)


@pytest.mark.parametrize("place, degree", PLACES, ids=lambda v: repr(v))
def test_any_place_and_unit_agrees_with_numpy_polynomial_fit(place, degree):
    """numpy's Polynomial.fit (scaled variable, SVD) is accurate to about 1e-15 here."""
    lo, hi = place
    x, y = curve(lo, hi)
    interp = fitted(degree, x, y)
    theirs = Polynomial.fit(x, y, degree)
    q = np.linspace(lo, hi, 101)
    size = np.max(np.abs(theirs(q)))
    value_tolerance = 1e-11 if degree <= 6 else 1e-8
    assert np.max(np.abs(interp(q) - theirs(q))) <= value_tolerance * size
    slope = theirs.deriv()(q)
    assert np.max(np.abs(interp.derivative(q) - slope)) <= (1e-9 if degree <= 6 else 1e-7) * np.max(np.abs(slope))
    integral = theirs.integ()(hi) - theirs.integ()(lo)
    assert abs(interp.integrate(lo, hi) - integral) <= value_tolerance * abs(integral)


@pytest.mark.parametrize("scale", [1e-300, 1e-30, 1e-3, 1.0, 1e3, 1e300])
def test_what_a_degree_needs_does_not_depend_on_the_unit(scale):
    x = [0.0, scale, 0.0, scale, scale]
    with pytest.raises(ValueError, match=r"^Singular matrix near pivot 2$"):
        fitted(2, x, [1.0, 2.0, 3.0, 4.0, 5.0])
    with pytest.raises(ValueError, match=r"^Singular matrix near pivot 3$"):
        fitted(3, x + [2 * scale], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    # Three distinct x carry a parabola in any unit, and through them it interpolates.
    parabola = fitted(2, [0.0, scale, 2 * scale], [1.0, 2.0, 5.0])
    assert parabola([0.0, scale, 2 * scale]) == pytest.approx([1.0, 2.0, 5.0], rel=1e-15)


@pytest.mark.parametrize("data", [lambda: ([0.0, 0.5, 1.0], [1.0, 1.5, 2.0]), lambda: ([1950.0 + i for i in range(76)], [310.0 + 0.8 * i for i in range(76)])], ids=["unit", "years"])
@pytest.mark.parametrize("half", [1e100, 1e155, 1e200])
def test_wide_symmetric_limits_of_a_line(data, half):
    """The integral of a + b x over [-h, h] is 2 h a: the terms in b cancel exactly, which a
    difference of antiderivatives at huge limits cannot see (0, or NaN from inf - inf)."""
    x, y = data()
    line = fitted(1, x, y)
    value_at_zero = line(0.0)
    assert line.integrate(-half, half) == pytest.approx(2 * half * value_at_zero, rel=1e-14)
    assert line.integrate(half, -half) == -line.integrate(-half, half)
    if x[0] == 0.0:
        assert line.integrate(-half, half) == 2 * half  # 1 + x exactly


def test_nan_integrals_are_the_one_quiet_nan():
    quiet = struct.pack("<d", math.nan)
    line = fitted(1, [0.0, 0.5, 1.0], [1.0, 1.5, 2.0])
    big = 1.7976931348623157e308
    for a, b in [(-big, big), (big, -big), (math.nan, 1.0), (0.0, math.inf), (-math.inf, math.inf)]:
        result = line.integrate(a, b)
        assert not math.isnan(result) or struct.pack("<d", result) == quiet, (a, b)


# ---- derivatives and integrals ----------------------------------------------------------------


def exact_derivative(coefficients, order, u):
    """The order-th derivative of sum c_j u^j at u, exactly, and the sum of its terms' sizes."""
    terms = [c * math.perm(j, order) * u ** (j - order) for j, c in enumerate(coefficients) if j >= order]
    return sum(terms, Fraction(0)), sum((abs(t) for t in terms), Fraction(0))


def exact_antiderivative(coefficients, u):
    terms = [c / (j + 1) * u ** (j + 1) for j, c in enumerate(coefficients)]
    return sum(terms, Fraction(0)), sum((abs(t) for t in terms), Fraction(0))


@pytest.mark.parametrize("degree", range(7))
@pytest.mark.parametrize("seed", [3, 4])
def test_derivatives_and_integrals_of_the_fitted_polynomial(degree, seed):
    """Of the polynomial the instance reports (raw fits about 0): exactly in fractions, to a
    few roundings of the terms, and as numpy's polyder/polyint give them."""
    x, y = noisy_data(seed, degree)
    interp = fitted(degree, x, y)
    a = interp.get_coefficients()
    exact_a = [Fraction(c) for c in a]
    q = [-1.5, -1.0, -0.3, 0.0, 0.25, 0.9, 2.0]
    eps = 2.0**-52
    for order in range(1, degree + 3):
        ours = interp.derivative(q, order)
        theirs = np.polyval(np.polyder(a[::-1], order), q) if order <= degree else np.zeros(len(q))
        for v, mine, numpys in zip(q, ours, theirs):
            exact, size = exact_derivative(exact_a, order, Fraction(v))
            bound = 4 * (degree + 1) * eps * float(size)
            assert abs(Fraction(mine) - exact) <= bound, (order, v)
            assert abs(mine - numpys) <= 2 * bound, (order, v)
    antiderivative = np.polyint(a[::-1])
    for lo, hi in [(-1.0, 1.0), (-0.3, 0.9), (0.25, 2.0), (-1.5, -1.0)]:
        ours = interp.integrate(lo, hi)
        (f_hi, s_hi), (f_lo, s_lo) = exact_antiderivative(exact_a, Fraction(hi)), exact_antiderivative(exact_a, Fraction(lo))
        bound = 4 * (degree + 2) * eps * float(s_hi + s_lo)
        assert abs(Fraction(ours) - (f_hi - f_lo)) <= bound, (lo, hi)
        assert abs(ours - (np.polyval(antiderivative, hi) - np.polyval(antiderivative, lo))) <= 2 * bound
        assert interp.integrate(hi, lo) == -ours


def test_small_exact_cases():
    # The parabola 1 + x^2 (coefficients exactly 1, -0, 1) and the line 1 + 2x.
    parabola = fitted(2, [0, 1, 2, 3], [1, 2, 5, 10])
    assert parabola.derivative([0.0, 1.5, -2.0]) == [0.0, 3.0, -4.0]
    assert parabola.derivative([0.0, 1e9], 2) == [2.0, 2.0]
    assert parabola.derivative(5.0, 3) == 0.0
    assert parabola.integrate(0.0, 3.0) == 12.0
    assert parabola.integrate(-3.0, 3.0) == 24.0
    assert parabola.integrate(3.0, 0.0) == -12.0
    line = fitted(1, [0, 1, 2], [1, 3, 5])
    assert line.derivative(100.0) == 2.0
    assert line.integrate(0.0, 2.0) == 6.0  # 2 + 4
    assert line.integrate(1.0, 1.0) == 0.0


@pytest.mark.parametrize("data, degree", FAR)
def test_far_from_the_origin_derivatives_and_integrals_match_the_exact_fit(data, degree):
    """A centred fit (years and other data far from 0) against the exact least-squares
    polynomial's own derivatives and integrals. The fit's values are within 2e-13 of the
    data's size of the exact ones over the data; a derivative of order k of such an error
    polynomial of degree d on a half-width h is at most (d^2 / h)^k times it (Markov)."""
    x, y = data()
    interp = fitted(degree, x, y)
    origin, exact = exact_least_squares_coefficients(x, y, degree)
    size = max(abs(v) for v in y)
    lo, hi = min(x), max(x)
    half = (hi - lo) / 2
    q = np.linspace(lo, hi, 13).tolist()
    for order in range(1, degree + 2):
        ours = interp.derivative(q, order)
        bound = 2e-13 * size * (degree**2 / half) ** order
        for v, mine in zip(q, ours):
            truth, _ = exact_derivative(exact, order, Fraction(v) - origin)
            assert abs(mine - float(truth)) <= bound, (order, v, mine, float(truth))
    for a, b in [(lo, hi), (q[2], q[9]), (q[5], q[6]), (hi, lo)]:
        truth = exact_antiderivative(exact, Fraction(b) - origin)[0] - exact_antiderivative(exact, Fraction(a) - origin)[0]
        assert abs(interp.integrate(a, b) - float(truth)) <= 4e-13 * size * abs(b - a), (a, b)


@pytest.mark.parametrize("data", [lambda: noisy_data(5, 6), years_co2], ids=["raw", "centred"])
def test_derivative_batches_equal_single_calls_bit_for_bit(data):
    x, y = data()
    degree = 4
    interp = fitted(degree, x, y)
    lo, hi = float(np.min(x)), float(np.max(x))
    q = np.concatenate([np.linspace(lo - 1.0, hi + 1.0, 37), [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300]])
    for order in range(5):
        single = [interp.derivative(float(v), order) for v in q]
        assert same_bits(interp.derivative(q, order), single)
        assert same_bits(interp.derivative(q.tolist(), order), single)
        for m in (0, 1, 3, 7, 9, 13):
            assert same_bits(interp.derivative(q[:m], order), single[:m])
    assert same_bits(interp.derivative(q, 0), interp(q))


@pytest.mark.parametrize(
    "x", [1.5, np.float64(1.5), 2, [0.5, 2.0], (0.5, 2.0), [], np.array([0.5, 2.0]), np.array([1, 2], dtype=np.int64)],
    ids=repr,
)
def test_derivative_returns_what_calling_returns(x):
    interp = fitted(2, [0, 1, 2, 3], [1, 2, 5, 10])
    ours, call = interp.derivative(x, order=0), interp(x)
    assert type(ours) is type(call)
    assert same_bits(ours, call)
    if isinstance(call, np.ndarray):
        assert interp.derivative(x).dtype == np.float64 and interp.derivative(x) is not x
    assert type(interp.derivative(x, 1)) is type(call)
    assert type(interp.integrate(0.0, 1.0)) is float


def test_calculus_errors_and_special_values():
    unfitted = LS(2)
    for call in (lambda: unfitted.derivative(1.0), lambda: unfitted.derivative([1.0], 0), lambda: unfitted.integrate(0, 1)):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == NOT_FITTED
    interp = fitted(2, [0, 1, 2, 3], [1, 2, 5, 10])
    with pytest.raises(TypeError, match="order must be an int, not float"):
        interp.derivative(1.0, 1.0)
    with pytest.raises(ValueError, match="non-negative"):
        interp.derivative(1.0, -1)
    # Orders above the degree are 0, however large; a NaN query stays NaN.
    assert interp.derivative([1.0, math.inf, math.nan], 2**70)[:2] == [0.0, 0.0]
    assert math.isnan(interp.derivative(math.nan, SIZE_MAX))
    assert math.isnan(interp.integrate(math.nan, 1.0)) and math.isnan(interp.integrate(0.0, math.inf))
    assert interp.integrate(math.inf, math.inf) == 0.0
