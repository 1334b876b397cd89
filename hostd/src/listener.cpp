#include "listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "config.h"
#include "guarded_directory.h"
#include "log.h"

namespace vexo::hostd {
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

// Where the socket file goes: the directory part of the path (as given) and
// the file's name in it.
struct SplitPath {
    std::string directory;
    std::string name;
};

SplitPath Split(const std::string &path)
{
    const auto slash = path.rfind('/');
    SplitPath split;
    if (slash == std::string::npos) {
        split = {".", path};
    } else {
        split = {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
    }
    if (split.name.empty() || split.name == "." || split.name == "..") {
        Fail(path, "the path must name a file in a directory");
    }
    return split;
}

UniqueFd OpenSocketDirectory(const std::string &path, const std::string &directory)
{
    std::string problem;
    UniqueFd fd = OpenGuardedDirectory(directory, "the socket file", problem);
    if (!fd) {
        Fail(path, problem);
    }
    return fd;
}

// `name` in the directory open as `directory`, as a path that bind and
// connect (which take names) resolve in that very directory, whatever
// happens to its path meanwhile: the process-wide working directory is never
// changed, as threads that resolve relative paths may run. Empty when too
// long for a socket address.
std::string PathInDirectory(int directory, const std::string &name)
{
    std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
    return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

// The name the socket is bound and prepared under before it is renamed into
// place; unique per process, so concurrent starts never share one.
constexpr std::string_view kPrivatePrefix = ".pexa-hostd-";
constexpr std::string_view kPrivateSuffix = ".new";

std::string PrivateName(pid_t pid)
{
    return std::string(kPrivatePrefix) + std::to_string(pid) + std::string(kPrivateSuffix);
}

// The pid in a private name, or 0 when `name` is none.
pid_t PidOfPrivateName(std::string_view name)
{
    if (!name.starts_with(kPrivatePrefix) || !name.ends_with(kPrivateSuffix)) {
        return 0;
    }
    name.remove_prefix(kPrivatePrefix.size());
    name.remove_suffix(kPrivateSuffix.size());
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(std::string(name)));
}

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// Removes private sockets of ours left by a run that died before it renamed
// its socket into place.
void RemoveLeftoverPrivateSockets(int directory, const std::string &directory_path)
{
    UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        return;
    }
    const std::unique_ptr<DIR, DirCloser> entries(::fdopendir(listing.Get()));
    if (!entries) {
        return;
    }
    listing.Release();  // now owned by `entries`
    while (const dirent *entry = ::readdir(entries.get())) {
        const pid_t pid = PidOfPrivateName(entry->d_name);
        if (pid == 0 || (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH))) {
            continue;
        }
        struct stat info;
        if (::fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_uid == ::geteuid() && ::unlinkat(directory, entry->d_name, 0) == 0) {
            LogFormat(Severity::kNotice, "removed leftover socket file %s/%s",
                      EscapeText(directory_path).c_str(), EscapeText(entry->d_name).c_str());
        }
    }
}

// Makes room for our socket: nothing there is fine, a socket file nobody
// listens on is a leftover of a crashed run and goes; anything else stays
// and stops us.
void ClearStaleSocket(const std::string &path, int directory, const std::string &name)
{
    struct stat info;
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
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
    // By the directory's descriptor where the name fits, else by the path
    // (which names the same file unless the directory was moved meanwhile).
    const std::string in_directory = PathInDirectory(directory, name);
    const int error = ConnectTo(probe.Get(), AddressOf(in_directory.empty() ? path : in_directory));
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
    // Only the file probed goes, not one put there since.
    struct stat now;
    if (::fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail(path, "cannot examine the path", errno);
    }
    if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
        Fail(path, "the socket file was replaced while we checked it");
    }
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT) {
        Fail(path, "cannot remove the stale socket file", errno);
    }
    LogFormat(Severity::kNotice, "replaced stale socket file %s", EscapeText(path).c_str());
}

// Removes the private socket file again if start-up fails before it is in
// place; only the file we bound, found by its inode.
class PrivateFile {
public:
    PrivateFile(int directory, const std::string &name) : directory_(directory), name_(name) {}
    PrivateFile(const PrivateFile &) = delete;
    PrivateFile &operator=(const PrivateFile &) = delete;
    ~PrivateFile()
    {
        struct stat info;
        if (!placed_ && pinned_ && ::fstatat(directory_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            info.st_dev == device_ && info.st_ino == inode_) {
            ::unlinkat(directory_, name_.c_str(), 0);
        }
    }
    void Pin(dev_t device, ino_t inode)
    {
        pinned_ = true;
        device_ = device;
        inode_ = inode;
    }
    void Placed() { placed_ = true; }

private:
    const int directory_;
    const std::string &name_;
    bool pinned_ = false;
    bool placed_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Gives the socket file pinned by `pinned` (O_PATH) exactly `mode`, through
// the descriptor rather than by name: no rename in the directory can
// redirect it. The umask is process-wide and stays as it is.
int SetModeOfPinned(int pinned, mode_t mode)
{
    const std::string path = "/proc/self/fd/" + std::to_string(pinned);
    return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

// Makes a guest's own directory in the usual layout when it is missing,
// 0755 whatever the umask: the guest's uid must reach its socket inside.
void MakeGuestDirectory(const std::string &path, const std::string &directory)
{
    if (::mkdir(directory.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            return;
        }
        Fail(path, "cannot make the directory " + EscapeText(directory), errno);
    }
    const UniqueFd made(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.Get(), 0755) != 0) {
        Fail(path, "cannot set the mode of the directory " + EscapeText(directory), errno);
    }
}

// Gives the new socket file under its private name its mode and group,
// reaching it through a descriptor from here on, which no rename or link in
// the directory can redirect; returns what it is.
struct stat PrepareSocketFile(const Config &config, const std::string &path, int directory,
                              const std::string &private_name, PrivateFile &cleanup)
{
    const UniqueFd pinned(::openat(directory, private_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!pinned || ::fstat(pinned.Get(), &info) != 0) {
        Fail(path, "cannot examine the new socket", errno);
    }
    // A hard link to somebody else's socket would show a second link.
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        Fail(path, "the new socket file was replaced before it was set up");
    }
    cleanup.Pin(info.st_dev, info.st_ino);
    if (const int error = SetModeOfPinned(pinned.Get(), config.socket_mode); error != 0) {
        Fail(path, "cannot set the mode of the new socket", error);
    }
    if (::fstat(pinned.Get(), &info) != 0) {
        Fail(path, "cannot examine the new socket", errno);
    }
    if ((info.st_mode & 07777) != config.socket_mode) {
        // Only a default ACL of the directory can do that.
        char got[8];
        std::snprintf(got, sizeof got, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        Fail(path, std::string("the new socket got mode ") + got +
                       " instead of the configured one; check the default ACL of the directory");
    }
    if (config.socket_group && info.st_gid != *config.socket_group &&
        ::fchownat(pinned.Get(), "", static_cast<uid_t>(-1), *config.socket_group, AT_EMPTY_PATH) != 0) {
        Fail(path, "cannot give the socket to group " + std::to_string(*config.socket_group), errno);
    }
    return info;
}

Listener CreateListener(const Config &config, const std::string &path)
{
    AddressOf(path);  // guests must be able to name it
    const SplitPath split = Split(path);
    // A guest's own directory in the usual layout is made when missing;
    // every other directory must exist.
    if (Split(split.directory).directory == kGuestSocketDirectory) {
        MakeGuestDirectory(path, split.directory);
    }
    UniqueFd directory = OpenSocketDirectory(path, split.directory);
    RemoveLeftoverPrivateSockets(directory.Get(), split.directory);
    ClearStaleSocket(path, directory.Get(), split.name);

    Listener listener;
    listener.fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.fd) {
        Fail(path, "cannot create a socket", errno);
    }
    const std::string private_name = PrivateName(::getpid());
    const sockaddr_un address = AddressOf(PathInDirectory(directory.Get(), private_name));
    if (::bind(listener.fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        Fail(path, "cannot bind " + EscapeText(split.directory + "/" + private_name), errno);
    }
    PrivateFile cleanup(directory.Get(), private_name);

    const struct stat info = PrepareSocketFile(config, path, directory.Get(), private_name, cleanup);
    // The kernel caps the backlog at net.core.somaxconn.
    if (::listen(listener.fd.Get(), 4096) != 0) {
        Fail(path, "cannot listen", errno);
    }
    // Never over a file that appeared since the check above.
    if (::renameat2(directory.Get(), private_name.c_str(), directory.Get(), split.name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            Fail(path, "another service took the path while we started");
        }
        Fail(path, "cannot move the new socket into place", errno);
    }
    cleanup.Placed();
    struct stat placed;
    if (::fstatat(directory.Get(), split.name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        placed.st_dev != info.st_dev || placed.st_ino != info.st_ino) {
        Fail(path, "the socket file was replaced while we started");
    }
    listener.created_path = path;
    listener.directory = std::move(directory);
    listener.name = split.name;
    listener.device = info.st_dev;
    listener.inode = info.st_ino;
    return listener;
}

// Whether `fd` was bound by a run of ours (under its private name) and so
// came back from the service manager's store; then the file at `path`, if
// it is a socket of our user's, is taken as ours again, to be removed when
// the guest goes.
bool BoundByUs(int fd)
{
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path)) {
        return false;
    }
    const std::string bound_path(bound.sun_path, strnlen(bound.sun_path, sizeof bound.sun_path));
    const std::size_t slash = bound_path.rfind('/');
    return PidOfPrivateName(slash == std::string::npos ? bound_path : bound_path.substr(slash + 1)) != 0;
}

void AdoptStoredSocket(Listener &listener, const std::string &path)
{
    if (!BoundByUs(listener.fd.Get())) {
        return;
    }
    listener.from_store = true;
    const SplitPath split = Split(path);
    UniqueFd directory(::open(split.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!directory || ::fstatat(directory.Get(), split.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        return;
    }
    listener.created_path = path;
    listener.directory = std::move(directory);
    listener.name = split.name;
    listener.device = info.st_dev;
    listener.inode = info.st_ino;
}

}  // namespace

Listener CreateGuestListener(const Config &config, const Guest &guest)
{
    Listener listener = CreateListener(config, guest.socket_path);
    listener.guest = guest.name;
    return listener;
}

namespace {

struct PassedSocket {
    UniqueFd fd;
    std::string name;
};

// The sockets passed by the service manager, each owned at once, so that
// any failure closes them all.
std::vector<PassedSocket> TakePassedSockets()
{
    char **names = nullptr;
    const int passed = sd_listen_fds_with_names(1, &names);
    if (passed < 0) {
        throw StartupError(std::string("cannot take the sockets passed by the service manager: ") +
                           std::strerror(-passed));
    }
    std::vector<PassedSocket> sockets;
    for (int i = 0; i < passed; ++i) {
        sockets.push_back(
            {UniqueFd(SD_LISTEN_FDS_START + i), names != nullptr && names[i] != nullptr ? names[i] : ""});
    }
    if (names != nullptr) {
        for (int i = 0; i < passed; ++i) {
            std::free(names[i]);
        }
        std::free(names);
    }
    return sockets;
}

constexpr std::size_t kRemovedGuest = static_cast<std::size_t>(-1);

// A socket named after a guest is that guest's; one socket named otherwise
// (the default unit's own name, or none) is the default guest's, except one
// that an earlier run of ours stored for a guest configured no more.
std::size_t GuestOfPassed(const Config &config, const PassedSocket &socket)
{
    for (std::size_t k = 1; k < config.GuestCount(); ++k) {
        if (config.GuestAt(k).name == socket.name) {
            return k;
        }
    }
    const bool stored_for_another = !socket.name.empty() && socket.name != kDefaultGuestName &&
                                    socket.name != config.name && BoundByUs(socket.fd.Get());
    return stored_for_another ? kRemovedGuest : 0;
}

void TakeUpPassed(const Config &config, std::size_t guest, PassedSocket &socket, Listener &listener)
{
    if (listener.fd) {
        throw StartupError(
            guest == 0 ? "the service manager passed more than one socket that names no configured "
                         "guest (" +
                             QuoteText(socket.name) + "); only the default guest's may do so"
                       : "the service manager passed two sockets for the guest " + QuoteText(socket.name));
    }
    listener.fd = std::move(socket.fd);
    listener.activated = true;
    listener.guest = config.GuestAt(guest).name;
    if (sd_is_socket_unix(listener.fd.Get(), SOCK_STREAM, 1, nullptr, 0) <= 0) {
        throw StartupError("the socket passed by the service manager for the guest " +
                           QuoteText(listener.guest) + " is not a listening Unix stream socket");
    }
    const int flags = ::fcntl(listener.fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(listener.fd.Get(), F_SETFD, FD_CLOEXEC) != 0) {
        throw StartupError(std::string("cannot prepare the passed socket: ") + std::strerror(errno));
    }
    AdoptStoredSocket(listener, config.GuestAt(guest).socket_path);
}

}  // namespace

std::vector<Listener> OpenListeners(const Config &config)
{
    std::vector<Listener> listeners(config.GuestCount());
    for (PassedSocket &socket : TakePassedSockets()) {
        const std::size_t guest = GuestOfPassed(config, socket);
        if (guest == kRemovedGuest) {
            // Its guest went while the daemon was down: out of the store.
            const std::string message = "FDSTOREREMOVE=1\nFDNAME=" + socket.name;
            (void)sd_pid_notify(0, 0, message.c_str());
            LogFormat(Severity::kNotice, "closed the stored socket of the guest %s, configured no more",
                      QuoteText(socket.name).c_str());
            continue;
        }
        TakeUpPassed(config, guest, socket, listeners[guest]);
    }
    // The others are made here; a failure takes back the socket files
    // made before it, as nothing will serve them.
    try {
        for (std::size_t k = 0; k < config.GuestCount(); ++k) {
            if (!listeners[k].fd) {
                listeners[k] = CreateGuestListener(config, config.GuestAt(k));
            }
        }
    } catch (...) {
        for (Listener &made : listeners) {
            RemoveSocketFile(made);
        }
        throw;
    }
    return listeners;
}

Listener OpenAdminListener(const Config &config)
{
    Config admin;
    admin.socket_path = config.admin_socket;
    admin.socket_mode = config.admin_group ? 0660 : 0600;
    admin.socket_group = config.admin_group;
    return CreateListener(admin, admin.socket_path);
}

void RemoveSocketFile(Listener &listener)
{
    if (listener.created_path.empty()) {
        return;
    }
    struct stat info;
    if (::fstatat(listener.directory.Get(), listener.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        info.st_dev == listener.device && info.st_ino == listener.inode) {
        ::unlinkat(listener.directory.Get(), listener.name.c_str(), 0);
    }
    listener.created_path.clear();
    listener.directory.Reset();
}

}  // namespace vexo::hostd
