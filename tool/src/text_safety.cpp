/*
 * Reads untrusted bytes as UTF-8 and turns them into terminal text, a yes or no, repaired UTF-8 or
 * hex digits. Decode judges one sequence at a time, and the escaping, the check and the
 * replacement all go through it, so they agree on what is well formed. Each caller advances by the
 * length Decode gives, or by the ill-formed part. HexBytes looks at no encoding. No state outlives
 * a call.
 */
#include "text_safety.h"

#include <cstdint>

namespace vexo::tool {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of UTF-8 decoding at pos. A well-formed sequence gives its length
// and code point; an ill-formed one gives length 0 and, in subpart, how many
// bytes form its maximal subpart (at least 1): the bytes that could still
// have begun a well-formed sequence.
struct Step {
    std::size_t length = 0;
    std::size_t subpart = 1;
    char32_t code_point = 0;
};

// Needs pos below bytes.size(), since the lead byte is read without a check; the bytes after it
// are checked against the end.
Step Decode(std::string_view bytes, std::size_t pos)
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
    // These bounds are narrowed for the second byte only. With E0 80 the low bound is A0, so 80 is
    // refused and E0 alone is the ill-formed part.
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
        // 80..C1 and F5..FF begin no well-formed sequence, so the defaults stand: length 0 and a
        // subpart of one byte.
        return step;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= bytes.size() || at(pos + i) < low || at(pos + i) > high) {
            // In E2 82 41 the check fails at i = 2, so E2 82 is one ill-formed part and 41 is
            // decoded afresh.
            step.subpart = i;
            return step;
        }
        // For E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
        value = (value << 6) | (at(pos + i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    step.length = need + 1;
    step.code_point = value;
    return step;
}

// Characters that reposition or reorder what a terminal shows.
bool Disturbs(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void AppendHexEscape(std::string &out, std::uint8_t byte)
{
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

}  // namespace

std::string TerminalSafe(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Step step = Decode(bytes, pos);
        const std::size_t length = step.length != 0 ? step.length : step.subpart;
        if (step.length != 0 && !Disturbs(step.code_point)) {
            // Doubling keeps a backslash of the input apart from one that begins an escape.
            if (step.code_point == '\\') {
                out += "\\\\";
            } else {
                out.append(bytes.substr(pos, length));
            }
        } else if (step.length == 1 && step.code_point >= '\a' && step.code_point <= '\r') {
            out += '\\';
            // BEL (7) to CR (13) are consecutive, so LF (10) takes index 3, the "n".
            out += "abtnvfr"[step.code_point - '\a'];
        } else {
            // Escapes work on bytes, not code points: U+202E comes out as \xe2\x80\xae.
            for (std::size_t i = 0; i < length; ++i) {
                AppendHexEscape(out, static_cast<std::uint8_t>(bytes[pos + i]));
            }
        }
        pos += length;
    }
    return out;
}

bool IsUtf8(std::string_view bytes)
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

std::string Utf8Replaced(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Step step = Decode(bytes, pos);
        if (step.length != 0) {
            out.append(bytes.substr(pos, step.length));
            pos += step.length;
        } else {
            out += kReplacement;
            pos += step.subpart;
        }
    }
    return out;
}

std::string HexBytes(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed; without the cast a byte from 80 up could give a negative index.
        const auto byte = static_cast<std::uint8_t>(c);
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
    }
    return out;
}

}  // namespace vexo::tool
