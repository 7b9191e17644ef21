"""Fitted interpolators evaluated over chunked dask arrays with map_blocks, on the threaded
scheduler and on a local distributed cluster of two worker processes (the interpolators
travel there by pickle): every chunk's values are the bits of evaluating the whole array."""
import os
import sys

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")

import pelumbra

RNG = np.random.default_rng(11)
X = np.sort(RNG.uniform(-1.0, 1.0, 60))
X[0], X[-1] = -1.0, 1.0
Y = np.sin(3.0 * X) + 0.1 * RNG.standard_normal(X.size)
# Uneven chunks (the last one short), sorted and unsorted stretches, knots hit exactly.
QUERIES = np.concatenate([np.linspace(-1.0, 1.0, 4000), RNG.uniform(-1.0, 1.0, 6000), X])
CHUNKS = 1537
SHUFFLE = RNG.permutation(X.size)  # unsorted data for the linear fit to sort
GRID = np.linspace(-1.0, 1.0, 15)  # the Gaussian kernel's grid path
ARGUMENTS = {"ChebyshevInterpolator": (24,), "LeastSquaresInterpolator": (5,), "RBFInterpolator": ("gaussian", 4.0)}


def fitted():
    """One fitted interpolator of every class, over [-1, 1]."""
    made = {}
    for cls, fit in [
        ("LinearInterpolator", lambda i: i.fit(X[SHUFFLE], Y[SHUFFLE])),
        ("LagrangeInterpolator", lambda i: i.fit(X[::6], Y[::6])),
        ("NewtonInterpolator", lambda i: i.fit(X[::6], Y[::6])),
        ("HermiteInterpolator", lambda i: i.fit(X[::8], Y[::8], np.cos(X[::8]))),
        ("QuadraticInterpolator", lambda i: i.fit(X, Y)),
        ("CubicSplineInterpolator", lambda i: i.fit(X, Y)),
        ("LeastSquaresInterpolator", lambda i: i.fit(X, Y)),
        ("RBFInterpolator", lambda i: i.fit(GRID, np.sin(3.0 * GRID))),
        ("ChebyshevInterpolator", lambda i: i.fit_function(lambda t: float(np.sin(3.0 * t)))),
    ]:
        if hasattr(pelumbra, cls):
            interp = getattr(pelumbra, cls)(*ARGUMENTS.get(cls, ()))
            fit(interp)
            made[cls] = interp
    return made


def lazy(interps):
    """Each interpolator over the chunked queries twice: as map_blocks' function, which goes
    with every chunk's task, and as one delayed value that the graph holds once (the way to
    ship a large model)."""
    queries = da.from_array(QUERIES, chunks=CHUNKS)
    assert queries.numblocks[0] > 1
    with_every_task = [queries.map_blocks(interp, dtype=np.float64, meta=np.empty(0))
                       for interp in interps.values()]
    held_once = [queries.map_blocks(lambda block, f: f(block), dask.delayed(interp), dtype=np.float64,
                                    meta=np.empty(0))
                 for interp in interps.values()]
    return with_every_task + held_once


def assert_bits_of_whole_array(interps, results):
    assert len(results) == 2 * len(interps)
    for (cls, interp), result, again in zip(interps.items(), results[:len(interps)], results[len(interps):]):
        expected = interp(QUERIES).view(np.uint64).tolist()
        for r in (result, again):
            assert isinstance(r, np.ndarray) and r.dtype == np.float64, cls
            assert r.view(np.uint64).tolist() == expected, cls


def test_threaded_scheduler_matches_the_whole_array():
    interps = fitted()
    results = dask.compute(*lazy(interps), scheduler="threads", num_workers=4)
    assert_bits_of_whole_array(interps, results)


def in_worker():
    return os.getpid(), "pelumbra" in sys.modules


def test_distributed_cluster_of_two_processes_matches_the_whole_array():
    distributed = pytest.importorskip("distributed")
    interps = fitted()
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None,
                                  scheduler_kwargs={"dashboard": False}, silence_logs=40,
                                  death_timeout=60) as cluster, \
            distributed.Client(cluster, timeout=60) as client:
        futures = client.compute(lazy(interps))
        distributed.wait(futures, timeout=120)
        results = client.gather(futures)
        workers = client.run(in_worker)
    assert_bits_of_whole_array(interps, results)
    # The chunks were evaluated in the worker processes, by unpickled interpolators.
    assert len(workers) == 2
    assert all(pid != os.getpid() for pid, _ in workers.values())
    assert any(imported for _, imported in workers.values())
