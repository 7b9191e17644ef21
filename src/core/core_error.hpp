// The cores' error value and the only currency between cores and faces: message text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace pelumbra::core {

// The three hints of NotFitted; each names the fit call of its method.
inline constexpr std::string_view hint_fit_x_y = "Call fit(x, y) first.";
inline constexpr std::string_view hint_fit_x_y_dy = "Call fit(x, y, dy) first.";
inline constexpr std::string_view hint_fit_y = "Call fit(y) first.";

// Message texts that more than one place raises: a core in fit and restore, or a face that
// checks before it copies anything. Each is written here once.
inline constexpr std::string_view message_x_nan = "x values must not contain NaN";
inline constexpr std::string_view message_x_not_increasing = "x values must be strictly increasing";
inline constexpr std::string_view message_quadratic_too_few_points =
    "Quadratic interpolation requires at least 3 data points";
inline constexpr std::string_view message_cubic_spline_too_few_points =
    "Cubic spline interpolation requires at least 2 data points";
inline constexpr std::string_view message_epsilon_not_positive = "epsilon must be positive";
inline constexpr std::string_view message_unknown_kernel_id = "Unknown kernel id";

struct NotFitted {
    std::string_view hint;
};
struct LengthMismatch {
    std::size_t first_len;
    std::size_t second_len;
    std::string_view first_name;
    std::string_view second_name;
};
struct EmptyInput {
    std::string_view name;
};
struct NotDistinct {
    std::string_view name;
};
struct Message {
    std::string text;
};

using CoreError = std::variant<NotFitted, LengthMismatch, EmptyInput, NotDistinct, Message>;

// The public text of an error, byte for byte.
std::string message_text(const CoreError& error);

// Every fallible core operation yields its value or the failure's message text.
// Allocation failure is the one thing not reported this way: std::bad_alloc (or
// std::length_error for an impossible size) leaves the core untouched and is turned into
// a failure by the face, which owns the boundary.
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(const CoreError& error) {
    return std::unexpected(message_text(error));
}
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}
// For the named texts above (a literal still takes the std::string overload).
inline std::unexpected<std::string> fail_with(std::string_view text) {
    return std::unexpected(std::string(text));
}

}  // namespace pelumbra::core
