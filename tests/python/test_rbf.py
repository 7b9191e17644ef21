"""RBFInterpolator: values against scipy.interpolate.RBFInterpolator, kernel names,
messages, representation, the C family through ctypes, and leaks."""
import ctypes
import gc
import math
import random
import sys
import time
import unicodedata
import warnings

import mpmath
import numpy as np
import pytest
from scipy.interpolate import RBFInterpolator as ScipyRBF

import pelumbra

R = pelumbra.RBFInterpolator
NOT_FITTED = "Interpolator not fitted. Call fit(x, y) first."
AVAILABLE = "Available: gaussian, multiquadric, inverse_multiquadric, thin_plate_spline, linear"
KERNELS = ["gaussian", "multiquadric", "inverse_multiquadric", "thin_plate_spline", "linear"]
# Unicode White_Space: what kernel names are trimmed of (str.strip also strips U+001C..U+001F).
WHITE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                0x2028, 0x2029, 0x202F, 0x205F, 0x3000]))


def unknown(shown):
    return f"Unknown kernel type '{shown}'. {AVAILABLE}"


def fitted(kernel="gaussian", epsilon=1.0, x=(0.0, 1.0, 2.0), y=(1.0, 3.0, 2.0)):
    interp = R(kernel, epsilon)
    interp.fit(list(x), list(y))
    return interp


def scipy_model(x, y, kernel, epsilon):
    with warnings.catch_warnings():
        # SciPy warns that degree -1 is below what linear and thin-plate kernels want.
        warnings.simplefilter("ignore")
        return ScipyRBF(x[:, None], y, kernel=kernel, epsilon=epsilon, degree=-1)


# ---- values ------------------------------------------------------------------------------

@pytest.mark.parametrize("kernel, epsilon", [
    ("gaussian", 1.3), ("multiquadric", 0.8), ("inverse_multiquadric", 1.1),
    ("thin_plate_spline", 1.0), ("linear", 1.0),
])
@pytest.mark.parametrize("order", ["sorted", "unsorted"])
def test_values_and_weights_agree_with_scipy(kernel, epsilon, order):
    rng = np.random.default_rng(3)
    x = np.arange(40) * 0.7 + rng.uniform(-0.2, 0.2, 40) + 0.3
    if order == "unsorted":
        x = rng.permutation(x)
    y = np.sin(x) + 0.05 * x
    ours = fitted(kernel, epsilon, x, y)
    peer = scipy_model(x, y, kernel, epsilon)
    q = rng.uniform(-2.0, 32.0, 1001)
    scale = np.max(np.abs(y))
    expected = peer(q[:, None])
    np.testing.assert_allclose(ours(q), expected, rtol=0, atol=1e-8 * scale)
    np.testing.assert_allclose(ours(q.tolist()), expected, rtol=0, atol=1e-8 * scale)
    np.testing.assert_allclose([ours(v) for v in q[:50]], expected[:50], rtol=0, atol=1e-8 * scale)
    # SciPy's linear kernel is -r and its multiquadric -sqrt(1 + (eps r)^2): same values,
    # weights of opposite sign.
    sign = -1.0 if kernel in ("linear", "multiquadric") else 1.0
    coefficients = getattr(peer, "_coeffs", None)
    if coefficients is not None:
        w = np.asarray(ours.get_weights())
        np.testing.assert_allclose(w, sign * coefficients[:, 0], rtol=1e-6, atol=1e-9 * np.max(np.abs(w)))
    # The data points are reproduced.
    np.testing.assert_allclose(ours(x), y, rtol=0, atol=1e-9 * scale)


@pytest.mark.parametrize("grid", ["uniform", "jittered"])
def test_gaussian_batch_near_single_evaluation(grid):
    rng = np.random.default_rng(8)
    x = np.arange(500) * 0.25 - 10.0
    if grid == "jittered":
        x = x + rng.uniform(-0.05, 0.05, x.size)
    y = np.cos(x) * 2.0
    interp = fitted("gaussian", 2.0, x, y)
    q = np.concatenate([rng.uniform(-15.0, 120.0, 2003), x, [np.nan, np.inf, -np.inf, -1e300, 1e300]])
    batch = interp(q)
    single = np.array([interp(float(v)) for v in q])
    assert np.isnan(batch[-5]) and np.isnan(single[-5])
    np.testing.assert_allclose(batch[:-5], single[:-5], rtol=0, atol=1e-9)
    np.testing.assert_array_equal(batch[-4:], single[-4:])
    np.testing.assert_allclose(batch[: q.size - 5], scipy_model(x, y, "gaussian", 2.0)(q[:-5, None]),
                               rtol=0, atol=1e-8)


def test_gaussian_grid_on_four_points_matches_single_evaluation():
    interp = fitted("gaussian", 1.0, [0.0, 1.0, 2.0, 3.0], [1.0, 3.0, 2.0, 0.5])
    q = np.array([-2.0, -0.5, 0.0, 0.5, 1.5, 2.25, 3.0, 3.5, 7.0, np.nan])
    out = interp(q)
    for v, got in zip(q[:-1], out[:-1]):
        assert got == pytest.approx(interp(float(v)), abs=1e-13)
    assert math.isnan(out[-1])


def grid_value(x, w, epsilon, q):
    n = len(x)
    h = x[1] - x[0]
    e2 = epsilon * epsilon
    t = (h * e2) * h
    big_q = math.exp(-2.0 * t)
    a = (e2 + e2) * h
    position = (q - x[0]) * (1.0 / h)
    k = math.floor(abs(position))
    k = (k + 1 if abs(position) - k >= 0.5 else k) * (1 if position >= 0 else -1)  # halves away from 0
    j = 0 if k <= 0 else (n - 1 if k >= n - 1 else int(k))
    d = q - x[j]
    g = math.exp((-d) * (e2 * d))
    s = w[j] * g
    if j + 1 < n:
        r = math.exp(a * d - t)
        big_g = r * g
        s = s + w[j + 1] * big_g
        for m in range(j + 2, n):
            r = r * big_q
            big_g = big_g * r
            s = s + w[m] * big_g
    if j > 0:
        left = math.exp((-a) * d - t)
        big_g = g
        for m in range(j - 1, -1, -1):
            big_g = big_g * left
            left = left * big_q
            s = s + w[m] * big_g
    return s


# Knots that pass the uniform test: those exactly on their grid take the grid recurrence
# (whose bits are checked here against the recurrence written out), the others the block
# path, whose terms use the stored knots, within rounding of single evaluation.
@pytest.mark.parametrize("name, x, epsilon, on_grid", [
    ("every other knot 4e-11 off", [k + 4e-11 * (k % 2) for k in range(100)], 0.5, False),
    ("decimal spacing", [3.0 + i * 0.1 for i in range(300)], 5.0, False),
    ("linspace", list(np.linspace(0.0, 1.0, 101)), 60.0, False),
    ("integers", [float(k) for k in range(100)], 0.5, True),
    ("far from the origin", [1e6 + k for k in range(100)], 0.7, True),
    ("quarter spacing", [-10.0 + 0.25 * k for k in range(120)], 2.0, True),
])
def test_gaussian_batches_on_nearly_uniform_knots(name, x, epsilon, on_grid):
    y = [math.sin(0.3 * (v - x[0]) / (x[1] - x[0])) for v in x]
    interp = fitted("gaussian", epsilon, x, y)
    rng = np.random.default_rng(len(x))
    h = x[1] - x[0]
    q = np.concatenate([rng.uniform(x[0] - 3 * h, x[-1] + 3 * h, 1999), x])
    batch = interp(q)
    as_list = interp(q.tolist())
    single = np.array([interp(float(v)) for v in q])
    assert np.max(np.abs(batch - single)) <= 1e-13, name
    assert [struct_bits(v) for v in as_list] == [struct_bits(v) for v in batch]
    if on_grid:
        w = interp.get_weights()
        expected = [grid_value(x, w, epsilon, float(v)) for v in q[:300]]
        assert [struct_bits(v) for v in batch[:300]] == [struct_bits(v) for v in expected], name


def struct_bits(value):
    return np.float64(value).view(np.uint64).item()


# Where epsilon squared (or the grid's constants) overflow, every kernel is 0 off its node and
# 1 at it, as on the fit's diagonal: the interpolant is y at the knots and 0 elsewhere, and
# every batch gives single evaluation's bits.
@pytest.mark.parametrize("epsilon", [1e154, 1.35e154, 1e200, math.inf])
@pytest.mark.parametrize("x", [[0.0, 1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 2.5, 4.0, 7.0]], ids=["uniform", "uneven"])
def test_gaussian_with_huge_epsilon(epsilon, x):
    y = [1.5, -2.0, 3.0, 4.25, -0.5]
    interp = fitted("gaussian", epsilon, x, y)
    assert interp.get_weights() == y
    queries = [v + off for v in x for off in (0.0, 0.5)] + [-1.0, 1e300, math.inf, -math.inf, math.nan]
    single = [interp(v) for v in queries]
    assert single[0:10:2] == y
    assert all(struct_bits(v) == 0 for v in single[1:10:2] + single[10:14])
    for size in (1, 3, 4, 5, 8, len(queries), 20 * len(queries)):
        qs = (queries * 20)[:size]
        expected = [struct_bits(v) for v in (single * 20)[:size]]
        assert [struct_bits(v) for v in interp(np.array(qs))] == expected
        assert [struct_bits(v) for v in interp(qs)] == expected


def test_linear_examples():
    interp = fitted("linear", 1.0, [0.0, 2.0], [1.0, 5.0])
    assert interp.get_weights() == [2.5, 0.5]
    assert interp(1.0) == 3.0
    assert repr(interp) == "RBFInterpolator(kernel='linear', epsilon=1.00, fitted with 2 points)"
    three = fitted("linear", 1.0, [0.0, 1.0, 2.0], [1.0, 3.0, 2.0])
    assert three.get_weights() == [1.75, -1.5, 1.25]
    assert three(3.0) == 3.5
    assert three([3.0, 0.0]) == [3.5, 1.0]


def test_one_gaussian_point():
    interp = fitted("gaussian", 2.0, [1.0], [3.0])
    assert interp.get_weights() == [3.0]
    assert interp(1.5) == 3.0 * math.exp(-1.0)


# ---- construction and kernel names --------------------------------------------------------

@pytest.mark.parametrize("given, shown", [
    ("gaussian", "gaussian"), ("Gaussian", "gaussian"), ("  LINEAR  ", "linear"),
    (" Thin Plate Spline ", "thin_plate_spline"), ("Inverse Multiquadric", "inverse_multiquadric"),
    ("inverse_multiquadric", "inverse_multiquadric"), ("MULTIQUADRIC", "multiquadric"),
    ("\u3000gaussian\u00a0\n", "gaussian"), ("thin_plate_spline", "thin_plate_spline"),
])
def test_accepted_names_show_the_canonical_name(given, shown):
    assert repr(R(given)) == f"RBFInterpolator(kernel='{shown}', epsilon=1.00, not fitted)"


@pytest.mark.parametrize("given, shown", [
    ("cubic", "cubic"), (" Cubic ", "cubic"), ("thin-plate", "thin-plate"), ("", ""),
    ("\x1cgaussian", "\x1cgaussian"), ("\u0130", "i\u0307"), ("O\u0394\u039f\u03a3", "o\u03b4\u03bf\u03c2"),
    ("gauss\x00ian", "gauss\x00ian"),
])
def test_unknown_names_are_quoted_trimmed_and_lower_cased(given, shown):
    with pytest.raises(ValueError) as caught:
        R(given)
    assert str(caught.value) == unknown(shown)


def python_lower_of_name(text):
    return text.strip(WHITE_SPACE).lower()


def check_lowering(text):
    with pytest.raises(ValueError) as caught:
        R(text)
    assert str(caught.value) == unknown(python_lower_of_name(text)), [hex(ord(c)) for c in text]


def test_lower_casing_matches_python_for_every_code_point():
    # The tables follow Unicode 14.0; on another version compare the long-stable range only.
    top = 0x110000 if unicodedata.unidata_version == "14.0.0" else 0x2000
    points = [c for c in range(top) if not 0xD800 <= c <= 0xDFFF]
    for start in range(0, len(points), 4096):
        check_lowering("".join(map(chr, points[start:start + 4096])))


def test_final_sigma_contexts_match_python():
    # Cased letters, case-ignorable marks and punctuation, uncased characters and sigmas.
    pool = "A\u03a3\u03a3\u03a3b\u00c9\u0345'.:\u00ad\u0300\u02b0\u1d2c1 -_\u2160\u24b6\u0130\U00010400"
    rng = random.Random(5)
    for _ in range(3000):
        check_lowering("".join(rng.choice(pool) for _ in range(rng.randint(1, 8))))


def test_constructor_checks_in_order():
    with pytest.raises(TypeError) as caught:
        R(5)
    assert str(caught.value) == "argument 'kernel': 'int' object cannot be cast as 'str'"
    with pytest.raises(TypeError) as caught:
        R(5, "x")
    assert str(caught.value).startswith("argument 'kernel': ")
    with pytest.raises(TypeError) as caught:
        R("gaussian", "x")
    assert str(caught.value) == "argument 'epsilon': must be real number, not str"
    with pytest.raises(TypeError) as caught:
        R("cubic", "x")
    assert str(caught.value).startswith("argument 'epsilon': ")
    # A bad name and a bad epsilon: the name is reported.
    with pytest.raises(ValueError) as caught:
        R("cubic", -1.0)
    assert str(caught.value) == unknown("cubic")
    for epsilon in (0, 0.0, -0.0, -1.0, -math.inf, math.nan, -math.nan, np.float64("nan")):
        with pytest.raises(ValueError) as caught:
            R("gaussian", epsilon)
        assert str(caught.value) == "epsilon must be positive"
    with pytest.raises(UnicodeEncodeError):
        R("gauss\ud800")
    with pytest.raises(TypeError) as caught:
        R("gaussian", 1.0, 3)
    assert str(caught.value) == "RBFInterpolator.__new__() takes from 0 to 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as caught:
        R(kernel="gaussian", shape=1.0)
    assert str(caught.value) == "RBFInterpolator.__new__() got an unexpected keyword argument 'shape'"


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "RBFInterpolator(kernel='gaussian', epsilon=1.00, not fitted)"),
    (("linear", 2), {}, "RBFInterpolator(kernel='linear', epsilon=2.00, not fitted)"),
    ((), {"epsilon": 0.125}, "RBFInterpolator(kernel='gaussian', epsilon=0.12, not fitted)"),
    ((), {"epsilon": math.inf, "kernel": "thin plate spline"},
     "RBFInterpolator(kernel='thin_plate_spline', epsilon=inf, not fitted)"),
    ((" multiquadric",), {"epsilon": np.float64(1e-3)},
     "RBFInterpolator(kernel='multiquadric', epsilon=0.00, not fitted)"),
])
def test_repr(args, kwargs, text):
    assert repr(R(*args, **kwargs)) == text


def test_class_surface_and_texts():
    assert [a for a in dir(R) if not a.startswith("__")] == ["derivative", "fit", "get_weights", "integrate"]
    assert R.derivative.__text_signature__ == "($self, x, order=1)"
    assert R.integrate.__text_signature__ == "($self, a, b)"
    assert R.__doc__ == "A thin Python layer around the shared RBF core implementation."
    assert R.__text_signature__ == '(kernel="gaussian", epsilon=1.0)'
    assert R.fit.__doc__ is None and R.fit.__text_signature__ == "($self, x, y)"
    assert R.get_weights.__doc__ is None and R.get_weights.__text_signature__ == "($self)"
    assert R.__module__ == "builtins" and R.__qualname__ == "RBFInterpolator"
    names = [n for n in dir(pelumbra) if n.endswith("Interpolator")]
    assert "RBFInterpolator" in names


# ---- fit, evaluation and failures -------------------------------------------------------------

def test_unfitted_instance_raises_not_fitted():
    interp = R()
    for call in (lambda: interp(0.5), lambda: interp([0.5]), lambda: interp(np.array([0.5, 1.0])),
                 interp.get_weights):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == NOT_FITTED
    # Empty input needs no fit from the protocol's point of view, but the core asks for one.
    with pytest.raises(ValueError):
        interp([])


@pytest.mark.parametrize("kernel, x, y, message", [
    ("gaussian", [1.0, 2.0, 3.0], [1.0, 2.0], "x and y must have the same length (3 vs 2)"),
    ("gaussian", [], [], "x and y cannot be empty"),
    ("gaussian", [1.0, 0.0, 1.0], [1.0, 2.0, 3.0], "x values must be distinct"),
    ("gaussian", [0.0, -0.0], [1.0, 2.0], "x values must be distinct"),
    ("gaussian", [1.0, math.nan, 1.0], [1.0, 2.0, 3.0], "x values must be distinct"),
    ("thin_plate_spline", [0.0, 1.0, 2.0], [1.0, 2.0, 3.0], "Singular matrix near pivot 1"),
    ("thin_plate_spline", [0.0, 1.0], [1.0, 2.0], "Singular matrix near pivot 0"),
    ("linear", [1.0], [2.0], "Singular matrix near pivot 0"),
])
def test_failed_fit_reports_and_keeps_the_previous_fit(kernel, x, y, message):
    interp = fitted(kernel, 1.0, [0.0, 2.0, 5.0], [1.0, -1.0, 4.0])
    weights = interp.get_weights()
    value = interp(0.3)
    with pytest.raises(ValueError) as caught:
        interp.fit(x, y)
    assert str(caught.value) == message
    assert interp.get_weights() == weights
    assert interp(0.3) == value
    assert repr(interp).endswith("fitted with 3 points)")


def test_fit_conversion_errors_leave_the_instance():
    interp = fitted()
    weights = interp.get_weights()
    with pytest.raises(TypeError) as caught:
        interp.fit("abc", [1.0])
    assert str(caught.value).startswith("argument 'x': ")
    with pytest.raises(TypeError) as caught:
        interp.fit([1.0, 2.0], 3)
    assert str(caught.value) == "argument 'y': 'int' object cannot be cast as 'Sequence'"
    with pytest.raises(TypeError) as caught:
        interp.fit([1.0])
    assert str(caught.value) == "RBFInterpolator.fit() missing 1 required positional argument: 'y'"
    with pytest.raises(TypeError):
        interp.get_weights(1)
    assert interp.get_weights() == weights


def test_evaluation_protocol():
    interp = fitted("multiquadric", 0.5)
    assert isinstance(interp(1), float)
    assert isinstance(interp(np.float64(0.5)), float)
    assert isinstance(interp((0.5, 1.5)), list)
    assert interp(x=0.5) == interp(0.5)
    out = interp(np.array([0.5, 1.5]))
    assert isinstance(out, np.ndarray) and out.dtype == np.float64
    assert interp(np.array([0, 1])) == [interp(0.0), interp(1.0)]
    assert interp(np.array([], dtype=float)).shape == (0,)
    with pytest.raises(TypeError) as caught:
        interp(np.arange(10.0)[::2])
    assert str(caught.value) == "The given array is not contiguous"
    with pytest.raises(ValueError) as caught:
        interp("abc")
    assert str(caught.value) == "Input must be a float, list of floats, or NumPy array"


def test_a_system_too_large_for_memory_fails_at_once():
    interp = fitted()
    x = np.arange(1_000_000, dtype=float)
    start = time.perf_counter()
    with pytest.raises(ValueError) as caught:
        interp.fit(x, np.zeros_like(x))
    assert time.perf_counter() - start < 30.0
    assert str(caught.value) == "Too many points for the dense kernel matrix: 1000000"
    assert len(interp.get_weights()) == 3


# ---- the C family through the extension's own shared object --------------------------------

def test_c_family_matches_the_class():
    lib = ctypes.CDLL(pelumbra.__file__)
    doubles = ctypes.POINTER(ctypes.c_double)
    lib.pelumbra_rbf_create.restype = ctypes.c_void_p
    lib.pelumbra_rbf_create.argtypes = [ctypes.c_uint32, ctypes.c_double]
    lib.pelumbra_rbf_destroy.argtypes = [ctypes.c_void_p]
    lib.pelumbra_rbf_fit.argtypes = [ctypes.c_void_p, doubles, ctypes.c_size_t, doubles, ctypes.c_size_t]
    lib.pelumbra_rbf_eval_many.argtypes = [ctypes.c_void_p, doubles, ctypes.c_size_t, doubles]
    lib.pelumbra_rbf_count.restype = ctypes.c_size_t
    lib.pelumbra_rbf_count.argtypes = [ctypes.c_void_p]
    lib.pelumbra_rbf_weights.argtypes = [ctypes.c_void_p, doubles, ctypes.c_size_t]
    lib.pelumbra_last_error.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

    def last_error():
        buffer = ctypes.create_string_buffer(lib.pelumbra_last_error(None, 0))
        lib.pelumbra_last_error(buffer, len(buffer))
        return buffer.value.decode()

    assert lib.pelumbra_rbf_create(5, 1.0) is None
    assert last_error() == "Unknown kernel id"
    for kernel_id, name in enumerate(KERNELS):
        handle = lib.pelumbra_rbf_create(kernel_id, 0.7)
        assert handle
        try:
            x = (ctypes.c_double * 4)(0.0, 1.5, 2.0, 4.0)
            y = (ctypes.c_double * 4)(1.0, -1.0, 2.0, 0.5)
            assert lib.pelumbra_rbf_fit(handle, x, 4, y, 4) == 0, last_error()
            assert lib.pelumbra_rbf_count(handle) == 4
            weights = (ctypes.c_double * 4)()
            assert lib.pelumbra_rbf_weights(handle, weights, 4) == 0
            q = (ctypes.c_double * 3)(-1.0, 0.7, 3.3)
            out = (ctypes.c_double * 3)()
            assert lib.pelumbra_rbf_eval_many(handle, q, 3, out) == 0
            interp = fitted(name, 0.7, list(x), list(y))
            assert list(weights) == interp.get_weights()
            assert list(out) == interp([-1.0, 0.7, 3.3])
        finally:
            lib.pelumbra_rbf_destroy(handle)


# ---- leaks -----------------------------------------------------------------------------------

SHARED = fitted("gaussian", 1.0, np.arange(20.0), np.sin(np.arange(20.0)))
JITTERED = fitted("gaussian", 1.0, np.arange(20.0) + 0.1 * np.sin(np.arange(20.0)), np.arange(20.0))
QUERIES = np.linspace(-1.0, 21.0, 64)


def expect(exception, call):
    def run():
        try:
            call()
        except exception:
            return
        raise AssertionError("no exception")

    return run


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


PATHS = {
    "new": lambda: R(),
    "new with arguments": lambda: R(kernel=" Thin Plate Spline ", epsilon=2),
    "fit": lambda: fitted("multiquadric", 0.5, [2.0, 0.0, 1.0], [4.0, 0.0, 1.0]),
    "fit numpy": lambda: fitted("linear", 1.0, np.arange(5.0), np.arange(5)),
    "call float": lambda: SHARED(0.5),
    "call list": lambda: SHARED([0.5, 1.5, 3.0]),
    "call grid array": lambda: SHARED(QUERIES),
    "call block array": lambda: JITTERED(QUERIES),
    "get_weights": lambda: SHARED.get_weights(),
    "repr": lambda: repr(SHARED),
    "reentrant call": reentrant,
    "unknown kernel": expect(ValueError, lambda: R("cubic")),
    "bad epsilon": expect(ValueError, lambda: R("gaussian", -1.0)),
    "kernel not str": expect(TypeError, lambda: R(5)),
    "surrogate kernel": expect(UnicodeEncodeError, lambda: R("\ud800")),
    "epsilon not float": expect(TypeError, lambda: R("gaussian", "x")),
    "core error on fit": expect(ValueError, lambda: R().fit([1.0, 1.0], [0.0, 1.0])),
    "singular fit": expect(ValueError, lambda: R("linear").fit([1.0], [0.0])),
    "conversion error on fit": expect(TypeError, lambda: R().fit([0.0, "a"], [0.0, 1.0])),
    "not fitted call": expect(ValueError, lambda: R()(QUERIES)),
    "not fitted weights": expect(ValueError, lambda: R().get_weights()),
}


@pytest.mark.parametrize("path", list(PATHS))
def test_path_leaves_no_allocation_behind(path):
    action = PATHS[path]
    for _ in range(200):
        action()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        action()
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown < 30, f"{grown} blocks kept after 2000 runs"


# ---- derivatives and integrals -----------------------------------------------------------

CALCULUS_X = [0.0, 1.3, 2.1, 3.7, 4.4, 5.9, 7.2]
CALCULUS_Y = [math.sin(0.7 * v) + 0.1 * v for v in CALCULUS_X]


def mp_kernel(kernel, epsilon):
    e = mpmath.mpf(epsilon)
    return {
        "gaussian": lambda d: mpmath.exp(-(e * d) ** 2),
        "multiquadric": lambda d: mpmath.sqrt((e * d) ** 2 + 1),
        "inverse_multiquadric": lambda d: 1 / mpmath.sqrt((e * d) ** 2 + 1),
        "thin_plate_spline": lambda d: d * d * mpmath.log(abs(d)) if d != 0 else mpmath.mpf(0),
        "linear": lambda d: abs(d),
    }[kernel]


def mp_terms(interp, kernel, epsilon):
    """The model's terms w_i phi(|x - x_i|) from our own weights, in mpmath."""
    phi = mp_kernel(kernel, epsilon)
    return [(lambda q, xi=xi, wi=wi: mpmath.mpf(wi) * phi(q - mpmath.mpf(xi)))
            for xi, wi in zip(CALCULUS_X, interp.get_weights())]


@pytest.mark.parametrize("kernel, orders", [
    ("gaussian", [1, 2, 3, 5]), ("multiquadric", [1, 2, 3]), ("inverse_multiquadric", [1, 2, 3]),
    ("thin_plate_spline", [1, 2, 3]), ("linear", [1, 2, 3]),
])
def test_derivatives_match_mpmath_differentiation(kernel, orders):
    interp = fitted(kernel, 0.8, CALCULUS_X, CALCULUS_Y)
    terms = mp_terms(interp, kernel, 0.8)
    queries = [-2.5, 0.4, 1.75, 3.0, 5.1, 6.6, 9.0]
    with mpmath.workdps(40):
        for order in orders:
            got = interp.derivative(queries, order=order)
            for q, value in zip(queries, got):
                parts = [mpmath.diff(t, mpmath.mpf(q), order) for t in terms]
                exact = float(mpmath.fsum(parts))
                # The sum's rounding is relative to its terms, not to a cancelled total.
                scale = float(mpmath.fsum(abs(p) for p in parts))
                assert value == pytest.approx(exact, rel=0, abs=1e-13 * scale + 1e-300), (kernel, order, q)


@pytest.mark.parametrize("kernel", KERNELS)
def test_integrals_match_mpmath_quadrature(kernel):
    interp = fitted(kernel, 0.8, CALCULUS_X, CALCULUS_Y)
    terms = mp_terms(interp, kernel, 0.8)
    with mpmath.workdps(30):
        for a, b in [(0.5, 6.0), (-3.0, 10.0), (2.2, 2.3), (7.0, 12.0)]:
            # Breakpoints at the nodes, where linear and thin-plate terms have kinks.
            points = [a, *[v for v in CALCULUS_X if a < v < b], b]
            exact = float(mpmath.fsum(mpmath.quad(t, points) for t in terms))
            got = interp.integrate(a, b)
            assert got == pytest.approx(exact, rel=1e-12, abs=1e-14), (kernel, a, b)
            assert interp.integrate(b, a) == -got
            assert interp.integrate(a, a) == 0.0


@pytest.mark.parametrize("kernel", KERNELS)
def test_derivative_return_kinds_and_order_zero(kernel):
    interp = fitted(kernel, 0.8, CALCULUS_X, CALCULUS_Y)
    rng = np.random.default_rng(3)
    for size in [0, 1, 3, 7, 33, 1025]:
        q = rng.uniform(-2.0, 9.0, size)
        for order in range(4):
            array = interp.derivative(q, order=order)
            assert type(array) is np.ndarray and array.dtype == np.float64 and array is not q
            listed = interp.derivative(q.tolist(), order)
            assert type(listed) is list
            singles = [interp.derivative(float(v), order) for v in q]
            assert all(type(v) is float for v in singles)
            # Bit for bit: batch, list and single evaluation.
            assert array.tobytes() == np.array(listed).tobytes() == np.array(singles, dtype=np.float64).tobytes()
        assert interp.derivative(q, 0).tobytes() == interp(q).tobytes()
    assert type(interp.integrate(0, 1)) is float


def test_derivative_corners_at_the_nodes():
    linear = fitted("linear", 1.0, [0.0, 2.0], [1.0, 5.0])
    # The kink's own term counts 0: the mean of its one-sided slopes.
    assert linear.derivative([0.0, 1.0, 2.0]) == [-0.5, 2.0, 2.5]
    assert linear.derivative([0.0, 1.0], order=9) == [0.0, 0.0]
    assert linear.derivative(1.0, order=2**70) == 0.0
    tps = fitted("thin_plate_spline", 1.0, [0.0, 2.0], [1.0, 5.0])
    assert math.isfinite(tps.derivative(0.0))
    assert math.isinf(tps.derivative(0.0, 2))
    assert math.isnan(tps.derivative(0.0, 3))


def test_derivative_and_integrate_errors():
    interp = R("gaussian", 1.0)
    with pytest.raises(ValueError, match=r"^Interpolator not fitted\. Call fit\(x, y\) first\.$"):
        interp.derivative(1.0)
    with pytest.raises(ValueError, match=r"^Interpolator not fitted\. Call fit\(x, y\) first\.$"):
        interp.integrate(0.0, 1.0)
    interp.fit([0.0, 1.0, 2.5], [1.0, 3.0, 2.0])
    with pytest.raises(TypeError, match="^order must be an int, not float$"):
        interp.derivative(1.0, order=1.0)
    with pytest.raises(ValueError, match="non-negative"):
        interp.derivative([1.0], order=-1)
    assert type(interp.derivative(1.0, order=1000)) is float  # served, though it overflows here
    with pytest.raises(ValueError, match="^RBF derivatives of the gaussian kernel are available up to order 1000$"):
        interp.derivative(1.0, order=1001)
    mq = fitted("multiquadric", 1.0)
    with pytest.raises(ValueError, match="^RBF derivatives of order above 3 are available for the gaussian and "
                                         "linear kernels only$"):
        mq.derivative(np.array([1.0]), order=4)
