#pragma once

// The wire contract between the guest library and the host service: where
// the service listens, how a frame is laid out, how large a message may be
// and the fixed requests the guest sends. Header-only, so the library's
// exchange inlines all of it and exports nothing new.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vexo::wire {

// Where guests reach the host service.
inline constexpr const char kHostSocketPath[] = "/usr/vexo/pexa/pexa_host.sock";

// Every frame starts with an unsigned 32-bit length in the host's byte order,
// then that many payload bytes.
inline constexpr std::size_t kHeaderSize = sizeof(std::uint32_t);

// A reply announces at most this many payload bytes; a guest refuses more.
inline constexpr std::uint32_t kMaxReplyLength = 1023;
// The guest's request and reply buffers: the largest reply and a terminator.
inline constexpr std::size_t kMessageBufferSize = kMaxReplyLength + 1;
// A guest waits this long for each step of an exchange.
inline constexpr int kWaitSeconds = 5;

// The fixed requests, exactly as the guest sends them; the payload of a
// request frame is the text and its NUL (sizeof the array).
inline constexpr const char kSerialRequest[] =
    "{\"api\":\"PEXA.CONTAINER.SYSTEM\",\"method\":\"hostserial\"}";
inline constexpr const char kVersionRequest[] =
    "{\"api\":\"PEXA.CONTAINER.SYSTEM\",\"method\":\"hostversion\"}";
inline constexpr const char kHibernationRequest[] =
    "{\"api\":\"PEXA.CONTAINER.TIRSA\",\"method\":\"status\",\"type\":\"hibernation\"}";

// A request text with its NUL, as the payload of its frame.
template <std::size_t N>
constexpr std::string_view Payload(const char (&text)[N]) noexcept
{
    return {text, N};
}

// Reads the length header at `bytes` (kHeaderSize bytes).
inline std::uint32_t DecodeHeader(const char *bytes) noexcept
{
    std::uint32_t length;
    std::memcpy(&length, bytes, sizeof length);
    return length;
}

// Writes the length header for `length` to `bytes` (kHeaderSize bytes).
inline void EncodeHeader(std::uint32_t length, char *bytes) noexcept
{
    std::memcpy(bytes, &length, sizeof length);
}

}  // namespace vexo::wire
