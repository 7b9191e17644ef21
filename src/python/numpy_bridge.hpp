// Everything that touches NumPy's C API. Only numpy_bridge.cpp includes NumPy's headers, so
// the API table lives in exactly one translation unit and is filled on first need. These
// are facts about arrays and the making of one; which rule an argument falls under is
// decided by the evaluation protocol (protocol.cpp) and by the converters (convert.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace pelumbra::python::numpy {

// A 1-D native float64 ndarray as its memory lies.
struct Float64Vector {
    const char* data;
    std::size_t length;
    Py_ssize_t stride;  // in bytes
    bool contiguous;    // elements adjacent (C or Fortran order, the same for one dimension)
    bool aligned;       // every element at a multiple of its own size
};

// Not such an array, found (`out` filled), or failed with a Python exception pending.
enum class Found { no, yes, failed };

// Whether `x` is a 1-D native float64 ndarray (`exact_only`: of the ndarray type itself,
// no subclass). When NumPy was never imported no array can exist, and the answer is `no`
// without loading anything; when it was imported but its C API cannot be loaded, `failed`
// with ImportError pending.
Found float64_vector(PyObject* x, bool exact_only, Float64Vector& out);

// A new uninitialised float64 vector of `length` elements; nullptr with an exception
// pending on failure. Only called once `float64_vector` found an array (the API is loaded).
PyObject* new_float64_vector(std::size_t length, double*& data) noexcept;

// Whether `x` is an ndarray (or subclass) with at least one dimension, whatever its size:
// such an object is an array to every rule here and never a candidate for the float
// conversion (NumPy before 2.4 converts one element with a warning, 2.4 refuses). A 0-d
// array and NumPy's scalars answer false. Objects without the buffer interface answer at
// once, and nothing is loaded while NumPy is not imported; when NumPy's C API cannot be
// loaded the answer is false and no error is left pending (the array rule reports it).
bool has_dimensions(PyObject* x) noexcept;

}  // namespace pelumbra::python::numpy
