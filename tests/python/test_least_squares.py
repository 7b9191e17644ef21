"""LeastSquaresInterpolator: numpy.polyfit as oracle, R² recomputed, messages, repr, getters."""
import inspect
import math

import numpy as np
import pytest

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


def test_parabola_has_a_negative_zero_coefficient():
    coefficients = fitted(2, [0, 1, 2, 3], [1, 2, 5, 10]).get_coefficients()
    assert coefficients == [1.0, 0.0, 1.0]
    assert math.copysign(1.0, coefficients[1]) == -1.0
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
    assert [a for a in dir(LS) if not a.startswith("__")] == ["fit", "get_coefficients", "get_degree", "r_squared"]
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
