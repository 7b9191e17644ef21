// LinearInterpolator: the Python class over LinearCore, declared as a table.
#include <string>

#include "core/format.hpp"
#include "core/linear_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::LinearCore;

// Binds LinearCore to Python with no computation of its own: docstrings and signatures are
// compile-time constants, the method table joins them to the core's member functions, and the
// factory at the end passes table, class doc and the describe function to create_type. A Python
// call goes through a wrapper generated by the method template to the core. The core holds the
// state and reports whether it is fitted, so fit comes before the other methods. The docstrings
// open with a signature line and "--", which CPython splits off as __text_signature__; keep that
// shape when editing.
constexpr const char class_doc[] =
    "LinearInterpolator()\n"
    "--\n"
    "\n"
    "Linear Interpolator\n"
    "\n"
    "A stateful interpolator that performs piecewise linear interpolation through\n"
    "data points.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "x_values : list of float\n"
    "    Stored x coordinates\n"
    "y_values : list of float\n"
    "    Stored y coordinates\n"
    "fitted : bool\n"
    "    Whether the interpolator has been fitted";

constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n"
    "Fit the interpolator with data points\n"
    "\n"
    "Stores the points for evaluation. Unsorted x values are sorted, each y value\n"
    "travelling with its x.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : list of float\n"
    "    X coordinates of the data points, sorted if necessary\n"
    "y : list of float\n"
    "    Y coordinates of the data points\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If x and y have different lengths or either is empty\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The input may be reordered internally; the interpolation stays correct.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = LinearInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])";

// The example traces the recomputation: with x = 0, 1, 2 the old slopes are 1 and 3, the new y
// values give 2 and 4, so the value at 0.5 moves from 0.5 to 0 + 2 * 0.5 = 1.0.
constexpr const char update_y_doc[] =
    "update_y($self, y)\n"
    "--\n"
    "\n"
    "Replace the data values and recompute slopes\n"
    "\n"
    "All slopes are recomputed in O(n); the x values and their sorted order are kept.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "y : list of float\n"
    "    New y values, the same length as x\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator is not fitted or the length does not match\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = LinearInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])\n"
    ">>> interp(0.5)\n"
    "0.5\n"
    ">>> interp.update_y([0.0, 2.0, 6.0])\n"
    ">>> interp(0.5)\n"
    "1.0";

// In the example the new point (1, 1) splits the interval from 0 to 2, whose slope was 2, into
// slopes 1 and 3, while the slope from 2 to 4 stays 2. A point outside the old range has one
// neighbour and so one new slope.
constexpr const char add_point_doc[] =
    "add_point($self, x_new, y_new)\n"
    "--\n"
    "\n"
    "Add a new data point, inserting at the correct sorted position\n"
    "\n"
    "A binary search finds the insertion index; only the one or two slopes next to\n"
    "the new point are recomputed.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x_new : float\n"
    "    X coordinate of the new point, distinct from all existing x values\n"
    "y_new : float\n"
    "    Y coordinate of the new point\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator is not fitted or x_new duplicates an existing x value\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = LinearInterpolator()\n"
    ">>> interp.fit([0.0, 2.0, 4.0], [0.0, 4.0, 8.0])\n"
    ">>> interp.add_point(1.0, 1.0)\n"
    ">>> interp(0.5)\n"
    "0.5";

// The intervals are half-open, which settles the value at a knot. For the example's data the
// derivative at 1.0 is 3, the slope to the right, and at 2.0 it is 0, since the constant part
// begins there.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the piecewise linear model\n"
    "\n"
    "Order 1 is the slope of the interval that evaluation uses (x_i <= x < x_(i+1));\n"
    "where the model is constant, below the first point and at and beyond the last\n"
    "one, it is 0 (at the last point the right-hand side's, as at every knot). Orders\n"
    "above 1 are 0.\n"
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
    ">>> interp = LinearInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])\n"
    ">>> interp.derivative([0.5, 1.5])\n"
    "[1.0, 3.0]";

// The example adds two trapezoids, (0 + 1) / 2 = 0.5 and (1 + 4) / 2 = 2.5. Swapping the limits
// gives -3.0, and going on from 2 to 3 would add the end value 4 times a width of 1.
constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the piecewise linear model from a to b\n"
    "\n"
    "Exact trapezoids over the data; outside the data the model is the end value.\n"
    "The result is negative when b < a and 0 when a == b.\n"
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
    ">>> interp = LinearInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0], [0.0, 1.0, 4.0])\n"
    ">>> interp.integrate(0.0, 2.0)\n"
    "3.0";

// The number in Signature<> is the count of parameter names in the braces. The names also stand in
// the first line of the docstring, so a renamed or reordered parameter has to change in both
// places, or help() shows a call that differs from the one declared here.
constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};
constexpr Signature<1> update_y_sig{"update_y", {"y"}, update_y_doc};
constexpr Signature<2> add_point_sig{"add_point", {"x_new", "y_new"}, add_point_doc};

// Builds a one-line summary of the core's state. The unfitted case returns first, so size, x_min
// and x_max are read from a fitted core and no range is shown where there are no points.
std::string describe(const LinearCore& core) {
    if (!core.fitted()) {
        return "LinearInterpolator(not fitted)";
    }
    // The range is formatted with 2 as the precision argument, so it is for display: close end
    // points can look alike here although the core keeps them apart.
    return "LinearInterpolator(fitted with " + core::format_count(core.size()) +
           " points, x range: [" + core::format_fixed(core.x_min(), 2) + ", " +
           core::format_fixed(core.x_max(), 2) + "])";
}

// CPython keeps pointers into this array for as long as the type exists, hence static storage. It
// reads entries until the terminator, so a new method goes above end_of_methods. The derivative
// entry comes from its own helper and takes a docstring without a Signature.
PyMethodDef methods[] = {
    method<&LinearCore::fit, fit_sig>(),
    method<&LinearCore::update_y, update_y_sig>(),
    method<&LinearCore::add_point, add_point_sig>(),
    derivative_method<LinearCore>(derivative_doc),
    method<&LinearCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// Returns a new reference, which create_module wraps in Owned, or nullptr to make the import fail.
// A failed import leaves no cached module, so a later attempt runs this factory again.
PyObject* create_linear_interpolator_type() noexcept {
    // PyModule_AddType uses the part of the type's name after the last dot as the module
    // attribute. That part also has to match the name opening the class docstring, or CPython does
    // not recognise the signature line.
    return create_type<LinearCore, &new_entry<make_default<LinearCore>, no_parameters>, describe>(
        "builtins.LinearInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
