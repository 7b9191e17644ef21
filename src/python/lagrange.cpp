// LagrangeInterpolator: the Python class over LagrangeCore, declared as a table.
#include <string>

#include "core/format.hpp"
#include "core/lagrange_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::LagrangeCore;

// Each docstring is its text signature and nothing more.
constexpr const char class_doc[] =
    "LagrangeInterpolator()\n"
    "--\n"
    "\n";

// The blank line after `--` is part of the format CPython looks for; without it the whole text
// would be shown as the docstring and no signature would be found.
constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n";

constexpr const char update_y_doc[] =
    "update_y($self, y)\n"
    "--\n"
    "\n";

constexpr const char add_point_doc[] =
    "add_point($self, x_new, y_new)\n"
    "--\n"
    "\n";

constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n";

constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n";

// update_y takes no x, so it has a single name; the others take two. These names are the keywords
// that the docstrings above show to callers.
constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<1> update_y_sig{"update_y", {"y"}, update_y_doc};
constexpr Signature<2> add_point_sig{"add_point", {"x_new", "y_new"}, add_point_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};

// Both texts name the barycentric form, and the point count appears only once there is a fit to
// count.
std::string describe(const LagrangeCore& core) {
    if (!core.fitted()) {
        return "LagrangeInterpolator(barycentric, not fitted)";
    }
    return "LagrangeInterpolator(barycentric, fitted with " + core::format_count(core.size()) +
           " points)";
}

// The rows bind the core's own methods without wrappers here, so a call before fit is for the core
// to handle.
PyMethodDef methods[] = {
    method<&LagrangeCore::fit, fit_sig>(),
    method<&LagrangeCore::update_y, update_y_sig>(),
    method<&LagrangeCore::add_point, add_point_sig>(),
    derivative_method<LagrangeCore>(derivative_doc),
    method<&LagrangeCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// The class takes no constructor arguments; data arrive later through fit.
PyObject* create_lagrange_interpolator_type() noexcept {
    return create_type<LagrangeCore, &new_entry<make_default<LagrangeCore>, no_parameters>,
                       describe>("builtins.LagrangeInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
