// Everything that touches NumPy's C API. Only numpy_bridge.cpp includes NumPy's headers, so
// the API table lives in exactly one translation unit and is filled on first need.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <vector>

#include "core/core_error.hpp"

namespace pelumbra::python::numpy {

// What became of an object offered to a NumPy path: not an array this path takes (the
// caller tries its next rule), handled, or failed with a Python exception pending.
enum class Outcome { declined, done, failed };

using FillMany = core::Status (*)(const void* core, std::span<const double> xs,
                                  std::span<double> out);

// The NumPy attempt of the evaluation protocol: a 1-D native float64 array is read in place
// and `fill` writes straight into a new uninitialised float64 array, returned in `result`.
// A non-contiguous such array fails with TypeError. When NumPy was never imported no array
// can exist and the attempt is declined without loading anything; when it was imported but
// its C API cannot be loaded, the attempt fails with ImportError.
Outcome evaluate_array(PyObject* x, const void* core, FillMany fill, PyObject*& result);

// The list-of-floats rule for an exact 1-D float64 ndarray, read directly (any stride)
// instead of element by element through Python scalars; the values are the same.
Outcome read_float64_array(PyObject* object, std::vector<double>& out);

// True for an exact ndarray that CPython's float conversion is bound to refuse (any size
// but one), so the evaluation protocol can skip raising and discarding that error. Only
// answers once the C API is loaded; before that it says false and nothing is skipped.
bool refuses_float_conversion(PyObject* x) noexcept;

}  // namespace pelumbra::python::numpy
