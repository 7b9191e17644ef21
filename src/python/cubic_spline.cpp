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

core::Result<std::size_t> num_segments(const CubicSplineCore& core) {
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    return core.segments().size();
}

constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<0> num_segments_sig{"num_segments", {}, num_segments_doc};

std::string describe(const CubicSplineCore& core) {
    if (!core.fitted()) {
        return "CubicSplineInterpolator(not fitted)";
    }
    const auto x = core.x_values();
    return "CubicSplineInterpolator(fitted with " + core::format_count(x.size()) + " points, " +
           core::format_count(core.segments().size()) + " segments, x range: [" +
           core::format_fixed(x.front(), 2) + ", " + core::format_fixed(x.back(), 2) + "])";
}

PyMethodDef methods[] = {
    method<&CubicSplineCore::fit, fit_sig>(),
    method<&num_segments, num_segments_sig>(),
    end_of_methods,
};

}  // namespace

PyObject* create_cubic_spline_interpolator_type() noexcept {
    return create_type<CubicSplineCore, &new_entry<make_default<CubicSplineCore>, no_parameters>,
                       describe>("builtins.CubicSplineInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
