"""The per-object borrow guard: re-entrant calls made from Python code that runs during a
conversion (a custom __float__ or __iter__) meet RuntimeError; the outer call goes on."""
import pytest

import pelumbra
from conftest import fitted


def attempt(call):
    """Runs call and returns its outcome: ("ok", value) or (exception type, message)."""
    try:
        return ("ok", call())
    except Exception as error:
        return (type(error), str(error))


class Hook:
    """A float-convertible value that runs `action` while it is being converted."""

    def __init__(self, value, action):
        self.value, self.action, self.outcomes = value, action, []

    def __float__(self):
        self.outcomes.append(attempt(self.action))
        return self.value


class HookSequence:
    """A sequence whose iteration runs `action` first."""

    def __init__(self, values, action):
        self.values, self.action, self.outcomes = values, action, []

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        return self.values[index]

    def __iter__(self):
        self.outcomes.append(attempt(self.action))
        return iter(self.values)


# What the inner call does to the interpreter being used by the outer call.
READ_CALLS = {
    "call": lambda f: f(0.5),
    "call list": lambda f: f([0.5]),
    "repr": lambda f: repr(f),
}
WRITE_CALLS = {
    "fit": lambda f: f.fit([0.0, 1.0], [5.0, 5.0]),
    "update_y": lambda f: f.update_y([5.0, 5.0, 5.0]),
    "add_point": lambda f: f.add_point(9.0, 9.0),
}


@pytest.mark.parametrize("inner", list(WRITE_CALLS), ids=str)
@pytest.mark.parametrize("wrap", [Hook, HookSequence], ids=["__float__", "__iter__"])
def test_changing_call_during_a_reading_call_is_already_borrowed(interp, inner, wrap):
    action = lambda: WRITE_CALLS[inner](interp)  # noqa: E731
    if wrap is Hook:
        probe = Hook(1.5, action)
        result = interp(probe)
        assert result == 2.5
    else:
        probe = HookSequence([0.5, 1.5], action)
        assert interp(probe) == [0.5, 2.5]
    assert probe.outcomes == [(RuntimeError, "Already borrowed")]
    # Nothing changed, and the borrow is gone.
    assert repr(interp) == "LinearInterpolator(fitted with 3 points, x range: [0.00, 2.00])"
    interp.update_y([0.0, 2.0, 8.0])
    assert interp(0.5) == 1.0


@pytest.mark.parametrize("inner", list(READ_CALLS), ids=str)
@pytest.mark.parametrize("wrap", [Hook, HookSequence], ids=["__float__", "__iter__"])
def test_reading_call_during_a_changing_call_is_already_mutably_borrowed(interp, inner, wrap):
    action = lambda: READ_CALLS[inner](interp)  # noqa: E731
    probe = Hook(2.0, action) if wrap is Hook else HookSequence([0.0, 2.0], action)
    interp.fit([0.0, probe] if wrap is Hook else probe, [0.0, 20.0])
    assert probe.outcomes == [(RuntimeError, "Already mutably borrowed")]
    assert interp(0.5) == 5.0


@pytest.mark.parametrize("inner", list(WRITE_CALLS), ids=str)
def test_changing_call_during_a_changing_call_is_already_borrowed(interp, inner):
    probe = Hook(3.0, lambda: WRITE_CALLS[inner](interp))
    interp.add_point(probe, 9.0)
    assert probe.outcomes == [(RuntimeError, "Already borrowed")]
    assert interp(3.0) == 9.0


def test_reading_calls_may_nest(interp):
    probe = Hook(1.5, lambda: (interp(0.5), repr(interp)))
    assert interp([probe, 0.5]) == [2.5, 0.5]
    assert probe.outcomes == [("ok", (0.5, "LinearInterpolator(fitted with 3 points, x range: [0.00, 2.00])"))]


def test_borrows_of_other_objects_are_independent(interp):
    other = fitted()
    probe = Hook(1.0, lambda: other.fit([0.0, 1.0], [0.0, 7.0]))
    interp.fit([0.0, probe], [0.0, 1.0])
    assert probe.outcomes == [("ok", None)]
    assert other(1.0) == 7.0


@pytest.mark.parametrize(
    "failing_call",
    [
        lambda f: f.fit([0.0, "a"], [0.0, 1.0]),
        lambda f: f.fit([0.0, 0.0], [0.0, 1.0]),
        lambda f: f.update_y([1.0]),
        lambda f: f.add_point(1.0, 2.0),
        lambda f: f.add_point(Hook(9.0, lambda: 1 / 0), None),
        lambda f: f("abc"),
        lambda f: f([0.5, None]),
    ],
)
def test_failed_calls_release_their_borrow(interp, failing_call):
    with pytest.raises(Exception):
        failing_call(interp)
    interp.fit([0.0, 1.0], [0.0, 3.0])
    assert interp(0.5) == 1.5
