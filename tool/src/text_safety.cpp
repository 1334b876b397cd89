/*
 * Rewrites text for a terminal, for JSON or as hex. The two rewriting loops step through the bytes
 * with Decode: a non-zero length is a well-formed character, and otherwise subpart is the size of
 * the ill-formed run to skip. They end only because one of the two is at least 1 at each step.
 */
#include "text_safety.h"

#include <cstdint>

#include "vexo/utf8.h"

namespace vexo::tool {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using vexo::utf8::Decode;
using vexo::utf8::Step;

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
        if (step.length != 0 && !vexo::utf8::DisturbsLayout(step.code_point)) {
            if (step.code_point == '\\') {
                // Doubling keeps the result reversible: a typed \x1b becomes \\x1b, while a real
                // ESC byte becomes \x1b.
                out += "\\\\";
            } else {
                out.append(bytes.substr(pos, length));
            }
        } else if (step.length == 1 && step.code_point >= '\a' && step.code_point <= '\r') {
            out += '\\';
            // The letters follow code order from BEL, 7: LF is 10, so index 3 gives 'n'.
            out += "abtnvfr"[step.code_point - '\a'];
        } else {
            // Escaped byte by byte, so U+2028 becomes \xe2\x80\xa8.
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
    return vexo::utf8::Valid(bytes);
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
        // Without the cast a negative char would give a negative index.
        const auto byte = static_cast<std::uint8_t>(c);
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0F];
    }
    return out;
}

}  // namespace vexo::tool
