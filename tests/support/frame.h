#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexo::test {

// Frames as they travel on the host socket, written here on their own so that
// a check against them tests the code rather than repeats it: a 4-byte length
// in the host's byte order, then the payload.

// The length header alone.
std::string LengthHeader(std::uint32_t length);
// A frame whose payload is `payload` as it stands.
std::string Frame(std::string_view payload);
// A request frame as a guest sends it: the text and its NUL.
std::string TextFrame(std::string_view text);

}  // namespace vexo::test

// Kept until hostd/tests and bench/ name vexo::test themselves.
namespace vexotest = vexo::test;
