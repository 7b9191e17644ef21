"""Every class and method of pelumbra, as a typed user program.

`mypy --strict` checks it against the installed stub (the assert_type lines pin the
types the stub promises), and running it checks the same promises against the
module itself, so the stub and the extension cannot drift apart unnoticed.
"""

from __future__ import annotations

import copy
import math
import pickle
from collections.abc import Sequence
from typing import Any

import numpy
from numpy.typing import NDArray
from typing_extensions import assert_type

import pelumbra

XS = [0.0, 0.5, 1.0, 1.5, 2.0]
YS = [1.0, 2.0, 0.0, -1.0, 3.0]
QUERIES: NDArray[numpy.float64] = numpy.linspace(0.0, 2.0, 9)


def close(a: Sequence[float], b: Sequence[float]) -> bool:
    return len(a) == len(b) and all(math.isclose(u, v, rel_tol=1e-9, abs_tol=1e-9) for u, v in zip(a, b))


def check_call(
    f: pelumbra.LinearInterpolator
    | pelumbra.NewtonInterpolator
    | pelumbra.LagrangeInterpolator
    | pelumbra.HermiteInterpolator
    | pelumbra.QuadraticInterpolator
    | pelumbra.CubicSplineInterpolator
    | pelumbra.ChebyshevInterpolator
    | pelumbra.LeastSquaresInterpolator
    | pelumbra.RBFInterpolator,
    queries: Sequence[float],
) -> None:
    """Every form of a call with the result type the stub declares, and pickling."""
    one = assert_type(f(queries[0]), float)
    by_keyword = assert_type(f(x=queries[0]), float)
    from_int = assert_type(f(1), float)
    from_numpy_scalar = assert_type(f(numpy.float32(1.0)), float)
    as_list = assert_type(f(queries), list[float])
    from_tuple = assert_type(f(tuple(queries)), list[float])
    floats = numpy.asarray(queries, dtype=numpy.float64)
    ints = numpy.ones(2, dtype=numpy.int64)
    array = assert_type(f(floats), NDArray[numpy.float64])
    from_int_array = assert_type(f(ints), list[float])

    assert type(one) is float and type(by_keyword) is float, (one, by_keyword)
    assert type(from_int) is float and type(from_numpy_scalar) is float
    assert type(as_list) is list and all(type(v) is float for v in as_list)
    assert type(from_tuple) is list and type(from_int_array) is list
    assert isinstance(array, numpy.ndarray) and array.dtype == numpy.float64
    # The forms agree up to rounding (some batch paths round differently).
    assert as_list == from_tuple and one == by_keyword and from_int == from_numpy_scalar
    assert close(as_list, array.tolist()) and close([one], as_list[:1]), (as_list, array, one)
    assert close([from_int], from_int_array[:1]), (from_int, from_int_array)
    assert repr(f).startswith(type(f).__name__ + "(")

    # Derivatives take what a call takes and return the same kinds; order 0 is the call.
    slope = assert_type(f.derivative(queries[0]), float)
    slopes = assert_type(f.derivative(queries, order=1), list[float])
    slope_array = assert_type(f.derivative(floats, 2), NDArray[numpy.float64])
    area = assert_type(f.integrate(queries[0], queries[-1]), float)
    assert type(slope) is float and type(slopes) is list and isinstance(slope_array, numpy.ndarray)
    assert f.derivative(queries, order=0) == as_list
    assert type(area) is float and f.integrate(queries[-1], queries[0]) == -area

    # Pickling: by hand through the two methods, then through copy and pickle.
    rebuild, arguments, state = assert_type(f.__reduce__(), tuple[Any, ...])
    rebuilt = rebuild(*arguments)
    if state is not None:
        rebuilt.__setstate__(state)
    duplicate = copy.deepcopy(f)
    if state is not None:
        # Restoring a state twice is harmless; this call is checked against the stub.
        duplicate.__setstate__(state)
    travelled = pickle.loads(pickle.dumps(f))
    for other in (rebuilt, duplicate, copy.copy(f), travelled):
        assert type(other) is type(f) and repr(other) == repr(f)
        assert other(queries) == as_list, (other, f)


def main() -> None:
    linear = pelumbra.LinearInterpolator()
    assert_type(linear.fit(x=XS, y=YS), None)
    linear.update_y(y=[v + 1.0 for v in YS])
    linear.add_point(x_new=2.5, y_new=4)
    linear.add_point(numpy.float64(3.0), 5.0)
    check_call(linear, XS)
    assert linear(2.75) == 4.5

    newton = pelumbra.NewtonInterpolator()
    newton.fit(XS, numpy.asarray(YS))
    coefficients: list[float] = newton.get_coefficients()
    assert len(coefficients) == len(XS)
    check_call(newton, XS)

    lagrange = pelumbra.LagrangeInterpolator()
    lagrange.fit(XS, YS)
    lagrange.update_y(tuple(YS))
    lagrange.add_point(2.5, 0.0)
    check_call(lagrange, XS)

    hermite = pelumbra.HermiteInterpolator()
    hermite.fit(x=XS, y=YS, dy=range(len(XS)))
    assert len(assert_type(hermite.get_coefficients(), list[float])) == 2 * len(XS)
    check_call(hermite, XS)

    quadratic = pelumbra.QuadraticInterpolator()
    quadratic.fit(XS, YS)
    check_call(quadratic, XS)

    spline = pelumbra.CubicSplineInterpolator()
    spline.fit(XS, YS)
    assert assert_type(spline.num_segments(), int) == len(XS) - 1
    check_call(spline, XS)

    default_chebyshev = pelumbra.ChebyshevInterpolator()
    # x_min's documented default is -1.0 although its text signature shows "...".
    assert repr(default_chebyshev) == (
        "ChebyshevInterpolator(n_points=10, x_range=[-1.00, 1.00], method=Clenshaw, not fitted)"
    )
    chebyshev = pelumbra.ChebyshevInterpolator(n_points=12, x_min=0, x_max=2.0, use_clenshaw=True)
    nodes = assert_type(chebyshev.get_nodes(), list[float])
    chebyshev.fit(y=[math.cos(t) for t in nodes])
    chebyshev.fit_function(func=math.cos)
    chebyshev.fit_function(lambda t: numpy.float64(t) ** 2)
    chebyshev.set_method(use_clenshaw=numpy.bool_(False))
    assert len(assert_type(chebyshev.get_coefficients(), list[float])) == 12
    check_call(chebyshev, XS)

    least_squares = pelumbra.LeastSquaresInterpolator(degree=numpy.int64(2))
    least_squares.fit(x=XS, y=YS)
    assert assert_type(least_squares.get_degree(), int) == 2
    assert len(assert_type(least_squares.get_coefficients(), list[float])) == 3
    assert 0.0 <= assert_type(least_squares.r_squared(), float) <= 1.0
    check_call(least_squares, XS)

    rbf = pelumbra.RBFInterpolator(kernel="thin_plate_spline", epsilon=2)
    rbf.fit(XS, YS)
    assert len(assert_type(rbf.get_weights(), list[float])) == len(XS)
    check_call(rbf, XS)

    gaussian = pelumbra.RBFInterpolator()
    gaussian.fit(XS, YS)
    check_call(gaussian, QUERIES.tolist())

    print("typed example: every class and method ok")


def rejected() -> None:
    """Calls the module refuses at run time; the stub must refuse them too.

    Never run. Under --strict an ignore that no longer silences an error is itself
    an error, so each line fails the check if the stub starts accepting it.
    """
    linear = pelumbra.LinearInterpolator(1)  # type: ignore[call-arg]
    linear.fit("abc", YS)  # type: ignore[arg-type]
    linear.fit(XS)  # type: ignore[call-arg]
    linear(None)  # type: ignore[call-overload]
    linear("0.5")  # type: ignore[arg-type]
    pelumbra.ChebyshevInterpolator(use_clenshaw=1)  # type: ignore[arg-type]
    pelumbra.ChebyshevInterpolator(n_points=10.0)  # type: ignore[arg-type]
    pelumbra.LeastSquaresInterpolator(degree=2.0)  # type: ignore[arg-type]
    pelumbra.RBFInterpolator(kernel=5)  # type: ignore[arg-type]
    pelumbra.RBFInterpolator().get_coefficients()  # type: ignore[attr-defined]
    pelumbra.RBFInterpolator().__setstate__(state=None)  # type: ignore[call-arg]

    class Derived(pelumbra.CubicSplineInterpolator):  # type: ignore[misc]
        pass


if __name__ == "__main__":
    main()
