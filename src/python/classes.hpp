// The class factories the module registers. Each returns a new reference to a heap type,
// or nullptr with an exception pending.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pelumbra::python {

PyObject* create_linear_interpolator_type() noexcept;
PyObject* create_newton_interpolator_type() noexcept;
PyObject* create_lagrange_interpolator_type() noexcept;
PyObject* create_hermite_interpolator_type() noexcept;
PyObject* create_quadratic_interpolator_type() noexcept;
PyObject* create_cubic_spline_interpolator_type() noexcept;
PyObject* create_chebyshev_interpolator_type() noexcept;
PyObject* create_least_squares_interpolator_type() noexcept;
PyObject* create_rbf_interpolator_type() noexcept;

}  // namespace pelumbra::python
