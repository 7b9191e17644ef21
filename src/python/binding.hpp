// The binding layer every class shares. A class is declared as a table (linear.cpp is the
// model): a Signature per constructor and method (name, parameter names, defaults,
// docstring), the core call each makes, a describe function for repr, and one
// create_type call. Everything else is generic and follows from the C++ types.
//
// A core call is a function `R f(Core&, Args...)` / `R f(const Core&, Args...)`, or a member
// function of the core. Its constness picks the borrow: Core& takes the object exclusively,
// const Core& shares it. Each argument type picks its conversion rule:
//   double -> float;  std::size_t -> unsigned count;  bool -> boolean;  std::string -> text;
//   std::vector<double> -> list of floats;  PyObject* -> the object itself, borrowed (the
//   caller's argument vector keeps it alive for the whole call), e.g. a callable.
// The return type picks the result: void and Status -> None; Result<T> -> T, or ValueError
// with the core's message; double, std::size_t, bool, std::string, and vectors / spans of
// doubles -> float, int, bool, str, list; Owned -> passed through as is (nullptr meaning a
// Python exception is already set), for calls that call into Python themselves.
// A constructor is a function from the converted parameters to a Core or Result<Core>.
// A class whose core offers state() and restore(...) pickles and copies (pickling.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/owned.hpp"
#include "python/pickling.hpp"
#include "python/protocol.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace pelumbra::python {

// ---- argument binding ------------------------------------------------------------------

// The parameters of one constructor or method: all positional-or-keyword, the first
// `required` without default.
struct ParamTable {
    const char* method;  // "__new__", "__call__", "fit", ...: for the messages
    const char* const* names;
    std::size_t count;
    std::size_t required;
};

// Binds a vectorcall / METH_FASTCALL argument vector to `slots` (count entries, borrowed
// references, nullptr for an omitted optional parameter). False with TypeError pending
// on a binding failure; the messages are CPython's, naming "{Class}.{method}()".
bool bind_vector(PyTypeObject* cls, const ParamTable& params, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) noexcept;
// The same for a tuple and a keyword dict (tp_new).
bool bind_tuple(PyTypeObject* cls, const ParamTable& params, PyObject* args, PyObject* kwargs,
                PyObject** slots) noexcept;

// A constructor or method signature. Defaults belong to the last parameters, in order,
// and have the parameters' C++ types (a const char* default serves a std::string).
template <std::size_t N, class... Defaults>
struct Signature {
    static_assert(sizeof...(Defaults) <= N);
    static constexpr std::size_t required = N - sizeof...(Defaults);

    const char* name;
    std::array<const char*, N> params;
    const char* doc = nullptr;  // begins with the text signature, "--" and a blank line
    std::tuple<Defaults...> defaults{};

    ParamTable table() const noexcept { return {name, params.data(), N, required}; }
};

// ---- instances -----------------------------------------------------------------------

// One instance: the vectorcall pointer CPython uses for obj(...), the borrow state, and
// the core. The core sits in raw storage so the struct stays standard-layout (offsetof).
template <class Core>
struct Object {
    PyObject_HEAD vectorcallfunc vectorcall;
    // 0: free; n > 0: n shared borrows; -1: borrowed exclusively.
    Py_ssize_t borrow;
    alignas(Core) unsigned char storage[sizeof(Core)];

    Core& core() noexcept { return *std::launder(reinterpret_cast<Core*>(storage)); }
};

template <class Core>
Object<Core>& as_object(PyObject* self) noexcept {
    return *reinterpret_cast<Object<Core>*>(self);
}

enum class Access { shared, exclusive };

// The re-entrancy guard: held for a whole call, released on every exit path. All calls
// run under the interpreter lock, so the only overlap is a call made back into the same
// object from Python code run during a conversion.
template <Access A>
class Borrow {
public:
    explicit Borrow(Py_ssize_t& state) noexcept : state_(&state) {
        if constexpr (A == Access::shared) {
            if (state < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                state_ = nullptr;
                return;
            }
            ++state;
        } else {
            if (state != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                state_ = nullptr;
                return;
            }
            state = -1;
        }
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
        if (state_ != nullptr) {
            if constexpr (A == Access::shared) {
                --*state_;
            } else {
                *state_ = 0;
            }
        }
    }
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    Py_ssize_t* state_;
};

// ---- conversions chosen by parameter and return type -----------------------------------

inline bool convert(PyObject* object, double& out) noexcept { return to_double(object, out); }
inline bool convert(PyObject* object, std::size_t& out) noexcept { return to_count(object, out); }
inline bool convert(PyObject* object, bool& out) noexcept { return to_bool(object, out); }
inline bool convert(PyObject* object, std::string& out) { return to_text(object, out); }
inline bool convert(PyObject* object, std::vector<double>& out) {
    return to_float_list(object, out);
}
inline bool convert(PyObject* object, PyObject*& out) noexcept {
    out = object;
    return true;
}

inline PyObject* to_python(Owned&& value) noexcept { return value.release(); }
inline PyObject* to_python(double value) noexcept { return PyFloat_FromDouble(value); }
inline PyObject* to_python(bool value) noexcept { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_python(std::size_t value) noexcept { return PyLong_FromSize_t(value); }
inline PyObject* to_python(std::string_view value) noexcept {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}
inline PyObject* to_python(const std::string& value) noexcept {
    return to_python(std::string_view(value));
}
inline PyObject* to_python(std::span<const double> values) noexcept { return float_list(values); }
inline PyObject* to_python(const std::vector<double>& values) noexcept {
    return float_list(values);
}

template <class T>
PyObject* to_python(core::Result<T>&& result) {
    if (!result.has_value()) {
        return raise_core_error(result.error());
    }
    if constexpr (std::is_void_v<T>) {
        Py_RETURN_NONE;
    } else {
        return to_python(std::move(*result));
    }
}

// ---- what a core call looks like -----------------------------------------------------

template <class F>
struct CoreCall;

template <class R, class C, class... A>
struct CoreCall<R (*)(C&, A...)> {
    using core_type = std::remove_const_t<C>;
    static constexpr bool exclusive = !std::is_const_v<C>;
    using values = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct CoreCall<R (*)(C&, A...) noexcept> : CoreCall<R (*)(C&, A...)> {};
template <class R, class C, class... A>
struct CoreCall<R (C::*)(A...)> : CoreCall<R (*)(C&, A...)> {};
template <class R, class C, class... A>
struct CoreCall<R (C::*)(A...) noexcept> : CoreCall<R (*)(C&, A...)> {};
template <class R, class C, class... A>
struct CoreCall<R (C::*)(A...) const> : CoreCall<R (*)(const C&, A...)> {};
template <class R, class C, class... A>
struct CoreCall<R (C::*)(A...) const noexcept> : CoreCall<R (*)(const C&, A...)> {};

// A constructor: a function from the converted parameters to a core (or Result<core>).
template <class F>
struct MakeCall;
template <class R, class... A>
struct MakeCall<R (*)(A...)> {
    using values = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct MakeCall<R (*)(A...) noexcept> : MakeCall<R (*)(A...)> {};

// Binding slots for a parameter list (at least one, so the array is never empty).
template <class Values>
using Slots = std::array<PyObject*, std::tuple_size_v<Values> == 0 ? 1 : std::tuple_size_v<Values>>;
template <class Values>
using IndicesOf = std::make_index_sequence<std::tuple_size_v<Values>>;

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<core::Result<T>> : std::true_type {};

// Converts the bound argument of parameter K, or takes its default when it was omitted.
template <std::size_t K, const auto& Sig, class Values>
bool convert_one(PyObject* const* slots, Values& values) {
    using S = std::remove_cvref_t<decltype(Sig)>;
    if constexpr (K >= S::required) {
        if (slots[K] == nullptr) {
            std::get<K>(values) = std::get<K - S::required>(Sig.defaults);
            return true;
        }
    }
    if (!convert(slots[K], std::get<K>(values))) {
        name_argument_error(Sig.params[K]);
        return false;
    }
    return true;
}

// Converts bound arguments in parameter order; the first failure ends the conversion.
template <const auto& Sig, class Values, std::size_t... I>
bool convert_all([[maybe_unused]] PyObject* const* slots, [[maybe_unused]] Values& values,
                 std::index_sequence<I...>) {
    return (convert_one<I, Sig>(slots, values) && ...);
}

template <auto Fn, class Core, class Values, std::size_t... I>
PyObject* call_core(Core& core, Values& values, std::index_sequence<I...>) {
    using R = decltype(std::invoke(Fn, core, std::move(std::get<I>(values))...));
    if constexpr (std::is_void_v<R>) {
        std::invoke(Fn, core, std::move(std::get<I>(values))...);
        Py_RETURN_NONE;
    } else {
        return to_python(std::invoke(Fn, core, std::move(std::get<I>(values))...));
    }
}

// ---- entry points CPython calls ------------------------------------------------------

// A method: bind, borrow (kind from the core call's constness), convert, call, convert back.
template <auto Fn, const auto& Sig>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    using Call = CoreCall<decltype(Fn)>;
    using Core = typename Call::core_type;
    using Values = typename Call::values;
    static_assert(std::tuple_size_v<Values> == Sig.params.size(),
                  "one parameter name per core call argument");
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Slots<Values> slots{};
        if (!bind_vector(Py_TYPE(self), Sig.table(), args, nargs, kwnames, slots.data())) {
            return nullptr;
        }
        Object<Core>& object = as_object<Core>(self);
        Borrow<Call::exclusive ? Access::exclusive : Access::shared> borrow(object.borrow);
        if (!borrow) {
            return nullptr;
        }
        Values values{};
        if (!convert_all<Sig>(slots.data(), values, IndicesOf<Values>{})) {
            return nullptr;
        }
        Core& core = object.core();
        if constexpr (Call::exclusive) {
            return call_core<Fn>(core, values, IndicesOf<Values>{});
        } else {
            return call_core<Fn>(std::as_const(core), values, IndicesOf<Values>{});
        }
    });
}

template <auto Fn, const auto& Sig>
PyMethodDef method() noexcept {
    // METH_FASTCALL | METH_KEYWORDS functions are stored under the generic PyCFunction
    // type; the detour through void(*)() is the documented way to say so.
    return {Sig.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Fn, Sig>)),
            METH_FASTCALL | METH_KEYWORDS, Sig.doc};
}

inline constexpr PyMethodDef end_of_methods{nullptr, nullptr, 0, nullptr};

// __call__: the evaluation protocol, reached through the instance's vectorcall pointer.
// One positional argument, the everyday case, skips the binder.
template <core::InterpolationCore Core>
PyObject* call_entry(PyObject* self, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr const char* names[] = {"x"};
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject* x = nullptr;
        if (nargs == 1 && kwnames == nullptr) {
            x = args[0];
        } else if (!bind_vector(Py_TYPE(self), {"__call__", names, 1, 1}, args, nargs, kwnames,
                                &x)) {
            return nullptr;
        }
        Object<Core>& object = as_object<Core>(self);
        Borrow<Access::shared> borrow(object.borrow);
        if (!borrow) {
            return nullptr;
        }
        const Core& core = object.core();
        if (PyFloat_CheckExact(x)) {
            return single_result(core.evaluate_single(PyFloat_AS_DOUBLE(x)));
        }
        return evaluate_object(x, eval_target(core));
    });
}

// derivative(x, order=1): __call__'s protocol (float, array, sequence; the same borrow and
// errors) over the core's derivative of the bound order.
template <core::CalculusCore Core>
struct DerivativeCall {
    const Core* core;
    std::size_t order;

    EvalTarget target() const noexcept {
        return {this,
                [](const void* c, double x) {
                    const auto& call = *static_cast<const DerivativeCall*>(c);
                    return call.core->derivative_single(x, call.order);
                },
                [](const void* c, std::span<const double> xs, std::span<double> out) {
                    const auto& call = *static_cast<const DerivativeCall*>(c);
                    return call.core->fill_derivative_many(xs, call.order, out);
                }};
    }
};

template <core::CalculusCore Core>
PyObject* derivative_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr const char* names[] = {"x", "order"};
        PyObject* slots[2] = {nullptr, nullptr};
        if (!bind_vector(Py_TYPE(self), {"derivative", names, 2, 1}, args, nargs, kwnames, slots)) {
            return nullptr;
        }
        Object<Core>& object = as_object<Core>(self);
        Borrow<Access::shared> borrow(object.borrow);
        if (!borrow) {
            return nullptr;
        }
        std::size_t order = 1;
        if (slots[1] != nullptr && !to_order(slots[1], order)) {
            return nullptr;
        }
        const DerivativeCall<Core> call{&object.core(), order};
        if (PyFloat_CheckExact(slots[0])) {
            return single_result(call.core->derivative_single(PyFloat_AS_DOUBLE(slots[0]), order));
        }
        return evaluate_object(slots[0], call.target());
    });
}

// The method-table row of derivative; `doc` begins with "derivative($self, x, order=1)".
template <core::CalculusCore Core>
PyMethodDef derivative_method(const char* doc) noexcept {
    return {"derivative",
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&derivative_entry<Core>)),
            METH_FASTCALL | METH_KEYWORDS, doc};
}

template <class Core>
PyObject* create_instance(PyTypeObject* type, Core&& core) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<Core>);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    Object<Core>& object = as_object<Core>(self);
    object.vectorcall = &call_entry<Core>;
    object.borrow = 0;
    ::new (static_cast<void*>(object.storage)) Core(std::move(core));
    return self;
}

// __new__: bind, convert, build the core (a core failure raises ValueError), then the object.
template <auto Make, const auto& Sig>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using Values = typename MakeCall<decltype(Make)>::values;
    static_assert(std::tuple_size_v<Values> == Sig.params.size(),
                  "one parameter name per constructor argument");
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Slots<Values> slots{};
        if (!bind_tuple(type, Sig.table(), args, kwargs, slots.data())) {
            return nullptr;
        }
        Values values{};
        if (!convert_all<Sig>(slots.data(), values, IndicesOf<Values>{})) {
            return nullptr;
        }
        auto made = std::apply([](auto&... value) { return Make(std::move(value)...); }, values);
        if constexpr (is_result<decltype(made)>::value) {
            if (!made.has_value()) {
                return raise_core_error(made.error());
            }
            return create_instance(type, std::move(*made));
        } else {
            return create_instance(type, std::move(made));
        }
    });
}

// The constructor of a class without parameters.
template <class Core>
Core make_default() {
    return Core{};
}
inline constexpr Signature<0> no_parameters{"__new__", {}};

template <class Core, auto Describe>
PyObject* repr_entry(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Object<Core>& object = as_object<Core>(self);
        Borrow<Access::shared> borrow(object.borrow);
        if (!borrow) {
            return nullptr;
        }
        return to_python(Describe(std::as_const(object.core())));
    });
}

template <class Core>
void dealloc_entry(PyObject* self) noexcept {
    as_object<Core>(self).core().~Core();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // Instances of heap types own a reference to their type.
    Py_DECREF(type);
}

// ---- pickling (see pickling.hpp) -------------------------------------------------------

// __reduce__: (class reference, constructor arguments, state or None), under a shared borrow;
// the state's arrays are PickleBuffers when `buffers` (__reduce_ex__ from protocol 5 on).
template <class Core>
PyObject* reduce_with(PyObject* self, bool buffers) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Object<Core>& object = as_object<Core>(self);
        Borrow<Access::shared> borrow(object.borrow);
        if (!borrow) {
            return nullptr;
        }
        const Core& core = object.core();
        Owned arguments;
        if constexpr (HasParameters<Core>) {
            arguments = Owned(
                python_tuple<0>({}, core.parameters(), [](const auto& v) { return to_python(v); }));
        } else {
            arguments = Owned(PyTuple_New(0));
        }
        if (!arguments) {
            return nullptr;
        }
        Owned state;
        if (core.fitted()) {
            state = Owned(new_state(core, type_name(Py_TYPE(self)), buffers));
        } else {
            state = Owned::from_borrowed(Py_None);
        }
        if (!state) {
            return nullptr;
        }
        return PyTuple_Pack(3, class_reference_slot<Core>(), arguments.get(), state.get());
    });
}

template <class Core>
PyObject* reduce_entry(PyObject* self, PyObject*) noexcept {
    return reduce_with<Core>(self, false);
}

template <class Core>
PyObject* reduce_ex_entry(PyObject* self, PyObject* protocol) noexcept {
    const long number = PyLong_AsLong(protocol);
    if (number == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    return reduce_with<Core>(self, number >= 5);
}

template <class Values, std::size_t... I>
bool read_state_items(PyObject* state, std::size_t first, Values& values,
                      std::array<StateItemHold, sizeof...(I)>& holds, const char* cls,
                      std::index_sequence<I...>) {
    return (read_state_item(PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(first + I)),
                            std::get<I>(values), holds[I], cls, first + I) &&
            ...);
}

// Reads the fields from `first` on as `Method` takes them and lets the core check and commit
// them. nullptr with an exception pending.
template <class Core, auto Method>
PyObject* restore_fields(Core& core, PyObject* state, std::size_t first, const char* name) {
    using Values = typename CoreCall<decltype(Method)>::values;
    constexpr std::size_t fields = std::tuple_size_v<Values>;
    // The holds keep the memory of the fields the core only reads until it has restored.
    std::array<StateItemHold, fields> holds;
    Values values{};
    if (!read_state_items(state, first, values, holds, name, std::make_index_sequence<fields>{})) {
        return nullptr;
    }
    const core::Status restored =
        std::apply([&](auto&... value) { return (core.*Method)(std::move(value)...); }, values);
    if (!restored) {
        return raise_state_error(name, restored.error());
    }
    Py_RETURN_NONE;
}

template <class Core>
constexpr std::size_t earlier_field_count() noexcept {
    if constexpr (HasEarlierState<Core>) {
        return std::tuple_size_v<typename CoreCall<decltype(&Core::restore_earlier)>::values>;
    } else {
        return std::tuple_size_v<typename CoreCall<decltype(&Core::restore)>::values>;
    }
}

// __setstate__: checks the shape and the parameters, reads every field, then lets the core
// check and commit, all under the exclusive borrow; a refused state leaves the object as it was.
template <class Core>
PyObject* setstate_entry(PyObject* self, PyObject* state) noexcept {
    using Values = typename CoreCall<decltype(&Core::restore)>::values;
    constexpr std::size_t fields = std::tuple_size_v<Values>;
    using Given = std::remove_cvref_t<decltype(std::declval<const Core&>().state())>;
    static_assert(state_fields_agree<Given, Values>(),
                  "restore takes back every field state() gives, in order");
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Object<Core>& object = as_object<Core>(self);
        Borrow<Access::exclusive> borrow(object.borrow);
        if (!borrow) {
            return nullptr;
        }
        const char* name = type_name(Py_TYPE(self));
        long format = 0;
        const std::size_t first = check_state_prefix(state, std::as_const(object.core()), name,
                                                     fields, earlier_field_count<Core>(), format);
        if (first == 0) {
            return nullptr;
        }
        if constexpr (HasEarlierState<Core>) {
            if (format != state_format) {
                return restore_fields<Core, &Core::restore_earlier>(object.core(), state, first,
                                                                    name);
            }
        }
        return restore_fields<Core, &Core::restore>(object.core(), state, first, name);
    });
}

// The class's methods followed by the two pickling methods when its core supports them.
// The table is the type's for the life of the process (CPython keeps pointers into it).
template <class Core>
PyMethodDef* methods_with_pickling(PyMethodDef* methods) {
    if constexpr (!HasState<Core>) {
        return methods;
    } else {
        static std::vector<PyMethodDef> table;
        if (table.empty()) {
            for (PyMethodDef* m = methods; m->ml_name != nullptr; ++m) {
                table.push_back(*m);
            }
            table.push_back({"__reduce__", static_cast<PyCFunction>(&reduce_entry<Core>),
                             METH_NOARGS, reduce_doc});
            table.push_back({"__reduce_ex__", static_cast<PyCFunction>(&reduce_ex_entry<Core>),
                             METH_O, reduce_ex_doc});
            table.push_back({"__setstate__", static_cast<PyCFunction>(&setstate_entry<Core>),
                             METH_O, setstate_doc});
            table.push_back(end_of_methods);
        }
        return table.data();
    }
}

// ---- the class itself ----------------------------------------------------------------

// A heap type "builtins.<Class>": final (no base-type flag, so subclassing raises
// TypeError), immutable (its __call__ cannot be replaced behind the vectorcall pointer),
// constructed by __new__ alone. Returns a new reference, or nullptr with an exception.
template <class Core, auto NewEntry, auto Describe>
PyObject* create_type(const char* qualified_name, const char* doc,
                      PyMethodDef* class_methods) noexcept {
    PyMethodDef* methods =
        guarded<PyMethodDef*>(nullptr, [&] { return methods_with_pickling<Core>(class_methods); });
    if (methods == nullptr) {
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    constexpr int ssize_member = Py_T_PYSSIZET;
    constexpr int read_only = Py_READONLY;
#else
    constexpr int ssize_member = T_PYSSIZET;
    constexpr int read_only = READONLY;
#endif
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", ssize_member, offsetof(Object<Core>, vectorcall), read_only,
         nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(NewEntry)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<Core>)},
        {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr_entry<Core, Describe>)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_methods, methods},
        {Py_tp_members, members},
        {0, nullptr},
    };
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
    PyType_Spec spec{qualified_name, static_cast<int>(sizeof(Object<Core>)), 0, flags, slots};
    Owned type(PyType_FromSpec(&spec));
    if (!type) {
        return nullptr;
    }
    // The member only tells CPython where the vectorcall pointer sits; left in the class
    // dict it would show the pointer as a public attribute. The type keeps the offset.
    auto* heap_type = reinterpret_cast<PyTypeObject*>(type.get());
    if (PyDict_DelItemString(heap_type->tp_dict, "__vectorcalloffset__") < 0) {
        return nullptr;
    }
#if PY_VERSION_HEX < 0x030A0000
    // Python 3.9's PyType_FromSpec keeps only the docstring's body in tp_doc, where
    // __text_signature__ looks for the signature, so the class would have none. __doc__
    // is already in the class dict without the signature; tp_doc gets the whole text back,
    // in memory the type frees with PyObject_Free, as later versions keep it.
    if (doc != nullptr) {
        const std::size_t size = std::char_traits<char>::length(doc) + 1;
        auto* whole = static_cast<char*>(PyObject_Malloc(size));
        if (whole == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        std::char_traits<char>::copy(whole, doc, size);
        PyObject_Free(const_cast<char*>(heap_type->tp_doc));
        heap_type->tp_doc = whole;
    }
#endif
    PyType_Modified(heap_type);
    if constexpr (HasState<Core>) {
        PyObject*& reference = class_reference_slot<Core>();
        if (reference == nullptr) {
            reference = new_class_reference(type.get());
            if (reference == nullptr) {
                return nullptr;
            }
        }
    }
    return type.release();
}

}  // namespace pelumbra::python
