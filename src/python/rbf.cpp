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

// Describes RBFCore to Python through docstrings, signatures and a method table, which
// create_rbf_interpolator_type hands to create_type. Construction runs through make_rbf with the
// defaults held in new_sig and can fail, since a kernel name or epsilon may be refused. The
// weights go through a wrapper that first checks for a fit. The defaults are written both in the
// class docstring and in new_sig, so a change to one needs the other.
constexpr const char class_doc[] =
    "RBFInterpolator(kernel=\"gaussian\", epsilon=1.0)\n"
    "--\n"
    "\n"
    "A thin Python layer around the shared RBF core implementation.";

// With nothing after the signature block, CPython reports None as __doc__ but still offers the
// parameter list to inspect.
constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n";

constexpr const char get_weights_doc[] =
    "get_weights($self)\n"
    "--\n"
    "\n";

// In the example the weights are 2.5 at 0 and 0.5 at 2, so the model is 2.5|x| + 0.5|x - 2|. Its
// slope is 2.5 - 0.5 = 2 at 1 and 2.5 + 0.5 = 3 at 3. At the data point 0 the first term counts as
// 0, which leaves -0.5.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the RBF model\n"
    "\n"
    "Every kernel is differentiated analytically. Orders: any for the linear kernel\n"
    "(0 above 1), up to 1000 for the gaussian kernel (high orders overflow to inf or\n"
    "NaN), up to 3 for the others. At a data point, where a kernel has no derivative,\n"
    "its term takes: linear order 1, 0 (the mean of the one-sided slopes); thin plate\n"
    "spline order 2, -inf (the limit from both sides) and order 3, NaN, so the sum is\n"
    "then inf or NaN. Order 0 gives the values of calling the interpolator.\n"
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
    "    or above the kernel's highest order\n"
    "TypeError\n"
    "    If order is not an int\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> interp = RBFInterpolator(kernel=\"linear\")\n"
    ">>> interp.fit([0.0, 2.0], [1.0, 5.0])\n"
    ">>> interp.derivative([1.0, 3.0])\n"
    "[2.0, 3.0]";

// With the same model as in the derivative example, 2.5|x| integrates to 5 over 0 to 2 and 0.5|x -
// 2| to 1, together 6.
constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the RBF model from a to b\n"
    "\n"
    "Term by term through each kernel's antiderivative (the gaussian kernel's through\n"
    "erf). The result is negative when b < a and 0 when a == b.\n"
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
    ">>> interp = RBFInterpolator(kernel=\"linear\")\n"
    ">>> interp.fit([0.0, 2.0], [1.0, 5.0])\n"
    ">>> interp.integrate(0.0, 2.0)\n"
    "6.0";

// The core checks the name before epsilon, so a call with both wrong reports the name.
core::Result<RBFCore> make_rbf(std::string kernel, double epsilon) {
    // The view borrows from the by-value parameter, which lives until create has returned.
    return RBFCore::create(std::string_view(kernel), epsilon);
}

// A free function taking the core, so that the fitted check can stand before the access. The
// returned span owns nothing: it must be read while the core is alive and before another fit.
core::Result<std::span<const double>> get_weights(const RBFCore& core) {
    if (!core.fitted()) {
        // An error instead of an empty span, so that a missing fit cannot pass for a result.
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    return core.weights();
}

// The default kernel is a const char* to a literal, which a constexpr object can hold, while
// make_rbf receives a std::string. The docstring is null because the constructor's text is in
// class_doc.
constexpr Signature<2, const char*, double> new_sig{
    "__new__", {"kernel", "epsilon"}, nullptr, {"gaussian", 1.0}};
constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};
constexpr Signature<0> get_weights_sig{"get_weights", {}, get_weights_doc};

std::string describe(const RBFCore& core) {
    // Kernel and epsilon are known from construction, so they are shown before any fit. The
    // bracket stays open here and each return below closes it.
    std::string text = "RBFInterpolator(kernel='" +
                       std::string(core::rbf_kernel_name(core.kernel())) +
                       "', epsilon=" + core::format_fixed(core.epsilon(), 2);
    if (!core.fitted()) {
        return text + ", not fitted)";
    }
    return text + ", fitted with " + core::format_count(core.size()) + " points)";
}

// The free function get_weights is bound through the same method template as the member functions.
PyMethodDef methods[] = {
    method<&RBFCore::fit, fit_sig>(),
    method<&get_weights, get_weights_sig>(),
    derivative_method<RBFCore>(derivative_doc),
    method<&RBFCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// A state carries the constructor's arguments; a refused one names them as the constructor does.
template <>
struct ParameterNames<core::RBFCore> {
    // A reference to the constructor's own names, so renaming a parameter there carries over. The
    // specialization must be declared before create_type is instantiated below, or an implicit
    // instantiation could come first.
    static constexpr const auto& names = new_sig.params;
};

// Unlike a default-constructed class, this one passes make_rbf with new_sig, so keyword names and
// defaults come from that one table.
PyObject* create_rbf_interpolator_type() noexcept {
    return create_type<RBFCore, &new_entry<make_rbf, new_sig>, describe>("builtins.RBFInterpolator",
                                                                         class_doc, methods);
}

}  // namespace pelumbra::python
