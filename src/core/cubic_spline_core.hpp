// Cubic spline interpolation with not-a-knot end conditions: the parabola through three
// points, the line through two.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/core_error.hpp"

namespace pelumbra::core {

// One cubic piece a + b t + c t^2 + d t^3 with t = q - x_start.
struct SplineSegment {
    double a;
    double b;
    double c;
    double d;
    double x_start;

    // The one Horner step every evaluation path uses, so that all of them give the same
    // bits for the same segment.
    double operator()(double q) const noexcept {
        const double t = q - x_start;
        return ((d * t + c) * t + b) * t + a;
    }
};

class CubicSplineCore {
public:
    CubicSplineCore() = default;

    // Takes ownership of x (kept as the knots) and consumes y. x must be strictly
    // increasing, at least two points. A failed fit leaves the core exactly as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;

    bool fitted() const noexcept { return fitted_; }
    std::span<const double> x_values() const noexcept { return x_values_; }
    std::span<const SplineSegment> segments() const noexcept { return segments_; }
    std::optional<double> uniform_inv_spacing() const noexcept { return uniform_inv_spacing_; }

private:
    std::optional<double> uniform_inv_spacing_;
    std::vector<double> x_values_;
    std::vector<SplineSegment> segments_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
