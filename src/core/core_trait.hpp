// The evaluation interface every core offers to both faces: the contract and its concepts.
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

// A core is written with the kit below, so including the contract brings it all: the base
// classes (core_base.hpp), a batch's opening and chunk runner (batch_steps.hpp), the
// integral's sign rules (signed_integral.hpp), the dense solver solve_linear_system_gaussian
// (dense_solver.hpp), and the vector, thread and instruction-set tools under them.
#include "core/batch_steps.hpp"
#include "core/core_base.hpp"
#include "core/core_error.hpp"
#include "core/dense_solver.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/signed_integral.hpp"
#include "core/simd.hpp"

namespace pelumbra::core {

// The contract every core keeps; a core's own header adds only its corner rules and layout.
//
// fit takes ownership of the arrays it is given and checks them before anything changes: a
// failed fit, one that runs out of memory included, leaves the core exactly as it was.
// evaluate_single gives the model at one abscissa; fill_many writes evaluate_single's bits
// for every element of xs into out (same length; out may be xs itself). Before a fit both
// fail with "not fitted" and the core's fit hint; a batch then checks the "input"/"output"
// lengths (the RBF core in the other order, lengths first). A NaN result is the one quiet
// NaN (settled_nan), batches included.
//
// derivative_single(x, order) and fill_derivative_many(xs, order, out) are exact for the
// model each method builds; order 0 is evaluate_single / fill_many themselves, and a batch
// gives single evaluation's bits for every order. integrate(a, b) is the integral from a to
// b by the method's own rule outside the data: 0 when a == b, and exactly the negated
// integral from b to a when b < a.
//
// state() is the fields a copy of a fitted core needs (its parameters() the arguments that
// construct it, for a core that takes any); restore(fields) checks them as a fit checks its
// data and rebuilds what follows from them by the fit's own formulas, so a restored core has
// the original's bits. A failed restore leaves the core as it was. adopt, where a core has
// one, is the commit that fit and restore share, after every check and allocation.
//
// The faces are templates over these concepts, so a batch costs one direct call and no
// point pays for dispatch.
template <class C>
concept InterpolationCore =
    requires(const C& core, double x, std::span<const double> xs, std::span<double> out) {
        { core.evaluate_single(x) } -> std::same_as<Result<double>>;
        { core.fill_many(xs, out) } -> std::same_as<Status>;
    };

template <class C>
concept CalculusCore =
    InterpolationCore<C> && requires(const C& core, double x, std::size_t order,
                                     std::span<const double> xs, std::span<double> out) {
        { core.derivative_single(x, order) } -> std::same_as<Result<double>>;
        { core.fill_derivative_many(xs, order, out) } -> std::same_as<Status>;
        { core.integrate(x, x) } -> std::same_as<Result<double>>;
    };

}  // namespace pelumbra::core
