#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vexopexa {

// Where the host service listens.
inline constexpr const char kHostSocketPath[] = "/usr/vexo/pexa/pexa_host.sock";
// While this file exists the socket utilities trace what they send and receive.
inline constexpr const char kDebugFlagPath[] = "/tmp/pexa_debug";

// A reply announces at most this many payload bytes.
inline constexpr std::uint32_t kMaxReplyLength = 1023;
// Each payload read asks for this many bytes, whatever is still missing.
inline constexpr std::size_t kReadChunkSize = 1023;
// The chunk buffer keeps one byte behind the largest read for a terminator.
inline constexpr std::size_t kChunkBufferSize = kReadChunkSize + 1;
// A wedged host service must never hang a guest: connect, each write and each
// read on a socket made by SocketConnectByPath give up after this long.
inline constexpr int kSocketWaitSeconds = 5;
// However the bytes arrive, ReadDataFromSocket ends this long after its start.
inline constexpr std::chrono::seconds kReadBudget{5};
// SendDataToHost ends this long after its start, whatever the host does: the
// connect, the writes and the reads all come out of it.
inline constexpr std::chrono::seconds kExchangeBudget{6};

}  // namespace vexopexa
