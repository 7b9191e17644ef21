// The evaluation interface every core offers to both faces.
#pragma once

#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/core_error.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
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

// The "input"/"output" length check that guards direct callers of fill_many.
inline Status check_fill_lengths(std::size_t input_len, std::size_t output_len) {
    if (input_len != output_len) {
        return fail(LengthMismatch{input_len, output_len, "input", "output"});
    }
    return {};
}

// Which check a batch makes first when both would fail.
enum class BatchOrder { fitted_first, lengths_first };

// The opening of every batch: not fitted and the lengths (in the core's order), then an
// empty batch, which is done. A value settles the call; nullopt leaves at least one point to
// the caller.
inline std::optional<Status> open_batch(bool fitted, std::string_view hint, std::size_t input_len,
                                        std::size_t output_len,
                                        BatchOrder order = BatchOrder::fitted_first) {
    Status lengths = check_fill_lengths(input_len, output_len);
    if (order == BatchOrder::lengths_first && !lengths) {
        return lengths;
    }
    if (!fitted) {
        return fail(NotFitted{hint});
    }
    if (!lengths) {
        return lengths;
    }
    if (input_len == 0) {
        return Status{};
    }
    return std::nullopt;
}

// The opening every derivative batch shares: order 0 is the value batch itself, then
// open_batch.
template <class Core>
std::optional<Status> open_derivative_batch(const Core& core, bool fitted, std::string_view hint,
                                            std::span<const double> qs, std::size_t order,
                                            std::span<double> out,
                                            BatchOrder checks = BatchOrder::fitted_first) {
    if (order == 0) {
        return core.fill_many(qs, out);
    }
    return open_batch(fitted, hint, qs.size(), out.size(), checks);
}

// The part of the contract that is the same code in every core: the fitted flag, and the
// derivative operations' openings. Core (derived from CoreBase<Core>, which it befriends)
// supplies derivative_at(x, order) for order >= 1 on a fitted core, and fill_derivatives(xs,
// order, out) for the same on a batch of at least one point whose lengths agree. A core whose
// batch checks run in another order declares its own fill_derivative_many. Non-virtual: the
// calls resolve at compile time, as in the concepts above.
template <class Core>
class CoreBase {
public:
    // The hint of the core's "not fitted"; a method whose fit takes other arrays names its own.
    static constexpr std::string_view fit_hint = hint_fit_x_y;

    bool fitted() const noexcept { return fitted_; }

    Result<double> derivative_single(double x, std::size_t order) const {
        if (order == 0) {
            return core().evaluate_single(x);
        }
        if (!fitted_) {
            return fail(NotFitted{Core::fit_hint});
        }
        return core().derivative_at(x, order);
    }

    Status fill_derivative_many(std::span<const double> xs, std::size_t order,
                                std::span<double> out) const {
        if (auto settled = open_derivative_batch(core(), fitted_, Core::fit_hint, xs, order, out)) {
            return *settled;
        }
        return core().fill_derivatives(xs, order, out);
    }

protected:
    bool fitted_ = false;

private:
    const Core& core() const noexcept { return static_cast<const Core&>(*this); }
};

// A core fitted on data points: CoreBase and the abscissae, in the order the method keeps
// them (sorted for the piecewise methods, as given for the others).
template <class Core>
class PointCore : public CoreBase<Core> {
public:
    std::size_t size() const noexcept { return x_values_.size(); }
    std::span<const double> x_values() const noexcept { return x_values_; }

protected:
    std::vector<double> x_values_;
};

// A piecewise core: PointCore over knots in increasing order, with the uniform-grid decision
// evaluation's interval search takes (the knots' inverse spacing, when they are a grid).
template <class Core>
class KnotCore : public PointCore<Core> {
public:
    std::optional<double> uniform_inv_spacing() const noexcept { return uniform_inv_spacing_; }
    // First and last knot of a fitted core (the smallest and largest).
    double x_min() const noexcept { return this->x_values_.front(); }
    double x_max() const noexcept { return this->x_values_.back(); }

protected:
    std::optional<double> uniform_inv_spacing_;
};

// Runs fill(chunk of xs, same chunk of out) over the chunks split_batch makes of a batch
// (boundaries on multiples of grain, the core's own blocking). fill returns a Status or
// nothing; the lowest failing chunk's failure is the batch's.
template <class Fill>
Status fill_chunks(std::span<const double> xs, std::span<double> out, double ns_per_point,
                   std::size_t grain, const Fill& fill) {
    return split_batch(xs.size(), ns_per_point, grain,
                       [&](std::size_t begin, std::size_t end) -> Status {
                           const std::span<const double> x = xs.subspan(begin, end - begin);
                           const std::span<double> o = out.subspan(begin, end - begin);
                           if constexpr (std::is_void_v<decltype(fill(x, o))>) {
                               fill(x, o);
                               return {};
                           } else {
                               return fill(x, o);
                           }
                       });
}

// A definite integral's sign rules for a core whose NaN results are settled: a NaN limit
// gives the quiet NaN, a == b 0, and b < a the negated integral from b to a (computed one way
// and negated, so that the two directions agree exactly, one quiet NaN either way);
// `forward` sees only a < b.
template <class Forward>
double settled_signed_integral(double a, double b, Forward&& forward) {
    if (a != a || b != b) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (a == b) {
        return 0.0;
    }
    return (b < a) ? settled_nan(-forward(b, a)) : forward(a, b);
}

// The same where a NaN limit passes on a + b and the negation is not settled: the piecewise
// methods and the Lagrange core keep these bits.
template <class Forward>
double signed_integral(double a, double b, Forward&& forward) {
    if (a != a || b != b) {
        return a + b;
    }
    if (a == b) {
        return 0.0;
    }
    return (b < a) ? -forward(b, a) : forward(a, b);
}

// Solves the dense system A x = b by Gaussian elimination with partial pivoting (first
// row wins ties, a NaN never wins) and back substitution. `matrix` holds the n x n matrix
// row-major, n = rhs.size(); both are consumed. Fails with "Singular matrix near pivot {c}"
// when a pivot's magnitude is below 1e-12 (a NaN pivot passes). Every entry receives its
// updates in increasing pivot order with one division per row, so any faster elimination
// must keep each element's sequence of operations to give the same bits.
Result<std::vector<double>> solve_linear_system_gaussian(std::vector<double> matrix,
                                                         std::vector<double> rhs);

// solve_linear_system_gaussian on a matrix the caller owns, which is left holding the
// factors: for a caller that builds a large matrix in a table of its own (no copy, no
// zeroed vector first).
Result<std::vector<double>> solve_linear_system_gaussian_in_place(std::span<double> matrix,
                                                                  std::vector<double> rhs);

// solve_linear_system_gaussian on a chosen instruction set (it uses widest_isa()), for
// the tests that compare the sets and for the benchmark. A set the processor lacks is
// refused with a message.
Result<std::vector<double>> solve_linear_system_gaussian_with(Isa isa, std::vector<double> matrix,
                                                              std::vector<double> rhs);

}  // namespace pelumbra::core
