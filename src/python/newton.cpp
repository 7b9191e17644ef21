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

constexpr const char get_coefficients_doc[] =
    "get_coefficients($self)\n"
    "--\n"
    "\n"
    "Get the Newton polynomial divided difference coefficients\n"
    "\n"
    "Returns\n"
    "-------\n"
    "list of float\n"
    "    Divided-difference coefficients [f[x\u2080], f[x\u2080,x\u2081], f[x\u2080,x\u2081,x\u2082], ...]\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the interpolator has not been fitted\n"
    "\n"
    "Notes\n"
    "-----\n"
    "The i-th coefficient multiplies the term (x-x\u2080)(x-x\u2081)...(x-x\u1d62\u208b\u2081).";

constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<0> get_coefficients_sig{"get_coefficients", {}, get_coefficients_doc};

core::Result<std::span<const double>> get_coefficients(const NewtonCore& core) {
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    return core.coefficients();
}

std::string describe(const NewtonCore& core) {
    if (!core.fitted()) {
        return "NewtonInterpolator(not fitted)";
    }
    return "NewtonInterpolator(fitted with " + core::format_count(core.size()) + " points)";
}

PyMethodDef methods[] = {
    method<&NewtonCore::fit, fit_sig>(),
    method<&get_coefficients, get_coefficients_sig>(),
    end_of_methods,
};

}  // namespace

PyObject* create_newton_interpolator_type() noexcept {
    return create_type<NewtonCore, &new_entry<make_default<NewtonCore>, no_parameters>, describe>(
        "builtins.NewtonInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
