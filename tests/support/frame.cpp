/*
 * Builds length-prefixed frames by copying the integer's own bytes, so the header follows the
 * machine's byte order.
 */
#include "frame.h"

#include <cstring>

namespace vexo::test {

std::string LengthHeader(std::uint32_t length)
{
    std::string header(sizeof length, '\0');
    std::memcpy(header.data(), &length, sizeof length);
    return header;
}

std::string Frame(std::string_view payload)
{
    std::string frame = LengthHeader(static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

std::string TextFrame(std::string_view text)
{
    // The NUL counts: "ping" gets length 5.
    std::string frame = LengthHeader(static_cast<std::uint32_t>(text.size() + 1));
    frame += text;
    frame += '\0';
    return frame;
}

}  // namespace vexo::test
