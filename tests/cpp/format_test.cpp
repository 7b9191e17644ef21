/*
 * Checks the exact text that the number formatters produce, mostly through tables of a value and
 * its expected string that a parameterised test walks one row at a time. Shortest formatting is
 * held to two promises, that no exponent appears and that finite output reads back as the same
 * double. Fixed formatting is held to rounding the stored binary value rather than the decimal
 * literal in the source. The cases share no state, so a new one needs just another row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/format.hpp"

namespace pelumbra::core {
namespace {

struct DoubleCase {
    double value;
    const char* text;
};

class ShortestFormat : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(ShortestFormat, PrintsShortestRoundTripInFixedNotation) {
    EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

// NaN prints without a sign even when negated, whereas infinity and zero keep theirs. The -0.0 row
// needs the text comparison, since -0.0 == 0.0 would hide a lost sign.
INSTANTIATE_TEST_SUITE_P(
    Values, ShortestFormat,
    ::testing::Values(DoubleCase{1.0, "1"}, DoubleCase{2.5, "2.5"}, DoubleCase{2.0, "2"},
                      DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"}, DoubleCase{0.1, "0.1"},
                      DoubleCase{-1.5, "-1.5"}, DoubleCase{1e21, "1000000000000000000000"},
                      DoubleCase{1e-7, "0.0000001"}, DoubleCase{1.0 / 3.0, "0.3333333333333333"},
                      DoubleCase{123456789.125, "123456789.125"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      DoubleCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"}));

// Python's repr of the same double (its shortest round-trip digits) laid out without an
// exponent; the long ones as their digits and a run of zeros.
struct LaidOutCase {
    // The expected text is an owning string because most long rows are assembled at run time from
    // digits and a run of zeros.
    double value;
    std::string text;
};

std::string zeros(std::size_t n) { return std::string(n, '0'); }

class ShortestLayout : public ::testing::TestWithParam<LaidOutCase> {};

// The second check compares by value, so a NaN row cannot go in this table: NaN is unequal to
// itself and would fail even when printed correctly.
TEST_P(ShortestLayout, PadsShortestDigitsWithZeros) {
    const std::string text = format_double(GetParam().value);
    EXPECT_EQ(text, GetParam().text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), GetParam().value) << text;
}

// Zeros fill the places after the shortest digits, not the exact integer: 2^60 is
// 1152921504606846976, but the 16 digits 1152921504606847 already identify it, so three zeros
// follow. Likewise the largest double has 17 digits and 292 zeros, 309 places in all.
INSTANTIATE_TEST_SUITE_P(
    Values, ShortestLayout,
    ::testing::Values(
        LaidOutCase{1e23, "1" + zeros(23)}, LaidOutCase{-1e23, "-1" + zeros(23)},
        LaidOutCase{1e22, "1" + zeros(22)}, LaidOutCase{1e308, "1" + zeros(308)},
        LaidOutCase{1.5e300, "15" + zeros(299)},
        LaidOutCase{std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
        LaidOutCase{-std::numeric_limits<double>::max(), "-17976931348623157" + zeros(292)},
        LaidOutCase{123456789012345680000.0, "123456789012345680000"},
        LaidOutCase{1152921504606846976.0, "1152921504606847000"},  // 2^60
        LaidOutCase{9007199254740992.0, "9007199254740992"},        // 2^53
        LaidOutCase{18014398509481988.0, "18014398509481988"},
        LaidOutCase{1e16, "10000000000000000"},
        LaidOutCase{std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
        LaidOutCase{std::numeric_limits<double>::min(), "0." + zeros(307) + "22250738585072014"},
        LaidOutCase{-123.456e-300, "-0." + zeros(297) + "123456"},
        LaidOutCase{1e-300, "0." + zeros(299) + "1"}, LaidOutCase{1e-7, "0.0000001"},
        LaidOutCase{4.35e-5, "0.0000435"}, LaidOutCase{3e-10, "0.0000000003"},
        LaidOutCase{0.1, "0.1"}, LaidOutCase{-2.5, "-2.5"}, LaidOutCase{1234.5678, "1234.5678"}));

// The last literal, 2^53 + 1, is not a double and becomes 9007199254740992 before the call, so the
// round trip is against that value.
TEST(ShortestFormat, ExtremesReadBackExactly) {
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<double>::min(), -123.456e-300, 9007199254740993.0}) {
        const std::string text = format_double(v);
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        // strtod, unlike stod, reads subnormals without reporting a range error.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

struct FixedCase {
    double value;
    int decimals;
    const char* text;
};

class FixedFormat : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedFormat, RoundsExactBinaryValueTiesToEven) {
    EXPECT_EQ(format_fixed(GetParam().value, GetParam().decimals), GetParam().text);
}

// 0.125 and 0.375 are exact in binary and so are true ties at two decimals: the even last digit
// wins, giving 0.12 and 0.38. Zero decimals also drops the point, and -0.001 keeps its sign after
// rounding to zero.
INSTANTIATE_TEST_SUITE_P(
    Values, FixedFormat,
    ::testing::Values(FixedCase{0.125, 2, "0.12"}, FixedCase{0.375, 2, "0.38"},
                      FixedCase{1.005, 2, "1.00"},  // the double lies just below 1.005
                      FixedCase{2.0, 2, "2.00"}, FixedCase{-0.0, 2, "-0.00"},
                      FixedCase{-0.001, 2, "-0.00"}, FixedCase{2.5, 0, "2"}, FixedCase{3.5, 0, "4"},
                      FixedCase{1e21, 2, "1000000000000000000000.00"},
                      FixedCase{std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
                      FixedCase{std::numeric_limits<double>::infinity(), 2, "inf"},
                      FixedCase{-std::numeric_limits<double>::infinity(), 2, "-inf"}));

// The last value is 2^64 - 1. A detour through double would round it up to 2^64, and a signed
// conversion would print a negative number.
TEST(CountFormat, PlainDecimal) {
    EXPECT_EQ(format_count(0), "0");
    EXPECT_EQ(format_count(3), "3");
    EXPECT_EQ(format_count(18446744073709551615ULL), "18446744073709551615");
}

}  // namespace
}  // namespace pelumbra::core
