#include "listener_set.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "config.h"
#include "log.h"

namespace vexo::hostd {
namespace {

// The service manager's store takes descriptors only when it was asked to
// keep some (FileDescriptorStoreMax=); without NOTIFY_SOCKET nobody listens.
bool StoreOffered() noexcept
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && socket[0] != '\0';
}

}  // namespace

Endpoint::Endpoint(Listener listener) noexcept
    : listener_(std::move(listener)), socket_path_(listener_.created_path), stored_(listener_.from_store)
{
    // Accepted connections inherit it: the sender's credentials come with
    // its request, so the serving threads need not ask for them apart.
    const int on = 1;
    (void)::setsockopt(listener_.fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

Endpoint::~Endpoint()
{
    CloseForStop();
}

void Endpoint::Store() noexcept
{
    if (stored_ || listener_.activated || !listener_.fd || !StoreOffered()) {
        return;
    }
    const std::string message = "FDSTORE=1\nFDNAME=" + listener_.guest;
    int fd = listener_.fd.Get();
    const int sent = sd_pid_notify_with_fds(0, 0, message.c_str(), &fd, 1);
    if (sent <= 0) {
        LogFormat(Severity::kWarning, "cannot hand the socket of the guest %s to the service manager: %s",
                  QuoteText(listener_.guest).c_str(), sent < 0 ? std::strerror(-sent) : "no notify socket");
        return;
    }
    stored_ = true;
}

void Endpoint::Unstore() noexcept
{
    if (stored_) {
        const std::string message = "FDSTOREREMOVE=1\nFDNAME=" + listener_.guest;
        (void)sd_pid_notify(0, 0, message.c_str());
        stored_ = false;
    }
}

void Endpoint::Rename(const std::string &guest)
{
    Unstore();
    listener_.guest = guest;
}

void Endpoint::CloseForStop() noexcept
{
    if (!stored_) {
        RemoveSocketFile(listener_);
    }
    listener_.fd.Reset();
}

void Endpoint::CloseForGood() noexcept
{
    Unstore();
    RemoveSocketFile(listener_);
    listener_.fd.Reset();
}

ListenerSet::ListenerSet(const Config &config)
{
    for (Listener &listener : OpenListeners(config)) {
        endpoints_.push_back(std::make_shared<Endpoint>(std::move(listener)));
    }
    for (const auto &endpoint : endpoints_) {
        endpoint->Store();
    }
}

std::vector<std::shared_ptr<Endpoint>> ListenerSet::Plan(const Config &running, const Config &next) const
{
    std::vector<std::shared_ptr<Endpoint>> planned;
    planned.reserve(next.GuestCount());
    planned.push_back(endpoints_[0]);
    for (std::size_t k = 1; k < next.GuestCount(); ++k) {
        const Guest &guest = next.GuestAt(k);
        std::shared_ptr<Endpoint> kept;
        // A socket the daemon made stays with its path, also when the guest
        // it serves is renamed; one the service manager passed stays with
        // the guest it was passed for.
        for (std::size_t i = 1; i < running.GuestCount() && i < endpoints_.size(); ++i) {
            const Guest &old = running.GuestAt(i);
            if (endpoints_[i]->Activated() ? old.name == guest.name : old.socket_path == guest.socket_path) {
                kept = endpoints_[i];
            }
        }
        planned.push_back(kept ? kept : std::make_shared<Endpoint>(CreateGuestListener(next, guest)));
    }
    return planned;
}

void ListenerSet::Commit(std::vector<std::shared_ptr<Endpoint>> planned, const Config &next)
{
    // The store knows a socket by its guest's name: every renamed one leaves
    // it here, before any is stored under its new name below, as names may
    // be swapped.
    for (std::size_t k = 1; k < planned.size(); ++k) {
        if (planned[k]->Guest() != next.GuestAt(k).name) {
            planned[k]->Rename(next.GuestAt(k).name);
        }
    }
    for (const auto &endpoint : endpoints_) {
        bool kept = false;
        for (const auto &in_plan : planned) {
            kept = kept || in_plan == endpoint;
        }
        if (!kept) {
            endpoint->CloseForGood();
        }
    }
    endpoints_ = std::move(planned);
    for (const auto &endpoint : endpoints_) {
        endpoint->Store();
    }
}

void ListenerSet::CloseForStop() noexcept
{
    for (const auto &endpoint : endpoints_) {
        endpoint->CloseForStop();
    }
}

}  // namespace vexo::hostd
