"""The flat C interface, reached from Python through the extension's own shared object."""
import ctypes

import pelumbra


def load():
    lib = ctypes.CDLL(pelumbra.__file__)
    lib.pelumbra_linear_create.restype = ctypes.c_void_p
    lib.pelumbra_linear_create.argtypes = []
    lib.pelumbra_linear_destroy.restype = None
    lib.pelumbra_linear_destroy.argtypes = [ctypes.c_void_p]
    doubles = ctypes.POINTER(ctypes.c_double)
    lib.pelumbra_linear_fit.restype = ctypes.c_int
    lib.pelumbra_linear_fit.argtypes = [ctypes.c_void_p, doubles, ctypes.c_size_t, doubles, ctypes.c_size_t]
    lib.pelumbra_linear_eval.restype = ctypes.c_int
    lib.pelumbra_linear_eval.argtypes = [ctypes.c_void_p, ctypes.c_double, doubles]
    lib.pelumbra_last_error.restype = ctypes.c_int
    lib.pelumbra_last_error.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib


def last_error(lib):
    size = lib.pelumbra_last_error(None, 0)
    buffer = ctypes.create_string_buffer(size)
    lib.pelumbra_last_error(buffer, size)
    return buffer.value.decode()


def test_linear_round_trip_agrees_with_the_python_class():
    lib = load()
    handle = lib.pelumbra_linear_create()
    assert handle
    try:
        out = ctypes.c_double()
        assert lib.pelumbra_linear_eval(handle, 0.5, ctypes.byref(out)) == -1
        assert last_error(lib) == "Interpolator not fitted. Call fit(x, y) first."

        x = (ctypes.c_double * 3)(2.0, 0.0, 1.0)
        y = (ctypes.c_double * 3)(4.0, 0.0, 1.0)
        assert lib.pelumbra_linear_fit(handle, x, 3, y, 3) == 0
        assert last_error(lib) == ""

        interp = pelumbra.LinearInterpolator()
        interp.fit([2.0, 0.0, 1.0], [4.0, 0.0, 1.0])
        for q in (-1.0, 0.25, 1.0, 1.5, 7.0):
            assert lib.pelumbra_linear_eval(handle, q, ctypes.byref(out)) == 0
            assert out.value == interp(q)
    finally:
        lib.pelumbra_linear_destroy(handle)
