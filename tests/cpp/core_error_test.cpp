/*
 * Pins the wording of the core error messages: a table pairs error values with their full text for
 * message_text(), and a separate test checks that fail() and check_fill_lengths() deliver such
 * text through a Status.
 */
#include <gtest/gtest.h>

#include "core/core_error.hpp"
#include "core/core_trait.hpp"

namespace pelumbra::core {
namespace {

struct ErrorCase {
    CoreError error;
    const char* text;
};

class CoreErrorText : public ::testing::TestWithParam<ErrorCase> {};

// Characters are compared only as long as message_text() returns a string type; EXPECT_EQ on two
// bare const char* would compare addresses.
TEST_P(CoreErrorText, IsByteExact) { EXPECT_EQ(message_text(GetParam().error), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Variants, CoreErrorText,
    ::testing::Values(
        ErrorCase{NotFitted{hint_fit_x_y}, "Interpolator not fitted. Call fit(x, y) first."},
        ErrorCase{NotFitted{hint_fit_x_y_dy}, "Interpolator not fitted. Call fit(x, y, dy) first."},
        ErrorCase{NotFitted{hint_fit_y}, "Interpolator not fitted. Call fit(y) first."},
        ErrorCase{LengthMismatch{3, 2, "x", "y"}, "x and y must have the same length (3 vs 2)"},
        ErrorCase{LengthMismatch{3, 2, "input", "output"},
                  "input and output must have the same length (3 vs 2)"},
        ErrorCase{EmptyInput{"x and y"}, "x and y cannot be empty"},
        ErrorCase{EmptyInput{"x, y, and dy"}, "x, y, and dy cannot be empty"},
        ErrorCase{NotDistinct{"x values"}, "x values must be distinct"},
        ErrorCase{Message{"epsilon must be positive"}, "epsilon must be positive"}));

TEST(CoreErrorText, FailCarriesTheText) {
    const Status status = fail(NotDistinct{"x values"});
    // The assertion ends the test here on success, because error() is meaningful only on a failed
    // Status.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "x values must be distinct");
    EXPECT_TRUE(check_fill_lengths(4, 4));
    EXPECT_EQ(check_fill_lengths(3, 2).error(),
              "input and output must have the same length (3 vs 2)");
}

}  // namespace
}  // namespace pelumbra::core
