// The mapping of failures to Python exceptions, shared by every class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "python/owned.hpp"

namespace pelumbra::python {

// A core's message text becomes a ValueError carrying it unchanged. Returns nullptr so
// that callers can `return raise_core_error(...)`.
PyObject* raise_core_error(std::string_view message) noexcept;

// The type's name as Python shows it (`__name__`): what messages call "'{}' object".
// A suffix of tp_name, so it is NUL-terminated and lives as long as the type.
const char* type_name(PyTypeObject* type) noexcept;
inline const char* type_name(PyObject* object) noexcept { return type_name(Py_TYPE(object)); }

// The pending exception, normalised, taken out of the error indicator.
Owned take_exception() noexcept;
// Puts an exception taken with take_exception back as the pending one.
void restore_exception(Owned exception) noexcept;

// Raises a new exception of `type` from a PyErr_Format-style message, with `cause` (taken
// earlier with take_exception) as its __cause__, as `raise type(...) from cause` would.
// Returns nullptr.
PyObject* raise_with_cause(Owned cause, PyObject* type, const char* format, ...) noexcept;

// A C++ failure escaping a body: allocation failures are MemoryError, anything else a
// SystemError (a fault of ours, never of the caller's data).
inline void raise_cpp_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container size past what can be addressed: to the caller, memory that cannot be had.
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in pelumbra");
    }
}

// Runs the body of one entry point called by CPython. Nothing thrown may cross into the
// interpreter, so every slot and method wrapper is a call to this and nothing else.
template <class Ret, class Body>
Ret guarded(Ret on_failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        raise_cpp_exception();
        return on_failure;
    }
}

}  // namespace pelumbra::python
