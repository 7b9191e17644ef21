"""Pickling and copying: every class, fitted or not, comes back with exactly its state (every
evaluation path gives the original's bits), and a malformed or hostile state is refused with
TypeError or ValueError, leaving the object as it was."""
import copy
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import pelumbra

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
# The layout this version writes; formats 1 (no parameters) and 2 are still read.
CURRENT_FORMAT = 3
RNG = np.random.default_rng(20240611)


def bits(value):
    """The exact bits of a float, a list of floats or a float64 array, NaN payloads included."""
    return np.asarray(value, dtype=np.float64).view(np.uint64).tolist()


def same_bits(a, b):
    return bits(a) == bits(b)


# ---- the cases: one or more fitted instances per class --------------------------------------

def linear(x, y, *ops):
    interp = pelumbra.LinearInterpolator()
    interp.fit(x, y)
    for name, args in ops:
        getattr(interp, name)(*args)
    return interp


def lagrange(x, y, *ops):
    interp = pelumbra.LagrangeInterpolator()
    interp.fit(x, y)
    for name, args in ops:
        getattr(interp, name)(*args)
    return interp


def simple(cls, *data):
    interp = getattr(pelumbra, cls)()
    interp.fit(*data)
    return interp


def chebyshev_nodes_of_exp(cls, scale):
    """20 Chebyshev nodes of [-scale, scale] with exp(x / scale) (and its derivative): divided
    differences in x leave the range of doubles once the spread is far from 1."""
    x = (np.cos((2 * np.arange(20) + 1) * np.pi / 40) * scale).tolist()
    y = np.exp(np.array(x) / scale).tolist()
    if cls == "HermiteInterpolator":
        return simple(cls, x, y, (np.array(y) / scale).tolist())
    return simple(cls, x, y)


def chebyshev(n, x_min, x_max, clenshaw, func, switch=False):
    interp = pelumbra.ChebyshevInterpolator(n, x_min, x_max, clenshaw)
    interp.fit_function(func)
    if switch:
        interp.set_method(not clenshaw)
    return interp


def least_squares(degree, x, y):
    interp = pelumbra.LeastSquaresInterpolator(degree)
    interp.fit(x, y)
    return interp


def rbf(kernel, epsilon, x, y):
    interp = pelumbra.RBFInterpolator(kernel, epsilon)
    interp.fit(x, y)
    return interp


UNEVEN = np.cumsum(RNG.uniform(0.1, 1.0, 40)).tolist()
GRID = np.linspace(-2.0, 3.0, 41).tolist()
SHUFFLED = RNG.permutation(GRID).tolist()

CASES = {
    "linear unsorted": ("LinearInterpolator", lambda: linear([2.0, 0.0, 1.0, -1.5], [4.0, 0.0, 1.0, 2.0])),
    "linear grid": ("LinearInterpolator", lambda: linear(GRID, np.sin(GRID).tolist())),
    "linear shuffled": ("LinearInterpolator", lambda: linear(SHUFFLED, np.cos(SHUFFLED).tolist())),
    "linear one point": ("LinearInterpolator", lambda: linear([1.5], [-2.0])),
    "linear updated": ("LinearInterpolator",
                       lambda: linear(UNEVEN, np.sin(UNEVEN).tolist(),
                                      ("update_y", (np.cos(UNEVEN).tolist(),)))),
    "linear grid appended": ("LinearInterpolator",
                             lambda: linear(GRID, GRID, ("add_point", (3.125, 1.0)),
                                            ("add_point", (3.25, -1.0)))),
    "linear points added": ("LinearInterpolator",
                            lambda: linear(UNEVEN, UNEVEN, ("add_point", (0.01, 5.0)),
                                           ("add_point", (7.77, -3.0)), ("add_point", (1e3, 2.0)),
                                           ("update_y", ([float(i % 5) for i in range(43)],)))),
    "linear nan y": ("LinearInterpolator", lambda: linear([0.0, 1.0, 2.0], [1.0, float("nan"), -0.0])),
    "lagrange": ("LagrangeInterpolator", lambda: lagrange([0.0, 1.0, 2.0, 3.5], [1.0, 3.0, 7.0, -2.0])),
    "lagrange updated and extended": (
        "LagrangeInterpolator",
        lambda: lagrange(np.linspace(-1, 1, 9).tolist(), np.exp(np.linspace(-1, 1, 9)).tolist(),
                         ("add_point", (1.1, 2.5)), ("update_y", (list(range(10)),)),
                         ("add_point", (-1.3, 0.25)))),
    "newton": ("NewtonInterpolator", lambda: simple("NewtonInterpolator", [0.0, 1.0, 2.0, 4.0],
                                                     [1.0, 3.0, 7.0, 0.5])),
    "newton repeated node": ("NewtonInterpolator", lambda: simple("NewtonInterpolator", [1.0, 1.0], [2.0, 3.0])),
    "hermite": ("HermiteInterpolator", lambda: simple("HermiteInterpolator", [0.0, 1.0, 2.5],
                                                       [0.0, 1.0, -1.0], [1.0, 0.0, 2.0])),
    **{f"{name} scaled by {scale:g}": (cls, lambda cls=cls, scale=scale: chebyshev_nodes_of_exp(cls, scale))
       for name, cls in (("newton", "NewtonInterpolator"), ("hermite", "HermiteInterpolator"))
       for scale in (1e30, 1e300, 1e-300)},
    "quadratic grid": ("QuadraticInterpolator",
                       lambda: simple("QuadraticInterpolator", GRID, np.sin(GRID).tolist())),
    "quadratic uneven": ("QuadraticInterpolator",
                         lambda: simple("QuadraticInterpolator", UNEVEN, np.cos(UNEVEN).tolist())),
    "cubic spline two points": ("CubicSplineInterpolator",
                                lambda: simple("CubicSplineInterpolator", [0.5, 1.25], [1.0, 2.0])),
    "cubic spline three points": ("CubicSplineInterpolator",
                                  lambda: simple("CubicSplineInterpolator", [0.0, 1.0, 2.0], [0.0, 1.0, 4.0])),
    "cubic spline grid": ("CubicSplineInterpolator",
                          lambda: simple("CubicSplineInterpolator", GRID, np.sin(GRID).tolist())),
    "cubic spline uneven": ("CubicSplineInterpolator",
                            lambda: simple("CubicSplineInterpolator", UNEVEN, np.cos(UNEVEN).tolist())),
    "chebyshev clenshaw": ("ChebyshevInterpolator", lambda: chebyshev(12, -2.0, 3.0, True, np.sin)),
    "chebyshev direct": ("ChebyshevInterpolator", lambda: chebyshev(7, -2.0, 3.0, False, np.exp)),
    "chebyshev switched": ("ChebyshevInterpolator",
                           lambda: chebyshev(9, -2.0, 3.0, True, lambda x: 1.0 / (1.0 + x * x), True)),
    "chebyshev canonical": ("ChebyshevInterpolator", lambda: chebyshev(33, -1.0, 1.0, True, np.cos)),
    "least squares": ("LeastSquaresInterpolator",
                      lambda: least_squares(3, UNEVEN, np.sin(UNEVEN).tolist())),
    "least squares degree 0": ("LeastSquaresInterpolator",
                               lambda: least_squares(0, [0.0, 1.0, 2.0, 3.0], [3.0, 1.0, 4.0, 1.0])),
    "rbf gaussian grid": ("RBFInterpolator", lambda: rbf("gaussian", 1.5, GRID, np.sin(GRID).tolist())),
    "rbf gaussian uneven": ("RBFInterpolator", lambda: rbf("gaussian", 0.7, UNEVEN[:15], UNEVEN[:15])),
    "rbf multiquadric": ("RBFInterpolator", lambda: rbf("multiquadric", 0.5, SHUFFLED[:12], GRID[:12])),
    "rbf inverse multiquadric": ("RBFInterpolator",
                                 lambda: rbf("Inverse Multiquadric", 2.0, GRID[:9], np.cos(GRID[:9]).tolist())),
    "rbf thin plate spline": ("RBFInterpolator", lambda: rbf("thin_plate_spline", 1.0, UNEVEN[:10], GRID[:10])),
    "rbf linear": ("RBFInterpolator", lambda: rbf("linear", 1.0, [0.0, 2.0, 5.0], [1.0, 5.0, -1.0])),
}
CASES = {name: case for name, case in CASES.items() if hasattr(pelumbra, case[0])}


def interval(interp):
    """Chebyshev interpolators refuse queries outside their interval; the rest take any."""
    if isinstance(interp, getattr(pelumbra, "ChebyshevInterpolator", ())):
        x_min, x_max = (float(v) for v in repr(interp).split("[")[1].split("]")[0].split(", "))
        return x_min, x_max
    return -3.0, 4.0


def queries(interp):
    """Every path: scalars (knots, ends, between), a list, sorted and unsorted arrays of every
    group size a batch path may split into, an array over the whole range, an empty one."""
    lo, hi = interval(interp)
    inside = [lo, hi, 0.5 * (lo + hi), lo + 1e-9, hi - 1e-9, 0.0 if lo <= 0.0 <= hi else lo]
    knots = [v for v in GRID + UNEVEN if lo <= v <= hi]
    if lo < -1.0:
        inside += [-1.0, -0.5]
    sorted_arrays = [np.linspace(lo, hi, m) for m in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 65, 200)]
    sorted_arrays.append(np.array(sorted(knots)))
    rng = np.random.default_rng(7)
    unsorted = [rng.permutation(a) for a in sorted_arrays if a.size > 2]
    return inside + knots[:12], sorted_arrays + unsorted + [np.empty(0)]


def evaluations(interp):
    """Everything an instance answers, as exact bits (or the exception it raises)."""
    scalars, arrays = queries(interp)
    out = [repr(interp)]
    for x in scalars:
        out.append(bits(interp(x)))
    for a in arrays:
        result = interp(a)
        assert isinstance(result, np.ndarray)
        out.append(bits(result))
        out.append(bits(interp(a.tolist())))
    for getter in ("get_coefficients", "get_nodes", "get_weights", "num_segments", "get_degree", "r_squared"):
        if hasattr(interp, getter):
            out.append((getter, bits(getattr(interp, getter)())))
    return out


def via_pickle(protocol):
    return lambda obj: pickle.loads(pickle.dumps(obj, protocol=protocol))


def via_buffers(given):
    """Protocol 5 with the arrays sent out of band, as Dask sends them, and handed back to
    loads as `given` makes them."""
    def clone(obj):
        buffers = []
        data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        return pickle.loads(data, buffers=[given(b) for b in buffers])
    return clone


def misaligned(buffer):
    """The same bytes one byte into a larger block: no array of doubles in place."""
    block = bytearray(len(buffer.raw()) + 1)
    block[1:] = buffer.raw()
    return memoryview(block)[1:]


CLONERS = {f"pickle protocol {p}": via_pickle(p) for p in PROTOCOLS}
CLONERS["copy"] = copy.copy
CLONERS["deepcopy"] = copy.deepcopy
# Out of band, pickle gives back the objects themselves, or read-only memoryviews of writable ones.
CLONERS["buffers out of band"] = via_buffers(lambda b: b)
CLONERS["buffers out of band as bytes"] = via_buffers(lambda b: bytes(b.raw()))
CLONERS["buffers out of band as bytearray"] = via_buffers(lambda b: bytearray(b.raw()))
CLONERS["buffers out of band misaligned"] = via_buffers(misaligned)


# ---- fitted instances ----------------------------------------------------------------------

@pytest.mark.parametrize("cloner", list(CLONERS))
@pytest.mark.parametrize("case", list(CASES))
def test_fitted_instance_comes_back_with_every_bit(case, cloner):
    cls, make = CASES[case]
    original = make()
    expected = evaluations(original)
    clone = CLONERS[cloner](original)
    assert type(clone) is type(original) and clone is not original
    assert evaluations(clone) == expected
    # The state holds every field the core keeps, so equal states mean equal cores.
    assert clone.__reduce__()[1:] == original.__reduce__()[1:]
    assert evaluations(original) == expected


SCALED_CASES = [case for case in CASES if " scaled by " in case]


def answers_at_own_scale(interp, scale):
    """Values, derivatives of orders 1 to 3 and integrals, as bits, at queries across the nodes."""
    q = np.linspace(-scale, scale, 41)
    out = [bits(interp(q))]
    out += [bits(interp.derivative(q, order)) for order in (1, 2, 3)]
    out += [bits(interp.integrate(a * scale, b * scale)) for a, b in ((-1.0, 1.0), (-0.3, 0.7), (0.9, -0.2))]
    return out


@pytest.mark.parametrize("cloner", list(CLONERS))
@pytest.mark.parametrize("case", SCALED_CASES)
def test_scaled_forms_come_back_with_every_bit(case, cloner):
    """Nodes spread far from 1 keep their divided differences in a scaled variable, where the
    coefficients in x would have overflowed or underflowed."""
    cls, make = CASES[case]
    original = make()
    scale = float(case.rsplit(" ", 1)[1])
    expected = answers_at_own_scale(original, scale)
    assert np.isfinite(original(np.linspace(-scale, scale, 41))).all()
    clone = CLONERS[cloner](original)
    assert answers_at_own_scale(clone, scale) == expected
    assert clone.__reduce__()[1:] == original.__reduce__()[1:]


@pytest.mark.parametrize("case", list(CASES))
def test_clone_is_independent_of_the_original(case):
    cls, make = CASES[case]
    original = make()
    state = original.__reduce__()
    clone = copy.deepcopy(original)
    if cls == "ChebyshevInterpolator":
        clone.fit([0.0] * len(clone.get_nodes()))
    elif cls == "HermiteInterpolator":
        clone.fit([0.0, 1.0], [0.0, 1.0], [0.0, 0.0])
    else:
        clone.fit([0.0, 1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 0.0, 1.0, 5.0])
    assert original.__reduce__()[1:] == state[1:]
    assert clone.__reduce__()[1:] != state[1:]


@pytest.mark.parametrize("cloner", ["pickle protocol 0", "pickle protocol 5", "deepcopy"])
@pytest.mark.parametrize("cls", ["LinearInterpolator", "LagrangeInterpolator"])
def test_updates_after_a_round_trip_match_the_original(cls, cloner):
    """A clone is the same core, so the same further updates keep both identical."""
    make = linear if cls == "LinearInterpolator" else lagrange
    x = np.linspace(0.0, 4.0, 9).tolist()
    original = make(x, np.sin(x).tolist(), ("add_point", (4.5, 0.5)))
    clone = CLONERS[cloner](original)
    for interp in (original, clone):
        interp.add_point(5.0, 1.0)      # appended: the grid verdict is kept incrementally
        interp.add_point(-0.25, 2.0)    # at the front
        interp.add_point(1.75, -1.0)    # inside
        interp.update_y([float(v) for v in range(13)])
        interp.add_point(6.0, 3.0)
    assert clone.__reduce__()[1:] == original.__reduce__()[1:]
    assert evaluations(clone) == evaluations(original)


def test_nan_payloads_and_signed_zeros_travel_exactly():
    odd_nan = np.array([0x7FF8000000000ABC], dtype=np.uint64).view(np.float64)[0]
    y = [float(odd_nan), -0.0, float("-inf"), 1.0, -float("nan")]
    interp = linear([0.0, 1.0, 2.0, 3.0, 4.0], y)
    expected = interp.__reduce__()[2]
    for protocol in PROTOCOLS:
        clone = pickle.loads(pickle.dumps(interp, protocol))
        assert clone.__reduce__()[2] == expected
        assert same_bits(clone([0.0, 1.0, 4.0]), interp([0.0, 1.0, 4.0]))


def test_large_state_is_compact_and_exact():
    x = np.sort(RNG.uniform(-1e6, 1e6, 200_000))
    interp = simple("CubicSplineInterpolator", x, np.sin(x))
    data = pickle.dumps(interp, protocol=5)
    # Knots and four coefficients per segment at 8 bytes each, plus a small header.
    assert len(data) < 5 * 8 * x.size + 1000
    clone = pickle.loads(data)
    q = RNG.uniform(-1.1e6, 1.1e6, 10_000)
    assert same_bits(clone(q), interp(q))


# ---- protocol 5: the arrays as buffers -------------------------------------------------------

def array_items(state):
    return [item for item in state if isinstance(item, (bytes, pickle.PickleBuffer))]


@pytest.mark.parametrize("case", list(CASES))
def test_protocol_5_lends_the_arrays_as_read_only_buffers_of_the_same_bits(case):
    cls, make = CASES[case]
    interp = make()
    plain = interp.__reduce__()
    for protocol in PROTOCOLS:
        reduced = interp.__reduce_ex__(protocol)
        assert reduced[:2] == plain[:2]
        arrays = array_items(reduced[2])
        if protocol < 5:
            assert reduced[2] == plain[2]
            continue
        assert arrays and all(type(a) is pickle.PickleBuffer for a in arrays)
        assert all(memoryview(a).readonly and memoryview(a).c_contiguous for a in arrays)
        as_bytes = tuple(bytes(a.raw()) if isinstance(a, pickle.PickleBuffer) else a for a in reduced[2])
        assert as_bytes == plain[2]
    # In band, a read-only buffer is written as bytes: the very state protocols below 5 write.
    state = interp.__reduce_ex__(5)[2]
    assert pickle.loads(pickle.dumps(state, protocol=5)) == plain[2]
    # Out of band, every array leaves the pickle and nothing of it stays behind.
    buffers = []
    data = pickle.dumps(interp, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == len(array_items(state))
    assert len(data) < 400


@pytest.mark.parametrize("case", ["linear grid", "quadratic uneven", "cubic spline grid", "newton",
                                  "rbf gaussian grid", "least squares"])
def test_lent_buffers_keep_their_bits_through_a_refit(case):
    """The buffers a pickler may hold on to are the state's own: a refit of the object while
    they live neither changes them nor is refused."""
    cls, make = CASES[case]
    interp = make()
    state = interp.__reduce_ex__(5)[2]
    before = [bytes(a.raw()) for a in array_items(state)]
    interp.fit([0.0, 1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 0.0, 1.0, 5.0])
    assert [bytes(a.raw()) for a in array_items(state)] == before
    clone = getattr(pelumbra, cls)(*interp.__reduce__()[1])
    clone.__setstate__(state)
    assert evaluations(clone) == evaluations(make())


def test_large_state_travels_out_of_band_exactly():
    x = np.sort(RNG.uniform(-1e6, 1e6, 200_000))
    for cls in ("LinearInterpolator", "QuadraticInterpolator", "CubicSplineInterpolator"):
        interp = simple(cls, x, np.sin(x))
        buffers = []
        data = pickle.dumps(interp, protocol=5, buffer_callback=buffers.append)
        assert len(data) < 400
        assert sum(b.raw().nbytes for b in buffers) < 5 * 8 * x.size + 100
        for given in (buffers, [bytes(b.raw()) for b in buffers], [misaligned(b) for b in buffers]):
            clone = pickle.loads(data, buffers=given)
            q = RNG.uniform(-1.1e6, 1.1e6, 10_000)
            assert same_bits(clone(q), interp(q))
            assert clone.__reduce__() == interp.__reduce__()


def test_protocol_5_pickles_without_numpy():
    code = """
        sys.modules["numpy"] = None  # blocks any import of numpy
        import pickle
        import pelumbra
        interp = pelumbra.CubicSplineInterpolator()
        interp.fit([0.5, 1.0, 2.5, 3.0, 4.25], [1.0, -2.0, 0.5, 3.0, 2.0])
        queries = [0.0, 0.75, 1.5, 3.5, 5.0]
        clones = [pickle.loads(pickle.dumps(interp, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        buffers = []
        data = pickle.dumps(interp, protocol=5, buffer_callback=buffers.append)
        for given in (buffers, [bytes(b.raw()) for b in buffers], [bytearray(b.raw()) for b in buffers]):
            clones.append(pickle.loads(data, buffers=given))
        print(len(buffers), all(c(queries) == interp(queries) for c in clones), sys.modules["numpy"] is None)
    """
    package_dir = str(Path(pelumbra.__file__).parent)
    prelude = f"import sys\nsys.path.insert(0, {package_dir!r})\n"
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2", "True", "True"]


# ---- unfitted instances ----------------------------------------------------------------------

UNFITTED = {
    "LinearInterpolator": [()],
    "LagrangeInterpolator": [()],
    "NewtonInterpolator": [()],
    "HermiteInterpolator": [()],
    "QuadraticInterpolator": [()],
    "CubicSplineInterpolator": [()],
    "ChebyshevInterpolator": [(), (5, 0.0, 2.5, False), (1, -1e300, 1e300, True), (64, -0.0, 1e-300)],
    "LeastSquaresInterpolator": [(), (0,), (7,), (2**32 - 1,)],
    "RBFInterpolator": [(), ("  Thin Plate Spline ", 2.5), ("linear", float("inf")), ("multiquadric", 1e-300)],
}
UNFITTED_CASES = [(cls, args) for cls, arg_sets in UNFITTED.items() if hasattr(pelumbra, cls)
                  for args in arg_sets]


def not_fitted_message(interp):
    with pytest.raises(ValueError) as raised:
        interp(0.5)
    return str(raised.value)


@pytest.mark.parametrize("cloner", list(CLONERS))
@pytest.mark.parametrize("cls, args", UNFITTED_CASES)
def test_unfitted_instance_comes_back_unfitted_with_its_parameters(cls, args, cloner):
    original = getattr(pelumbra, cls)(*args)
    reduced = original.__reduce__()
    assert reduced[2] is None
    clone = CLONERS[cloner](original)
    assert type(clone) is type(original)
    assert repr(clone) == repr(original)
    assert clone.__reduce__()[1:] == reduced[1:]
    assert "not fitted" in not_fitted_message(clone)
    assert not_fitted_message(clone) == not_fitted_message(original)
    if cls == "ChebyshevInterpolator":
        assert same_bits(clone.get_nodes(), original.get_nodes())
    if cls == "LeastSquaresInterpolator":
        assert clone.get_degree() == original.get_degree()


def test_chebyshev_method_switched_before_fitting_is_kept():
    interp = pelumbra.ChebyshevInterpolator(6, 0.0, 1.0, True)
    interp.set_method(False)
    clone = pickle.loads(pickle.dumps(interp))
    assert "method=Direct" in repr(clone)


def test_reduce_names_the_class_through_an_importable_callable():
    interp = pelumbra.LinearInterpolator()
    ref, args, state = interp.__reduce__()
    assert args == () and state is None
    assert type(ref(*args)) is pelumbra.LinearInterpolator
    # A class named "builtins.X" cannot be found by pickle; the reference pickles by path.
    assert ref.__reduce__()[1] == ("pelumbra:LinearInterpolator",)
    assert pickle.loads(pickle.dumps(ref)) is pelumbra.LinearInterpolator
    with pytest.raises(TypeError):
        type(ref)()
    # Every instance of a class shares one reference, so a pickle of many stores it once.
    assert pelumbra.LinearInterpolator().__reduce__()[0] is ref
    many = pickle.dumps([linear([0.0, 1.0], [1.0, 2.0]) for _ in range(50)])
    assert many.count(b"resolve_name") == 1


def test_pickle_loads_in_a_fresh_interpreter():
    """What a worker process does: a new interpreter unpickles and evaluates."""
    originals = {name: make() for name, (cls, make) in CASES.items()}
    payload = {name: (interp, queries(interp)[1][-2]) for name, interp in originals.items()}
    expected = {name: bits(interp(q)) for name, (interp, q) in payload.items()}
    package_dir = str(Path(pelumbra.__file__).parent)
    code = textwrap.dedent(f"""
        import pickle, sys
        sys.path.insert(0, {package_dir!r})
        import numpy as np
        payload = pickle.loads(sys.stdin.buffer.read())
        out = {{name: np.asarray(interp(q)).view(np.uint64).tolist() for name, (interp, q) in payload.items()}}
        sys.stdout.buffer.write(pickle.dumps(out))
    """)
    result = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(payload),
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    assert pickle.loads(result.stdout) == expected


# ---- hostile states ----------------------------------------------------------------------------

def f64(*values):
    return np.array(values, dtype="<f8").tobytes()


NAN = float("nan")

# Per class: a fitted instance to start from, then (description, fields, exception, message part).
HOSTILE = {
    "LinearInterpolator": (lambda: linear([0.0, 1.0, 2.0], [0.0, 1.0, 4.0]), [
        ("lengths differ", (f64(0, 1, 2), f64(0, 1)), ValueError, "x and y must have the same length (3 vs 2)"),
        ("empty", (b"", b""), ValueError, "x and y cannot be empty"),
        ("nan x", (f64(0, NAN, 2), f64(0, 1, 2)), ValueError, "x values must not contain NaN"),
        ("single nan x", (f64(NAN), f64(1)), ValueError, "x values must not contain NaN"),
        ("unsorted x", (f64(0, 2, 1), f64(0, 1, 2)), ValueError, "x values must be strictly increasing"),
        ("repeated x", (f64(0, 1, 1), f64(0, 1, 2)), ValueError, "x values must be strictly increasing"),
    ]),
    "LagrangeInterpolator": (lambda: lagrange([0.0, 1.0, 2.0], [1.0, 3.0, 7.0]), [
        ("y length", (f64(0, 1), f64(0), f64(1, 1)), ValueError, "x and y must have the same length (2 vs 1)"),
        ("weights length", (f64(0, 1), f64(0, 1), f64(1)), ValueError,
         "x and weights must have the same length (2 vs 1)"),
        ("empty", (b"", b"", b""), ValueError, "x and y cannot be empty"),
    ]),
    "NewtonInterpolator": (lambda: simple("NewtonInterpolator", [0.0, 1.0], [1.0, 2.0]), [
        ("lengths differ", (f64(0, 1), f64(1)), ValueError,
         "x and coefficients must have the same length (2 vs 1)"),
        ("empty", (b"", b""), ValueError, "x and coefficients cannot be empty"),
    ]),
    "HermiteInterpolator": (lambda: simple("HermiteInterpolator", [0.0, 1.0], [0.0, 1.0], [0.0, 0.0]), [
        ("y length", (f64(0, 1), f64(0), f64(0, 0), f64(0, 0, 1, -2)), ValueError,
         "x and y/dy must have the same length (2 vs 1)"),
        ("dy length", (f64(0, 1), f64(0, 1), f64(0, 0, 0), f64(0, 0, 1, -2)), ValueError,
         "x and y/dy must have the same length (2 vs 3)"),
        ("coefficients", (f64(0, 1), f64(0, 1), f64(0, 0), f64(0, 0, 1)), ValueError,
         "expected 4 coefficients for 2 points, got 3"),
        ("empty", (b"", b"", b"", b""), ValueError, "x, y, and dy cannot be empty"),
    ]),
    "QuadraticInterpolator": (lambda: simple("QuadraticInterpolator", [0.0, 1.0, 2.0], [0.0, 1.0, 4.0]), [
        ("two knots", (f64(0, 1), b""), ValueError, "Quadratic interpolation requires at least 3 data points"),
        ("nan knot", (f64(0, NAN, 2), f64(1, 2, 3)), ValueError, "x values must not contain NaN"),
        ("unsorted", (f64(0, 2, 1), f64(1, 2, 3)), ValueError, "x values must be strictly increasing"),
        ("coefficients", (f64(0, 1, 2, 3), f64(1, 2, 3)), ValueError,
         "expected 6 coefficients for 4 points, got 3"),
    ]),
    "CubicSplineInterpolator": (lambda: simple("CubicSplineInterpolator", [0.0, 1.0, 2.0], [0.0, 1.0, 4.0]), [
        ("one knot", (f64(0), b""), ValueError, "Cubic spline interpolation requires at least 2 data points"),
        ("nan knot", (f64(NAN, 1, 2), f64(*range(8))), ValueError, "x values must not contain NaN"),
        ("unsorted", (f64(0, 2, 1), f64(*range(8))), ValueError, "x values must be strictly increasing"),
        ("coefficients", (f64(0, 1, 2), f64(*range(7))), ValueError,
         "expected 8 coefficients for 3 points, got 7"),
    ]),
    "LeastSquaresInterpolator": (lambda: least_squares(1, [0.0, 1.0, 2.0], [1.0, 3.0, 5.0]), [
        ("lengths differ", (f64(0, 1, 2), f64(1, 2), f64(1, 2)), ValueError,
         "x and y must have the same length (3 vs 2)"),
        ("empty", (b"", b"", f64(1, 2)), ValueError, "x and y cannot be empty"),
        ("too few points", (f64(0), f64(1), f64(1, 2)), ValueError, "Need at least 2 points for degree 1 polynomial"),
        ("coefficients", (f64(0, 1), f64(1, 2), f64(1, 2, 3)), ValueError,
         "expected 2 coefficients for degree 1, got 3"),
    ]),
    "RBFInterpolator": (lambda: rbf("gaussian", 1.0, [0.0, 1.0, 2.0], [1.0, -1.0, 0.5]), [
        ("lengths differ", (f64(0, 1), f64(1)), ValueError, "x and weights must have the same length (2 vs 1)"),
        ("empty", (b"", b""), ValueError, "x and weights cannot be empty"),
        ("repeated x", (f64(0, 1, 0), f64(1, 2, 3)), ValueError, "x values must be distinct"),
        ("repeated x unsorted", (f64(3, 1, 2, 1), f64(1, 2, 3, 4)), ValueError, "x values must be distinct"),
    ]),
    "ChebyshevInterpolator": (lambda: chebyshev(4, 0.0, 1.0, True, np.exp), [
        ("too few", (f64(1, 2, 3),), ValueError, "expected 4 coefficients (one for each Chebyshev node), got 3"),
        ("too many", (f64(*range(10)),), ValueError,
         "expected 4 coefficients (one for each Chebyshev node), got 10"),
    ]),
}


def fitted_state(interp):
    return interp.__reduce__()[2]


def released(data):
    buffer = pickle.PickleBuffer(data)
    buffer.release()
    return buffer


def generic_hostile(name, state, parameters):
    """States that no class accepts, built from a valid one with its constructor's parameters."""
    head = state[:2 + len(parameters)]
    fields = state[2 + len(parameters):]
    first = len(head)
    other = "NewtonInterpolator" if name != "NewtonInterpolator" else "LinearInterpolator"
    return [
        ("None", None, TypeError, "expected a tuple, not 'NoneType'"),
        ("list", list(state), TypeError, "expected a tuple, not 'list'"),
        ("too short", state[:-1], ValueError, f"expected a tuple of {len(state)} items, got {len(state) - 1}"),
        ("too long", state + (b"",), ValueError, f"expected a tuple of {len(state)} items, got {len(state) + 1}"),
        ("empty", (), ValueError, f"expected a tuple of {len(state)} items, got 0"),
        ("header only", state[:2], ValueError, f"expected a tuple of {len(state)} items, got 2"),
        ("another class", (other,) + state[1:], ValueError, f"it was made by '{other}'"),
        ("name not str", (b"x",) + state[1:], TypeError, "item 0 must be str, not 'bytes'"),
        ("format not int", (name, "1") + state[2:], TypeError, "item 1 must be int, not 'str'"),
        ("format bool", (name, True) + state[2:], TypeError, "item 1 must be int, not 'bool'"),
        ("later format", (name, CURRENT_FORMAT + 1) + state[2:], ValueError,
         f"format {CURRENT_FORMAT + 1} is not supported"),
        ("earlier format", (name, 0) + state[2:], ValueError, "format 0 is not supported"),
        ("huge format", (name, 2**100) + state[2:], ValueError, "is not supported"),
        ("list of floats", head + ([0.0, 1.0],) + fields[1:], TypeError,
         f"item {first} must be bytes, not 'list'"),
        ("bytearray", head + (bytearray(fields[0]),) + fields[1:], TypeError,
         f"item {first} must be bytes, not 'bytearray'"),
        ("partial double", head + (fields[0] + b"\x00",) + fields[1:], ValueError,
         f"item {first} must hold whole doubles of 8 bytes, got"),
        ("partial double in a buffer", head + (pickle.PickleBuffer(fields[0] + b"\x00"),) + fields[1:],
         ValueError, f"item {first} must hold whole doubles of 8 bytes, got"),
        ("strided memoryview", head + (memoryview(fields[0] * 2)[::2],) + fields[1:], ValueError,
         f"item {first} must be a contiguous buffer"),
        ("released buffer", head + (released(fields[0]),) + fields[1:], ValueError,
         f"item {first} must be a contiguous buffer"),
        ("last item", state[:-1] + (3.0,), TypeError, f"item {len(state) - 1} must be bytes, not 'float'")
        if type(state[-1]) is bytes else
        ("last item", state[:-1] + (b"",), TypeError, f"item {len(state) - 1} must be float, not 'bytes'"),
    ]


# Classes whose fields changed since format 2, with their cases in the current layout; the
# cases in HOSTILE are then those of formats 1 and 2.
HOSTILE_CURRENT = {
    "NewtonInterpolator": [
        ("lengths differ", (f64(0, 1), f64(1), 0.0), ValueError,
         "x and coefficients must have the same length (2 vs 1)"),
        ("empty", (b"", b"", 0.0), ValueError, "x and coefficients cannot be empty"),
        ("scale of no nodes", (f64(0, 1), f64(1, 2), 5.0), ValueError, "scale must be 0 for these nodes"),
        ("scale nan", (f64(0, 1), f64(1, 2), NAN), ValueError, "scale must be 0 for these nodes"),
        ("scale between", (f64(0, 1), f64(1, 2), 0.5), ValueError, "scale must be 0 for these nodes"),
        ("scale missing", (f64(0, 1e300), f64(1, 2), 0.0), ValueError, "scale must be 996 for these nodes"),
        ("scale of small nodes missing", (f64(-1e-300, 1e-300), f64(1, 2), 0.0), ValueError,
         "scale must be -996 for these nodes"),
        ("scale int", (f64(0, 1), f64(1, 2), 0), TypeError, "item 4 must be float, not 'int'"),
    ],
}


def earlier_fields(interp, state):
    """The fields as formats 1 and 2 carry them: Newton's coefficients were in x, least
    squares' were the power coefficients."""
    fields = state[2 + len(parameters_of(interp)):]
    if type(interp).__name__ == "NewtonInterpolator":
        return (fields[0], f64(*interp.get_coefficients()))
    if type(interp).__name__ == "LeastSquaresInterpolator":
        return fields[:2] + (f64(*interp.get_coefficients()),)
    return fields


def parameters_of(interp):
    """The constructor's arguments, which a state carries after its header."""
    return interp.__reduce__()[1]


HOSTILE_CASES = []
for _cls, (_make, _specific) in HOSTILE.items():
    if not hasattr(pelumbra, _cls):
        continue
    _fitted = _make()
    _state = fitted_state(_fitted)
    _parameters = parameters_of(_fitted)
    for _desc, _fields, _exc, _part in HOSTILE_CURRENT.get(_cls, _specific):
        HOSTILE_CASES.append(pytest.param(_cls, (_cls, CURRENT_FORMAT) + _parameters + _fields, _exc, _part,
                                          id=f"{_cls}-{_desc}"))
    for _desc, _fields, _exc, _part in _specific:
        HOSTILE_CASES.append(pytest.param(_cls, (_cls, 2) + _parameters + _fields, _exc, _part,
                                          id=f"{_cls}-{_desc}-format 2"))
        # The layout without parameters is still read, so its fields are checked alike.
        HOSTILE_CASES.append(pytest.param(_cls, (_cls, 1) + _fields, _exc, _part, id=f"{_cls}-{_desc}-format 1"))
    for _desc, _bad, _exc, _part in generic_hostile(_cls, _state, _parameters):
        HOSTILE_CASES.append(pytest.param(_cls, _bad, _exc, _part, id=f"{_cls}-{_desc}"))
    _legacy = (_cls, 1) + earlier_fields(_fitted, _state)
    for _desc, _bad, _exc, _part in generic_hostile(_cls, _legacy, ()):
        # (Where the layouts differ; too short to name a format is measured by the current one.)
        if _parameters and _desc not in ("None", "list", "empty", "header only", "another class", "name not str"):
            HOSTILE_CASES.append(pytest.param(_cls, _bad, _exc, _part, id=f"{_cls}-{_desc}-fields only"))


@pytest.mark.parametrize("cls, state, exception, part", HOSTILE_CASES)
def test_hostile_state_is_refused_and_changes_nothing(cls, state, exception, part):
    fitted_one = HOSTILE[cls][0]()
    reference, arguments, _ = fitted_one.__reduce__()
    blank = reference(*arguments)
    for interp in (fitted_one, blank):
        before = interp.__reduce__()
        before_eval = evaluations(interp) if before[2] is not None else repr(interp)
        with pytest.raises(exception) as raised:
            interp.__setstate__(state)
        assert type(raised.value) is exception
        message = str(raised.value)
        assert message.startswith(f"invalid {cls} state: ")
        assert part in message
        assert interp.__reduce__()[1:] == before[1:]
        assert (evaluations(interp) if before[2] is not None else repr(interp)) == before_eval


NAN_KINDS = {"quiet": float("nan"), "negative": -float("nan"),
             "payload": float(np.array([0x7FF0000000000001], dtype=np.uint64).view(np.float64)[0])}


@pytest.mark.parametrize("kind", list(NAN_KINDS))
@pytest.mark.parametrize("cls", ["LinearInterpolator", "QuadraticInterpolator", "CubicSplineInterpolator"])
def test_a_nan_knot_is_found_wherever_it_stands(cls, kind):
    """Each place of an 11-knot state: the checks read several knots at a time, then the rest."""
    n = 11
    second = {"LinearInterpolator": n, "QuadraticInterpolator": 3 * (n - 2),
              "CubicSplineInterpolator": 4 * (n - 1)}[cls]
    blank = getattr(pelumbra, cls)()
    for place in range(n):
        x = np.linspace(10.0, 20.0, n)
        x[place] = NAN_KINDS[kind]
        with pytest.raises(ValueError, match="x values must not contain NaN"):
            blank.__setstate__((cls, 2, f64(*x), f64(*np.ones(second))))
        with pytest.raises(ValueError, match="not fitted"):
            blank(15.0)


@pytest.mark.parametrize("case", list(CASES))
def test_setstate_replaces_a_fit_and_fills_a_blank(case):
    cls, make = CASES[case]
    source = make()
    state = source.__reduce__()
    target = state[0](*state[1])
    target.__setstate__(state[2])
    assert evaluations(target) == evaluations(source)
    target.__setstate__(state[2])   # again, over the fitted state
    assert evaluations(target) == evaluations(source)


def test_hostile_pickle_payloads_raise_instead_of_crashing():
    """A crafted pickle can only reach the constructor and __setstate__: both refuse."""
    interp = linear([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])
    ref, args, state = interp.__reduce__()

    class Crafted:
        def __init__(self, reduced):
            self.reduced = reduced

        def __reduce__(self):
            return self.reduced

    bad_state = state[:2] + (f64(2.0, 1.0, 0.0), state[3])
    with pytest.raises(ValueError, match="strictly increasing"):
        pickle.loads(pickle.dumps(Crafted((ref, args, bad_state))))
    with pytest.raises(TypeError):
        pickle.loads(pickle.dumps(Crafted((ref, (1.0,), None))))
    cheb = pelumbra.ChebyshevInterpolator().__reduce__()[0]
    with pytest.raises(MemoryError):
        pickle.loads(pickle.dumps(Crafted((cheb, (2**62, -1.0, 1.0, True), None))))


# ---- parameters in a state ------------------------------------------------------------------

@pytest.mark.parametrize("case", list(CASES))
def test_state_carries_the_constructor_arguments_then_the_fields(case):
    cls, make = CASES[case]
    reference, arguments, state = make().__reduce__()
    assert state[:2] == (cls, CURRENT_FORMAT)
    assert state[2:2 + len(arguments)] == arguments
    fields = state[2 + len(arguments):]
    # Newton's last field is the binary exponent of the variable its coefficients are in.
    scalars = 1 if cls == "NewtonInterpolator" else 0
    assert all(type(field) is bytes for field in fields[:len(fields) - scalars])
    assert all(type(field) is float for field in fields[len(fields) - scalars:])


def switched(interp):
    interp.set_method(False)
    return interp


# (source's constructor arguments, target's constructor arguments, how the source is fitted,
#  None when the target takes the state, else the exact message of its refusal). The first
# parameter that differs, in constructor order, is named; its values are the reprs.
RBF_DATA = ([0.0, 0.5, 2.0, 3.5], [1.0, -1.0, 5.0, 0.25])
PARAMETER_CASES = {
    "rbf kernel": ("RBFInterpolator", ("linear", 1.0), ("gaussian", 3.0), RBF_DATA,
                   "it was made with kernel='linear', this object has kernel='gaussian'"),
    "rbf epsilon": ("RBFInterpolator", ("gaussian", 1.0), ("gaussian", 1.0000000000000002), RBF_DATA,
                    "it was made with epsilon=1.0, this object has epsilon=1.0000000000000002"),
    "rbf infinite epsilon": ("RBFInterpolator", ("multiquadric", float("inf")), ("multiquadric", 1e308), RBF_DATA,
                             "it was made with epsilon=inf, this object has epsilon=1e+308"),
    "rbf another spelling of the kernel": ("RBFInterpolator", (" Thin Plate Spline", 0.5),
                                           ("thin_plate_spline", 0.5), RBF_DATA, None),
    "rbf int epsilon": ("RBFInterpolator", ("inverse_multiquadric", 2), ("inverse_multiquadric", 2.0), RBF_DATA,
                        None),
    "chebyshev node count": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), (5, 0.0, 1.0, True), np.exp,
                             "it was made with n_points=4, this object has n_points=5"),
    "chebyshev x_min": ("ChebyshevInterpolator", (4, -1.0, 1.0, True), (4, -2.0, 1.0, True), np.exp,
                        "it was made with x_min=-1.0, this object has x_min=-2.0"),
    "chebyshev x_min sign of zero": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), (4, -0.0, 1.0, True), np.exp,
                                     "it was made with x_min=0.0, this object has x_min=-0.0"),
    "chebyshev x_max": ("ChebyshevInterpolator", (6, 0.0, 1.0, False), (6, 0.0, 1e300, False), np.sin,
                        "it was made with x_max=1.0, this object has x_max=1e+300"),
    "chebyshev method": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), (4, 0.0, 1.0, False), np.exp,
                         "it was made with use_clenshaw=True, this object has use_clenshaw=False"),
    "chebyshev method and interval": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), (4, 0.0, 2.0, False), np.exp,
                                      "it was made with x_max=1.0, this object has x_max=2.0"),
    "chebyshev method switched to match": ("ChebyshevInterpolator", (7, -3.0, 0.5, True), (7, -3.0, 0.5, False),
                                           (np.cos, switched), None),
    "chebyshev method switched away": ("ChebyshevInterpolator", (7, -3.0, 0.5, True), (7, -3.0, 0.5, True),
                                       (np.cos, switched),
                                       "it was made with use_clenshaw=False, this object has use_clenshaw=True"),
    "least squares degree": ("LeastSquaresInterpolator", (1,), (2,), ([0.0, 1.0, 2.0, 4.0], [1.0, 3.0, 5.0, 4.0]),
                             "it was made with degree=1, this object has degree=2"),
    "least squares degree 0": ("LeastSquaresInterpolator", (0,), (7,), ([0.0, 1.0], [1.0, 2.0]),
                               "it was made with degree=0, this object has degree=7"),
    "least squares same degree": ("LeastSquaresInterpolator", (3,), (3,), (UNEVEN, np.sin(UNEVEN).tolist()), None),
}
PARAMETER_CASES = {name: case for name, case in PARAMETER_CASES.items() if hasattr(pelumbra, case[0])}


def fit_other_data(interp):
    if isinstance(interp, pelumbra.ChebyshevInterpolator):
        interp.fit_function(lambda t: t * t - 0.5)
    else:
        x = np.linspace(-1.0, 4.0, 9).tolist()
        interp.fit(x, np.cos(x).tolist())


def fitted_with(cls, arguments, data):
    interp = getattr(pelumbra, cls)(*arguments)
    if cls == "ChebyshevInterpolator":
        func, *after = data if isinstance(data, tuple) else (data,)
        interp.fit_function(func)
        for step in after:
            step(interp)
    else:
        interp.fit(*data)
    return interp


@pytest.mark.parametrize("target_fitted", [False, True], ids=["blank target", "fitted target"])
@pytest.mark.parametrize("case", list(PARAMETER_CASES))
def test_state_of_other_parameters_is_refused_and_changes_nothing(case, target_fitted):
    cls, source_args, target_args, data, message = PARAMETER_CASES[case]
    source = fitted_with(cls, source_args, data)
    target = getattr(pelumbra, cls)(*target_args)
    if target_fitted:
        fit_other_data(target)
    before = target.__reduce__()
    before_answers = evaluations(target) if target_fitted else repr(target)
    state = source.__reduce__()[2]
    if message is None:
        target.__setstate__(state)
        assert evaluations(target) == evaluations(source)
        assert target.__reduce__()[1:] == source.__reduce__()[1:]
        return
    with pytest.raises(ValueError) as raised:
        target.__setstate__(state)
    assert type(raised.value) is ValueError
    assert str(raised.value) == f"invalid {cls} state: {message}"
    assert target.__reduce__() == before
    assert (evaluations(target) if target_fitted else repr(target)) == before_answers
    # Its own pickle is made with the source's parameters, so it always restores.
    assert evaluations(pickle.loads(pickle.dumps(source))) == evaluations(source)


class LoudStr(str):
    def __repr__(self):
        raise AssertionError("a state's repr ran Python code")

    def __eq__(self, other):
        raise AssertionError("a state's comparison ran Python code")

    __hash__ = str.__hash__


class LoudFloat(float):
    def __repr__(self):
        raise AssertionError("a state's repr ran Python code")


def rbf_state(*parameters):
    source = rbf("linear", 1.0, [0.0, 2.0], [1.0, 5.0])
    return ("RBFInterpolator", 2) + parameters + source.__reduce__()[2][4:]


def cheb_state(*parameters):
    source = chebyshev(4, 0.0, 1.0, True, np.exp)
    return ("ChebyshevInterpolator", 2) + parameters + source.__reduce__()[2][6:]


# (class, target's constructor arguments, hostile state, exception, exact message after the prefix)
PARAMETER_HOSTILE = {
    "kernel not str": ("RBFInterpolator", ("linear", 1.0), lambda: rbf_state(b"linear", 1.0), TypeError,
                       "item 2 must be str, not 'bytes'"),
    "kernel in another spelling": ("RBFInterpolator", ("linear", 1.0), lambda: rbf_state("Linear", 1.0),
                                   ValueError, "it was made with kernel='Linear', this object has kernel='linear'"),
    "kernel a lone surrogate": ("RBFInterpolator", ("linear", 1.0), lambda: rbf_state("\udc80", 1.0), ValueError,
                                "it was made with kernel='\\udc80', this object has kernel='linear'"),
    "kernel a str subclass": ("RBFInterpolator", ("linear", 1.0), lambda: rbf_state(LoudStr("gaussian"), 1.0),
                              ValueError, "it was made with kernel='gaussian', this object has kernel='linear'"),
    "epsilon int": ("RBFInterpolator", ("linear", 1.0), lambda: rbf_state("linear", 1), TypeError,
                    "item 3 must be float, not 'int'"),
    "epsilon a float subclass": ("RBFInterpolator", ("linear", 1.0), lambda: rbf_state("linear", LoudFloat(2.0)),
                                 ValueError, "it was made with epsilon=2.0, this object has epsilon=1.0"),
    "epsilon nan": ("RBFInterpolator", ("linear", 1.0), lambda: rbf_state("linear", NAN), ValueError,
                    "it was made with epsilon=nan, this object has epsilon=1.0"),
    "node count bool": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), lambda: cheb_state(True, 0.0, 1.0, True),
                        TypeError, "item 2 must be int, not 'bool'"),
    "node count float": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), lambda: cheb_state(4.0, 0.0, 1.0, True),
                         TypeError, "item 2 must be int, not 'float'"),
    "node count negative": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), lambda: cheb_state(-4, 0.0, 1.0, True),
                            ValueError, "it was made with n_points=-4, this object has n_points=4"),
    "node count beyond 64 bits": ("ChebyshevInterpolator", (4, 0.0, 1.0, True),
                                  lambda: cheb_state(2**64 + 4, 0.0, 1.0, True), ValueError,
                                  "it was made with n_points=18446744073709551620, this object has n_points=4"),
    "method int": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), lambda: cheb_state(4, 0.0, 1.0, 1), TypeError,
                   "item 5 must be bool, not 'int'"),
    "interval ints": ("ChebyshevInterpolator", (4, 0.0, 1.0, True), lambda: cheb_state(4, 0, 1, True), TypeError,
                      "item 3 must be float, not 'int'"),
    "degree negative": ("LeastSquaresInterpolator", (1,),
                        lambda: ("LeastSquaresInterpolator", 2, -1, f64(0, 1), f64(1, 2), f64(1, 1)), ValueError,
                        "it was made with degree=-1, this object has degree=1"),
    "degree an int subclass": ("LeastSquaresInterpolator", (1,),
                               lambda: ("LeastSquaresInterpolator", 2, np.int64(1), f64(0, 1), f64(1, 2), f64(1, 1)),
                               TypeError, "item 2 must be int, not 'int64'"),
}
PARAMETER_HOSTILE = {name: case for name, case in PARAMETER_HOSTILE.items() if hasattr(pelumbra, case[0])}


@pytest.mark.parametrize("case", list(PARAMETER_HOSTILE))
def test_hostile_parameters_are_refused_without_running_python_code(case):
    cls, arguments, make_state, exception, message = PARAMETER_HOSTILE[case]
    target = getattr(pelumbra, cls)(*arguments)
    with pytest.raises(exception) as raised:
        target.__setstate__(make_state())
    assert type(raised.value) is exception
    assert str(raised.value) == f"invalid {cls} state: {message}"
    assert target.__reduce__()[2] is None
    assert repr(target) == repr(getattr(pelumbra, cls)(*arguments))


class Crafted:
    """Pickles as whatever __reduce__ tuple it is given."""

    def __init__(self, reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


# Coefficients in x that left the range of doubles are what the current format carries instead.
EARLIER_CASES = [case for case in CASES if not case.startswith("newton scaled")]


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("format", [1, 2])
@pytest.mark.parametrize("case", EARLIER_CASES)
def test_states_of_earlier_formats_are_still_read(case, format, protocol):
    """The earlier layouts, (class, 1, field...) and (class, 2, parameter..., field...) with
    the fields as they were then: their pickles carry the constructor arguments, so they come
    back exactly as before, and __setstate__ takes them on a matching object."""
    cls, make = CASES[case]
    source = make()
    reference, arguments, state = source.__reduce__()
    earlier = (cls, format) + (arguments if format == 2 else ()) + earlier_fields(source, state)
    clone = pickle.loads(pickle.dumps(Crafted((reference, arguments, earlier)), protocol))
    assert type(clone) is type(source)
    assert evaluations(clone) == evaluations(source)
    assert clone.__reduce__() == source.__reduce__()
    target = reference(*arguments)
    target.__setstate__(earlier)
    assert evaluations(target) == evaluations(source)


# ---- borrows ----------------------------------------------------------------------------------

@pytest.mark.skipif(not hasattr(pelumbra, "LeastSquaresInterpolator"), reason="no least squares")
@pytest.mark.parametrize("with_degree", [True, False], ids=["format 2", "format 1"])
@pytest.mark.parametrize("degree", [2**64 - 1, 2**63, 2**32])
def test_least_squares_state_for_a_huge_degree_is_refused(degree, with_degree):
    """degree + 1 coefficients cannot be counted in a size_t for the largest degree."""
    interp = pelumbra.LeastSquaresInterpolator(degree)
    header = ("LeastSquaresInterpolator", 2, degree) if with_degree else ("LeastSquaresInterpolator", 1)
    state = header + (f64(0.0), f64(1.0), b"")
    with pytest.raises(ValueError, match=f"^invalid LeastSquaresInterpolator state: Need at least {degree + 1} "):
        interp.__setstate__(state)
    with pytest.raises(ValueError, match="not fitted"):
        interp(0.5)
    clone = pickle.loads(pickle.dumps(interp))
    assert clone.get_degree() == degree


def test_setstate_takes_the_exclusive_borrow():
    interp = pelumbra.ChebyshevInterpolator(3, 0.0, 1.0)
    donor = pelumbra.ChebyshevInterpolator(3, 0.0, 1.0)
    donor.fit([1.0, 2.0, 3.0])
    state = donor.__reduce__()[2]
    seen = []

    def func(x):
        for attempt in (lambda: interp.__setstate__(state), interp.__reduce__, lambda: copy.copy(interp)):
            try:
                attempt()
            except RuntimeError as error:
                seen.append(str(error))
        return x

    interp.fit_function(func)
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"] * 3


def test_setstate_during_a_call_is_already_borrowed():
    interp = linear([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])
    state = linear([0.0, 5.0], [1.0, 1.0]).__reduce__()[2]
    seen = []

    class Hook:
        def __float__(self):
            try:
                interp.__setstate__(state)
            except RuntimeError as error:
                seen.append(str(error))
            # A reading call may nest in a reading call.
            seen.append(interp.__reduce__()[2][0])
            return 0.5

    assert interp(Hook()) == 0.5
    assert seen == ["Already borrowed", "LinearInterpolator"]
