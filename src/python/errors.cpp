/*
 * Sets Python exceptions and moves them in and out of the thread's error indicator, so callers
 * must hold the GIL. To chain, a caller takes the pending exception out and passes it as the
 * cause; the new one is then raised, taken out, linked to it and put back. CPython 3.12 and later
 * handle an exception as one object, earlier versions as a type, value and traceback.
 */
#include "python/errors.hpp"

#include <cstdarg>
#include <cstring>

namespace pelumbra::python {

PyObject* raise_core_error(std::string_view message) noexcept {
    Owned text(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // If the text could not be built, that failure's own exception is already pending, so nullptr
    // is still returned with an error set.
    if (text) {
        PyErr_SetObject(PyExc_ValueError, text.get());
    }
    return nullptr;
}

const char* type_name(PyTypeObject* type) noexcept {
    // Static types carry their module in tp_name ("numpy.ndarray"); heap types made by
    // PyType_FromSpec carry "builtins.Name"; classes made in Python carry the bare name.
    const char* full = type->tp_name;
    const char* dot = std::strrchr(full, '.');
    return dot != nullptr ? dot + 1 : full;
}

#if PY_VERSION_HEX >= 0x030C0000
Owned take_exception() noexcept { return Owned(PyErr_GetRaisedException()); }

void restore_exception(Owned exception) noexcept { PyErr_SetRaisedException(exception.release()); }
#else
Owned take_exception() noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return {};
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    // Only the value is handed out; the other two references from PyErr_Fetch end here.
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Owned(value);
}

void restore_exception(Owned exception) noexcept {
    PyObject* value = exception.release();
    if (value == nullptr) {
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    // PyErr_Restore steals its references, and Py_TYPE gives a borrowed one.
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
}
#endif

PyObject* raise_with_cause(Owned cause, PyObject* type, const char* format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    Owned raised = take_exception();
    if (raised && cause) {
        // Both calls steal; the context is what `raise ... from` would also record.
        PyException_SetContext(raised.get(), Owned::from_borrowed(cause.get()).release());
        PyException_SetCause(raised.get(), cause.release());
    }
    restore_exception(std::move(raised));
    return nullptr;
}

}  // namespace pelumbra::python
