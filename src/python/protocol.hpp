// The evaluation protocol of __call__, shared by every class: float in, float out; 1-D
// float64 array in, new array out; sequence of floats in, list out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "core/core_error.hpp"
#include "python/errors.hpp"

namespace pelumbra::python {

// A core seen through its two evaluation operations. Type-erased so that the protocol and
// the NumPy code are compiled once; the cost is one indirect call per call, not per point.
struct EvalTarget {
    const void* core;
    core::Result<double> (*single)(const void* core, double x);
    core::Status (*many)(const void* core, std::span<const double> xs, std::span<double> out);
};

template <class Core>
EvalTarget eval_target(const Core& core) noexcept {
    return {&core,
            [](const void* c, double x) { return static_cast<const Core*>(c)->evaluate_single(x); },
            [](const void* c, std::span<const double> xs, std::span<double> out) {
                return static_cast<const Core*>(c)->fill_many(xs, out);
            }};
}

inline PyObject* single_result(core::Result<double>&& value) noexcept {
    if (value.has_value()) {
        return PyFloat_FromDouble(*value);
    }
    return raise_core_error(value.error());
}

// Every step after the exact-float case (which the caller handles inline): the float
// conversion, the NumPy array, the sequence, and the final ValueError.
PyObject* evaluate_object(PyObject* x, const EvalTarget& target);

}  // namespace pelumbra::python
