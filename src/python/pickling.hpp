// Pickling, copy.copy and copy.deepcopy for every class whose core hands out its fitted
// fields and takes them back. create_type (binding.hpp) adds the two methods below to a
// class when its core has
//   state()       a std::tuple of the fitted fields (spans or vectors of doubles, doubles),
//   restore(...)  the same fields as owned values, checked as a fit checks its data and
//                 committed only when every check passed,
//   parameters()  optionally, a std::tuple of the constructor's arguments.
//
//   __reduce__()        -> (reference to the class, constructor arguments, state or None)
//   __setstate__(state) -> restores a fitted state, under the exclusive borrow
//
// A state is the tuple (class name, format, field...). Arrays of doubles travel as bytes
// holding each double's IEEE bits in little-endian order: exact for every value (NaN
// payloads and -0.0 included) under every pickle protocol, a quarter of the size of a list
// of floats, and copied in one go. The class name keeps a state away from another class,
// and the format number lets a later layout refuse (or read) an earlier one.
//
// The classes live in "builtins" by name, where pickle cannot find them, so a pickle does
// not name the class itself: its constructor is a small callable that forwards to the
// class and pickles as pkgutil.resolve_name("pelumbra:<Class>").
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "python/errors.hpp"
#include "python/owned.hpp"

namespace pelumbra::python {

// The layout of every state tuple written by this version.
inline constexpr long state_format = 1;

// ---- state items, out and back ----------------------------------------------------------

// bytes with the little-endian bits of every value.
PyObject* state_object(std::span<const double> values) noexcept;
inline PyObject* state_object(const std::vector<double>& values) noexcept {
    return state_object(std::span<const double>(values));
}
inline PyObject* state_object(double value) noexcept { return PyFloat_FromDouble(value); }

// The strict reverse: only the Python types state_object makes (subclasses included) are
// taken, and no Python code runs. False with TypeError (wrong type) or ValueError (bytes that
// are no whole number of doubles) pending; `index` is the item's place in the state tuple.
bool read_state_item(PyObject* item, std::vector<double>& out, const char* cls, std::size_t index);
bool read_state_item(PyObject* item, double& out, const char* cls, std::size_t index) noexcept;

// Checks a state's shape: a tuple of 2 + fields items, item 0 this class's name, item 1 the
// format this version writes. False with TypeError or ValueError pending.
bool check_state_header(PyObject* state, const char* cls, std::size_t fields) noexcept;

// ValueError "invalid {cls} state: {message}" for a state the core refused. Returns nullptr.
PyObject* raise_state_error(const char* cls, std::string_view message);

// A new reference to the callable that stands for `cls` in pickles: calling it calls the
// class; pickling it names the class through pkgutil.resolve_name. nullptr with an
// exception pending on failure.
PyObject* new_class_reference(PyObject* cls) noexcept;

inline constexpr const char reduce_doc[] =
    "__reduce__($self, /)\n"
    "--\n"
    "\n"
    "Return the constructor and the fitted state, for pickle and copy.";
inline constexpr const char setstate_doc[] =
    "__setstate__($self, state, /)\n"
    "--\n"
    "\n"
    "Take back a fitted state made by __reduce__, after checking it.";

// What each field travels as (0: bytes, 1: float), so that a field state() gives and the
// parameter restore() takes for it can be checked to agree when a class is compiled.
template <class T>
inline constexpr int state_kind = -1;
template <>
inline constexpr int state_kind<std::span<const double>> = 0;
template <>
inline constexpr int state_kind<std::vector<double>> = 0;
template <>
inline constexpr int state_kind<double> = 1;

template <class Given, class Taken>
constexpr bool state_fields_agree() {
    if constexpr (std::tuple_size_v<Given> != std::tuple_size_v<Taken>) {
        return false;
    } else {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return ((state_kind<std::remove_cvref_t<std::tuple_element_t<I, Given>>> >= 0 &&
                     state_kind<std::remove_cvref_t<std::tuple_element_t<I, Given>>> ==
                         state_kind<std::tuple_element_t<I, Taken>>) &&
                    ...);
        }(std::make_index_sequence<std::tuple_size_v<Given>>{});
    }
}

// ---- what a core offers ----------------------------------------------------------------

template <class Core>
concept HasState = requires(const Core& core) {
    { core.fitted() } -> std::same_as<bool>;
    core.state();
    &Core::restore;
};

template <class Core>
concept HasParameters = requires(const Core& core) { core.parameters(); };

// The class reference of each core's class, made once with the class and kept for the life
// of the process, as the class itself is (the module holds it from its one initialisation).
template <class Core>
PyObject*& class_reference_slot() noexcept {
    static PyObject* reference = nullptr;
    return reference;
}

// A Python tuple of convert(element) for every element of a std::tuple, after `prefix`
// (items already owned; stolen into the tuple). nullptr with an exception pending.
template <std::size_t P, class Tuple, class Convert>
PyObject* python_tuple(std::array<Owned, P> prefix, const Tuple& values, Convert convert) {
    constexpr std::size_t n = std::tuple_size_v<Tuple>;
    Owned tuple(PyTuple_New(static_cast<Py_ssize_t>(P + n)));
    if (!tuple) {
        return nullptr;
    }
    for (std::size_t i = 0; i < P; ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), prefix[i].release());
    }
    const bool converted = [&]<std::size_t... I>(std::index_sequence<I...>) {
        const auto one = [&](std::size_t position, PyObject* item) {
            if (item == nullptr) {
                return false;
            }
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(position), item);
            return true;
        };
        return (one(P + I, convert(std::get<I>(values))) && ...);
    }(std::make_index_sequence<n>{});
    return converted ? tuple.release() : nullptr;
}

}  // namespace pelumbra::python
