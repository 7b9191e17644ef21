// The evaluation interface every core offers to both faces.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/isa.hpp"
#include "core/simd.hpp"

namespace pelumbra::core {

// evaluate_single: one abscissa to one value. fill_many: xs into out (same length);
// both only read the core. The faces are templates over this concept, so a batch costs
// one direct call and no point pays for dispatch.
template <class C>
concept InterpolationCore =
    requires(const C& core, double x, std::span<const double> xs, std::span<double> out) {
        { core.evaluate_single(x) } -> std::same_as<Result<double>>;
        { core.fill_many(xs, out) } -> std::same_as<Status>;
    };

// Derivatives and definite integrals of the fitted model, exact for the model each method
// builds. derivative_single(x, 0) and fill_derivative_many(xs, 0, out) are evaluate_single
// and fill_many themselves; a batch gives single evaluation's bits for every order.
// integrate(a, b) is the integral from a to b by the method's own rule outside the data:
// 0 when a == b, and exactly the negated integral from b to a when b < a.
template <class C>
concept CalculusCore =
    InterpolationCore<C> && requires(const C& core, double x, std::size_t order,
                                     std::span<const double> xs, std::span<double> out) {
        { core.derivative_single(x, order) } -> std::same_as<Result<double>>;
        { core.fill_derivative_many(xs, order, out) } -> std::same_as<Status>;
        { core.integrate(x, x) } -> std::same_as<Result<double>>;
    };

// The "input"/"output" length check that guards direct callers of fill_many.
inline Status check_fill_lengths(std::size_t input_len, std::size_t output_len) {
    if (input_len != output_len) {
        return fail(LengthMismatch{input_len, output_len, "input", "output"});
    }
    return {};
}

// The opening every derivative batch shares: order 0 is the value batch itself, then the
// not-fitted and length checks in evaluation's order. A value settles the call (done or
// failed); nullopt leaves the derivative proper to the caller.
template <class Core>
std::optional<Status> open_derivative_batch(const Core& core, bool fitted, std::string_view hint,
                                            std::span<const double> qs, std::size_t order,
                                            std::span<double> out) {
    if (order == 0) {
        return core.fill_many(qs, out);
    }
    if (!fitted) {
        return fail(NotFitted{hint});
    }
    if (Status lengths = check_fill_lengths(qs.size(), out.size()); !lengths) {
        return lengths;
    }
    return std::nullopt;
}

// Solves the dense system A x = b by Gaussian elimination with partial pivoting (first
// row wins ties, a NaN never wins) and back substitution. `matrix` holds the n x n matrix
// row-major, n = rhs.size(); both are consumed. Fails with "Singular matrix near pivot {c}"
// when a pivot's magnitude is below 1e-12 (a NaN pivot passes). Every entry receives its
// updates in increasing pivot order with one division per row, so any faster elimination
// must keep each element's sequence of operations to give the same bits.
Result<std::vector<double>> solve_linear_system_gaussian(std::vector<double> matrix,
                                                         std::vector<double> rhs);

// solve_linear_system_gaussian on a chosen instruction set (it uses widest_isa()), for
// the tests that compare the sets and for the benchmark. A set the processor lacks is
// refused with a message.
Result<std::vector<double>> solve_linear_system_gaussian_with(Isa isa, std::vector<double> matrix,
                                                              std::vector<double> rhs);

}  // namespace pelumbra::core
