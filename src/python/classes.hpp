// The class factories the module registers. Each returns a new reference to a heap type,
// or nullptr with an exception pending.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pelumbra::python {

PyObject* create_linear_interpolator_type() noexcept;
// [newton]
PyObject* create_newton_interpolator_type() noexcept;
// [lagrange]
// [hermite]
PyObject* create_hermite_interpolator_type() noexcept;
// [quadratic]
// [cubic_spline]
// [chebyshev]
// [least_squares]
// [rbf]

}  // namespace pelumbra::python
