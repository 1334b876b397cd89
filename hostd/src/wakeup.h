#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vexo/unique_fd.h"

namespace vexo::hostd {

// An eventfd in a thread's epoll set: the one way a thread of the daemon
// wakes another. Pokes add up in the counter until the woken thread drains
// it, so a poke is never lost and never needs a lock.
class Wakeup {
public:
    // False (errno set) when no eventfd could be made.
    bool Open() noexcept
    {
        fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        return static_cast<bool>(fd_);
    }

    int Fd() const noexcept { return fd_.Get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

    // Safe from any thread. The counter cannot overflow in practice: it is
    // drained at every wake.
    void Poke() const noexcept
    {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(fd_.Get(), &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }

    // The woken thread: clears the pokes so far (none pending is fine).
    void Drain() const noexcept
    {
        std::uint64_t pokes;
        (void)!::read(fd_.Get(), &pokes, sizeof pokes);
    }

private:
    UniqueFd fd_;
};

}  // namespace vexo::hostd
