#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "log.h"
#include "vexo/unique_fd.h"
#include "wakeup.h"

namespace vexo::hostd {

// The admin socket speaks the guests' framing: one request frame (a JSON
// text, its NUL optional), one reply frame, then the daemon closes.
inline constexpr std::string_view kStatusRequest = R"({"method":"status"})";
// Returns once the reload it asked for is complete, with success or the
// reason it failed.
inline constexpr std::string_view kReloadRequest = R"({"method":"reload"})";
inline constexpr std::size_t kMaxAdminRequest = 4096;
// A status reply grows with the guests; far more than a thousand fit.
inline constexpr std::size_t kMaxAdminReply = std::size_t{64} << 20;
// Reading the request, and sending the reply, each end within this.
inline constexpr std::chrono::milliseconds kAdminStepTimeout{2000};

// Whether the peer on `fd` may use the admin socket: root, the daemon's
// own uid, or a member of `group` (primary or supplementary, as the kernel
// reported them at connect). The file mode alone is not trusted.
bool AdminPeerAllowed(int fd, uid_t own_uid, std::optional<gid_t> group) noexcept;

// Answers the admin socket on a thread of its own, one connection at a
// time, waiting in an epoll set of its own: the guests' threads never wait
// for it, and a slow admin client is dropped after kAdminStepTimeout.
class AdminServer {
public:
    // `status` renders the reply to {"method":"status"}; `reload` has the
    // configuration reloaded and returns once that is done: "" or the
    // reason it failed. Both run on the admin thread.
    AdminServer(UniqueFd listen_fd, std::optional<gid_t> group, std::function<std::string()> status,
                std::function<std::string()> reload);
    AdminServer(const AdminServer &) = delete;
    AdminServer &operator=(const AdminServer &) = delete;
    ~AdminServer();

    // Throws std::system_error.
    void Start();
    void Stop() noexcept;
    void FlushLogs() { log_.Flush(); }

private:
    void Loop();
    void Serve(int fd);
    std::optional<std::string> ReadAndAnswer(int fd);
    void SendReply(int fd, const std::string &frame);
    std::string Answer(std::string_view body);
    // Waits until `fd` has `events` or `deadline` passes; false on timeout
    // or stop.
    bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) const noexcept;

    const UniqueFd listen_fd_;
    const std::optional<gid_t> group_;
    const std::function<std::string()> status_;
    const std::function<std::string()> reload_;
    Wakeup stop_;
    UniqueFd epoll_;
    std::thread thread_;
    RateLimitedLog log_{20, "the admin socket"};
};

// `pexa-hostd reload`: asks the admin socket at `admin_socket` for a
// reload and waits for its end. Returns the exit code: 0, or 1 with the
// reason on `err`.
int RunReload(const std::string &admin_socket, std::ostream &err);

}  // namespace vexo::hostd
