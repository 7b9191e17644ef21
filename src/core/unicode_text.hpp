// Unicode text rules the faces share: Python's str.strip() white space and str.lower(),
// over UTF-8 (bytes that start no valid sequence are kept as they are).
#pragma once

#include <string>
#include <string_view>

namespace pelumbra::core {

// The text without leading and trailing White_Space characters.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// Full lower-casing: the simple mappings, U+0130 to "i" + U+0307, and the final sigma.
std::string unicode_lower(std::string_view text);

}  // namespace pelumbra::core
