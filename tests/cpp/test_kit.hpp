// Helpers every C++ test file shares: bit comparison, the fitted-core shorthands of the core
// tests, and the C face's last-error reading and case naming.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pelumbra.h"

namespace test_kit {

using Vec = std::vector<double>;
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Bitwise, so that NaN equals NaN and -0 differs from 0. A long run of mismatches reports
// its first few only.
inline void expect_same_bits(std::span<const double> got, std::span<const double> want,
                             const std::string& context = {}) {
    ASSERT_EQ(got.size(), want.size()) << context;
    std::size_t reported = 0;
    for (std::size_t i = 0; i < got.size() && reported < 5; ++i) {
        if (bits(got[i]) != bits(want[i])) {
            ADD_FAILURE() << context << " at " << i << ": " << got[i] << " vs " << want[i];
            ++reported;
        }
    }
}

// Vectors too, so that the expected side can be a braced list.
inline void expect_same_bits(const Vec& got, const Vec& want, const std::string& context = {}) {
    expect_same_bits(std::span<const double>(got), std::span<const double>(want), context);
}

// ---- cores ---------------------------------------------------------------------------------

// The core after a fit that must succeed; the data goes in as the core's fit takes it.
template <class Core, class... Data>
Core fitted_core(Core core, Data&&... data) {
    const auto status = core.fit(std::forward<Data>(data)...);
    EXPECT_TRUE(status) << status.error();
    return core;
}

// evaluate_single at each query, in order.
template <class Core>
Vec evaluate_each(const Core& core, const Vec& qs) {
    Vec out;
    for (double q : qs) {
        out.push_back(core.evaluate_single(q).value());
    }
    return out;
}

// fill_many into an output that starts as a marker, so unwritten slots show.
template <class Core>
Vec fill(const Core& core, const Vec& qs) {
    Vec out(qs.size(), -12345.0);
    const auto status = core.fill_many(qs, out);
    EXPECT_TRUE(status) << status.error();
    return out;
}

// ---- the C face ----------------------------------------------------------------------------

using LastErrorReader = int (*)(char*, std::size_t);

// The calling thread's last error through one of its readers, read the way the header tells
// a C caller to: ask for the size, then read into a buffer of exactly that size, which must
// come back terminated.
inline std::string last_error(LastErrorReader read = &pelumbra_last_error) {
    const int size = read(nullptr, 0);
    if (size < 1) {
        ADD_FAILURE() << "a size without room for the terminator: " << size;
        return {};
    }
    std::string buffer(static_cast<std::size_t>(size), '#');
    EXPECT_EQ(read(buffer.data(), buffer.size()), size);
    EXPECT_EQ(buffer.back(), '\0');
    buffer.pop_back();
    return buffer;
}

// A failure whose message the next success must clear.
inline void leave_an_error() {
    double value = 0.0;
    ASSERT_EQ(pelumbra_linear_eval(nullptr, 0.0, &value), -1);
    ASSERT_NE(last_error(), "");
}

// Parameterised cases name themselves by their `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

enum class HandleState { null, unfitted, fitted };

// A fit that must fail: the arrays and counts a caller passes, and the message of the check
// that must win. dy is for the families whose fit takes slopes.
struct FitCase {
    const char* name;
    bool null_handle;
    const double* x;
    std::size_t x_len;
    const double* y;
    std::size_t y_len;
    const char* message;
    const double* dy = nullptr;
    std::size_t dy_len = 0;
};

inline void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

// What a family's failed fits are checked against: its calls, and a model with values it
// must keep.
template <class Handle>
struct FitFamily {
    Handle* (*create)();
    void (*destroy)(Handle*);
    int (*fit)(Handle*, const FitCase&);
    int (*eval)(Handle*, double, double*);
    int (*fit_model)(Handle*);
    std::vector<std::pair<double, double>> model_values;  // (x, value) of the model
    const char* not_fitted;
};

// A failed fit reports its first failed check; an unfitted handle stays unfitted (and an
// eval writes nothing), a fitted one keeps its model.
template <class Handle>
void expect_failed_fit(const FitFamily<Handle>& family, const FitCase& c) {
    if (c.null_handle) {
        EXPECT_EQ(family.fit(nullptr, c), -1);
        EXPECT_EQ(last_error(), c.message);
        return;
    }
    const std::unique_ptr<Handle, void (*)(Handle*)> unfitted(family.create(), family.destroy);
    EXPECT_EQ(family.fit(unfitted.get(), c), -1);
    EXPECT_EQ(last_error(), c.message);
    double value = -1.0;
    EXPECT_EQ(family.eval(unfitted.get(), 0.5, &value), -1);
    EXPECT_EQ(last_error(), family.not_fitted);
    EXPECT_EQ(value, -1.0);

    const std::unique_ptr<Handle, void (*)(Handle*)> fitted(family.create(), family.destroy);
    ASSERT_EQ(family.fit_model(fitted.get()), 0) << last_error();
    EXPECT_EQ(family.fit(fitted.get(), c), -1);
    EXPECT_EQ(last_error(), c.message);
    for (const auto& [x, want] : family.model_values) {
        value = -1.0;
        EXPECT_EQ(family.eval(fitted.get(), x, &value), 0) << last_error();
        EXPECT_EQ(value, want) << x;
    }
}

// A model of exp(x / s) on nodes spread by s (Newton, Hermite): values, s * first derivative,
// s^3 * third derivative (where s^3 is a double) and the integral over [-s/2, s/2] keep the
// digits of the unscaled model, and batches of the given orders give single evaluation's bits.
template <class Core>
void expect_exp_at_scale(const Core& core, double s,
                         std::initializer_list<std::size_t> batch_orders) {
    Vec qs;
    for (int i = -9; i <= 9; ++i) {
        qs.push_back(s * 0.1 * i);
    }
    const bool third = std::fabs(std::log10(s)) < 100.0;
    for (const double q : qs) {
        const double e = std::exp(q / s);
        EXPECT_NEAR(core.evaluate_single(q).value() / e, 1.0, 1e-13) << q;
        EXPECT_NEAR(s * core.derivative_single(q, 1).value() / e, 1.0, 1e-11) << q;
        if (third) {
            EXPECT_NEAR(s * s * s * core.derivative_single(q, 3).value() / e, 1.0, 1e-9) << q;
        }
    }
    const double area = std::exp(0.5) - std::exp(-0.5);
    EXPECT_NEAR(core.integrate(-s / 2, s / 2).value() / s / area, 1.0, 1e-13);
    for (const std::size_t order : batch_orders) {
        Vec out(qs.size());
        ASSERT_TRUE(order == 0 ? core.fill_many(qs, out)
                               : core.fill_derivative_many(qs, order, out));
        Vec singles(qs.size());
        for (std::size_t i = 0; i < qs.size(); ++i) {
            singles[i] = core.derivative_single(qs[i], order).value();
        }
        expect_same_bits(out, singles);
    }
}

}  // namespace test_kit
