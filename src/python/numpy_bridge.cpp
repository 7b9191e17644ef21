#include "python/numpy_bridge.hpp"

#include <cstddef>
#include <cstring>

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
        raise_with_cause(take_exception(), PyExc_ImportError, "pelumbra could not load NumPy's C API");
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

PyArrayObject* float64_vector(PyObject* object, bool exact_only) noexcept {
    if (exact_only ? !PyArray_CheckExact(object) : !PyArray_Check(object)) {
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // Equivalence rather than type number alone: a byte-swapped float64 has the same
    // type number but is not native.
    if (PyArray_NDIM(array) != 1 || !PyArray_EquivTypes(PyArray_DESCR(array), float64_descr)) {
        return nullptr;
    }
    return array;
}

}  // namespace

Outcome evaluate_array(PyObject* x, const void* core, FillMany fill, PyObject*& result) {
    switch (load_api()) {
        case 0:
            return Outcome::declined;
        case -1:
            return Outcome::failed;
        default:
            break;
    }
    PyArrayObject* array = float64_vector(x, false);
    if (array == nullptr) {
        return Outcome::declined;
    }
    if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
        return Outcome::failed;
    }
    npy_intp length = PyArray_DIM(array, 0);
    const auto count = static_cast<std::size_t>(length);
    Owned out(PyArray_SimpleNew(1, &length, NPY_DOUBLE));
    if (!out) {
        return Outcome::failed;
    }
    std::span<const double> xs(static_cast<const double*>(PyArray_DATA(array)), count);
    // A contiguous array can still sit at an address that is no multiple of 8 (a view into
    // a byte buffer). The kernels may load pairs of doubles assuming natural alignment, so
    // such input is copied once into aligned storage; the values are unchanged.
    std::vector<double> aligned;
    if (!PyArray_ISALIGNED(array)) {
        aligned.resize(count);
        if (count != 0) {
            std::memcpy(aligned.data(), PyArray_DATA(array), count * sizeof(double));
        }
        xs = aligned;
    }
    std::span<double> ys(static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()))),
                         count);
    const core::Status status = fill(core, xs, ys);
    if (!status.has_value()) {
        raise_core_error(status.error());
        return Outcome::failed;
    }
    result = out.release();
    return Outcome::done;
}

Outcome read_float64_array(PyObject* object, std::vector<double>& out) {
    const int loaded = load_api();
    if (loaded <= 0) {
        // The element-by-element rule needs no C API and gives the same values.
        PyErr_Clear();
        return Outcome::declined;
    }
    PyArrayObject* array = float64_vector(object, true);
    if (array == nullptr) {
        return Outcome::declined;
    }
    const auto count = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const npy_intp stride = PyArray_STRIDE(array, 0);
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&out[i], data + static_cast<npy_intp>(i) * stride, sizeof(double));
    }
    return Outcome::done;
}

bool refuses_float_conversion(PyObject* x) noexcept {
    if (!api_loaded || !PyArray_CheckExact(x)) {
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(x);
    return PyArray_SIZE(array) != 1 || (vectors_refuse_float && PyArray_NDIM(array) > 0);
}

}  // namespace pelumbra::python::numpy
