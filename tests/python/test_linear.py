"""LinearInterpolator: values, messages, representation, updates; numpy.interp as oracle."""
import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import pelumbra
from conftest import fitted

L = pelumbra.LinearInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."


def test_class_exposes_only_its_methods():
    assert [a for a in dir(L) if not a.startswith("__")] == ["add_point", "derivative", "fit", "integrate", "update_y"]
    assert [a for a in dir(L()) if not a.startswith("__")] == ["add_point", "derivative", "fit", "integrate", "update_y"]


@pytest.mark.parametrize(
    "x, y, text",
    [
        (None, None, "LinearInterpolator(not fitted)"),
        ([2.0, 0.0, 1.0], [4.0, 0.0, 1.0], "LinearInterpolator(fitted with 3 points, x range: [0.00, 2.00])"),
        # The double nearest 1.005 lies below it; 0.125 is a tie and goes to even.
        ([0.0, 1.005], [0.0, 1.0], "LinearInterpolator(fitted with 2 points, x range: [0.00, 1.00])"),
        ([-0.125, 7.0], [0.0, 1.0], "LinearInterpolator(fitted with 2 points, x range: [-0.12, 7.00])"),
        ([-1e-9], [3.0], "LinearInterpolator(fitted with 1 points, x range: [-0.00, -0.00])"),
        ([-np.inf, 1e300], [0.0, 1.0], f"LinearInterpolator(fitted with 2 points, x range: [-inf, {1e300:.2f}])"),
        ([0.015, 2.675], [0.0, 1.0], f"LinearInterpolator(fitted with 2 points, x range: [{0.015:.2f}, {2.675:.2f}])"),
    ],
)
def test_repr(x, y, text):
    interp = L() if x is None else fitted(x, y)
    assert repr(interp) == text


@pytest.mark.parametrize(
    "q, expected",
    [(0.5, 0.5), (-1.0, 0.0), (3.0, 4.0), (0.0, 0.0), (2.0, 4.0), (1.0, 1.0), (1.5, 2.5),
     (-math.inf, 0.0), (math.inf, 4.0)],
)
def test_values_inside_and_outside_the_range(interp, q, expected):
    assert interp(q) == expected
    assert interp([q]) == [expected]
    assert interp(np.array([q, q])).tolist() == [expected, expected]


def test_unsorted_fit_keeps_each_y_with_its_x():
    interp = fitted([2.0, 0.0, 1.0], [20.0, 0.0, 10.0])
    assert interp([0.5, 1.5, 2.0]) == [5.0, 15.0, 20.0]


def test_one_point_is_constant():
    interp = fitted([1.0], [7.0])
    assert interp(-5.0) == interp(1.0) == interp(9.0) == 7.0
    assert interp([-5.0, 1.0, 9.0]) == [7.0, 7.0, 7.0]
    assert interp(np.array([9.0, -5.0])).tolist() == [7.0, 7.0]


@pytest.mark.parametrize(
    "x, y, message",
    [
        ([1.0, 1.0], [0.0, 1.0], "x values must be distinct"),
        ([0.0, -0.0], [0.0, 1.0], "x values must be distinct"),
        ([], [], "x and y cannot be empty"),
        ([0.0, 1.0], [0.0], "x and y must have the same length (2 vs 1)"),
        ([], [1.0], "x and y must have the same length (0 vs 1)"),
    ],
)
def test_failed_fit_raises_and_keeps_the_previous_fit(interp, x, y, message):
    with pytest.raises(ValueError) as error:
        interp.fit(x, y)
    assert str(error.value) == message
    assert repr(interp) == "LinearInterpolator(fitted with 3 points, x range: [0.00, 2.00])"
    assert interp(1.5) == 2.5
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        L().fit(x, y)


def test_fit_with_numpy_arrays():
    interp = L()
    interp.fit(np.array([0.0, 1.0, 2.0]), np.array([0, 1, 4]))
    assert interp(1.5) == 2.5


def test_update_y(interp):
    interp.update_y([0.0, 2.0, 8.0])
    assert interp([0.5, 1.5]) == [1.0, 5.0]
    assert repr(interp) == "LinearInterpolator(fitted with 3 points, x range: [0.00, 2.00])"


@pytest.mark.parametrize(
    "make, y, message",
    [
        (lambda: fitted(), [1.0], "y must have length 3 (same as x), got 1"),
        (lambda: fitted(), [1.0, 2.0, 3.0, 4.0], "y must have length 3 (same as x), got 4"),
        (lambda: L(), [1.0], NOT_FITTED),
    ],
)
def test_update_y_errors_change_nothing(make, y, message):
    interp = make()
    before = repr(interp)
    with pytest.raises(ValueError) as error:
        interp.update_y(y)
    assert str(error.value) == message
    assert repr(interp) == before


@pytest.mark.parametrize("x_new, y_new", [(-1.0, 3.0), (5.0, -2.0), (1.0, 1.0), (3.0, 9.0), (1, 2)])
def test_add_point_matches_a_fresh_fit(x_new, y_new):
    base_x, base_y = [0.0, 2.0, 4.0], [0.0, 4.0, 8.0]
    interp = fitted(base_x, base_y)
    interp.add_point(x_new, y_new)
    fresh = fitted(base_x + [float(x_new)], base_y + [float(y_new)])
    assert repr(interp) == repr(fresh)
    queries = np.linspace(-2.0, 6.0, 161) + 1e-3
    for q in queries:
        assert interp(float(q)) == fresh(float(q))
    assert np.array_equal(interp(queries), fresh(queries))


@pytest.mark.parametrize(
    "make, x_new, message",
    [
        (lambda: fitted([0.0, 2.0, 4.0], [0.0, 4.0, 8.0]), 2.0, "x_new = 2 already exists in the data"),
        (lambda: fitted([0.0, 2.5], [0.0, 1.0]), 2.5, "x_new = 2.5 already exists in the data"),
        (lambda: L(), 1.0, NOT_FITTED),
    ],
)
def test_add_point_errors_change_nothing(make, x_new, message):
    interp = make()
    before = repr(interp)
    with pytest.raises(ValueError) as error:
        interp.add_point(x_new, 5.0)
    assert str(error.value) == message
    assert repr(interp) == before


def test_docstring_examples():
    interp = L()
    interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])
    assert interp(0.5) == 0.5
    interp.update_y([0.0, 2.0, 6.0])
    assert interp(0.5) == 1.0
    interp = L()
    interp.fit([0.0, 2.0, 4.0], [0.0, 4.0, 8.0])
    interp.add_point(1.0, 1.0)
    assert interp(0.5) == 0.5


# ---- numpy.interp as oracle ---------------------------------------------------------------
#
# numpy.interp evaluates slope * (q - x[j]) + y[j] with slope = (y[j+1] - y[j]) / (x[j+1] - x[j])
# on the segment with x[j] <= q < x[j+1], and y[j] itself at a knot: the same segment and the
# same operations as every path of the linear core (the direct index of a uniform grid is
# checked against the knots), so the values agree bit for bit and are compared with ==.


def grids(rng):
    return {
        "uniform": np.linspace(-3.0, 7.0, 1000),
        "non-uniform": np.sort(rng.uniform(-3.0, 7.0, 1000)),
    }


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("grid", ["uniform", "non-uniform"])
@pytest.mark.parametrize("order", ["sorted", "unsorted"])
def test_values_equal_numpy_interp(seed, grid, order):
    rng = np.random.default_rng(seed)
    x = grids(rng)[grid]
    y = rng.normal(size=x.size) * 10.0
    shuffled = rng.permutation(x.size)
    interp = L()
    interp.fit(x[shuffled], y[shuffled])  # fit sorts; the oracle gets the sorted data

    # Random points, plus the neighbours of every knot where segment finding is delicate.
    q = np.concatenate([rng.uniform(-4.0, 8.0, 20000), np.nextafter(x, np.inf), np.nextafter(x, -np.inf)])
    q = np.sort(q) if order == "sorted" else rng.permutation(q)
    expected = np.interp(q, x, y)

    from_array = interp(q)
    from_list = np.array(interp(q.tolist()))
    for result in (from_array, from_list):
        assert np.array_equal(result, expected)

    singles = np.array([interp(float(v)) for v in q])
    assert np.array_equal(singles, expected)


@pytest.mark.parametrize("grid", ["uniform", "non-uniform"])
def test_values_at_the_knots(grid):
    rng = np.random.default_rng(7)
    x = grids(rng)[grid]
    y = rng.normal(size=x.size)
    interp = fitted(x, y)
    # A knot gives its own y, as numpy does, singly and in a sorted or unsorted batch.
    assert [interp(float(v)) for v in x] == y.tolist()
    assert np.array_equal(interp(x), y)
    assert np.array_equal(interp(x[::-1].copy()), y[::-1])


# ---- regressions: wrong segments, knots, non-finite slopes, in-place batches, appends -----
#
# Every path (scalar, list, sorted array, unsorted array) must give numpy.interp's value bit
# for bit: both take the segment with x[j] <= q < x[j+1] and the same product.


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.int64)


def every_path(interp, queries):
    """The values of each evaluation path for the given queries, in the queries' order."""
    queries = np.asarray(queries, dtype=np.float64)
    order = np.argsort(queries, kind="stable")
    back = np.empty_like(order)
    back[order] = np.arange(order.size)
    # Sorted queries take the forward walk; a reversed copy is unsorted (for two or more).
    return {
        "scalar": np.array([interp(float(v)) for v in queries]),
        "list": np.array(interp(queries.tolist())),
        "array": interp(queries),
        "sorted array": interp(queries[order])[back],
        "unsorted array": interp(queries[::-1].copy())[::-1],
    }


def assert_paths_equal_numpy(interp, x, y, queries):
    want = np.interp(queries, x, y)
    for path, got in every_path(interp, queries).items():
        same = (bits(got) == bits(want)) | (np.isnan(got) & np.isnan(want))
        assert same.all(), f"{path}: {np.asarray(queries)[~same][:5]} -> {got[~same][:5]}, numpy {want[~same][:5]}"


def test_accumulated_grid_takes_the_true_segment():
    x = np.cumsum(np.full(100_000, 0.001))
    y = np.zeros_like(x)
    y[99996] = 1.0
    q = x[99996] - 5.7e-11
    interp = fitted(x, y)
    assert interp(q) == 0.9999999430002617 == np.interp(q, x, y)
    assert_paths_equal_numpy(interp, x, y, np.array([q, x[99996], x[99995] + 5.7e-11, 0.5, q]))


def test_accumulated_grid_of_a_million_points_equals_numpy():
    rng = np.random.default_rng(6)
    x = np.cumsum(np.full(1_000_000, 0.001))
    y = rng.normal(size=x.size)
    interp = fitted(x, y)
    q = np.concatenate([rng.uniform(-1.0, 1001.0, 200_000), x[::997], np.nextafter(x[::991], -np.inf)])
    want = np.interp(q, x, y)
    for got in (interp(q), interp(np.sort(q))[np.argsort(np.argsort(q, kind="stable"), kind="stable")]):
        assert np.array_equal(bits(got), bits(want))


@pytest.mark.parametrize(
    "x",
    [np.linspace(-3.0, 7.0, 5000), np.cumsum(np.full(3000, 0.1)), np.sort(np.random.default_rng(3).uniform(-5, 5, 4000))],
    ids=["linspace", "cumsum", "random"],
)
def test_a_knot_gives_its_own_value_on_every_path(x):
    y = np.random.default_rng(4).normal(size=x.size) * 1e3
    interp = fitted(x, y)
    for path, got in every_path(interp, x).items():
        assert np.array_equal(bits(got), bits(y)), path


def test_a_knot_beside_a_huge_value_is_exact_in_a_batch():
    interp = fitted([0.0, 3.0, 4.0], [1e16, 1.0, 0.0])
    assert interp(3.0) == 1.0
    assert interp([3.0]) == [1.0]
    assert interp(np.array([3.0, 3.0])).tolist() == [1.0, 1.0]
    assert interp(np.array([3.5, 3.0])).tolist() == [0.5, 1.0]


@pytest.mark.parametrize(
    "x, y, q, expected",
    [
        ([0.0, 1.0, 2.0], [0.0, math.inf, 0.0], 1.0, math.inf),  # infinite value at a knot
        ([-1.0, 0.0, 2.4e-306], [0.0, 0.0, 432.0], 0.0, 0.0),  # the slope overflows
        ([-math.inf, 0.0, 1.0], [5.0, 0.0, 1.0], -1.0, 0.0),  # infinite first spacing
        # an interior interval wider than the largest double: q - x0 overflows in a run
        ([-1.5e308, -1e308, 1e308, 1.5e308], [0.0, 1.0, 1.0, 0.0], 9e307, 1.0),
    ],
)
def test_non_finite_slopes_give_numpy_values(x, y, q, expected):
    assert np.interp(q, x, y) == expected
    interp = fitted(x, y)
    assert interp(q) == expected
    queries = np.array([q, x[1], q, 0.5 * (x[1] + x[2]), x[2], x[0]])
    assert_paths_equal_numpy(interp, np.array(x), np.array(y), queries)


def test_in_place_batch_through_the_c_face():
    import ctypes

    lib = ctypes.CDLL(pelumbra.__file__)
    lib.pelumbra_linear_create.restype = ctypes.c_void_p
    lib.pelumbra_linear_destroy.argtypes = [ctypes.c_void_p]
    doubles = ctypes.POINTER(ctypes.c_double)
    lib.pelumbra_linear_fit.argtypes = [ctypes.c_void_p, doubles, ctypes.c_size_t, doubles, ctypes.c_size_t]
    lib.pelumbra_linear_eval_many.argtypes = [ctypes.c_void_p, doubles, ctypes.c_size_t, doubles]

    rng = np.random.default_rng(5)
    x = np.linspace(0.0, 10.0, 101)
    y = 1e6 + rng.normal(size=x.size)  # far above the queries, as overwritten inputs would be
    handle = lib.pelumbra_linear_create()
    try:
        assert lib.pelumbra_linear_fit(handle, x.ctypes.data_as(doubles), x.size, y.ctypes.data_as(doubles), y.size) == 0
        for a in (np.sort(rng.uniform(-1.0, 11.0, 2048)), rng.uniform(-1.0, 11.0, 2048)):
            want = np.interp(a, x, y)
            pointer = a.ctypes.data_as(doubles)
            assert lib.pelumbra_linear_eval_many(handle, pointer, a.size, pointer) == 0
            assert np.array_equal(a, want)
    finally:
        lib.pelumbra_linear_destroy(handle)


def test_many_appends_match_a_fresh_fit():
    # Appends reuse spare capacity and update the grid test from the new spacing; with a
    # full copy and re-test per append this would take minutes, not a fraction of a second.
    base = np.arange(200_000, dtype=np.float64) * 0.25
    interp = fitted(base, np.sin(base))
    extra = base[-1] + 0.25 * np.arange(1, 2001)
    for v in extra:
        interp.add_point(float(v), float(np.sin(v)))
    x = np.concatenate([base, extra])
    y = np.sin(x)
    assert repr(interp) == repr(fitted(x, y))
    q = np.random.default_rng(8).uniform(-1.0, x[-1] + 1.0, 50_000)
    assert np.array_equal(interp(q), np.interp(q, x, y))
    # An append that breaks the equal spacing is seen at once.
    interp.add_point(float(x[-1] + 0.3), 0.0)
    x, y = np.append(x, x[-1] + 0.3), np.append(y, 0.0)
    assert np.array_equal(interp(q), np.interp(q, x, y))


# The conversion errors of __call__ (an element whose __float__ raises, 10**400, an element
# that refits the object being called) are covered in test_protocol.py.


# ---- derivatives and integrals ---------------------------------------------------------------

import piecewise_calculus_checks as calculus  # noqa: E402


def exact_area(x, y, a, b):
    """The integral of the model from a to b (a < b) in exact rationals: numpy.interp's line
    on each interval, the end values outside the data."""
    fx, fy = [Fraction(v) for v in x], [Fraction(v) for v in y]

    def value(q):
        if q <= fx[0]:
            return fy[0]
        if q >= fx[-1]:
            return fy[-1]
        i = int(np.searchsorted(x, float(q), side="right")) - 1
        return fy[i] + (q - fx[i]) * (fy[i + 1] - fy[i]) / (fx[i + 1] - fx[i])

    cuts = [Fraction(a)] + [k for k in fx if a < k < b] + [Fraction(b)]
    return sum((v - u) * (value(u) + value(v)) / 2 for u, v in zip(cuts, cuts[1:]))


@pytest.mark.parametrize("n", [1, 2, 3, 10, 200])
@pytest.mark.parametrize("grid", ["uniform", "random"])
def test_slopes_and_areas_against_numpy_and_exact_rationals(n, grid):
    rng = np.random.default_rng(n)
    x = np.arange(n) * 0.5 - 1.0 if grid == "uniform" else np.cumsum(rng.uniform(0.05, 1.05, n)) - 2.0
    y = rng.uniform(-5.0, 5.0, n)
    interp = fitted(x, y)
    width = max(x[-1] - x[0], 1.0)
    queries = np.concatenate([rng.uniform(x[0] - 0.3 * width, x[-1] + 0.3 * width, 300), x])
    # The slope of the interval evaluation picks (x_i <= q < x_(i+1)), 0 outside the data and
    # from the last knot on.
    want = np.zeros_like(queries)
    if n > 1:
        i = np.clip(np.searchsorted(x, queries, side="right") - 1, 0, n - 2)
        inside = (queries >= x[0]) & (queries < x[-1])
        want[inside] = (np.diff(y) / np.diff(x))[i[inside]]
    assert calculus.bits(interp.derivative(queries).tolist()) == calculus.bits(want.tolist())
    assert interp.derivative(queries, 2).tolist() == [0.0] * len(queries)
    limits = rng.uniform(x[0] - 0.3 * width, x[-1] + 0.3 * width, 12).tolist() + [x[0], x[n // 2], x[-1]]
    for a in limits:
        for b in limits:
            if a < b:
                assert interp.integrate(a, b) == pytest.approx(float(exact_area(x, y, a, b)), rel=0,
                                                               abs=1e-14 * 5 * 2 * width), (a, b)
        # The constant ends out to infinity.
        assert interp.integrate(a, math.inf) == math.copysign(math.inf, y[-1])
        assert interp.integrate(-math.inf, a) == math.copysign(math.inf, y[0])


def test_integrals_follow_numpy_trapezoid_over_the_data():
    x = np.array([0.0, 0.5, 1.75, 2.0, 4.0])
    y = np.array([1.0, -2.0, 0.5, 3.0, 1.0])
    interp = fitted(x, y)
    trapezoid = np.trapezoid if hasattr(np, "trapezoid") else np.trapz  # NumPy < 2.0: trapz
    assert interp.integrate(0.0, 4.0) == pytest.approx(trapezoid(y, x), rel=1e-15)
    assert interp.integrate(-1.0, 6.0) == pytest.approx(trapezoid(y, x) + 1.0 * 1.0 + 2.0 * 1.0, rel=1e-15)
    assert fitted([0.0, 1.0, 2.0], [0.0, 4.0, 0.0]).integrate(-math.inf, math.inf) == 4.0


def test_calculus_kinds_errors_texts_and_symmetries():
    interp = fitted([0.0, 1.0, 2.5, 3.0, 4.0], [1.0, -2.0, 0.5, 3.0, 1.0])
    calculus.check_texts(L)
    calculus.check_kinds_and_order_zero(interp, [-math.inf, -1.0, 0.0, 0.5, 1.0, 2.5, 4.0, 9.0, math.inf, math.nan, 3.0])
    calculus.check_errors(interp, L())
    calculus.check_integral_symmetries(interp, [-math.inf, -2.0, 0.0, 0.7, 2.5, 4.0, 11.0, math.inf])
    one = fitted([2.0], [3.0])
    assert one.derivative([-1.0, 2.0, 5.0]) == [0.0, 0.0, 0.0]
    assert one.integrate(0.0, 5.0) == 15.0


def test_derivatives_and_integrals_follow_update_y_and_add_point():
    interp = fitted([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])
    interp.update_y([0.0, 2.0, 6.0])
    assert interp.derivative([0.5, 1.5]) == [2.0, 4.0]
    interp.add_point(0.5, 0.0)
    assert interp.derivative([0.25, 0.75]) == [0.0, 4.0]
    assert interp.integrate(0.0, 2.0) == 0.0 + 0.5 + 4.0


@given(
    x=st.lists(st.floats(-1e3, 1e3), min_size=1, max_size=40, unique=True),
    queries=st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), max_size=60),
    order=st.integers(0, 3),
)
def test_derivative_batches_equal_single_points(x, queries, order):
    interp = fitted(x, [math.sin(t) for t in x])
    single = [interp.derivative(q, order) for q in queries]
    assert calculus.bits(interp.derivative(queries, order)) == calculus.bits(single)
    assert calculus.bits(interp.derivative(np.array(queries), order).tolist()) == calculus.bits(single)
