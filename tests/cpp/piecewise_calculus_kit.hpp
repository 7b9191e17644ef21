// Checks shared by the calculus tests of the piecewise cores (linear, quadratic, cubic
// spline): grids, query sets that reach every batch path, batch == single bit for bit for
// every order, the error conventions, and the integral's symmetries.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "test_kit.hpp"

namespace pelumbra::core::calculus_kit {

using Vec = std::vector<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

using test_kit::bits;
using test_kit::expect_same_bits;

// n knots: "uniform" (a grid the cores index directly), "random" spacings, or "cumsum"
// (nearly uniform, drifting by rounding, where the floor index can miss by one).
inline Vec make_knots(const std::string& kind, std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Vec x(n);
    double at = -3.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "uniform") {
            x[i] = -3.0 + 0.25 * static_cast<double>(i);
        } else if (kind == "cumsum") {
            x[i] = (at += 0.001);
        } else {
            x[i] = (at += 0.01 + unit(rng));
        }
    }
    return x;
}

inline Vec make_values(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(-5.0, 5.0);
    Vec y(n);
    for (double& v : y) {
        v = unit(rng);
    }
    return y;
}

// Queries across the data and beyond both ends, knots and their neighbours, and infinities.
inline Vec make_queries(const Vec& x, std::size_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double width = x.back() - x.front();
    Vec qs;
    for (std::size_t j = 0; j < count; ++j) {
        qs.push_back(x.front() - 0.5 * width - 1.0 + unit(rng) * (2.0 * width + 2.0));
    }
    for (std::size_t i = 0; i < x.size(); i += 1 + x.size() / 300) {
        qs.push_back(x[i]);
        qs.push_back(std::nextafter(x[i], -inf));
        qs.push_back(std::nextafter(x[i], inf));
    }
    qs.push_back(x.back());
    qs.push_back(-inf);
    qs.push_back(inf);
    return qs;
}

// The orders every core is checked at: its values, every derivative it has, those above
// its degree, and the largest order the Python face can pass.
inline const std::vector<std::size_t>& orders() {
    static const std::vector<std::size_t> all{0, 1, 2,
                                              3, 4, std::numeric_limits<std::size_t>::max()};
    return all;
}

template <class Core>
Vec derivative_each(const Core& core, const Vec& qs, std::size_t order) {
    Vec out;
    for (double q : qs) {
        out.push_back(core.derivative_single(q, order).value());
    }
    return out;
}

template <class Core>
Vec derivative_fill(const Core& core, const Vec& qs, std::size_t order) {
    Vec out(qs.size(), -12345.0);
    const Status status = core.fill_derivative_many(qs, order, out);
    EXPECT_TRUE(status) << status.error();
    return out;
}

// Every batch path (the sorted walk; a batch sorted for its first blocks only; the uniform
// index or the interleaved search for the rest; NaNs among them) and lengths across the
// lane groups and block edges, in place too, against single evaluation for every order.
// Order 0 is evaluation itself.
template <class Core>
void expect_batches_equal_single(const Core& core, const Vec& queries, std::mt19937_64& rng,
                                 const std::string& context) {
    Vec sorted = queries;
    std::sort(sorted.begin(), sorted.end());
    Vec shuffled = queries;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (std::size_t j = 0; j < shuffled.size(); j += 97) {
        shuffled[j] = nan;
    }
    Vec partly_sorted = sorted;  // sorted across the first block edge, then out of order
    if (partly_sorted.size() > 1500) {
        std::shuffle(partly_sorted.begin() + 1500, partly_sorted.end(), rng);
    }
    for (const std::size_t order : orders()) {
        for (const auto& [name, qs] : {std::pair<const char*, const Vec&>{"sorted", sorted},
                                       {"shuffled", shuffled},
                                       {"partly sorted", partly_sorted}}) {
            const std::string where = context + ", " + name + ", order " + std::to_string(order);
            const Vec single = derivative_each(core, qs, order);
            if (order == 0) {
                Vec values;
                for (double q : qs) {
                    values.push_back(core.evaluate_single(q).value());
                }
                expect_same_bits(single, values, where + ", evaluate_single");
            }
            for (std::size_t len : {0u, 1u, 2u, 3u, 7u, 33u, 1025u, 2049u}) {
                if (len > qs.size()) {
                    continue;
                }
                const Vec part(qs.begin(), qs.begin() + static_cast<std::ptrdiff_t>(len));
                expect_same_bits(
                    derivative_fill(core, part, order),
                    Vec(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(len)),
                    where + ", length " + std::to_string(len));
            }
            expect_same_bits(derivative_fill(core, qs, order), single, where + ", whole");
            Vec in_place = qs;
            ASSERT_TRUE(core.fill_derivative_many(in_place, order, in_place));
            expect_same_bits(in_place, single, where + ", in place");
        }
    }
}

// The not-fitted error comes first for every order (0 included, even for empty arrays),
// then the lengths, which leave the output untouched.
template <class Core>
void expect_calculus_errors(const Core& unfitted, const Core& fitted) {
    Vec none;
    for (const std::size_t order : orders()) {
        EXPECT_EQ(unfitted.derivative_single(0.5, order).error(), not_fitted) << order;
        EXPECT_EQ(unfitted.fill_derivative_many(none, order, none).error(), not_fitted) << order;
        EXPECT_EQ(unfitted.fill_derivative_many(Vec{1.0}, order, none).error(), not_fitted)
            << order;
        Vec out{-1.0, -1.0};
        EXPECT_EQ(fitted.fill_derivative_many(Vec{0.1, 0.2, 0.3}, order, out).error(),
                  "input and output must have the same length (3 vs 2)")
            << order;
        EXPECT_EQ(out, (Vec{-1.0, -1.0}));
        EXPECT_TRUE(fitted.fill_derivative_many(none, order, none)) << order;
    }
    EXPECT_EQ(unfitted.integrate(0.0, 1.0).error(), not_fitted);
    EXPECT_EQ(unfitted.integrate(1.0, 1.0).error(), not_fitted);
    EXPECT_EQ(unfitted.integrate(nan, 1.0).error(), not_fitted);
}

// integrate(a, a) is 0, integrate(b, a) exactly -integrate(a, b), a NaN limit gives NaN, and
// a NaN result is the one quiet NaN either way round.
template <class Core>
void expect_integral_symmetries(const Core& core, const Vec& limits) {
    for (double a : limits) {
        EXPECT_EQ(bits(core.integrate(a, a).value()), bits(0.0)) << a;
        EXPECT_TRUE(std::isnan(core.integrate(a, nan).value())) << a;
        EXPECT_TRUE(std::isnan(core.integrate(nan, a).value())) << a;
        for (double b : limits) {
            if (a == b) {
                continue;
            }
            const double forward = core.integrate(a, b).value();
            const double backward = core.integrate(b, a).value();
            if (forward != forward) {
                EXPECT_EQ(bits(forward), bits(nan)) << a << " " << b;
                EXPECT_EQ(bits(backward), bits(nan)) << a << " " << b;
            } else {
                EXPECT_EQ(bits(backward), bits(-forward)) << a << " " << b;
            }
        }
    }
}

// Every NaN a derivative or an integral gives is the one quiet NaN, single and batch, also
// where the data hold infinities or values whose differences overflow (a NaN slope or a
// NaN query then meets NaN coefficients of either sign).
template <class Core>
void expect_nan_results_settled(const Core& core, const std::string& context) {
    const double most = std::numeric_limits<double>::max();
    const Vec qs{nan, -nan, 0.5, 1.5, 2.5, 3.5, -7.0, 9.0, -inf, inf, nan, 1.0, 2.0};
    for (const std::size_t order : orders()) {
        const Vec batch = derivative_fill(core, qs, order);
        for (std::size_t j = 0; j < qs.size(); ++j) {
            const double single = core.derivative_single(qs[j], order).value();
            if (single != single) {
                EXPECT_EQ(bits(single), bits(nan))
                    << context << " order " << order << " q " << qs[j];
            }
            EXPECT_EQ(bits(batch[j]), bits(single))
                << context << " order " << order << " q " << qs[j];
        }
    }
    for (const auto& [a, b] : std::vector<std::pair<double, double>>{{-most, most},
                                                                     {most, -most},
                                                                     {-inf, inf},
                                                                     {inf, -inf},
                                                                     {0.5, 3.5},
                                                                     {3.5, 0.5},
                                                                     {-1e155, 1e155},
                                                                     {1e300, -1e300}}) {
        const double value = core.integrate(a, b).value();
        if (value != value) {
            EXPECT_EQ(bits(value), bits(nan)) << context << " [" << a << ", " << b << "]";
        }
    }
}

// Limits far outside the data on both sides, for the methods whose end pieces extend
// outside it: the end pieces' terms of size b^2 (or beyond the largest double) cancel down
// to the representable integral of the line the data lie on, which comes out exact (the
// correctly rounded intercept times 2 b) on a symmetric range.
struct FarLimitsCase {
    const char* name;
    Vec x;
    double slope;
    double intercept;
    double a;
    double b;
    double expected;
    double relative;  // 0: the integral is exact
};

inline std::vector<FarLimitsCase> far_limits_on_lines() {
    const double most = std::numeric_limits<double>::max();
    return {
        {"symmetric_1e100", {0, 1, 2, 3, 4}, 2.0, 1.0, -1e100, 1e100, 2e100, 0.0},
        {"symmetric_1e155", {0, 1, 2, 3, 4}, 2.0, 1.0, -1e155, 1e155, 2e155, 0.0},
        {"three_points", {0, 2, 3}, 2.0, 1.0, -1e155, 1e155, 2e155, 0.0},
        {"knots_far_from_zero",
         {1000, 1001.5, 1003, 1004, 1010},
         0.5,
         -3.0,
         -1e100,
         1e100,
         -6.0 * 1e100,
         0.0},
        {"falling_1e200", {-7, -2, 0, 5, 11}, -3.0, 0.25, -1e200, 1e200, 5e199, 0.0},
        {"asymmetric", {0, 1, 2, 3, 4}, 2.0, 1.0, -1e100, 3e100, 8e200, 1e-15},
        {"near_the_largest", {0, 1, 2, 3, 4}, 2.0, 0.25, -most / 8.0, most / 8.0, most / 16.0, 0.0},
        {"beyond_the_largest", {0, 1, 2, 3, 4}, 2.0, 1.0, -most, most, inf, 0.0},
    };
}

inline Vec line_values(const FarLimitsCase& c) {
    Vec y;
    for (double v : c.x) {
        y.push_back(c.slope * v + c.intercept);
    }
    return y;
}

template <class Core>
void expect_far_limits(const Core& core, const FarLimitsCase& c) {
    const double ours = core.integrate(c.a, c.b).value();
    if (c.relative == 0.0) {
        EXPECT_EQ(ours, c.expected);
    } else {
        EXPECT_NEAR(ours, c.expected, c.relative * std::fabs(c.expected));
    }
    EXPECT_EQ(bits(core.integrate(c.b, c.a).value()), bits(-ours));
}

// Simpson's rule on [u, v] in long double over values f gives: exact for a piece of degree
// at most 3, so on the model's own values it is an oracle for the piece integrals that
// shares no formula with the cores.
template <class F>
long double simpson(F&& f, double u, double v) {
    const long double m = (static_cast<long double>(u) + v) / 2.0L;
    return (static_cast<long double>(v) - u) / 6.0L *
           (f(static_cast<long double>(u)) + 4.0L * f(m) + f(v));
}

}  // namespace pelumbra::core::calculus_kit
