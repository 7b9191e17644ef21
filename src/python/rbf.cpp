// RBFInterpolator: the Python class over RBFCore, declared as a table.
#include <span>
#include <string>
#include <string_view>

#include "core/format.hpp"
#include "core/rbf_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::RBFCore;

constexpr const char class_doc[] =
    "RBFInterpolator(kernel=\"gaussian\", epsilon=1.0)\n"
    "--\n"
    "\n"
    "A thin Python layer around the shared RBF core implementation.";

constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n";

constexpr const char get_weights_doc[] =
    "get_weights($self)\n"
    "--\n"
    "\n";

// The name is checked before epsilon, so a call with both wrong reports the name.
core::Result<RBFCore> make_rbf(std::string kernel, double epsilon) {
    const core::Result<core::RBFKernel> parsed = core::parse_rbf_kernel(kernel);
    if (!parsed.has_value()) {
        return std::unexpected(parsed.error());
    }
    // Written so that NaN passes.
    if (epsilon <= 0.0) {
        return core::fail(core::Message{"epsilon must be positive"});
    }
    return RBFCore(*parsed, epsilon);
}

core::Result<std::span<const double>> get_weights(const RBFCore& core) {
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    return core.weights();
}

constexpr Signature<2, const char*, double> new_sig{"__new__", {"kernel", "epsilon"}, nullptr, {"gaussian", 1.0}};
constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<0> get_weights_sig{"get_weights", {}, get_weights_doc};

std::string describe(const RBFCore& core) {
    std::string text = "RBFInterpolator(kernel='" + std::string(core::rbf_kernel_name(core.kernel())) +
                       "', epsilon=" + core::format_fixed(core.epsilon(), 2);
    if (!core.fitted()) {
        return text + ", not fitted)";
    }
    return text + ", fitted with " + core::format_count(core.size()) + " points)";
}

PyMethodDef methods[] = {
    method<&RBFCore::fit, fit_sig>(),
    method<&get_weights, get_weights_sig>(),
    end_of_methods,
};

}  // namespace

// A state carries the constructor's arguments; a refused one names them as the constructor does.
template <>
struct ParameterNames<core::RBFCore> {
    static constexpr const auto& names = new_sig.params;
};

PyObject* create_rbf_interpolator_type() noexcept {
    return create_type<RBFCore, &new_entry<make_rbf, new_sig>, describe>("builtins.RBFInterpolator", class_doc,
                                                                         methods);
}

}  // namespace pelumbra::python
