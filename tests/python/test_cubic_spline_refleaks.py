"""Every CubicSplineInterpolator path, success and failure, run many times, leaves the
interpreter's allocated block count flat."""
import gc
import sys

import numpy as np
import pytest

import pelumbra

C = pelumbra.CubicSplineInterpolator


def spline(x=(0.0, 1.0, 2.5, 3.0, 4.0), y=(0.0, 1.0, 4.0, 2.0, 0.5)):
    interp = C()
    interp.fit(list(x), list(y))
    return interp


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


SHARED = spline()
UNIFORM = spline((0.0, 1.0, 2.0, 3.0, 4.0))
QUERIES = np.linspace(-1.0, 5.0, 64)
UNSORTED = QUERIES[::-1].copy()

PATHS = {
    "new": lambda: C(),
    "fit": lambda: spline(),
    "fit two points": lambda: spline((0.0, 1.0), (1.0, 2.0)),
    "fit three points": lambda: spline((0.0, 1.0, 2.0), (1.0, 2.0, 0.0)),
    "fit numpy": lambda: C().fit(np.arange(50.0), np.sin(np.arange(50.0))),
    "call float": lambda: SHARED(0.5),
    "call keyword": lambda: SHARED(x=0.5),
    "call list": lambda: SHARED([0.5, 1.5, 7.0]),
    "call sorted array": lambda: SHARED(QUERIES),
    "call unsorted array": lambda: SHARED(UNSORTED),
    "call uniform unsorted array": lambda: UNIFORM(UNSORTED),
    "call empty array": lambda: SHARED(QUERIES[:0]),
    "num_segments": lambda: SHARED.num_segments(),
    "repr": lambda: repr(SHARED),
    "repr unfitted": lambda: repr(C()),
    "too few points": expect(ValueError, lambda: C().fit([0.0], [1.0])),
    "not increasing": expect(ValueError, lambda: C().fit([0.0, 0.0], [1.0, 2.0])),
    "nan knot": expect(ValueError, lambda: C().fit([0.0, float("nan")], [1.0, 2.0])),
    "length mismatch": expect(ValueError, lambda: C().fit([0.0, 1.0], [1.0])),
    "conversion error": expect(TypeError, lambda: C().fit([0.0, "a"], [0.0, 1.0])),
    "num_segments unfitted": expect(ValueError, lambda: C().num_segments()),
    "num_segments argument": expect(TypeError, lambda: SHARED.num_segments(1)),
    "call unfitted": expect(ValueError, lambda: C()([0.5])),
    "call unfitted array": expect(ValueError, lambda: C()(QUERIES)),
    "unusable input": expect(ValueError, lambda: SHARED("abc")),
    "not contiguous": expect(TypeError, lambda: SHARED(QUERIES[::2])),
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
    grown = sys.getallocatedblocks() - before
    assert grown < 30, f"{grown} blocks kept after 3000 runs"
