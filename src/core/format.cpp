#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace pelumbra::core {

namespace {

// The longest fixed-notation text of a finite double: the 309 integral digits of
// DBL_MAX, or "0." and 1074 fractional digits for the smallest subnormal, plus sign.
constexpr std::size_t max_shortest_fixed_len = 1100;

// Text of the values that have no digits; empty for finite values.
const char* special_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    return nullptr;
}

}  // namespace

std::string format_count(std::size_t value) {
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

std::string format_double(double value) {
    if (const char* special = special_text(value)) {
        return special;
    }
    // to_chars with a format and no precision gives the shortest round-trip digits,
    // laid out in fixed notation as asked.
    std::string text(max_shortest_fixed_len, '\0');
    const auto result =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    text.resize(static_cast<std::size_t>(result.ptr - text.data()));
    return text;
}

std::string format_fixed(double value, int decimals) {
    if (const char* special = special_text(value)) {
        return special;
    }
    if (decimals < 0) {
        decimals = 0;
    }
    // With a precision, to_chars rounds the exact binary value, ties to even.
    std::string text(320 + static_cast<std::size_t>(decimals), '\0');
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::fixed, decimals);
    text.resize(static_cast<std::size_t>(result.ptr - text.data()));
    return text;
}

}  // namespace pelumbra::core
