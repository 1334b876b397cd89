#include "log.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "vexo/utf8.h"

namespace vexo::hostd {
namespace {

constexpr std::string_view kPrefix = "pexa-hostd: ";
// Longest text of one line, after escaping; longer ones are cut.
constexpr std::size_t kMaxText = 1000;
// What vsnprintf may produce; well past kMaxText even before escaping.
constexpr std::size_t kFormatBuffer = 4096;
// Lines waiting for a slow reader of stderr: some minutes of the rate-limited
// lines, and a bound on the memory a stalled log can take.
constexpr std::size_t kQueueCapacity = 256 * 1024;
// How long the exit waits for a slow reader to take the last lines.
constexpr auto kExitFlushBound = std::chrono::milliseconds(500);
constexpr std::string_view kEllipsis = "...";

enum class EscapeMode {
    kText,    // operator text: backslashes escaped as well
    kQuoted,  // operator text in double quotes: backslashes and quotes
    kLine,    // a finished message: backslashes left alone
};

// Length of the escape ("\\n", "\\x1b", ...) at the start of `text`, which
// begins with a backslash; 1 when none follows.
std::size_t EscapeLength(std::string_view text)
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (text.size() >= 4 && text[1] == 'x' && hex(text[2]) && hex(text[3])) {
        return 4;
    }
    if (text.size() >= 2 && std::string_view("\\\"ntr").find(text[1]) != std::string_view::npos) {
        return 2;
    }
    return 1;
}

void AppendHex(std::string &out, unsigned char byte)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

// Appends the escaped form of `text`; when it would pass `limit` bytes, cuts
// it after the last whole character that leaves room for "..." instead.
void AppendEscaped(std::string &out, std::string_view text, EscapeMode mode, std::size_t limit = SIZE_MAX)
{
    const std::size_t start = out.size();
    std::size_t cut = start;  // end of the last unit that leaves room for "..."
    const std::size_t room = limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0;
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        const utf8::Step step = utf8::Decode(text, 0);
        // C1 controls act on terminals like ESC sequences; the separators
        // and bidirectional controls start a line or turn the text around.
        std::size_t length = step.length;
        if (length == 0 || utf8::DisturbsLayout(step.code_point)) {
            length = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < length; ++i) {
                const auto raw = static_cast<unsigned char>(text[i]);
                switch (raw) {
                    case '\n':
                        out += "\\n";
                        break;
                    case '\t':
                        out += "\\t";
                        break;
                    case '\r':
                        out += "\\r";
                        break;
                    default:
                        AppendHex(out, raw);
                }
            }
        } else if (byte == '\\' && mode == EscapeMode::kLine) {
            // An escape made earlier is one unit, so that a cut never splits it.
            length = EscapeLength(text);
            out.append(text.data(), length);
        } else if (byte == '\\' || (byte == '"' && mode == EscapeMode::kQuoted)) {
            out += '\\';
            out += text.front();
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
        if (out.size() - start > limit) {
            out.resize(cut);
            out += kEllipsis;
            return;
        }
        if (out.size() - start <= room) {
            cut = out.size();
        }
    }
}

// Writes what can go out at once: a regular file is written (that never
// waits on a reader), a socket sent to without waiting. Returns the bytes
// written, or no value when the descriptor failed.
std::optional<std::size_t> WriteNow(int fd, bool socket, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote =
            socket ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                   : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return done;
            }
            return std::nullopt;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return done;
}

// Writes all of `bytes`, waiting as long as it takes; for the writer thread.
void WriteWaiting(int fd, bool socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t wrote = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                     : ::write(fd, bytes.data(), bytes.size());
        if (wrote >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made the description non-blocking; wait our turn.
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        return;  // Nowhere left to report it.
    }
}

}  // namespace

std::string EscapeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text, EscapeMode::kText);
    return out;
}

std::string QuoteText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    AppendEscaped(out, text, EscapeMode::kQuoted);
    out += '"';
    return out;
}

std::string SanitizeLine(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(std::min(text.size(), limit));
    AppendEscaped(out, text, EscapeMode::kLine, limit);
    return out;
}

LogSink::LogSink(int fd, Style style, std::size_t capacity) : fd_(fd), style_(style), capacity_(capacity)
{
    struct stat info;
    if (::fstat(fd_, &info) == 0) {
        socket_ = S_ISSOCK(info.st_mode);
        direct_ = socket_ || S_ISREG(info.st_mode);
    }
}

LogSink::~LogSink()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

LogSink &LogSink::Process()
{
    // Never destroyed: the writer thread may still wait on a stalled reader
    // when the process exits.
    static LogSink *const kSink = [] {
        const bool journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
        auto *created = new LogSink(STDERR_FILENO, journal ? Style::kJournal : Style::kPlain, kQueueCapacity);
        std::atexit([] { FlushLog(kExitFlushBound); });
        return created;
    }();
    return *kSink;
}

bool LogSink::IsJournalStream(int fd, const char *journal_stream)
{
    if (journal_stream == nullptr) {
        return false;
    }
    const std::string_view text(journal_stream);
    const char *const end = text.data() + text.size();
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto [device_end, device_error] = std::from_chars(text.data(), end, device);
    if (device_error != std::errc() || device_end == end || *device_end != ':') {
        return false;
    }
    const auto [inode_end, inode_error] = std::from_chars(device_end + 1, end, inode);
    if (inode_error != std::errc() || inode_end != end) {
        return false;
    }
    struct stat info;
    return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::string LogSink::Compose(Severity severity, std::string_view text) const
{
    std::string line;
    line.reserve(kPrefix.size() + std::min(text.size(), kMaxText) + 1);
    if (style_ == Style::kJournal) {
        switch (severity) {
            case Severity::kError:
                line += SD_ERR;
                break;
            case Severity::kWarning:
                line += SD_WARNING;
                break;
            case Severity::kNotice:
                line += SD_NOTICE;
                break;
            case Severity::kInfo:
                line += SD_INFO;
                break;
        }
    } else {
        // The journal names the unit itself; elsewhere the name tells whose line it is.
        line += kPrefix;
    }
    AppendEscaped(line, text, EscapeMode::kLine, kMaxText);
    line += '\n';
    return line;
}

void LogSink::Write(Severity severity, std::string_view text)
{
    try {
        std::string line = Compose(severity, text);
        const std::lock_guard lock(mutex_);
        if (direct_ && queue_.empty() && !writing_) {
            const auto done = WriteNow(fd_, socket_, line);
            if (!done || *done == line.size()) {
                return;
            }
            // The rest of a line begun must come next, whatever the capacity.
            line.erase(0, *done);
            queued_bytes_ += line.size();
            queue_.push_back(std::move(line));
        } else if (queued_bytes_ + line.size() > capacity_) {
            ++dropped_;
            return;
        } else {
            queued_bytes_ += line.size();
            queue_.push_back(std::move(line));
        }
        if (!writer_.joinable()) {
            // Signals are for the threads that wait for them, never for this one.
            sigset_t all;
            sigset_t previous;
            ::sigfillset(&all);
            (void)::pthread_sigmask(SIG_SETMASK, &all, &previous);
            try {
                writer_ = std::thread([this] { WriterLoop(); });
            } catch (...) {
                (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                throw;
            }
            (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
        wake_.notify_one();
    } catch (...) {
        // Out of memory or threads: the line is lost, the caller goes on.
        const std::lock_guard lock(mutex_);
        ++dropped_;
    }
}

void LogSink::WriterLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || stopping_; });
        std::string line;
        if (!queue_.empty()) {
            line = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= line.size();
        } else if (dropped_ > 0) {
            // Reported once the queue has drained, so the count is final.
            char text[64];
            std::snprintf(text, sizeof text, "%llu log lines dropped",
                          static_cast<unsigned long long>(std::exchange(dropped_, 0)));
            try {
                line = Compose(Severity::kWarning, text);
            } catch (...) {
                continue;
            }
        } else {
            return;  // stopping, and all written
        }
        writing_ = true;
        lock.unlock();
        WriteWaiting(fd_, socket_, line);
        lock.lock();
        writing_ = false;
        if (queue_.empty() && dropped_ == 0) {
            idle_.notify_all();
        }
    }
}

bool LogSink::Flush(std::chrono::milliseconds bound)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [&] { return queue_.empty() && !writing_ && dropped_ == 0; });
}

void LogLine(Severity severity, std::string_view text)
{
    LogSink::Process().Write(severity, text);
}

void LogFormatV(Severity severity, const char *format, va_list args)
{
    std::array<char, kFormatBuffer> text;
    const int wrote = std::vsnprintf(text.data(), text.size(), format, args);
    if (wrote < 0) {
        return;
    }
    LogLine(severity,
            std::string_view(text.data(), std::min(static_cast<std::size_t>(wrote), text.size() - 1)));
}

void LogFormat(Severity severity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    LogFormatV(severity, format, args);
    va_end(args);
}

void FlushLog(std::chrono::milliseconds bound)
{
    LogSink::Process().Flush(bound);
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
        LogFormat(severity_, "%llu similar lines suppressed about %s",
                  static_cast<unsigned long long>(dropped), topic_);
    }
}

void RateLimitedLog::FormatV(Severity severity, const char *format, va_list args)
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
    std::array<char, kFormatBuffer> text;
    const int wrote = std::vsnprintf(text.data(), text.size(), format, args);
    if (wrote < 0) {
        return;
    }
    try {
        // The count must survive the cut of an overlong line.
        const std::string_view suffix_text(suffix);
        std::string line = SanitizeLine(
            std::string_view(text.data(), std::min(static_cast<std::size_t>(wrote), text.size() - 1)),
            kMaxText - suffix_text.size());
        line += suffix_text;
        LogLine(severity, line);
    } catch (const std::bad_alloc &) {
        // The line is lost; serving goes on.
    }
}

void RateLimitedLog::Format(Severity severity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(severity, format, args);
    va_end(args);
}

void RateLimitedLog::Format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(severity_, format, args);
    va_end(args);
}

}  // namespace vexo::hostd
