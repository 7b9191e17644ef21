// HermiteInterpolator: the Python class over HermiteCore, declared as a table.
#include <span>
#include <string>

#include "core/format.hpp"
#include "core/hermite_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::HermiteCore;

constexpr const char class_doc[] =
    "HermiteInterpolator()\n"
    "--\n"
    "\n"
    "Hermite Polynomial Interpolator";

// These two docstrings are their text signatures alone.
constexpr const char fit_doc[] =
    "fit($self, x, y, dy)\n"
    "--\n"
    "\n";

constexpr const char get_coefficients_doc[] =
    "get_coefficients($self)\n"
    "--\n"
    "\n";

// The example's points (0, 0) and (1, 1) with zero slopes give the cubic 3x**2 - 2x**3. Its
// derivative 6x - 6x**2 is 0 at both ends and 3 - 1.5 = 1.5 at 0.5, and its third derivative is
// -12 everywhere. Two points mean a degree of at most 3, so orders from 4 up are 0.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the Hermite polynomial\n"
    "\n"
    "Exact for the polynomial at any x: the nested form over the doubled nodes,\n"
    "differentiated by the generalised Horner scheme. Orders of 2n (twice the number\n"
    "of points) and above are 0.\n"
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
    ">>> interp = HermiteInterpolator()\n"
    ">>> interp.fit([0.0, 1.0], [0.0, 1.0], [0.0, 0.0])\n"
    ">>> interp.derivative([0.0, 0.5, 1.0])\n"
    "[0.0, 1.5, 0.0]\n"
    ">>> interp.derivative(0.0, order=3)\n"
    "-12.0";

constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the Hermite polynomial from a to b\n"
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
    ">>> interp = HermiteInterpolator()\n"
    ">>> interp.fit([0.0, 1.0], [0.0, 1.0], [0.0, 0.0])\n"
    ">>> round(interp.integrate(0.0, 1.0), 12)\n"
    "0.5";

// The order x, y, dy is the order in which positional arguments are given, so it has to match both
// the docstring above and the core's fit.
constexpr Signature<3> fit_sig{"fit", {"x", "y", "dy"}, fit_doc};
constexpr Signature<0> get_coefficients_sig{"get_coefficients", {}, get_coefficients_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};

// The 2n coefficients over the doubled nodes.
core::Result<std::span<const double>> get_coefficients(const HermiteCore& core) {
    // Asking before a fit is an error rather than an empty list, and the hint names all three
    // arguments that fit needs.
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y_dy});
    }
    // The span does not own its numbers, so it has to be read out before the core is refitted or
    // destroyed.
    return core.coefficients();
}

// The count is of points, not of coefficients: two points with their slopes hold 4 coefficients
// but are described as 2 points and derivatives.
std::string describe(const HermiteCore& core) {
    if (!core.fitted()) {
        return "HermiteInterpolator(not fitted)";
    }
    return "HermiteInterpolator(fitted with " + core::format_count(core.size()) +
           " points and derivatives)";
}

// Core members and free functions stand side by side: get_coefficients goes through the wrapper
// above for its fitted check, while fit and integrate are bound to the core directly. The
// terminator has to remain the last row.
PyMethodDef methods[] = {
    method<&HermiteCore::fit, fit_sig>(),
    method<&get_coefficients, get_coefficients_sig>(),
    derivative_method<HermiteCore>(derivative_doc),
    method<&HermiteCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// The last part of the dotted name must equal the name that opens the class docstring, or CPython
// no longer recognises its signature line.
PyObject* create_hermite_interpolator_type() noexcept {
    return create_type<HermiteCore, &new_entry<make_default<HermiteCore>, no_parameters>, describe>(
        "builtins.HermiteInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
