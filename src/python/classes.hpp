// The class factories the module registers. Each returns a new reference to a heap type,
// or nullptr with an exception pending.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pelumbra::python {

PyObject* create_linear_interpolator_type() noexcept;
// [newton]
// [lagrange]
// [hermite]
// [quadratic]
// [cubic_spline]
// [chebyshev]
// [least_squares]
PyObject* create_least_squares_interpolator_type() noexcept;
// [rbf]

}  // namespace pelumbra::python
