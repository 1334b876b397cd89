#pragma once

#include <sys/types.h>

#include <string>

#include "child_process.h"
#include "vexo/wire.h"

namespace vexo::bench {

// The path the library connects to; inside the private namespace it is a
// symbolic link to the socket of the server a benchmark wants.
using vexo::wire::kHostSocketPath;

// A server in a child process; stopped (SIGTERM, then SIGKILL) when dropped.
// Children also die with the benchmark process.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(vexo::test::ChildProcess child, std::string socket, std::string name)
        : child_(std::move(child)), socket_(std::move(socket)), name_(std::move(name))
    {
    }
    ServerProcess(ServerProcess &&other) noexcept { *this = std::move(other); }
    ServerProcess &operator=(ServerProcess &&other) noexcept;
    ~ServerProcess() { Stop(); }

    void Stop();
    pid_t Pid() const { return child_.Pid(); }
    const std::string &Socket() const { return socket_; }
    const std::string &Name() const { return name_; }
    // VmRSS of the process in KiB, or -1.
    long ResidentKiB() const;

private:
    vexo::test::ChildProcess child_;
    std::string socket_;
    std::string name_;
};

// pexa-hostd from this build on `socket`, reporting host version 4.2.1234.1,
// with the configuration file text `config`. threads 0 keeps the daemon's
// default (one per CPU). A non-empty `wrapper` (words split at blanks) is the
// command the daemon is started under.
ServerProcess StartHostd(const std::string &binary, const std::string &dir, const std::string &socket,
                         int threads, const std::string &wrapper = {}, const std::string &config = "{}\n");

// The minimal blocking server: `threads` threads blocked in accept(2) on one
// listening socket, each answering every request with `frame`.
ServerProcess StartMinimal(const std::string &socket, int threads, const std::string &frame);

// The same work with `threads` threads, each waiting in an epoll set of its
// own (the listener in every set, one thread woken per connection), a
// connection whose request is late waiting there too.
ServerProcess StartMinimalEpoll(const std::string &socket, int threads, const std::string &frame);

// nginx with a configuration of its own in `dir`, answering every request on
// `socket` with `body` as application/json.
ServerProcess StartNginx(const std::string &dir, const std::string &socket, const std::string &body,
                         int workers);

// Points kHostSocketPath at `socket` (atomically replacing the link).
void PointHostSocketAt(const std::string &socket);

}  // namespace vexo::bench
