#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vexo/wire.h"

namespace vexo::lib {

using vexo::wire::kHostSocketPath;
// While this file exists the socket utilities trace what they send and receive.
inline constexpr const char kDebugFlagPath[] = "/tmp/pexa_debug";

using vexo::wire::kMaxReplyLength;
// Each payload read asks for this many bytes, whatever is still missing.
inline constexpr std::size_t kReadChunkSize = kMaxReplyLength;
// The chunk buffer keeps one byte behind the largest read for a terminator.
inline constexpr std::size_t kChunkBufferSize = kReadChunkSize + 1;
// A wedged host service must never hang a guest: connect, each write and each
// read on a socket made by SocketConnectByPath give up after this long.
inline constexpr int kSocketWaitSeconds = vexo::wire::kWaitSeconds;
// However the bytes arrive, ReadDataFromSocket ends this long after its start.
inline constexpr std::chrono::seconds kReadBudget{vexo::wire::kWaitSeconds};
// SendDataToHost ends this long after its start, whatever the host does: the
// connect, the writes and the reads all come out of it.
inline constexpr std::chrono::seconds kExchangeBudget{6};

}  // namespace vexo::lib
