// The base classes a core derives from for the parts of the contract (core_trait.hpp) that
// are the same code in every core.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/batch_steps.hpp"
#include "core/core_error.hpp"

namespace pelumbra::core {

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

}  // namespace pelumbra::core
