// Unicode white-space trimming and full lower-casing, as Python's str.strip() and
// str.lower() do them, for callers that must read a name the way a Python user typed it.
#include "core/unicode_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelumbra::core {

namespace {

struct LowerRun {
    char32_t start;
    std::uint16_t count;
    std::uint8_t stride;
    std::int32_t delta;
};

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Cased lists the characters that are cased and not case-ignorable; case_ignorable the
// case-ignorable ones. Only the final-sigma rule reads them, and it skips a character
// that is both as case-ignorable, so that is all it needs to know.
#include "core/unicode_tables.inc"

constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t small_sigma = 0x03C3;
constexpr char32_t final_sigma = 0x03C2;
constexpr char32_t capital_i_with_dot = 0x0130;

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) noexcept {
    const auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                                     [](const CodeRange& r, char32_t v) { return r.last < v; });
    return it != ranges.end() && it->first <= c;
}

char32_t simple_lower(char32_t c) noexcept {
    const std::span<const LowerRun> runs(lower_runs);
    const auto it =
        std::lower_bound(runs.begin(), runs.end(), c, [](const LowerRun& r, char32_t v) {
            return r.start + static_cast<char32_t>(r.count - 1) * r.stride < v;
        });
    if (it == runs.end() || c < it->start || (c - it->start) % it->stride != 0) {
        return c;
    }
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

// One decoded unit of the text: a code point, or a byte that starts no valid UTF-8
// sequence (kept as it is, and neither cased nor case-ignorable).
struct Unit {
    char32_t code;
    std::size_t begin;
    std::size_t size;
    bool valid;
};

// Decodes the unit at `at` (at < text.size()). Overlong forms, surrogates and values
// past U+10FFFF are not valid UTF-8.
Unit decode(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const Unit invalid{lead, at, 1, false};
    if (lead < 0x80) {
        return {lead, at, 1, true};
    }
    std::size_t size = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return invalid;
    }
    if (text.size() - at < size) {
        return invalid;
    }
    for (std::size_t i = 1; i < size; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            return invalid;
        }
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return invalid;
    }
    return {code, at, size, true};
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool case_ignorable(const Unit& u) noexcept {
    return u.valid && in_ranges(case_ignorable_ranges, u.code);
}
bool cased(const Unit& u) noexcept { return u.valid && in_ranges(cased_ranges, u.code); }

// The first unit that is not case-ignorable, walking from `from` in direction `step`;
// whether it exists and is cased.
bool cased_after_ignorables(std::span<const Unit> units, std::ptrdiff_t from,
                            std::ptrdiff_t step) noexcept {
    const auto count = static_cast<std::ptrdiff_t>(units.size());
    for (std::ptrdiff_t i = from; i >= 0 && i < count; i += step) {
        if (!case_ignorable(units[static_cast<std::size_t>(i)])) {
            return cased(units[static_cast<std::size_t>(i)]);
        }
    }
    return false;
}

// White_Space: the characters trimming removes.
bool white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Unit u = decode(text, begin);
        if (!u.valid || !white_space(u.code)) {
            break;
        }
        begin += u.size;
    }
    // Only whole units are trimmed at the end too, so decode forwards and remember where
    // the last unit that is not white space ends.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Unit u = decode(text, at);
        at += u.size;
        if (!u.valid || !white_space(u.code)) {
            end = at;
        }
    }
    return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
    std::vector<Unit> units;
    units.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        units.push_back(decode(text, at));
        at += units.back().size;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& u = units[i];
        if (!u.valid) {
            out.push_back(text[u.begin]);
        } else if (u.code == capital_sigma) {
            // Final_Sigma: a cased letter before (case-ignorables skipped) and none after.
            const auto at = static_cast<std::ptrdiff_t>(i);
            const bool is_final = cased_after_ignorables(units, at - 1, -1) &&
                                  !cased_after_ignorables(units, at + 1, 1);
            encode(is_final ? final_sigma : small_sigma, out);
        } else if (u.code == capital_i_with_dot) {
            // The one unconditional lower-case mapping to more than one character.
            out.push_back('i');
            encode(0x0307, out);
        } else {
            encode(simple_lower(u.code), out);
        }
    }
    return out;
}

}  // namespace pelumbra::core
