// Cubic spline interpolation with not-a-knot end conditions: the parabola through three
// points, the line through two.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/data_checks.hpp"
#include "core/grid.hpp"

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

// Asks for huge pages over the whole huge pages inside [p, p + bytes); a hint only.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// The allocator of tables that a fit sizes and then fills at once. New elements are left
// uninitialised (plain default-initialisation), so the table is written once rather than
// zeroed first. A large table is placed on huge-page boundaries and the kernel is asked to
// back it with huge pages where it supports that: filling fresh memory otherwise costs one
// page fault per 4 KiB, as much time as the fit's arithmetic at 10^6 points. The hint
// changes no value; where it is refused the table simply lives in ordinary pages.
template <class T>
struct TableAllocator {
    using value_type = T;

    TableAllocator() noexcept = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) noexcept {}

    static constexpr std::size_t huge_page = std::size_t{1} << 21;
    static constexpr std::size_t large = std::size_t{4} << 20;

    std::size_t max_size() const noexcept {
        return static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
    }

    T* allocate(std::size_t count) {
        if (count > max_size()) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = count * sizeof(T);
        if (bytes < large) {
            return std::allocator<T>().allocate(count);
        }
        void* p = ::operator new(bytes, std::align_val_t{huge_page});
        advise_huge_pages(p, bytes);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < large) {
            std::allocator<T>().deallocate(p, count);
            return;
        }
        ::operator delete(p, bytes, std::align_val_t{huge_page});
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const TableAllocator&, const TableAllocator&) noexcept { return true; }
};

using SegmentTable = std::vector<SplineSegment, TableAllocator<SplineSegment>>;

class CubicSplineCore {
public:
    CubicSplineCore() = default;

    // The fewest knots that carry one segment, and the text for fewer.
    static constexpr PointMinimum minimum_points{2, message_cubic_spline_too_few_points};

    // Takes ownership of x (kept as the knots) and consumes y. x must be strictly
    // increasing, at least two points. A failed fit leaves the core exactly as it was.
    Status fit(std::vector<double> x, std::vector<double> y);

    Result<double> evaluate_single(double q) const;
    Status fill_many(std::span<const double> qs, std::span<double> out) const;

    // The derivatives of the segment evaluation uses (x_i <= q < x_(i+1), so at a knot the
    // right-hand segment's, and the end segments outside the data): orders 1 to 3, 0 above.
    Result<double> derivative_single(double q, std::size_t order) const;
    Status fill_derivative_many(std::span<const double> qs, std::size_t order, std::span<double> out) const;
    // Exact per segment over the segments evaluation uses, the end cubics extended outside.
    Result<double> integrate(double a, double b) const;

    bool fitted() const noexcept { return fitted_; }
    std::span<const double> x_values() const noexcept { return x_values_; }
    std::span<const SplineSegment> segments() const noexcept { return segments_; }
    std::optional<double> uniform_inv_spacing() const noexcept { return uniform_inv_spacing_; }

    // The fields of a fitted core, for a copy of it: the knots, and a, b, c, d of every
    // segment in one flat array (each segment starts at its knot; y is not kept). The grid
    // follows from the knots.
    std::tuple<std::span<const double>, std::vector<double>> state() const;
    // Takes such fields back: at least 2 strictly increasing knots without NaN, as a fit
    // demands, and 4 (n - 1) coefficients. A failed restore leaves the core as it was.
    Status restore(std::vector<double> x, std::vector<double> coefficients);

private:
    // Commits checked knots and their segments, with the grid they make.
    void adopt(std::vector<double> x, SegmentTable segments) noexcept;

    std::optional<double> uniform_inv_spacing_;
    std::vector<double> x_values_;
    SegmentTable segments_;
    bool fitted_ = false;
};

}  // namespace pelumbra::core
