#include "daemon_harness.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fd_count.h"
#include "frame.h"
#include "json_ptr.h"

extern char **environ;

namespace pexa::hostd::testing {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads exactly `size` bytes unless the peer closes or time runs out.
ReplyResult::Status ReadExact(int fd, char *data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ReplyResult::Status::kTimeout;
        }
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return ReplyResult::Status::kClosed;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return ReplyResult::Status::kReply;
}

std::atomic<unsigned> g_log_counter{0};

}  // namespace

const char *DaemonBinary()
{
    return PEXA_HOSTD_BINARY;
}

std::string RawFrame(std::string_view body)
{
    return vexotest::Frame(body);
}

std::string TextFrame(std::string_view text)
{
    return vexotest::TextFrame(text);
}

UniqueFd Connect(const std::string &path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path) {
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A connect to a full backlog would block; bound it.
    timeval limit{10, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

bool SendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

ReplyResult ReadReply(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    ReplyResult result;
    std::uint32_t length = 0;
    result.status = ReadExact(fd, reinterpret_cast<char *>(&length), sizeof length, deadline);
    if (result.status != ReplyResult::Status::kReply) {
        return result;
    }
    if (length >= 1024) {
        result.status = ReplyResult::Status::kBadFrame;
        return result;
    }
    result.payload.resize(length);
    result.status = ReadExact(fd, result.payload.data(), length, deadline);
    return result;
}

bool WaitForClose(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    char sink[256];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

ReplyResult Ask(const std::string &socket, std::string_view text)
{
    const UniqueFd fd = Connect(socket);
    if (!fd || !SendAll(fd.Get(), TextFrame(text))) {
        return {ReplyResult::Status::kClosed, {}};
    }
    ReplyResult reply = ReadReply(fd.Get());
    // The daemon closes its end right after the reply; waiting for that
    // keeps the exchange out of descriptor counts taken next.
    if (reply.status == ReplyResult::Status::kReply && !WaitForClose(fd.Get(), 10s)) {
        reply.status = ReplyResult::Status::kBadFrame;
    }
    return reply;
}

std::optional<ErrorReply> ParseErrorReply(std::string_view payload)
{
    const std::string text(payload);
    JsonPtr root(json_tokener_parse(text.c_str()));
    json_object *success = nullptr;
    json_object *error = nullptr;
    json_object *code = nullptr;
    json_object *message = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "success", &success) ||
        !json_object_is_type(success, json_type_boolean) || json_object_get_boolean(success) ||
        !json_object_object_get_ex(root.get(), "error", &error) ||
        !json_object_object_get_ex(error, "code", &code) || !json_object_is_type(code, json_type_int) ||
        !json_object_object_get_ex(error, "message", &message) ||
        !json_object_is_type(message, json_type_string) || json_object_object_length(root.get()) != 2 ||
        json_object_object_length(error) != 2) {
        return std::nullopt;
    }
    return ErrorReply{json_object_get_int(code), json_object_get_string(message)};
}

bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::size_t OpenDescriptorCount(pid_t pid)
{
    const int count = vexotest::OpenDescriptorCount(pid);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

DaemonProcess::DaemonProcess(const TempDir &dir)
    : stderr_path_(dir.File("stderr-" + std::to_string(g_log_counter.fetch_add(1)) + ".log"))
{
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void DaemonProcess::SpawnWith(const std::vector<std::string> &argv, bool notices)
{
    if (pid_ > 0) {
        throw std::logic_error("already started");
    }
    UniqueFd log(::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log) {
        throw std::runtime_error("cannot create " + stderr_path_);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    // Above 3, so that dup2 onto 3 always makes a new descriptor that
    // survives exec.
    UniqueFd notice_source(::fcntl(write_end.Get(), F_DUPFD_CLOEXEC, 10));

    // The child must not believe it was socket-activated or supervised
    // because this test runs under a service manager.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (!variable.starts_with("LISTEN_") && !variable.starts_with("NOTIFY_SOCKET=")) {
            environment.emplace_back(variable);
        }
    }
    environment.insert(environment.end(), extra_environment_.begin(), extra_environment_.end());
    std::vector<char *> env_pointers;
    for (std::string &variable : environment) {
        env_pointers.push_back(variable.data());
    }
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char *> arg_pointers;
    for (std::string &argument : arguments) {
        arg_pointers.push_back(argument.data());
    }
    arg_pointers.push_back(nullptr);

    // A pipe on which the child reports a failed exec.
    int exec_fds[2];
    if (::pipe2(exec_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    UniqueFd exec_read(exec_fds[0]);
    UniqueFd exec_write(exec_fds[1]);
    const int log_fd = log.Get();
    const int stderr_fd = stderr_fd_ ? stderr_fd_.Get() : log_fd;
    const int notice_fd = notices ? notice_source.Get() : -1;
    const int exec_fd = exec_write.Get();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec. The daemon dies with the
        // test however the test ends, and SIGKILL leaves it no time to remove
        // its socket: that lies in the test's temporary directory, which a
        // killed test leaves behind anyway. The death signal follows the
        // forking thread: tests start daemons on their main thread. A parent
        // gone before prctl is caught by getppid.
        int error = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            error = ECHILD;
        } else if (::dup2(log_fd, STDOUT_FILENO) < 0 || ::dup2(stderr_fd, STDERR_FILENO) < 0 ||
                   (notice_fd >= 0 && ::dup2(notice_fd, 3) < 0)) {
            error = errno;
        } else {
            ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
            error = errno;
        }
        (void)!::write(exec_fd, &error, sizeof error);
        ::_exit(127);
    }
    if (pid_ < 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    exec_write.Reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(exec_read.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(error));
    }
    notices_ = std::move(read_end);
}

bool DaemonProcess::Start(const std::vector<std::string> &args, std::chrono::milliseconds timeout)
{
    Launch(args);
    return NextNotice(timeout) == "READY";
}

void DaemonProcess::Launch(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{DaemonBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back("--ready-fd");
    argv.emplace_back("3");
    SpawnWith(argv, true);
}

void DaemonProcess::Spawn(const std::vector<std::string> &argv)
{
    SpawnWith(argv, false);
}

bool DaemonProcess::Signal(int signal) const
{
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

std::optional<std::string> DaemonProcess::NextNotice(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (!notices_) {
            return std::nullopt;
        }
        pollfd waiting{notices_.Get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[256];
        const ssize_t got = ::read(notices_.Get(), chunk, sizeof chunk);
        if (got <= 0) {
            notices_.Reset();  // the daemon is gone
            return std::nullopt;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::string DaemonProcess::Stderr() const
{
    return ReadFile(stderr_path_);
}

}  // namespace pexa::hostd::testing
