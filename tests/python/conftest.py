import os

import pytest
from hypothesis import HealthCheck, settings

import pelumbra

# Property tests draw their examples from a profile named by HYPOTHESIS_PROFILE.
#   ci (the default, and what scripts/test.sh runs): the same examples on every run and
#     machine, no example database to replay old failures from, and no check that depends
#     on how busy the machine is; a failure prints the blob that reproduces it.
#   explore (scripts/explore.sh): fresh random examples, more per run, and Hypothesis's
#     own example database (HYPOTHESIS_STORAGE_DIRECTORY, by default .hypothesis/ in the
#     working directory), which replays what an earlier exploration found until it is mended.
settings.register_profile(
    "ci",
    max_examples=300,
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile(
    "explore",
    max_examples=1000,
    derandomize=False,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE") or "ci")


def fitted(x=(0.0, 1.0, 2.0), y=(0.0, 1.0, 4.0)):
    """A LinearInterpolator fitted with the given points (by default y = x**2 at 0, 1, 2)."""
    interp = pelumbra.LinearInterpolator()
    interp.fit(list(x), list(y))
    return interp


@pytest.fixture
def interp():
    return fitted()
