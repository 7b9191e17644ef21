// LeastSquaresInterpolator: the Python class over LeastSquaresCore, declared as a table.
#include <cstddef>
#include <span>
#include <string>

#include "core/format.hpp"
#include "core/least_squares_core.hpp"
#include "python/binding.hpp"
#include "python/classes.hpp"

namespace pelumbra::python {
namespace {

using core::LeastSquaresCore;

// The class and its methods carry text signatures only.
constexpr const char class_doc[] =
    "LeastSquaresInterpolator(degree=2)\n"
    "--\n"
    "\n";
constexpr const char fit_doc[] =
    "fit($self, x, y)\n"
    "--\n"
    "\n";
constexpr const char get_coefficients_doc[] =
    "get_coefficients($self)\n"
    "--\n"
    "\n";
constexpr const char get_degree_doc[] =
    "get_degree($self)\n"
    "--\n"
    "\n";
constexpr const char r_squared_doc[] =
    "r_squared($self)\n"
    "--\n"
    "\n";

// The calculus rows are newer than the rest of the class and document themselves.
constexpr const char derivative_doc[] =
    "derivative($self, x, order=1)\n"
    "--\n"
    "\n"
    "Evaluate a derivative of the fitted polynomial\n"
    "\n"
    "The derivative of the polynomial itself, at any x. Like the fit and its values,\n"
    "it is taken in the scaled variable t = (x - mid) * 2**-e that maps the data onto\n"
    "[-1, 1] (mid their midpoint, 2**e a power of two near their half-width), and\n"
    "scaled back by 2**-e per order exactly, so no power of a huge or tiny x is\n"
    "formed. Orders above the degree are 0. Order 0 gives the values of calling the\n"
    "interpolator. get_coefficients() reports the same polynomial in powers of x,\n"
    "expanded as accurately as doubles allow (for data far from 0 or of extreme\n"
    "size such coefficients may cancel, overflow or underflow).\n"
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
    ">>> interp = LeastSquaresInterpolator(2)\n"
    ">>> interp.fit([0.0, 1.0, 2.0, 3.0], [1.0, 2.0, 5.0, 10.0])\n"
    ">>> interp.derivative([0.0, 1.5])\n"
    "[0.0, 3.0]\n"
    ">>> interp.derivative(7.0, order=2)\n"
    "2.0";

// The example's data lie exactly on 1 + x**2, so a degree 2 fit recovers that polynomial. Its
// antiderivative x + x**3 / 3 gives 3 + 9 = 12 from 0 to 3.
constexpr const char integrate_doc[] =
    "integrate($self, a, b)\n"
    "--\n"
    "\n"
    "Integrate the fitted polynomial from a to b\n"
    "\n"
    "The exact integral of the fitted polynomial, at any a and b, formed in the\n"
    "fit's scaled variable from the sum and the difference of the limits, so that\n"
    "wide limits about the data keep the digits of what their terms leave. The\n"
    "result is negative when b < a and 0 when a == b; an infinite limit gives nan,\n"
    "as the polynomial's value there does.\n"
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
    ">>> interp = LeastSquaresInterpolator(2)\n"
    ">>> interp.fit([0.0, 1.0, 2.0, 3.0], [1.0, 2.0, 5.0, 10.0])\n"
    ">>> interp.integrate(0.0, 3.0)\n"
    "12.0";

// The second template argument is the type of the default value, here a degree of 2. That value is
// written again as `degree=2` in the class docstring, and the two must be changed together. The
// docstring slot is null because the constructor's signature is shown by the class docstring.
constexpr Signature<1, std::size_t> new_sig{"__new__", {"degree"}, nullptr, {std::size_t{2}}};
constexpr Signature<2> fit_sig{"fit", {"x", "y"}, fit_doc};
// The empty braces declare a method without parameters besides self, in line with the `($self)` in
// its docstring.
constexpr Signature<0> get_coefficients_sig{"get_coefficients", {}, get_coefficients_doc};
constexpr Signature<0> get_degree_sig{"get_degree", {}, get_degree_doc};
constexpr Signature<0> r_squared_sig{"r_squared", {}, r_squared_doc};
constexpr Signature<2> integrate_sig{"integrate", {"a", "b"}, integrate_doc};

// A constructor has no address, so this function stands in for it as the template argument of
// new_entry below. The degree is unsigned, so a negative Python value has to be refused before
// this call; no limit is applied here.
LeastSquaresCore make(std::size_t degree) { return LeastSquaresCore(degree); }

// An unfitted core has no polynomial to report, so it fails with the hint for x and y. Otherwise
// the result is a view that owns nothing and must be read before the core is refitted or
// destroyed.
core::Result<std::span<const double>> get_coefficients(const LeastSquaresCore& core) {
    if (!core.fitted()) {
        return core::fail(core::NotFitted{core::hint_fit_x_y});
    }
    return core.coefficients();
}

// The degree is given at construction, so this works before any fit. With no failure to report, it
// returns a plain count rather than a Result.
std::size_t get_degree(const LeastSquaresCore& core) { return core.degree(); }

// The degree is formatted before the fitted check because both texts show it. Fitting the four
// points of 1 + x**2 with degree 2 gives 4 points and an R² of 1 to four decimals. The escapes in
// that literal are the two UTF-8 bytes of the superscript two; the `=` after them is not a hex
// digit, so it ends the second escape.
std::string describe(const LeastSquaresCore& core) {
    const std::string degree = core::format_count(core.degree());
    if (!core.fitted()) {
        return "LeastSquaresInterpolator(degree=" + degree + ", not fitted)";
    }
    // A fitted core always has its R².
    return "LeastSquaresInterpolator(degree=" + degree + ", fitted with " +
           core::format_count(core.size()) +
           " points, R\xc2\xb2=" + core::format_fixed(core.r_squared().value_or(0.0), 4) + ")";
}

// get_coefficients and get_degree name the wrappers above, the other rows the core's own members.
// CPython reads on until the terminator, so new rows go before it.
PyMethodDef methods[] = {
    method<&LeastSquaresCore::fit, fit_sig>(),
    method<&get_coefficients, get_coefficients_sig>(),
    method<&get_degree, get_degree_sig>(),
    method<&LeastSquaresCore::r_squared, r_squared_sig>(),
    derivative_method<LeastSquaresCore>(derivative_doc),
    method<&LeastSquaresCore::integrate, integrate_sig>(),
    end_of_methods,
};

}  // namespace

// A state carries the constructor's arguments; a refused one names them as the constructor does.
template <>
struct ParameterNames<core::LeastSquaresCore> {
    // Refers to the constructor's own parameter array, so a renamed parameter carries over to
    // these messages without a second edit. The specialisation lies outside the unnamed namespace
    // because it must belong to the namespace of its template, and it stands before the type is
    // created because it has to be declared before any use that would instantiate it.
    static constexpr const auto& names = new_sig.params;
};

// Unlike a class with a default-made core, this one passes its own factory and signature, so that
// `LeastSquaresInterpolator()` and `LeastSquaresInterpolator(3)` both work, the first with degree
// 2.
PyObject* create_least_squares_interpolator_type() noexcept {
    return create_type<LeastSquaresCore, &new_entry<make, new_sig>, describe>(
        "builtins.LeastSquaresInterpolator", class_doc, methods);
}

}  // namespace pelumbra::python
