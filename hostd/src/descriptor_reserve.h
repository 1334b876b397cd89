#pragma once

#include <mutex>

#include "vexo/unique_fd.h"

namespace vexo::hostd {

// One descriptor held back for when accept4 fails with EMFILE or ENFILE:
// freed for a moment, it lets a thread take the pending connection and close
// it, so the newcomer is refused at once instead of waking every thread
// again and again.
class DescriptorReserve {
public:
    DescriptorReserve() noexcept;

    // Takes one pending connection of `listen_fd` and closes it. False when
    // nothing could be done (the reserve is with another thread, or lost):
    // the caller then leaves the socket alone for a moment.
    bool AcceptAndCloseOne(int listen_fd) noexcept;

private:
    std::mutex mutex_;
    UniqueFd reserve_;
};

}  // namespace vexo::hostd
