// Explicit ownership of one Python reference, so every exit path releases what it took.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pelumbra::python {

class Owned {
public:
    Owned() noexcept = default;
    // Takes over a new reference (nullptr allowed: the failed result of a C API call).
    explicit Owned(PyObject* object) noexcept : object_(object) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        Owned old(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    ~Owned() { Py_XDECREF(object_); }

    // A new reference to a borrowed object.
    static Owned from_borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Owned(object);
    }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller (for returning it to CPython or to a stealing call).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace pelumbra::python
