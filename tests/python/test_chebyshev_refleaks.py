"""Every ChebyshevInterpolator path, success and failure, run many times, leaves the
interpreter's allocated block count flat: no reference or buffer is kept behind."""
import gc
import sys

import numpy as np
import pytest

import pelumbra

C = pelumbra.ChebyshevInterpolator
SHARED = C(8, 0.0, 2.0)
SHARED.fit_function(lambda x: x * x)
QUERIES = np.linspace(0.0, 2.0, 69)  # blocks of 32, 4 and a single


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


def raising(x):
    raise KeyError(x)


def reentrant(catch):
    interp = C(4)

    def func(x):
        try:
            interp(x)
        except RuntimeError:
            if not catch:
                raise
        return x

    return lambda: interp.fit_function(func)


PATHS = {
    "new default": lambda: C(),
    "new keywords": lambda: C(n_points=5, x_min=0.0, x_max=3.0, use_clenshaw=np.bool_(False)),
    "new core error": expect(ValueError, lambda: C(3, 1.0, 0.0)),
    "new conversion error": expect(TypeError, lambda: C(3, "a")),
    "new overflow": expect(OverflowError, lambda: C(-1)),
    "new binding error": expect(TypeError, lambda: C(1, 2, 3, True, 5)),
    "fit list": lambda: C(3).fit([1.0, 2.0, 3.0]),
    "fit array": lambda: C(3).fit(np.arange(3)),
    "fit wrong count": expect(ValueError, lambda: SHARED.fit([1.0])),
    "fit conversion error": expect(TypeError, lambda: SHARED.fit([1.0, "a"])),
    "fit_function": lambda: C(6).fit_function(lambda x: x + 1.0),
    "fit_function raises": expect(KeyError, lambda: C(6).fit_function(raising)),
    "fit_function returns None": expect(TypeError, lambda: C(6).fit_function(lambda x: None)),
    "fit_function not callable": expect(TypeError, lambda: C(6).fit_function(5)),
    "fit_function reentrant": expect(RuntimeError, reentrant(catch=False)),
    "fit_function reentrant caught": reentrant(catch=True),
    "set_method": lambda: SHARED.set_method(True),
    "set_method error": expect(TypeError, lambda: SHARED.set_method(1)),
    "get_nodes": lambda: SHARED.get_nodes(),
    "get_coefficients": lambda: SHARED.get_coefficients(),
    "get_coefficients unfitted": expect(ValueError, lambda: C(2).get_coefficients()),
    "call float": lambda: SHARED(0.5),
    "call list": lambda: SHARED([0.5, 1.5]),
    "call array": lambda: SHARED(QUERIES),
    "call outside": expect(ValueError, lambda: SHARED(3.0)),
    "call list outside": expect(ValueError, lambda: SHARED([0.5, 3.0])),
    "call array outside": expect(ValueError, lambda: SHARED(QUERIES + 0.5)),
    "call unfitted": expect(ValueError, lambda: C(2)(np.array([]))),
    "repr": lambda: repr(SHARED),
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
