#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "guest.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {

struct Config;

class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The listening socket, non-blocking. Either handed over by the service
// manager, or created here, in which case the file is ours to remove.
struct Listener {
    UniqueFd fd;
    bool activated = false;
    // Passed by the service manager from its descriptor store, where an
    // earlier run of ours put it: the file at the guest's path is ours.
    bool from_store = false;
    // The guest it serves.
    std::string guest;
    // Set when we created the socket file: its path, the directory that
    // holds it (O_PATH) and its name there, and which file it is.
    std::string created_path;
    UniqueFd directory;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
};

// One listening socket per guest of `config`, in the order of GuestAt.
// Sockets passed by socket activation (LISTEN_FDS) are matched to guests by
// their names (LISTEN_FDNAMES); one that names no configured guest is the
// default guest's. Each guest left without one gets its socket_path created
// with the configured mode and group.
// A stale socket file nobody listens on is replaced; a live one, or a file
// that is not a socket, is refused. The directory must not let anybody but
// root and the daemon's own user and group replace its entries (unless it is
// sticky). The socket is bound under a private name, given its mode and group
// there and renamed into place ready to serve; no step follows a symbolic
// link. Throws StartupError. Works through the directory's descriptor and
// changes nothing process-wide, so it may run while threads serve.
std::vector<Listener> OpenListeners(const Config &config);
// The socket of `guest`, created as above; for a guest added by a reload.
Listener CreateGuestListener(const Config &config, const Guest &guest);

// Creates config.admin_socket the same way, mode 0600, or 0660 and owned
// by admin_group when one is set. Never taken from socket activation.
Listener OpenAdminListener(const Config &config);

// Removes the socket file if we created it and it is still the same file
// (not one another instance put there since).
void RemoveSocketFile(Listener &listener);

}  // namespace vexo::hostd
