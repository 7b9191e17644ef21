// ChebyshevInterpolator: the Python class over ChebyshevCore, declared as a table.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/chebyshev_core.hpp"
#include "core/format.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::ChebyshevCore;

// The signature shows x_min as "..."; its default is -1.0.
constexpr const char class_doc[] =
    "ChebyshevInterpolator(n_points=10, x_min=..., x_max=1.0, use_clenshaw=True)\n"
    "--\n"
    "\n";
// CPython reads the text up to the "--" line as the signature that inspect.signature reports, and
// $self marks the argument a bound call fills in. The marker and the blank line after it must stay
// exactly so, or the whole string shows up as plain documentation.
constexpr const char fit_doc[] = "fit($self, y)\n--\n\n";
constexpr const char fit_function_doc[] = "fit_function($self, func)\n--\n\n";
constexpr const char set_method_doc[] = "set_method($self, use_clenshaw)\n--\n\n";
constexpr const char get_nodes_doc[] = "get_nodes($self)\n--\n\n";
constexpr const char get_coefficients_doc[] = "get_coefficients($self)\n--\n\n";

// The example can be checked by hand: four points give a cubic, which reproduces x ** 3 up to
// rounding, and its second derivative 6x is 3 at 0.5 and 6 at 1.0.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the Chebyshev series\n"
    "\n"
    "The derivative series of the coefficients (the recurrence of numpy's chebder),\n"
    "scaled by the mapping of [x_min, x_max] onto [-1, 1] and summed by the method\n"
    "evaluation uses. Orders at or above n_points are 0. Order 0 gives the values\n"
    "of calling the interpolator.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : float, list of float, or numpy.ndarray\n"
    "    Point(s) in [x_min, x_max], as for calling the interpolator\n"
    "order : int, optional\n"
    "    Order of the derivative, at least 0 (default 1)\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float, list of float, or numpy.ndarray\n"
    "    The derivative, of the same kind as calling the interpolator returns\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator is not fitted, a point lies outside [x_min, x_max],\n"
    "    the input is unusable, or order is negative\n"
    "TypeError\n"
    "    If order is not an int\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = ChebyshevInterpolator(4, 0.0, 2.0)\n"
    ">>> interp.fit_function(lambda x: x ** 3)\n"
    ">>> [round(v, 12) for v in interp.derivative([0.5, 1.0], order=2)]\n"
    "[3.0, 6.0]";

// In the example the antiderivative x ** 4 / 4 runs from 0 to 4 over [0, 2], hence 4.0.
constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the Chebyshev series from a to b\n"
    "\n"
    "The antiderivative series of the coefficients (the recurrence of numpy's\n"
    "chebint) at the two limits. Both limits must lie in [x_min, x_max]. The\n"
    "result is negative when b < a and 0 when a == b.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "a : float\n"
    "    Lower limit, in [x_min, x_max]\n"
    "b : float\n"
    "    Upper limit, in [x_min, x_max]\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    The definite integral\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator is not fitted or a limit lies outside [x_min, x_max]\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = ChebyshevInterpolator(4, 0.0, 2.0)\n"
    ">>> interp.fit_function(lambda x: x ** 3)\n"
    ">>> round(interp.integrate(0.0, 2.0), 12)\n"
    "4.0";

// Names, types and defaults line up by position with the parameters of make. The doc slot is null
// because the constructor's text is class_doc, which spells out the defaults again: a changed
// default has to be edited in both places.
constexpr Signature<4, std::size_t, double, double, bool> new_sig{
    "__new__", {"n_points", "x_min", "x_max", "use_clenshaw"}, nullptr, {10, -1.0, 1.0, true}};
// The number counts the named parameters without self. None of these has a default, and each name
// also appears in the doc string beside it, so a rename touches both.
constexpr Signature<1> fit_sig{"fit", {"y"}, fit_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};
constexpr Signature<1> fit_function_sig{"fit_function", {"func"}, fit_function_doc};
constexpr Signature<1> set_method_sig{"set_method", {"use_clenshaw"}, set_method_doc};
constexpr Signature<0> get_nodes_sig{"get_nodes", {}, get_nodes_doc};
constexpr Signature<0> get_coefficients_sig{"get_coefficients", {}, get_coefficients_doc};

// A refusal by create travels back as the Result; no Python exception is set here.
core::Result<ChebyshevCore> make(std::size_t n_points, double x_min, double x_max,
                                 bool use_clenshaw) {
    return ChebyshevCore::create(n_points, x_min, x_max, use_clenshaw);
}

core::Status fit(ChebyshevCore& core, std::vector<double> y) { return core.fit(y); }

// Samples func at every node, in node order, then fits. The object is borrowed
// exclusively throughout, so func cannot reach this core; whatever func raises (or a
// result that is no number) ends the call before the core is touched.
Owned fit_function(ChebyshevCore& core, PyObject* func) {
    // func runs arbitrary Python code that may drop other references to it, so one is held until
    // the last call is over.
    const Owned held = Owned::from_borrowed(func);
    // A view, not a copy: it is read again after each call to func, so the core must stay
    // unchanged until the loop ends.
    const std::span<const double> nodes = core.nodes();
    std::vector<double> values(nodes.size());
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        Owned node(PyFloat_FromDouble(nodes[j]));
        if (!node) {
            return Owned();
        }
        // The spare slot in front lets a bound method put its self there instead of
        // building a new argument vector.
        PyObject* args[] = {nullptr, node.get()};
        // The count is 1 because args + 1 points at node; the offset flag tells the callee that it
        // may overwrite args[0] for the duration of the call. The last nullptr means no keyword
        // arguments.
        Owned result(
            PyObject_Vectorcall(func, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        // The null test comes first so that to_double sees only a real object. Either failure
        // leaves its exception pending, which the empty Owned reports.
        if (!result || !to_double(result.get(), values[j])) {
            return Owned();
        }
    }
    // Unlike fit, which hands its Status back, this function returns an Owned, so a refused fit
    // has to become a Python exception here.
    if (core::Status status = core.fit(values); !status) {
        raise_core_error(status.error());
        return Owned();
    }
    // Success needs a real reference to None, since an empty Owned means an exception is pending.
    return Owned::from_borrowed(Py_None);
}

void set_method(ChebyshevCore& core, bool use_clenshaw) { core.set_use_clenshaw(use_clenshaw); }

// Nodes can be read before a fit, as fit_function does, but coefficients are refused until then
// with a hint. The span is a view, so the core has to outlive its use.
core::Result<std::span<const double>> get_coefficients(const ChebyshevCore& core) {
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_y});
    }
    return core.coefficients();
}

std::string describe(const ChebyshevCore& core) {
    // The last piece also closes the parenthesis: an unfitted core using Clenshaw ends in
    // "method=Clenshaw, not fitted)".
    return "ChebyshevInterpolator(n_points=" + core::format_count(core.n_points()) + ", x_range=[" +
           core::format_fixed(core.x_min(), 2) + ", " + core::format_fixed(core.x_max(), 2) +
           "], method=" + (core.use_clenshaw() ? "Clenshaw" : "Direct") +
           (core.fitted() ? ", fitted)" : ", not fitted)");
}

// Static storage matters, because CPython's method descriptors keep pointers into this table. The
// closing entry stops its scan, so new methods go above it.
PyMethodDef methods[] = {
    method<&fit, fit_sig>(),
    method<&fit_function, fit_function_sig>(),
    method<&set_method, set_method_sig>(),
    method<&ChebyshevCore::nodes, get_nodes_sig>(),
    method<&get_coefficients, get_coefficients_sig>(),
    derivative_method<ChebyshevCore>(derivative_doc),
    method<&ChebyshevCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// A state carries the constructor's arguments; a refused one names them as the constructor does.
template <>
struct ParameterNames<core::ChebyshevCore> {
    // A reference to the constructor's own names, so renaming a parameter in new_sig carries over
    // here.
    static constexpr const auto& names = new_sig.params;
};

PyObject* create_chebyshev_interpolator_type() noexcept {
    // CPython splits the name at its last dot into __module__ and __name__, so the class reports
    // builtins as its module and its repr leaves the module out.
    return create_type<ChebyshevCore, &new_entry<make, new_sig>, describe>(
        "builtins.ChebyshevInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
