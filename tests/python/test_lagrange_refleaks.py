"""Every LagrangeInterpolator path, success and error, run many times, leaves the
interpreter's allocated block count flat."""
import gc
import sys

import numpy as np
import pytest

import pelumbra

L = pelumbra.LagrangeInterpolator
QUERIES = np.linspace(-1.0, 3.0, 65)


def fitted():
    interp = L()
    interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])
    return interp


SHARED = fitted()


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


def grown():
    interp = fitted()
    interp.add_point(3.0, 13.0)
    interp.add_point(-1.0, 1.0)


def reentrant():
    interp = fitted()

    class Hook:
        def __float__(self):
            try:
                interp.add_point(9.0, 1.0)
            except RuntimeError:
                pass
            return 0.5

    interp(Hook())


PATHS = {
    "new": lambda: L(),
    "fit": fitted,
    "fit numpy": lambda: L().fit(np.arange(5.0), np.arange(5)),
    "call float": lambda: SHARED(0.5),
    "call node": lambda: SHARED(1.0),
    "call list": lambda: SHARED([0.5, 1.0, 3.0]),
    "call array": lambda: SHARED(QUERIES),
    "call empty array": lambda: SHARED(QUERIES[:0]),
    "repr": lambda: repr(SHARED),
    "update_y": lambda: SHARED.update_y([1.0, 3.0, 7.0]),
    "update_y numpy": lambda: SHARED.update_y(np.array([1.0, 3.0, 7.0])),
    "add_point": grown,
    "reentrant call": reentrant,
    "fit length mismatch": expect(ValueError, lambda: L().fit([0.0, 1.0], [1.0])),
    "fit empty": expect(ValueError, lambda: L().fit([], [])),
    "update_y wrong length": expect(ValueError, lambda: SHARED.update_y([1.0])),
    "update_y not fitted": expect(ValueError, lambda: L().update_y([1.0])),
    "update_y conversion": expect(TypeError, lambda: SHARED.update_y([1.0, "a", 2.0])),
    "add_point duplicate": expect(ValueError, lambda: SHARED.add_point(1.0, 2.0)),
    "add_point not fitted": expect(ValueError, lambda: L().add_point(1.0, 2.0)),
    "add_point conversion": expect(TypeError, lambda: SHARED.add_point("a", 2.0)),
    "add_point missing argument": expect(TypeError, lambda: SHARED.add_point(1.0)),
    "call not fitted float": expect(ValueError, lambda: L()(0.5)),
    "call not fitted array": expect(ValueError, lambda: L()(QUERIES)),
    "call not fitted list": expect(ValueError, lambda: L()([0.5])),
    "call unusable": expect(ValueError, lambda: SHARED("abc")),
    "call not contiguous": expect(TypeError, lambda: SHARED(QUERIES[::2])),
}


@pytest.mark.parametrize("path", list(PATHS))
def test_path_leaves_no_allocation_behind(path):
    action = PATHS[path]
    for _ in range(300):  # warm caches and free lists first
        action()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(3000):
        action()
    gc.collect()
    grown_by = sys.getallocatedblocks() - before
    assert grown_by < 30, f"{grown_by} blocks kept after 3000 runs"
