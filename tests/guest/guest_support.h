#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "sandbox.h"
#include "vexocore/vexocore.h"

namespace vexo::test::guest {

inline constexpr const char kStatPath[] = "/proc/1/stat";
inline constexpr const char kSerialPath[] = "/usr/vexo/etc/vexopexa/serial";
inline constexpr const char kUptimeUnit[] = "vexopexa_get_uptime.cpp";
inline constexpr const char kSerialUnit[] = "vexopexa_get_serial_number.cpp";
inline constexpr const char kHostnameUnit[] = "vexopexa_set_hostname.cpp";

// The calling thread's error record, as the core layer reports it.
struct ErrorRecord {
    int32_t code = 0;
    std::string file;
    int32_t line = 0;

    static ErrorRecord Current()
    {
        ErrorRecord record;
        record.code = KESTLErrGet();
        record.file = KESTLErrorGetFile();
        record.line = KESTLErrorGetLine();
        return record;
    }
    // Leaves a recognisable record behind, so a call that must not touch it
    // can be checked.
    static ErrorRecord Mark(int32_t code = 0x7E57, const char *file = "marker.cpp", int32_t line = 4242)
    {
        KESTLErrSetEx(code, file, line);
        return Current();
    }
    bool operator==(const ErrorRecord &other) const = default;
};

inline void PrintTo(const ErrorRecord &record, std::ostream *out)
{
    *out << "{0x" << std::hex << record.code << std::dec << " " << record.file << ":" << record.line << "}";
}

// The record a failing call of `unit` leaves: the code, the unit's name and
// a line inside it.
inline ::testing::AssertionResult RecordIs(int32_t code, const std::string &unit)
{
    const ErrorRecord now = ErrorRecord::Current();
    if (now.code != code || now.file != unit || now.line <= 0) {
        std::ostringstream text;
        PrintTo(now, &text);
        return ::testing::AssertionFailure() << "error record is " << text.str() << ", expected code 0x"
                                             << std::hex << code << std::dec << " from " << unit;
    }
    return ::testing::AssertionSuccess();
}

inline long SystemUptimeSeconds()
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return -1;
    }
    return info.uptime;
}

inline long TicksPerSecond()
{
    return sysconf(_SC_CLK_TCK);
}

// A stat line as the kernel writes it: "1 (name) S f4 ... fN" and a newline,
// with `startTime` as field 22 (when there are that many fields). Every other
// field holds its own field number, so a shifted count reads another value.
inline std::string StatLine(const std::string &name, const std::string &start_time, int fields = 52,
                            bool newline = true)
{
    std::string line = "1 (" + name + ") S";
    for (int field = 4; field <= fields; ++field) {
        line += ' ';
        line += field == 22 ? start_time : std::to_string(field);
    }
    if (newline) {
        line += '\n';
    }
    return line;
}

// Lays a file holding `content` over "/proc/1/stat" for the object's lifetime.
// The file lives under the sandbox's private /tmp.
class StatFixture {
public:
    explicit StatFixture(const std::string &content, const std::string &file = "/tmp/guest_fixture_stat")
    {
        WriteFile(file, content);
        bind_ = std::make_unique<BindMount>(file, kStatPath);
    }
    bool Ok() const { return bind_->Ok(); }

private:
    std::unique_ptr<BindMount> bind_;
};

#define ASSERT_STAT_FIXTURE(fixture) \
    ASSERT_TRUE((fixture).Ok()) << "cannot bind a fixture over /proc/1/stat: " << std::strerror(errno)

// For a message "<before>N/<text of N>]" whose error number N is whatever
// was current: the exact text expected, with N taken from the first received
// line, so that LogLinesAre then checks number, text and everything else.
// Gives `before` alone when no line carries a number after it.
inline std::string WithReceivedErrno(const std::vector<LogRecord> &records, const std::string &before)
{
    if (records.empty()) {
        return before;
    }
    const std::string &message = records.front().message;
    const std::size_t at = message.find(before);
    if (at == std::string::npos) {
        return before;
    }
    const std::size_t digits = at + before.size();
    const std::size_t end = message.find_first_not_of("0123456789", digits);
    if (end == digits || end == std::string::npos) {
        return before;
    }
    const int number = std::stoi(message.substr(digits, end - digits));
    return before + std::to_string(number) + "/" + std::strerror(number) + "]";
}

// Runs call on a thread of its own and tells whether it ended within limit.
// After the limit, release runs again and again until the call has ended, so
// a call stuck in a system call fails the test instead of hanging the suite.
inline bool EndsWithin(std::chrono::milliseconds limit, const std::function<void()> &call,
                       const std::function<void()> &release)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread caller([&] {
        call();
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    });
    std::unique_lock lock(mutex);
    const bool in_time = ended.wait_for(lock, limit, [&] { return done; });
    while (!ended.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; })) {
        lock.unlock();
        release();
        lock.lock();
    }
    lock.unlock();
    caller.join();
    return in_time;
}

// Frees a reader stuck opening the FIFO at path: opening its other end lets
// that open return.
inline void OpenFifoWriterOnce(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        (void)::close(fd);
    }
}

}  // namespace vexo::test::guest
