"""Pickling, copying and every refusal of a state, run many times, leave the interpreter's
allocated block count flat: no reference or buffer is kept behind."""
import copy
import gc
import pickle
import sys

import numpy as np
import pytest

import pelumbra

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


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


def paths(cls):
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
        "item type": expect(TypeError, lambda: blank.__setstate__((cls, 1, [1.0]) + fields[1:])),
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


PATHS = [(cls, name) for cls in CLASSES for name in paths(cls)]


@pytest.mark.parametrize("cls, path", PATHS)
def test_path_leaves_no_allocation_behind(cls, path):
    action = paths(cls)[path]
    for _ in range(300):  # warm caches and free lists first
        action()
    # Unpickling looks names up (the class through pkgutil.resolve_name), and CPython's type
    # attribute cache keeps a lookup's fresh name string in its slot: a bounded number of
    # blocks that some windows of runs gain and later ones lose, as for any pickled class.
    # A leak grows in every window, so one flat window of four clears a path.
    growth = []
    for _ in range(4):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            action()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
        if growth[-1] < 30:
            return
    raise AssertionError(f"blocks kept after each window of 2000 runs: {growth}")
