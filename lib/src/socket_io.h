#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// The steps of the exported socket utilities, for callers that hold a
// deadline of their own.
namespace vexo::lib {

using Clock = std::chrono::steady_clock;

// What is known of the limit that a socket itself puts on one blocking send
// or receive (SO_SNDTIMEO, SO_RCVTIMEO): none when nothing is known, zero
// when the call never waits.
struct WaitLimits {
    std::optional<std::chrono::microseconds> send;
    std::optional<std::chrono::microseconds> receive;
};

// SocketConnectByPath; *limits tells what the new socket's waits are bounded by.
int ConnectToPath(const char *sz_path, int *p_fd, WaitLimits *limits);

// WriteDataToSocket, ending by deadline (Clock::time_point::max() for none).
// The socket's send limit is lowered when it could outlast the deadline.
int WriteFrame(int fd, const char *sz_data, Clock::time_point deadline, WaitLimits *limits);

// ReadDataFromSocket, ending by deadline.
int ReadFrame(int fd, char *sz_buf, std::size_t cb_buf, Clock::time_point deadline, const WaitLimits &limits);

}  // namespace vexo::lib
