"""LinearInterpolator: values, messages, representation, updates; numpy.interp as oracle."""
import math

import numpy as np
import pytest

import pelumbra
from conftest import fitted

L = pelumbra.LinearInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."


def test_class_exposes_only_its_methods():
    assert [a for a in dir(L) if not a.startswith("__")] == ["add_point", "fit", "update_y"]
    assert [a for a in dir(L()) if not a.startswith("__")] == ["add_point", "fit", "update_y"]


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
# on the segment with x[j] <= q < x[j+1]: the same operations as the linear core, so away
# from the knots the values agree bit for bit and are compared with ==.
#
# Two places are left out of the exact comparison, and checked with a rounding tolerance:
# - on a uniform grid the core finds the segment as floor((q - x[0]) / h) without a search;
#   when that rounding puts q in the neighbouring segment, the value is the neighbour's line,
#   equal only up to rounding;
# - a query exactly at an interior knot x[k] is taken on segment k - 1 by the sorted batch
#   walk (numpy returns y[k] itself).


def grids(rng):
    return {
        "uniform": np.linspace(-3.0, 7.0, 1000),
        "non-uniform": np.sort(rng.uniform(-3.0, 7.0, 1000)),
    }


def floor_segment_differs(x, q):
    inverse = 1.0 / (x[1] - x[0])
    floor_index = np.clip(np.floor(inverse * (q - x[0])), 0, len(x) - 2)
    search_index = np.clip(np.searchsorted(x, q, side="right") - 1, 0, len(x) - 2)
    inside = (q > x[0]) & (q < x[-1])
    return inside & (floor_index != search_index)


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
    exact = ~floor_segment_differs(x, q) if (grid == "uniform" and order == "unsorted") else np.ones(q.size, bool)
    assert exact.mean() > 0.9

    from_array = interp(q)
    from_list = np.array(interp(q.tolist()))
    for result in (from_array, from_list):
        assert np.array_equal(result[exact], expected[exact])
        np.testing.assert_allclose(result, expected, rtol=1e-12, atol=1e-11)

    singles = np.array([interp(float(v)) for v in q])
    exact_single = ~floor_segment_differs(x, q) if grid == "uniform" else np.ones(q.size, bool)
    assert np.array_equal(singles[exact_single], expected[exact_single])
    np.testing.assert_allclose(singles, expected, rtol=1e-12, atol=1e-11)


@pytest.mark.parametrize("grid", ["uniform", "non-uniform"])
def test_values_at_the_knots(grid):
    rng = np.random.default_rng(7)
    x = grids(rng)[grid]
    y = rng.normal(size=x.size)
    interp = fitted(x, y)
    # Single points at a knot return that knot's y exactly, as numpy does.
    assert [interp(float(v)) for v in x] == y.tolist()
    # The sorted batch takes interior knots on the segment to their left: rounding only.
    np.testing.assert_allclose(interp(x), y, rtol=1e-12, atol=1e-12)
    assert interp(x)[0] == y[0] and interp(x)[-1] == y[-1]
