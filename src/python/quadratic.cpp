// QuadraticInterpolator: the Python class over QuadraticCore, declared as a table.
#include <string>

#include "core/format.hpp"
#include "core/quadratic_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::QuadraticCore;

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

constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};

std::string describe(const QuadraticCore& core) {
    if (!core.fitted()) {
        return "QuadraticInterpolator(not fitted)";
    }
    return "QuadraticInterpolator(fitted with " + core::format_count(core.size()) + " points, x range: [" +
           core::format_fixed(core.x_min(), 2) + ", " + core::format_fixed(core.x_max(), 2) + "])";
}

PyMethodDef methods[] = {
    method<&QuadraticCore::fit, fit_sig>(),
    end_of_methods,
};

}  // namespace

PyObject* create_quadratic_interpolator_type() noexcept {
    return create_type<QuadraticCore, &new_entry<make_default<QuadraticCore>, no_parameters>, describe>(
        "builtins.QuadraticInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
