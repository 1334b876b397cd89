/*
 * Receives syslog datagrams on a Unix socket and turns them into records. A reader thread and
 * Take() both drain the socket into the same list under one mutex, so records keep their arrival
 * order whichever of them gets there first. A failed setup leaves the descriptor at -1 and starts
 * no thread, which Ok() and SystemLog() report. A pipe wakes the reader when the sink is
 * destroyed.
 */
#include "log_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vexo::test {

LogSink::LogSink(std::string path) : path_(std::move(path))
{
    sockaddr_un address{};
    // The path needs room for its terminating NUL, which the copy below includes.
    if (path_.size() >= sizeof address.sun_path) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        return;
    }
    int size = 4 << 20;
    (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        (void)close(fd_);
        fd_ = -1;
        return;
    }
    reader_ = std::thread([this] { Run(); });
}

LogSink::~LogSink()
{
    // The byte in the pipe ends the reader's endless poll. The join must come before the closes,
    // since the thread still uses these descriptors.
    if (reader_.joinable()) {
        char byte = 0;
        (void)!write(stop_pipe_[1], &byte, 1);
        reader_.join();
    }
    for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) {
            (void)close(fd);
        }
    }
    // The number is still set after the close and here only tells that the path was bound by this
    // sink.
    if (fd_ >= 0) {
        (void)unlink(path_.c_str());
    }
}

// The reader thread keeps the socket's queue short, so a chatty test never
// blocks the sender; it only takes datagrams while holding the lock, so Take()
// sees every datagram that was sent before it was called.
void LogSink::Run()
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            return;
        }
        // Take() may have emptied the socket since poll returned; the drain then finds nothing and
        // returns at once.
        std::lock_guard lock(mutex_);
        DrainLocked();
    }
}

void LogSink::DrainLocked()
{
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        records_.push_back(Parse(std::string(buffer, static_cast<std::size_t>(n))));
    }
}

std::vector<LogRecord> LogSink::Take()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        DrainLocked();
    }
    std::vector<LogRecord> out;
    out.swap(records_);
    return out;
}

std::vector<std::string> LogSink::TakeMessages()
{
    std::vector<std::string> messages;
    for (auto &record : Take()) {
        messages.push_back(std::move(record.message));
    }
    return messages;
}

// "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE", as the C library writes it.
LogRecord LogSink::Parse(const std::string &datagram)
{
    LogRecord record;
    record.raw = datagram;
    if (datagram.empty() || datagram[0] != '<') {
        record.message = datagram;
        return record;
    }
    std::size_t close = datagram.find('>');
    if (close == std::string::npos) {
        record.message = datagram;
        return record;
    }
    // The priority packs both values: "<11>" gives facility 11 >> 3 = 1 (user) and severity 11 & 7
    // = 3 (error).
    int priority = std::atoi(datagram.substr(1, close - 1).c_str());
    record.facility = priority >> 3;
    record.severity = priority & 7;
    constexpr std::size_t kTimestampLength = 16;  // "Dec 22 16:39:31 "
    std::size_t tag_start = close + 1 + kTimestampLength;
    std::size_t separator = datagram.find(": ", tag_start);
    // In "<11>Dec 22 16:39:31 app: text" the tag starts at 3 + 1 + 16 = 20, the separator is at 23
    // and the message starts at 25. The min keeps substr from throwing on a datagram shorter than
    // its timestamp.
    record.message = separator == std::string::npos ? datagram.substr(std::min(tag_start, datagram.size()))
                                                    : datagram.substr(separator + 2);
    return record;
}

namespace {
std::unique_ptr<LogSink> g_system_log;
}

void StartSystemLog()
{
    g_system_log = std::make_unique<LogSink>("/dev/log");
}

LogSink *SystemLog()
{
    return g_system_log && g_system_log->Ok() ? g_system_log.get() : nullptr;
}

}  // namespace vexo::test
