// CubicSplineInterpolator: the Python class over CubicSplineCore, declared as a table.
#include <cstddef>
#include <string>

#include "core/cubic_spline_core.hpp"
#include "core/format.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::CubicSplineCore;

// CPython splits this text at the `--` line: what stands before it becomes `__text_signature__`,
// what follows becomes `__doc__`. The split works only while the text opens with the class's own
// name directly followed by `(`, so renaming the class means changing this line too. The literal
// holds a non-ASCII character and must stay UTF-8.
constexpr const char class_doc[] =
    "CubicSplineInterpolator()\n"
    "--\n"
    "\n"
    "Cubic Spline Interpolator\n"
    "\n"
    "A stateful interpolator that pre-computes cubic spline segments for smooth C²\n"
    "continuous interpolation. The end conditions are not-a-knot: the first two pieces\n"
    "form one cubic, and so do the last two. Three points give the parabola through\n"
    "them, two points the straight line.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "x_values : list of float\n"
    "    Stored x coordinates of data points\n"
    "segments : list of segments\n"
    "    Pre-computed cubic polynomial segments\n"
    "fitted : bool\n"
    "    Whether the interpolator has been fitted";

// The example's data are y = x**3 at four points. With not-a-knot ends the three pieces are one
// cubic, so the spline is x**3 itself and the value at 1.5 is 1.5**3 = 3.375.
constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n"
    "Fit the interpolator with data points\n"
    "\n"
    "Computes one cubic polynomial per interval between consecutive points, so that\n"
    "the curve passes through every point with continuous first and second\n"
    "derivatives. Evaluation then only finds the interval and takes one Horner step.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : list of float\n"
    "    X coordinates of data points (must be strictly increasing)\n"
    "y : list of float\n"
    "    Y coordinates of data points\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If x and y have different lengths, if fewer than 2 data points are\n"
    "    provided, or if x values are not strictly increasing\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The tridiagonal system for the spline coefficients is solved with the Thomas\n"
    "algorithm in O(n) time.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = CubicSplineInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0])\n"
    ">>> interp(1.5)\n"
    "3.375";

// Four points, as in the fit example, give 3 segments.
constexpr const char num_segments_doc[] =
    "num_segments($self)\n"
    "--\n"
    "\n"
    "Get the number of spline segments\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    Number of cubic polynomial segments (n_points - 1)\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator has not been fitted";

// The example again fits x**3, so the numbers can be checked by hand: 3 * 1.5**2 = 6.75 inside the
// data, 3 * 4**2 = 48 past the last point, where the last piece is extended, and a constant third
// derivative of 6.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the cubic spline\n"
    "\n"
    "The derivative of the cubic piece that evaluation uses at x: the piece of the\n"
    "interval x_i <= x < x_(i+1), the first piece below the data and the last one at\n"
    "and beyond the last point. At a knot this is the right-hand piece, which for\n"
    "orders 1 and 2 agrees with the left-hand one. Orders 1 to 3 are those of the\n"
    "piece, orders above 3 are 0; order 0 gives the values of calling the\n"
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
    ">>> interp = CubicSplineInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0])\n"
    ">>> interp.derivative([1.5, 4.0])\n"
    "[6.75, 48.0]\n"
    ">>> interp.derivative(1.5, order=3)\n"
    "6.0";

// For the x**3 data of the example the antiderivative is x**4 / 4, so the integral from 0 to 2 is
// 16 / 4 = 4.
constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the cubic spline from a to b\n"
    "\n"
    "Exact for each cubic piece over its interval; outside the data the end pieces\n"
    "are extended. The result is negative when b < a and 0 when a == b.\n"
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
    ">>> interp = CubicSplineInterpolator()\n"
    ">>> interp.fit([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 8.0, 27.0])\n"
    ">>> interp.integrate(0.0, 2.0)\n"
    "4.0";

// A free function over the core, because the fitted check has to come before the count: an
// unfitted object must give the error its docstring promises, not a number. The hint passed along
// names the arguments that fit expects.
core::Result<std::size_t> num_segments(const CubicSplineCore& core) {
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    return core.segments().size();
}

// The names here repeat the ones in the docstrings' signature lines, and nothing in this code
// checks that they agree, so a renamed parameter has to be changed in both places. They are
// namespace-scope constants because the method table takes them as template arguments.
constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<0> num_segments_sig{"num_segments", {}, num_segments_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};

// Builds the text that describes an instance. After fitting x = 0, 1, 2, 3 it reports 4 points, 3
// segments and an x range from 0 to 3, the limits given to two decimals.
std::string describe(const CubicSplineCore& core) {
    if (!core.fitted()) {
        return "CubicSplineInterpolator(not fitted)";
    }
    // Taking the front and back elements needs at least one point, which is why the unfitted case
    // returns first. They are the smallest and largest x because fit demands strictly increasing
    // values.
    const auto x = core.x_values();
    return "CubicSplineInterpolator(fitted with " + core::format_count(x.size()) + " points, " +
           core::format_count(core.segments().size()) + " segments, x range: [" +
           core::format_fixed(x.front(), 2) + ", " + core::format_fixed(x.back(), 2) + "])";
}

// CPython keeps pointers into this table for as long as the type lives, so it needs static
// storage, and it reads rows until the terminator, which must stay last. The derivative row takes
// just a docstring; its signature is not declared here as the others are.
PyMethodDef methods[] = {
    method<&CubicSplineCore::fit, fit_sig>(),
    method<&num_segments, num_segments_sig>(),
    derivative_method<CubicSplineCore>(derivative_doc),
    method<&CubicSplineCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// The constructor is built from a default-made core and an empty parameter list, matching the `()`
// in the class docstring. CPython derives `__module__` and `__name__` from the dotted name by
// splitting it at the last dot.
PyObject* create_cubic_spline_interpolator_type() noexcept {
    return create_type<CubicSplineCore, &new_entry<make_default<CubicSplineCore>, no_parameters>,
                       describe>("builtins.CubicSplineInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
