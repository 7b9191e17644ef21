#!/usr/bin/env python3
"""Writes the seed corpus of the C-face fuzz target (tests/fuzz/fuzz_cface.cpp).

Each seed is one scenario of the C unit tests (tests/cpp/c_*_test.cpp), encoded in the
target's input layout: the data they fit, the calls they make (NULL handles and pointers,
mismatched and empty lengths, repeated x, queries at and between nodes, batches of the
sizes that reach every block path) and the create parameters they try. The fuzzer starts
from these instead of from nothing. Run it after changing the layout:

    python3 tests/fuzz/make_corpus.py tests/fuzz/corpus
"""
import hashlib
import math
import os
import struct
import sys

FAMILIES = ["linear", "newton", "lagrange", "hermite", "quadratic", "cubic_spline",
            "chebyshev", "least_squares", "rbf"]

SPECIALS = [
    0.0, -0.0, math.nan, None, None, math.inf, -math.inf, 5e-324, -5e-324,
    struct.unpack("<d", struct.pack("<Q", 0x000FFFFFFFFFFFFF))[0], 2.2250738585072014e-308,
    -2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
    2.220446049250313e-16, 1.0000000000000002, 0.9999999999999999, 1e300, -1e300, 1e-300,
    1e154, 1e-154, 0.1, 1.0 / 3.0, 3.141592653589793, 9007199254740992.0, 9007199254740994.0,
    1e16, 1e-8, -1e-8, 1e308, 4.9e-322,
]

OP_FIT, OP_EVAL, OP_MANY, OP_ADD, OP_UPDATE, OP_WEIGHTS, OP_DESTROY, OP_CREATE, OP_READER, \
    OP_NULLS, OP_REFIT = range(11)

NULL_HANDLE, NULL_A, NULL_B, NULL_C, IN_PLACE = 0x07, 0x18, 0x60, 0x81, 0x80

HUGE_SIZE_MAX = 6  # index of SIZE_MAX in the target's table of huge counts


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


class Seed:
    def __init__(self, family):
        self.b = bytearray([FAMILIES.index(family)])
        self.family = family
        self.n_points = 5

    def byte(self, v):
        self.b.append(v & 0xFF)
        return self

    def value(self, v):
        if math.isfinite(v) and bits(v) != bits(-0.0):
            if v == int(v) and -32 <= v <= 31:
                return self.byte(int(v) + 32)
            if v * 8 == int(v * 8) and -2 <= v < 2:
                return self.byte(0x40 | (int(v * 8) + 16))
        for i, s in enumerate(SPECIALS):
            if s is not None and bits(s) == bits(v):
                return self.byte(0x60 | i)
        if math.isnan(v):
            return self.byte(0x62)
        self.byte(0x80)
        self.b += struct.pack("<d", v)
        return self

    def _header(self, n, preferred):
        if preferred is not None and n == preferred:
            return self.byte(0x00)
        if n >= 64:
            return self.byte(0xF0 | ((n - 64) & 3)).byte((n - 64) // 4)
        assert preferred is None or n < 48, "length not encodable beside a preferred length"
        return self.byte((0xC0 if preferred is not None else 0) | n)

    def array(self, values, preferred=None):
        self._header(len(values), preferred)
        self.byte(0)
        for v in values:
            self.value(v)
        return self

    def grid(self, start, step, n, preferred=None):
        self._header(n, preferred)
        return self.byte(1).value(start).value(step)

    def count(self, kind="all", k=0):
        if kind == "zero":
            return self.byte(12)
        if kind == "fewer":
            return self.byte(13).byte(k)
        if kind == "huge":
            return self.byte(14).byte(k)
        return self.byte(0)

    def op(self, op, flags=0):
        return self.byte(op).byte(flags)

    # -- parameters --------------------------------------------------------------------------
    def chebyshev_params(self, n, x_min, x_max, clenshaw):
        assert n < 70
        self.n_points = n
        return self.byte(n).value(x_min).value(x_max).byte(1 if clenshaw else 0)

    def rbf_params(self, kernel, epsilon):
        return self.byte(kernel).value(epsilon)

    def lsq_params(self, degree):
        return self.byte(degree)

    def params(self, **kw):
        if self.family == "chebyshev":
            return self.chebyshev_params(kw.get("n", 5), kw.get("x_min", -1.0), kw.get("x_max", 1.0),
                                         kw.get("clenshaw", True))
        if self.family == "rbf":
            return self.rbf_params(kw.get("kernel", 0), kw.get("epsilon", 1.0))
        if self.family == "least_squares":
            return self.lsq_params(kw.get("degree", 2))
        return self

    # -- operations ---------------------------------------------------------------------------
    def fit(self, x=None, y=None, dy=None, flags=0, counts=None):
        self.op(OP_FIT, flags)
        if self.family == "chebyshev":
            self.array(y, preferred=self.n_points)
            for c in counts or [("all",)]:
                self.count(*c)
            return self
        self.array(x)
        self.array(y, preferred=len(x))
        if self.family == "hermite":
            self.array(dy, preferred=len(x))
        n_counts = 3 if self.family == "hermite" else 2
        for c in (counts or [("all",)] * n_counts):
            self.count(*c)
        return self

    def eval(self, x, flags=0):
        return self.op(OP_EVAL, flags).value(x)

    def many(self, xs, flags=0, count=("all",)):
        self.op(OP_MANY, flags).array(xs)
        return self.count(*count)

    def many_grid(self, start, step, n, flags=0):
        self.op(OP_MANY, flags).grid(start, step, n)
        return self.count()

    def add_point(self, x, y, flags=0):
        return self.op(OP_ADD, flags).value(x).value(y)

    def update_y(self, y, n_points, flags=0, count=("all",)):
        """n_points: the node count the target tracks (the preferred length of y)."""
        self.op(OP_UPDATE, flags).array(y, preferred=n_points)
        return self.count(*count)

    def weights(self, sel=0, flags=0):
        return self.op(OP_WEIGHTS, flags).byte(sel)

    def reader(self, sel):
        return self.op(OP_READER).byte(sel)

    def simple(self, op, flags=0):
        return self.op(op, flags)


BATCH_SIZES = [0, 1, 3, 4, 7, 8, 11, 12, 17, 33, 70]
QUERIES = [-1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0, math.nan, math.inf, -math.inf, -0.0]


def xy_family_seeds(family):
    seeds = []
    x3, y3 = [0.0, 1.0, 2.0], [1.0, 3.0, 7.0]
    # The fitted cases of the unit tests, single and batch evaluation at and between nodes.
    for x, y in [(x3, y3), ([2.0, 0.0, 1.0], [7.0, 1.0, 3.0]), ([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0]),
                 ([0.0, 2.0, 4.0], [4.0, 2.0, 0.0])]:
        s = Seed(family).params()
        dy = [1.0, 3.0, 5.0, 7.0][: len(x)] if family == "hermite" else None
        s.fit(x, y, dy)
        for q in QUERIES:
            s.eval(q)
        for n in BATCH_SIZES:
            s.many_grid(-0.5, 0.25, n)
        s.many(QUERIES, flags=IN_PLACE)
        s.simple(OP_REFIT)
        seeds.append(s)
    # Check order: NULL handle, NULL pointers, unequal and empty lengths, huge counts.
    s = Seed(family).params()
    dy = [1.0, 3.0, 5.0] if family == "hermite" else None
    s.fit(x3, y3, dy, flags=NULL_HANDLE).fit(x3, y3, dy, flags=NULL_A).fit(x3, y3, dy, flags=NULL_B)
    if family == "hermite":
        s.fit(x3, y3, dy, flags=NULL_C)
    n_counts = 3 if family == "hermite" else 2
    s.fit(x3, y3[:2], [1.0, 3.0] if dy else None, counts=[("all",)] * n_counts)
    s.fit(x3, y3, dy, counts=[("zero",)] * n_counts)
    s.fit(x3, y3, dy, counts=[("fewer", 2)] + [("all",)] * (n_counts - 1))
    s.fit(x3, y3, dy, counts=[("huge", HUGE_SIZE_MAX)] * n_counts)
    s.fit(x3, y3, dy, counts=[("huge", 0)] + [("all",)] * (n_counts - 1))
    s.eval(0.5, flags=NULL_A).many([0.5], flags=NULL_A).many([0.5], flags=NULL_B)
    s.many([0.5]).many([0.5], count=("zero",)).many([0.5], count=("huge", 0))
    s.fit(x3, y3, dy).many([0.5], count=("huge", HUGE_SIZE_MAX))
    s.simple(OP_NULLS).reader(3).reader(0x85)
    seeds.append(s)
    # A failed refit (repeated x) keeps the old fit; destroy, then calls on no handle.
    s = Seed(family).params()
    s.fit(x3, y3, [1.0, 3.0, 5.0] if family == "hermite" else None)
    s.fit([0.0, 1.0, 1.0], [1.0, 2.0, 3.0], [0.0, 0.0, 0.0] if family == "hermite" else None)
    s.eval(0.5).fit([0.0, math.nan, 2.0], [1.0, 2.0, 3.0], [0.0, 0.0, 0.0] if family == "hermite" else None)
    s.fit([0.0, 1.0, 2.0], [1.0, math.inf, 3.0], [0.0, 0.0, 0.0] if family == "hermite" else None)
    s.eval(1.5).simple(OP_DESTROY).eval(0.5).many([0.5]).simple(OP_CREATE).params().eval(0.5)
    seeds.append(s)
    # Larger uniform and nearly uniform grids: the fast paths and every block size.
    n = 40 if family == "rbf" else 300
    s = Seed(family).params()
    s.op(OP_FIT).grid(-3.0, 0.03125, n).grid(1.0, 0.5, n, preferred=n)
    if family == "hermite":
        s.grid(0.0, 0.125, n, preferred=n)
    for _ in range(3 if family == "hermite" else 2):
        s.count()
    for start, step, m in [(-4.0, 0.0078125, 1087), (5.0, -0.01, 257), (-3.0, 0.03125, 64)]:
        s.many_grid(start, step, m)
    s.many_grid(-3.0, 0.03125, 300, flags=IN_PLACE)
    seeds.append(s)
    return seeds


def lagrange_extra():
    s = Seed("lagrange")
    s.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0]).add_point(3.0, 13.0).eval(4.0)
    s.update_y([2.0, 6.0, 14.0, 26.0], 4).update_y([1.0, 2.0], 4).update_y([1.0], 4, count=("zero",))
    s.update_y([1.0], 4, flags=NULL_A).update_y([1.0], 4, count=("huge", 0)).eval(0.5).simple(OP_REFIT)
    s.add_point(3.0, 1.0).add_point(math.nan, 1.0).add_point(3.0 + 2.0 ** -50, 1.0).eval(3.5)
    u = Seed("lagrange").add_point(1.0, 2.0).update_y([1.0, 2.0], 0).fit([0.0], [5.0]).eval(0.0).eval(1.0)
    return [s, u]


def chebyshev_seeds():
    seeds = []
    for n, lo, hi, clen in [(5, -1.0, 1.0, True), (5, -1.0, 1.0, False), (8, 0.0, 10.0, True),
                            (64, -1.0, 1.0, True), (1, -2.0, 3.0, False), (3, 2.0, 4.0, True)]:
        s = Seed("chebyshev").params(n=n, x_min=lo, x_max=hi, clenshaw=clen)
        s.fit(None, [float(j * j % 7) for j in range(n)], counts=[("all",)])
        for q in [lo, hi, (lo + hi) / 2, hi + 1.0, math.nan, -0.0]:
            s.eval(q)
        for m in BATCH_SIZES:
            s.many_grid(lo, (hi - lo) / 128, m)
        s.many([lo, hi + 1.0, lo])
        s.simple(OP_REFIT)
        seeds.append(s)
    s = Seed("chebyshev").params(n=3)
    s.many([0.0], count=("zero",)).eval(0.0).eval(0.0, flags=NULL_A | NULL_HANDLE)
    s.fit(None, [1.0, 2.0], counts=[("all",)]).fit(None, [1.0, 2.0, 3.0], flags=NULL_A, counts=[("all",)])
    s.fit(None, [1.0, 2.0, 3.0], counts=[("huge", HUGE_SIZE_MAX)]).simple(OP_NULLS)
    seeds.append(s)
    for n, lo, hi in [(0, -1.0, 1.0), (3, 1.0, 1.0), (3, 2.0, 1.0), (3, math.nan, 1.0), (3, -math.inf, math.inf)]:
        seeds.append(Seed("chebyshev").params(n=n, x_min=lo, x_max=hi).eval(0.0).simple(OP_CREATE).params())
    # n_points no array can have
    seeds.append(Seed("chebyshev").byte(0xF0 | HUGE_SIZE_MAX).value(-1.0).value(1.0).byte(1).eval(0.0))
    return seeds


def least_squares_seeds():
    seeds = []
    for degree in [0, 1, 2, 3]:
        s = Seed("least_squares").params(degree=degree)
        s.fit([0.0, 1.0, 2.0, 3.0, 4.0], [1.0, 3.0, 7.0, 13.0, 21.0])
        for q in QUERIES:
            s.eval(q)
        for n in BATCH_SIZES:
            s.many_grid(-0.5, 0.25, n)
        seeds.append(s.simple(OP_REFIT))
    s = Seed("least_squares").params(degree=2)
    s.fit([0.0, 1.0, 2.0], [1.0, 2.0]).fit([0.0, 1.0], [1.0, 2.0]).fit([1.0, 1.0, 1.0], [1.0, 2.0, 3.0])
    s.fit([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], counts=[("zero",), ("zero",)])
    s.fit([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], counts=[("huge", 0), ("all",)])
    s.fit([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], counts=[("huge", 0), ("huge", 0)]).simple(OP_NULLS)
    seeds.append(s)
    for sel in [0xF0, 0xF4, 0xF7]:  # degrees SIZE_MAX, 2000, 200
        seeds.append(Seed("least_squares").byte(sel).fit([0.0, 1.0, 2.0], [1.0, 2.0, 3.0]).eval(0.5))
    return seeds


def rbf_seeds():
    seeds = []
    for kernel in range(5):
        for eps in [1.0, 0.5, 3.0]:
            s = Seed("rbf").params(kernel=kernel, epsilon=eps)
            s.fit([0.0, 1.0, 2.0], [1.0, 3.0, 2.0]).weights(0).weights(1).weights(2).weights(3)
            s.weights(4 | (HUGE_SIZE_MAX << 3))
            for q in QUERIES:
                s.eval(q)
            for n in BATCH_SIZES:
                s.many_grid(-0.5, 0.25, n)
            seeds.append(s.simple(OP_REFIT))
    s = Seed("rbf").params(kernel=0, epsilon=1.0)
    s.fit([0.0, 2.0, 1.0], [1.0, 5.0]).fit([0.0, 1.0, 1.0], [1.0, 2.0, 3.0]).weights(0).weights(0, flags=NULL_A)
    s.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 1.0]).many([-1.0, 0.0, 0.5, 3.0, 4.0, math.nan])
    s.fit([0.0], [1.0], counts=[("huge", 0), ("all",)]).simple(OP_NULLS)
    seeds.append(s)
    for sel, eps in [(5, 1.0), (0xFF, 1.0), (0, 0.0), (0, -1.0), (0, math.nan), (1, -0.0), (2, 5e-324)]:
        seeds.append(Seed("rbf").byte(sel).value(eps).fit([0.0, 1.0], [1.0, 2.0]).eval(0.5))
    return seeds


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    seeds = []
    for family in ["linear", "newton", "lagrange", "hermite", "quadratic", "cubic_spline"]:
        seeds += xy_family_seeds(family)
    seeds += xy_family_seeds("least_squares") + xy_family_seeds("rbf")
    seeds += lagrange_extra() + chebyshev_seeds() + least_squares_seeds() + rbf_seeds()
    for name in os.listdir(out):
        if name.startswith("seed-"):
            os.remove(os.path.join(out, name))
    for s in seeds:
        data = bytes(s.b)
        name = "seed-%s-%s" % (s.family, hashlib.sha1(data).hexdigest()[:16])
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), out))


if __name__ == "__main__":
    main()
