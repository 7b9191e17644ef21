/*
 * Turns an error value into its public text by visiting the variant: each alternative gets its own
 * compile-time branch, and the text is built in one local string that all of them return.
 */
#include "core/core_error.hpp"

#include <type_traits>

#include "core/format.hpp"

namespace pelumbra::core {

std::string message_text(const CoreError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            std::string text;
            if constexpr (std::is_same_v<E, NotFitted>) {
                text = "Interpolator not fitted. ";
                text += e.hint;
            } else if constexpr (std::is_same_v<E, LengthMismatch>) {
                text.append(e.first_name).append(" and ").append(e.second_name);
                text += " must have the same length (";
                text += format_count(e.first_len);
                text += " vs ";
                text += format_count(e.second_len);
                text += ")";
            } else if constexpr (std::is_same_v<E, EmptyInput>) {
                text.append(e.name).append(" cannot be empty");
            } else if constexpr (std::is_same_v<E, NotDistinct>) {
                text.append(e.name).append(" must be distinct");
            } else {
                // Message is the alternative left for this branch, and its text passes through
                // unchanged. A new alternative without a text member fails to compile here until
                // it gets its own branch.
                text = e.text;
            }
            return text;
        },
        error);
}

}  // namespace pelumbra::core
