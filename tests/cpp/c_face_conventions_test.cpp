// The conventions every family of the flat C interface keeps, as a C caller sees them: the
// null handle named first, the order in which the checks of eval, eval_many, the derivatives
// and the integral win, the last error set by a failure and cleared by a success, nothing
// written on failure, a failed refit that keeps the model, batches equal to single calls bit
// for bit (in place too), order 0 as eval and the integral's antisymmetry. A family is one
// row: its calls, its fitted data, and where it departs from the common check order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pelumbra.h"
#include "test_kit.hpp"

namespace {

using test_kit::bits;
using test_kit::inf;
using test_kit::last_error;
using test_kit::leave_an_error;
using test_kit::nan;
using test_kit::size_max;
using test_kit::Vec;

// Ten family types run through one typed fixture, so each test body is written once and reaches
// the C calls, the fitted data and the expected messages through F. A test takes its handles from
// unfitted() or fitted(), makes calls, and then compares return codes, outputs and the last error.
// That error is state shared between calls: a success clears it, so a test reads it before the
// next successful call. Where a success is expected to clear it, leave_an_error() first plants a
// stale message, otherwise an empty one would prove nothing.
constexpr const char* xy_not_fitted = "Interpolator not fitted. Call fit(x, y) first.";

// Where a family's checks depart from the common order.
struct Departures {
    // One message covers both batch pointers, so the rows expect the same text whichever of the
    // two is null.
    const char* null_pointers = "x_ptr and out_ptr must be non-null";
    // The single-point derivative follows this flag too: its row with a null handle and a null
    // out_value also expects null_first.
    bool null_out_before_handle = false;  // eval and integrate name a null out_value first
    bool empty_batch_needs_fit = false;   // an empty batch on an unfitted handle fails
    // This also loosens eval_many, since the batch test applies it to every order up to 0. Orders
    // from 1 up must still match bit for bit.
    bool order_0_batch_rounds = false;    // order-0 batches may differ from eval in the last bits
    // The batch test uses this value itself as its last order, so a family that keeps the default
    // has to accept the largest int.
    int highest_order = std::numeric_limits<int>::max();
};

// The gaps are 1, 1.5, 0.5 and 1, so the spacing is uneven. The length must stay equal to that of
// values, because the fits pass both sizes.
const Vec knots = {0.0, 1.0, 2.5, 3.0, 4.0};
// Hermite passes these as slopes as well as y, and Chebyshev is fitted to them alone, taking their
// count as its size.
const Vec values = {1.0, -2.0, 0.5, 3.0, 1.0};
// Knots, the ends, beyond both, infinities and NaN, sorted then not.
const Vec unbounded_queries = {-inf, -1.0, 0.0, 0.5, 1.0, 2.5, 2.75, 4.0, 9.0, inf, 3.0, nan, 0.25};
// Every query lies within the [0, 4] given to the Chebyshev create, with no infinity or NaN. The
// 3.0 after 4.0 breaks the ascending order.
const Vec bounded_queries = {0.0, 0.5, 1.0, 2.5, 2.75, 4.0, 3.0, 0.25, 1.75};

// Handle is deduced from the fit function's own type, so pairing a fit with another family's
// handle does not compile.
template <class Handle>
int fit_xy(int (*fit)(Handle*, const double*, std::size_t, const double*, std::size_t),
           Handle* handle) {
    return fit(handle, knots.data(), knots.size(), values.data(), values.size());
}

// fam is pasted into the C names, while label must be a string literal, because it is joined to "
// handle is null" at compile time. The two can differ, as with least_squares and "least squares".
// The last line has no semicolon; the user of the macro supplies it.
#define FAMILY_CALLS(fam, label)                                                    \
    using Handle = pelumbra_##fam;                                                  \
    static constexpr const char* handle_is_null = label " handle is null";          \
    static constexpr auto read_last_error = &pelumbra_##fam##_last_error;           \
    static constexpr auto destroy = &pelumbra_##fam##_destroy;                      \
    static constexpr auto eval = &pelumbra_##fam##_eval;                            \
    static constexpr auto eval_many = &pelumbra_##fam##_eval_many;                  \
    static constexpr auto derivative = &pelumbra_##fam##_eval_derivative;           \
    static constexpr auto derivative_many = &pelumbra_##fam##_eval_derivative_many; \
    static constexpr auto integrate = &pelumbra_##fam##_integrate

// Here label is the name of the struct, and the text of the null-handle message comes from #fam,
// so cubic_spline gives "cubic_spline handle is null". It suits only families whose create takes
// no argument and whose fit takes just x and y. fit_null passes length 5 with its null pointers,
// so the call is not an empty fit.
#define XY_FAMILY(fam, label)                                                                      \
    struct label {                                                                                 \
        FAMILY_CALLS(fam, #fam);                                                                   \
        static constexpr const char* name = #fam;                                                  \
        static constexpr const char* not_fitted = xy_not_fitted;                                   \
        static constexpr Departures departures{};                                                  \
        static Handle* create() { return pelumbra_##fam##_create(); }                              \
        static int fit(Handle* h) { return fit_xy(&pelumbra_##fam##_fit, h); }                     \
        static int fit_null(Handle* h) { return pelumbra_##fam##_fit(h, nullptr, 5, nullptr, 5); } \
        static const Vec& queries() { return unbounded_queries; }                                  \
    }

XY_FAMILY(linear, Linear);
XY_FAMILY(quadratic, Quadratic);
XY_FAMILY(cubic_spline, CubicSpline);
XY_FAMILY(newton, Newton);
XY_FAMILY(lagrange, Lagrange);

struct Hermite {
    FAMILY_CALLS(hermite, "hermite");
    static constexpr const char* name = "hermite";
    static constexpr const char* not_fitted = "Interpolator not fitted. Call fit(x, y, dy) first.";
    static constexpr Departures departures{};
    static Handle* create() { return pelumbra_hermite_create(); }
    static int fit(Handle* h) {
        // The y values double as slopes: these tests compare results with each other, not with
        // known numbers, so the slopes only need the right length.
        return pelumbra_hermite_fit(h, knots.data(), knots.size(), values.data(), values.size(),
                                    values.data(), values.size());
    }
    static int fit_null(Handle* h) {
        return pelumbra_hermite_fit(h, nullptr, 5, nullptr, 5, nullptr, 5);
    }
    static const Vec& queries() { return unbounded_queries; }
};

struct LeastSquares {
    // The message has a space where the C names have an underscore, and create takes an argument,
    // so XY_FAMILY cannot build this row.
    FAMILY_CALLS(least_squares, "least squares");
    static constexpr const char* name = "least_squares";
    static constexpr const char* not_fitted = xy_not_fitted;
    static constexpr Departures departures{};
    static Handle* create() { return pelumbra_least_squares_create(2); }
    static int fit(Handle* h) { return fit_xy(&pelumbra_least_squares_fit, h); }
    static int fit_null(Handle* h) { return pelumbra_least_squares_fit(h, nullptr, 5, nullptr, 5); }
    static const Vec& queries() { return unbounded_queries; }
};

// The gaussian: the kernel with the most batch paths, and derivatives up to order 1000.
struct Rbf {
    FAMILY_CALLS(rbf, "rbf");
    static constexpr const char* name = "rbf";
    static constexpr const char* not_fitted = xy_not_fitted;
    // Only this field departs from the defaults; the order loop then ends at 1000 instead of the
    // largest int.
    static constexpr Departures departures{.highest_order = 1000};
    static Handle* create() { return pelumbra_rbf_create(0, 1.0); }
    static int fit(Handle* h) { return fit_xy(&pelumbra_rbf_fit, h); }
    static int fit_null(Handle* h) { return pelumbra_rbf_fit(h, nullptr, 5, nullptr, 5); }
    static const Vec& queries() { return unbounded_queries; }
};

// Bounded to [0, 4]; its pointer checks have one message, eval and integrate look at
// out_value before the handle, and even an empty batch needs a fit. Both evaluation
// methods, Clenshaw's recurrence and the direct sum.
template <bool Clenshaw>
struct Chebyshev {
    FAMILY_CALLS(chebyshev, "chebyshev");
    // Both instantiations call the same C functions, so the name has to tell them apart in the
    // test output.
    static constexpr const char* name = Clenshaw ? "chebyshev_clenshaw" : "chebyshev_direct";
    static constexpr const char* not_fitted = "Interpolator not fitted. Call fit(y) first.";
    static constexpr Departures departures{.null_pointers = "pointer must not be null",
                                           .null_out_before_handle = true,
                                           .empty_batch_needs_fit = true,
                                           .order_0_batch_rounds = true};
    // The size given here is 5, and both fit and fit_null pass 5 again, which leaves the null
    // pointer as the only thing wrong in fit_null.
    static Handle* create() { return pelumbra_chebyshev_create(values.size(), 0.0, 4.0, Clenshaw); }
    static int fit(Handle* h) { return pelumbra_chebyshev_fit(h, values.data(), values.size()); }
    static int fit_null(Handle* h) { return pelumbra_chebyshev_fit(h, nullptr, values.size()); }
    static const Vec& queries() { return bounded_queries; }
};

#undef XY_FAMILY
#undef FAMILY_CALLS

template <class F>
class CFaceConventions : public testing::Test {
protected:
    using Handle = typename F::Handle;
    using Owned = std::unique_ptr<Handle, void (*)(Handle*)>;

    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
    // create the test therefore goes on with a null handle.
    static Owned unfitted() {
        Owned handle(F::create(), F::destroy);
        EXPECT_NE(handle, nullptr) << last_error();
        return handle;
    }

    static Owned fitted() {
        Owned handle = unfitted();
        EXPECT_EQ(F::fit(handle.get()), 0) << last_error();
        return handle;
    }

    // Reads through the family's own reader; the free last_error() called without arguments is the
    // shared one.
    static std::string error() { return last_error(F::read_last_error); }
};

struct FamilyName {
    template <class F>
    static std::string GetName(int) {
        return F::name;
    }
};

using Families = testing::Types<Linear, Quadratic, CubicSpline, Newton, Lagrange, Hermite,
                                LeastSquares, Rbf, Chebyshev<true>, Chebyshev<false>>;
// Without the name generator gtest would label the suites by index instead of by family.
TYPED_TEST_SUITE(CFaceConventions, Families, FamilyName);

// Every failure in check order: when several checks apply, the listed message wins; the
// family's own reader and the shared one read the same slot; nothing is written.
TYPED_TEST(CFaceConventions, FailuresReportTheFirstFailedCheckAndWriteNothing) {
    using F = TypeParam;
    constexpr Departures d = F::departures;
    // Two handles separate the checks: a row on the unfitted one that expects another message
    // proves that its check comes before the fit check.
    const auto ready_owner = this->fitted();
    const auto bare_owner = this->unfitted();
    typename F::Handle* const none = nullptr;
    typename F::Handle* const bare = bare_owner.get();
    typename F::Handle* const ready = ready_owner.get();
    // The sentinel is exactly representable and compared exactly, so a write of any other number
    // shows.
    const double untouched = -12345.0;
    double value = untouched;
    const Vec qs{0.5, 1.5};
    Vec out{untouched, untouched};
    const char* const null_out = "out_value must be non-null";
    const char* const negative = "order must be non-negative";
    // The rows expecting this pass arrays of two elements with a huge length, so the length has to
    // be refused before the data is walked. 2^60 doubles are 2^63 bytes: that still fits an
    // unsigned 64-bit size, but is one more than the largest signed one, so a test for a wrapped
    // product alone would let it through.
    const char* const too_long = "len is too large for an array of doubles";
    // Used where handle and out_value are both null: Chebyshev must name out_value, while linear
    // must answer "linear handle is null".
    const char* const null_first = d.null_out_before_handle ? null_out : F::handle_is_null;
    // The call is stored, not made, so each row runs inside the loop and its message is read
    // before the next row replaces it.
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* message;
    };
    // Taken together the rows fix the common order: handle, pointers, derivative order, fit. For
    // instance, order -1 with a null out_value names the pointer, and order -3 on the unfitted
    // handle names the order. Pointers are checked even when the length is 0. The lambdas capture
    // by reference, so value, qs and out must outlive the table.
    const Case cases[] = {
        {"eval, null handle", [&] { return F::eval(none, 0.5, &value); }, F::handle_is_null},
        {"eval, null handle and out_value", [&] { return F::eval(none, 0.5, nullptr); },
         null_first},
        {"eval, null out_value before the fit", [&] { return F::eval(bare, 0.5, nullptr); },
         null_out},
        {"eval, null out_value", [&] { return F::eval(ready, 0.5, nullptr); }, null_out},
        {"eval, unfitted", [&] { return F::eval(bare, 0.5, &value); }, F::not_fitted},
        {"many, null handle", [&] { return F::eval_many(none, qs.data(), 2, out.data()); },
         F::handle_is_null},
        {"many, null handle and pointers", [&] { return F::eval_many(none, nullptr, 2, nullptr); },
         F::handle_is_null},
        {"many, null handle and no points",
         [&] { return F::eval_many(none, qs.data(), 0, out.data()); }, F::handle_is_null},
        {"many, null x_ptr and no points before the fit",
         [&] { return F::eval_many(bare, nullptr, 0, out.data()); }, d.null_pointers},
        {"many, null x_ptr", [&] { return F::eval_many(ready, nullptr, 2, out.data()); },
         d.null_pointers},
        {"many, null out_ptr", [&] { return F::eval_many(ready, qs.data(), 2, nullptr); },
         d.null_pointers},
        {"many, null out_ptr and no points",
         [&] { return F::eval_many(bare, qs.data(), 0, nullptr); }, d.null_pointers},
        {"many, unfitted", [&] { return F::eval_many(bare, qs.data(), 1, out.data()); },
         F::not_fitted},
        {"many, more doubles than memory",
         [&] { return F::eval_many(ready, qs.data(), size_max, out.data()); }, too_long},
        {"many, 2^60 doubles",
         [&] { return F::eval_many(ready, qs.data(), std::size_t{1} << 60, out.data()); },
         too_long},
        {"derivative, null handle", [&] { return F::derivative(none, 0.5, 1, &value); },
         F::handle_is_null},
        {"derivative, null handle and out_value, negative order",
         [&] { return F::derivative(none, 0.5, -1, nullptr); }, null_first},
        {"derivative, null out_value before the order",
         [&] { return F::derivative(bare, 0.5, -1, nullptr); }, null_out},
        {"derivative, null out_value", [&] { return F::derivative(ready, 0.5, 1, nullptr); },
         null_out},
        {"derivative, null out_value and negative order",
         [&] { return F::derivative(ready, 0.5, -1, nullptr); }, null_out},
        {"derivative, negative order", [&] { return F::derivative(ready, 0.5, -1, &value); },
         negative},
        {"derivative, negative order before the fit",
         [&] { return F::derivative(bare, 0.5, -3, &value); }, negative},
        {"derivative, unfitted", [&] { return F::derivative(bare, 0.5, 1, &value); },
         F::not_fitted},
        {"derivative, unfitted, order 0", [&] { return F::derivative(bare, 0.5, 0, &value); },
         F::not_fitted},
        {"derivative many, null handle",
         [&] { return F::derivative_many(none, qs.data(), 2, 1, out.data()); }, F::handle_is_null},
        {"derivative many, null handle, pointers and order",
         [&] { return F::derivative_many(none, nullptr, 2, -1, nullptr); }, F::handle_is_null},
        {"derivative many, null x_ptr",
         [&] { return F::derivative_many(ready, nullptr, 2, 1, out.data()); }, d.null_pointers},
        {"derivative many, null out_ptr before the order",
         [&] { return F::derivative_many(ready, qs.data(), 2, -1, nullptr); }, d.null_pointers},
        {"derivative many, null pointers and no points",
         [&] { return F::derivative_many(ready, nullptr, 0, 1, nullptr); }, d.null_pointers},
        {"derivative many, negative order",
         [&] { return F::derivative_many(ready, qs.data(), 2, -2, out.data()); }, negative},
        {"derivative many, unfitted",
         [&] { return F::derivative_many(bare, qs.data(), 2, 2, out.data()); }, F::not_fitted},
        {"derivative many, more doubles than memory",
         [&] { return F::derivative_many(ready, qs.data(), size_max, 1, out.data()); }, too_long},
        {"integrate, null handle", [&] { return F::integrate(none, 0.0, 1.0, &value); },
         F::handle_is_null},
        {"integrate, null handle and out_value",
         [&] { return F::integrate(none, 0.0, 1.0, nullptr); }, null_first},
        {"integrate, null out_value", [&] { return F::integrate(ready, 0.0, 1.0, nullptr); },
         null_out},
        {"integrate, unfitted", [&] { return F::integrate(bare, 0.0, 1.0, &value); },
         F::not_fitted},
        {"integrate, unfitted, equal limits", [&] { return F::integrate(bare, 1.0, 1.0, &value); },
         F::not_fitted},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(this->error(), c.message) << c.what;
        // Expecting the same text again also shows that reading the message does not clear it.
        EXPECT_EQ(last_error(), c.message) << c.what;
    }
    // One check after the loop covers all the rows, because they share value and out.
    EXPECT_EQ(value, untouched);
    EXPECT_EQ(out, (Vec{untouched, untouched}));
}

// A negative order wins over an empty batch; an empty batch otherwise needs no fit (except
// where the family says it does), writes nothing, and a success clears the stale message.
TYPED_TEST(CFaceConventions, EmptyBatches) {
    using F = TypeParam;
    const auto bare = this->unfitted();
    const double untouched = -12345.0;
    const Vec qs{0.5};
    Vec out{untouched};
    // The handle is unfitted as well, so this holds the order check ahead of the fit check even in
    // the family that needs a fit for an empty batch.
    EXPECT_EQ(F::derivative_many(bare.get(), qs.data(), 0, -1, out.data()), -1);
    EXPECT_EQ(this->error(), "order must be non-negative");
    // Fitted only now, because its successful create and fit would have cleared the message
    // checked just above.
    const auto ready = this->fitted();
    for (auto* handle : {bare.get(), ready.get()}) {
        // True only for an unfitted Chebyshev handle; the same family's fitted handle must accept
        // the empty batch.
        const bool fails = F::departures.empty_batch_needs_fit && handle == bare.get();
        leave_an_error();
        EXPECT_EQ(F::eval_many(handle, qs.data(), 0, out.data()), fails ? -1 : 0);
        EXPECT_EQ(this->error(), fails ? F::not_fitted : "");
        leave_an_error();
        EXPECT_EQ(F::derivative_many(handle, qs.data(), 0, 1, out.data()), fails ? -1 : 0);
        EXPECT_EQ(this->error(), fails ? F::not_fitted : "");
    }
    EXPECT_EQ(out[0], untouched);
}

// A successful create and fit clear the stale message; a refit that fails keeps the model
// bit for bit; destroy takes null and the handles of either state and leaves the message.
TYPED_TEST(CFaceConventions, LifecycleKeepsTheModelAndTheLastError) {
    using F = TypeParam;
    // Built before the stale message is planted, since its own create and fit would clear it.
    const auto reference = this->fitted();
    leave_an_error();
    auto handle = this->unfitted();
    EXPECT_EQ(this->error(), "");
    // The create has already cleared the message, so it is planted again; an empty one afterwards
    // must come from the fit.
    leave_an_error();
    ASSERT_EQ(F::fit(handle.get()), 0);
    EXPECT_EQ(this->error(), "");
    EXPECT_EQ(F::fit_null(handle.get()), -1);
    // Only non-emptiness is asked, as the families word this failure differently.
    EXPECT_NE(this->error(), "");
    EXPECT_EQ(F::fit_null(nullptr), -1);
    EXPECT_EQ(this->error(), F::handle_is_null);
    for (double q : F::queries()) {
        double kept = 0.0, want = 0.0;
        ASSERT_EQ(F::eval(handle.get(), q, &kept), 0);
        ASSERT_EQ(F::eval(reference.get(), q, &want), 0);
        // Comparing bits lets the NaN query match itself, which == would not, and tells -0.0 from
        // 0.0.
        EXPECT_EQ(bits(kept), bits(want)) << q;
    }
    auto bare = this->unfitted();
    leave_an_error();
    const std::string stale = last_error();
    // Called directly because unique_ptr skips its deleter for a null pointer, so that case would
    // not be reached through Owned.
    F::destroy(nullptr);
    // release() gives up ownership, otherwise the handle would be destroyed a second time at the
    // end of the test.
    F::destroy(bare.release());
    F::destroy(handle.release());
    EXPECT_EQ(this->error(), stale);
}

// eval_many and the derivative batches give the bits of single calls, into a separate output
// and in place, for every order up to the largest; order 0 is eval; every success clears the
// last error; the integral is antisymmetric in its limits and zero over an empty interval.
TYPED_TEST(CFaceConventions, BatchesEqualSingleCallsAndIntegralsAreAntisymmetric) {
    using F = TypeParam;
    const auto owner = this->fitted();
    auto* const handle = owner.get();
    const Vec& qs = F::queries();
    // The rounding branch scales with the value but keeps an absolute floor: for want = 3 it
    // allows 4e-13, for want = 0 it allows 1e-13.
    const auto same = [](double got, double want, bool rounds) {
        if (rounds) {
            EXPECT_NEAR(got, want, 1e-13 * (1.0 + std::abs(want)));
        } else {
            EXPECT_EQ(bits(got), bits(want));
        }
    };
    // -1 is a marker for eval and eval_many and is not passed to the derivative calls.
    for (int order : {-1, 0, 1, 2, 3, 4, F::departures.highest_order}) {
        const bool plain = order < 0;  // eval and eval_many
        const bool rounds = F::departures.order_0_batch_rounds && order <= 0;
        Vec single;
        for (double q : qs) {
            double value = 0.0;
            leave_an_error();
            ASSERT_EQ(plain ? F::eval(handle, q, &value) : F::derivative(handle, q, order, &value),
                      0)
                << "order " << order << " q " << q << ": " << this->error();
            EXPECT_EQ(this->error(), "");
            // This comparison stays exact for Chebyshev too: its rounding allowance concerns
            // batches, not single calls.
            if (order == 0) {
                double direct = 0.0;
                ASSERT_EQ(F::eval(handle, q, &direct), 0);
                EXPECT_EQ(bits(value), bits(direct)) << q;
            }
            single.push_back(value);
        }
        const auto batch = [&](const double* in, double* out) {
            return plain ? F::eval_many(handle, in, qs.size(), out)
                         : F::derivative_many(handle, in, qs.size(), order, out);
        };
        Vec out(qs.size(), -1.0);
        leave_an_error();
        ASSERT_EQ(batch(qs.data(), out.data()), 0);
        EXPECT_EQ(this->error(), "");
        // A copy is needed because qs refers to data shared by all the tests. With input and
        // output at one address, a batch that read a query after overwriting it would differ from
        // out.
        Vec in_place = qs;
        ASSERT_EQ(batch(in_place.data(), in_place.data()), 0);
        for (std::size_t j = 0; j < qs.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "order " << order << " q " << qs[j]);
            same(out[j], single[j], rounds);
            // Exact even where rounds is set, since both results come from the same batch call and
            // differ only in where they are written.
            EXPECT_EQ(bits(in_place[j]), bits(out[j]));
        }
    }
    // All ordered pairs are tried, each query with itself included: 13 queries make 169 pairs, 9
    // make 81.
    for (double a : qs) {
        for (double b : qs) {
            double forward = 0.0, backward = 0.0;
            leave_an_error();
            ASSERT_EQ(F::integrate(handle, a, b, &forward), 0) << a << " " << b;
            EXPECT_EQ(this->error(), "");
            ASSERT_EQ(F::integrate(handle, b, a, &backward), 0);
            if (forward != forward) {
                EXPECT_NE(backward, backward) << a << " " << b;  // a NaN limit, or inf - inf
            } else {
                // Equal limits need their own case: both integrals are +0.0 there, and negating
                // backward would give -0.0, whose bits differ.
                EXPECT_EQ(bits(forward), bits(a == b ? 0.0 : -backward)) << a << " " << b;
            }
        }
    }
}

}  // namespace
