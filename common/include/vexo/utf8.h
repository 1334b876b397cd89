#pragma once

// The one UTF-8 decoder: the host service's configuration and log, and the
// guest tool's terminal output, all judge text with it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexo::utf8 {

// One step of decoding at `pos`. A well-formed sequence (no overlong form,
// no UTF-16 surrogate, nothing past U+10FFFF) gives its length and code
// point; an ill-formed one gives length 0 and, in subpart, how many bytes
// form its maximal subpart (at least 1): the bytes that could still have
// begun a well-formed sequence.
struct Step {
    std::size_t length = 0;
    std::size_t subpart = 1;
    char32_t code_point = 0;
};

constexpr Step Decode(std::string_view bytes, std::size_t pos) noexcept
{
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = at(pos);
    Step step;
    if (lead < 0x80) {
        step.length = 1;
        step.code_point = lead;
        return step;
    }
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return step;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= bytes.size() || at(pos + i) < low || at(pos + i) > high) {
            step.subpart = i;
            return step;
        }
        value = (value << 6) | (at(pos + i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    step.length = need + 1;
    step.code_point = value;
    return step;
}

constexpr bool Valid(std::string_view bytes) noexcept
{
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Step step = Decode(bytes, pos);
        if (step.length == 0) {
            return false;
        }
        pos += step.length;
    }
    return true;
}

// Characters that reposition or reorder what a terminal or a log reader
// shows: C0 and C1 controls, DEL, the line and paragraph separators and the
// bidirectional marks, embeddings, overrides and isolates. Shown as they are,
// they could make a line read as something else.
constexpr bool DisturbsLayout(char32_t c) noexcept
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace vexo::utf8
