/*
 * Runs a Unix stream socket server that plays a script of steps to whoever connects. The
 * constructor binds and listens before it starts the acceptor thread, so a client can connect as
 * soon as construction returns; the acceptor then gives each connection a worker thread that runs
 * its own copy of the script. One mutex guards the script, the recorded requests and the
 * connection counts. Shutdown goes through a flag and a pipe that the waits poll beside their
 * socket.
 */
#include "fake_host.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "frame.h"
#include "sandbox.h"

namespace vexo::test {
namespace {

constexpr int kIoLimitMs = 10000;  // a test's fake host never waits longer

// True only when fd has an event and stop_fd has none, so a stop wins over pending data. A hangup
// on fd also counts, which lets the caller's read see the end of the stream. A negative ms waits
// without limit.
bool WaitReadable(int fd, int stop_fd, int ms)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    return poll(fds, 2, ms) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

}  // namespace

HostStep HostStep::Header(std::uint32_t length)
{
    return Send(LengthHeader(length));
}

HostStep HostStep::Frame(const std::string &payload)
{
    // Goes through FrameBytes because an unqualified Frame in here would name this member itself.
    return Send(FrameBytes(payload));
}

std::string FrameBytes(const std::string &payload)
{
    return vexo::test::Frame(payload);
}

// Each byte costs two steps, the pause first: 3 bytes at 10 ms make 6 steps, and the last byte
// leaves after at least 30 ms.
std::vector<HostStep> Trickle(const std::string &bytes, int every_ms)
{
    std::vector<HostStep> steps;
    for (char byte : bytes) {
        steps.push_back(HostStep::Pause(every_ms));
        steps.push_back(HostStep::Send(std::string(1, byte)));
    }
    return steps;
}

FakeHost::FakeHost(const std::string &reply_payload, std::string path)
    : FakeHost({HostStep::ReadRequest(), HostStep::Frame(reply_payload)}, std::move(path))
{
}

FakeHost::FakeHost(std::vector<HostStep> script, std::string path)
    : path_(std::move(path)), script_(std::move(script))
{
    sockaddr_un address{};
    // The path needs room for its terminating NUL, hence >= and the size() + 1 copied below.
    if (path_.size() >= sizeof address.sun_path || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // bind creates the socket file, so its directory must exist, and a file left under that name
    // would make it fail with EADDRINUSE.
    MakeParents(path_);
    (void)unlink(path_.c_str());
    // Non-blocking because accept4 runs with the mutex held and must not hang there. On Linux
    // accepted sockets do not inherit the flag, so sends to clients still block.
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        return;
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 256) != 0) {
        (void)close(listen_fd_);
        // Marks the host as not listening: WaitIdle() then returns at once and the destructor
        // leaves the path alone.
        listen_fd_ = -1;
        return;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The byte is never read from the pipe, so it wakes every waiting thread, not
// just one. The acceptor is joined first because it alone adds to workers_, and the descriptors
// are closed only when no thread can still poll them.
FakeHost::~FakeHost()
{
    stopping_ = true;
    if (stop_pipe_[1] >= 0) {
        char byte = 0;
        (void)!write(stop_pipe_[1], &byte, 1);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (auto &worker : workers_) {
        worker.join();
    }
    if (listen_fd_ >= 0) {
        (void)close(listen_fd_);
        (void)unlink(path_.c_str());
    }
    for (int fd : stop_pipe_) {
        if (fd >= 0) {
            (void)close(fd);
        }
    }
}

// Affects connections whose worker has not yet copied the script; those already running keep the
// old one.
void FakeHost::SetScript(std::vector<HostStep> script)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<std::string> FakeHost::Requests()
{
    std::lock_guard lock(mutex_);
    return requests_;
}

int FakeHost::Connections()
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void FakeHost::WaitIdle()
{
    if (listen_fd_ < 0) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            pollfd pending{listen_fd_, POLLIN, 0};
            // A client may have connected but still sit in the listen queue, so no active worker
            // is not enough to be idle. At the deadline the wait ends without reporting it.
            if (active_ == 0 && poll(&pending, 1, 0) == 0) {
                return;
            }
        }
        usleep(500);
    }
}

void FakeHost::AcceptLoop()
{
    while (!stopping_) {
        if (!WaitReadable(listen_fd_, stop_pipe_[0], -1)) {
            return;
        }
        // Accepting under the lock lets WaitIdle() tell "nothing pending" from
        // "accepted but not yet counted".
        std::lock_guard lock(mutex_);
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++connections_;
        ++active_;
        requests_.emplace_back();
        // An index, not a reference, since later connections may reallocate requests_.
        const std::size_t slot = requests_.size() - 1;
        workers_.emplace_back([this, fd, slot] { Serve(fd, slot); });
    }
}

// Bytes go into record as they arrive, so a request cut short is still recorded. The time limit
// applies to each wait, not to the whole read.
bool FakeHost::ReadExactly(int fd, char *data, std::size_t size, std::string &record)
{
    std::size_t done = 0;
    while (done < size) {
        if (!WaitReadable(fd, stop_pipe_[0], kIoLimitMs)) {
            return false;
        }
        ssize_t n = read(fd, data + done, size - done);
        if (n <= 0) {
            return false;
        }
        record.append(data + done, static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void FakeHost::Serve(int fd, std::size_t slot)
{
    std::vector<HostStep> script;
    {
        std::lock_guard lock(mutex_);
        script = script_;
    }
    std::string record;
    for (const HostStep &step : script) {
        if (stopping_) {
            break;
        }
        bool go_on = true;
        switch (step.kind) {
            case HostStep::Kind::kReadRequest: {
                std::uint32_t length = 0;
                go_on = ReadExactly(fd, reinterpret_cast<char *>(&length), sizeof length, record);
                if (go_on) {
                    // Caps the body at 1 MiB (1048576 bytes) whatever length the client claims; a
                    // length of 0 succeeds without waiting.
                    std::string body(std::min<std::uint32_t>(length, 1u << 20), '\0');
                    go_on = ReadExactly(fd, body.data(), body.size(), record);
                }
                // Recorded before anything is answered, so a client that has
                // its reply finds its request in Requests().
                std::lock_guard lock(mutex_);
                requests_[slot] = record;
                break;
            }
            case HostStep::Kind::kSend:
                // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that
                // would end the test process.
                go_on = send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(step.bytes.size());
                break;
            case HostStep::Kind::kAnswer: {
                // The callback sees everything read so far on this connection, length headers
                // included. No value closes the connection without a reply.
                const std::optional<std::string> reply = step.answer(record);
                go_on = reply.has_value();
                if (go_on) {
                    const std::string frame = FrameBytes(*reply);
                    go_on = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(frame.size());
                }
                break;
            }
            case HostStep::Kind::kWaitDrained: {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoLimitMs);
                int unread = 0;
                // SIOCOUTQ stays above zero while the peer has sent bytes left to read, so the
                // next step runs after the client took them, or after the limit.
                while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 &&
                       std::chrono::steady_clock::now() < deadline) {
                    usleep(200);
                }
                break;
            }
            case HostStep::Kind::kPause:
                usleep(static_cast<useconds_t>(step.milliseconds) * 1000);
                break;
            // Discards what the client sends, outside the record, and ends early when the client
            // closes. kStall below reads nothing and does not notice a close.
            case HostStep::Kind::kHold: {
                auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.milliseconds);
                char sink[256];
                while (!stopping_) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count();
                    if (left <= 0 || !WaitReadable(fd, stop_pipe_[0], static_cast<int>(left))) {
                        break;
                    }
                    if (read(fd, sink, sizeof sink) <= 0) {
                        break;
                    }
                }
                break;
            }
            case HostStep::Kind::kStall: {
                auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.milliseconds);
                while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
                    usleep(10000);
                }
                break;
            }
            case HostStep::Kind::kRun:
                step.action();
                break;
        }
        if (!go_on) {
            break;
        }
    }
    (void)close(fd);
    // The count drops only after the close, so once WaitIdle() sees zero, the served connections
    // are closed and their records final.
    std::lock_guard lock(mutex_);
    requests_[slot] = std::move(record);
    --active_;
}

}  // namespace vexo::test
