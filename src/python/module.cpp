// The module `pelumbra`: single-phase initialisation and the registration of the classes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/owned.hpp"

namespace pelumbra::python {
namespace {

constexpr const char module_doc[] =
    "A high-performance Python interpolation library implemented as a native extension.\n"
    "\n"
    "This module provides various interpolation algorithms optimized for performance.\n"
    "It can handle both scalar and NumPy array inputs.\n"
    "\n"
    "Example:\n"
    "    from pelumbra import LinearInterpolator\n"
    "    interp = LinearInterpolator()\n"
    "    interp.fit([0.0, 1.0], [0.0, 1.0])\n"
    "    print(interp(0.5))  # 0.5";

// The registration order is the module's public attribute order.
using TypeFactory = PyObject* (*)() noexcept;
constexpr TypeFactory class_factories[] = {
    create_linear_interpolator_type,        create_lagrange_interpolator_type,
    create_newton_interpolator_type,        create_quadratic_interpolator_type,
    create_cubic_spline_interpolator_type,  create_hermite_interpolator_type,
    create_least_squares_interpolator_type, create_rbf_interpolator_type,
    create_chebyshev_interpolator_type,
};

// m_size 0 rather than -1: CPython then calls the init function again on a repeated
// import (and from every other interpreter) instead of copying a saved module dict, which
// lets init hand back the one module object and turn sub-interpreters away.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pelumbra", module_doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module made by the first initialisation, kept for the life of the process.
PyObject* the_module = nullptr;

PyObject* create_module() {
    // The classes' caches (the NumPy C API, the instances' types) belong to one
    // interpreter; objects of one interpreter must not reach another.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "pelumbra does not support sub-interpreters");
        return nullptr;
    }
    if (the_module != nullptr) {
        Py_INCREF(the_module);
        return the_module;
    }
    Owned module(PyModule_Create(&module_def));
    if (!module) {
        return nullptr;
    }
    for (TypeFactory factory : class_factories) {
        Owned type(factory());
        if (!type ||
            PyModule_AddType(module.get(), reinterpret_cast<PyTypeObject*>(type.get())) < 0) {
            return nullptr;
        }
    }
    Py_INCREF(module.get());
    the_module = module.get();
    return module.release();
}

}  // namespace
}  // namespace pelumbra::python

PyMODINIT_FUNC PyInit_pelumbra(void) {
    return pelumbra::python::guarded<PyObject*>(nullptr,
                                                [] { return pelumbra::python::create_module(); });
}
