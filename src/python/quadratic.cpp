// QuadraticInterpolator: the Python class over QuadraticCore, declared as a table.
#include <string>

#include "core/format.hpp"
#include "core/quadratic_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::QuadraticCore;

// Turns QuadraticCore into a Python class by filling compile-time tables, with no hand-written
// argument parsing here. The docstrings and signatures feed the methods table, which
// create_quadratic_interpolator_type passes to create_type together with describe and the
// constructor entry. All but that function sits in an unnamed namespace, so another class can
// reuse names such as class_doc and methods. The parameter names stand both in the docstrings and
// in the Signature objects, and the two must be changed together.
constexpr const char class_doc[] =
    "QuadraticInterpolator()\n"
    "--\n"
    "\n"
    "Piecewise Quadratic Interpolator\n"
    "\n"
    "A stateful interpolator that fits one parabola to every run of three consecutive\n"
    "data points (overlapping triplets). The coefficients are computed at fit time and\n"
    "kept in one flat array of doubles for cache-friendly evaluation.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "x_values : list of float\n"
    "    Stored x coordinates\n"
    "coefficients : list of float\n"
    "    Pre-computed (a, b, c) of each segment, flat: a0, b0, c0, a1, b1, c1, ...\n"
    "fitted : bool\n"
    "    Whether the interpolator has been fitted";

// CPython takes the text before the "--" line and the blank line after it as the signature that
// help() and inspect show, so that layout must stay exact. The example's points lie on x*x + x +
// 1, which extrapolates at 3 to 9 + 3 + 1 = 13.
constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n"
    "Fit the interpolator with data points\n"
    "\n"
    "Pre-computes the quadratic coefficients of every segment, so that evaluation is\n"
    "O(log n) by binary search followed by a direct lookup of the coefficients.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : list of float\n"
    "    X coordinates of the data points, which must be strictly increasing\n"
    "y : list of float\n"
    "    Y coordinates of the data points\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If x and y have different lengths, there are fewer than 3 data points,\n"
    "    or x values are not strictly increasing\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = QuadraticInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])\n"
    ">>> interp(3.0)\n"
    "13.0";

// The order=1 in the first line is only display text and sets no default itself. The example's
// parabola has slope 2x + 1, giving 2 at 0.5 and 7 at 3, and the constant second derivative 2.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the piecewise quadratic model\n"
    "\n"
    "The derivative of the parabola that evaluation uses at x: for x_i <= x < x_(i+1)\n"
    "the parabola through points i - 1, i and i + 1 (the first parabola on the first\n"
    "interval and below the data, the last one at and beyond the last point). At a\n"
    "knot this is the right-hand interval's parabola. Orders 1 and 2 are those of the\n"
    "parabola, orders above 2 are 0; order 0 gives the values of calling the\n"
    "interpolator.\n"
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
    ">>> interp = QuadraticInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])\n"
    ">>> interp.derivative([0.5, 3.0])\n"
    "[2.0, 7.0]\n"
    ">>> interp.derivative(1.0, order=2)\n"
    "2.0";

// For the example the antiderivative is x^3/3 + x^2/2 + x, which is 9 + 4.5 + 3 = 16.5 at 3 and 0
// at 0. The stretch from 2 to 3 lies beyond the data and uses the extended parabola.
constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the piecewise quadratic model from a to b\n"
    "\n"
    "Exact for each parabola over the intervals that evaluation serves with it; outside\n"
    "the data the end parabolas are extended. The result is negative when b < a and 0\n"
    "when a == b.\n"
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
    ">>> interp = QuadraticInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [1.0, 3.0, 7.0])\n"
    ">>> interp.integrate(0.0, 3.0)\n"
    "16.5";

// The signatures are template arguments in the methods table, so they must be namespace-scope
// objects, not locals. The names stand in the order of the core function's parameters.
constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};

std::string describe(const QuadraticCore& core) {
    // Tested first, so that the size and the x range are asked only of a core that holds points.
    if (!core.fitted()) {
        return "QuadraticInterpolator(not fitted)";
    }
    return "QuadraticInterpolator(fitted with " + core::format_count(core.size()) +
           " points, x range: [" + core::format_fixed(core.x_min(), 2) + ", " +
           core::format_fixed(core.x_max(), 2) + "])";
}

// CPython's method objects keep pointers into this array, so it needs static storage. CPython
// finds its end by a sentinel, so end_of_methods must stay last. The derivative has its own
// builder, which takes the core type in place of a member function and a signature.
PyMethodDef methods[] = {
    method<&QuadraticCore::fit, fit_sig>(),
    derivative_method<QuadraticCore>(derivative_doc),
    method<&QuadraticCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// The no_parameters entry makes the constructor take no arguments; data arrives only through fit.
// By CPython's convention the part of the type name before the last dot becomes __module__.
PyObject* create_quadratic_interpolator_type() noexcept {
    return create_type<QuadraticCore, &new_entry<make_default<QuadraticCore>, no_parameters>,
                       describe>("builtins.QuadraticInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
