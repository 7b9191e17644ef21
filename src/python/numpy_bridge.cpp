#include "python/numpy_bridge.hpp"

#include <numpy/arrayobject.h>

#include "python/errors.hpp"
#include "python/owned.hpp"

// Headers older than NumPy 2.4 do not name that version.
#ifndef NPY_2_4_API_VERSION
#define NPY_2_4_API_VERSION 0x00000015
#endif

namespace pelumbra::python::numpy {
namespace {

// Process-wide caches, filled once: the module refuses sub-interpreters, so one
// interpreter's NumPy is the only one these can refer to.
bool api_loaded = false;
PyArray_Descr* float64_descr = nullptr;
// NumPy 2.4 turned the deprecated float() of an array with ndim > 0 into a TypeError. On
// such a NumPy a one-element vector cannot pass the float attempt, so the attempt (and the
// exception it raises and discards) is skipped and the array goes straight to the array rule.
bool vectors_refuse_float = false;

// 1: the API is loaded. 0: NumPy is not in sys.modules, so no ndarray exists and none
// of our paths needs the API (lists keep working without NumPy installed). -1: failure,
// ImportError pending.
int load_api() noexcept {
    if (api_loaded) {
        return 1;
    }
    Owned name(PyUnicode_FromString("numpy"));
    if (!name) {
        return -1;
    }
    Owned module(PyImport_GetModule(name.get()));
    if (!module) {
        return PyErr_Occurred() != nullptr ? -1 : 0;
    }
    // None in sys.modules is how an import of NumPy is blocked: it is not there either.
    if (module.get() == Py_None) {
        return 0;
    }
    // _import_array rather than import_array: the macro returns from the calling function
    // on failure, this reports it, and the failure must surface as a Python exception.
    if (_import_array() < 0) {
        raise_with_cause(take_exception(), PyExc_ImportError,
                         "pelumbra could not load NumPy's C API");
        return -1;
    }
    float64_descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (float64_descr == nullptr) {
        return -1;
    }
    vectors_refuse_float = PyArray_GetNDArrayCFeatureVersion() >= NPY_2_4_API_VERSION;
    api_loaded = true;
    return 1;
}

}  // namespace

Found float64_vector(PyObject* x, bool exact_only, Float64Vector& out) {
    switch (load_api()) {
        case 0: return Found::no;
        case -1: return Found::failed;
        default: break;
    }
    if (exact_only ? !PyArray_CheckExact(x) : !PyArray_Check(x)) {
        return Found::no;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(x);
    // Equivalence rather than type number alone: a byte-swapped float64 has the same
    // type number but is not native.
    if (PyArray_NDIM(array) != 1 || !PyArray_EquivTypes(PyArray_DESCR(array), float64_descr)) {
        return Found::no;
    }
    out.data = static_cast<const char*>(PyArray_DATA(array));
    out.length = static_cast<std::size_t>(PyArray_DIM(array, 0));
    out.stride = static_cast<Py_ssize_t>(PyArray_STRIDE(array, 0));
    out.contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
    out.aligned = PyArray_ISALIGNED(array);
    return Found::yes;
}

PyObject* new_float64_vector(std::size_t length, double*& data) noexcept {
    npy_intp dims = static_cast<npy_intp>(length);
    PyObject* out = PyArray_SimpleNew(1, &dims, NPY_DOUBLE);
    if (out != nullptr) {
        data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
    }
    return out;
}

bool refuses_float_conversion(PyObject* x) noexcept {
    if (!api_loaded || !PyArray_CheckExact(x)) {
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(x);
    return PyArray_SIZE(array) != 1 || (vectors_refuse_float && PyArray_NDIM(array) > 0);
}

}  // namespace pelumbra::python::numpy
