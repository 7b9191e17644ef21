"""Argument binding and conversion rules, shown through LinearInterpolator."""
import array
from fractions import Fraction

import numpy as np
import pytest

import pelumbra
from conftest import fitted

L = pelumbra.LinearInterpolator


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: L(1), "LinearInterpolator.__new__() takes 0 positional arguments but 1 was given"),
        (lambda f: L(1, 2), "LinearInterpolator.__new__() takes 0 positional arguments but 2 were given"),
        (lambda f: L(a=1), "LinearInterpolator.__new__() got an unexpected keyword argument 'a'"),
        (lambda f: f.fit(), "LinearInterpolator.fit() missing 2 required positional arguments: 'x' and 'y'"),
        (lambda f: f.fit([0.0]), "LinearInterpolator.fit() missing 1 required positional argument: 'y'"),
        (lambda f: f.fit(y=[0.0]), "LinearInterpolator.fit() missing 1 required positional argument: 'x'"),
        (lambda f: f.fit([0.0], [0.0], [0.0]),
         "LinearInterpolator.fit() takes 2 positional arguments but 3 were given"),
        (lambda f: f.fit([0.0], x=[0.0]), "LinearInterpolator.fit() got multiple values for argument 'x'"),
        (lambda f: f.fit([0.0], [0.0], z=1), "LinearInterpolator.fit() got an unexpected keyword argument 'z'"),
        (lambda f: f.update_y(), "LinearInterpolator.update_y() missing 1 required positional argument: 'y'"),
        (lambda f: f.add_point(1.0), "LinearInterpolator.add_point() missing 1 required positional argument: 'y_new'"),
        (lambda f: f(), "LinearInterpolator.__call__() missing 1 required positional argument: 'x'"),
        (lambda f: f(1.0, 2.0), "LinearInterpolator.__call__() takes 1 positional arguments but 2 were given"),
        (lambda f: f(1.0, x=2.0), "LinearInterpolator.__call__() got multiple values for argument 'x'"),
        (lambda f: f(y=1.0), "LinearInterpolator.__call__() got an unexpected keyword argument 'y'"),
        (lambda f: f(**{"\u00e9": 1.0}), "LinearInterpolator.__call__() got an unexpected keyword argument '\u00e9'"),
    ],
)
def test_binding_errors(interp, call, message):
    with pytest.raises(TypeError) as error:
        call(interp)
    assert str(error.value) == message


def test_binding_by_keyword_matches_positional(interp):
    other = L()
    other.fit(y=[0.0, 1.0, 4.0], x=[0.0, 1.0, 2.0])
    assert other(x=0.5) == interp(0.5) == 0.5
    other.update_y(y=[0.0, 2.0, 8.0])
    other.add_point(y_new=1.0, x_new=0.5)
    assert other(0.25) == 0.5


def test_binding_error_comes_before_the_borrow(interp):
    # A reading call during a fit still reports its own binding error first.
    seen = []

    class Probe:
        def __float__(self):
            for call in (lambda: interp(), lambda: interp(0.5)):
                try:
                    call()
                except Exception as error:
                    seen.append((type(error), str(error)))
            return 1.5

    interp.fit([0.0, 1.0, Probe()], [0.0, 1.0, 2.0])
    assert seen == [
        (TypeError, "LinearInterpolator.__call__() missing 1 required positional argument: 'x'"),
        (RuntimeError, "Already mutably borrowed"),
    ]


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.5, 0.5),
        (3, 3.0),
        (True, 1.0),
        (np.float32(0.25), 0.25),
        (np.int64(3), 3.0),
        (Fraction(3, 4), 0.75),
        (Floaty(1.25), 1.25),
        (Indexy(), 3.0),
    ],
)
def test_float_rule_accepts_what_python_float_conversion_accepts(value, expected):
    interp = fitted([0.0, 10.0], [0.0, 10.0])
    interp.add_point(value, 100.0)
    assert interp(expected) == 100.0


@pytest.mark.parametrize(
    "x_new, y_new, name, message",
    [
        ("a", 1.0, "x_new", "must be real number, not str"),
        (None, 1.0, "x_new", "must be real number, not NoneType"),
        (1.0, [1.0], "y_new", "must be real number, not list"),
    ],
)
def test_float_rule_type_errors_name_the_argument(interp, x_new, y_new, name, message):
    with pytest.raises(TypeError) as error:
        interp.add_point(x_new, y_new)
    assert str(error.value) == f"argument '{name}': {message}"
    assert type(error.value.__cause__) is TypeError
    assert str(error.value.__cause__) == message


def test_conversion_errors_other_than_type_error_pass_unchanged(interp):
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no value")

    with pytest.raises(ZeroDivisionError, match="^no value$"):
        interp.add_point(Bad(), 1.0)
    with pytest.raises(ZeroDivisionError, match="^no value$"):
        interp.fit([0.0, Bad()], [0.0, 1.0])


def test_arguments_convert_in_order_and_stop_at_the_first_failure(interp):
    looked_at = []

    class Watch:
        def __float__(self):
            looked_at.append("y_new")
            return 1.0

    with pytest.raises(TypeError, match="^argument 'x_new': "):
        interp.add_point("a", Watch())
    assert looked_at == []


class Lying:
    """A sequence whose reported length is wrong: the iteration decides."""

    def __init__(self, values, reported):
        self.values, self.reported = values, reported

    def __len__(self):
        if self.reported is None:
            raise RuntimeError("no length")
        return self.reported

    def __getitem__(self, index):
        return self.values[index]


@pytest.mark.parametrize(
    "x",
    [
        [0.0, 1.0, 2.0],
        (0.0, 1.0, 2.0),
        [0, 1, 2],
        range(3),
        array.array("d", [0.0, 1.0, 2.0]),
        np.array([0.0, 1.0, 2.0]),
        np.array([0, 1, 2], dtype=np.int32),
        np.array([0.0, 1.0, 2.0], dtype=np.float32),
        np.array([0.0, 1.0, 2.0], dtype=">f8"),
        np.arange(6.0)[::2] / 2.0,
        np.array([Fraction(0), 1, Floaty(2.0)], dtype=object),
        Lying([0.0, 1.0, 2.0], 1000),
        Lying([0.0, 1.0, 2.0], 1),
        Lying([0.0, 1.0, 2.0], None),
        [Floaty(0.0), True, np.float64(2.0)],
    ],
    ids=lambda x: type(x).__name__,
)
def test_list_rule_accepts_sequences(x):
    interp = L()
    interp.fit(x, [0.0, 10.0, 20.0])
    assert repr(interp) == "LinearInterpolator(fitted with 3 points, x range: [0.00, 2.00])"
    assert interp([0.5, 1.5]) == [5.0, 15.0]


@pytest.mark.parametrize(
    "x, message",
    [
        (1, "'int' object cannot be cast as 'Sequence'"),
        (None, "'NoneType' object cannot be cast as 'Sequence'"),
        ({0.0: 1.0}, "'dict' object cannot be cast as 'Sequence'"),
        ({0.0, 1.0}, "'set' object cannot be cast as 'Sequence'"),
        ((v for v in [0.0, 1.0]), "'generator' object cannot be cast as 'Sequence'"),
        ("ab", "a string cannot be converted to a list of floats"),
        ([0.0, "a"], "must be real number, not str"),
        ([0.0, None], "must be real number, not NoneType"),
        (np.zeros((2, 2)), "only 0-dimensional arrays can be converted to Python scalars"),
        # Rows of one element: NumPy before 2.4 would convert them with a warning.
        (np.zeros((2, 1)), "only 0-dimensional arrays can be converted to Python scalars"),
    ],
    ids=lambda x: type(x).__name__,
)
def test_list_rule_rejections_name_the_argument(x, message):
    interp = L()
    with pytest.raises(TypeError) as error:
        interp.fit(x, [0.0, 1.0])
    assert str(error.value) == f"argument 'x': {message}"
    assert type(error.value.__cause__) is TypeError
    with pytest.raises(TypeError) as error:
        interp.fit([0.0, 1.0], x)
    assert str(error.value).startswith("argument 'y': ")
    assert repr(interp) == "LinearInterpolator(not fitted)"


def test_list_rule_str_subclass_is_rejected_too():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="^argument 'y': a string cannot"):
        L().fit([0.0], Text("1"))


def _fitted_for_derivatives(cls):
    xs = [100.0, 100.5, 101.5, 102.0, 103.0]
    ys = [x * x / 100.0 for x in xs]
    if cls is pelumbra.ChebyshevInterpolator:
        interp = cls(6, 100.0, 103.0)
        interp.fit_function(lambda x: x * x / 100.0)
    elif cls is pelumbra.HermiteInterpolator:
        interp = cls()
        interp.fit(xs, ys, [x / 50.0 for x in xs])
    else:
        interp = cls()
        interp.fit(xs, ys)
    return interp


@pytest.mark.parametrize(
    "cls",
    [getattr(pelumbra, name) for name in dir(pelumbra) if name.endswith("Interpolator")],
    ids=lambda cls: cls.__name__,
)
def test_boolean_orders_are_zero_and_one_for_python_and_numpy_bools(cls):
    """True is the int 1 to the order rule; NumPy's bool, which has no __index__, must not
    be refused where Python's is accepted."""
    interp = _fitted_for_derivatives(cls)
    for x in (101.25, [100.25, 102.5], np.array([100.25, 102.5])):
        for flag, order in ((True, 1), (False, 0), (np.bool_(True), 1), (np.bool_(False), 0)):
            got = interp.derivative(x, flag)
            want = interp.derivative(x, order)
            assert type(got) is type(want)
            assert np.array_equal(got, want)
            assert np.array_equal(interp.derivative(x, order=flag), want)
    with pytest.raises(TypeError, match="^order must be an int, not numpy.float64$"):
        interp.derivative(101.25, np.float64(1.0))
