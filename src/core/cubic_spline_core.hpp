// Cubic spline interpolation with not-a-knot end conditions: the parabola through three
// points, the line through two.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"
#include "core/data_checks.hpp"
#include "core/piecewise_batch.hpp"
#include "core/simd.hpp"
#include "core/table_allocator.hpp"

namespace pelumbra::core {

// One cubic piece a + b t + c t^2 + d t^3 with t = q - x_start.
struct SplineSegment {
    double a;
    double b;
    double c;
    double d;
    double x_start;

    // The one Horner step every evaluation path uses, so that all of them give the same
    // bits for the same segment. At the segment's knot (t = 0) the value is a itself: the
    // sum would turn a knot's -0.0 into +0.0, and 0 times an overflowed coefficient into NaN.
    double operator()(double q) const noexcept {
        const double t = q - x_start;
        const double value = ((d * t + c) * t + b) * t + a;
        return settled_nan((t == 0.0) ? a : value);
    }
};

using SegmentTable = std::vector<SplineSegment, TableAllocator<SplineSegment>>;

// Derivatives are the segment's evaluation uses (x_i <= q < x_(i+1), so at a knot the
// right-hand segment's, and the end segments outside the data): orders 1 to 3, 0 above. The
// integral is exact per segment over the segments evaluation uses, the end cubics extended
// outside.
class CubicSplineCore : public KnotCore<CubicSplineCore> {
public:
    // The fewest knots that carry one segment, and the text for fewer.
    static constexpr PointMinimum minimum_points{2, message_cubic_spline_too_few_points};

    // Keeps x as the knots and consumes y. x must be strictly increasing, at least two
    // points.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;
    Result<double> integrate(double a, double b) const;

    std::span<const SplineSegment> segments() const noexcept { return segments_; }

    // The knots, and a, b, c, d of every segment in one flat array (each segment starts at
    // its knot; y is not kept). The grid follows from the knots.
    std::tuple<std::span<const double>, DoubleTable> state() const;
    // At least 2 strictly increasing knots without NaN, and 4 (n - 1) coefficients.
    Status restore(std::vector<double> x, StateSpan coefficients);

private:
    friend class CoreBase<CubicSplineCore>;

    Result<double> derivative_at(double q, std::size_t order) const;
    Status fill_derivatives(std::span<const double> qs, std::size_t order,
                            std::span<double> out) const;

    // Commits checked knots, their segments and running totals, with the grid they make.
    void adopt(std::vector<double> x, SegmentTable segments, std::vector<double> totals,
               std::vector<double> blocks) noexcept;
    // The same for segments already written into the core's own table.
    void adopt(std::vector<double> x, std::vector<double> totals,
               std::vector<double> blocks) noexcept;

    SegmentTable segments_;
    // The WholePieceTotals of the segments' integrals over their own intervals, so that the
    // segments an integral covers whole, never the first or the last, are summed in O(1):
    // entry i (of n) sums segments i to the end of its block, 0 from n - 2 on; the block
    // totals are two-double running sums. Derived from the segments by every fit (the first
    // in the storage of the y it consumes) and every restore; no part of the state.
    std::vector<double> totals_;
    std::vector<double> block_totals_;
};

}  // namespace pelumbra::core
