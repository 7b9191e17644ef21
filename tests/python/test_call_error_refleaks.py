"""The error paths of __call__ that keep the real error (as a cause, or raised as itself)
leave the interpreter's allocated block count flat, like every other path."""
import gc
import sys

import pytest

from conftest import fitted

SHARED = fitted()


class Bad:
    def __float__(self):
        raise ZeroDivisionError("bad value")


def reentrant_element():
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


def expect(exception, call):
    def run():
        try:
            call()
        except exception as error:
            assert exception is not ValueError or error.__cause__ is not None
            return
        raise AssertionError("no exception")

    return run


PATHS = {
    "element error as cause": expect(ValueError, lambda: SHARED([0.5, Bad()])),
    "tuple element error as cause": expect(ValueError, lambda: SHARED((0.5, "a"))),
    "scalar error as cause": expect(ValueError, lambda: SHARED(10**400)),
    "scalar __float__ error as cause": expect(ValueError, lambda: SHARED(Bad())),
    "borrow conflict in an element": reentrant_element,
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
