// The conventions of the derivative and integral functions of a family of the flat C
// interface whose fit takes (x, y): checks in the order of the family's eval and eval_many,
// the last error set on failure and cleared on success, nothing written on failure, order 0
// as eval, batches as single evaluation (in place too), and the integral's symmetries.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pelumbra.h"

namespace c_calculus_kit {

using Vec = std::vector<double>;

// Table of a family's C entry points, so that the templates below can drive a handle type they
// know nothing about. A test fills it in once and passes it by const reference together with data
// that the family's fit accepts. Both checking templates make their own handles through create and
// hand them to destroy, so no handle outlives a check or is shared between two of them.
template <class Handle>
struct Family {
    // Exact text expected after a call with a null handle; it is the one message in the failure
    // table that varies by family.
    const char* handle_is_null;
    Handle* (*create)();
    void (*destroy)(Handle*);
    int (*fit)(Handle*, const double*, std::size_t, const double*, std::size_t);
    int (*eval)(Handle*, double, double*);
    int (*eval_derivative)(Handle*, double, int, double*);
    int (*eval_derivative_many)(Handle*, const double*, std::size_t, int, double*);
    int (*integrate)(Handle*, double, double, double*);
};

// Asks for the size first, then fills a buffer of that size. The size counts the terminator, which
// pop_back removes, so an empty message has size 1; a size of 0 would make pop_back undefined. The
// '#' filler makes a message written short show up in a comparison.
inline std::string last_error() {
    const int size = pelumbra_last_error(nullptr, 0);
    std::string buffer(static_cast<std::size_t>(size), '#');
    pelumbra_last_error(buffer.data(), buffer.size());
    buffer.pop_back();
    return buffer;
}

// Comparing patterns tells 0.0 from -0.0 and lets a NaN equal an identical NaN; == would do the
// opposite in both cases.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A failure that leaves a stale message for the next success to clear.
template <class Handle>
void leave_an_error(const Family<Handle>& family) {
    double value = 0.0;
    // A fatal failure here returns from this helper only, and the calling check carries on.
    ASSERT_EQ(family.eval(nullptr, 0.0, &value), -1);
}

// Runs a table of bad calls against one unfitted and one fitted handle. Each must return -1 with
// its exact message, and the outputs are inspected once at the end.
template <class Handle>
void expect_failures(const Family<Handle>& family, const Vec& x, const Vec& y) {
    // The family's destroy is the deleter, so both handles are released even when an ASSERT
    // returns early.
    const std::unique_ptr<Handle, void (*)(Handle*)> unfitted(family.create(), family.destroy);
    const std::unique_ptr<Handle, void (*)(Handle*)> fitted(family.create(), family.destroy);
    ASSERT_EQ(family.fit(fitted.get(), x.data(), x.size(), y.data(), y.size()), 0);
    constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y) first.";
    // Sentinel that the outputs keep through the whole table. Nothing resets it between cases, so
    // a write by any one of them is still visible after the loop.
    const double untouched = -12345.0;
    double value = untouched;
    Vec qs{0.5, 1.5};
    Vec out{untouched, untouched};
    Handle* const none = nullptr;
    Handle* const bare = unfitted.get();
    Handle* const ready = fitted.get();
    // The call is stored, not made, while the table is built. The lambdas capture the locals above
    // by reference, so a case must not be kept beyond this function.
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* message;
    };
    // Rows with two faults fix the order of the checks. A null handle with order -1 and a null
    // output must report the handle, and order -3 on the unfitted handle must report the order, so
    // the fit is looked at last.
    const Case cases[] = {
        {"derivative, null handle", [&] { return family.eval_derivative(none, 0.5, 1, &value); },
         family.handle_is_null},
        {"derivative, null handle and out_value", [&] { return family.eval_derivative(none, 0.5, -1, nullptr); },
         family.handle_is_null},
        {"derivative, null out_value", [&] { return family.eval_derivative(ready, 0.5, 1, nullptr); },
         "out_value must be non-null"},
        {"derivative, negative order", [&] { return family.eval_derivative(ready, 0.5, -1, &value); },
         "order must be non-negative"},
        {"derivative, negative order before the fit", [&] { return family.eval_derivative(bare, 0.5, -3, &value); },
         "order must be non-negative"},
        {"derivative, unfitted", [&] { return family.eval_derivative(bare, 0.5, 1, &value); }, not_fitted},
        {"derivative, unfitted, order 0", [&] { return family.eval_derivative(bare, 0.5, 0, &value); }, not_fitted},
        {"many, null handle", [&] { return family.eval_derivative_many(none, qs.data(), 2, 1, out.data()); },
         family.handle_is_null},
        {"many, null x_ptr", [&] { return family.eval_derivative_many(ready, nullptr, 2, 1, out.data()); },
         "x_ptr and out_ptr must be non-null"},
        {"many, null out_ptr", [&] { return family.eval_derivative_many(ready, qs.data(), 2, 1, nullptr); },
         "x_ptr and out_ptr must be non-null"},
        {"many, null pointers and no points", [&] { return family.eval_derivative_many(ready, nullptr, 0, 1, nullptr); },
         "x_ptr and out_ptr must be non-null"},
        {"many, negative order", [&] { return family.eval_derivative_many(ready, qs.data(), 2, -1, out.data()); },
         "order must be non-negative"},
        {"many, negative order and no points",
         [&] { return family.eval_derivative_many(bare, qs.data(), 0, -1, out.data()); },
         "order must be non-negative"},
        {"many, unfitted", [&] { return family.eval_derivative_many(bare, qs.data(), 2, 2, out.data()); },
         not_fitted},
        {"integrate, null handle", [&] { return family.integrate(none, 0.0, 1.0, &value); },
         family.handle_is_null},
        {"integrate, null out_value", [&] { return family.integrate(ready, 0.0, 1.0, nullptr); },
         "out_value must be non-null"},
        {"integrate, unfitted", [&] { return family.integrate(bare, 0.0, 1.0, &value); }, not_fitted},
        {"integrate, unfitted, equal limits", [&] { return family.integrate(bare, 1.0, 1.0, &value); },
         not_fitted},
    };
    for (const Case& c : cases) {
        // The message is read straight after the call that set it, since another library call
        // could replace it. EXPECT lets the remaining rows run after one fails.
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(last_error(), c.message) << c.what;
    }
    EXPECT_EQ(value, untouched);
    EXPECT_EQ(out, (Vec{untouched, untouched}));

    // No points: success without looking at the fit, and the stale message is cleared.
    leave_an_error(family);
    // Together with the rows above this places the early exit for zero points: after the pointer
    // and order checks, which still fail with a length of 0, but before the check for a fit.
    EXPECT_EQ(family.eval_derivative_many(unfitted.get(), qs.data(), 0, 1, out.data()), 0);
    EXPECT_EQ(last_error(), "");
}

// Compares the calculus functions with eval, with each other and with swapped limits, bit for bit.
// The points in qs may include NaN and infinities.
template <class Handle>
void expect_results(const Family<Handle>& family, const Vec& x, const Vec& y, const Vec& qs) {
    const std::unique_ptr<Handle, void (*)(Handle*)> handle(family.create(), family.destroy);
    ASSERT_EQ(family.fit(handle.get(), x.data(), x.size(), y.data(), y.size()), 0);
    // The largest int must succeed like the small orders do, so an implementation can neither
    // reject a high order nor overflow on it.
    for (int order : {0, 1, 2, 3, 4, std::numeric_limits<int>::max()}) {
        Vec single;
        for (double q : qs) {
            double value = 0.0;
            // Without a planted message, the empty string expected below would prove nothing about
            // clearing.
            leave_an_error(family);
            ASSERT_EQ(family.eval_derivative(handle.get(), q, order, &value), 0);
            EXPECT_EQ(last_error(), "");
            if (order == 0) {
                double plain = 0.0;
                ASSERT_EQ(family.eval(handle.get(), q, &plain), 0);
                EXPECT_EQ(bits(value), bits(plain)) << q;
            }
            single.push_back(value);
        }
        Vec out(qs.size(), -1.0);
        leave_an_error(family);
        ASSERT_EQ(family.eval_derivative_many(handle.get(), qs.data(), qs.size(), order, out.data()), 0);
        EXPECT_EQ(last_error(), "");
        // A fresh copy for each order, because the call overwrites its inputs and qs is needed
        // again.
        Vec in_place = qs;
        ASSERT_EQ(family.eval_derivative_many(handle.get(), in_place.data(), in_place.size(), order,
                                              in_place.data()),
                  0);
        for (std::size_t j = 0; j < qs.size(); ++j) {
            EXPECT_EQ(bits(out[j]), bits(single[j])) << "order " << order << " q " << qs[j];
            EXPECT_EQ(bits(in_place[j]), bits(single[j])) << "order " << order << " q " << qs[j];
        }
    }
    // Takes every ordered pair, including a point with itself: three points give nine pairs.
    for (double a : qs) {
        for (double b : qs) {
            double forward = 0.0, backward = 0.0;
            leave_an_error(family);
            ASSERT_EQ(family.integrate(handle.get(), a, b, &forward), 0);
            EXPECT_EQ(last_error(), "");
            ASSERT_EQ(family.integrate(handle.get(), b, a, &backward), 0);
            // Only a NaN differs from itself. Its sign and payload are not compared, just that the
            // reversed integral is NaN too.
            if (forward != forward) {
                EXPECT_NE(backward, backward) << a << " " << b;  // a NaN limit, or inf - inf
            } else {
                // Equal limits must give +0.0. Negating a backward result of 0.0 would give -0.0,
                // whose bits differ, hence the separate case. For unequal limits the sign of a
                // zero must flip as well.
                EXPECT_EQ(bits(forward), bits(a == b ? 0.0 : -backward)) << a << " " << b;
            }
        }
    }
}

}  // namespace c_calculus_kit
