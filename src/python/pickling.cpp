#include "python/pickling.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace pelumbra::python {
namespace {

// The module the classes are registered in; a pickle finds them there.
constexpr const char module_name[] = "pelumbra";

constexpr std::size_t double_size = sizeof(double);

// ---- the class reference -------------------------------------------------------------

struct ClassReference {
    PyObject_HEAD PyObject* cls;
};

ClassReference& as_reference(PyObject* self) noexcept {
    return *reinterpret_cast<ClassReference*>(self);
}

// Only made by new_class_reference, which sets cls; the checks guard against an instance
// made some other way on a Python without the flag that forbids it.
bool check_reference(ClassReference& reference) noexcept {
    if (reference.cls == nullptr) {
        PyErr_SetString(PyExc_TypeError, "empty class reference");
        return false;
    }
    return true;
}

PyObject* reference_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    ClassReference& reference = as_reference(self);
    if (!check_reference(reference)) {
        return nullptr;
    }
    return PyObject_Call(reference.cls, args, kwargs);
}

PyObject* reference_reduce(PyObject* self, PyObject*) noexcept {
    ClassReference& reference = as_reference(self);
    if (!check_reference(reference)) {
        return nullptr;
    }
    Owned pkgutil(PyImport_ImportModule("pkgutil"));
    if (!pkgutil) {
        return nullptr;
    }
    Owned resolve(PyObject_GetAttrString(pkgutil.get(), "resolve_name"));
    if (!resolve) {
        return nullptr;
    }
    PyObject* path = PyUnicode_FromFormat(
        "%s:%s", module_name, type_name(reinterpret_cast<PyTypeObject*>(reference.cls)));
    if (path == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("(O(N))", resolve.get(), path);
}

PyObject* reference_repr(PyObject* self) noexcept {
    ClassReference& reference = as_reference(self);
    if (reference.cls == nullptr) {
        return PyUnicode_FromString("<empty class reference>");
    }
    return PyUnicode_FromFormat("<class reference %s:%s>", module_name,
                                type_name(reinterpret_cast<PyTypeObject*>(reference.cls)));
}

void reference_dealloc(PyObject* self) noexcept {
    Py_CLEAR(as_reference(self).cls);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef reference_methods[] = {
    {"__reduce__", &reference_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Made on first need and kept: every class reference is one of these.
PyTypeObject* reference_type = nullptr;

PyTypeObject* get_reference_type() noexcept {
    if (reference_type != nullptr) {
        return reference_type;
    }
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&reference_call)},
        {Py_tp_repr, reinterpret_cast<void*>(&reference_repr)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&reference_dealloc)},
        {Py_tp_methods, reference_methods},
        {0, nullptr},
    };
    unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    PyType_Spec spec{"pelumbra.ClassReference", static_cast<int>(sizeof(ClassReference)), 0, flags,
                     slots};
    reference_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    // What the flag does on 3.10 and later: without tp_new, calling the type raises TypeError.
    if (reference_type != nullptr) {
        reference_type->tp_new = nullptr;
    }
#endif
    return reference_type;
}

// ---- the memory behind a state's PickleBuffer ---------------------------------------------

// Owns an array of doubles, held in little-endian order, and lends it read-only through the
// buffer protocol; only state_buffer makes one. The array is a vector or a table, whichever
// the core handed over (a copy goes into a table: fresh huge pages cost less to fill).
struct StateArray {
    PyObject_HEAD std::vector<double> vector;
    core::DoubleTable table;
    std::span<double> values;
};

StateArray& as_array(PyObject* self) noexcept { return *reinterpret_cast<StateArray*>(self); }

int array_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    const std::span<double> values = as_array(self).values;
    // An empty array still lends a valid address.
    static char empty = 0;
    void* data = values.empty() ? static_cast<void*>(&empty) : static_cast<void*>(values.data());
    return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(values.size() * double_size),
                             1, flags);
}

void array_dealloc(PyObject* self) noexcept {
    StateArray& array = as_array(self);
    std::destroy_at(&array.vector);
    std::destroy_at(&array.table);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* array_type = nullptr;

PyTypeObject* get_array_type() noexcept {
    if (array_type != nullptr) {
        return array_type;
    }
    PyType_Slot slots[] = {
        {Py_bf_getbuffer, reinterpret_cast<void*>(&array_getbuffer)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&array_dealloc)},
        {0, nullptr},
    };
    unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    PyType_Spec spec{"pelumbra.StateArray", static_cast<int>(sizeof(StateArray)), 0, flags, slots};
    array_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return array_type;
}

// A read-only PickleBuffer over `owner`'s buffer; takes the reference to `owner`.
PyObject* pickle_buffer(PyObject* owner) noexcept {
    if (owner == nullptr) {
        return nullptr;
    }
    const Owned held(owner);
    return PyPickleBuffer_FromObject(owner);
}

}  // namespace

PyObject* new_class_reference(PyObject* cls) noexcept {
    PyTypeObject* type = get_reference_type();
    if (type == nullptr) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    as_reference(self).cls = Owned::from_borrowed(cls).release();
    return self;
}

// ---- state items ----------------------------------------------------------------------

PyObject* state_object(std::span<const double> values) noexcept {
    // A vector of this many doubles exists, so the byte count cannot wrap.
    const std::size_t bytes = values.size() * double_size;
    if (bytes > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max())) {
        return PyErr_NoMemory();
    }
    PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes));
    if (result == nullptr) {
        return nullptr;
    }
    char* data = PyBytes_AS_STRING(result);
    if constexpr (std::endian::native == std::endian::little) {
        if (bytes != 0) {
            std::memcpy(data, values.data(), bytes);
        }
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint64_t bits = std::byteswap(std::bit_cast<std::uint64_t>(values[i]));
            std::memcpy(data + i * double_size, &bits, double_size);
        }
    }
    return result;
}

namespace {

// A StateArray holding the vector or the table handed over (moved, never copied).
PyObject* new_state_array(std::vector<double>&& vector, core::DoubleTable&& table) noexcept {
    PyTypeObject* type = get_array_type();
    if (type == nullptr) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    StateArray& array = as_array(self);
    new (&array.vector) std::vector<double>(std::move(vector));
    new (&array.table) core::DoubleTable(std::move(table));
    new (&array.values) std::span<double>(array.vector.empty() ? std::span<double>(array.table)
                                                               : std::span<double>(array.vector));
    if constexpr (std::endian::native != std::endian::little) {
        for (double& v : array.values) {
            v = std::bit_cast<double>(std::byteswap(std::bit_cast<std::uint64_t>(v)));
        }
    }
    return pickle_buffer(self);
}

}  // namespace

PyObject* state_buffer(std::span<const double> values) noexcept {
    core::DoubleTable copy;
    try {
        copy.assign(values.begin(), values.end());
    } catch (...) {
        return PyErr_NoMemory();
    }
    return new_state_array({}, std::move(copy));
}

PyObject* state_buffer(std::vector<double>&& values) noexcept {
    return new_state_array(std::move(values), {});
}

PyObject* state_buffer(core::DoubleTable&& values) noexcept {
    return new_state_array({}, std::move(values));
}

StateItemHold::~StateItemHold() {
    if (viewed_) {
        PyBuffer_Release(&view_);
    }
}

// A bytes object's own memory, or the buffer of a memoryview or a PickleBuffer: exact types,
// CPython's own, which lend their memory without running Python code.
bool StateItemHold::open(PyObject* item, const char* cls, std::size_t index) noexcept {
    if (PyBytes_Check(item)) {
        data_ = PyBytes_AS_STRING(item);
        size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(item));
        return true;
    }
    if (!PyMemoryView_Check(item) && !PyPickleBuffer_Check(item)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: item %zu must be bytes, not '%s'", cls,
                     index, type_name(item));
        return false;
    }
    if (viewed_) {
        PyBuffer_Release(&view_);
        viewed_ = false;
    }
    if (PyObject_GetBuffer(item, &view_, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "invalid %s state: item %zu must be a contiguous buffer",
                     cls, index);
        return false;
    }
    viewed_ = true;
    data_ = static_cast<const char*>(view_.buf);
    size_ = static_cast<std::size_t>(view_.len);
    return true;
}

namespace {

bool check_whole_doubles(std::size_t bytes, const char* cls, std::size_t index) noexcept {
    if (bytes % double_size != 0) {
        PyErr_Format(PyExc_ValueError,
                     "invalid %s state: item %zu must hold whole doubles of 8 bytes, got %zu bytes",
                     cls, index, bytes);
        return false;
    }
    return true;
}

// Whether the bytes are doubles as this machine reads them, in place.
bool usable_in_place(const char* data) noexcept {
    return std::endian::native == std::endian::little &&
           reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0;
}

}  // namespace

bool read_state_item(PyObject* item, std::vector<double>& out, const char* cls, std::size_t index) {
    StateItemHold hold;
    if (!hold.open(item, cls, index) || !check_whole_doubles(hold.size(), cls, index)) {
        return false;
    }
    const char* data = hold.data();
    const std::size_t bytes = hold.size();
    const std::size_t count = bytes / double_size;
    // Fresh memory costs a page fault per 4 KiB, several times the copy itself: a large
    // array asks for huge pages first, as the cores' own tables do (a hint only).
    out.clear();
    out.reserve(count);
    if (bytes >= core::TableAllocator<double>::large) {
        core::advise_huge_pages(out.data(), bytes);
    }
    if (usable_in_place(data)) {
        // One pass: a resize would first write zeros over every page the copy then writes.
        const auto* first = reinterpret_cast<const double*>(data);
        out.assign(first, first + count);
    } else if constexpr (std::endian::native == std::endian::little) {
        out.resize(count);
        if (bytes != 0) {
            std::memcpy(out.data(), data, bytes);
        }
    } else {
        out.resize(count);
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, data + i * double_size, double_size);
            out[i] = std::bit_cast<double>(std::byteswap(bits));
        }
    }
    return true;
}

bool read_state_item(PyObject* item, core::StateSpan& out, StateItemHold& hold, const char* cls,
                     std::size_t index) {
    if (!hold.open(item, cls, index) || !check_whole_doubles(hold.size(), cls, index)) {
        return false;
    }
    if (usable_in_place(hold.data())) {
        const auto* first = reinterpret_cast<const double*>(hold.data());
        out = core::StateSpan(std::span<const double>(first, hold.size() / double_size));
        return true;
    }
    if (!read_state_item(item, hold.copy, cls, index)) {
        return false;
    }
    out = core::StateSpan(hold.copy);
    return true;
}

bool read_state_item(PyObject* item, double& out, const char* cls, std::size_t index) noexcept {
    if (!PyFloat_Check(item)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: item %zu must be float, not '%s'", cls,
                     index, type_name(item));
        return false;
    }
    out = PyFloat_AS_DOUBLE(item);
    return true;
}

PyObject* state_object(std::string_view value) noexcept {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

int compare_state_item(PyObject* item, std::size_t value, const char* cls,
                       std::size_t index) noexcept {
    // Exactly int: a bool is no count, and a subclass's repr could run Python code.
    if (!PyLong_CheckExact(item)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: item %zu must be int, not '%s'", cls,
                     index, type_name(item));
        return -1;
    }
    const std::size_t given = PyLong_AsSize_t(item);
    if (given == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
        // Negative or too large: no count this object can have.
        PyErr_Clear();
        return 0;
    }
    return given == value ? 1 : 0;
}

int compare_state_item(PyObject* item, double value, const char* cls, std::size_t index) noexcept {
    double given = 0.0;
    if (!read_state_item(item, given, cls, index)) {
        return -1;
    }
    // Bits, not ==: -0.0 and 0.0 make different nodes' signs, NaN payloads travel into results.
    return std::bit_cast<std::uint64_t>(given) == std::bit_cast<std::uint64_t>(value) ? 1 : 0;
}

int compare_state_item(PyObject* item, bool value, const char* cls, std::size_t index) noexcept {
    if (!PyBool_Check(item)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: item %zu must be bool, not '%s'", cls,
                     index, type_name(item));
        return -1;
    }
    return (item == Py_True) == value ? 1 : 0;
}

int compare_state_item(PyObject* item, std::string_view value, const char* cls,
                       std::size_t index) noexcept {
    if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: item %zu must be str, not '%s'", cls,
                     index, type_name(item));
        return -1;
    }
    // Compared as code points, so a text that is no UTF-8 (a lone surrogate) simply differs.
    Owned mine(state_object(value));
    if (!mine) {
        return -1;
    }
    const int order = PyUnicode_Compare(item, mine.get());
    if (order == -1 && PyErr_Occurred()) {
        return -1;
    }
    return order == 0 ? 1 : 0;
}

void raise_parameter_mismatch(const char* cls, const char* name, PyObject* item,
                              PyObject* value) noexcept {
    // The item's repr from an exact copy: a subclass's own __repr__ would run Python code.
    Owned given(PyFloat_Check(item)     ? PyFloat_FromDouble(PyFloat_AS_DOUBLE(item))
                : PyUnicode_Check(item) ? PyUnicode_FromObject(item)
                                        : Owned::from_borrowed(item).release());
    if (!given) {
        return;
    }
    PyErr_Format(PyExc_ValueError,
                 "invalid %s state: it was made with %s=%R, this object has %s=%R", cls, name,
                 given.get(), name, value);
}

bool check_state_header(PyObject* state, const char* cls, std::size_t parameters,
                        std::size_t fields, std::size_t earlier_fields, long& format) noexcept {
    if (!PyTuple_Check(state)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: expected a tuple, not '%s'", cls,
                     type_name(state));
        return false;
    }
    const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(state));
    const auto wrong_size = [&](std::size_t expected) {
        PyErr_Format(PyExc_ValueError, "invalid %s state: expected a tuple of %zu items, got %zu",
                     cls, expected, size);
        return false;
    };
    // Too short to say its format: measured by the one this version writes.
    if (size < 2) {
        return wrong_size(2 + parameters + fields);
    }
    PyObject* name = PyTuple_GET_ITEM(state, 0);
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: item 0 must be str, not '%s'", cls,
                     type_name(name));
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(name, cls) != 0) {
        PyErr_Format(PyExc_ValueError, "invalid %s state: it was made by %R", cls, name);
        return false;
    }
    PyObject* format_item = PyTuple_GET_ITEM(state, 1);
    if (!PyLong_CheckExact(format_item)) {
        PyErr_Format(PyExc_TypeError, "invalid %s state: item 1 must be int, not '%s'", cls,
                     type_name(format_item));
        return false;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(format_item, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || value < fields_only_state_format || value > state_format) {
        PyErr_Format(PyExc_ValueError,
                     "invalid %s state: format %S is not supported (this version reads %ld to %ld)",
                     cls, format_item, fields_only_state_format, state_format);
        return false;
    }
    const std::size_t expected = 2 + (value == fields_only_state_format ? 0 : parameters) +
                                 (value == state_format ? fields : earlier_fields);
    if (size != expected) {
        return wrong_size(expected);
    }
    format = value;
    return true;
}

PyObject* raise_state_error(const char* cls, std::string_view message) {
    std::string text = "invalid ";
    text += cls;
    text += " state: ";
    text += message;
    return raise_core_error(text);
}

}  // namespace pelumbra::python
