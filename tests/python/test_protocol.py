"""The evaluation protocol of __call__: float in, float out; 1-D float64 array in, array out;
sequence in, list out."""
import array
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest

import pelumbra
from conftest import fitted


class Floaty:
    def __float__(self):
        return 0.5


class ArraySub(np.ndarray):
    pass


def unaligned(values):
    raw = bytearray(8 * len(values) + 1)
    out = np.frombuffer(raw, dtype=np.float64, offset=1, count=len(values))
    out[:] = values
    assert not out.flags.aligned
    return out


def read_only(values):
    out = np.array(values)
    out.flags.writeable = False
    return out


# input, kind of result, expected values (the fit is y = x**2 sampled at 0, 1, 2)
CASES = [
    (0.5, float, 0.5),
    (1, float, 1.0),
    (True, float, 1.0),
    (np.float64(0.5), float, 0.5),
    (np.float32(1.5), float, 2.5),
    (np.int64(2), float, 4.0),
    (Fraction(1, 2), float, 0.5),
    (Floaty(), float, 0.5),
    (np.array(0.5), float, 0.5),
    (np.array(1.5).view(ArraySub), float, 2.5),
    ([0.5, 1.5], list, [0.5, 2.5]),
    ([0.5], list, [0.5]),
    ((0.5, 1.5), list, [0.5, 2.5]),
    ([], list, []),
    (range(3), list, [0.0, 1.0, 4.0]),
    (array.array("d", [0.5, 1.5]), list, [0.5, 2.5]),
    (np.array([0, 2]), list, [0.0, 4.0]),
    (np.array([0.5, 1.5], dtype=np.float32), list, [0.5, 2.5]),
    (np.array([0.5, 1.5], dtype=">f8"), list, [0.5, 2.5]),
    (np.array([0.5, 1.5]), np.ndarray, [0.5, 2.5]),
    (np.array([], dtype=np.float64), np.ndarray, []),
    (np.array([0.5]), np.ndarray, [0.5]),
    (np.array([0.5]).view(ArraySub), np.ndarray, [0.5]),
    (np.array([1]), list, [1.0]),
    (np.array([1.5], dtype=np.float32), list, [2.5]),
    (read_only([0.5, 1.5]), np.ndarray, [0.5, 2.5]),
    (np.array([0.5, 1.5]).view(ArraySub), np.ndarray, [0.5, 2.5]),
    (np.arange(6.0).reshape(2, 3)[0], np.ndarray, [0.0, 1.0, 4.0]),
    (unaligned([0.5, 1.5, 3.0]), np.ndarray, [0.5, 2.5, 4.0]),
]


@pytest.mark.parametrize("x, kind, expected", CASES, ids=lambda v: type(v).__name__)
def test_result_kind_follows_the_input(interp, x, kind, expected):
    result = interp(x)
    assert type(result) is kind
    if kind is np.ndarray:
        assert result.dtype == np.float64 and result.ndim == 1
        assert result.flags.c_contiguous and result.flags.writeable
        assert result.tolist() == expected
        assert result is not x and not np.shares_memory(result, x)
    else:
        assert result == expected
    if kind is list:
        assert all(type(v) is float for v in result)


@pytest.mark.parametrize(
    "call",
    [lambda f, x: f(x), lambda f, x: f.derivative(x), lambda f, x: f.derivative(x, order=0)],
    ids=["call", "derivative", "derivative order 0"],
)
def test_one_element_array_is_an_array_on_every_numpy(call):
    """Before NumPy 2.4 float() of a one-element array succeeds with a DeprecationWarning,
    from 2.4 on it raises: the result must not depend on which NumPy is installed."""
    interp = pelumbra.CubicSplineInterpolator()
    interp.fit([10.0, 11.0, 12.0, 13.0], [1000.0, 1331.0, 1728.0, 2197.0])  # x**3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = call(interp, np.array([10.5]))
        assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (1,)
        assert result.tolist() == [call(interp, 10.5)]
        scalar = call(interp, np.array(10.5))
        assert type(scalar) is float and scalar == result[0]


UNUSABLE = "Input must be a float, list of floats, or NumPy array"


@pytest.mark.parametrize(
    "x",
    ["abc", None, {0.5: 1}, object(), (v for v in [0.5])],
    ids=lambda v: type(v).__name__,
)
def test_unusable_input(interp, x):
    with pytest.raises(ValueError) as error:
        interp(x)
    assert str(error.value) == UNUSABLE
    # Neither a number nor a sequence: the message says all there is to say.
    assert error.value.__context__ is None and error.value.__cause__ is None


class Bad:
    def __float__(self):
        raise ZeroDivisionError("bad value")


class BadIndex:
    def __index__(self):
        raise LookupError("bad index")


class FailingIteration:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise KeyError("no items today")


@pytest.mark.parametrize(
    "x, cause_type, cause_text",
    [
        ([1.0, "a"], TypeError, "must be real number, not str"),
        ([[0.5, 1.5]], TypeError, "must be real number, not list"),
        ([0.5, Bad()], ZeroDivisionError, "bad value"),
        ((0.5, Bad()), ZeroDivisionError, "bad value"),
        ([0.5, 10**400], OverflowError, "int too large to convert to float"),
        (10**400, OverflowError, "int too large to convert to float"),
        (Bad(), ZeroDivisionError, "bad value"),
        (BadIndex(), LookupError, "bad index"),
        (FailingIteration(), KeyError, "'no items today'"),
        (np.zeros((2, 2)), TypeError, "only 0-dimensional arrays can be converted to Python scalars"),
        (np.zeros((1, 1)), TypeError, "only 0-dimensional arrays can be converted to Python scalars"),
        (np.zeros((2, 1)), TypeError, "only 0-dimensional arrays can be converted to Python scalars"),
        ([0.5, np.array([1.5])], TypeError, "only 0-dimensional arrays can be converted to Python scalars"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_unusable_input_carries_the_real_error_as_its_cause(interp, x, cause_type, cause_text):
    with pytest.raises(ValueError) as error, warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy deprecation on the way to the refusal
        interp(x)
    assert type(error.value) is ValueError and str(error.value) == UNUSABLE
    cause = error.value.__cause__
    assert type(cause) is cause_type
    if cause_text is not None:
        assert str(cause) == cause_text
    assert error.value.__suppress_context__
    # The object is not left borrowed.
    assert interp(0.5) == 0.5


def test_fit_and_call_report_the_same_element_error(interp):
    with pytest.raises(ZeroDivisionError) as from_fit:
        pelumbra.LinearInterpolator().fit([0.0, Bad()], [0.0, 1.0])
    with pytest.raises(ValueError) as from_call:
        interp([0.0, Bad()])
    assert type(from_call.value.__cause__) is type(from_fit.value)
    assert str(from_call.value.__cause__) == str(from_fit.value)


@pytest.mark.parametrize("wrap", [lambda h: h, lambda h: [0.5, h], lambda h: (h,)], ids=["scalar", "list", "tuple"])
@pytest.mark.parametrize(
    "inner, message",
    [
        (lambda f: f.fit([0.0, 1.0], [0.0, 1.0]), "Already borrowed"),
        (lambda f: f.add_point(7.0, 1.0), "Already borrowed"),
    ],
    ids=["fit", "add_point"],
)
def test_borrow_conflict_in_a_call_propagates_as_itself(interp, wrap, inner, message):
    class Reenter:
        def __float__(self):
            inner(interp)
            return 0.5

    with pytest.raises(RuntimeError) as error:
        interp(wrap(Reenter()))
    assert type(error.value) is RuntimeError and str(error.value) == message
    assert repr(interp) == "LinearInterpolator(fitted with 3 points, x range: [0.00, 2.00])"
    interp.fit([0.0, 1.0], [0.0, 3.0])  # the borrow was released
    assert interp(0.5) == 1.5


def test_mutable_borrow_conflict_met_inside_another_call_propagates_as_itself(interp):
    other = fitted()
    seen = []

    class ReadsInterp:
        def __float__(self):
            interp(0.5)  # interp is being fitted: refused
            return 0.5

    class CallsOther:
        def __float__(self):
            try:
                other([0.5, ReadsInterp()])
            except Exception as error:  # noqa: BLE001 - the outcome is what is checked
                seen.append(error)
            return 1.0

    interp.fit([0.0, CallsOther()], [0.0, 1.0])
    assert len(seen) == 1
    assert type(seen[0]) is RuntimeError and str(seen[0]) == "Already mutably borrowed"
    assert seen[0].__cause__ is None
    assert interp(0.5) == 0.5 and other(0.5) == 0.5


@pytest.mark.parametrize(
    "x", [np.arange(10.0)[::2], np.arange(4.0)[::-1], np.zeros((3, 3))[:, 0]], ids=["step", "reversed", "column"]
)
def test_non_contiguous_float64_vector_is_a_type_error(interp, x):
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        interp(x)


def test_input_array_is_left_untouched(interp):
    x = np.array([2.0, 0.5, 1.5])
    before = x.copy()
    interp(x)
    assert np.array_equal(x, before)


@pytest.mark.parametrize(
    "x", [0.5, 1, [0.5], [], (0.5,), np.array([0.5, 1.5]), np.array([], dtype=np.float64)], ids=repr
)
def test_unfitted_core_error_reaches_every_input_kind(x):
    with pytest.raises(ValueError) as error:
        pelumbra.LinearInterpolator()(x)
    assert str(error.value) == "Interpolator not fitted. Call fit(x, y) first."


def test_keyword_x(interp):
    assert interp(x=0.5) == 0.5
    assert interp(x=[0.5, 1.5]) == [0.5, 2.5]


@pytest.mark.parametrize("grid", [[0.0, 1.0, 2.0], [0.0, 0.5, 2.0]], ids=["uniform", "non-uniform"])
def test_nan_query_gives_nan(grid):
    interp = fitted(grid, [0.0, 1.0, 4.0])
    assert math.isnan(interp(math.nan))
    assert all(math.isnan(v) for v in interp([math.nan, math.nan]))
    result = interp(np.array([0.5, math.nan, 1.5]))
    assert math.isnan(result[1]) and not math.isnan(result[0]) and not math.isnan(result[2])


def test_list_that_changes_while_converting_is_read_like_an_iteration(interp):
    class Grow:
        def __init__(self, target):
            self.target = target

        def __float__(self):
            self.target.append(1.5)
            return 0.5

    class Shrink:
        def __init__(self, target):
            self.target = target

        def __float__(self):
            self.target.clear()
            return 0.5

    growing = []
    growing += [Grow(growing), 1.0]
    assert interp(growing) == [0.5, 1.0, 2.5]
    shrinking = []
    shrinking += [Shrink(shrinking), 1.0, 2.0]
    assert interp(shrinking) == [0.5]


def test_interrupt_during_conversion_is_not_swallowed(interp):
    class Interrupt:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        interp([0.5, Interrupt()])
