"""Every success and error path, run many times, leaves the interpreter's allocated block
count flat: no reference or buffer is kept behind."""
import gc
import sys

import numpy as np
import pytest

import pelumbra
from conftest import fitted

L = pelumbra.LinearInterpolator
SHARED = fitted()
QUERIES = np.linspace(-1.0, 3.0, 64)


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


class Lying:
    def __len__(self):
        return 10

    def __getitem__(self, index):
        if index >= 3:
            raise IndexError
        return float(index)


def reentrant():
    interp = fitted()

    class Hook:
        def __float__(self):
            try:
                interp.fit([0.0, 1.0], [0.0, 1.0])
            except RuntimeError:
                pass
            return 0.5

    interp(Hook())


def fresh_add_point():
    interp = fitted()
    interp.add_point(0.5, 0.25)


PATHS = {
    "new": lambda: L(),
    "fit": lambda: fitted([2.0, 0.0, 1.0], [4.0, 0.0, 1.0]),
    "fit numpy": lambda: fitted(np.arange(5.0), np.arange(5)),
    "fit lying sequence": lambda: L().fit(Lying(), [0.0, 1.0, 2.0]),
    "call float": lambda: SHARED(0.5),
    "call int": lambda: SHARED(1),
    "call keyword": lambda: SHARED(x=0.5),
    "call list": lambda: SHARED([0.5, 1.5, 3.0]),
    "call tuple": lambda: SHARED((0.5, 1.5)),
    "call array": lambda: SHARED(QUERIES),
    "call int array": lambda: SHARED(np.arange(4)),
    "call empty array": lambda: SHARED(QUERIES[:0]),
    "call unaligned array": lambda: SHARED(np.frombuffer(bytearray(33), np.float64, 4, 1)),
    "repr": lambda: repr(SHARED),
    "update_y": lambda: SHARED.update_y([0.0, 1.0, 4.0]),
    "add_point": fresh_add_point,
    "reentrant call": reentrant,
    "missing argument": expect(TypeError, lambda: SHARED.fit([0.0])),
    "too many arguments": expect(TypeError, lambda: L(1, 2)),
    "unexpected keyword": expect(TypeError, lambda: SHARED(**{"\u00e9": 1.0})),
    "multiple values": expect(TypeError, lambda: SHARED(0.5, x=0.5)),
    "conversion error": expect(TypeError, lambda: SHARED.add_point("a", 1.0)),
    "element conversion error": expect(TypeError, lambda: L().fit([0.0, "a"], [0.0, 1.0])),
    "not a sequence": expect(TypeError, lambda: L().fit(1, [1.0])),
    "core error on fit": expect(ValueError, lambda: L().fit([1.0, 1.0], [0.0, 1.0])),
    "core error on float": expect(ValueError, lambda: L()(0.5)),
    "core error on list": expect(ValueError, lambda: L()([0.5])),
    "core error on array": expect(ValueError, lambda: L()(QUERIES)),
    "core error on add_point": expect(ValueError, lambda: SHARED.add_point(1.0, 1.0)),
    "unusable input": expect(ValueError, lambda: SHARED("abc")),
    "unusable element": expect(ValueError, lambda: SHARED([0.5, None])),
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
