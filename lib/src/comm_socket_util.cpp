#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "channel_limits.h"
#include "log.h"
#include "socket_io.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

namespace {

using vexo::lib::kChunkBufferSize;
using vexo::lib::kDebugFlagPath;
using vexo::lib::kMaxReplyLength;
using vexo::lib::kReadChunkSize;
using vexo::lib::WaitLimits;
using Clock = vexo::lib::Clock;
using std::chrono::microseconds;

// A socket's own time limit runs on the kernel's coarse timers, which may fire
// up to an eighth of the limit late, and a tick more.
constexpr microseconds kTimerTick{10000};

constexpr microseconds LatestEnd(microseconds limit)
{
    // A zero limit is a call that never waits: no timer is involved.
    return limit.count() == 0 ? limit : limit + limit / 8 + kTimerTick;
}

// The longest socket limit whose latest end still falls within `left`.
constexpr microseconds LimitWithin(microseconds left)
{
    return (left - kTimerTick) * 8 / 9;
}

microseconds LeftUntil(Clock::time_point deadline)
{
    return std::chrono::duration_cast<microseconds>(deadline - Clock::now());
}

bool DebugTracing()
{
    return KESTLFileExist(kDebugFlagPath) != 0;
}

void BoundWaits(int fd, WaitLimits *limits)
{
    const timeval limit{vexo::lib::kSocketWaitSeconds, 0};
    const microseconds set{std::chrono::seconds(vexo::lib::kSocketWaitSeconds)};
    // A fresh AF_UNIX socket accepts both options; SO_SNDTIMEO also bounds a
    // connect that waits for room in the listener's backlog.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0) {
        limits->send = set;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) {
        limits->receive = set;
    }
}

// write(2) for a descriptor that is not a socket, with SIGPIPE kept from the
// process: the signal is blocked for this thread, and one raised by this write
// is taken off again before the old mask comes back.
ssize_t WriteWithoutSigpipe(int fd, const void *data, std::size_t size)
{
    sigset_t pipe_only;
    sigset_t old;
    (void)sigemptyset(&pipe_only);
    (void)sigaddset(&pipe_only, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_only, &old);

    sigset_t pending;
    (void)sigemptyset(&pending);
    (void)sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t written = write(fd, data, size);
    const int saved_errno = errno;
    if (written < 0 && saved_errno == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved_errno;
    return written;
}

// The kernel never restarts a socket call that has a time limit, even for a
// handler installed with SA_RESTART, so a guest's timer or SIGCHLD would fail
// the exchange. The call is made again with what is left of its limit; the
// limit is put back afterwards.
template <typename Call>
auto Uninterrupted(int fd, int limit_option, Call call)
{
    const auto started = Clock::now();
    auto result = call();
    if (result >= 0 || errno != EINTR) {
        return result;
    }
    timeval limit{};
    socklen_t size = sizeof limit;
    const bool limited = getsockopt(fd, SOL_SOCKET, limit_option, &limit, &size) == 0 &&
                         (limit.tv_sec != 0 || limit.tv_usec != 0);
    const auto deadline =
        started + std::chrono::seconds(limit.tv_sec) + std::chrono::microseconds(limit.tv_usec);
    while (result < 0 && errno == EINTR) {
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                errno = EAGAIN;
                break;
            }
            const timeval rest{static_cast<time_t>(left.count() / 1000000),
                               static_cast<suseconds_t>(left.count() % 1000000)};
            (void)setsockopt(fd, SOL_SOCKET, limit_option, &rest, sizeof rest);
        }
        result = call();
    }
    if (limited) {
        const int saved_errno = errno;
        (void)setsockopt(fd, SOL_SOCKET, limit_option, &limit, sizeof limit);
        errno = saved_errno;
    }
    return result;
}

// One write that never raises SIGPIPE. A short count is returned as it is.
ssize_t WriteOnce(int fd, const void *data, std::size_t size)
{
    ssize_t written = Uninterrupted(fd, SO_SNDTIMEO, [&] { return send(fd, data, size, MSG_NOSIGNAL); });
    if (written < 0 && errno == ENOTSOCK) {
        return WriteWithoutSigpipe(fd, data, size);
    }
    return written;
}

// Lowers the socket's send limit when it could outlast the deadline, so that
// the next write ends in time. Only the host exchange passes a deadline, on a
// socket of its own.
bool FitSendLimit(int fd, Clock::time_point deadline, WaitLimits *limits)
{
    if (deadline == Clock::time_point::max()) {
        return true;
    }
    const microseconds left = LeftUntil(deadline);
    if (limits->send && LatestEnd(*limits->send) <= left) {
        return true;
    }
    const microseconds limit = LimitWithin(left);
    if (limit.count() <= 0) {
        errno = EAGAIN;
        return false;
    }
    const timeval option{static_cast<time_t>(limit.count() / 1000000),
                         static_cast<suseconds_t>(limit.count() % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &option, sizeof option) != 0) {
        return false;
    }
    limits->send = limit;
    return true;
}

// One read that ends by the deadline, and never later than the descriptor's
// own limit would end it. When that limit ends it in time the read is made as
// it is, which costs nothing more; otherwise it waits in ppoll for what is
// left. An interrupted read is made again within what is left.
ssize_t ReadBy(int fd, void *data, std::size_t size, Clock::time_point deadline,
               const std::optional<microseconds> &own_limit)
{
    const Clock::time_point started = Clock::now();
    Clock::time_point end = deadline;
    if (own_limit) {
        end = std::min(deadline, started + *own_limit);
        if (started + LatestEnd(*own_limit) <= deadline) {
            const ssize_t got = read(fd, data, size);
            if (got >= 0 || errno != EINTR) {
                return got;
            }
        }
    }
    for (;;) {
        const microseconds left = LeftUntil(end);
        if (left.count() <= 0) {
            errno = EAGAIN;
            return -1;
        }
        const timespec wait{static_cast<time_t>(left.count() / 1000000),
                            static_cast<long>(left.count() % 1000000) * 1000};
        pollfd watch{fd, POLLIN, 0};
        const int ready = ppoll(&watch, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

}  // namespace

int vexo::lib::ConnectToPath(const char *sz_path, int *p_fd, WaitLimits *limits)
{
    if (sz_path == nullptr || p_fd == nullptr) {
        if (p_fd != nullptr) {
            *p_fd = -1;
        }
        VEXO_LOG("parameter error");
        return -1;
    }

    sockaddr_un address{};
    const std::size_t path_length = strnlen(sz_path, sizeof address.sun_path);
    // A cut path would name a different socket than the one asked for.
    if (path_length >= sizeof address.sun_path) {
        *p_fd = -1;
        VEXO_LOG("socket path too long");
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, sz_path, path_length);
    const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length);

    *p_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (*p_fd < 0) {
        VEXO_LOG("error when creating socket, errno=%m");
        return -1;
    }
    BoundWaits(*p_fd, limits);

    // On failure the descriptor stays open and in *p_fd: the caller owns it.
    const int fd = *p_fd;
    if (Uninterrupted(fd, SO_SNDTIMEO, [&] {
            return connect(fd, reinterpret_cast<const sockaddr *>(&address), address_length);
        }) < 0) {
        VEXO_LOG("error when connect socket, errno=%m");
        return -1;
    }
    return 0;
}

int vexo::lib::WriteFrame(int fd, const char *sz_data, Clock::time_point deadline, WaitLimits *limits)
{
    if (sz_data == nullptr || fd == -1) {
        VEXO_LOG("parameter error");
        return -1;
    }
    const std::size_t text_length = std::strlen(sz_data);
    // The header is 32 bits wide; a longer text cannot be framed whole.
    if (text_length >= std::numeric_limits<std::uint32_t>::max()) {
        VEXO_LOG("parameter error");
        return -1;
    }
    const auto length = static_cast<std::uint32_t>(text_length + 1);

    if (!FitSendLimit(fd, deadline, limits) ||
        WriteOnce(fd, &length, sizeof length) != static_cast<ssize_t>(sizeof length)) {
        VEXO_LOG("Failed to prepare size");
        return -1;
    }
    if (!FitSendLimit(fd, deadline, limits) ||
        WriteOnce(fd, sz_data, length) != static_cast<ssize_t>(length)) {
        VEXO_LOG("Failed to send command");
        return -1;
    }
    if (DebugTracing()) {
        VEXO_LOG("write %s to socket", sz_data);
    }
    return 0;
}

int vexo::lib::ReadFrame(int fd, char *sz_buf, std::size_t cb_buf, Clock::time_point deadline,
                         const WaitLimits &limits)
{
    char chunk[kChunkBufferSize] = {};
    if (cb_buf == 0 || fd == -1 || sz_buf == nullptr) {
        VEXO_LOG("parameter error");
        return -1;
    }

    std::uint32_t length = 0;
    if (ReadBy(fd, &length, sizeof length, deadline, limits.receive) != static_cast<ssize_t>(sizeof length)) {
        VEXO_LOG("Failed to get data length");
        return -1;
    }
    if (length > kMaxReplyLength) {
        VEXO_LOG("Illegal data length");
        return -1;
    }

    std::size_t received = 0;
    while (received < length) {
        const ssize_t got = ReadBy(fd, chunk, kReadChunkSize, deadline, limits.receive);
        // A failed read, a peer that closed early or the deadline leaves the
        // reply cut short, which must never pass for a whole one.
        if (got <= 0) {
            VEXO_LOG("Failed on read data from socket");
            return -1;
        }
        const std::size_t total = received + static_cast<std::size_t>(got);
        chunk[got] = '\0';
        if (total > cb_buf - 1) {
            VEXO_LOG("Failed to get data, exceed buffer size");
            return -1;
        }
        // Only the text before a NUL inside the chunk is stored, but the whole
        // chunk counts towards the announced length.
        const std::size_t text_length = std::strlen(chunk);
        std::memcpy(sz_buf + received, chunk, text_length + 1);
        if (DebugTracing()) {
            VEXO_LOG("[%s], total read: %zd, read: %zd", sz_buf, static_cast<ssize_t>(total), got);
        }
        received = total;
    }

    if (DebugTracing()) {
        // The buffer's text as it stands, also after a reply of no bytes left
        // it as it was: never read past its size, which may hold no NUL.
        const std::size_t shown =
            strnlen(sz_buf, std::min<std::size_t>(cb_buf, std::numeric_limits<int>::max()));
        VEXO_LOG("read %.*s from socket", static_cast<int>(shown), sz_buf);
    }
    return 0;
}

extern "C" int SocketConnectByPath(const char *sz_path, int *p_fd)
{
    WaitLimits limits;
    return vexo::lib::ConnectToPath(sz_path, p_fd, &limits);
}

extern "C" int WriteDataToSocket(int fd, const char *sz_data)
{
    WaitLimits limits;
    return vexo::lib::WriteFrame(fd, sz_data, Clock::time_point::max(), &limits);
}

extern "C" int ReadDataFromSocket(int fd, char *sz_buf, size_t cb_buf)
{
    const Clock::time_point deadline = Clock::now() + vexo::lib::kReadBudget;
    // The descriptor may come from anywhere, with any limit or none. A limit
    // of its own still holds where it is the shorter; on one that never
    // waits, or is no descriptor at all, the reads end at once by themselves.
    WaitLimits limits;
    const int flags = fd == -1 ? 0 : fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) {
        limits.receive = microseconds(0);
    } else {
        timeval own{};
        socklen_t size = sizeof own;
        // Only one shorter than the deadline's makes a difference (and a
        // very long one would not fit the arithmetic).
        if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &own, &size) == 0 &&
            (own.tv_sec != 0 || own.tv_usec != 0) && own.tv_sec < vexo::lib::kReadBudget.count()) {
            limits.receive = std::chrono::seconds(own.tv_sec) + microseconds(own.tv_usec);
        }
    }
    return vexo::lib::ReadFrame(fd, sz_buf, cb_buf, deadline, limits);
}
