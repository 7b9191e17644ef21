#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace pelumbra::core {

namespace {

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
    // The shortest round-trip digits come from the scientific form: the fixed form of
    // to_chars would print a large double's exact binary value (1e23 as
    // 99999999999999991611392), not the shortest digits. They are then laid out without an
    // exponent, padded with zeros on the side the exponent points to.
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view scientific(buf, static_cast<std::size_t>(result.ptr - buf));
    const std::size_t e_at = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e_at);
    int exponent = 0;
    std::from_chars(scientific.data() + e_at + 1 + (scientific[e_at + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);

    std::string text;
    if (mantissa.front() == '-') {
        text.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    // value = 0.d1 d2 ... dk * 10^point
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else if (point >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
    } else {
        text.append(digits, 0, static_cast<std::size_t>(point));
        text.push_back('.');
        text.append(digits, static_cast<std::size_t>(point));
    }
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
