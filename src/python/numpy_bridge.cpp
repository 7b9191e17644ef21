#include "python/numpy_bridge.hpp"

// The oldest NumPy the module runs on, whichever NumPy 2 headers it is built with (their
// default target moved between releases). On an older NumPy the loading of the C API
// fails, and the first call that needs it raises ImportError.
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

// Headers of NumPy 1 make a module that NumPy 2 cannot load.
#if !defined(NPY_ABI_VERSION) || NPY_ABI_VERSION < 0x02000000
#error "pelumbra's extension must be built with NumPy 2's headers (numpy>=2.0)"
#endif

#include "python/errors.hpp"
#include "python/owned.hpp"

namespace pelumbra::python::numpy {
namespace {

// Process-wide caches, filled once: the module refuses sub-interpreters, so one
// interpreter's NumPy is the only one these can refer to.
bool api_loaded = false;
PyArray_Descr* float64_descr = nullptr;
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

bool has_dimensions(PyObject* x) noexcept {
    // Every ndarray exports a buffer; most objects that reach here (ints, Fractions,
    // user classes with __float__) do not, and are answered without a lookup.
    if (Py_TYPE(x)->tp_as_buffer == nullptr) {
        return false;
    }
    const int loaded = load_api();
    if (loaded <= 0) {
        if (loaded < 0) {
            PyErr_Clear();
        }
        return false;
    }
    return PyArray_Check(x) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(x)) > 0;
}

}  // namespace pelumbra::python::numpy
