"""Every success and error path of every class, run many times, leaves the interpreter's
allocated block count flat: no reference or buffer is kept behind.

One table per class maps a call kind to the call; a new class or call kind is one row."""
import copy
import gc
import pickle
import sys

import numpy as np
import pytest

import pelumbra
from conftest import fitted

QUERIES = np.linspace(-1.0, 3.0, 64)


def expect(exception, call, with_cause=False):
    """The call must raise `exception`; with_cause: a ValueError must keep the real error
    as its cause."""

    def run():
        try:
            call()
        except exception as error:
            assert not with_cause or exception is not ValueError or error.__cause__ is not None
            return
        raise AssertionError("no exception")

    return run


def blocks_kept(action, runs):
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(runs):
        action()
    gc.collect()
    return sys.getallocatedblocks() - before


def assert_a_flat_window(action, runs, windows=4):
    """A leak keeps blocks in every window of runs. Anything else that allocates in the
    process meanwhile (CPython's type attribute cache keeping a looked-up name, a thread an
    earlier test left behind) lands in some windows only, so one flat window clears a path."""
    growth = []
    for _ in range(windows):
        growth.append(blocks_kept(action, runs))
        if growth[-1] < 30:
            return
    raise AssertionError(f"blocks kept after each window of {runs} runs: {growth}")


# ---- LinearInterpolator, and the error paths of __call__ that keep the real error -----------

L = pelumbra.LinearInterpolator
LINEAR = fitted()


class Lying:
    def __len__(self):
        return 10

    def __getitem__(self, index):
        if index >= 3:
            raise IndexError
        return float(index)


class Bad:
    def __float__(self):
        raise ZeroDivisionError("bad value")


def call_with_refitting_hook(interp):
    """Calls interp with a value whose conversion tries to refit interp while it is borrowed."""

    class Hook:
        def __float__(self):
            try:
                interp.fit([0.0, 1.0], [0.0, 1.0])
            except RuntimeError:
                pass
            return 0.5

    interp(Hook())


def linear_reentrant():
    interp = fitted()
    call_with_refitting_hook(interp)


def linear_reentrant_element():
    interp = fitted()

    class Reenter:
        def __float__(self):
            interp.fit([0.0, 1.0], [0.0, 1.0])
            return 0.5

    try:
        interp([0.5, Reenter()])
    except RuntimeError:
        return
    raise AssertionError("no RuntimeError")


def linear_add_point():
    interp = fitted()
    interp.add_point(0.5, 0.25)


LINEAR_PATHS = {
    "new": lambda: L(),
    "fit": lambda: fitted([2.0, 0.0, 1.0], [4.0, 0.0, 1.0]),
    "fit numpy": lambda: fitted(np.arange(5.0), np.arange(5)),
    "fit lying sequence": lambda: L().fit(Lying(), [0.0, 1.0, 2.0]),
    "call float": lambda: LINEAR(0.5),
    "call int": lambda: LINEAR(1),
    "call keyword": lambda: LINEAR(x=0.5),
    "call list": lambda: LINEAR([0.5, 1.5, 3.0]),
    "call tuple": lambda: LINEAR((0.5, 1.5)),
    "call array": lambda: LINEAR(QUERIES),
    "call int array": lambda: LINEAR(np.arange(4)),
    "call empty array": lambda: LINEAR(QUERIES[:0]),
    "call unaligned array": lambda: LINEAR(np.frombuffer(bytearray(33), np.float64, 4, 1)),
    "repr": lambda: repr(LINEAR),
    "update_y": lambda: LINEAR.update_y([0.0, 1.0, 4.0]),
    "add_point": linear_add_point,
    "reentrant call": linear_reentrant,
    "missing argument": expect(TypeError, lambda: LINEAR.fit([0.0])),
    "too many arguments": expect(TypeError, lambda: L(1, 2)),
    "unexpected keyword": expect(TypeError, lambda: LINEAR(**{"\u00e9": 1.0})),
    "multiple values": expect(TypeError, lambda: LINEAR(0.5, x=0.5)),
    "conversion error": expect(TypeError, lambda: LINEAR.add_point("a", 1.0)),
    "element conversion error": expect(TypeError, lambda: L().fit([0.0, "a"], [0.0, 1.0])),
    "not a sequence": expect(TypeError, lambda: L().fit(1, [1.0])),
    "core error on fit": expect(ValueError, lambda: L().fit([1.0, 1.0], [0.0, 1.0])),
    "core error on float": expect(ValueError, lambda: L()(0.5)),
    "core error on list": expect(ValueError, lambda: L()([0.5])),
    "core error on array": expect(ValueError, lambda: L()(QUERIES)),
    "core error on add_point": expect(ValueError, lambda: LINEAR.add_point(1.0, 1.0)),
    "unusable input": expect(ValueError, lambda: LINEAR("abc")),
    "unusable element": expect(ValueError, lambda: LINEAR([0.5, None])),
    "not contiguous": expect(TypeError, lambda: LINEAR(QUERIES[::2])),
    "element error as cause": expect(ValueError, lambda: LINEAR([0.5, Bad()]), with_cause=True),
    "tuple element error as cause": expect(ValueError, lambda: LINEAR((0.5, "a")), with_cause=True),
    "scalar error as cause": expect(ValueError, lambda: LINEAR(10**400), with_cause=True),
    "scalar __float__ error as cause": expect(ValueError, lambda: LINEAR(Bad()), with_cause=True),
    "borrow conflict in an element": linear_reentrant_element,
}

# ---- QuadraticInterpolator ------------------------------------------------------------------

Q = pelumbra.QuadraticInterpolator


def quadratic(x=(0.0, 1.0, 2.0, 3.0), y=(1.0, 3.0, 7.0, 13.0)):
    interp = Q()
    interp.fit(list(x), list(y))
    return interp


QUADRATIC = quadratic()
QUADRATIC_UNIFORM = quadratic(np.linspace(0.0, 10.0, 50), np.sin(np.linspace(0.0, 10.0, 50)))
QUADRATIC_QUERIES = np.linspace(-1.0, 4.0, 64)
SCRAMBLED = np.random.default_rng(0).permutation(QUADRATIC_QUERIES)


def quadratic_reentrant():
    interp = quadratic()

    class Hook:
        def __float__(self):
            try:
                interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])
            except RuntimeError:
                pass
            return 0.5

    interp(Hook())


QUADRATIC_PATHS = {
    "new": lambda: Q(),
    "fit": lambda: quadratic(),
    "fit numpy": lambda: quadratic(np.arange(5.0), np.arange(5)),
    "refit": lambda: QUADRATIC.fit([0.0, 1.0, 2.0, 3.0], [1.0, 3.0, 7.0, 13.0]),
    "call float": lambda: QUADRATIC(0.5),
    "call int": lambda: QUADRATIC(1),
    "call keyword": lambda: QUADRATIC(x=0.5),
    "call list": lambda: QUADRATIC([0.5, 1.5, 3.0]),
    "call tuple": lambda: QUADRATIC((0.5, 1.5)),
    "call sorted array": lambda: QUADRATIC(QUADRATIC_QUERIES),
    "call unsorted array": lambda: QUADRATIC(SCRAMBLED),
    "call unsorted array, uniform": lambda: QUADRATIC_UNIFORM(SCRAMBLED),
    "call int array": lambda: QUADRATIC(np.arange(4)),
    "call empty list": lambda: QUADRATIC([]),
    "call empty array": lambda: QUADRATIC(QUADRATIC_QUERIES[:0]),
    "repr": lambda: repr(QUADRATIC),
    "repr unfitted": lambda: repr(Q()),
    "reentrant call": quadratic_reentrant,
    "missing argument": expect(TypeError, lambda: QUADRATIC.fit([0.0, 1.0, 2.0])),
    "too many arguments": expect(TypeError, lambda: Q(1)),
    "multiple values": expect(TypeError, lambda: QUADRATIC(0.5, x=0.5)),
    "element conversion error": expect(TypeError, lambda: Q().fit([0.0, "a", 2.0], [0.0, 1.0, 2.0])),
    "not a sequence": expect(TypeError, lambda: Q().fit(1, [1.0])),
    "length mismatch": expect(ValueError, lambda: Q().fit([0.0, 1.0, 2.0], [0.0, 1.0])),
    "too few points": expect(ValueError, lambda: Q().fit([0.0, 1.0], [0.0, 1.0])),
    "NaN x": expect(ValueError, lambda: Q().fit([0.0, float("nan"), 2.0], [0.0, 1.0, 2.0])),
    "not increasing": expect(ValueError, lambda: QUADRATIC.fit([0.0, 1.0, 1.0], [0.0, 1.0, 2.0])),
    "not fitted, float": expect(ValueError, lambda: Q()(0.5)),
    "not fitted, list": expect(ValueError, lambda: Q()([0.5])),
    "not fitted, array": expect(ValueError, lambda: Q()(QUADRATIC_QUERIES)),
    "unusable input": expect(ValueError, lambda: QUADRATIC("abc")),
    "not contiguous": expect(TypeError, lambda: QUADRATIC(QUADRATIC_QUERIES[::2])),
}

# ---- CubicSplineInterpolator ----------------------------------------------------------------

CS = pelumbra.CubicSplineInterpolator


def spline(x=(0.0, 1.0, 2.5, 3.0, 4.0), y=(0.0, 1.0, 4.0, 2.0, 0.5)):
    interp = CS()
    interp.fit(list(x), list(y))
    return interp


SPLINE = spline()
SPLINE_UNIFORM = spline((0.0, 1.0, 2.0, 3.0, 4.0))
SPLINE_QUERIES = np.linspace(-1.0, 5.0, 64)
SPLINE_UNSORTED = SPLINE_QUERIES[::-1].copy()

CUBIC_SPLINE_PATHS = {
    "new": lambda: CS(),
    "fit": lambda: spline(),
    "fit two points": lambda: spline((0.0, 1.0), (1.0, 2.0)),
    "fit three points": lambda: spline((0.0, 1.0, 2.0), (1.0, 2.0, 0.0)),
    "fit numpy": lambda: CS().fit(np.arange(50.0), np.sin(np.arange(50.0))),
    "call float": lambda: SPLINE(0.5),
    "call keyword": lambda: SPLINE(x=0.5),
    "call list": lambda: SPLINE([0.5, 1.5, 7.0]),
    "call sorted array": lambda: SPLINE(SPLINE_QUERIES),
    "call unsorted array": lambda: SPLINE(SPLINE_UNSORTED),
    "call uniform unsorted array": lambda: SPLINE_UNIFORM(SPLINE_UNSORTED),
    "call empty array": lambda: SPLINE(SPLINE_QUERIES[:0]),
    "num_segments": lambda: SPLINE.num_segments(),
    "repr": lambda: repr(SPLINE),
    "repr unfitted": lambda: repr(CS()),
    "too few points": expect(ValueError, lambda: CS().fit([0.0], [1.0])),
    "not increasing": expect(ValueError, lambda: CS().fit([0.0, 0.0], [1.0, 2.0])),
    "nan knot": expect(ValueError, lambda: CS().fit([0.0, float("nan")], [1.0, 2.0])),
    "length mismatch": expect(ValueError, lambda: CS().fit([0.0, 1.0], [1.0])),
    "conversion error": expect(TypeError, lambda: CS().fit([0.0, "a"], [0.0, 1.0])),
    "num_segments unfitted": expect(ValueError, lambda: CS().num_segments()),
    "num_segments argument": expect(TypeError, lambda: SPLINE.num_segments(1)),
    "call unfitted": expect(ValueError, lambda: CS()([0.5])),
    "call unfitted array": expect(ValueError, lambda: CS()(SPLINE_QUERIES)),
    "unusable input": expect(ValueError, lambda: SPLINE("abc")),
    "not contiguous": expect(TypeError, lambda: SPLINE(SPLINE_QUERIES[::2])),
}

# ---- LagrangeInterpolator -------------------------------------------------------------------

LG = pelumbra.LagrangeInterpolator
LAGRANGE_QUERIES = np.linspace(-1.0, 3.0, 65)


def lagrange():
    interp = LG()
    interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])
    return interp


LAGRANGE = lagrange()


def lagrange_grown():
    interp = lagrange()
    interp.add_point(3.0, 13.0)
    interp.add_point(-1.0, 1.0)


def lagrange_reentrant():
    interp = lagrange()

    class Hook:
        def __float__(self):
            try:
                interp.add_point(9.0, 1.0)
            except RuntimeError:
                pass
            return 0.5

    interp(Hook())


LAGRANGE_PATHS = {
    "new": lambda: LG(),
    "fit": lagrange,
    "fit numpy": lambda: LG().fit(np.arange(5.0), np.arange(5)),
    "call float": lambda: LAGRANGE(0.5),
    "call node": lambda: LAGRANGE(1.0),
    "call list": lambda: LAGRANGE([0.5, 1.0, 3.0]),
    "call array": lambda: LAGRANGE(LAGRANGE_QUERIES),
    "call empty array": lambda: LAGRANGE(LAGRANGE_QUERIES[:0]),
    "repr": lambda: repr(LAGRANGE),
    "update_y": lambda: LAGRANGE.update_y([1.0, 3.0, 7.0]),
    "update_y numpy": lambda: LAGRANGE.update_y(np.array([1.0, 3.0, 7.0])),
    "add_point": lagrange_grown,
    "reentrant call": lagrange_reentrant,
    "fit length mismatch": expect(ValueError, lambda: LG().fit([0.0, 1.0], [1.0])),
    "fit empty": expect(ValueError, lambda: LG().fit([], [])),
    "update_y wrong length": expect(ValueError, lambda: LAGRANGE.update_y([1.0])),
    "update_y not fitted": expect(ValueError, lambda: LG().update_y([1.0])),
    "update_y conversion": expect(TypeError, lambda: LAGRANGE.update_y([1.0, "a", 2.0])),
    "add_point duplicate": expect(ValueError, lambda: LAGRANGE.add_point(1.0, 2.0)),
    "add_point not fitted": expect(ValueError, lambda: LG().add_point(1.0, 2.0)),
    "add_point conversion": expect(TypeError, lambda: LAGRANGE.add_point("a", 2.0)),
    "add_point missing argument": expect(TypeError, lambda: LAGRANGE.add_point(1.0)),
    "call not fitted float": expect(ValueError, lambda: LG()(0.5)),
    "call not fitted array": expect(ValueError, lambda: LG()(LAGRANGE_QUERIES)),
    "call not fitted list": expect(ValueError, lambda: LG()([0.5])),
    "call unusable": expect(ValueError, lambda: LAGRANGE("abc")),
    "call not contiguous": expect(TypeError, lambda: LAGRANGE(LAGRANGE_QUERIES[::2])),
}

# ---- NewtonInterpolator and HermiteInterpolator ---------------------------------------------

N = pelumbra.NewtonInterpolator
H = pelumbra.HermiteInterpolator
GROUPED_QUERIES = np.linspace(-1.0, 3.0, 67)  # groups of eight, one of four, three singles


def newton():
    interp = N()
    interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])
    return interp


def hermite():
    interp = H()
    interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0], [1.0, 3.0, 5.0])
    return interp


NEWTON = newton()
HERMITE = hermite()


def reentrant_fit(make):
    def run():
        interp = make()

        class Hook:
            def __float__(self):
                try:
                    interp([0.5])
                except RuntimeError:
                    pass
                return 0.5

        interp.fit([Hook()] * 3, [Hook()] * 3, *([[1.0, 2.0, 3.0]] if isinstance(interp, H) else []))

    return run


NEWTON_PATHS = {
    "new": lambda: N(),
    "fit": newton,
    "fit numpy": lambda: N().fit(np.arange(5.0), np.arange(5)),
    "call float": lambda: NEWTON(0.5),
    "call list": lambda: NEWTON([0.5, 1.5, 3.0]),
    "call array": lambda: NEWTON(GROUPED_QUERIES),
    "call empty array": lambda: NEWTON(GROUPED_QUERIES[:0]),
    "repr": lambda: repr(NEWTON),
    "get_coefficients": lambda: NEWTON.get_coefficients(),
    "reentrant fit": reentrant_fit(newton),
    "length mismatch": expect(ValueError, lambda: N().fit([0.0, 1.0], [1.0])),
    "empty": expect(ValueError, lambda: N().fit([], [])),
    "unfitted call": expect(ValueError, lambda: N()(GROUPED_QUERIES)),
    "unfitted list": expect(ValueError, lambda: N()([0.5])),
    "unfitted coefficients": expect(ValueError, lambda: N().get_coefficients()),
    "conversion error": expect(TypeError, lambda: N().fit([0.0, "a"], [0.0, 1.0])),
    "missing argument": expect(TypeError, lambda: NEWTON.fit([0.0])),
    "unusable input": expect(ValueError, lambda: NEWTON("abc")),
}

HERMITE_PATHS = {
    "new": lambda: H(),
    "fit": hermite,
    "fit keywords": lambda: H().fit(dy=[1.0], y=[2.0], x=np.array([0.5])),
    "call float": lambda: HERMITE(0.5),
    "call list": lambda: HERMITE([0.5, 1.5, 3.0]),
    "call array": lambda: HERMITE(GROUPED_QUERIES),
    "repr": lambda: repr(HERMITE),
    "get_coefficients": lambda: HERMITE.get_coefficients(),
    "reentrant fit": reentrant_fit(hermite),
    "length mismatch": expect(ValueError, lambda: H().fit([0.0, 1.0], [1.0, 2.0], [1.0])),
    "empty": expect(ValueError, lambda: H().fit([], [], [])),
    "unfitted call": expect(ValueError, lambda: H()(0.5)),
    "unfitted array": expect(ValueError, lambda: H()(GROUPED_QUERIES)),
    "unfitted coefficients": expect(ValueError, lambda: H().get_coefficients()),
    "dy conversion error": expect(TypeError, lambda: H().fit([0.0], [1.0], ["a"])),
    "not contiguous": expect(TypeError, lambda: HERMITE(GROUPED_QUERIES[::2])),
}

# ---- LeastSquaresInterpolator ---------------------------------------------------------------

LS = pelumbra.LeastSquaresInterpolator
LS_X = [0.0, 1.0, 2.0, 3.0, 4.0]
LS_Y = [1.0, 2.0, 5.0, 10.0, 17.0]
LEAST_SQUARES = LS(2)
LEAST_SQUARES.fit(LS_X, LS_Y)
LS_QUERIES = np.linspace(-1.0, 5.0, 67)


def least_squares_reentrant():
    interp = LS(1)
    interp.fit([0.0, 1.0], [0.0, 1.0])
    call_with_refitting_hook(interp)


def least_squares_refit():
    interp = LS(1)
    interp.fit(LS_X, LS_Y)
    interp.fit(np.array(LS_X), np.array(LS_Y))


LEAST_SQUARES_PATHS = {
    "new": lambda: LS(),
    "new with keyword": lambda: LS(degree=3),
    "new numpy degree": lambda: LS(np.int64(2)),
    "fit and refit": least_squares_refit,
    "call float": lambda: LEAST_SQUARES(0.5),
    "call list": lambda: LEAST_SQUARES([0.5, 1.5, 3.0]),
    "call array": lambda: LEAST_SQUARES(LS_QUERIES),
    "call int array": lambda: LEAST_SQUARES(np.arange(4)),
    "repr": lambda: repr(LEAST_SQUARES),
    "repr unfitted": lambda: repr(LS(4)),
    "get_coefficients": lambda: LEAST_SQUARES.get_coefficients(),
    "get_degree": lambda: LEAST_SQUARES.get_degree(),
    "r_squared": lambda: LEAST_SQUARES.r_squared(),
    "reentrant call": least_squares_reentrant,
    "degree type error": expect(TypeError, lambda: LS(2.0)),
    "degree overflow": expect(OverflowError, lambda: LS(-1)),
    "too many arguments": expect(TypeError, lambda: LS(1, 2)),
    "element conversion error": expect(TypeError, lambda: LS().fit([0.0, "a"], [0.0, 1.0])),
    "core error on fit": expect(ValueError, lambda: LS(2).fit([0.0, 1.0], [0.0, 1.0])),
    "singular fit": expect(ValueError, lambda: LS(1).fit([1.0, 1.0], [0.0, 1.0])),
    "unfitted call": expect(ValueError, lambda: LS()(LS_QUERIES)),
    "unfitted coefficients": expect(ValueError, lambda: LS().get_coefficients()),
    "unfitted r_squared": expect(ValueError, lambda: LS().r_squared()),
    "unusable input": expect(ValueError, lambda: LEAST_SQUARES("abc")),
}

# ---- ChebyshevInterpolator ------------------------------------------------------------------

C = pelumbra.ChebyshevInterpolator
CHEBYSHEV = C(8, 0.0, 2.0)
CHEBYSHEV.fit_function(lambda x: x * x)
CHEBYSHEV_QUERIES = np.linspace(0.0, 2.0, 69)  # blocks of 32, 4 and a single


def raising(x):
    raise KeyError(x)


def chebyshev_reentrant(catch):
    interp = C(4)

    def func(x):
        try:
            interp(x)
        except RuntimeError:
            if not catch:
                raise
        return x

    return lambda: interp.fit_function(func)


CHEBYSHEV_PATHS = {
    "new default": lambda: C(),
    "new keywords": lambda: C(n_points=5, x_min=0.0, x_max=3.0, use_clenshaw=np.bool_(False)),
    "new core error": expect(ValueError, lambda: C(3, 1.0, 0.0)),
    "new conversion error": expect(TypeError, lambda: C(3, "a")),
    "new overflow": expect(OverflowError, lambda: C(-1)),
    "new binding error": expect(TypeError, lambda: C(1, 2, 3, True, 5)),
    "fit list": lambda: C(3).fit([1.0, 2.0, 3.0]),
    "fit array": lambda: C(3).fit(np.arange(3)),
    "fit wrong count": expect(ValueError, lambda: CHEBYSHEV.fit([1.0])),
    "fit conversion error": expect(TypeError, lambda: CHEBYSHEV.fit([1.0, "a"])),
    "fit_function": lambda: C(6).fit_function(lambda x: x + 1.0),
    "fit_function raises": expect(KeyError, lambda: C(6).fit_function(raising)),
    "fit_function returns None": expect(TypeError, lambda: C(6).fit_function(lambda x: None)),
    "fit_function not callable": expect(TypeError, lambda: C(6).fit_function(5)),
    "fit_function reentrant": expect(RuntimeError, chebyshev_reentrant(catch=False)),
    "fit_function reentrant caught": chebyshev_reentrant(catch=True),
    "set_method": lambda: CHEBYSHEV.set_method(True),
    "set_method error": expect(TypeError, lambda: CHEBYSHEV.set_method(1)),
    "get_nodes": lambda: CHEBYSHEV.get_nodes(),
    "get_coefficients": lambda: CHEBYSHEV.get_coefficients(),
    "get_coefficients unfitted": expect(ValueError, lambda: C(2).get_coefficients()),
    "call float": lambda: CHEBYSHEV(0.5),
    "call list": lambda: CHEBYSHEV([0.5, 1.5]),
    "call array": lambda: CHEBYSHEV(CHEBYSHEV_QUERIES),
    "call outside": expect(ValueError, lambda: CHEBYSHEV(3.0)),
    "call list outside": expect(ValueError, lambda: CHEBYSHEV([0.5, 3.0])),
    "call array outside": expect(ValueError, lambda: CHEBYSHEV(CHEBYSHEV_QUERIES + 0.5)),
    "call unfitted": expect(ValueError, lambda: C(2)(np.array([]))),
    "repr": lambda: repr(CHEBYSHEV),
}

# ---- every class's paths, one table ---------------------------------------------------------

PATHS = {
    (cls, kind): action
    for cls, table in {
        "LinearInterpolator": LINEAR_PATHS,
        "QuadraticInterpolator": QUADRATIC_PATHS,
        "CubicSplineInterpolator": CUBIC_SPLINE_PATHS,
        "LagrangeInterpolator": LAGRANGE_PATHS,
        "NewtonInterpolator": NEWTON_PATHS,
        "HermiteInterpolator": HERMITE_PATHS,
        "LeastSquaresInterpolator": LEAST_SQUARES_PATHS,
        "ChebyshevInterpolator": CHEBYSHEV_PATHS,
    }.items()
    for kind, action in table.items()
}


@pytest.mark.parametrize("cls, kind", list(PATHS))
def test_path_leaves_no_allocation_behind(cls, kind):
    action = PATHS[cls, kind]
    for _ in range(300):  # warm caches and free lists first
        action()
    assert_a_flat_window(action, 3000)


# ---- pickling, copying and every refusal of a state, for every class -------------------------

X = [0.0, 0.5, 1.25, 2.0, 3.5]
Y = [1.0, -1.0, 2.0, 0.0, 0.5]


def make(cls):
    if cls == "ChebyshevInterpolator":
        interp = pelumbra.ChebyshevInterpolator(5, 0.0, 3.5)
        interp.fit(Y)
    elif cls == "HermiteInterpolator":
        interp = pelumbra.HermiteInterpolator()
        interp.fit(X, Y, Y)
    else:
        interp = getattr(pelumbra, cls)()
        interp.fit(X, Y)
    return interp


CLASSES = [name for name in vars(pelumbra) if name.endswith("Interpolator")]
FITTED = {cls: make(cls) for cls in CLASSES}


def pickle_paths(cls):
    interp = FITTED[cls]
    reference, arguments, state = interp.__reduce__()
    blank = reference(*arguments)
    # The fields alone, after the constructor's parameters the current layout carries;
    # (cls, 1) + fields is the earlier layout, which is still read.
    fields = state[2 + len(arguments):]
    parameter_paths = {
        "parameter mismatch": expect(ValueError, lambda: blank.__setstate__(
            state[:2] + (other_parameter(arguments[0]),) + state[3:])),
        "parameter type": expect(TypeError, lambda: blank.__setstate__(state[:2] + (None,) + state[3:])),
    } if arguments else {}
    return parameter_paths | {
        "reduce fitted": interp.__reduce__,
        "reduce unfitted": blank.__reduce__,
        "pickle round trip": lambda: pickle.loads(pickle.dumps(interp, 5)),
        "pickle protocol 0": lambda: pickle.loads(pickle.dumps(interp, 0)),
        "pickle unfitted": lambda: pickle.loads(pickle.dumps(blank)),
        "copy": lambda: copy.copy(interp),
        "deepcopy": lambda: copy.deepcopy(interp),
        "setstate": lambda: blank.__setstate__(state),
        "class reference": lambda: pickle.loads(pickle.dumps(interp.__reduce__()[0])),
        "not a tuple": expect(TypeError, lambda: blank.__setstate__([1])),
        "wrong length": expect(ValueError, lambda: blank.__setstate__(state[:-1])),
        "another class": expect(ValueError, lambda: blank.__setstate__(("Other", 1) + fields)),
        "name not str": expect(TypeError, lambda: blank.__setstate__((1, 1) + fields)),
        "later format": expect(ValueError, lambda: blank.__setstate__((cls, 10**30) + fields)),
        "item type": expect(TypeError, lambda: blank.__setstate__(
            state[:2 + len(arguments)] + ([1.0],) + fields[1:])),
        "partial double": expect(ValueError, lambda: blank.__setstate__((cls, 1, b"123") + fields[1:])),
        "core refusal": expect(ValueError, lambda: blank.__setstate__((cls, 1) + (b"",) * len(fields))),
        "borrowed": lambda: borrowed_setstate(cls, state),
    }


def other_parameter(value):
    return value + "x" if isinstance(value, str) else value + 1


def borrowed_setstate(cls, state):
    interp = make(cls)

    class Hook:
        def __float__(self):
            try:
                interp.__setstate__(state)
            except RuntimeError:
                return 0.5
            raise AssertionError("no exception")

    assert interp(Hook()) == make(cls)(0.5)


PICKLE_PATHS = [(cls, kind) for cls in CLASSES for kind in pickle_paths(cls)]


@pytest.mark.parametrize("cls, kind", PICKLE_PATHS)
def test_pickle_path_leaves_no_allocation_behind(cls, kind):
    action = pickle_paths(cls)[kind]
    for _ in range(300):  # warm caches and free lists first
        action()
    # Unpickling looks names up (the class through pkgutil.resolve_name), and CPython's type
    # attribute cache keeps a lookup's fresh name string in its slot: a bounded number of
    # blocks that some windows of runs gain and later ones lose, as for any pickled class.
    assert_a_flat_window(action, 2000)
