import pytest

import pelumbra


def fitted(x=(0.0, 1.0, 2.0), y=(0.0, 1.0, 4.0)):
    """A LinearInterpolator fitted with the given points (by default y = x**2 at 0, 1, 2)."""
    interp = pelumbra.LinearInterpolator()
    interp.fit(list(x), list(y))
    return interp


@pytest.fixture
def interp():
    return fitted()
