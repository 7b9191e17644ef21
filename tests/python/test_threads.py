"""Threads on instances of every class, shared and not shared.

No method releases the interpreter lock, so two threads can only meet inside one call
while Python code runs in it: a __float__ or an iteration that lets another thread in.
The conversions below do exactly that (time.sleep(0) hands the lock over), so a thread
calling a shared instance sits inside the call while others call it too. The borrow guard
must then refuse the conflicting call with its RuntimeError and let the first go on, and
every value any thread sees must be the value of one state the instance really had: never
a mixture of two fits within one result, never anything else.
"""
import struct
import sys
import threading
import time

import numpy as np
import pytest

import pelumbra

X = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0]
Y_A = [x * x for x in X]
Y_B = [3.0 - 0.5 * x for x in X]
DY_A = [2.0 * x for x in X]
DY_B = [-0.5] * len(X)
PROBES = [0.25, 0.75, 1.0, 1.1, 2.2, 2.9]
CHEBYSHEV = dict(n_points=len(X), x_min=0.0, x_max=3.0)

READ_BORROW = "Already mutably borrowed"
WRITE_BORROW = "Already borrowed"


class Slow:
    """A number whose conversion lets other threads run in the middle of a call."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return self.value


def slow(values):
    return [Slow(v) for v in values]


def chebyshev_values(func):
    return [func(t) for t in pelumbra.ChebyshevInterpolator(**CHEBYSHEV).get_nodes()]


# Per class: how to make an instance, and the changing calls its writers make. Each write
# is (name, call(instance, wrap)) where wrap turns a list of floats into the argument
# actually passed (plain for the reference states, slow in the threads).
def two_point_writes(fit_args_a, fit_args_b):
    return [
        ("fit A", lambda f, w: f.fit(*[w(a) for a in fit_args_a])),
        ("fit B", lambda f, w: f.fit(*[w(b) for b in fit_args_b])),
    ]


def y_updates():
    return [
        ("update_y A", lambda f, w: f.update_y(w(Y_A))),
        ("update_y B", lambda f, w: f.update_y(w(Y_B))),
        ("add_point", lambda f, w: f.add_point(*w([1.25, 9.0]))),
    ]


CLASSES = {
    "LinearInterpolator": (lambda: pelumbra.LinearInterpolator(),
                           two_point_writes((X, Y_A), (X, Y_B)) + y_updates()),
    "LagrangeInterpolator": (lambda: pelumbra.LagrangeInterpolator(),
                             two_point_writes((X, Y_A), (X, Y_B)) + y_updates()),
    "NewtonInterpolator": (lambda: pelumbra.NewtonInterpolator(), two_point_writes((X, Y_A), (X, Y_B))),
    "QuadraticInterpolator": (lambda: pelumbra.QuadraticInterpolator(), two_point_writes((X, Y_A), (X, Y_B))),
    "CubicSplineInterpolator": (lambda: pelumbra.CubicSplineInterpolator(),
                                two_point_writes((X, Y_A), (X, Y_B))),
    "HermiteInterpolator": (lambda: pelumbra.HermiteInterpolator(),
                            two_point_writes((X, Y_A, DY_A), (X, Y_B, DY_B))),
    "LeastSquaresInterpolator": (lambda: pelumbra.LeastSquaresInterpolator(2),
                                 two_point_writes((X, Y_A), (X, Y_B))),
    "RBFInterpolator": (lambda: pelumbra.RBFInterpolator("multiquadric", 1.5),
                        two_point_writes((X, Y_A), (X, Y_B))),
    "ChebyshevInterpolator": (
        lambda: pelumbra.ChebyshevInterpolator(**CHEBYSHEV),
        two_point_writes((chebyshev_values(lambda t: t * t),), (chebyshev_values(lambda t: 3.0 - 0.5 * t),)) + [
            ("fit_function", lambda f, w: f.fit_function(
                (lambda t: Slow(t * t)) if w is slow else (lambda t: t * t))),
            ("set_method Direct", lambda f, w: f.set_method(False)),
            ("set_method Clenshaw", lambda f, w: f.set_method(True)),
        ]),
}
NAMES = [name for name in CLASSES if hasattr(pelumbra, name)]


def bits(values):
    """Values as their exact bit patterns, so equality is equality of every bit."""
    return tuple(struct.pack("<d", v) for v in values)


def reference_states(name):
    """Every state reachable from a first fit by the class's writes, as the bits of the
    values at PROBES: found by replaying write sequences on fresh instances."""
    make, writes = CLASSES[name]

    def replay(history):
        interp = make()
        for index in history:
            try:
                writes[index][1](interp, list)
            except ValueError:
                pass  # a write that fails in this state (a length, a repeated x) changes nothing
        return bits(interp(np.array(PROBES)))

    states = {}
    frontier = [(0,), (1,)]
    while frontier:
        history = frontier.pop()
        state = replay(history)
        if state in states:
            continue
        states[state] = history
        assert len(states) < 64, "state set does not close"
        frontier.extend(history + (i,) for i in range(len(writes)))
    return set(states)


def run_threads(targets, done, seconds=10.0):
    """Runs each target(stop) in its own thread until done() turns true (or, on a machine
    too busy to get there, the time runs out); raises the first exception of any thread."""
    deadline = time.monotonic() + seconds
    failures = []

    def runner(target):
        try:
            target(lambda: failures or done() or time.monotonic() > deadline)
        except BaseException as error:  # noqa: B036 - reported by the main thread
            failures.append(error)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=runner, args=(t,)) for t in targets]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    finally:
        sys.setswitchinterval(old)
    if failures:
        raise failures[0]


@pytest.mark.parametrize("name", NAMES)
def test_shared_instance_sees_only_whole_states_or_borrow_errors(name):
    make, writes = CLASSES[name]
    states = reference_states(name)
    per_point = [{state[i] for state in states} for i in range(len(PROBES))]
    interp = make()
    writes[0][1](interp, list)
    seen = {"read ok": 0, "read refused": 0, "write ok": 0, "write refused": 0}

    def read_one(stop, kind):
        while not stop():
            try:
                if kind == "float":
                    i = seen["read ok"] % len(PROBES)
                    value = interp(PROBES[i])
                    assert bits([value])[0] in per_point[i], (PROBES[i], value)
                elif kind == "slow list":
                    # The call holds its borrow across every thread switch inside it, so
                    # all values come from one state.
                    assert bits(interp(slow(PROBES))) in states
                else:
                    assert bits(interp(np.array(PROBES))) in states
                seen["read ok"] += 1
            except RuntimeError as error:
                assert str(error) == READ_BORROW
                seen["read refused"] += 1
            time.sleep(1e-4)  # a gap in which a write can take the instance

    def write(stop):
        i = 0
        while not stop():
            try:
                writes[i % len(writes)][1](interp, slow)
                seen["write ok"] += 1
            except RuntimeError as error:
                assert str(error) == WRITE_BORROW
                seen["write refused"] += 1
            except ValueError:
                pass  # refused by the core in this state: the instance is unchanged
            i += 1
            time.sleep(1e-4)  # a gap in which the readers see the new state

    readers = [lambda stop, k=k: read_one(stop, k) for k in ("float", "slow list", "array")]
    run_threads(readers + [write], done=lambda: min(seen.values()) >= 40)

    # Both kinds of conflict happened, and writes got through between them.
    assert min(seen.values()) > 0, seen
    # Nothing is left borrowed: a refit and a call go through.
    writes[1][1](interp, list)
    assert bits(interp(np.array(PROBES))) in states


@pytest.mark.parametrize("name", NAMES)
def test_instances_of_their_own_never_meet_a_borrow_error(name):
    make, writes = CLASSES[name]
    expected = []
    for index in (0, 1):
        interp = make()
        writes[index][1](interp, list)
        expected.append(bits(interp(PROBES)))

    rounds = [0]

    def worker(stop):
        interp = make()
        i = 0
        while not stop():
            writes[i % 2][1](interp, slow)  # no RuntimeError may escape: nobody else holds it
            assert bits(interp(slow(PROBES))) == expected[i % 2]
            assert bits(interp(np.array(PROBES))) == expected[i % 2]
            i += 1
            rounds[0] += 1

    run_threads([worker] * 4, done=lambda: rounds[0] >= 200)


def wait_inside(event_in, event_out):
    """A number whose conversion signals that the call is under way, then waits."""

    class Gate:
        def __float__(self):
            event_in.set()
            assert event_out.wait(10)
            return 0.5

    return Gate()


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("holder", ["reader", "writer"])
def test_a_call_in_progress_in_another_thread_refuses_the_conflicting_one(name, holder):
    make, writes = CLASSES[name]
    interp = make()
    writes[0][1](interp, list)
    before = bits(interp(np.array(PROBES)))
    inside, release = threading.Event(), threading.Event()
    results = []

    def first():
        gate = wait_inside(inside, release)
        try:
            if holder == "reader":
                results.append(interp([gate]))
            else:
                # A list argument that passes its gate before failing, so the write holds
                # the exclusive borrow while it waits and then changes nothing.
                results.append(writes[0][1](interp, lambda values: [gate] + ["not a number"]))
        except Exception as error:  # noqa: BLE001 - recorded and checked below
            results.append(error)

    thread = threading.Thread(target=first)
    thread.start()
    assert inside.wait(10)
    try:
        if holder == "reader":
            with pytest.raises(RuntimeError, match=f"^{WRITE_BORROW}$"):
                writes[1][1](interp, list)
            assert bits(interp(np.array(PROBES))) == before  # shared borrows nest
        else:
            with pytest.raises(RuntimeError, match=f"^{READ_BORROW}$"):
                interp(0.5)
            with pytest.raises(RuntimeError, match=f"^{WRITE_BORROW}$"):
                writes[1][1](interp, list)
    finally:
        release.set()
        thread.join(10)
    if holder == "reader":
        assert type(results[0]) is list and len(results[0]) == 1
    else:
        assert isinstance(results[0], (TypeError, ValueError))
    assert bits(interp(np.array(PROBES))) == before
