#include "listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace pexa::hostd {
namespace {

[[noreturn]] void Fail(const std::string &path, const std::string &what, int error = 0)
{
    std::string message = "socket " + EscapeText(path) + ": " + what;
    if (error != 0) {
        message += ": ";
        message += std::strerror(error);
    }
    throw StartupError(message);
}

sockaddr_un AddressOf(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        Fail(path, "the path must be 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int ConnectTo(int fd, const sockaddr_un &address)
{
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

// Makes room for our socket: nothing there is fine, a socket file nobody
// listens on is a leftover of a crashed run and goes; anything else stays
// and stops us.
void ClearStaleSocket(const std::string &path, const sockaddr_un &address)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail(path, "cannot examine the path", errno);
    }
    if (!S_ISSOCK(info.st_mode)) {
        Fail(path, "the path exists and is not a socket; refusing to replace it");
    }
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        Fail(path, "cannot create a socket", errno);
    }
    const int error = ConnectTo(probe.Get(), address);
    // EAGAIN: someone listens but the backlog is full.
    if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
        Fail(path, "another service is listening on this socket");
    }
    if (error == ENOENT) {
        return;  // went away meanwhile
    }
    if (error != ECONNREFUSED) {
        Fail(path, "cannot check whether the existing socket is in use", error);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Fail(path, "cannot remove the stale socket file", errno);
    }
    LogFormat(Severity::kNotice, "replaced stale socket file %s", EscapeText(path).c_str());
}

// Removes the file again if start-up fails after bind.
class BoundPath {
public:
    explicit BoundPath(const std::string &path) : path_(path) {}
    BoundPath(const BoundPath &) = delete;
    BoundPath &operator=(const BoundPath &) = delete;
    ~BoundPath()
    {
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    void Keep() { kept_ = true; }

private:
    const std::string &path_;
    bool kept_ = false;
};

Listener CreateListener(const Config &config)
{
    const std::string &path = config.socket_path;
    const sockaddr_un address = AddressOf(path);
    ClearStaleSocket(path, address);

    Listener listener;
    listener.fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.fd) {
        Fail(path, "cannot create a socket", errno);
    }
    // The file takes its mode from the umask at bind: set it so that the
    // socket is never reachable with wider access than configured.
    const mode_t old_umask = ::umask(static_cast<mode_t>(~config.socket_mode & 0777));
    const int bound = ::bind(listener.fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(old_umask);
    if (bound != 0) {
        if (bind_error == EADDRINUSE) {
            Fail(path, "another service took the path while we started");
        }
        Fail(path, "cannot bind", bind_error);
    }
    BoundPath cleanup(path);
    if (::chmod(path.c_str(), config.socket_mode) != 0) {
        Fail(path, "cannot set the socket mode", errno);
    }
    if (config.socket_group && ::chown(path.c_str(), static_cast<uid_t>(-1), *config.socket_group) != 0) {
        Fail(path, "cannot give the socket to group " + std::to_string(*config.socket_group), errno);
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        Fail(path, "cannot examine the new socket", errno);
    }
    // The kernel caps the backlog at net.core.somaxconn.
    if (::listen(listener.fd.Get(), 4096) != 0) {
        Fail(path, "cannot listen", errno);
    }
    cleanup.Keep();
    listener.created_path = path;
    listener.device = info.st_dev;
    listener.inode = info.st_ino;
    return listener;
}

}  // namespace

Listener OpenListener(const Config &config)
{
    const int passed = sd_listen_fds(1);
    if (passed < 0) {
        throw StartupError(std::string("cannot take the sockets passed by the service manager: ") +
                           std::strerror(-passed));
    }
    if (passed == 0) {
        return CreateListener(config);
    }
    if (passed > 1) {
        // Close them all: we would not serve the others.
        for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
            ::close(fd);
        }
        throw StartupError("the service manager passed " + std::to_string(passed) +
                           " sockets; exactly one listening Unix stream socket is expected");
    }
    Listener listener;
    listener.fd.Reset(SD_LISTEN_FDS_START);
    listener.activated = true;
    if (sd_is_socket_unix(listener.fd.Get(), SOCK_STREAM, 1, nullptr, 0) <= 0) {
        throw StartupError("the socket passed by the service manager is not a listening Unix stream socket");
    }
    const int flags = ::fcntl(listener.fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(listener.fd.Get(), F_SETFD, FD_CLOEXEC) != 0) {
        throw StartupError(std::string("cannot prepare the passed socket: ") + std::strerror(errno));
    }
    return listener;
}

void RemoveSocketFile(Listener &listener)
{
    if (listener.created_path.empty()) {
        return;
    }
    struct stat info;
    if (::lstat(listener.created_path.c_str(), &info) == 0 && info.st_dev == listener.device &&
        info.st_ino == listener.inode) {
        ::unlink(listener.created_path.c_str());
    }
    listener.created_path.clear();
}

}  // namespace pexa::hostd
