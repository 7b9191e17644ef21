// The checks the cores run on the arrays a fit or a restore is given: matching lengths, data
// present, and knots free of NaN and strictly increasing. Each text is raised from here only,
// so a core's fit and its restore cannot drift apart, nor one core from another.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <ranges>
#include <span>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/core_error.hpp"
#include "core/format.hpp"

namespace pelumbra::core {

// x and another array of the core's data (named `other_name`) must have one length.
inline Status check_same_length(std::size_t x_len, std::size_t other_len,
                                std::string_view other_name) {
    if (x_len != other_len) {
        return fail(LengthMismatch{x_len, other_len, "x", other_name});
    }
    return {};
}

// The same, then at least one point: an empty set is reported only once the lengths agree,
// so its name may speak for both arrays ("x and y").
inline Status check_paired(std::size_t x_len, std::size_t other_len, std::string_view other_name,
                           std::string_view empty_name) {
    if (Status same = check_same_length(x_len, other_len, other_name); !same) {
        return same;
    }
    if (x_len == 0) {
        return fail(EmptyInput{empty_name});
    }
    return {};
}

// A method's smallest data set and its own text for a smaller one: a value the core
// publishes, so that a face can refuse a short array before it copies anything.
struct PointMinimum {
    std::size_t count;
    std::string_view too_few;

    Status check(std::size_t n) const {
        if (n < count) {
            return fail_with(too_few);
        }
        return {};
    }
};

// x[i - 1] < x[i] for every pair: strictly increasing and free of NaN at once, since any
// comparison with NaN is false. Two pairs at a time where SSE2 is there (every x86-64):
// the compiler leaves this reduction scalar, and at 10^6 knots it is a tenth of a spline fit.
inline bool increasing_without_nan(std::span<const double> x) noexcept {
    const std::size_t n = x.size();
    const double* v = x.data();
    std::size_t i = 1;
    bool increasing = true;
#if defined(__SSE2__)
    __m128d not_less = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2) {
        // not-less-than is true for a pair that is out of order or holds a NaN
        not_less = _mm_or_pd(not_less, _mm_cmpnlt_pd(_mm_loadu_pd(v + i - 1), _mm_loadu_pd(v + i)));
    }
    increasing = _mm_movemask_pd(not_less) == 0;
#endif
    for (; i < n; ++i) {
        increasing &= (v[i - 1] < v[i]);
    }
    return increasing;
}

// Whether any value is NaN, without a branch per value: a restore of 10^6 knots runs this
// over data that is nearly always clean, and an early exit keeps the compiler from
// vectorising the loop. Four at a time where SSE2 is there, as increasing_without_nan.
inline bool any_nan(std::span<const double> x) noexcept {
    const std::size_t n = x.size();
    const double* v = x.data();
    std::size_t i = 0;
    bool found = false;
#if defined(__SSE2__)
    __m128d unordered = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m128d a = _mm_loadu_pd(v + i);
        const __m128d b = _mm_loadu_pd(v + i + 2);
        unordered = _mm_or_pd(unordered, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
    }
    found = _mm_movemask_pd(unordered) != 0;
#endif
    for (; i < n; ++i) {
        found |= std::isnan(v[i]);
    }
    return found;
}

// A NaN abscissa has no place in an order: it makes a sort undefined and a model
// meaningless, and it can hide unsorted neighbours from an order test.
inline Status check_no_nan(std::span<const double> x) {
    if (any_nan(x)) {
        return fail_with(message_x_nan);
    }
    return {};
}

// Knots for a piecewise model: no NaN, then strictly increasing. A NaN is reported first
// wherever it stands, because the order test cannot see past it: [2, NaN, 0] has no pair
// that compares as decreasing.
inline Status check_knots(std::span<const double> x) {
    if (increasing_without_nan(x)) {
        return {};
    }
    if (Status no_nan = check_no_nan(x); !no_nan) {
        return no_nan;
    }
    return fail_with(message_x_not_increasing);
}

// The knots of a piecewise method with the values they carry: one length, the method's
// minimum, then check_knots. A restore, which has no values, passes x's own length.
inline Status check_knots_and_values(std::span<const double> x, std::size_t y_len,
                                     PointMinimum minimum) {
    if (Status same = check_same_length(x.size(), y_len, "y"); !same) {
        return same;
    }
    if (Status count = minimum.check(x.size()); !count) {
        return count;
    }
    return check_knots(x);
}

// An array a restore reads but does not keep as it is (it rebuilds its own table from it):
// a view over the caller's doubles for the length of the call, so that a face can hand over
// memory it already has (a pickle's buffer) instead of a copy made only to be read once.
// Made from any contiguous array of doubles or a braced list.
class StateSpan {
public:
    StateSpan() noexcept = default;
    StateSpan(std::initializer_list<double> values) noexcept
        : values_(values.begin(), values.size()) {}
    template <std::ranges::contiguous_range R>
        requires std::same_as<std::ranges::range_value_t<R>, double>
    StateSpan(const R& values) noexcept
        : values_(std::ranges::data(values), std::ranges::size(values)) {}

    std::size_t size() const noexcept { return values_.size(); }
    const double* data() const noexcept { return values_.data(); }
    const double* begin() const noexcept { return values_.data(); }
    const double* end() const noexcept { return values_.data() + values_.size(); }
    double operator[](std::size_t i) const noexcept { return values_[i]; }

private:
    std::span<const double> values_;
};

// A restored state's coefficient table against the count its points make: "expected {count}
// coefficients for {n} points, got {len}".
inline Status check_coefficient_count(std::size_t count, std::size_t points, std::size_t len) {
    if (len != count) {
        return fail(Message{"expected " + format_count(count) + " coefficients for " +
                            format_count(points) + " points, got " + format_count(len)});
    }
    return {};
}

// A restored piecewise state: the knots as a fit's (check_knots_and_values with x's own
// length), then `per_piece` coefficients for each of the n - minimum.count + 1 pieces (n
// knots). n is the length of a vector of doubles, so the count cannot wrap.
inline Status check_piecewise_state(std::span<const double> x, std::size_t coefficients_len,
                                    PointMinimum minimum, std::size_t per_piece) {
    if (Status checked = check_knots_and_values(x, x.size(), minimum); !checked) {
        return checked;
    }
    const std::size_t n = x.size();
    return check_coefficient_count(per_piece * (n - minimum.count + 1), n, coefficients_len);
}

}  // namespace pelumbra::core
