"""Every success and error path of NewtonInterpolator and HermiteInterpolator, run many
times, leaves the interpreter's allocated block count flat."""
import gc
import sys

import numpy as np
import pytest

import pelumbra

N = pelumbra.NewtonInterpolator
H = pelumbra.HermiteInterpolator
QUERIES = np.linspace(-1.0, 3.0, 67)  # groups of eight, one of four, three singles


def newton():
    interp = N()
    interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])
    return interp


def hermite():
    interp = H()
    interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0], [1.0, 3.0, 5.0])
    return interp


SHARED_N = newton()
SHARED_H = hermite()


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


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


PATHS = {
    "newton new": lambda: N(),
    "newton fit": newton,
    "newton fit numpy": lambda: N().fit(np.arange(5.0), np.arange(5)),
    "newton call float": lambda: SHARED_N(0.5),
    "newton call list": lambda: SHARED_N([0.5, 1.5, 3.0]),
    "newton call array": lambda: SHARED_N(QUERIES),
    "newton call empty array": lambda: SHARED_N(QUERIES[:0]),
    "newton repr": lambda: repr(SHARED_N),
    "newton get_coefficients": lambda: SHARED_N.get_coefficients(),
    "newton reentrant fit": reentrant_fit(newton),
    "newton length mismatch": expect(ValueError, lambda: N().fit([0.0, 1.0], [1.0])),
    "newton empty": expect(ValueError, lambda: N().fit([], [])),
    "newton unfitted call": expect(ValueError, lambda: N()(QUERIES)),
    "newton unfitted list": expect(ValueError, lambda: N()([0.5])),
    "newton unfitted coefficients": expect(ValueError, lambda: N().get_coefficients()),
    "newton conversion error": expect(TypeError, lambda: N().fit([0.0, "a"], [0.0, 1.0])),
    "newton missing argument": expect(TypeError, lambda: SHARED_N.fit([0.0])),
    "newton unusable input": expect(ValueError, lambda: SHARED_N("abc")),
    "hermite new": lambda: H(),
    "hermite fit": hermite,
    "hermite fit keywords": lambda: H().fit(dy=[1.0], y=[2.0], x=np.array([0.5])),
    "hermite call float": lambda: SHARED_H(0.5),
    "hermite call list": lambda: SHARED_H([0.5, 1.5, 3.0]),
    "hermite call array": lambda: SHARED_H(QUERIES),
    "hermite repr": lambda: repr(SHARED_H),
    "hermite get_coefficients": lambda: SHARED_H.get_coefficients(),
    "hermite reentrant fit": reentrant_fit(hermite),
    "hermite length mismatch": expect(ValueError, lambda: H().fit([0.0, 1.0], [1.0, 2.0], [1.0])),
    "hermite empty": expect(ValueError, lambda: H().fit([], [], [])),
    "hermite unfitted call": expect(ValueError, lambda: H()(0.5)),
    "hermite unfitted array": expect(ValueError, lambda: H()(QUERIES)),
    "hermite unfitted coefficients": expect(ValueError, lambda: H().get_coefficients()),
    "hermite dy conversion error": expect(TypeError, lambda: H().fit([0.0], [1.0], ["a"])),
    "hermite not contiguous": expect(TypeError, lambda: SHARED_H(QUERIES[::2])),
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
