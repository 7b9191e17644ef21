#include "python/protocol.hpp"

#include <cstring>
#include <vector>

#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/numpy_bridge.hpp"
#include "python/owned.hpp"

namespace pelumbra::python {
namespace {

// CPython's float conversion fails without running any code for a type that has neither
// __float__ nor __index__ (lists, tuples, str, None), so for those the attempt is skipped
// instead of raising an exception only to discard it. An array with dimensions is never a
// scalar, whatever its size: NumPy before 2.4 converts a one-element array with a
// warning and 2.4 refuses, and the result's kind must not depend on the NumPy installed.
bool may_convert_to_float(PyObject* x) noexcept {
    if (PyFloat_Check(x)) {
        return true;
    }
    const PyNumberMethods* number = Py_TYPE(x)->tp_as_number;
    return number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr) &&
           !numpy::has_dimensions(x);
}

// Whether a failed attempt's error is a statement about the input, to be set aside while
// the next rule is tried. Running out of memory and interrupts (KeyboardInterrupt,
// SystemExit: BaseException but not Exception) are not, so they end the call as raised.
bool is_input_error() noexcept {
    return !PyErr_ExceptionMatches(PyExc_MemoryError) && PyErr_ExceptionMatches(PyExc_Exception);
}

// The guard's own refusal (a conversion called back into an object already in use). It is
// a fault in the caller's code, not in the input, so it propagates as raised, exactly as
// it does from fit, instead of hiding behind "unusable input".
bool is_borrow_conflict(PyObject* exception) noexcept {
    if (exception == nullptr ||
        Py_TYPE(exception) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) {
        return false;
    }
    Owned text(PyObject_Str(exception));
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(text.get(), "Already borrowed") == 0 ||
           PyUnicode_CompareWithASCIIString(text.get(), "Already mutably borrowed") == 0;
}

// Takes the pending error of a failed attempt; false (error still pending) when it must
// end the call rather than be set aside.
bool set_aside(Owned& error) noexcept {
    if (!is_input_error()) {
        return false;
    }
    error = take_exception();
    if (is_borrow_conflict(error.get())) {
        restore_exception(std::move(error));
        return false;
    }
    return true;
}

// Something the list-of-floats rule iterates: its failure came from an element (or the
// iteration itself) and says why the input was unusable. For anything else the sequence
// rule only found the wrong kind of object, and the float attempt, if one ran, knows more.
bool is_sequence_shaped(PyObject* x) noexcept {
    return !PyUnicode_Check(x) && PySequence_Check(x) != 0;
}

// The array rule: the values are read where they lie and the core writes straight into a
// new array of the same length.
PyObject* evaluate_array(const numpy::Float64Vector& array, const EvalTarget& target) {
    if (!array.contiguous) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
        return nullptr;
    }
    double* ys = nullptr;
    Owned out(numpy::new_float64_vector(array.length, ys));
    if (!out) {
        return nullptr;
    }
    std::span<const double> xs(reinterpret_cast<const double*>(array.data), array.length);
    // A contiguous array can still sit at an address that is no multiple of 8 (a view into
    // a byte buffer). The kernels may load pairs of doubles assuming natural alignment, so
    // such input is copied once into aligned storage; the values are unchanged.
    std::vector<double> aligned;
    if (!array.aligned) {
        aligned.resize(array.length);
        if (array.length != 0) {
            std::memcpy(aligned.data(), array.data, array.length * sizeof(double));
        }
        xs = aligned;
    }
    const core::Status status = target.many(target.core, xs, std::span<double>(ys, array.length));
    if (!status.has_value()) {
        return raise_core_error(status.error());
    }
    return out.release();
}

}  // namespace

PyObject* evaluate_object(PyObject* x, const EvalTarget& target) {
    Owned float_error;
    if (may_convert_to_float(x)) {
        const double value = PyFloat_AsDouble(x);
        if (value != -1.0 || PyErr_Occurred() == nullptr) {
            return single_result(target.single(target.core, value));
        }
        if (!set_aside(float_error)) {
            return nullptr;
        }
    }

    numpy::Float64Vector array{};
    switch (numpy::float64_vector(x, false, array)) {
        case numpy::Found::yes: return evaluate_array(array, target);
        case numpy::Found::failed: return nullptr;
        case numpy::Found::no: break;
    }

    std::vector<double> xs;
    if (to_float_list(x, xs)) {
        std::vector<double> out(xs.size());
        const core::Status status = target.many(target.core, xs, out);
        if (!status.has_value()) {
            return raise_core_error(status.error());
        }
        return float_list(out);
    }
    Owned sequence_error;
    if (!set_aside(sequence_error)) {
        return nullptr;
    }
    // The message stays the generic one; the real reason (an element that would not
    // convert, a number too large for a float) travels as its cause.
    Owned cause = is_sequence_shaped(x) ? std::move(sequence_error) : std::move(float_error);
    return raise_with_cause(std::move(cause), PyExc_ValueError,
                            "Input must be a float, list of floats, or NumPy array");
}

}  // namespace pelumbra::python
