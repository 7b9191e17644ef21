// Number formatting for every message and representation the library produces.
#pragma once

#include <cstddef>
#include <string>

namespace pelumbra::core {

// "{}" of a count: plain unsigned decimal.
std::string format_count(std::size_t value);

// "{}" of a double: the shortest decimal that reads back as the same double, never in
// exponent notation, no fractional part for integral values; "-0", "NaN", "inf", "-inf".
std::string format_double(double value);

// "{:.N}" of a double: fixed notation with exactly `decimals` digits after the point,
// correctly rounded from the exact binary value (ties to even); "NaN", "inf", "-inf".
std::string format_fixed(double value, int decimals);

}  // namespace pelumbra::core
