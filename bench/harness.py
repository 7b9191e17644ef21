"""The timing harness every benchmark script of bench/ shares.

A script builds its workloads, times them with `best_times` (ours and the peer's runs
alternating, the best of several repetitions kept), collects `Row`s into `Group`s (one group
per method and peer) and hands them to `report`, which prints a table per group and, with
--json, writes them in the schema of docs/bench_ratios.json for bench/run_all.py.

Every ratio is the peer's time divided by ours: above 1, we are faster. Where a script
compares us with ourselves (one core against all, sorted against shuffled queries) the
"peer" side is the slower configuration the goal is stated against.
"""
import argparse
import contextlib
import json
import os
import platform
import sys
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Optional


def load_average():
    """The one-minute load average, the figure that says how quiet the machine was."""
    try:
        return round(os.getloadavg()[0], 2)
    except OSError:
        return None


def best_of(runs, repeat, setup=None):
    """Best wall-clock time of each run, the runs taking turns in every repetition so that
    drift in the machine's speed (other load, frequency) weighs on all of them alike.
    `setup` holds, per run, an untimed call to make before it (for example a change of CPU
    affinity) or None."""
    best = [float("inf")] * len(runs)
    setup = setup or [None] * len(runs)
    for _ in range(max(1, repeat)):
        for side, run in enumerate(runs):
            if setup[side] is not None:
                setup[side]()
            start = time.perf_counter()
            run()
            best[side] = min(best[side], time.perf_counter() - start)
    return best


def best_times(ours, theirs, repeat, setup=None):
    """Best time of ours and of the peer's, alternating (see best_of)."""
    return best_of((ours, theirs), repeat, setup)


def best_time(run, repeat):
    """Best wall-clock time of one run alone."""
    best = float("inf")
    for _ in range(max(1, repeat)):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def looped(call, count, argument=None):
    """`count` calls of `call` in a plain Python loop: where both sides are timed this way,
    the loop's own overhead weighs on both alike."""
    if argument is None:
        def run():
            for _ in range(count):
                call()
    else:
        def run():
            for _ in range(count):
                call(argument)
    return run


# The units a row can be reported in, with the factor from seconds per item.
UNITS = {"ns/pt": 1e9, "ns/call": 1e9, "us/call": 1e6, "us/fit": 1e6, "ms": 1e3}


@dataclass
class Row:
    """One case: our time and the peer's, each for `count` items (points, calls, fits)."""
    case: str
    ours: float
    peer: float
    count: int = 1
    peer_count: Optional[int] = None  # when the peer runs fewer items (it is far slower)
    unit: str = "ns/pt"
    target: Optional[float] = None

    @property
    def ours_each(self):
        return self.ours / self.count

    @property
    def peer_each(self):
        return self.peer / (self.peer_count or self.count)

    @property
    def ratio(self):
        return self.peer_each / self.ours_each

    @property
    def met(self):
        return None if self.target is None else self.ratio >= self.target


@dataclass
class Group:
    """The rows of one method against one peer, with when and under what load they were run."""
    method: str
    peer: str
    source: str
    columns: tuple = ("pelumbra", "peer")
    rows: list = field(default_factory=list)
    skipped: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    load_start: Optional[float] = field(default_factory=load_average)

    def add(self, case, ours, peer, count=1, **kw):
        row = Row(case, ours, peer, count, **kw)
        self.rows.append(row)
        return row

    def skip(self, case, why):
        self.skipped.append(f"{case}: {why}")

    def as_json(self):
        loads = [v for v in (self.load_start, load_average()) if v is not None]
        out = {
            "method": self.method,
            "peer": self.peer,
            "source": self.source,
            "measured": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "load": max(loads) if loads else None,
            "rows": [{
                "case": r.case,
                "ratio": round(r.ratio, 2),
                "target": r.target,
                "pelumbra": f"{r.ours_each * UNITS[r.unit]:.2f}",
                "peer": f"{r.peer_each * UNITS[r.unit]:.2f}",
                "columns": f"{self.columns[0]} {r.unit} | {self.columns[1]} {r.unit}",
            } for r in self.rows],
        }
        if self.skipped:
            out["skipped"] = list(self.skipped)
        if self.notes:
            out["notes"] = list(self.notes)
        return out


def versions():
    """Versions of what the figures depend on, for the record of a run."""
    found = {"python": platform.python_version()}
    for name in ("numpy", "scipy", "threadpoolctl"):
        module = sys.modules.get(name)
        if module is None:
            with contextlib.suppress(ImportError):
                module = __import__(name)
        if module is not None:
            found[name] = getattr(module, "__version__", "?")
    with contextlib.suppress(Exception):
        from importlib import metadata
        found["pelumbra"] = metadata.version("pelumbra")
    with contextlib.suppress(Exception):
        import pelumbra
        found["pelumbra module"] = pelumbra.__file__
    return found


def parser(doc, repeat=5):
    """The options every script takes: --repeat, --quick (small sizes, few repetitions: a
    check that the script runs, not a measurement) and --json (write the groups there)."""
    first, _, rest = doc.strip().partition("\n\n")
    p = argparse.ArgumentParser(description=" ".join(first.split()),
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=rest)
    p.add_argument("--repeat", type=int, default=None,
                   help=f"repetitions per measurement, the best is kept (default {repeat}, 1 with --quick)")
    p.add_argument("--quick", action="store_true", help="small sizes and one repetition: checks that it runs")
    p.add_argument("--json", help="also write the groups as JSON (the schema of docs/bench_ratios.json)")
    p.set_defaults(default_repeat=repeat)
    return p


def parse(p, argv=None):
    args = p.parse_args(argv)
    if args.repeat is None:
        args.repeat = 1 if args.quick else args.default_repeat
    return args


def sized(args, full, quick):
    """The full size of a workload, or its small one under --quick."""
    return quick if args.quick else full


def report(groups, args, title=""):
    """Prints each group as a table; writes them as JSON when asked."""
    print(title or "", f"(best of {args.repeat}{', quick sizes' if args.quick else ''}; "
          f"load {load_average()}; " + ", ".join(f"{k} {v}" for k, v in versions().items()
                                                   if k != "pelumbra module") + ")")
    for group in groups:
        print(f"\n{group.method} vs {group.peer}")
        width = max([len(r.case) for r in group.rows] + [30])
        print(f"{'case':{width}} {'unit':>8} {group.columns[0]:>12} {group.columns[1]:>12} {'ratio':>8}  target")
        for r in group.rows:
            verdict = "" if r.target is None else f">= {r.target:<4} {'met' if r.met else 'MISSED'}"
            scale = UNITS[r.unit]
            print(f"{r.case:{width}} {r.unit:>8} {r.ours_each * scale:>12.2f} {r.peer_each * scale:>12.2f} "
                  f"{r.ratio:>8.2f}  {verdict}")
        for line in group.skipped:
            print(f"  skipped {line}")
        for line in group.notes:
            print(f"  note: {line}")
    if getattr(args, "json", None):
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"versions": versions(), "quick": args.quick, "repeat": args.repeat,
                       "groups": [g.as_json() for g in groups if g.rows]}, out, indent=1)


@contextlib.contextmanager
def cpus(allowed):
    """Runs the block with this thread (and the threads it starts) allowed only `allowed`."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, allowed)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def has(obj, name):
    """Whether the installed module offers `name` (the newer operations may be missing)."""
    return callable(getattr(obj, name, None))

