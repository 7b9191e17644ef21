"""Module initialisation, class shape, signatures and docstrings."""
import ctypes
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import pelumbra

# The module's classes, in registration order, and nothing else.
CLASSES = [
    "LinearInterpolator",
    "LagrangeInterpolator",
    "NewtonInterpolator",
    "QuadraticInterpolator",
    "CubicSplineInterpolator",
    "HermiteInterpolator",
    "LeastSquaresInterpolator",
    "RBFInterpolator",
    "ChebyshevInterpolator",
]


def test_module_docstring():
    lines = pelumbra.__doc__.splitlines()
    assert "high-performance Python interpolation library" in lines[0]
    assert "native extension" in lines[0]
    assert lines[1] == ""
    assert lines[2] == "This module provides various interpolation algorithms optimized for performance."
    assert "both scalar and NumPy array inputs" in lines[3]
    assert lines[4:] == [
        "",
        "Example:",
        "    from pelumbra import LinearInterpolator",
        "    interp = LinearInterpolator()",
        "    interp.fit([0.0, 1.0], [0.0, 1.0])",
        "    print(interp(0.5))  # 0.5",
    ]


def test_module_exports_the_classes_in_registration_order_and_nothing_else():
    public = [name for name in vars(pelumbra) if not name.startswith("__")]
    assert public == CLASSES


def test_second_initialisation_returns_the_same_module():
    module = pelumbra
    del sys.modules["pelumbra"]
    try:
        import pelumbra as again
    finally:
        sys.modules["pelumbra"] = module
    assert again is module

    init = ctypes.PyDLL(module.__file__).PyInit_pelumbra
    init.restype = ctypes.py_object
    assert init() is module


def run_python(code):
    """Runs code in a fresh interpreter that finds the same pelumbra as this one."""
    package_dir = str(Path(pelumbra.__file__).parent)
    prelude = f"import sys\nsys.path.insert(0, {package_dir!r})\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120,
    )


def test_sub_interpreter_is_refused_with_import_error(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no way to start a sub-interpreter")
    result_file = tmp_path / "result.txt"
    package_dir = str(Path(pelumbra.__file__).parent)
    # The main interpreter imports the module first, then a sub-interpreter tries.
    inner = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {package_dir!r})
        try:
            import pelumbra
            outcome = "imported"
        except ImportError as error:
            outcome = "ImportError: " + str(error)
        with open({str(result_file)!r}, "w") as out:
            out.write(outcome)
    """)
    done = run_python(f"""
        import pelumbra, _testcapi
        _testcapi.run_in_subinterp({inner!r})
        interp = pelumbra.LinearInterpolator()
        interp.fit([0.0, 1.0], [0.0, 1.0])
        print(interp(0.5))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0.5"
    outcome = result_file.read_text()
    assert outcome.startswith("ImportError: ")
    assert "does not support sub-interpreters" in outcome


@pytest.mark.parametrize("name", CLASSES)
def test_class_is_a_final_builtins_type(name):
    cls = getattr(pelumbra, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "target, parameters",
    [
        ("LinearInterpolator", []),
        ("LinearInterpolator.fit", ["self", "x", "y"]),
        ("LinearInterpolator.update_y", ["self", "y"]),
        ("LinearInterpolator.add_point", ["self", "x_new", "y_new"]),
    ],
)
def test_signatures(target, parameters):
    obj = pelumbra
    for part in target.split("."):
        obj = getattr(obj, part)
    signature = inspect.signature(obj)
    assert list(signature.parameters) == parameters
    for parameter in list(signature.parameters.values())[1:]:
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


@pytest.mark.parametrize(
    "target, first_line",
    [
        ("LinearInterpolator", "Linear Interpolator"),
        ("LinearInterpolator.fit", "Fit the interpolator with data points"),
        ("LinearInterpolator.update_y", "Replace the data values and recompute slopes"),
        ("LinearInterpolator.add_point", "Add a new data point, inserting at the correct sorted position"),
    ],
)
def test_docstrings_begin_after_the_text_signature(target, first_line):
    obj = pelumbra
    for part in target.split("."):
        obj = getattr(obj, part)
    assert obj.__text_signature__ is not None
    assert obj.__doc__.splitlines()[0] == first_line


def test_class_docstring_names_the_core_fields():
    doc = pelumbra.LinearInterpolator.__doc__
    for field in ("x_values", "y_values", "fitted"):
        assert field in doc
