#pragma once

#include <memory>
#include <string>
#include <vector>

#include "guest.h"
#include "listener.h"

namespace vexo::hostd {

struct Config;

// One guest's listening socket. Closing it removes its socket file, unless
// the service manager keeps a copy of the descriptor for the next start
// (then the file must go on naming it), or the file is not ours.
class Endpoint {
public:
    explicit Endpoint(Listener listener) noexcept;
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;
    ~Endpoint();

    int Fd() const noexcept { return listener_.fd.Get(); }
    const std::string &Guest() const noexcept { return listener_.guest; }
    const std::string &SocketPath() const noexcept { return socket_path_; }
    bool Activated() const noexcept { return listener_.activated; }
    // Hands a copy of the descriptor to the service manager's store, when
    // it offers one (NOTIFY_SOCKET), under the guest's name.
    void Store() noexcept;
    // Serves the guest `guest` from now on: out of the store under its old
    // name at once, stored under the new one by Store().
    void Rename(const std::string &guest);
    // At a stop: a stored socket stays, for the next start to take back.
    void CloseForStop() noexcept;
    // The guest is gone: out of the store, file removed, socket closed.
    void CloseForGood() noexcept;

private:
    // Out of the service manager's store, the socket kept open.
    void Unstore() noexcept;

    Listener listener_;
    const std::string socket_path_;
    bool stored_ = false;
};

// The guests' listening sockets, owned apart from any configuration: the
// serving threads only borrow their descriptors, for as long as the daemon
// tells them to.
class ListenerSet {
public:
    // Takes up the sockets passed by the service manager and makes the
    // others, each then stored. Throws StartupError.
    explicit ListenerSet(const Config &config);

    // The sockets for `next`, in its guest order: those in use for guests
    // that keep their socket path, renamed or not (one the service manager
    // passed: that keep their name; the default guest's always: its socket
    // changes only at the next start), new ones for the others.
    // Throws, leaving nothing behind, when one cannot be made.
    std::vector<std::shared_ptr<Endpoint>> Plan(const Config &running, const Config &next) const;
    // Puts `planned` (made for `next`) in force; every socket no longer in
    // it is closed for good. Only once no thread accepts on those any more.
    void Commit(std::vector<std::shared_ptr<Endpoint>> planned, const Config &next);
    // Closes every socket for a stop.
    void CloseForStop() noexcept;

    const std::vector<std::shared_ptr<Endpoint>> &Endpoints() const noexcept { return endpoints_; }

private:
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

}  // namespace vexo::hostd
