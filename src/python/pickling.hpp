// Pickling, copy.copy and copy.deepcopy for every class whose core hands out its fitted
// fields and takes them back. create_type (binding.hpp) adds the two methods below to a
// class when its core has
//   state()       a std::tuple of the fitted fields (spans or vectors of doubles, doubles),
//   restore(...)  the same fields as owned values, checked as a fit checks its data and
//                 committed only when every check passed,
//   parameters()  optionally, a std::tuple of the constructor's arguments (its class unit
//                 then names them in a ParameterNames specialisation).
//
//   __reduce__()        -> (reference to the class, constructor arguments, state or None)
//   __reduce_ex__(protocol) the same; from protocol 5 on, its arrays are pickle.PickleBuffer
//   __setstate__(state) -> restores a fitted state, under the exclusive borrow
//
// A state is the tuple (class name, format, parameter..., field...). Arrays of doubles
// travel as bytes holding each double's IEEE bits in little-endian order: exact for every
// value (NaN payloads and -0.0 included) under every pickle protocol, a quarter of the size
// of a list of floats, and copied in one go. The class name keeps a state away from another
// class, and the format number lets a later layout refuse (or read) an earlier one.
//
// Under protocol 5 each array is a read-only pickle.PickleBuffer over those same bytes, so a
// model travels at memory speed: a pickler with a buffer_callback (Dask's) sends the memory
// out of band without a copy, and one without writes it in band as the very bytes an earlier
// version wrote (a read-only buffer pickles as bytes), so every version reads every pickle.
// A field that state() makes afresh (a vector) is lent to the buffer as it is, never copied;
// one it shows in the core's own memory (a span) is copied once, so that no later fit of the
// object can change or free what a pickler still holds. Read back, an array may therefore be
// bytes, or a read-only memoryview or PickleBuffer (what pickle hands over for an out-of-band
// buffer): all three are read through the buffer protocol of CPython's own types, so no
// Python code runs while a state is taken back.
//
// The parameters (kernel and epsilon, node count, interval and method, degree) decide what
// the fields mean: coefficients on another interval or weights for another kernel would make
// an object that no longer reproduces its data. A state whose parameters differ from the
// object's, bit for bit, is therefore refused and the object left as it was, rather than
// adopted: a pickle, copy or deepcopy always meets matching parameters, since __reduce__
// builds the new object with them, so only a direct __setstate__ onto an object made
// otherwise can differ, and silently reconfiguring that object (even its method, which
// set_method could change) would hide the mistake. Format 1, a state of fields without the
// parameters, is still read, as fields alone: its pickles build their object from the
// constructor arguments they carry, so they restore exactly what they did. Format 3
// changed what some fields hold (Newton's coefficients in its scaled variable, with its
// exponent; least squares' coefficients in its own variable, taken without fitting again);
// those cores read the fields of formats 1 and 2 with restore_earlier.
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
#include "core/data_checks.hpp"
#include "core/table_allocator.hpp"
#include "python/errors.hpp"
#include "python/owned.hpp"

namespace pelumbra::python {

// The layout of every state tuple written by this version: the header, the constructor's
// parameters, the fields.
inline constexpr long state_format = 3;
// The layouts still read. Format 2 is format 3's tuple, but a core whose fields changed
// meaning since (one with restore_earlier) reads its fields as restore_earlier takes them;
// format 1 is the header and those same earlier fields, no parameters.
inline constexpr long parameters_state_format = 2;
inline constexpr long fields_only_state_format = 1;

// ---- state items, out and back ----------------------------------------------------------

// bytes with the little-endian bits of every value.
PyObject* state_object(std::span<const double> values) noexcept;
inline PyObject* state_object(const std::vector<double>& values) noexcept {
    return state_object(std::span<const double>(values));
}
inline PyObject* state_object(const core::DoubleTable& values) noexcept {
    return state_object(std::span<const double>(values));
}
// The same bits as a read-only pickle.PickleBuffer (see the head comment): over a copy of a
// span, over the array itself when it is handed over.
PyObject* state_buffer(std::span<const double> values) noexcept;
PyObject* state_buffer(std::vector<double>&& values) noexcept;
PyObject* state_buffer(core::DoubleTable&& values) noexcept;
inline PyObject* state_object(double value) noexcept { return PyFloat_FromDouble(value); }
// Parameters: int, bool and str, as the constructor takes them.
inline PyObject* state_object(std::size_t value) noexcept { return PyLong_FromSize_t(value); }
inline PyObject* state_object(bool value) noexcept { return PyBool_FromLong(value ? 1 : 0); }
PyObject* state_object(std::string_view value) noexcept;

// The strict reverse: only the Python types state_object and state_buffer give back after a
// pickle (bytes and its subclasses, memoryview, PickleBuffer; a buffer C-contiguous) are
// taken, and no Python code runs. False with TypeError (wrong type) or ValueError (no whole
// number of doubles, a buffer not contiguous) pending; `index` is the item's place in the
// state tuple.
//
// A field the core reads without keeping (core::StateSpan) is a view of the item's own
// memory, valid while `hold` lives; it is copied into `hold` only where the memory is no
// array of doubles as they are (misaligned, or on a big-endian machine).
class StateItemHold {
public:
    StateItemHold() = default;
    StateItemHold(const StateItemHold&) = delete;
    StateItemHold& operator=(const StateItemHold&) = delete;
    ~StateItemHold();

    // The item's bytes; false with TypeError or ValueError pending.
    bool open(PyObject* item, const char* cls, std::size_t index) noexcept;
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    std::vector<double> copy;

private:
    Py_buffer view_{};
    bool viewed_ = false;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

bool read_state_item(PyObject* item, std::vector<double>& out, const char* cls, std::size_t index);
bool read_state_item(PyObject* item, core::StateSpan& out, StateItemHold& hold, const char* cls,
                     std::size_t index);
bool read_state_item(PyObject* item, double& out, const char* cls, std::size_t index) noexcept;
template <class T>
bool read_state_item(PyObject* item, T& out, StateItemHold&, const char* cls, std::size_t index) {
    return read_state_item(item, out, cls, index);
}

// Whether a parameter item of a state equals the object's parameter (a double bit for bit),
// again taking only the types state_object makes and running no Python code: 1 equal,
// 0 different, -1 with TypeError pending for an item of another type.
int compare_state_item(PyObject* item, std::size_t value, const char* cls,
                       std::size_t index) noexcept;
int compare_state_item(PyObject* item, double value, const char* cls, std::size_t index) noexcept;
int compare_state_item(PyObject* item, bool value, const char* cls, std::size_t index) noexcept;
int compare_state_item(PyObject* item, std::string_view value, const char* cls,
                       std::size_t index) noexcept;

// ValueError "invalid {cls} state: it was made with {name}={item!r}, this object has
// {name}={value!r}". `value` is the object's parameter as state_object makes it.
void raise_parameter_mismatch(const char* cls, const char* name, PyObject* item,
                              PyObject* value) noexcept;

// Checks a state's shape: a tuple whose item 0 is this class's name and item 1 a format this
// version reads, with 2 + parameters + fields items in format 3, 2 + parameters +
// earlier_fields in format 2 and 2 + earlier_fields in format 1. Sets `format`; false with
// TypeError or ValueError pending.
bool check_state_header(PyObject* state, const char* cls, std::size_t parameters,
                        std::size_t fields, std::size_t earlier_fields, long& format) noexcept;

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
inline constexpr const char reduce_ex_doc[] =
    "__reduce_ex__($self, protocol, /)\n"
    "--\n"
    "\n"
    "Return what __reduce__ returns; from protocol 5 on, the state's arrays are read-only\n"
    "pickle.PickleBuffer objects, which a pickler may send out of band.";
inline constexpr const char setstate_doc[] =
    "__setstate__($self, state, /)\n"
    "--\n"
    "\n"
    "Take back a fitted state made by __reduce__, after checking it; a state made with\n"
    "other constructor parameters than this object's is refused.";

// What each field travels as (0: bytes, 1: float), so that a field state() gives and the
// parameter restore() takes for it can be checked to agree when a class is compiled.
template <class T>
inline constexpr int state_kind = -1;
template <>
inline constexpr int state_kind<std::span<const double>> = 0;
template <>
inline constexpr int state_kind<std::vector<double>> = 0;
template <>
inline constexpr int state_kind<core::DoubleTable> = 0;
template <>
inline constexpr int state_kind<core::StateSpan> = 0;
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

// A core whose fields meant something else in formats 1 and 2 takes those back with
// restore_earlier(...), checked as restore checks its own.
template <class Core>
concept HasEarlierState = requires { &Core::restore_earlier; };

// The names of a core's parameters(), in order, for the message of a refused state;
// specialised by the class unit of every core with parameters, from its constructor's
// signature, as `static constexpr const std::array<const char*, N>& names`.
template <class Core>
struct ParameterNames;

template <class Core>
constexpr std::size_t parameter_count() noexcept {
    if constexpr (HasParameters<Core>) {
        return std::tuple_size_v<
            std::remove_cvref_t<decltype(std::declval<const Core&>().parameters())>>;
    } else {
        return 0;
    }
}

// The class reference of each core's class, made once with the class and kept for the life
// of the process, as the class itself is (the module holds it from its one initialisation).
template <class Core>
PyObject*& class_reference_slot() noexcept {
    static PyObject* reference = nullptr;
    return reference;
}

// A Python tuple of convert(element) for every element of a std::tuple, after `prefix`
// (items already owned; stolen into the tuple). Elements of a tuple handed over as an
// rvalue reach `convert` as rvalues, so it may take their storage. nullptr with an
// exception pending.
template <std::size_t P, class Tuple, class Convert>
PyObject* python_tuple(std::array<Owned, P> prefix, Tuple&& values, Convert convert) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<Tuple>>;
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
        return (one(P + I, convert(std::get<I>(std::forward<Tuple>(values)))) && ...);
    }(std::make_index_sequence<n>{});
    return converted ? tuple.release() : nullptr;
}

// ---- a whole state, out and back ----------------------------------------------------------

// One item of a state: arrays as bytes, or as PickleBuffers when `buffers` (protocol 5).
template <class T>
PyObject* state_item(T&& value, bool buffers) {
    using Value = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Value, std::vector<double>> ||
                  std::is_same_v<Value, core::DoubleTable> ||
                  std::is_same_v<Value, std::span<const double>>) {
        if (buffers) {
            if constexpr (!std::is_same_v<Value, std::span<const double>> &&
                          !std::is_const_v<std::remove_reference_t<T>> &&
                          std::is_rvalue_reference_v<T&&>) {
                return state_buffer(std::move(value));
            } else {
                return state_buffer(std::span<const double>(value));
            }
        }
    }
    return state_object(value);
}

// The state of a fitted core: (cls, state_format, parameter..., field...), its arrays as
// PickleBuffers when `buffers`. nullptr with an exception pending.
template <class Core>
PyObject* new_state(const Core& core, const char* cls, bool buffers = false) {
    std::array<Owned, 2> header{Owned(PyUnicode_FromString(cls)),
                                Owned(PyLong_FromLong(state_format))};
    if (!header[0] || !header[1]) {
        return nullptr;
    }
    const auto convert = [buffers](auto&& v) {
        return state_item(std::forward<decltype(v)>(v), buffers);
    };
    if constexpr (HasParameters<Core>) {
        return python_tuple<2>(std::move(header), std::tuple_cat(core.parameters(), core.state()),
                               convert);
    } else {
        return python_tuple<2>(std::move(header), core.state(), convert);
    }
}

// True when item `index` of the state equals the object's parameter; otherwise false with
// the mismatch (ValueError) or the item's wrong type (TypeError) pending.
template <class T>
bool check_parameter(PyObject* state, std::size_t index, const T& value, const char* name,
                     const char* cls) {
    PyObject* item = PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(index));
    const int same = compare_state_item(item, value, cls, index);
    if (same < 0) {
        return false;
    }
    if (same == 0) {
        const Owned mine(state_object(value));
        if (mine) {
            raise_parameter_mismatch(cls, name, item, mine.get());
        }
        return false;
    }
    return true;
}

// Checks everything in a state ahead of its fields: the header and, in the formats that
// carry them, that the parameters are the object's. Sets `format`; returns the place of the
// first field, or 0 with an exception pending.
template <class Core>
std::size_t check_state_prefix(PyObject* state, const Core& core, const char* cls,
                               std::size_t fields, std::size_t earlier_fields, long& format) {
    constexpr std::size_t parameters = parameter_count<Core>();
    if (!check_state_header(state, cls, parameters, fields, earlier_fields, format)) {
        return 0;
    }
    if (format == fields_only_state_format) {
        return 2;
    }
    if constexpr (parameters > 0) {
        static_assert(ParameterNames<Core>::names.size() == parameters,
                      "every parameter has a name");
        const auto values = core.parameters();
        const bool same = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (check_parameter(state, 2 + I, std::get<I>(values),
                                    ParameterNames<Core>::names[I], cls) &&
                    ...);
        }(std::make_index_sequence<parameters>{});
        if (!same) {
            return 0;
        }
    }
    return 2 + parameters;
}

}  // namespace pelumbra::python
