"""Every success and error path of QuadraticInterpolator, run many times, leaves the
interpreter's allocated block count flat: no reference or buffer is kept behind."""
import gc
import sys

import numpy as np
import pytest

import pelumbra

Q = pelumbra.QuadraticInterpolator


def fitted(x=(0.0, 1.0, 2.0, 3.0), y=(1.0, 3.0, 7.0, 13.0)):
    interp = Q()
    interp.fit(list(x), list(y))
    return interp


SHARED = fitted()
UNIFORM = fitted(np.linspace(0.0, 10.0, 50), np.sin(np.linspace(0.0, 10.0, 50)))
QUERIES = np.linspace(-1.0, 4.0, 64)
SCRAMBLED = np.random.default_rng(0).permutation(QUERIES)


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


def reentrant():
    interp = fitted()

    class Hook:
        def __float__(self):
            try:
                interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])
            except RuntimeError:
                pass
            return 0.5

    interp(Hook())


PATHS = {
    "new": lambda: Q(),
    "fit": lambda: fitted(),
    "fit numpy": lambda: fitted(np.arange(5.0), np.arange(5)),
    "refit": lambda: SHARED.fit([0.0, 1.0, 2.0, 3.0], [1.0, 3.0, 7.0, 13.0]),
    "call float": lambda: SHARED(0.5),
    "call int": lambda: SHARED(1),
    "call keyword": lambda: SHARED(x=0.5),
    "call list": lambda: SHARED([0.5, 1.5, 3.0]),
    "call tuple": lambda: SHARED((0.5, 1.5)),
    "call sorted array": lambda: SHARED(QUERIES),
    "call unsorted array": lambda: SHARED(SCRAMBLED),
    "call unsorted array, uniform": lambda: UNIFORM(SCRAMBLED),
    "call int array": lambda: SHARED(np.arange(4)),
    "call empty list": lambda: SHARED([]),
    "call empty array": lambda: SHARED(QUERIES[:0]),
    "repr": lambda: repr(SHARED),
    "repr unfitted": lambda: repr(Q()),
    "reentrant call": reentrant,
    "missing argument": expect(TypeError, lambda: SHARED.fit([0.0, 1.0, 2.0])),
    "too many arguments": expect(TypeError, lambda: Q(1)),
    "multiple values": expect(TypeError, lambda: SHARED(0.5, x=0.5)),
    "element conversion error": expect(TypeError, lambda: Q().fit([0.0, "a", 2.0], [0.0, 1.0, 2.0])),
    "not a sequence": expect(TypeError, lambda: Q().fit(1, [1.0])),
    "length mismatch": expect(ValueError, lambda: Q().fit([0.0, 1.0, 2.0], [0.0, 1.0])),
    "too few points": expect(ValueError, lambda: Q().fit([0.0, 1.0], [0.0, 1.0])),
    "NaN x": expect(ValueError, lambda: Q().fit([0.0, float("nan"), 2.0], [0.0, 1.0, 2.0])),
    "not increasing": expect(ValueError, lambda: SHARED.fit([0.0, 1.0, 1.0], [0.0, 1.0, 2.0])),
    "not fitted, float": expect(ValueError, lambda: Q()(0.5)),
    "not fitted, list": expect(ValueError, lambda: Q()([0.5])),
    "not fitted, array": expect(ValueError, lambda: Q()(QUERIES)),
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
