// NewtonInterpolator: the Python class over NewtonCore, declared as a table.
#include <span>
#include <string>

#include "core/format.hpp"
#include "core/newton_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::NewtonCore;

// Exposes NewtonCore to Python through a static method table and a type factory that the module
// initialiser calls. Fitting, differentiation and integration go to the core, while a small free
// function adds a fitted check before handing out the coefficients. The core carries the state
// between calls, so fit has to succeed before results can be asked for. Parameter names live both
// in the signature constants and in the first line of the docstrings, and the two have to agree.
constexpr const char class_doc[] =
    "NewtonInterpolator()\n"
    "--\n"
    "\n"
    "Newton Divided Differences Interpolator\n"
    "\n"
    "A stateful interpolator that pre-computes the divided-difference coefficients of\n"
    "the Newton polynomial once, for efficient repeated evaluation.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "x_values : list of float\n"
    "    Stored x coordinates\n"
    "coefficients : list of float\n"
    "    Divided-difference coefficients\n"
    "fitted : bool\n"
    "    Whether the interpolator has been fitted";

constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n"
    "Fit the interpolator with data points\n"
    "\n"
    "Computes and stores the divided-difference coefficients of the Newton polynomial\n"
    "through the points, for efficient repeated evaluation.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : list of float\n"
    "    X coordinates of the data points\n"
    "y : list of float\n"
    "    Y coordinates of the data points\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If x and y have different lengths or if either is empty\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The divided differences are computed once, during fitting, which makes later\n"
    "evaluations cheaper than Lagrange interpolation.";

// For x = 0, 1, 2 and y = 1, 3, 7 the first differences are 2 and 4, the second is (4 - 2) / 2 =
// 1, and the list is [1, 2, 1]. Scaling x by s multiplies the k-th coefficient by s to the power
// -k: with nodes about 2**-50 apart, a scaled coefficient near 1 at k = 21 becomes about 2**1050
// in x, beyond the largest double.
constexpr const char get_coefficients_doc[] =
    "get_coefficients($self)\n"
    "--\n"
    "\n"
    "Get the Newton polynomial divided difference coefficients\n"
    "\n"
    "Returns\n"
    "-------\n"
    "list of float\n"
    "    Divided-difference coefficients [f[x\u2080], f[x\u2080,x\u2081], "
    "f[x\u2080,x\u2081,x\u2082], ...]\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator has not been fitted\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The i-th coefficient multiplies the term (x-x\u2080)(x-x\u2081)...(x-x\u1d62\u208b\u2081).\n"
    "Where the nodes' spread lies outside [2**-40, 2**41), the polynomial is evaluated,\n"
    "differentiated and integrated in x scaled by a power of two, whose divided\n"
    "differences stay within the range of doubles; the coefficients returned are still\n"
    "those in x, and there the higher ones may underflow to 0 or overflow to infinity.";

// The example's points lie on x**2 + x + 1, so the first derivative is 2x + 1, giving 2 at 0.5 and
// 7 at 3.0, and the second is 2 everywhere. With three points, order 3 and above give 0.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the Newton polynomial\n"
    "\n"
    "Exact for the polynomial at any x: the nested form's derivative by the\n"
    "generalised Horner scheme. Orders of n (the number of points) and above are 0.\n"
    "Order 0 gives the values of calling the interpolator.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : float, list of float, or numpy.ndarray\n"
    "    Point(s) at which to evaluate, as for calling the interpolator\n"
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
    "    If the interpolator is not fitted, the input is unusable, or order is negative\n"
    "TypeError\n"
    "    If order is not an int\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = NewtonInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])\n"
    ">>> interp.derivative([0.5, 3.0])\n"
    "[2.0, 7.0]\n"
    ">>> interp.derivative(1.0, order=2)\n"
    "2.0";

// Gauss-Legendre with m points is exact up to degree 2m - 1, so the example's quadratic needs two.
// Its integral from 0 to 3 is 9 + 4.5 + 3 = 16.5; the example rounds to 12 places because the
// computed sum may miss that in the last bits.
constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the Newton polynomial from a to b\n"
    "\n"
    "Exact for the polynomial: Gauss-Legendre quadrature with as many points as its\n"
    "degree needs. The result is negative when b < a and 0 when a == b; an infinite\n"
    "limit gives the divergent integral's infinity (0 for the zero polynomial).\n"
    "The quadrature's weights are not binary fractions, so even a simple integral\n"
    "may differ from its exact value in the last bits.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "a : float\n"
    "    Lower limit\n"
    "b : float\n"
    "    Upper limit\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    The definite integral\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator is not fitted\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = NewtonInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])\n"
    ">>> round(interp.integrate(0.0, 3.0), 12)\n"
    "16.5";

constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
// No parameters, so the count is 0 and the name list is empty; the core object is not listed, just
// as $self in the docstring is not an argument the caller passes.
constexpr Signature<0> get_coefficients_sig{"get_coefficients", {}, get_coefficients_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};

// A free function taking the core, where the table's other entries name core members, because the
// fitted check has to come before the accessor. The span does not own its doubles: it views memory
// held elsewhere, so the values must be converted to a Python list before that storage is changed
// or freed.
core::Result<std::span<const double>> get_coefficients(const NewtonCore& core) {
    if (!core.fitted()) {
        // The failure is returned as a value rather than thrown, and carries a hint about calling
        // fit. Without this branch an unfitted core would give a successful result, and the caller
        // could not tell it from real coefficients.
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    return core.coefficients();
}

// Summarises the core as text, with the unfitted case answered before the size is read. A core
// fitted with three points reports that count; the node range is left out.
std::string describe(const NewtonCore& core) {
    if (!core.fitted()) {
        return "NewtonInterpolator(not fitted)";
    }
    return "NewtonInterpolator(fitted with " + core::format_count(core.size()) + " points)";
}

// The array must outlive the type, since CPython refers to its entries rather than copying them,
// and it must end with the terminator. Here get_coefficients is the function defined above, so its
// fitted check is part of the Python method.
PyMethodDef methods[] = {
    method<&NewtonCore::fit, fit_sig>(),
    method<&get_coefficients, get_coefficients_sig>(),
    derivative_method<NewtonCore>(derivative_doc),
    method<&NewtonCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// Gives the caller a new reference, or nullptr, on which create_module abandons the module. The
// noexcept is part of the TypeFactory pointer type that module.cpp stores, so dropping it would
// stop that table from compiling.
PyObject* create_newton_interpolator_type() noexcept {
    // The core type, its construction entry and describe are template arguments, fixed at compile
    // time, while the name, docstring and table are passed at run time. The no_parameters argument
    // matches the empty parentheses that open the class docstring.
    return create_type<NewtonCore, &new_entry<make_default<NewtonCore>, no_parameters>, describe>(
        "builtins.NewtonInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
