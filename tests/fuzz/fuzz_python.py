#!/usr/bin/env python3
"""Coverage-guided fuzzing of the Python module with atheris.

Each input drives one instance of one of the nine classes (odd constructor parameters
included) through a short sequence of operations: fits, calls, updates, getters, with
arguments drawn from floats, ints, NumPy scalars, lists, tuples, ranges, array.array,
NumPy arrays of every dtype and layout, custom sequences, and objects whose __float__ or
__iter__ raises, lies, mutates the container being converted, or calls back into the
same instance. After every operation the target checks:

  * only the exception types the classes document escape (ValueError, TypeError,
    OverflowError, MemoryError, RuntimeError for borrow conflicts, and whatever the
    fuzzer's own hooks raise);
  * a call that raised left the instance's results unchanged (repr, getters and the
    values at a set of probe points, compared bit for bit, any NaN equal to any NaN);
  * the reference counts of the arguments are what they were before the call;
  * calls made back into the instance from a hook meet exactly the borrow errors the
    re-entrancy guard promises, and calls on a second instance never do;
  * a float64 array and the same values as a list give the same bits;
  * derivative(x, order) answers in __call__'s kinds, order 0 with __call__'s bits, a batch
    with the bits of its points one at a time; integrate(a, b) is a float, 0 for a == b and
    the negation, bit for bit, of integrate(b, a).

Usage:  python3 tests/fuzz/fuzz_python.py [libFuzzer flags] [corpus dir ...]
e.g.    python3 tests/fuzz/fuzz_python.py -max_total_time=60 /tmp/corpus tests/fuzz/corpus_python
The module `pelumbra` must be importable. Any build works; one compiled by clang with
-fsanitize=fuzzer-no-link also gives the fuzzer the module's own edge coverage. Such a
module needs libFuzzer's symbols before it loads, so preload libFuzzer as a shared object:
  cmake -S . -B build/atheris -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
        -DCMAKE_C_COMPILER=clang-19 -DPELUMBRA_BUILD_PYTHON=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
  cmake --build build/atheris --target pelumbra_python
  clang++-19 -shared -o build/atheris/libfuzzer.so -Wl,--whole-archive \
        "$(clang-19 -print-resource-dir)"/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a \
        -Wl,--no-whole-archive
  LD_PRELOAD=build/atheris/libfuzzer.so PYTHONPATH=build/atheris \
        python3 tests/fuzz/fuzz_python.py -max_total_time=600 corpus/
"""
import array
import copy
import decimal
import fractions
import functools
import gc
import math
import operator
import os
import pickle
import struct
import sys
import warnings

import atheris
import numpy as np


def import_pelumbra():
    try:
        import pelumbra
    except ImportError as error:
        if "__sancov" in str(error) or "__sanitizer_cov" in str(error):
            sys.exit("pelumbra was built with coverage instrumentation and needs libFuzzer loaded "
                     "first: LD_PRELOAD=<libFuzzer built as a shared object>, see the top of this file")
        raise
    return pelumbra


pelumbra = import_pelumbra()

warnings.simplefilter("ignore")
np.seterr(all="ignore")

# Set to print every operation before it runs, to follow a crash or a timeout input.
TRACE = bool(os.environ.get("PELUMBRA_FUZZ_TRACE"))
# Set under AddressSanitizer, whose operator new ends the process where a failed
# allocation would throw: then no input asks for storage that cannot exist.
NO_HUGE = bool(os.environ.get("PELUMBRA_FUZZ_NO_HUGE"))
BORROW_MESSAGES = ("Already borrowed", "Already mutably borrowed")
MAX_POINTS = 96  # O(n^2) fits stay in the millisecond range


# ---- hooks: Python code that runs inside a conversion -------------------------------


class HookError(Exception):
    """Raised by the fuzzer's own objects; must never be mistaken for a library fault."""


class HookTypeError(TypeError):
    """A TypeError subclass: passes through argument naming unchanged."""


class HookInterrupt(BaseException):
    """Not an Exception: a conversion must let it through, never swallow it."""


HOOK_EXCEPTIONS = (HookError, HookTypeError, HookInterrupt)


class Violation(AssertionError):
    pass


def text(error):
    """str(error), also for an exception whose text cannot be made."""
    try:
        return str(error)
    except Exception:  # noqa: BLE001
        return "<unprintable %s>" % type(error).__name__


def outcome_of(call):
    """("ok", value) or (exception type name, message), keeping no exception alive."""
    try:
        return ("ok", call())
    except BaseException as error:  # noqa: B036 - recorded, never swallowed silently
        if isinstance(error, Violation):
            raise
        return (type(error).__name__, text(error))


class Context:
    """What the hooks of one input may reach: the instance under test, a second
    instance of the same class, the containers built for the current operation."""

    def __init__(self):
        self.obj = None
        self.other = None
        self.kind = None
        self.small_fit = None
        self.outer = None  # (instance, "shared" | "exclusive") of the running operation
        self.lists = []
        self.mutates = False
        self.inner = []  # (target is the instance?, inner kind, outcome)
        self.hooks_on = True
        self.state_source = None
        self.state_mismatch = False


CTX = Context()

READ_ACTIONS = ("call", "call_list", "call_array", "repr", "getter", "derivative", "integrate")
WRITE_ACTIONS = ("fit", "update_y", "add_point", "set_method", "fit_function")
OTHER_ACTIONS = ("other_fit", "other_call")
MUTATE_ACTIONS = ("clear", "append", "pop", "shrink", "replace")
ESCAPE_ACTIONS = ("escape_call", "escape_fit")
ACTIONS = READ_ACTIONS + WRITE_ACTIONS + OTHER_ACTIONS + MUTATE_ACTIONS + ESCAPE_ACTIONS + ("gc",)


def inner_call(obj, action):
    """The call an action makes on `obj`; None when the class has no such method."""
    probe = CTX.small_fit
    if action == "call":
        return lambda: obj(0.25)
    if action == "call_list":
        return lambda: obj([0.25, 0.75])
    if action == "call_array":
        return lambda: obj(np.array([0.25, 0.75]))
    if action == "derivative":
        return lambda: obj.derivative(0.25)
    if action == "integrate":
        return lambda: obj.integrate(0.25, 0.75)
    if action == "repr":
        return lambda: repr(obj)
    if action == "getter":
        getter = GETTERS[CTX.kind][0] if GETTERS[CTX.kind] else None
        return (lambda: getattr(obj, getter)()) if getter else (lambda: repr(obj))
    if action == "fit":
        return lambda: obj.fit(*probe)
    if action == "update_y" and hasattr(obj, "update_y"):
        return lambda: obj.update_y(list(probe[-1]))
    if action == "add_point" and hasattr(obj, "add_point"):
        return lambda: obj.add_point(7.5, 1.0)
    if action == "set_method" and hasattr(obj, "set_method"):
        return lambda: obj.set_method(False)
    if action == "fit_function" and hasattr(obj, "fit_function"):
        return lambda: obj.fit_function(lambda t: t * t)
    return None


def run_action(action):
    if not CTX.hooks_on:
        return
    if action in MUTATE_ACTIONS:
        for target in CTX.lists:
            if action == "clear":
                target.clear()
            elif action == "append":
                target.append(0.5)
            elif action == "pop" and target:
                target.pop()
            elif action == "shrink":
                del target[len(target) // 2:]
            elif action == "replace" and target:
                target[0] = "not a number"
        return
    if action == "gc":
        gc.collect()
        return
    if CTX.obj is None:  # a hook in the constructor's arguments: no instance yet
        return
    if action in ESCAPE_ACTIONS:
        # No catching: whatever the inner call raises travels out through the conversion.
        call = inner_call(CTX.obj, "call" if action == "escape_call" else "fit")
        call()
        return
    if action in OTHER_ACTIONS:
        other = CTX.other
        call = inner_call(other, "fit" if action == "other_fit" else "call")
        CTX.inner.append((False, "other", outcome_of(call)))
        return
    call = inner_call(CTX.obj, action)
    if call is None:
        return
    kind = "shared" if action in READ_ACTIONS else "exclusive"
    CTX.inner.append((True, kind, outcome_of(call)))


class Floaty:
    """A number whose __float__ misbehaves in a chosen way, after running an action."""

    def __init__(self, value, mode, action):
        self.value, self.mode, self.action = value, mode, action

    def __float__(self):
        if self.action is not None:
            run_action(self.action)
        mode = self.mode
        if mode == "value":
            return self.value
        if mode == "raise":
            raise HookError("__float__ refused")
        if mode == "raise_type":
            raise HookTypeError("__float__ refused with a TypeError")
        if mode == "raise_unprintable":
            raise TypeError(Unprintable())  # str() of this TypeError raises HookError
        if mode == "interrupt":
            raise HookInterrupt()
        if mode == "memory":
            raise MemoryError()
        if mode == "nonfloat":
            return "not a float"
        if mode == "subclass":
            return FloatSub(self.value)
        return self.value

    def __repr__(self):
        return "Floaty(%r, %r, %r)" % (self.value, self.mode, self.action)


class FloatSub(float):
    pass


class Unprintable:
    def __str__(self):
        raise HookError("no text")


class Indexy:
    """Only __index__: CPython's float conversion takes it as an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Seq:
    """A sequence with chosen lies: its length, its items, its iteration."""

    def __init__(self, values, length_mode, action, fail_at):
        self.values, self.length_mode, self.action, self.fail_at = values, length_mode, action, fail_at

    def __len__(self):
        mode = self.length_mode
        if mode == "huge":
            return 1 << 62
        if mode == "negative":
            return -1
        if mode == "raise":
            raise HookError("__len__ refused")
        if mode == "short":
            return max(0, len(self.values) - 1)
        return len(self.values)

    def __getitem__(self, index):
        if not isinstance(index, int):
            raise TypeError("index must be int")
        if index == self.fail_at:
            raise HookError("__getitem__ refused")
        return self.values[index]

    def __iter__(self):
        if self.action is not None:
            run_action(self.action)
        for i, value in enumerate(self.values):
            if i == self.fail_at:
                raise HookError("iteration refused")
            yield value


class SeqNoIter:
    """Only __len__ and __getitem__: iteration by the old index protocol."""

    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        return self.values[index]


def small_int(value):
    """An int for array.array('i'/'b'), without ever building a million-digit number."""
    if isinstance(value, float) and math.isfinite(value) and abs(value) < 100:
        return int(value)
    return 0


class SubArray(np.ndarray):
    pass


# ---- values drawn from the input ----------------------------------------------------

SPECIAL_FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 1e-300, -1e-300, 5e-324, -5e-324,
    2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
    math.inf, -math.inf, math.nan, -math.nan, 1e16, 1e300, 0.1, 1.0000000000000002,
    0.9999999999999999, 4503599627370496.5, 1e-10,
]
BIG_INTS = [0, 1, -1, 2, 3, 10, 2**53 + 1, 2**63, 2**64, 2**64 - 1, -(2**63), 10**308, 10**309, 10**400, -(10**400)]
NUMPY_SCALARS = [
    np.float64, np.float32, np.float16, np.longdouble, np.int8, np.int16, np.int32, np.int64,
    np.uint8, np.uint64, np.bool_, np.complex128, np.complex64,
]
FLOATY_MODES = ("value", "value", "raise", "raise_type", "raise_unprintable", "interrupt", "memory", "nonfloat",
                "subclass")
DTYPES = [
    "f8", "f8", "f8", "<f8", ">f8", "f4", ">f4", "f2", "g", "i1", "i2", "i4", "i8", ">i8", "u1", "u8",
    "?", "c8", "c16", "O", "U4", "S4", "M8[s]", "m8[s]", "V8",
]
LAYOUTS = [
    "plain", "plain", "plain", "strided", "reversed", "readonly", "unaligned", "zero_stride", "col2d",
    "row2d", "fortran2d", "zerod", "subclass", "masked", "memoryview", "empty2d", "offset_view",
]


class Gen:
    """Draws values from the fuzzer's bytes."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def int(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi)

    def bool(self):
        return self.fdp.ConsumeBool()

    def pick(self, values):
        return values[self.int(0, len(values) - 1)]

    def chance(self, in_256):
        return self.int(0, 255) < in_256

    def float(self):
        choice = self.int(0, 7)
        if choice <= 2:
            return self.pick(SPECIAL_FLOATS)
        if choice == 3:
            raw = self.fdp.ConsumeBytes(8).ljust(8, b"\0")
            return struct.unpack("<d", raw)[0]
        return self.int(-64, 64) / self.pick([1, 2, 4, 8, 3, 10])

    def action(self):
        return self.pick(ACTIONS) if self.chance(96) else None

    def scalar(self):
        """Anything that may stand where a float is expected."""
        choice = self.int(0, 31)
        if choice <= 14:
            return self.float()
        if choice <= 16:
            return self.pick(BIG_INTS)
        if choice == 17:
            return self.bool()
        if choice <= 19:
            kind = self.pick(NUMPY_SCALARS)
            try:
                return kind(self.float())
            except (OverflowError, ValueError, TypeError):
                return kind(0)
        if choice == 20:
            return fractions.Fraction(self.int(-50, 50), self.int(1, 7))
        if choice == 21:
            return decimal.Decimal(self.pick(["0.5", "NaN", "sNaN", "-Infinity", "1e400", "-0"]))
        if choice <= 25:
            return Floaty(self.float(), self.pick(FLOATY_MODES), self.action())
        if choice == 26:
            return Indexy(self.pick([0, 1, -3, 2**70, 10**400]))
        if choice == 27:
            return complex(self.float(), self.float())
        if choice == 28:
            return self.pick(["0.5", "", b"1", None, object(), [0.5], (0.5,), {0.5: 1}])
        if choice == 29:
            return np.array(self.float())  # 0-d
        if choice == 30:
            return FloatSub(self.float())
        return self.pick([np.array([0.5]), np.array([[0.5]]), np.float64("nan")])

    def floats(self, n):
        """n plain floats: sorted distinct data most of the time, noise otherwise."""
        style = self.int(0, 7)
        if style <= 3:
            start = self.float() if self.chance(64) else float(self.int(-8, 8))
            if not math.isfinite(start):
                start = 0.0
            step = self.pick([1.0, 0.5, 0.25, 1e-3, 1e5, 0.1, 3.0])
            xs = [start + step * i for i in range(n)]
            if self.chance(48) and n > 1:  # non-uniform spacing
                xs = [x + 0.01 * self.int(0, 3) * step for x in xs]
            if style == 3 and n > 1:  # unsorted
                k = self.int(0, n - 1)
                xs = xs[k:] + xs[:k]
            return xs
        if style == 4:
            return [float(i) ** 2 for i in range(n)]
        return [self.float() for _ in range(n)]

    def length(self, wanted):
        if wanted is not None and self.chance(200):
            return wanted
        choice = self.int(0, 9)
        if choice == 0:
            return 0
        if choice == 1:
            return self.int(1, 3)
        if choice == 9:
            return self.int(MAX_POINTS // 2, MAX_POINTS)
        return self.int(2, 12)

    def sequence(self, n=None, values=None):
        """A sequence-like argument of (usually) n elements."""
        if values is None:
            values = self.floats(self.length(n))
        if self.chance(40) and values:  # sprinkle odd elements
            for _ in range(self.int(1, 3)):
                values[self.int(0, len(values) - 1)] = self.scalar()
        choice = self.int(0, 15)
        if choice <= 4:
            lst = list(values)
            CTX.lists.append(lst)
            return lst
        if choice <= 6:
            return tuple(values)
        if choice <= 11:
            return self.ndarray(values)
        if choice == 12:
            return Seq(list(values), self.pick(["true", "true", "huge", "negative", "raise", "short"]),
                       self.action(), self.int(-1, len(values)) if self.chance(64) else -1)
        if choice == 13:
            return SeqNoIter(list(values))
        if choice == 14:
            kind = self.pick(["d", "f", "i", "b"])
            try:
                return array.array(kind, [v if kind in "df" else small_int(v) for v in values])
            except BaseException as error:  # noqa: B036 - may run hooks
                if isinstance(error, Violation):
                    raise
                return array.array("d")
        return self.pick([range(len(values)), iter(values), {1.0: 2.0}, {0.5, 1.5}, "0.5,1.5",
                          b"\x00\x01", bytearray(b"\x02"), memoryview(b"\x01\x02"), None, 3.5,
                          (v for v in values)])

    def ndarray(self, values):
        dtype = np.dtype(self.pick(DTYPES))
        plain = all(isinstance(v, float) for v in values)
        try:
            if dtype == object or not plain:
                base = np.empty(len(values), dtype=object)
                for i, v in enumerate(values):
                    base[i] = v
                if dtype != object:
                    base = base.astype(dtype)  # may run hooks: outside any operation
            else:
                base = np.array(values, dtype=np.float64).astype(dtype)
        except BaseException as error:  # noqa: B036 - odd values that a dtype refuses
            if isinstance(error, Violation):
                raise
            base = np.array(values if plain else [0.0] * len(values), dtype=np.float64)
        return self.layout(base)

    def layout(self, a):
        layout = self.pick(LAYOUTS)
        n = a.shape[0]
        try:
            if layout == "strided":
                wide = np.empty(2 * n, dtype=a.dtype)
                wide[::2] = a
                return wide[::2]
            if layout == "reversed":
                return a[::-1]
            if layout == "readonly":
                a.setflags(write=False)
                return a
            if layout == "unaligned" and a.dtype.itemsize > 1 and a.dtype != object:
                raw = bytearray(a.nbytes + 1)
                view = np.frombuffer(raw, dtype=a.dtype, count=n, offset=1)
                view[...] = a
                return view
            if layout == "zero_stride" and n > 0:
                return np.broadcast_to(a[:1], (self.int(0, 9),))
            if layout == "col2d":
                return a.reshape(-1, 1)
            if layout == "row2d":
                return a.reshape(1, -1)
            if layout == "fortran2d" and n % 2 == 0 and n > 0:
                return np.asfortranarray(a.reshape(2, -1))
            if layout == "zerod" and n > 0:
                return a[0, ...] if a.ndim == 1 else a
            if layout == "subclass":
                return a.view(SubArray)
            if layout == "masked":
                return np.ma.masked_array(a, mask=[self.chance(32) for _ in range(n)])
            if layout == "memoryview" and a.dtype != object:
                return memoryview(a)
            if layout == "empty2d":
                return np.empty((0, self.int(0, 3)), dtype=a.dtype)
            if layout == "offset_view" and n > 1:
                return a[1:]
        except (ValueError, TypeError):
            pass
        return a


# ---- the classes -----------------------------------------------------------------------

GETTERS = {
    "LinearInterpolator": [],
    "LagrangeInterpolator": [],
    "NewtonInterpolator": ["get_coefficients"],
    "QuadraticInterpolator": [],
    "CubicSplineInterpolator": ["num_segments"],
    "HermiteInterpolator": ["get_coefficients"],
    "LeastSquaresInterpolator": ["get_coefficients", "get_degree", "r_squared"],
    "RBFInterpolator": ["get_weights"],
    "ChebyshevInterpolator": ["get_nodes", "get_coefficients"],
}
# All nine, present or not, so that an input means the same class in every build.
CLASS_NAMES = list(GETTERS)
KERNELS = ["gaussian", "multiquadric", "inverse_multiquadric", "thin_plate_spline", "linear",
           " Thin Plate Spline ", "GAUSSIAN", "cubic", "", "linear\x00", "\ud800", "ｌｉｎｅａｒ", "İ"]
# Node counts beyond anything allocatable must fail at once, never be attempted.
IMPOSSIBLE_COUNTS = [2**40, 2**50, 2**61, 2**62, 2**63, 2**64 - 1]


def constructor_args(gen, name):
    """Positional and keyword arguments for the constructor, and whether the count
    argument is one that cannot be allocated."""
    if name == "ChebyshevInterpolator":
        params = {}
        impossible = False
        if gen.chance(200):
            choice = gen.int(0, 15)
            if choice <= 10:
                params["n_points"] = gen.int(0, 3) if choice <= 3 else gen.int(1, MAX_POINTS)
            elif choice == 11:
                params["n_points"] = gen.pick(IMPOSSIBLE_COUNTS)
                impossible = not NO_HUGE
                if NO_HUGE:
                    params["n_points"] = 7
            else:
                params["n_points"] = gen.pick([-1, 2**64, 3.0, "4", None, np.int64(5), np.uint64(3), True,
                                               Indexy(4), Indexy(-2)])
        if gen.chance(128):
            params["x_min"] = gen.scalar() if gen.chance(64) else float(gen.int(-3, 0))
        if gen.chance(128):
            params["x_max"] = gen.scalar() if gen.chance(64) else float(gen.int(1, 4))
        if gen.chance(64):
            params["use_clenshaw"] = gen.pick([True, False, np.bool_(True), np.bool_(False), 1, 0, None, "yes"])
        return params, impossible
    if name == "LeastSquaresInterpolator":
        if gen.chance(160):
            return {"degree": gen.int(0, 5)}, False
        if gen.chance(128):
            return {"degree": gen.pick([2**64 - 1, 2**63, 2**32, 2**64, -1, 1.0, "2", None, np.int8(2),
                                        np.uint64(1), True, Indexy(1)])}, False
        return {}, False
    if name == "RBFInterpolator":
        params = {}
        if gen.chance(160):
            params["kernel"] = gen.pick(KERNELS) if gen.chance(220) else gen.pick([5, None, b"linear"])
        if gen.chance(160):
            params["epsilon"] = gen.pick([1.0, 0.5, 2, 1e-3, 1e3, 0.0, -1.0, math.nan, math.inf, 5e-324]) \
                if gen.chance(200) else gen.scalar()
        return params, False
    if gen.chance(8):
        return {"bogus": 1}, False
    return {}, False


def call_style(gen, names, values):
    """Arguments for names/values, usually positional, sometimes by keyword or mangled:
    one too many, one or all missing, an unknown keyword, a parameter given twice."""
    style = gen.int(0, 63)
    if style <= 51:
        return list(values), {}
    if style <= 56:
        return [], dict(zip(names, values))
    if style == 57:
        return list(values) + [0.0], {}
    if style == 58:
        return list(values)[:-1] if values else [], {}
    if style == 59:
        return [], {}
    if style == 60 and names:
        return list(values), {names[0]: values[0]}
    if style == 61 and len(names) > 1:
        return list(values[:1]), dict(zip(names[1:], values[1:]))
    return list(values), {"unexpected": 1.0}


# ---- checks ------------------------------------------------------------------------------


def same(a, b):
    """Bit-for-bit equality of nested results, any NaN equal to any NaN."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) and math.isnan(b):
            return True
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, np.ndarray) and isinstance(b, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and same(a.tolist(), b.tolist())
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def probe_points(obj, name):
    base = [-2.0, -1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 7.5, 1e3, math.nan]
    if name == "ChebyshevInterpolator":
        nodes = obj.get_nodes()
        base = base + nodes[:4] + [(a + b) / 2 for a, b in zip(nodes, nodes[1:6])]
    return base


def snapshot(obj, name, points):
    shot = [outcome_of(lambda: repr(obj))]
    for getter in GETTERS[name]:
        shot.append(outcome_of(getattr(obj, getter)))
    shot.append(outcome_of(lambda: obj(np.array(points))))
    shot.append(outcome_of(lambda: obj(points)))
    for p in points[:6]:
        shot.append(outcome_of(lambda p=p: obj(p)))
    shot.append(outcome_of(lambda: obj.derivative(np.array(points))))
    shot.append(outcome_of(lambda: obj.derivative(points, 2)))
    shot.append(outcome_of(lambda: obj.integrate(points[2], points[5])))
    return shot


ALLOWED = (ValueError, TypeError, OverflowError, MemoryError, RuntimeError)


def float_as_cpython(value):
    """What CPython's float conversion (PyFloat_AsDouble) does with value."""
    if isinstance(value, float):
        return float(value)
    kind = type(value)
    if hasattr(kind, "__float__"):
        result = kind.__float__(value)
        if not isinstance(result, float):
            raise TypeError("__float__ returned non-float")
        return result
    if hasattr(kind, "__index__"):
        return float(kind.__index__(value))
    raise TypeError("must be real number, not %s" % kind.__name__)


def list_as_cpython(value):
    return [float_as_cpython(v) for v in iter(value)]


def raised_by_argument(error, args, kwargs):
    """Whether converting an argument in plain Python raises the same exception: an
    argument's own failure (a memoryview that cannot be iterated, say), which the
    conversion rules pass on unchanged."""
    CTX.hooks_on = False
    try:
        for value in list(args) + list(kwargs.values()):
            try:
                if iter(value) is value:
                    continue  # an iterator: converting it again would use it up
            except Exception:  # noqa: BLE001 - not iterable at all
                pass
            for convert in (float_as_cpython, list_as_cpython):
                try:
                    convert(value)
                except BaseException as own:  # noqa: B036
                    if type(own) is type(error) and text(own) == text(error):
                        return True
        return False
    finally:
        CTX.hooks_on = True


EVALUATING_OPS = ("call", "derivative")  # x goes through the evaluation protocol


def check_exception(error, op, args=(), kwargs=None):
    """Raises Violation unless `error` is an outcome the classes document for `op`."""
    evaluating = op in EVALUATING_OPS
    if not evaluating and not isinstance(error, HOOK_EXCEPTIONS) and raised_by_argument(error, args, kwargs or {}):
        return
    if isinstance(error, HOOK_EXCEPTIONS):
        if evaluating and isinstance(error, Exception):
            # The evaluation protocol sets an input's own errors aside; only interrupts
            # and running out of memory end it as raised.
            raise Violation("%s let a hook's %s escape" % (op, type(error).__name__))
        return
    if not isinstance(error, ALLOWED):
        raise Violation("undocumented exception %s: %s" % (type(error).__name__, text(error)))
    if isinstance(error, RuntimeError) and text(error) not in BORROW_MESSAGES:
        raise Violation("RuntimeError that is no borrow conflict: %s" % text(error))
    if evaluating and type(error) is TypeError and text(error) != "The given array is not contiguous":
        own = ".__call__()" if op == "call" else ".derivative()"
        if own not in text(error) and not (op == "derivative" and text(error).startswith("order must be an int, not ")):
            raise Violation("%s raised an unexpected TypeError: %s" % (op, text(error)))


def check_inner_outcomes(outer_kind):
    """Calls made from hooks: the guard refuses exactly the conflicting ones."""
    for on_self, kind, (status, message) in CTX.inner:
        if not on_self:
            if status == "RuntimeError" and message in BORROW_MESSAGES:
                raise Violation("a call on another instance met a borrow conflict")
            continue
        if outer_kind is None:
            continue
        conflict = outer_kind == "exclusive" or kind == "exclusive"
        if conflict:
            expected = "Already borrowed" if kind == "exclusive" else "Already mutably borrowed"
            if (status, message) != ("RuntimeError", expected):
                raise Violation("re-entrant %s call during a %s call gave %r, not %r"
                                % (kind, outer_kind, (status, message), expected))
        elif status == "RuntimeError" and message in BORROW_MESSAGES:
            raise Violation("nested reading calls met a borrow conflict")


def tracked_objects(args, kwargs):
    """The argument objects whose reference counts the call must leave alone."""
    seen = []
    for value in list(args) + list(kwargs.values()):
        seen.append(value)
        if isinstance(value, (list, tuple)) and not CTX.mutates:
            seen.extend(v for v in value if isinstance(v, (Floaty, Indexy, FloatSub, np.ndarray, list)))
    return [v for v in seen if not isinstance(v, (bool, int, str, bytes, type(None)))]


def run_op(obj, name, op, args, kwargs, kind, points):
    """Runs one operation with every check; returns whether it succeeded."""
    CTX.inner.clear()
    before = snapshot(obj, name, points)
    tracked = tracked_objects(args, kwargs)
    counts = [sys.getrefcount(v) for v in tracked]
    CTX.outer = kind
    if TRACE:
        print("%s.%s(*%.300r, **%.300r)" % (name, op, args, kwargs), file=sys.stderr, flush=True)
    if op == "clone":
        method = lambda how: CLONERS[how if isinstance(how, str) else "pickle"](obj, how)  # noqa: E731
    else:
        method = obj if op == "call" else getattr(obj, op)
    result = None
    error_seen = None
    try:
        result = method(*args, **kwargs)
    except BaseException as error:  # noqa: B036 - every kind is judged below
        if isinstance(error, Violation):
            raise
        check_exception(error, op, args, kwargs)
        error_seen = (type(error).__name__, text(error))
        # (Once the call bound its one positional argument.)
        if op == "__setstate__" and CTX.state_mismatch and len(args) == 1 and not kwargs and not (
                type(error) is ValueError and ", this object has " in text(error)):
            raise Violation("%s: a state of other parameters was refused with %r" % (name, error_seen))
    finally:
        CTX.outer = None
    check_inner_outcomes(kind)
    del method
    after_counts = [sys.getrefcount(v) for v in tracked]
    if counts != after_counts:
        changed = [(type(v).__name__, a, b) for v, a, b in zip(tracked, counts, after_counts) if a != b]
        raise Violation("%s.%s changed argument reference counts: %r" % (name, op, changed))
    if error_seen is not None:
        after = snapshot(obj, name, points)
        if not same(before, after):
            raise Violation("%s.%s raised %r but changed the instance:\n%r\n%r"
                            % (name, op, error_seen, before, after))
        return False
    if op == "call":
        check_call_result(obj, args, kwargs, result)
    elif op == "derivative":
        check_derivative_result(obj, args, kwargs, result)
    elif op == "integrate":
        check_integral_result(obj, args, kwargs, result)
    elif op == "clone":
        if type(result) is not type(obj) or not same(snapshot(result, name, points), snapshot(obj, name, points)):
            raise Violation("%s: a copy does not answer like the original" % name)
    elif op == "__setstate__":
        # Whatever state was taken, the instance now evaluates without harm; a state taken
        # whole from another instance makes it answer exactly like that one.
        if CTX.state_mismatch:
            raise Violation("%s: a state of other parameters was taken" % name)
        after = snapshot(obj, name, points)
        if CTX.state_source is not None and not same(after, snapshot(CTX.state_source, name, points)):
            raise Violation("%s: a restored state does not answer like its source" % name)
    return True


CLONERS = {
    "copy": lambda obj, how: copy.copy(obj),
    "deepcopy": lambda obj, how: copy.deepcopy(obj),
    "pickle": lambda obj, protocol: pickle.loads(pickle.dumps(obj, protocol=protocol)),
}


def check_call_result(obj, args, kwargs, result, evaluate=None):
    evaluate = obj if evaluate is None else evaluate
    x = args[0] if args else kwargs.get("x")
    if type(x) is np.ndarray and x.dtype == np.float64 and x.ndim == 1:
        if not isinstance(result, np.ndarray) or result.dtype != np.float64 or result.shape != x.shape:
            raise Violation("float64 array in, %r out" % (type(result),))
        again = evaluate(x.tolist())
        if not same(result.tolist(), again):
            raise Violation("array and list of the same values differ:\n%r\n%r" % (result, again))
    elif type(x) in (list, tuple):
        if not isinstance(result, list) or not all(type(v) is float for v in result):
            raise Violation("sequence in, %r out" % (type(result),))
        if not CTX.mutates and len(result) != len(x):
            raise Violation("sequence of %d in, list of %d out" % (len(x), len(result)))
    elif type(x) is float and type(result) is not float:
        raise Violation("float in, %r out" % (type(result),))


def check_derivative_result(obj, args, kwargs, result):
    """__call__'s kinds; order 0 is __call__ bit for bit; above, a batch is its points one by one."""
    x = args[0] if args else kwargs.get("x")
    order = args[1] if len(args) > 1 else kwargs.get("order", 1)
    order = operator.index(order)
    check_call_result(obj, args, kwargs, result, lambda values: obj.derivative(values, order))
    batch = None
    if type(x) is np.ndarray and x.dtype == np.float64 and x.ndim == 1:
        batch = (x.tolist(), result.tolist())
    elif type(x) is list and not CTX.mutates and all(type(v) is float for v in x):
        batch = (x, result)
    elif type(x) is float:
        batch = ([x], [result])
    if batch is None:
        return
    points, values = batch
    CTX.hooks_on = False
    try:
        if order == 0:
            # __call__'s bits in __call__'s kind: a batch may differ from single points by
            # rounding where the method's batch __call__ does (Chebyshev, the Gaussian, knots).
            if not same(result, obj(x)):
                raise Violation("derivative of order 0 differs from __call__ at %r" % (points[:8],))
            return
        for point, value in list(zip(points, values))[:16]:
            single = outcome_of(lambda point=point: obj.derivative(point, order))
            if not same(single, ("ok", value)):
                raise Violation("derivative(%r, %d) alone gives %r, in a batch %r" % (point, order, single, value))
    finally:
        CTX.hooks_on = True


def check_integral_result(obj, args, kwargs, result):
    """A float; 0 between equal limits; swapped limits negate it bit for bit."""
    if type(result) is not float:
        raise Violation("integrate gave %r" % (type(result),))
    names = ("a", "b")
    limits = [args[k] if k < len(args) else kwargs.get(names[k]) for k in range(2)]
    if not all(type(v) is float for v in limits):
        return
    a, b = limits
    if a == b and result != 0.0:
        raise Violation("integrate(%r, %r) is %r, not 0" % (a, b, result))
    CTX.hooks_on = False
    try:
        backward = outcome_of(lambda: obj.integrate(b, a))
    finally:
        CTX.hooks_on = True
    if not same(backward, ("ok", result if a == b else -result)):
        raise Violation("integrate(%r, %r) = %r but the reverse gives %r" % (a, b, result, backward))


# ---- one input -------------------------------------------------------------------------


def make_instance(gen, name):
    cls = getattr(pelumbra, name)
    params, impossible = constructor_args(gen, name)
    args, kwargs = ([], params) if gen.chance(160) or not params else (list(params.values()), {})
    if gen.chance(6):
        args = args + [0.5] * gen.int(1, 5)  # more positional arguments than parameters
    if TRACE:
        print("%s(*%.300r, **%.300r)" % (name, args, kwargs), file=sys.stderr, flush=True)
    try:
        obj = cls(*args, **kwargs)
    except BaseException as error:  # noqa: B036
        check_exception(error, "__new__", args, kwargs)
        return None
    if impossible:
        raise Violation("an impossible node count was accepted")
    return obj


def make_other(name, obj):
    """A second, valid instance of the class that hooks may use freely."""
    cls = getattr(pelumbra, name)
    if name == "ChebyshevInterpolator":
        return cls(len(obj.get_nodes()))
    return cls()


def small_fit_args(name, obj):
    if name == "ChebyshevInterpolator":
        return ([float(v) * 0.5 for v in range(len(obj.get_nodes()))],)
    if name == "HermiteInterpolator":
        return ([0.0, 1.0, 2.0], [5.0, 5.0, 5.0], [0.0, 0.0, 0.0])
    if name == "LeastSquaresInterpolator":
        return ([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0], [5.0] * 8)
    return ([0.0, 1.0, 2.0], [5.0, 5.0, 5.0])


def point_count(obj, name):
    text = repr(obj)
    if "fitted with " not in text:
        return None
    return int(text.split("fitted with ")[1].split(" ")[0])


def fit_arguments(gen, name, obj):
    if name == "ChebyshevInterpolator":
        n = len(obj.get_nodes())
        return ["y"], [gen.sequence(n)]
    x = gen.sequence()
    try:
        n = len(x) if not isinstance(x, (Seq, str, bytes, dict, set)) else None
    except TypeError:  # a 0-d array, an iterator
        n = None
    if name == "HermiteInterpolator":
        return ["x", "y", "dy"], [x, gen.sequence(n), gen.sequence(n)]
    return ["x", "y"], [x, gen.sequence(n)]


def fit_function_argument(gen):
    choice = gen.int(0, 13)
    if choice <= 3:
        power = gen.int(0, 3)
        return lambda t: t ** power
    if choice == 4:
        calls = [0]
        stop = gen.int(0, 12)

        def raising(t):
            calls[0] += 1
            if calls[0] > stop:
                raise HookError("func refused")
            return t
        return raising
    if choice == 5:
        value = gen.scalar()
        return lambda t: value
    if choice == 6:
        action = gen.pick(ACTIONS)

        def reentrant(t):
            run_action(action)
            return t
        return reentrant
    if choice == 7:
        return gen.pick([5, None, "func", 1.5])
    if choice == 8:
        return gen.pick([math.sin, abs, float, math.exp])
    if choice == 9:
        return functools.partial(pow, 2.0)
    if choice == 10:
        return lambda t, *, k: t
    if choice == 11:
        return lambda: 0.0
    if choice == 12:
        mode = gen.pick(FLOATY_MODES)
        return lambda t: Floaty(t, mode, None)
    return lambda t: 10 ** 400


def one_input(data):
    gen = Gen(data)
    CTX.__init__()
    name = CLASS_NAMES[gen.int(0, len(CLASS_NAMES) - 1)]
    if not hasattr(pelumbra, name):
        return
    obj = make_instance(gen, name)
    if obj is None:
        return
    other = make_other(name, obj)
    CTX.obj, CTX.other, CTX.kind = obj, other, name
    CTX.small_fit = small_fit_args(name, obj)
    points = probe_points(obj, name)
    if gen.chance(96):
        # Start from a fitted instance, so that failures have a fit to keep.
        try:
            obj.fit(*CTX.small_fit)
            other.fit(*CTX.small_fit)
        except ValueError:
            pass
    for _ in range(gen.int(1, 8)):
        CTX.lists = []
        op, kind = operation(gen, name)
        names, values = arguments_for(gen, name, obj, op)
        CTX.mutates = any(getattr(v, "action", None) in MUTATE_ACTIONS for v in iter_values(values))
        args, kwargs = call_style(gen, names, values)
        run_op(obj, name, op, args, kwargs, kind, points)
        del args, kwargs, values


def iter_values(values):
    for value in values:
        yield value
        if isinstance(value, (list, tuple, Seq)):
            inner = value.values if isinstance(value, Seq) else value
            yield from inner
        elif isinstance(value, np.ndarray) and value.dtype == object:
            yield from value.ravel().tolist()


def operation(gen, name):
    ops = [("fit", "exclusive"), ("call", "shared"), ("call", "shared"), ("call", "shared")]
    ops += [(g, "shared") for g in GETTERS[name]]
    if name in ("LinearInterpolator", "LagrangeInterpolator"):
        ops += [("update_y", "exclusive"), ("add_point", "exclusive")]
    if name == "ChebyshevInterpolator":
        ops += [("fit_function", "exclusive"), ("set_method", "exclusive")]
    if hasattr(getattr(pelumbra, name), "__setstate__"):
        ops += [("__setstate__", "exclusive"), ("__setstate__", "exclusive"), ("clone", "shared")]
    if hasattr(getattr(pelumbra, name), "derivative"):
        ops += [("derivative", "shared"), ("derivative", "shared"), ("integrate", "shared")]
    return gen.pick(ops)


def arguments_for(gen, name, obj, op):
    if op == "fit":
        return fit_arguments(gen, name, obj)
    if op == "call":
        return ["x"], [gen.sequence() if gen.chance(128) else gen.scalar()]
    if op == "update_y":
        return ["y"], [gen.sequence(point_count(obj, name))]
    if op == "add_point":
        return ["x_new", "y_new"], [gen.scalar(), gen.scalar()]
    if op == "fit_function":
        return ["func"], [fit_function_argument(gen)]
    if op == "set_method":
        return ["use_clenshaw"], [gen.pick([True, False, np.bool_(True), np.bool_(False), 1, None, "no"])]
    if op == "__setstate__":
        return ["state"], [state_argument(gen, name, obj)]
    if op == "clone":
        return ["how"], [gen.pick(["copy", "deepcopy", 0, 2, pickle.HIGHEST_PROTOCOL])]
    if op == "derivative":
        x = gen.sequence() if gen.chance(128) else gen.scalar()
        if gen.chance(48):
            return ["x"], [x]  # order omitted: 1
        return ["x", "order"], [x, gen.pick(ORDERS)]
    if op == "integrate":
        a = gen.scalar()
        return ["a", "b"], [a, a if gen.chance(24) else gen.scalar()]
    return [], []


# Orders of derivative: small, at and past every model's degree, past the kernels' limits,
# beyond size_t; and what must be refused (negative, not an int).
ORDERS = [0, 1, 1, 2, 2, 3, 4, 5, 7, 12, 95, 96, 1000, 1001, 2**31, 2**63, 2**64 + 5, 10**30, True,
          np.int64(2), np.uint8(3), Indexy(2), -1, -(2**70), np.int32(-2), 1.0, 1.5, np.float64(2.0), None,
          "1", [1], Indexy(-1), Indexy(2**70)]


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


def same_parameters(a, b):
    """Constructor arguments as a state compares them: of one type, floats bit for bit."""
    def key(v):
        return (type(v), struct.pack("<d", v) if type(v) is float else v)
    return [key(v) for v in a] == [key(v) for v in b]


def state_argument(gen, name, obj):
    """A state for __setstate__: one that __reduce__ made (of this instance, or of the
    second one), usually taken apart in some way: fields replaced by fuzzed bytes, cut,
    swapped, values made NaN or unsorted, the header changed, items of the wrong type."""
    CTX.state_source = None
    CTX.state_mismatch = False
    source = obj if gen.bool() else CTX.other
    state = source.__reduce__()[2]
    if state is None:
        source = CTX.other
        state = source.__reduce__()[2]
    if state is None:
        return gen.pick([None, (), (name, 1), (name, 2)])
    items = list(state)
    if gen.chance(96):
        # Intact: restoring it must reproduce the source exactly when the two instances have
        # the same parameters, and is refused, naming one, when they differ.
        parameters = len(source.__reduce__()[1])
        if parameters and gen.chance(64):
            # The earlier layout, fields alone, is read unchecked against the parameters.
            if same_parameters(source.__reduce__()[1], obj.__reduce__()[1]):
                CTX.state_source = source
            return tuple(items[:1] + [1] + items[2 + parameters:])
        if same_parameters(source.__reduce__()[1], obj.__reduce__()[1]):
            CTX.state_source = source
        else:
            CTX.state_mismatch = True
        return tuple(items)
    for _ in range(gen.int(1, 3)):
        if not items:
            break
        k = gen.int(0, len(items) - 1)
        item = items[k]
        choice = gen.int(0, 15)
        if isinstance(item, bytes) and choice <= 7:
            whole = len(item) // 8
            doubles = list(struct.unpack("<%dd" % whole, item[:8 * whole]))
            if choice == 0:
                item = gen.fdp.ConsumeBytes(gen.int(0, 64))
            elif choice == 1:
                item = item[:gen.int(0, len(item))]
            elif choice == 2 and doubles:
                doubles[gen.int(0, len(doubles) - 1)] = gen.float()
                item = struct.pack("<%dd" % len(doubles), *doubles)
            elif choice == 3:
                item = struct.pack("<%dd" % len(doubles), *reversed(doubles))
            elif choice == 4 and doubles:
                doubles.append(doubles[-1])
                item = struct.pack("<%dd" % len(doubles), *doubles)
            elif choice == 5:
                item = item + gen.fdp.ConsumeBytes(gen.int(1, 16))
            elif choice == 6:
                item = gen.pick([BytesSub(item), bytearray(item), memoryview(item), list(doubles)])
            else:
                item = b""
        elif isinstance(item, float) and choice <= 7:
            item = gen.pick([math.nan, math.inf, -0.0, 0.0, -1.0, 1e308, 5e-324, gen.float(), FloatSub(item), 1,
                             np.float64(item)])
        elif choice <= 9:
            j = gen.int(0, len(items) - 1)
            items[j], item = item, items[j]
        elif choice == 10 and items:
            items[0] = gen.pick(CLASS_NAMES + ["", StrSub(name), name + "\0", b"x", None])
            continue
        elif choice == 11 and len(items) > 1:
            items[1] = gen.pick([0, 1, -1, 2**70, True, 1.0, None, "1", 3])
            continue
        elif choice == 12:
            items = items[:gen.int(0, len(items))]
            continue
        elif choice == 13:
            items.append(gen.pick([b"", 0.0, None]))
            continue
        else:
            item = gen.scalar()
        if k < len(items):
            items[k] = item
    return gen.pick([tuple(items)] * 6 + [items, None, tuple(items[:2])])


def test_one_input(data):
    one_input(data)


def main():
    argv = list(sys.argv)
    if not any(arg.startswith("-timeout=") for arg in argv):
        argv.insert(1, "-timeout=60")
    if not any(arg.startswith("-rss_limit_mb=") for arg in argv):
        argv.insert(1, "-rss_limit_mb=4096")
    for function in list(globals().values()):
        if isinstance(function, type(main)) and function.__module__ == __name__ and function is not main:
            globals()[function.__name__] = atheris.instrument_func(function)
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
