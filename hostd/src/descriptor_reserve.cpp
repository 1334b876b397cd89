#include "descriptor_reserve.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace vexo::hostd {
namespace {

UniqueFd OpenReserve() noexcept
{
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

DescriptorReserve::DescriptorReserve() noexcept : reserve_(OpenReserve()) {}

bool DescriptorReserve::AcceptAndCloseOne(int listen_fd) noexcept
{
    // Another thread has it: waiting for the mutex would only wait for that
    // thread's accept.
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) {
        return false;
    }
    if (!reserve_) {
        reserve_ = OpenReserve();  // lost to another open earlier
        return false;
    }
    reserve_.Reset();
    int fd;
    do {
        fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == ECONNABORTED);
    const bool done = fd >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    UniqueFd(fd).Reset();
    reserve_ = OpenReserve();
    return done;
}

}  // namespace vexo::hostd
