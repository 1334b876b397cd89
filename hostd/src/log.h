#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace pexa::hostd {

// Writes "pexa-hostd: <text>" and a newline to stderr with one write, so
// lines from several threads never interleave.
void LogLine(std::string_view text);
void LogFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lets at most `per_second` lines through in each one-second window; the
// first line let through after a window with dropped lines says how many
// were dropped. Protects the log from a client that misbehaves in a loop.
class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;

    // `topic` names the lines in the summary written by Flush().
    RateLimitedLog(unsigned per_second, const char *topic) : per_second_(per_second), topic_(topic) {}

    void Format(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Reports lines dropped since the last one let through, if any; called
    // at shutdown so that a burst at the end is not lost without a trace.
    void Flush();

    // Decides about one line at `now`: no value when it is to be dropped,
    // else the number of lines dropped since the last one let through.
    std::optional<std::uint64_t> Admit(Clock::time_point now);

private:
    const unsigned per_second_;
    const char *const topic_;
    std::mutex mutex_;
    Clock::time_point window_start_{};
    unsigned used_ = 0;
    std::uint64_t suppressed_ = 0;
};

}  // namespace pexa::hostd
