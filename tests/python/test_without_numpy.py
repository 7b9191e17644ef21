"""NumPy is loaded only on first need: without it lists keep working; with a NumPy whose C
API cannot be loaded, calls that need it fail with ImportError instead of ending the process."""
import subprocess
import sys
import textwrap
from pathlib import Path

import pelumbra


def run_python(code):
    package_dir = str(Path(pelumbra.__file__).parent)
    prelude = f"import sys\nsys.path.insert(0, {package_dir!r})\n"
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_lists_work_when_numpy_cannot_be_imported():
    out = run_python("""
        sys.modules["numpy"] = None  # blocks any import of numpy
        import pelumbra
        interp = pelumbra.LinearInterpolator()
        interp.fit((0.0, 1.0, 2.0), [0.0, 1.0, 4.0])
        assert interp(0.5) == 0.5
        assert interp([0.5, 1.5]) == [0.5, 2.5]
        assert interp(range(3)) == [0.0, 1.0, 4.0]
        try:
            interp("abc")
        except ValueError as error:
            assert str(error) == "Input must be a float, list of floats, or NumPy array"
        print(sys.modules["numpy"] is None)
    """)
    assert out == ["True"]


def test_broken_numpy_c_api_raises_import_error():
    out = run_python("""
        import types
        sys.modules["numpy"] = types.ModuleType("numpy")  # present, but no C API behind it
        import pelumbra
        interp = pelumbra.LinearInterpolator()
        interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])
        print(interp(0.5))
        try:
            interp([0.5])
        except ImportError as error:
            print(type(error).__name__, error.__cause__ is not None)
    """)
    assert out == ["0.5", "ImportError", "True"]
