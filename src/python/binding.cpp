/*
 * Matches the arguments of a Python call to a parameter table, leaving one borrowed reference per
 * parameter in a slot array the caller supplies. Both entry points run the same three stages:
 * positional arguments fill the slots from the front and null the rest, keywords fill slots that
 * are still null, and a last pass looks for required slots left null. The order matters, because a
 * null slot is the only sign that a parameter has no value yet. A stage that fails sets a
 * TypeError and returns false, which ends the binding.
 */
#include "python/binding.hpp"

#include <string>

namespace pelumbra::python {
namespace {

// "{Class}.{method}()", built only when a message needs it.
std::string display_name(PyTypeObject* cls, const ParamTable& params) {
    std::string name = type_name(cls);
    name += '.';
    name += params.method;
    name += "()";
    return name;
}

const char* was_were(Py_ssize_t count) noexcept { return count == 1 ? "was" : "were"; }

// Returns false in both branches so the caller can return the result directly. With required 1,
// count 2 and given 3 the text reads "takes from 1 to 2 positional arguments but 3 were given".
bool too_many_positional(PyTypeObject* cls, const ParamTable& params, Py_ssize_t given) {
    const std::string fn = display_name(cls, params);
    if (params.required == params.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     fn.c_str(), params.count, given, was_were(given));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %zu to %zu positional arguments but %zd %s given", fn.c_str(),
                     params.required, params.count, given, was_were(given));
    }
    return false;
}

bool place_keyword(PyTypeObject* cls, const ParamTable& params, PyObject* key, PyObject* value,
                   PyObject** slots) {
    for (std::size_t i = 0; i < params.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
            // A filled slot means the parameter was already bound, by position or by an earlier
            // keyword.
            if (slots[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             display_name(cls, params).c_str(), params.names[i]);
                return false;
            }
            // No reference is taken, so the slot is valid only while the caller's vector or dict
            // holds the value.
            slots[i] = value;
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                 display_name(cls, params).c_str(), key);
    return false;
}

// Names joined as CPython does: 'x'; 'x' and 'y'; 'x', 'y', and 'dy'.
bool check_required(PyTypeObject* cls, const ParamTable& params, PyObject* const* slots) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < params.required; ++i) {
        missing += slots[i] == nullptr ? 1 : 0;
    }
    if (missing == 0) {
        return true;
    }
    std::string names;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < params.required; ++i) {
        if (slots[i] != nullptr) {
            continue;
        }
        if (listed > 0) {
            // With three missing, the second name gets ", " (listed is 1) and the third ", and "
            // (2 + 1 == 3).
            names += missing == 2 ? " and " : (listed + 1 == missing ? ", and " : ", ");
        }
        names += '\'';
        names += params.names[i];
        names += '\'';
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s",
                 display_name(cls, params).c_str(), missing,
                 missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
}

bool bind_positional(PyTypeObject* cls, const ParamTable& params, PyObject* const* args,
                     Py_ssize_t nargs, PyObject** slots) {
    if (static_cast<std::size_t>(nargs) > params.count) {
        return too_many_positional(cls, params, nargs);
    }
    // Writes every slot, nulls included, since the later stages read them all as bound or unbound.
    for (std::size_t i = 0; i < params.count; ++i) {
        slots[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    }
    return true;
}

}  // namespace

bool bind_vector(PyTypeObject* cls, const ParamTable& params, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) noexcept {
    // Building a message can throw, and an exception leaving this noexcept function would end the
    // process.
    return guarded(false, [&] {
        if (!bind_positional(cls, params, args, nargs, slots)) {
            return false;
        }
        // Keyword values follow the positional ones in the same vector.
        const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        // With nargs 1, the second keyword (k = 1) has its value at args[2].
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!place_keyword(cls, params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) {
                return false;
            }
        }
        return check_required(cls, params, slots);
    });
}

bool bind_tuple(PyTypeObject* cls, const ParamTable& params, PyObject* args, PyObject* kwargs,
                PyObject** slots) noexcept {
    return guarded(false, [&] {
        // The tuple's item array has the layout of a call vector, so both entry points share the
        // positional stage.
        if (!bind_positional(cls, params, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args),
                             slots)) {
            return false;
        }
        if (kwargs != nullptr) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &position, &key, &value)) {
                if (!place_keyword(cls, params, key, value, slots)) {
                    return false;
                }
            }
        }
        // Runs after the keywords because a required parameter may be passed by name.
        return check_required(cls, params, slots);
    });
}

}  // namespace pelumbra::python
