"""Checks of derivative() and integrate() that every piecewise class shares: the kinds they
return, their argument errors, the docstring examples, and the integral's symmetries."""
import doctest
import math
import struct

import numpy as np
import pytest

NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."


def bits(values):
    return [struct.pack("<d", v) for v in values]


def check_texts(cls):
    assert cls.derivative.__text_signature__ == "($self, x, order=1)"
    assert cls.integrate.__text_signature__ == "($self, a, b)"
    for method in (cls.derivative, cls.integrate):
        doc = method.__doc__
        for section in ("Parameters", "Returns", "Raises", "Examples"):
            assert section in doc
        # The examples are true: run them.
        test = doctest.DocTestParser().get_doctest(doc, {cls.__name__: cls}, method.__qualname__, None, 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test)
        assert runner.failures == 0 and runner.tries >= 3, method.__qualname__


def check_kinds_and_order_zero(interp, queries):
    """float, list and float64 array come back as __call__ returns them; order 0 is __call__;
    every kind and every path gives single evaluation's bits, for every order."""
    for order in (0, 1, 2, 3, 4, 10**30):
        single = [interp.derivative(q, order) for q in queries]
        assert all(type(v) is float for v in single)
        as_list = interp.derivative(list(queries), order=order)
        assert type(as_list) is list
        as_array = interp.derivative(np.array(queries), order)
        assert type(as_array) is np.ndarray and as_array.dtype == np.float64
        assert bits(as_list) == bits(single) == bits(as_array.tolist())
        ordered = np.sort(np.array(queries))  # NaN last: the sorted walk, then the rest
        in_sorted = interp.derivative(ordered, order)
        assert bits(in_sorted.tolist()) == bits([interp.derivative(q, order) for q in ordered.tolist()])
        if order == 0:
            assert bits(single) == bits([interp(q) for q in queries])
        if order == 10**30:  # above every degree, saturated, still NaN for NaN
            assert all(v == 0.0 or (math.isnan(v) and math.isnan(q)) for v, q in zip(single, queries))
    assert interp.derivative(x=queries[0]) == interp.derivative(queries[0], 1)
    assert interp.derivative([]) == []
    assert interp.derivative(np.array([])).shape == (0,)


def check_errors(interp, unfitted):
    with pytest.raises(TypeError, match="^order must be an int, not float$"):
        interp.derivative(0.5, 1.0)
    with pytest.raises(TypeError, match="^order must be an int, not str$"):
        interp.derivative(0.5, order="1")
    with pytest.raises(ValueError, match="order must be a non-negative integer"):
        interp.derivative(0.5, -1)
    with pytest.raises(ValueError, match="order must be a non-negative integer"):
        interp.derivative([0.5], order=-(10**30))
    for call in (lambda: unfitted.derivative(0.5), lambda: unfitted.derivative([0.5, 1.0]),
                 lambda: unfitted.derivative(np.array([])), lambda: unfitted.derivative(0.5, 0),
                 lambda: unfitted.integrate(0.0, 1.0), lambda: unfitted.integrate(1.0, 1.0)):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == NOT_FITTED
    with pytest.raises(TypeError):
        interp.integrate(0.0)
    with pytest.raises(TypeError):
        interp.integrate("a", 1.0)


def check_integral_symmetries(interp, limits):
    for a in limits:
        assert interp.integrate(a, a) == 0.0
        assert math.isnan(interp.integrate(a, math.nan))
        assert math.isnan(interp.integrate(math.nan, a))
        for b in limits:
            if a != b:
                forward = interp.integrate(a, b)
                backward = interp.integrate(b, a)
                assert bits([backward]) == bits([-forward]) or (math.isnan(forward) and math.isnan(backward))
    assert interp.integrate(1, 2) == interp.integrate(1.0, 2.0)
