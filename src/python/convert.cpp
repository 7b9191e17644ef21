#include "python/convert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "python/errors.hpp"
#include "python/numpy_bridge.hpp"
#include "python/owned.hpp"

namespace pelumbra::python {
namespace {

// A sequence's reported length only sizes the buffer. It is capped so that a __len__
// that overstates (or a huge lazy sequence) cannot demand memory the iteration will never
// fill; past the cap the vector grows geometrically as usual.
constexpr Py_ssize_t max_length_hint = Py_ssize_t{1} << 24;

// Written as a template so that on platforms where size_t is as wide as the converted
// value the comparison is not a constant the compiler warns about.
template <class Wide>
bool exceeds_size_t(Wide value) noexcept {
    if constexpr (sizeof(Wide) > sizeof(std::size_t)) {
        return value > std::numeric_limits<std::size_t>::max();
    } else {
        return false;
    }
}

bool is_numpy_bool_type(PyTypeObject* type) noexcept {
    PyObject* type_object = reinterpret_cast<PyObject*>(type);
    Owned module(PyObject_GetAttrString(type_object, "__module__"));
    Owned name(module ? PyObject_GetAttrString(type_object, "__name__") : nullptr);
    if (!module || !name) {
        PyErr_Clear();
        return false;
    }
    // NumPy 1 names the type bool_, NumPy 2 bool; both live in the module "numpy".
    return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
           PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Converting an element may run Python code (__float__) that changes the list, so the
// size is read afresh for every index and the element is held while it converts: the
// same steps the list iterator takes, without creating one.
bool read_list(PyObject* list, std::vector<double>& out) {
    out.reserve(static_cast<std::size_t>(std::min(PyList_GET_SIZE(list), max_length_hint)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (PyFloat_CheckExact(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
            continue;
        }
        Owned held = Owned::from_borrowed(item);
        double value = 0.0;
        if (!to_double(item, value)) {
            return false;
        }
        out.push_back(value);
    }
    return true;
}

// A tuple cannot change and holds its items for us.
bool read_tuple(PyObject* tuple, std::vector<double>& out) {
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    out.resize(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!to_double(PyTuple_GET_ITEM(tuple, i), out[static_cast<std::size_t>(i)])) {
            return false;
        }
    }
    return true;
}

bool read_iterable(PyObject* sequence, std::vector<double>& out) {
    Py_ssize_t hint = PySequence_Size(sequence);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    out.reserve(static_cast<std::size_t>(std::min(hint, max_length_hint)));
    Owned iterator(PyObject_GetIter(sequence));
    if (!iterator) {
        return false;
    }
    for (;;) {
        Owned item(PyIter_Next(iterator.get()));
        if (!item) {
            return PyErr_Occurred() == nullptr;
        }
        double value = 0.0;
        if (!to_double(item.get(), value)) {
            return false;
        }
        out.push_back(value);
    }
}

}  // namespace

bool to_count(PyObject* object, std::size_t& out) noexcept {
    Owned index;
    PyObject* integer = object;
    if (!PyLong_Check(object)) {
        index = Owned(PyNumber_Index(object));
        if (!index) {
            return false;
        }
        integer = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return false;
    }
    if (exceeds_size_t(value)) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::size_t>(value);
    return true;
}

namespace {

// NumPy's bool scalar through its truth value; false with TypeError pending when it has none.
bool numpy_bool_value(PyObject* object, bool& out) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    const inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
    if (truth == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                     type_name(type));
        return false;
    }
    const int value = truth(object);
    if (value < 0) {
        return false;
    }
    out = value != 0;
    return true;
}

}  // namespace

bool to_order(PyObject* object, std::size_t& out) noexcept {
    // True and False are ints, orders 1 and 0; NumPy's bool has no __index__ but is taken
    // as the same two orders, as the boolean rule takes it as the same two truths.
    if (is_numpy_bool_type(Py_TYPE(object))) {
        bool value = false;
        if (!numpy_bool_value(object, value)) {
            return false;
        }
        out = value ? 1 : 0;
        return true;
    }
    Owned integer(PyNumber_Index(object));
    if (!integer) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "order must be an int, not %.200s",
                         Py_TYPE(object)->tp_name);
        }
        return false;
    }
    const int sign = PyObject_RichCompareBool(integer.get(), Py_False, Py_LT);
    if (sign < 0) {
        return false;
    }
    if (sign == 1) {
        PyErr_Format(PyExc_ValueError, "order must be a non-negative integer, got %S",
                     integer.get());
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    out = (overflow != 0 || exceeds_size_t(static_cast<unsigned long long>(value)))
              ? static_cast<std::size_t>(-1)
              : static_cast<std::size_t>(value);
    return true;
}

bool to_bool(PyObject* object, bool& out) noexcept {
    if (object == Py_True || object == Py_False) {
        out = object == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(object);
    if (is_numpy_bool_type(type)) {
        return numpy_bool_value(object, out);
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'bool'", type_name(type));
    return false;
}

bool to_text(PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'str'", type_name(object));
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_float_list(PyObject* object, std::vector<double>& out) {
    out.clear();
    // A str is a sequence of one-character strs; taking it as data is never what was meant.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a string cannot be converted to a list of floats");
        return false;
    }
    if (PyList_CheckExact(object)) {
        return read_list(object, out);
    }
    if (PyTuple_CheckExact(object)) {
        return read_tuple(object, out);
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'Sequence'",
                     type_name(object));
        return false;
    }
    // An exact float64 vector is read directly (any stride) instead of element by element
    // through Python scalars; the values are the same.
    numpy::Float64Vector array{};
    switch (numpy::float64_vector(object, true, array)) {
        case numpy::Found::yes:
            out.resize(array.length);
            for (std::size_t i = 0; i < array.length; ++i) {
                std::memcpy(&out[i], array.data + static_cast<Py_ssize_t>(i) * array.stride,
                            sizeof(double));
            }
            return true;
        case numpy::Found::failed:
            // The element-by-element rule needs no C API and gives the same values.
            PyErr_Clear();
            break;
        case numpy::Found::no: break;
    }
    return read_iterable(object, out);
}

void name_argument_error(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        return;
    }
    Owned cause = take_exception();
    // Only TypeError itself is renamed: a subclass is a deliberate signal from the
    // caller's own code and passes through as raised.
    if (!cause || Py_TYPE(cause.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_exception(std::move(cause));
        return;
    }
    Owned text(PyObject_Str(cause.get()));
    if (!text) {
        return;
    }
    raise_with_cause(std::move(cause), PyExc_TypeError, "argument '%s': %U", name, text.get());
}

PyObject* float_list(std::span<const double> values) noexcept {
    Owned list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) {
        return nullptr;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace pelumbra::python
