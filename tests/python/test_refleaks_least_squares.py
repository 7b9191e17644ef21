"""LeastSquaresInterpolator: every success and error path, run many times, leaves the
interpreter's allocated block count flat."""
import gc
import sys

import numpy as np
import pytest

import pelumbra

LS = pelumbra.LeastSquaresInterpolator
X = [0.0, 1.0, 2.0, 3.0, 4.0]
Y = [1.0, 2.0, 5.0, 10.0, 17.0]
SHARED = LS(2)
SHARED.fit(X, Y)
QUERIES = np.linspace(-1.0, 5.0, 67)


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


def reentrant_fit():
    interp = LS(1)
    interp.fit([0.0, 1.0], [0.0, 1.0])

    class Hook:
        def __float__(self):
            try:
                interp.fit([0.0, 1.0], [0.0, 1.0])
            except RuntimeError:
                pass
            return 0.5

    interp(Hook())


def refit():
    interp = LS(1)
    interp.fit(X, Y)
    interp.fit(np.array(X), np.array(Y))


PATHS = {
    "new": lambda: LS(),
    "new with keyword": lambda: LS(degree=3),
    "new numpy degree": lambda: LS(np.int64(2)),
    "fit and refit": refit,
    "call float": lambda: SHARED(0.5),
    "call list": lambda: SHARED([0.5, 1.5, 3.0]),
    "call array": lambda: SHARED(QUERIES),
    "call int array": lambda: SHARED(np.arange(4)),
    "repr": lambda: repr(SHARED),
    "repr unfitted": lambda: repr(LS(4)),
    "get_coefficients": lambda: SHARED.get_coefficients(),
    "get_degree": lambda: SHARED.get_degree(),
    "r_squared": lambda: SHARED.r_squared(),
    "reentrant call": reentrant_fit,
    "degree type error": expect(TypeError, lambda: LS(2.0)),
    "degree overflow": expect(OverflowError, lambda: LS(-1)),
    "too many arguments": expect(TypeError, lambda: LS(1, 2)),
    "element conversion error": expect(TypeError, lambda: LS().fit([0.0, "a"], [0.0, 1.0])),
    "core error on fit": expect(ValueError, lambda: LS(2).fit([0.0, 1.0], [0.0, 1.0])),
    "singular fit": expect(ValueError, lambda: LS(1).fit([1.0, 1.0], [0.0, 1.0])),
    "unfitted call": expect(ValueError, lambda: LS()(QUERIES)),
    "unfitted coefficients": expect(ValueError, lambda: LS().get_coefficients()),
    "unfitted r_squared": expect(ValueError, lambda: LS().r_squared()),
    "unusable input": expect(ValueError, lambda: SHARED("abc")),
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
