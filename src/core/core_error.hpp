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

}  // namespace pelumbra::core
