#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vexo::hostd {

// How much a line matters; under the journal it becomes the line's priority.
enum class Severity { kError, kWarning, kNotice, kInfo };

// Writes one line to stderr: "pexa-hostd: <text>", or "<N><text>" when
// stderr is the journal. A line never waits for a slow reader of stderr:
// what cannot be written at once is queued for a writer thread, and lines
// that do not fit in the queue are counted and reported once it drains.
// Control bytes and invalid UTF-8 are escaped, so one call gives one line.
void LogLine(Severity severity, std::string_view text);
void LogFormat(Severity severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogFormatV(Severity severity, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// Waits at most `bound` for queued lines to be written; run at exit.
void FlushLog(std::chrono::milliseconds bound);

// Text from a file or the command line, made safe to put into a message:
// control bytes, C1 controls and bytes that are not valid UTF-8 become C
// escapes ("\n", "\t", "\r", "\x1b", "\xff") and a backslash becomes "\\",
// so the result is one line that reads back unambiguously.
std::string EscapeText(std::string_view text);
// EscapeText in double quotes, with '"' escaped too.
std::string QuoteText(std::string_view text);
// A finished message, which may hold escaped text already, made into one
// line: escapes like EscapeText but leaves backslashes alone. At most
// `limit` bytes; a longer result is cut between characters and ends "...".
std::string SanitizeLine(std::string_view text, std::size_t limit = SIZE_MAX);

// Where log lines go: a descriptor, written directly while that cannot block
// (a regular file; a socket, sent with MSG_DONTWAIT), else by a writer
// thread of its own. Lines are queued up to `capacity` bytes.
class LogSink {
public:
    enum class Style {
        kPlain,    // "pexa-hostd: text"
        kJournal,  // "<3>text", the priority prefix of sd-daemon.h
    };

    LogSink(int fd, Style style, std::size_t capacity);
    LogSink(const LogSink &) = delete;
    LogSink &operator=(const LogSink &) = delete;
    // Joins the writer thread, which must be able to finish its line.
    ~LogSink();

    // The sink of the process: stderr, in the journal's style when
    // JOURNAL_STREAM names the file stderr is.
    static LogSink &Process();
    // True when `journal_stream` ("device:inode") names the file `fd` is open on.
    static bool IsJournalStream(int fd, const char *journal_stream);

    void Write(Severity severity, std::string_view text);
    // True when everything was written within `bound`.
    bool Flush(std::chrono::milliseconds bound);

private:
    void Enqueue(std::string line);
    void WriterLoop();
    std::string Compose(Severity severity, std::string_view text) const;

    const int fd_;
    const Style style_;
    const std::size_t capacity_;
    // Whether the caller may write itself, without risk of blocking.
    bool direct_ = false;
    bool socket_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

// Lets at most `per_second` lines through in each one-second window; the
// first line let through after a window with dropped lines says how many
// were dropped. Protects the log from a client that misbehaves in a loop.
class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;

    // `topic` names the lines in the summary written by Flush().
    RateLimitedLog(unsigned per_second, const char *topic, Severity severity = Severity::kWarning)
        : per_second_(per_second), topic_(topic), severity_(severity)
    {
    }

    // A line of this log's severity, or of the one given.
    void Format(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void Format(Severity severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void FormatV(Severity severity, const char *format, va_list args) __attribute__((format(printf, 3, 0)));
    // Reports lines dropped since the last one let through, if any; called
    // at shutdown so that a burst at the end is not lost without a trace.
    void Flush();

    // Decides about one line at `now`: no value when it is to be dropped,
    // else the number of lines dropped since the last one let through.
    std::optional<std::uint64_t> Admit(Clock::time_point now);

private:
    const unsigned per_second_;
    const char *const topic_;
    const Severity severity_;
    std::mutex mutex_;
    Clock::time_point window_start_{};
    unsigned used_ = 0;
    std::uint64_t suppressed_ = 0;
};

}  // namespace vexo::hostd
