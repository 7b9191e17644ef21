"""ChebyshevInterpolator: construction, fits from values and from a function, evaluation,
messages and representation; an independent cosine sum and numpy's chebval as oracles."""
import inspect
import math
from fractions import Fraction

import numpy as np
import pytest
from numpy.polynomial import chebyshev as npcheb

import pelumbra

C = pelumbra.ChebyshevInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(y) first."


def fitted(func, n=10, x_min=-1.0, x_max=1.0, use_clenshaw=True):
    interp = C(n, x_min, x_max, use_clenshaw)
    interp.fit_function(func)
    return interp


def cosine_sum(y):
    """c_k = (2 - [k == 0]) / n * sum_j y_j cos(k (2j + 1) pi / 2n), the textbook transform."""
    n = len(y)
    k = np.arange(n)[:, None]
    j = np.arange(n)[None, :]
    c = np.cos(k * (2 * j + 1) * np.pi / (2 * n)) @ np.asarray(y, dtype=float) * (2.0 / n)
    c[0] /= 2.0
    return c


def mapped(x, x_min, x_max):
    return (2.0 * (np.asarray(x) - x_min)) / (x_max - x_min) - 1.0


# ---- the class ---------------------------------------------------------------------------

def test_class_shape_and_signatures():
    assert [a for a in dir(C) if not a.startswith("__")] == [
        "derivative", "fit", "fit_function", "get_coefficients", "get_nodes", "integrate", "set_method"]
    assert C.__text_signature__ == "(n_points=10, x_min=..., x_max=1.0, use_clenshaw=True)"
    assert list(inspect.signature(C).parameters) == ["n_points", "x_min", "x_max", "use_clenshaw"]
    for name, params in [("fit", "($self, y)"), ("fit_function", "($self, func)"),
                         ("set_method", "($self, use_clenshaw)"), ("get_nodes", "($self)"),
                         ("get_coefficients", "($self)")]:
        method = getattr(C, name)
        assert method.__text_signature__ == params
        assert not method.__doc__
    assert C.derivative.__text_signature__ == "($self, x, order=1)"
    assert C.integrate.__text_signature__ == "($self, a, b)"


def test_defaults():
    interp = C()
    assert repr(interp) == "ChebyshevInterpolator(n_points=10, x_range=[-1.00, 1.00], method=Clenshaw, not fitted)"
    nodes = interp.get_nodes()
    assert len(nodes) == 10 and all(type(v) is float for v in nodes)
    assert nodes == sorted(nodes, reverse=True)
    np.testing.assert_allclose(nodes, npcheb.chebpts1(10)[::-1], rtol=0, atol=1e-15)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((5, 0.0, 10.0), {}, "ChebyshevInterpolator(n_points=5, x_range=[0.00, 10.00], method=Clenshaw, not fitted)"),
        ((), {"use_clenshaw": False, "n_points": 3},
         "ChebyshevInterpolator(n_points=3, x_range=[-1.00, 1.00], method=Direct, not fitted)"),
        ((np.int64(4), -0.125, 2.675, np.bool_(False)), {},
         f"ChebyshevInterpolator(n_points=4, x_range=[-0.12, {2.675:.2f}], method=Direct, not fitted)"),
        ((True, Fraction(1, 2), 7), {}, "ChebyshevInterpolator(n_points=1, x_range=[0.50, 7.00], method=Clenshaw, not fitted)"),
        # (Infinite bounds are refused: see the failures below.)
        ((2, -1e300, 1e300), {},
         f"ChebyshevInterpolator(n_points=2, x_range=[{-1e300:.2f}, {1e300:.2f}], method=Clenshaw, not fitted)"),
    ],
)
def test_constructor_conversions_and_repr(args, kwargs, text):
    assert repr(C(*args, **kwargs)) == text


@pytest.mark.parametrize(
    "args, kwargs, exception, message",
    [
        ((0,), {}, ValueError, "n_points must be positive"),
        ((3, 2.0, 1.0), {}, ValueError, "x_min must be less than x_max"),
        ((3, 1.0, 1.0), {}, ValueError, "x_min must be less than x_max"),
        ((0, 2.0, 1.0), {}, ValueError, "n_points must be positive"),
        # Bounds that cannot make a series: infinite or NaN nodes, every query sent astray.
        ((3, math.nan, 1.0), {}, ValueError, "x_min and x_max must be finite"),
        ((3, -1.0, math.nan), {}, ValueError, "x_min and x_max must be finite"),
        ((3, -math.inf, 1.0), {}, ValueError, "x_min and x_max must be finite"),
        ((3, -math.inf, math.inf), {}, ValueError, "x_min and x_max must be finite"),
        ((3, -1e308, 1e308), {}, ValueError, "x_max - x_min must be finite"),
        ((3, math.inf, -math.inf), {}, ValueError, "x_min must be less than x_max"),
        ((0, math.nan, math.nan), {}, ValueError, "n_points must be positive"),
        ((1.0,), {}, TypeError, "argument 'n_points': 'float' object cannot be interpreted as an integer"),
        (("3",), {}, TypeError, "argument 'n_points': 'str' object cannot be interpreted as an integer"),
        ((-1,), {}, OverflowError, None),
        ((2**64,), {}, OverflowError, None),
        # Conversion stops at the first bad argument.
        ((1.5, "a"), {}, TypeError, "argument 'n_points': 'float' object cannot be interpreted as an integer"),
        ((3, "a"), {}, TypeError, "argument 'x_min': must be real number, not str"),
        ((3, 0.0, None), {}, TypeError, "argument 'x_max': must be real number, not NoneType"),
        ((3, 0.0, 1.0, 1), {}, TypeError, "argument 'use_clenshaw': 'int' object cannot be cast as 'bool'"),
        ((), {"use_clenshaw": None}, TypeError, "argument 'use_clenshaw': 'NoneType' object cannot be cast as 'bool'"),
        ((1, 2, 3, True, 5), {}, TypeError,
         "ChebyshevInterpolator.__new__() takes from 0 to 4 positional arguments but 5 were given"),
        ((3,), {"n_points": 3}, TypeError, "ChebyshevInterpolator.__new__() got multiple values for argument 'n_points'"),
        ((), {"degree": 3}, TypeError, "ChebyshevInterpolator.__new__() got an unexpected keyword argument 'degree'"),
    ],
)
def test_constructor_failures(args, kwargs, exception, message):
    with pytest.raises(exception) as error:
        C(*args, **kwargs)
    assert type(error.value) is exception
    if message is not None:
        assert str(error.value) == message


def test_node_count_no_memory_can_hold_is_a_memory_error():
    with pytest.raises(MemoryError):
        C(2**62)


def test_unfitted_instance_has_nodes_but_nothing_else():
    interp = C(4, 0.0, 10.0)
    assert len(interp.get_nodes()) == 4
    for call in (interp.get_coefficients, lambda: interp(5.0), lambda: interp([5.0]), lambda: interp([]),
                 lambda: interp(np.array([5.0, 6.0])), lambda: interp(np.array([]))):
        with pytest.raises(ValueError, match=r"^Interpolator not fitted\. Call fit\(y\) first\.$"):
            call()


# ---- fit -----------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 3, 7, 10, 21, 64])
def test_coefficients_are_the_cosine_sum(n):
    rng = np.random.default_rng(n)
    y = rng.uniform(-3.0, 3.0, n)
    interp = C(n, 2.0, 5.0)
    assert interp.fit(y.tolist()) is None
    assert repr(interp).endswith("method=Clenshaw, fitted)")
    coefficients = interp.get_coefficients()
    assert len(coefficients) == n and all(type(v) is float for v in coefficients)
    np.testing.assert_allclose(coefficients, cosine_sum(y), rtol=0, atol=1e-14 * n)
    # Any sequence of numbers will do, and gives the same fit.
    other = C(n, 2.0, 5.0)
    other.fit(tuple(np.float32(v) for v in y.astype(np.float32)))
    same = C(n, 2.0, 5.0)
    same.fit(y.astype(np.float32))
    assert other.get_coefficients() == same.get_coefficients()


# exp on [-1, 1] has converged long before these lengths: what is left is rounding. A sum
# whose rounding grows with the length misses these bounds by far (measured: 2.8e-14 at 100
# nodes, 5.2e-12 at 1000, 2.4e-9 at 10 000).
# The truth comes from mpmath; the grid is dense at the ends, where the sums lose most.
ACCURACY_X = np.concatenate([np.linspace(-1.0, 1.0, 301), -1.0 + np.arange(100) * 1e-4, 1.0 - np.arange(100) * 1e-4])


@pytest.mark.parametrize(
    "n, use_clenshaw, bound",
    [(100, True, 4e-15), (1000, True, 4e-15), (10000, True, 4e-15), (1009, True, 4e-15),
     (100, False, 1e-14), (1000, False, 1e-14)],
)
def test_long_series_of_exp_are_accurate(n, use_clenshaw, bound):
    mpmath = pytest.importorskip("mpmath")
    interp = fitted(math.exp, n, -1.0, 1.0, use_clenshaw)
    with mpmath.workdps(30):
        truth = np.array([float(mpmath.exp(mpmath.mpf(x))) for x in ACCURACY_X])
    assert np.max(np.abs(interp(ACCURACY_X) - truth)) <= bound
    assert max(abs(interp(float(x)) - t) for x, t in zip(ACCURACY_X, truth)) <= bound


def test_long_series_coefficients_are_the_exact_cosine_sum():
    mpmath = pytest.importorskip("mpmath")
    n = 150
    rng = np.random.default_rng(150)
    y = rng.uniform(-1.0, 1.0, n)
    interp = C(n)
    interp.fit(y.tolist())
    with mpmath.workdps(30):
        want = []
        for k in range(n):
            s = mpmath.fsum(mpmath.mpf(v) * mpmath.cospi(mpmath.mpf(k * (2 * j + 1)) / (2 * n)) for j, v in enumerate(y))
            want.append(float(s * (1 if k == 0 else 2) / n))
    assert np.max(np.abs(np.array(interp.get_coefficients()) - want)) <= 4e-16


def test_samples_belong_to_the_nodes_in_descending_order():
    interp = C(2, 0.0, 1.0)
    interp.fit([1.0, 0.0])  # 1 at the upper node, 0 at the lower: increasing
    assert interp(0.9) > interp(0.1)


@pytest.mark.parametrize("use_clenshaw", [True, False])
def test_values_match_chebval(use_clenshaw):
    rng = np.random.default_rng(5)
    interp = C(21, -3.0, 4.0, use_clenshaw)
    interp.fit(rng.normal(size=21).tolist())
    c = np.array(interp.get_coefficients())
    xs = np.concatenate([[-3.0, 4.0], rng.uniform(-3.0, 4.0, 200)])
    want = npcheb.chebval(mapped(xs, -3.0, 4.0), c)
    np.testing.assert_allclose(interp(xs), want, rtol=0, atol=1e-13)
    np.testing.assert_allclose(interp(xs.tolist()), want, rtol=0, atol=1e-13)
    np.testing.assert_allclose([interp(float(x)) for x in xs], want, rtol=0, atol=1e-13)
    # The array and the list path are one batch evaluation.
    assert interp(xs).tolist() == interp(xs.tolist())


@pytest.mark.parametrize("use_clenshaw", [True, False])
@pytest.mark.parametrize("n", [5, 6, 12])
def test_polynomials_below_the_node_count_are_reproduced(n, use_clenshaw):
    def p(x):
        return 0.5 - 2.0 * x + 0.25 * x**2 + 3.0 * x**3 - x**4

    interp = fitted(p, n, -2.0, 1.5, use_clenshaw)
    assert np.allclose(interp.get_coefficients()[5:], 0.0, atol=1e-13)
    xs = np.linspace(-2.0, 1.5, 77)
    np.testing.assert_allclose(interp(xs), p(xs), rtol=0, atol=1e-12)
    assert abs(interp(-2.0) - p(-2.0)) < 1e-12 and abs(interp(1.5) - p(1.5)) < 1e-12


@pytest.mark.parametrize(
    "y, message",
    [
        ([1.0, 2.0], "Expected 3 y values (one for each Chebyshev node), got 2"),
        ([1.0, 2.0, 3.0, 4.0], "Expected 3 y values (one for each Chebyshev node), got 4"),
        ([], "Expected 3 y values (one for each Chebyshev node), got 0"),
    ],
)
def test_wrong_count_keeps_the_old_fit(y, message):
    interp = C(3)
    interp.fit([1.0, 2.0, 3.0])
    before = interp.get_coefficients()
    with pytest.raises(ValueError) as error:
        interp.fit(y)
    assert str(error.value) == message
    assert interp.get_coefficients() == before


@pytest.mark.parametrize(
    "y, message",
    [
        ("abc", None),
        (1.0, "argument 'y': 'float' object cannot be cast as 'Sequence'"),
        ([1.0, "a", 3.0], "argument 'y': must be real number, not str"),
    ],
)
def test_fit_conversion_errors(y, message):
    interp = C(3)
    with pytest.raises(TypeError) as error:
        interp.fit(y)
    assert str(error.value).startswith("argument 'y': ")
    if message is not None:
        assert str(error.value) == message
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'y'"):
        interp.fit()


# ---- fit_function --------------------------------------------------------------------------

def test_fit_function_calls_once_per_node_in_node_order_with_floats():
    calls = []

    def square(x):
        calls.append(x)
        return x * x

    interp = C(7, 0.0, 3.0)
    assert interp.fit_function(square) is None
    assert calls == interp.get_nodes()
    assert all(type(x) is float for x in calls)
    reference = C(7, 0.0, 3.0)
    reference.fit([x * x for x in reference.get_nodes()])
    assert interp.get_coefficients() == reference.get_coefficients()
    for x in np.linspace(0.0, 3.0, 31):
        assert abs(interp(x) - x * x) < 1e-13


@pytest.mark.parametrize(
    "result, expected",
    [(5, 5.0), (True, 1.0), (np.float64(2.5), 2.5), (np.int32(3), 3.0), (Fraction(1, 4), 0.25)],
)
def test_fit_function_results_go_through_the_float_conversion(result, expected):
    interp = fitted(lambda x: result, 3)
    assert interp(0.2) == pytest.approx(expected, abs=1e-15)


def test_fit_function_accepts_any_callable():
    class Scaled:
        def __init__(self, k):
            self.k = k

        def value(self, x):
            return self.k * x

        def __call__(self, x):
            return self.value(x)

    by_object = fitted(Scaled(3.0), 4)
    by_method = fitted(Scaled(3.0).value, 4)
    by_builtin = fitted(math.exp, 12)
    assert by_object.get_coefficients() == by_method.get_coefficients()
    assert by_object(0.5) == pytest.approx(1.5, abs=1e-14)
    assert by_builtin(0.3) == pytest.approx(math.exp(0.3), abs=1e-12)
    assert fitted(func=abs, n=3).get_coefficients() == fitted(abs, 3).get_coefficients()


class Boom(Exception):
    pass


def raise_on_third(x, seen=[]):  # noqa: B006
    seen.append(x)
    if len(seen) % 3 == 0:
        raise Boom(len(seen))
    return 1.0


@pytest.mark.parametrize(
    "func, exception, message",
    [
        (raise_on_third, Boom, None),
        (lambda x: None, TypeError, "must be real number, not NoneType"),
        (lambda x: "1.0", TypeError, "must be real number, not str"),
        (lambda x: [x], TypeError, "must be real number, not list"),
        (5, TypeError, "'int' object is not callable"),
        (lambda: 1.0, TypeError, None),
        (lambda x, y: 1.0, TypeError, None),
        (lambda x: 10**400, OverflowError, None),
    ],
)
def test_fit_function_failures_pass_unchanged_and_keep_the_old_fit(func, exception, message):
    interp = fitted(lambda x: 2.0 * x, 5)
    before = interp.get_coefficients()
    with pytest.raises(exception) as error:
        interp.fit_function(func)
    assert type(error.value) is exception
    assert error.value.__cause__ is None
    if message is not None:
        assert str(error.value) == message
    assert interp.get_coefficients() == before
    # An unfitted instance stays unfitted.
    fresh = C(5)
    with pytest.raises(exception):
        fresh.fit_function(func)
    assert repr(fresh).endswith("not fitted)")


def test_fit_function_exception_is_the_very_object_raised():
    raised = Boom("third")

    def func(x):
        raise raised

    with pytest.raises(Boom) as error:
        C(3).fit_function(func)
    assert error.value is raised


@pytest.mark.parametrize(
    "use, message",
    [
        (lambda f, x: f(x), "Already mutably borrowed"),
        (lambda f, x: f.get_nodes(), "Already mutably borrowed"),
        (lambda f, x: f.get_coefficients(), "Already mutably borrowed"),
        (lambda f, x: repr(f), "Already mutably borrowed"),
        (lambda f, x: f.fit([1.0, 2.0, 3.0]), "Already borrowed"),
        (lambda f, x: f.set_method(False), "Already borrowed"),
        (lambda f, x: f.fit_function(abs), "Already borrowed"),
    ],
)
def test_fit_function_reentering_the_object_fails_and_keeps_the_old_fit(use, message):
    interp = fitted(lambda x: 1.0, 3)
    before = interp.get_coefficients()
    with pytest.raises(RuntimeError) as error:
        interp.fit_function(lambda x: use(interp, x))
    assert str(error.value) == message
    assert interp.get_coefficients() == before
    assert repr(interp) == "ChebyshevInterpolator(n_points=3, x_range=[-1.00, 1.00], method=Clenshaw, fitted)"

    # Caught inside func, the error leaves the fit to go ahead.
    outcomes = []

    def careful(x):
        try:
            use(interp, x)
        except RuntimeError as inner:
            outcomes.append(str(inner))
        return 4.0

    interp.fit_function(careful)
    assert outcomes == [message] * 3
    assert interp(0.1) == pytest.approx(4.0, abs=1e-14)


def test_fit_function_may_use_other_instances():
    other = fitted(lambda x: 2.0 * x, 4)
    interp = fitted(lambda x: other(x) + 1.0, 4)
    assert interp(0.5) == pytest.approx(2.0, abs=1e-14)


# ---- evaluation and the method switch -----------------------------------------------------

def test_interval_ends_are_inside_and_beyond_them_is_an_error():
    interp = fitted(lambda x: x, 4, 0.25, 8.0)
    assert interp(0.25) == pytest.approx(0.25, abs=1e-15)
    assert interp(8.0) == pytest.approx(8.0, abs=1e-14)
    assert interp([0.25, 8.0]) == pytest.approx([0.25, 8.0], abs=1e-14)
    assert interp(np.array([0.25, 8.0])) == pytest.approx([0.25, 8.0], abs=1e-14)
    for x, shown in [(np.nextafter(0.25, -1.0), "0.2500"), (np.nextafter(8.0, 9.0), "8.0000"),
                     (-math.inf, "-inf"), (1e20, "100000000000000000000.0000")]:
        with pytest.raises(ValueError) as error:
            interp(float(x))
        assert str(error.value) == f"x value {shown} is outside interpolation range [0.2500, 8.0000]"
    assert math.isnan(interp(math.nan))
    assert math.isnan(interp([math.nan])[0])


@pytest.mark.parametrize(
    "batch, first",
    [([0.0, 1.5, 0.5], "1.5000"), ([0.0, 0.5, -2.0, 3.0], "-2.0000"),
     (np.concatenate([np.zeros(40), [7.0], np.zeros(5), [-7.0]]), "7.0000"),
     (np.concatenate([np.zeros(45), [-1.25]]), "-1.2500")],
)
@pytest.mark.parametrize("as_array", [False, True])
@pytest.mark.parametrize("use_clenshaw", [True, False])
def test_batch_with_a_value_outside_names_the_first(batch, first, as_array, use_clenshaw):
    interp = fitted(math.cos, 8, use_clenshaw=use_clenshaw)
    query = np.asarray(batch, dtype=float) if as_array else list(batch)
    with pytest.raises(ValueError) as error:
        interp(query)
    assert str(error.value) == f"x value {first} is outside interpolation range [-1.0000, 1.0000]"


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


QUIET_NAN_BITS = 0x7FF8000000000000
ODD_NAN = np.array([0xFFF8000000001234], dtype=np.uint64).view(np.float64)[0]


@pytest.mark.parametrize("use_clenshaw", [True, False])
@pytest.mark.parametrize("n, interval, nan_in", [(9, (-1.0, 1.0), "y"), (40, (0.5, 9.0), "y"),
                                                 (12, (-1.0, 1.0), "x"), (12, (0.5, 9.0), "x"), (1, (0.5, 9.0), "x")])
def test_nan_results_have_the_bits_of_single_values(n, interval, nan_in, use_clenshaw):
    """A NaN of any sign and payload in a sample or among the queries: every batch size from
    0 to 100 (all block paths) gives, where single evaluation gives NaN, the same quiet NaN."""
    rng = np.random.default_rng(n)
    y = rng.uniform(-2.0, 2.0, n)
    if nan_in == "y":
        y[n // 3] = ODD_NAN
    interp = C(n, *interval, use_clenshaw)
    interp.fit(y.tolist())
    for m in range(101):
        xs = rng.uniform(*interval, m)
        if nan_in == "x":
            xs[::3] = ODD_NAN
        singles = [interp(float(x)) for x in xs]
        for batch in (interp(xs), interp(xs.tolist())):
            for got, single in zip(bits(batch), bits(singles)):
                if math.isnan(np.uint64(single).view(np.float64)):
                    assert got == single == QUIET_NAN_BITS
        if use_clenshaw or n > 1:  # the one-term direct sum never reads its query
            assert sum(math.isnan(v) for v in singles) == (m if nan_in == "y" else len(xs[::3]))


def test_call_protocol_shapes():
    interp = fitted(lambda x: 3.0 * x, 4, 0.0, 2.0)
    assert type(interp(1)) is float and interp(1) == pytest.approx(3.0)
    assert type(interp(np.float64(0.5))) is float
    assert interp((0.5, 1.0)) == pytest.approx([1.5, 3.0])
    assert interp(x=0.5) == interp(0.5)
    out = interp(np.linspace(0.0, 2.0, 37))
    assert out.dtype == np.float64 and out.shape == (37,)
    assert interp(np.array([])).shape == (0,)
    assert interp([]) == []
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        interp(np.linspace(0.0, 2.0, 10)[::2])
    with pytest.raises(ValueError, match="^Input must be a float, list of floats, or NumPy array$"):
        interp("abc")


def test_set_method_switches_only_the_evaluation():
    interp = fitted(math.sin, 15, 0.0, 3.0)
    coefficients = interp.get_coefficients()
    xs = np.linspace(0.0, 3.0, 101)
    clenshaw = interp(xs)
    assert interp.set_method(False) is None
    assert repr(interp) == "ChebyshevInterpolator(n_points=15, x_range=[0.00, 3.00], method=Direct, fitted)"
    assert interp.get_coefficients() == coefficients
    direct = interp(xs)
    np.testing.assert_allclose(direct, clenshaw, rtol=0, atol=1e-14)
    np.testing.assert_allclose(direct, np.sin(xs), rtol=0, atol=1e-10)
    interp.set_method(use_clenshaw=np.bool_(True))
    assert interp(xs).tolist() == clenshaw.tolist()
    unfitted = C(3)
    unfitted.set_method(False)
    assert repr(unfitted).endswith("method=Direct, not fitted)")


@pytest.mark.parametrize(
    "value, message",
    [(1, "argument 'use_clenshaw': 'int' object cannot be cast as 'bool'"),
     ("yes", "argument 'use_clenshaw': 'str' object cannot be cast as 'bool'"),
     (None, "argument 'use_clenshaw': 'NoneType' object cannot be cast as 'bool'")],
)
def test_set_method_takes_only_booleans(value, message):
    interp = C(3)
    with pytest.raises(TypeError) as error:
        interp.set_method(value)
    assert str(error.value) == message
    assert repr(interp).endswith("method=Clenshaw, not fitted)")


def test_repr_reports_the_fitted_state():
    interp = C(4, -0.125, 0.015)
    interp.fit([0.0] * 4)
    assert repr(interp) == f"ChebyshevInterpolator(n_points=4, x_range=[-0.12, {0.015:.2f}], method=Clenshaw, fitted)"


# ---- derivatives and integrals -----------------------------------------------------------

@pytest.mark.parametrize("use_clenshaw", [True, False])
@pytest.mark.parametrize("n, interval", [(1, (-1.0, 1.0)), (2, (0.0, 3.0)), (7, (-1.0, 1.0)),
                                         (12, (-3.0, 10.0)), (25, (0.25, 0.75)), (40, (1.0, 1000.0))])
def test_derivatives_and_integrals_match_chebder_and_chebint(n, interval, use_clenshaw):
    """numpy's series of the same coefficients, summed by chebval at t mapped by numpy. The
    tolerance follows the conditioning: a few roundings of t times the next derivative's
    bound (max |T_k^(r)| <= k^(2r) on [-1, 1]) covers both the mappings and the sums."""
    x_min, x_max = interval
    rng = np.random.default_rng(n)
    interp = C(n, x_min, x_max, use_clenshaw)
    interp.fit(rng.uniform(-2.0, 2.0, n).tolist())
    c = np.array(interp.get_coefficients())
    xs = np.concatenate([rng.uniform(x_min, x_max, 30), [x_min, x_max]])
    t = mapped(xs, x_min, x_max)
    scale = 2.0 / (x_max - x_min)
    size = np.abs(c).sum()
    for order in range(0, n + 2):
        want = npcheb.chebval(t, npcheb.chebder(c, order, scl=scale)) if order < n else np.zeros_like(xs)
        tolerance = 4e-16 * size * max(n, 2) ** (2 * order + 2) * scale ** order
        np.testing.assert_allclose(interp.derivative(xs, order), want, rtol=0, atol=tolerance)
    antiderivative = npcheb.chebint(c, scl=(x_max - x_min) / 2.0)
    for a, b in zip(xs[:-1], xs[1:]):
        want = npcheb.chebval(mapped(b, x_min, x_max), antiderivative) - \
            npcheb.chebval(mapped(a, x_min, x_max), antiderivative)
        assert interp.integrate(a, b) == pytest.approx(want, rel=0, abs=1e-14 * size * (x_max - x_min) * 4)


def test_exact_polynomial_derivatives_and_integral():
    """x^3 - 2x on [-1, 3]: five nodes reproduce it; every value against exact rationals."""
    interp = fitted(lambda x: x ** 3 - 2.0 * x, 5, -1.0, 3.0)
    for x in (-1.0, -0.25, 0.5, 2.0, 3.0):
        q = Fraction(x)
        for order, exact in enumerate([q ** 3 - 2 * q, 3 * q ** 2 - 2, 6 * q, Fraction(6), Fraction(0), Fraction(0)]):
            assert interp.derivative(x, order) == pytest.approx(float(exact), abs=1e-12)
    def primitive(q):
        return q ** 4 / 4 - q ** 2
    for a, b in [(-1.0, 3.0), (0.5, 2.25), (3.0, -0.75)]:
        exact = primitive(Fraction(b)) - primitive(Fraction(a))
        assert interp.integrate(a, b) == pytest.approx(float(exact), abs=1e-13)


def exact_model_integral(coefficients, x_min, x_max, a, b):
    """The integral of sum c_k T_k(t), t = 2 (x - x_min) / (x_max - x_min) - 1, from a to b,
    in exact rationals: the model itself, with its coefficients as the doubles they are."""
    lo, hi = Fraction(x_min), Fraction(x_max)

    def primitive(x):
        t = 2 * (Fraction(x) - lo) / (hi - lo) - 1
        chebyshev = [Fraction(1), t]
        while len(chebyshev) < len(coefficients) + 2:
            chebyshev.append(2 * t * chebyshev[-1] - chebyshev[-2])
        total = Fraction(0)
        for k, c in enumerate(coefficients):
            c = Fraction(c)
            # The antiderivative of T_k in t: T_1 for k = 0, T_2 / 4 for k = 1, else
            # T_(k+1) / 2(k+1) - T_(k-1) / 2(k-1).
            if k == 0:
                total += c * chebyshev[1]
            elif k == 1:
                total += c * chebyshev[2] / 4
            else:
                total += c * (chebyshev[k + 1] / (2 * (k + 1)) - chebyshev[k - 1] / (2 * (k - 1)))
        return total * (hi - lo) / 2

    return primitive(b) - primitive(a)


@pytest.mark.parametrize("x_min, x_max, limits", [
    # Limits close together relative to the interval, where two values of the antiderivative
    # would cancel most of their digits.
    (-1e155, 1e155, [(-1e155, -0.999999e155), (0.3e155, 0.3000001e155), (-1e155, 1e155)]),
    (-1e300, 1e300, [(-1e300, -0.999999e300), (-0.5e300, 0.7e300)]),
    (2.0e4, 2.1e4, [(2.0e4, 2.00000001e4), (20500.0, 20500.5), (2.0e4, 2.1e4)]),
    (-1.0, 1.0, [(0.1, 0.1 + 2.0 ** -30), (-1.0, 1.0), (-0.75, 0.25)]),
])
@pytest.mark.parametrize("n", [2, 9, 40])
def test_integrals_keep_their_digits_between_close_or_wide_limits(x_min, x_max, limits, n):
    """Relative to the exact integral of the model (a line plus a smooth wave), not to the
    whole interval's scale: within a few roundings."""
    interp = C(n, x_min, x_max)
    half = (x_max - x_min) / 2.0
    mid = x_min / 2.0 + x_max / 2.0
    interp.fit_function(lambda x: 3.0 + (x - mid) / half + 0.25 * math.cos(5.0 * (x - mid) / half))
    coefficients = interp.get_coefficients()
    for a, b in limits:
        exact = exact_model_integral(coefficients, x_min, x_max, a, b)
        got = interp.integrate(a, b)
        assert math.isfinite(got)
        assert abs(Fraction(got) - exact) <= 1e-13 * abs(exact), (a, b, got, float(exact))


@pytest.mark.parametrize("use_clenshaw", [True, False])
def test_batches_have_the_bits_of_single_calls(use_clenshaw):
    """Every block size from 0 to 100, NaN queries among them, lists, arrays and in place
    through a reused array; order 0 is the call itself."""
    rng = np.random.default_rng(3)
    interp = C(15, 0.5, 9.0, use_clenshaw)
    interp.fit(rng.uniform(-2.0, 2.0, 15).tolist())
    for m in range(101):
        xs = rng.uniform(0.5, 9.0, m)
        xs[1::5] = ODD_NAN
        for order in range(5):
            singles = [interp.derivative(float(x), order) for x in xs]
            if order == 0:
                assert bits(singles) == bits([interp(float(x)) for x in xs])
                assert bits(interp.derivative(xs, 0)) == bits(interp(xs))
                continue
            assert bits(interp.derivative(xs, order)) == bits(singles)
            assert bits(interp.derivative(xs.tolist(), order)) == bits(singles)
            assert all(b == QUIET_NAN_BITS for b in bits(singles)[1::5])


def test_return_kinds_and_orders():
    interp = fitted(lambda x: x * x, 3, 0.0, 2.0)
    assert type(interp.derivative(1.0)) is float and interp.derivative(1.0) == pytest.approx(2.0)
    assert type(interp.derivative(1)) is float
    assert interp.derivative(x=1.0, order=2) == pytest.approx(2.0)
    got = interp.derivative([0.5, 1.5])
    assert type(got) is list and got == pytest.approx([1.0, 3.0])
    arr = interp.derivative(np.array([0.5, 1.5]))
    assert type(arr) is np.ndarray and arr.dtype == np.float64 and arr == pytest.approx([1.0, 3.0])
    assert interp.derivative([]) == [] and interp.derivative(np.array([])).shape == (0,)
    for huge in (3, 10 ** 30, np.int64(2 ** 62)):
        assert interp.derivative([0.0, 2.0], huge) == [0.0, 0.0]
    assert math.isnan(interp.derivative(math.nan, 10 ** 30))
    assert type(interp.integrate(0, 2)) is float
    assert interp.integrate(0.0, 2.0) == pytest.approx(8.0 / 3.0)
    assert interp.integrate(2.0, 0.0) == -interp.integrate(0.0, 2.0)
    assert interp.integrate(1.25, 1.25) == 0.0
    assert math.isnan(interp.integrate(math.nan, 1.0))
    with pytest.raises(TypeError, match="^order must be an int, not float$"):
        interp.derivative(1.0, 1.0)
    with pytest.raises(ValueError, match="^order must be a non-negative integer, got -1$"):
        interp.derivative(1.0, -1)


@pytest.mark.parametrize("call, message", [
    (lambda i: i.derivative(2.5), "x value 2.5000 is outside interpolation range [0.0000, 2.0000]"),
    (lambda i: i.derivative(-1.0, 7), "x value -1.0000 is outside interpolation range [0.0000, 2.0000]"),
    (lambda i: i.derivative([1.0, 3.0, -1.0], 2), "x value 3.0000 is outside interpolation range [0.0000, 2.0000]"),
    (lambda i: i.derivative(np.full(40, 1.0).tolist() + [-0.5]),
     "x value -0.5000 is outside interpolation range [0.0000, 2.0000]"),
    (lambda i: i.integrate(5.0, -5.0), "x value 5.0000 is outside interpolation range [0.0000, 2.0000]"),
    (lambda i: i.integrate(1.0, -5.0), "x value -5.0000 is outside interpolation range [0.0000, 2.0000]"),
])
def test_outside_the_interval_is_an_error(call, message):
    interp = fitted(lambda x: x * x, 3, 0.0, 2.0)
    with pytest.raises(ValueError) as error:
        call(interp)
    assert str(error.value) == message


@pytest.mark.parametrize("call", [lambda i: i.derivative(0.5), lambda i: i.derivative([0.5], 0),
                                  lambda i: i.derivative(np.array([]), 3), lambda i: i.integrate(0.0, 9.0)])
def test_unfitted_calculus_fails(call):
    with pytest.raises(ValueError, match=f"^{NOT_FITTED}$".replace(".", r"\.").replace("(", r"\(").replace(")", r"\)")):
        call(C(3))

