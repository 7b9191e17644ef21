"""LinearInterpolator against numpy.interp on generated data.

numpy.interp takes the segment j with x[j] <= q < x[j+1], returns y[j] itself at a knot and
the end values outside, and computes slope * (q - x[j]) + y[j] (retrying from the right end
of the segment when that is NaN). The linear method uses the same segment and the same
product (q - x[j]) * slope + y[j], commuted, so every path must give numpy's bits exactly:
a scalar, a list, a sorted array (the forward walk) and an unsorted array (direct index on an
equally spaced grid, binary search otherwise).
"""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pelumbra

# How many examples, and whether they are random, is the profile's (tests/python/conftest.py).
SETTINGS = settings(suppress_health_check=[HealthCheck.too_slow])

# Uniform-grid tolerance for a spacing d: |d| * 1e-10 + 2**-52.
ABSOLUTE_TOLERANCE = 2.220446049250313e-16


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.int64)


def assert_same(got, want, queries, path):
    got = np.asarray(got, dtype=np.float64)
    same = (bits(got) == bits(want)) | (np.isnan(got) & np.isnan(want))
    assert same.all(), (
        f"{path}: q = {queries[~same][:4].tolist()} gives {got[~same][:4].tolist()}, "
        f"numpy {want[~same][:4].tolist()}"
    )


def make_grid(kind, n, rng, scale, offset):
    if kind == "random":
        x = np.unique(rng.uniform(-1.0, 1.0, n))
    elif kind == "cumsum":
        # Built by accumulation, as t += dt builds it: equally spaced up to rounding.
        x = np.cumsum(np.full(n, 1.0 / n))
    elif kind == "linspace":
        x = np.linspace(-1.0, 1.0, n)
    elif kind == "drifting":
        # Every spacing within the uniform tolerance of the first, all off to one side, so
        # that x[k] drifts from x[0] + k * d as far as that tolerance lets it.
        d = scale
        step = d + 0.9 * (d * 1e-10 + ABSOLUTE_TOLERANCE)
        x = np.concatenate([[0.0, d], d + np.cumsum(np.full(n - 2, step))])
        return x + offset
    else:  # gaps of very different sizes
        x = np.cumsum(rng.exponential(1.0, n) ** 3 + 1e-9)
    return x * scale + offset


@st.composite
def problems(draw):
    kind = draw(st.sampled_from(["random", "cumsum", "linspace", "drifting", "lumpy"]))
    n = draw(st.integers(2, 400)) if kind != "drifting" else draw(st.integers(3, 6000))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    if kind == "drifting":
        scale = 10.0 ** draw(st.integers(-14, 0))
        offset = 0.0
    else:
        scale = 10.0 ** draw(st.sampled_from([-300, -150, -20, -3, 0, 3, 20, 150, 300]))
        offset = draw(st.sampled_from([0.0, 1.0, -1e6])) * scale * 3.0
    x = make_grid(kind, n, rng, scale, offset)
    x = x[np.isfinite(x)]
    x = np.unique(x)
    if x.size < 2:
        x = np.array([0.0, 1.0])
    y_scale = 10.0 ** draw(st.sampled_from([-300, -10, 0, 10, 300]))
    y = rng.normal(size=x.size) * y_scale
    if draw(st.booleans()):
        # Non-finite values: infinite or NaN slopes next to finite knots.
        for value in draw(st.lists(st.sampled_from([np.inf, -np.inf, np.nan, 1e308, -1e308]), max_size=3)):
            y[rng.integers(0, y.size)] = value

    # Queries: random inside and around the range, the knots, their neighbours, midpoints.
    span = x[-1] - x[0] if np.isfinite(x[-1] - x[0]) else abs(x[-1])
    lo, hi = x[0] - 0.05 * span, x[-1] + 0.05 * span
    parts = [
        rng.uniform(lo, hi, draw(st.integers(0, 300))) if np.isfinite(hi - lo) else x[:1],
        x,
        np.nextafter(x, np.inf),
        np.nextafter(x, -np.inf),
        x[:-1] + 0.5 * np.diff(x),
        x[:-1] * 0.25 + x[1:] * 0.75,
    ]
    if draw(st.booleans()):
        parts.append(np.array([np.inf, -np.inf, np.nan]))
    q = np.concatenate(parts)
    q = q[~np.isnan(q)] if not draw(st.booleans()) else q
    return kind, x, y, rng.permutation(q)


@SETTINGS
@given(problems())
def test_every_path_equals_numpy_interp(problem):
    kind, x, y, q = problem
    interp = pelumbra.LinearInterpolator()
    # Fitted from a shuffled copy: the fit sorts, and numpy gets the sorted data.
    shuffle = np.random.default_rng(x.size).permutation(x.size)
    interp.fit(x[shuffle], y[shuffle])
    want = np.interp(q, x, y)

    assert_same(interp(q), want, q, "unsorted array")
    order = np.argsort(q, kind="stable")
    assert_same(interp(q[order]), want[order], q[order], "sorted array")
    assert_same(interp(q.tolist()), want, q, "list")
    head = q[:200]
    assert_same([interp(float(v)) for v in head], want[:200], head, "scalar")


@pytest.mark.parametrize("spacing", [1e-12, 1e-13])
def test_drift_of_several_spacings_on_an_equally_spaced_grid(spacing):
    # Spacings within the uniform tolerance of d = x[1] - x[0] (its absolute part dominates
    # for small d) that all lean the same way: far along the grid x[k] lies several spacings
    # from x[0] + k * d, so a floor index must be corrected by more than one step.
    n = 40_000
    step = spacing + 0.9 * (spacing * 1e-10 + ABSOLUTE_TOLERANCE)
    x = np.concatenate([[0.0, spacing], spacing + np.cumsum(np.full(n - 2, step))])
    assert (x[-1] - x[0]) / spacing - (n - 1) > 2.0  # the drift, in spacings
    y = np.random.default_rng(9).normal(size=n)
    interp = pelumbra.LinearInterpolator()
    interp.fit(x, y)
    rng = np.random.default_rng(10)
    q = np.concatenate([rng.uniform(x[0], x[-1], 20_000), x[-50:], np.nextafter(x[-50:], -np.inf)])
    want = np.interp(q, x, y)
    assert_same(interp(q), want, q, "unsorted array")
    assert_same(interp(np.sort(q)), np.interp(np.sort(q), x, y), np.sort(q), "sorted array")
    assert_same([interp(float(v)) for v in q[-100:]], want[-100:], q[-100:], "scalar")
