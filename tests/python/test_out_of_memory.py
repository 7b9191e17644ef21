"""Running out of memory, from Python.

Storage that cannot exist (a node count of 2**40, the dense matrix of an RBF fit through
10**6 points) is refused at once, before any page of it is touched. And every class,
when an allocation fails anywhere in a fit, an update, an insertion, a getter or a call,
raises MemoryError and keeps what it had: its repr and its values at a set of points stay
bit for bit the same.

Allocation failures are produced in a child process whose address space is limited
(RLIMIT_AS) to a little more than it already uses, the margin growing step by step from
nothing until the call goes through: every step fails somewhere different, in the
argument conversion, in the core's own work storage, in the result. glibc's malloc is told
to map every block of 4 KiB or more separately, so each such allocation needs fresh
address space, and the limit is the only thing deciding whether it succeeds.
"""
import json
import os
import platform
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import pelumbra

# RLIMIT_AS, /proc/self/statm and glibc's malloc tunables are what the child relies on.
pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux") or platform.libc_ver()[0] != "glibc",
                                reason="needs Linux with glibc")

CHILD_PRELUDE = r'''
import ctypes, json, math, os, resource, struct, sys
import numpy as np
import pelumbra

LIBC = ctypes.CDLL(None)
LIBC.malloc.restype = ctypes.c_void_p
LIBC.malloc.argtypes = [ctypes.c_size_t]
LIBC.free.argtypes = [ctypes.c_void_p]

SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
PAGE = resource.getpagesize()


def address_space():
    # os.read rather than open(): a buffered file maps an 8 KiB buffer that is gone again
    # by the time the limit is set, which would leave that much room.
    fd = os.open("/proc/self/statm", os.O_RDONLY)
    try:
        return int(os.read(fd, 64).split()[0]) * PAGE
    finally:
        os.close(fd)


class Limited:
    """Address space limited to what is mapped now plus `extra` bytes, within the block.

    Free blocks that malloc already holds would serve allocations without new address
    space, so they are taken first (with no room to grow, malloc can only hand out what
    it has) and given back afterwards. The loop that takes them allocates nothing that it
    keeps: the pointers go into an array made beforehand."""

    CAPACITY = 1 << 15
    SIZES = [1 << shift for shift in range(24, 8, -1)]

    def __init__(self, extra):
        self.extra = extra
        self.held = (ctypes.c_void_p * self.CAPACITY)()
        self.count = 0

    def __enter__(self):
        resource.setrlimit(resource.RLIMIT_AS, (address_space(), HARD))
        try:
            for size in self.SIZES:
                while self.count < self.CAPACITY:
                    block = LIBC.malloc(size)
                    if not block:
                        break
                    self.held[self.count] = block
                    self.count += 1
        except MemoryError:
            pass  # the loop's own objects found no room either: all is taken
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))  # reading /proc allocates
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + self.extra, HARD))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        for i in range(self.count):
            LIBC.free(self.held[i])
        self.count = 0
        return False


def bits(values):
    return [struct.pack("<d", v).hex() for v in values]


def state(obj, probe):
    """What the instance shows: its repr and the bits of its values at the probe points
    (or the error it gives there)."""
    try:
        values = bits(obj(np.array(probe)).tolist())
    except ValueError as error:
        values = str(error)
    return repr(obj), values


# 0, then margins growing by a fifth from one page, up to about 4 GiB.
LADDER = sorted({0} | {PAGE * int(1.2 ** k) for k in range(0, 115)})


def ladder(obj, probe, operation):
    """Runs operation() under ever larger margins until it succeeds; every failure must be
    a MemoryError that leaves obj as it was. Returns (number of failures, result)."""
    before = state(obj, probe) if obj is not None else None
    failures = 0
    for extra in LADDER:
        try:
            with Limited(extra):
                result = operation()
        except MemoryError:
            failures += 1
            if obj is not None:
                assert state(obj, probe) == before, (extra, before, state(obj, probe))
            continue
        return failures, result
    raise AssertionError("the call never succeeded")
'''


def run_child(code, timeout=300):
    package_dir = str(Path(pelumbra.__file__).parent)
    prelude = f"import sys\nsys.path.insert(0, {package_dir!r})\n"
    env = {
        "PATH": "/usr/bin:/bin",
        # Every block of 4 KiB or more gets its own mapping, returned on free, so whether an
        # allocation succeeds depends on the limit alone, not on what malloc kept around.
        "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=4096:glibc.malloc.trim_threshold=0:"
                          "glibc.malloc.top_pad=0",
        "OPENBLAS_NUM_THREADS": "1",
        "OMP_NUM_THREADS": "1",
    }
    done = subprocess.run([sys.executable, "-c", prelude + CHILD_PRELUDE + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- storage that cannot exist ----------------------------------------------------------

IMPOSSIBLE = r'''
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

results = {}

def refused(name, call, keeps=None):
    """call() must fail at once with MemoryError or ValueError, touching next to nothing
    (a limit far above what the process uses, far below what the call would need)."""
    start = peak()
    before = keeps() if keeps else None
    try:
        with Limited(1 << 30):
            call()
    except (MemoryError, ValueError) as error:
        results[name] = [type(error).__name__, str(error)]
    else:
        results[name] = ["no error", ""]
    results[name].append(peak() - start < (64 << 20))
    results[name].append(keeps() == before if keeps else True)

for n in [2**40, 2**50, 2**60, 2**61, 2**63, 2**64 - 1]:
    refused(f"chebyshev {n}", lambda: pelumbra.ChebyshevInterpolator(n_points=n))

if hasattr(pelumbra, "RBFInterpolator"):
    rbf = pelumbra.RBFInterpolator("linear")
    rbf.fit([0.0, 2.0], [1.0, 5.0])
    big_x = np.arange(10**6, dtype=np.float64)
    big_y = np.ones(10**6)
    refused("rbf 10**6 points", lambda: rbf.fit(big_x, big_y), lambda: (repr(rbf), rbf(1.0), rbf.get_weights()))

if hasattr(pelumbra, "LeastSquaresInterpolator"):
    degree = 10**6
    ls = pelumbra.LeastSquaresInterpolator(degree)
    xs = np.linspace(-1.0, 1.0, degree + 1)
    refused("least squares degree 10**6", lambda: ls.fit(xs, xs), lambda: repr(ls))
    for degree in [2**62, 2**64 - 1]:
        ls = pelumbra.LeastSquaresInterpolator(degree)
        refused(f"least squares degree {degree}", lambda: ls.fit([0.0, 1.0, 2.0], [0.0, 1.0, 2.0]),
                lambda: repr(ls))


class Claims:
    """Three values behind a length of 2**62: the claim sizes nothing for real."""
    def __len__(self):
        return 2**62
    def __getitem__(self, i):
        return [0.0, 1.0, 2.0][i]
    def __iter__(self):
        return iter([0.0, 1.0, 2.0])

for cls in ["NewtonInterpolator", "LagrangeInterpolator", "HermiteInterpolator", "LinearInterpolator"]:
    interp = getattr(pelumbra, cls)()
    args = [Claims(), Claims(), Claims()] if cls == "HermiteInterpolator" else [Claims(), Claims()]
    start = peak()
    with Limited(1 << 30):
        interp.fit(*args)
    results[f"{cls} claimed length"] = [repr(interp), peak() - start < (64 << 20)]

print(json.dumps(results))
'''


def test_impossible_storage_is_refused_at_once_and_keeps_the_previous_fit():
    results = run_child(IMPOSSIBLE)
    for name, outcome in results.items():
        if name.endswith("claimed length"):
            assert "fitted with 3 points" in outcome[0], (name, outcome)
            assert outcome[1], f"{name}: pages were touched"
            continue
        kind, message, untouched, kept = outcome
        assert kind in ("MemoryError", "ValueError"), (name, outcome)
        assert untouched, f"{name}: pages of the impossible allocation were touched"
        assert kept, f"{name}: the previous fit was not kept"
    assert results["chebyshev 1099511627776"][0] == "MemoryError"
    if "rbf 10**6 points" in results:
        assert results["rbf 10**6 points"][:2] == [
            "ValueError", "Too many points for the dense kernel matrix: 1000000"]


# ---- allocation failures everywhere, under a limited address space ----------------------

# Per class: the constructor, how to fit (arrays of n points), and n: large enough that
# every array the call allocates is a mapping of its own, small enough that the O(n^2)
# (Newton, Lagrange, Hermite, Chebyshev) and O(n^3) (RBF) fits stay quick.
LADDERS = r'''
name = sys.argv[1]
cls = getattr(pelumbra, name)
SIZES = {"NewtonInterpolator": 3000, "LagrangeInterpolator": 3000, "HermiteInterpolator": 2000,
         "ChebyshevInterpolator": 2000, "RBFInterpolator": 600, "LeastSquaresInterpolator": 100000}
n = SIZES.get(name, 100000)


def make():
    if name == "ChebyshevInterpolator":
        return cls(n, 0.0, 1.0)
    if name == "RBFInterpolator":
        return cls("linear")
    return cls()


def data(n, shift):
    x = np.linspace(0.0, 1.0, n)
    y = np.cos(3.0 * x) + shift
    if name == "ChebyshevInterpolator":
        return (y,)
    if name == "HermiteInterpolator":
        return (x, y, -3.0 * np.sin(3.0 * x))
    return (x, y)


def small():
    obj = make()
    if name == "ChebyshevInterpolator":
        obj.fit(np.linspace(0.0, 1.0, n) ** 2)
    else:
        obj.fit(*data(5, 0.0))
    return obj


def fitted_big():
    obj = make()
    obj.fit(*data(n, 0.0))
    return obj


probe = [0.0, 0.1, 0.35, 0.5, 0.999, 1.0]
big_query = np.linspace(0.0, 1.0, 50000)
operations = {
    "fit": (small, lambda obj: obj.fit(*data(n, 1.0))),
    "fit from lists": (small, lambda obj: obj.fit(*[a.tolist() for a in data(n, 1.0)])),
    "call with an array": (small, lambda obj: obj(big_query)),
    "call with a list": (small, lambda obj: obj(big_query.tolist())),
    "call with an int array": (small, lambda obj: obj((big_query > 0.5).astype(np.int64))),
}
# Getters whose list is long enough to need memory of its own (least squares returns
# degree + 1 coefficients, too few).
getters = {"NewtonInterpolator": "get_coefficients", "HermiteInterpolator": "get_coefficients",
           "ChebyshevInterpolator": "get_coefficients", "RBFInterpolator": "get_weights"}
if name in getters:
    operations["getter"] = (fitted_big, lambda obj: getattr(obj, getters[name])())
if name == "ChebyshevInterpolator":
    operations["get_nodes"] = (fitted_big, lambda obj: obj.get_nodes())
    operations["fit_function"] = (small, lambda obj: obj.fit_function(lambda t: t + 1.0))
    operations["constructor"] = (lambda: None, lambda obj: cls(n, 0.0, 1.0))
if hasattr(cls, "__setstate__"):
    big_state = fitted_big().__reduce__()[2]
    operations["__reduce__"] = (fitted_big, lambda obj: obj.__reduce__())
    operations["__setstate__"] = (small, lambda obj: obj.__setstate__(big_state))
if name in ("LinearInterpolator", "LagrangeInterpolator"):
    operations["update_y"] = (fitted_big, lambda obj: obj.update_y(np.linspace(5.0, 6.0, n)))
    operations["add_point"] = (fitted_big, lambda obj: obj.add_point(2.0, 7.0))

results = {}
for op_name, (prepare, operation) in operations.items():
    obj = prepare()
    failures, result = ladder(obj, probe, lambda: operation(obj))
    # Once through, the call did what it does without a limit.
    reference = prepare()
    expected = operation(reference)
    if isinstance(expected, np.ndarray):
        assert bits(expected.tolist()) == bits(result.tolist()), op_name
    elif isinstance(expected, list):
        assert bits(expected) == bits(result), op_name
    if obj is not None:
        assert state(obj, probe) == state(reference, probe), op_name
    results[op_name] = failures
print(json.dumps(results))
'''

NAMES = [name for name in (
    "LinearInterpolator", "LagrangeInterpolator", "NewtonInterpolator", "QuadraticInterpolator",
    "CubicSplineInterpolator", "HermiteInterpolator", "LeastSquaresInterpolator", "RBFInterpolator",
    "ChebyshevInterpolator") if hasattr(pelumbra, name)]


@pytest.mark.parametrize("name", NAMES)
def test_allocation_failures_raise_memory_error_and_change_nothing(name):
    results = run_child(LADDERS.replace("sys.argv[1]", repr(name)))
    # Every operation failed for lack of memory at least once before it went through.
    assert results and all(failures > 0 for failures in results.values()), results


# ---- allocation failures inside a batch split across threads ------------------------------

# Lagrange derivatives of order 2 take scratch of 2n doubles in every chunk of the batch, on
# whichever thread runs the chunk; the batch is costly enough to be split. Every failure
# along the ladder, wherever it struck, must be the MemoryError a small batch raises.
SPLIT = r'''
n = 3000
x = np.cos(np.linspace(0.0, math.pi, n))
obj = pelumbra.LagrangeInterpolator()
obj.fit(x, np.sin(3.0 * x))
queries = np.linspace(-0.9, 0.9, 4001)
probe = [0.0, 0.5]
results = {}
for name, call in {"split batch": lambda: obj.derivative(queries, 2),
                   "single point": lambda: obj.derivative(np.array([0.25]), 2)}.items():
    failures, result = ladder(obj, probe, call)
    expected = call()
    assert bits(expected.tolist()) == bits(result.tolist()), name
    results[name] = failures
print(json.dumps(results))
'''


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="a batch is split only with two usable CPUs")
def test_allocation_failures_in_a_split_batch_raise_memory_error():
    results = run_child(SPLIT)
    assert results["split batch"] > 0 and results["single point"] > 0, results
