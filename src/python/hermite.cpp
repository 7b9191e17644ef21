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

constexpr Signature<3> fit_sig{"fit", {"x", "y", "dy"}, fit_doc};
constexpr Signature<0> get_coefficients_sig{"get_coefficients", {}, get_coefficients_doc};

// The 2n coefficients over the doubled nodes.
core::Result<std::span<const double>> get_coefficients(const HermiteCore& core) {
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y_dy});
    }
    return core.coefficients();
}

std::string describe(const HermiteCore& core) {
    if (!core.fitted()) {
        return "HermiteInterpolator(not fitted)";
    }
    return "HermiteInterpolator(fitted with " + core::format_count(core.size()) +
           " points and derivatives)";
}

PyMethodDef methods[] = {
    method<&HermiteCore::fit, fit_sig>(),
    method<&get_coefficients, get_coefficients_sig>(),
    end_of_methods,
};

}  // namespace

PyObject* create_hermite_interpolator_type() noexcept {
    return create_type<HermiteCore, &new_entry<make_default<HermiteCore>, no_parameters>, describe>(
        "builtins.HermiteInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
