#include "log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>

namespace pexa::hostd {
namespace {

constexpr std::string_view kPrefix = "pexa-hostd: ";
constexpr std::size_t kMaxLine = 1024;

void WriteAll(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // Nowhere left to report it.
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Formats prefix, text and suffix into one line; overlong text is cut, the
// newline is always kept.
void EmitV(const char *suffix, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void EmitV(const char *suffix, const char *format, va_list args)
{
    std::array<char, kMaxLine> line;
    std::memcpy(line.data(), kPrefix.data(), kPrefix.size());
    std::size_t used = kPrefix.size();
    const std::size_t room = line.size() - 1;  // one byte kept for the newline
    const int wrote = std::vsnprintf(line.data() + used, room - used + 1, format, args);
    if (wrote > 0) {
        used = std::min(room, used + static_cast<std::size_t>(wrote));
    }
    if (suffix != nullptr) {
        const std::size_t length = std::min(std::strlen(suffix), room - used);
        std::memcpy(line.data() + used, suffix, length);
        used += length;
    }
    line[used++] = '\n';
    WriteAll(line.data(), used);
}

}  // namespace

void LogLine(std::string_view text)
{
    LogFormat("%.*s", static_cast<int>(text.size()), text.data());
}

void LogFormat(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    EmitV(nullptr, format, args);
    va_end(args);
}

std::optional<std::uint64_t> RateLimitedLog::Admit(Clock::time_point now)
{
    const std::lock_guard lock(mutex_);
    if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        used_ = 0;
    }
    if (used_ >= per_second_) {
        ++suppressed_;
        return std::nullopt;
    }
    ++used_;
    return std::exchange(suppressed_, 0);
}

void RateLimitedLog::Flush()
{
    std::uint64_t dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped = std::exchange(suppressed_, 0);
    }
    if (dropped > 0) {
        LogFormat("%llu similar lines suppressed about %s", static_cast<unsigned long long>(dropped), topic_);
    }
}

void RateLimitedLog::Format(const char *format, ...)
{
    const auto dropped = Admit(Clock::now());
    if (!dropped) {
        return;
    }
    char suffix[64] = "";
    if (*dropped > 0) {
        std::snprintf(suffix, sizeof suffix, " (%llu similar lines suppressed)",
                      static_cast<unsigned long long>(*dropped));
    }
    va_list args;
    va_start(args, format);
    EmitV(suffix, format, args);
    va_end(args);
}

}  // namespace pexa::hostd
