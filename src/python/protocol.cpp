#include "python/protocol.hpp"

#include <vector>

#include "python/convert.hpp"
#include "python/numpy_bridge.hpp"

namespace pelumbra::python {
namespace {

// CPython's float conversion fails without running any code for a type that has neither
// __float__ nor __index__ (lists, tuples, str, None), so for those the attempt is skipped
// instead of raising an exception only to discard it.
bool may_convert_to_float(PyObject* x) noexcept {
    if (PyFloat_Check(x)) {
        return true;
    }
    const PyNumberMethods* number = Py_TYPE(x)->tp_as_number;
    return number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr) &&
           !numpy::refuses_float_conversion(x);
}

// A failed attempt's error is dropped and the next rule tried. Running out of memory and
// interrupts (KeyboardInterrupt, SystemExit: BaseException but not Exception) are not
// statements about the input, so they end the call instead of being dropped.
bool drop_attempt_error() noexcept {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

}  // namespace

PyObject* evaluate_object(PyObject* x, const EvalTarget& target) {
    if (may_convert_to_float(x)) {
        const double value = PyFloat_AsDouble(x);
        if (value != -1.0 || PyErr_Occurred() == nullptr) {
            return single_result(target.single(target.core, value));
        }
        if (!drop_attempt_error()) {
            return nullptr;
        }
    }

    PyObject* array_result = nullptr;
    switch (numpy::evaluate_array(x, target.core, target.many, array_result)) {
        case numpy::Outcome::done:
            return array_result;
        case numpy::Outcome::failed:
            return nullptr;
        case numpy::Outcome::declined:
            break;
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
    if (!drop_attempt_error()) {
        return nullptr;
    }
    PyErr_SetString(PyExc_ValueError, "Input must be a float, list of floats, or NumPy array");
    return nullptr;
}

}  // namespace pelumbra::python
