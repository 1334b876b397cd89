#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "config.h"
#include "unique_fd.h"

namespace pexa::hostd {

class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The listening socket, non-blocking. Either handed over by the service
// manager, or created here, in which case the file is ours to remove.
struct Listener {
    UniqueFd fd;
    bool activated = false;
    // Set when we created the socket file.
    std::string created_path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Takes the socket passed by socket activation (LISTEN_FDS) if there is
// one, else creates config.socket_path with the configured mode and group.
// A stale socket file nobody listens on is replaced; a live one, or a file
// that is not a socket, is refused. Throws StartupError.
Listener OpenListener(const Config &config);

// Removes the socket file if we created it and it is still the same file
// (not one another instance put there since).
void RemoveSocketFile(Listener &listener);

}  // namespace pexa::hostd
