// Radial basis function interpolation in one dimension: s(x) = sum_i w_i phi(|x - x_i|),
// one kernel centred at every data point, no polynomial tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"
#include "core/isa.hpp"

namespace pelumbra::core {

// The identifiers are what the C interface passes.
enum class RBFKernel : std::uint32_t {
    Gaussian = 0,
    Multiquadric = 1,
    InverseMultiquadric = 2,
    ThinPlateSpline = 3,
    Linear = 4,
};

inline constexpr std::uint32_t rbf_kernel_count = 5;

// The highest derivative order of the Gaussian kernel: its cost grows with the order, and
// far below it the values leave the double range for all but tiny epsilon.
inline constexpr std::size_t rbf_gaussian_max_order = 1000;

// The kernel with C identifier `id`, if there is one.
std::optional<RBFKernel> rbf_kernel_from_id(std::uint32_t id) noexcept;

// "gaussian", "multiquadric", "inverse_multiquadric", "thin_plate_spline", "linear".
std::string_view rbf_kernel_name(RBFKernel kernel) noexcept;

// Surrounding Unicode white space removed and full Unicode lower-casing applied, then
// matched against the canonical names and the spaced spellings "inverse multiquadric"
// and "thin plate spline". `name` is UTF-8.
Result<RBFKernel> parse_rbf_kernel(std::string_view name);

namespace rbf_detail {

// exp(x) for every element, within 1 ulp (about 0.51 at most): the Gaussian block
// path's exponential. The same bits for every Isa and every position in the array.
void batch_exp(Isa isa, std::span<const double> x, std::span<double> out) noexcept;

}  // namespace rbf_detail

// Derivatives of s in x, every term's kernel differentiated analytically in the signed
// difference. Orders: any for the linear kernel (0 above 1), up to rbf_gaussian_max_order for
// the Gaussian, up to 3 for the others; a higher order is refused. Where a kernel has no
// derivative at its own centre the term takes the value the header comment of rbf_core.cpp
// gives. The integral of s runs term by term through each kernel's antiderivative.
class RBFCore : public PointCore<RBFCore> {
public:
    // The kernel given as the faces take it, then epsilon, checked in that order: a kernel
    // name (parse_rbf_kernel and its message), a C kernel id ("Unknown kernel id" past the
    // table), or the kernel itself; then check_parameters.
    static Result<RBFCore> create(RBFKernel kernel, double epsilon);
    static Result<RBFCore> create(std::string_view kernel_name, double epsilon);
    static Result<RBFCore> create(std::uint32_t kernel_id, double epsilon);
    // The check of create for epsilon, for anything else that takes it: an epsilon that is not
    // positive (<= 0 or NaN) fails with "epsilon must be positive"; +inf passes.
    static Status check_parameters(double epsilon);

    // Takes epsilon as given, unchecked: for callers that hold a checked one already.
    RBFCore(RBFKernel kernel, double epsilon) noexcept : kernel_(kernel), epsilon_(epsilon) {}

    // Solves the n x n kernel system for the weights, also when the system is too large for
    // memory.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    // A batch checks the lengths before the fit, and a derivative batch then the order.
    Status fill_many(std::span<const double> qs, std::span<double> out) const;
    // fill_many on a chosen instruction set (widest_isa() is the default); one the
    // processor lacks runs the baseline.
    Status fill_many_on(Isa isa, std::span<const double> qs, std::span<double> out) const;
    Status fill_derivative_many(std::span<const double> qs, std::size_t order,
                                std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    RBFKernel kernel() const noexcept { return kernel_; }
    double epsilon() const noexcept { return epsilon_; }
    std::span<const double> weights() const noexcept { return weights_; }
    std::optional<double> uniform_spacing() const noexcept { return uniform_spacing_; }
    // Whether Gaussian batches take the grid path: the knots are uniform, and so close to
    // their ideal grid positions that evaluating there changes no term beyond rounding.
    bool grid_path() const noexcept { return grid_path_; }

    // The kernel's canonical name and epsilon, as the Python face takes them.
    std::tuple<std::string_view, double> parameters() const noexcept {
        return {rbf_kernel_name(kernel_), epsilon_};
    }
    // Centres and weights (y is not kept); the grid follows from the centres.
    std::tuple<std::span<const double>, std::span<const double>> state() const noexcept {
        return {x_values_, weights_};
    }
    // One length, not empty, distinct centres, as a fit demands.
    Status restore(std::vector<double> x, std::vector<double> weights);

private:
    friend class CoreBase<RBFCore>;

    Result<double> derivative_at(double q, std::size_t order) const;

    // What fit and restore both demand: x and the other array (y or the weights) of one
    // length, not empty, and no two centres equal.
    static Status check_centres(std::span<const double> x, std::size_t other_len,
                                std::string_view other_name, std::string_view empty_name);
    // Commits checked centres and their weights, with the grid decision they make.
    void adopt(std::vector<double> x, std::vector<double> weights) noexcept;

    std::optional<double> uniform_spacing_;
    RBFKernel kernel_;
    std::vector<double> weights_;
    double epsilon_;
    bool grid_path_ = false;
};

}  // namespace pelumbra::core
