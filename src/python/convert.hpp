// Conversions between Python objects and the plain C++ values the cores take and give.
// Argument conversions return false with a Python exception pending; they may throw
// std::bad_alloc, which the entry point's guard turns into MemoryError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "python/numpy_bridge.hpp"

namespace pelumbra::python {

// Float rule: an exact float is read directly, anything else goes through CPython's own
// conversion (ints, bools, NumPy scalars, 0-d arrays, __float__, __index__). An array with
// dimensions is refused as NumPy 2.4 refuses it, so that the same data gives the same
// outcome on every NumPy (earlier versions convert a one-element array with a warning).
inline bool to_double(PyObject* object, double& out) noexcept {
    if (PyFloat_CheckExact(object)) {
        out = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (!PyLong_CheckExact(object) && numpy::has_dimensions(object)) {
        PyErr_SetString(PyExc_TypeError,
                        "only 0-dimensional arrays can be converted to Python scalars");
        return false;
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        return false;
    }
    out = value;
    return true;
}

// A derivative's order: an int (or any object with __index__) of at least 0. TypeError for
// anything else, ValueError for a negative one; an order too large for a count is the
// largest count, since every model's derivatives are 0 or unchanged that far up.
bool to_order(PyObject* object, std::size_t& out) noexcept;

// Unsigned count: ints directly, anything else through __index__ first; negative values
// and values past size_t raise OverflowError.
bool to_count(PyObject* object, std::size_t& out) noexcept;

// Boolean: True and False, and NumPy's bool scalar through its truth value; nothing else
// (not even 0 or 1).
bool to_bool(PyObject* object, bool& out) noexcept;

// Text: a str (or subclass), read as UTF-8.
bool to_text(PyObject* object, std::string& out);

// List of floats: any sequence but str, iterated, each element by the float rule.
bool to_float_list(PyObject* object, std::vector<double>& out);

// The argument-naming rule: a pending TypeError becomes TypeError "argument '{name}': {msg}"
// with the original as its cause; any other pending exception is left as it is.
void name_argument_error(const char* name) noexcept;

// A new list of Python floats; nullptr with an exception pending on failure.
PyObject* float_list(std::span<const double> values) noexcept;

}  // namespace pelumbra::python
