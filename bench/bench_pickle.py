"""Pickling every class at 10^6 points against SciPy's CubicSpline, then the README's Dask example at scale.

Run against the installed module:
    python3 -m pip install . && python3 bench/bench_pickle.py
(or against a development build with PYTHONPATH pointing at its directory).

Pickling: pickle.dumps(model, protocol=5) and pickle.loads of its result, each class with
10^6 points (or nodes, or centres), against the same for scipy.interpolate.CubicSpline on
10^6 knots; times in milliseconds, the ratio SciPy's time divided by ours. Classes whose fit
at that size would take hours (Lagrange, Newton, Hermite, RBF: quadratic or cubic in the
points) and Chebyshev (whose nodes a fit samples one by one) get a state of that size made
directly and taken back with __setstate__, which is exactly what a load does.

Dask: the README's example, 10^8 queries in chunks of 10^6 on a LocalCluster of two worker
processes with one thread each, the spline of 1001 knots travelling by pickle, computed back
to the client; ours against CubicSpline on the same knots, the same query array and the same
cluster. --dask-queries sets the count (0 skips the group).
"""
import pickle

import numpy as np
from scipy.interpolate import CubicSpline

import harness
import pelumbra

POINTS = 1_000_000


def f64(values):
    return np.ascontiguousarray(values, dtype="<f8").tobytes()


def made_from_state(cls, arguments, fields):
    """An instance of `cls` holding a state of the given fields (float64 arrays)."""
    interp = getattr(pelumbra, cls)(*arguments)
    interp.__setstate__((cls, 2) + tuple(arguments) + tuple(f64(f) for f in fields))
    return interp


def models(n):
    """One model per class with n points, and how it was made."""
    rng = np.random.default_rng(20261218)
    x = np.linspace(1000.0, 2000.0, n)
    y = np.sin(x / 37.0)
    out = {}
    for cls in ("LinearInterpolator", "QuadraticInterpolator", "CubicSplineInterpolator"):
        interp = getattr(pelumbra, cls)()
        interp.fit(x, y)
        out[cls] = (interp, "fitted")
    least = pelumbra.LeastSquaresInterpolator(3)
    least.fit(x, y)
    out["LeastSquaresInterpolator"] = (least, "fitted, degree 3")
    weights = rng.uniform(-1.0, 1.0, n)
    crafted = {
        "LagrangeInterpolator": ((), (x, y, weights)),
        "NewtonInterpolator": ((), (x, y)),
        "HermiteInterpolator": ((), (x, y, np.cos(x / 37.0) / 37.0, rng.uniform(-1.0, 1.0, 2 * n))),
        "RBFInterpolator": (("gaussian", 1.0), (x, weights)),
        "ChebyshevInterpolator": ((n, 1000.0, 2000.0, True), (rng.uniform(-1.0, 1.0, n) / np.arange(1, n + 1),)),
    }
    for cls, (arguments, fields) in crafted.items():
        out[cls] = (made_from_state(cls, arguments, fields), "state of that size given to __setstate__")
    return out


def pickle_group(args):
    n = harness.sized(args, POINTS, 20_000)
    x = np.linspace(1000.0, 2000.0, n)
    peer = CubicSpline(x, np.sin(x / 37.0))
    peer_data = pickle.dumps(peer, protocol=5)
    group = harness.Group("pickle, protocol 5", "scipy CubicSpline (dump, load)", "bench/bench_pickle.py",
                          ("pelumbra", "scipy"))
    for cls, (interp, how) in models(n).items():
        data = pickle.dumps(interp, protocol=5)
        clone = pickle.loads(data)
        assert clone.__reduce__() == interp.__reduce__()
        ours, theirs = harness.best_times(lambda: pickle.dumps(interp, protocol=5),
                                          lambda: pickle.dumps(peer, protocol=5), args.repeat)
        group.add(f"{cls} dump", ours, theirs, unit="ms", target=1.0)
        ours, theirs = harness.best_times(lambda: pickle.loads(data), lambda: pickle.loads(peer_data), args.repeat)
        group.add(f"{cls} load", ours, theirs, unit="ms", target=1.0)
        if how != "fitted":
            group.notes.append(f"{cls}: {how}")
    group.notes.append(f"{n} points each; bytes: ours as pickled, scipy {len(peer_data)}")
    return group


def dask_group(args, repeat):
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    queries_count = args.dask_queries if not args.quick else 1_000_000
    chunk = min(1_000_000, queries_count)
    x = np.linspace(0.0, 10.0, 1001)
    spline = pelumbra.CubicSplineInterpolator()
    spline.fit(x, np.sin(x))
    peer = CubicSpline(x, np.sin(x))
    queries = da.random.default_rng(0).uniform(0.0, 10.0, size=queries_count, chunks=chunk)
    group = harness.Group("README Dask example", "scipy CubicSpline in the same graph", "bench/bench_pickle.py",
                          ("pelumbra", "scipy"))
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, Client(cluster):
        ours_graph = queries.map_blocks(spline, dtype=np.float64)
        peer_graph = queries.map_blocks(peer, dtype=np.float64)
        # Once each untimed: the workers import both libraries, and the values agree.
        ours_values, peer_values = ours_graph.compute(), peer_graph.compute()
        assert float(np.abs(ours_values - peer_values).max()) < 1e-9
        del ours_values, peer_values
        ours, theirs = harness.best_times(ours_graph.compute, peer_graph.compute, repeat)
    group.add(f"{queries_count:.0e} queries, chunks of {chunk:.0e}, 2 workers", ours, theirs, queries_count)
    group.notes.append("map_blocks(model) over the same query array, values computed back to the client")
    return group


def main():
    p = harness.parser(__doc__, repeat=5)
    p.add_argument("--dask-queries", type=int, default=100_000_000,
                   help="queries of the Dask example (default 10^8; 0 skips it)")
    args = harness.parse(p)
    groups = [pickle_group(args)]
    if args.dask_queries > 0:
        # A run of 10^8 queries takes tens of seconds: three rounds at most.
        groups.append(dask_group(args, min(args.repeat, 3)))
    harness.report(groups, args, "pelumbra pickling and Dask vs scipy CubicSpline")


if __name__ == "__main__":
    main()
