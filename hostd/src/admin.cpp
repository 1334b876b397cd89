/*
 * Answers status requests on a Unix socket from a single thread that runs from Start until the
 * stop event is signalled. A connection passes through a check of the peer's credentials, a read
 * of one length-prefixed frame, the parsing of its JSON and the sending of one framed reply. The
 * stop event is part of each poll, so a stop also cuts short a wait for a slow client. Start must
 * have made that event before the thread runs.
 */
#include "admin.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "protocol.h"
#include "vexo/json_document.h"
#include "vexo/wire.h"

namespace vexo::hostd {
namespace {

std::string ErrorPayload(ErrorCode code)
{
    // The text is copied into a string, so the caller keeps nothing of this local buffer.
    ReplyBuffer reply;
    return std::string(AnswerError(code, reply));
}

std::string Frame(std::string_view payload)
{
    std::string frame(wire::kHeaderSize, '\0');
    wire::EncodeHeader(static_cast<std::uint32_t>(payload.size()), frame.data());
    frame += payload;
    return frame;
}

}  // namespace

bool AdminPeerAllowed(int fd, uid_t own_uid, std::optional<gid_t> group) noexcept
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        return false;
    }
    if (peer.uid == 0 || peer.uid == own_uid) {
        return true;
    }
    if (!group) {
        return false;
    }
    if (peer.gid == *group) {
        return true;
    }
    // The supplementary groups the peer had when it connected.
    std::array<gid_t, 256> groups{};
    // Counted in bytes both ways: 1024 go in as the room available, and a peer with 3 groups
    // brings back 12, which puts `end` 3 entries past the beginning.
    length = sizeof groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
        return false;  // more than 256 groups, or an old kernel: refused
    }
    const auto end = groups.begin() + length / sizeof(gid_t);
    return std::find(groups.begin(), end, *group) != end;
}

AdminServer::AdminServer(UniqueFd listen_fd, std::optional<gid_t> group, std::function<std::string()> status)
    : listen_fd_(std::move(listen_fd)), group_(group), status_(std::move(status))
{
}

AdminServer::~AdminServer()
{
    // The thread may be in a poll without a timeout, so it has to be woken before the join. If
    // Start was not called or threw, there is no thread to join and Stop finds no descriptor.
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void AdminServer::Start()
{
    // Made before the thread starts, because Loop polls this descriptor from its first pass.
    stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { Loop(); });
}

void AdminServer::Stop() noexcept
{
    // Only signals and does not wait; the destructor joins. Nothing reads the event back, so it
    // stays readable, and every later poll in Loop or WaitFor sees the stop too.
    if (stop_fd_) {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(stop_fd_.Get(), &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }
}

bool AdminServer::WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) const noexcept
{
    for (;;) {
        // Worked out again on each pass, so an interrupted poll does not start the time afresh.
        // Rounding up turns a remaining 0.4 ms into 1 rather than 0, which would count as expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        std::array<pollfd, 2> waiting{{{fd, events, 0}, {stop_fd_.Get(), POLLIN, 0}}};
        const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A stop wins even when `fd` is ready as well. An error or hang-up on `fd` counts as
        // ready, and the caller learns of it from its next recv or send.
        if (ready <= 0 || waiting[1].revents != 0) {
            return false;
        }
        return true;
    }
}

void AdminServer::Loop()
{
    for (;;) {
        std::array<pollfd, 2> waiting{{{listen_fd_.Get(), POLLIN, 0}, {stop_fd_.Get(), POLLIN, 0}}};
        const int ready = ::poll(waiting.data(), waiting.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            log_.Format(Severity::kError, "admin socket: waiting for connections failed: %s",
                        std::strerror(errno));
            return;
        }
        if (waiting[1].revents != 0) {
            return;
        }
        const UniqueFd fd(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_.Format(Severity::kError, "admin socket: cannot accept a connection: %s",
                            std::strerror(errno));
                // The connection that could not be accepted keeps the listening socket readable,
                // so without a pause this loop would spin. poll ignores the descriptor -1, which
                // leaves the stop event as the one thing that can end the 100 ms early.
                WaitFor(-1, 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
            }
            continue;
        }
        // An exception that left the thread function would terminate the daemon; here it costs one
        // connection.
        try {
            Serve(fd.Get());
        } catch (const std::exception &error) {
            log_.Format(Severity::kError, "admin socket: %s", error.what());
        }
    }
}

void AdminServer::Serve(int fd)
{
    if (!AdminPeerAllowed(fd, ::geteuid(), group_)) {
        ucred peer{};
        socklen_t length = sizeof peer;
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
        log_.Format("refused admin connection from pid %d uid %u gid %u", static_cast<int>(peer.pid),
                    peer.uid, peer.gid);
        // A refused peer gets a single attempt without waiting, so it cannot hold up the thread.
        const std::string frame = Frame(ErrorPayload(ErrorCode::kForbidden));
        (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    // One deadline for the whole request: a client that sends a byte at a time does not gain time
    // with each of them.
    const auto read_deadline = std::chrono::steady_clock::now() + kAdminStepTimeout;
    std::vector<char> request(wire::kHeaderSize + kMaxAdminRequest);
    std::size_t received = 0;
    std::string payload;
    for (;;) {
        const ssize_t got = ::recv(fd, request.data() + received, request.size() - received, MSG_DONTWAIT);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            if (received >= wire::kHeaderSize) {
                // The announced length is judged before the body arrives, so 4097 is refused from
                // the header alone. A full buffer holds any permitted frame, so the loop ends
                // before recv could be called with no room left, whose 0 would look like the end
                // of the stream.
                const std::uint32_t length = wire::DecodeHeader(request.data());
                if (length > kMaxAdminRequest) {
                    payload = ErrorPayload(ErrorCode::kRequestTooLarge);
                    break;
                }
                if (received - wire::kHeaderSize >= length) {
                    payload = Answer(std::string_view(request.data() + wire::kHeaderSize, length));
                    break;
                }
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            if (received == 0) {
                return;
            }
            // The peer may have closed only its sending side, so it still gets an answer.
            payload = ErrorPayload(ErrorCode::kTruncatedRequest);
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return;
        }
        if (!WaitFor(fd, POLLIN, read_deadline)) {
            log_.Format("admin socket: dropped a client that sent no complete request within %lld ms",
                        static_cast<long long>(kAdminStepTimeout.count()));
            return;
        }
    }
    const std::string frame = Frame(payload);
    // Sending has a time limit of its own, whatever the reading took.
    const auto send_deadline = std::chrono::steady_clock::now() + kAdminStepTimeout;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t now = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (now > 0) {
            sent += static_cast<std::size_t>(now);
            continue;
        }
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, send_deadline)) {
            continue;
        }
        log_.Format("admin socket: dropped a client that did not take its reply within %lld ms",
                    static_cast<long long>(kAdminStepTimeout.count()));
        return;
    }
}

std::string AdminServer::Answer(std::string_view body)
{
    // The guests' framing ends the text with a NUL; an admin client may
    // leave it out.
    if (!body.empty() && body.back() == '\0') {
        body.remove_suffix(1);
    }
    // One NUL at the end has been taken off; any other, even a second one at the end, is refused
    // here.
    if (body.find('\0') != std::string_view::npos) {
        return ErrorPayload(ErrorCode::kNotNulTerminated);
    }
    const JsonTokener tokener(json_tokener_new());
    if (!tokener) {
        return ErrorPayload(ErrorCode::kInternal);
    }
    json_tokener_set_flags(tokener.get(), JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    const JsonDocument root(json_tokener_parse_ex(tokener.get(), body.data(), static_cast<int>(body.size())));
    // A null root stands for a failed parse and for the text `null` alike. An unfinished text
    // fails the success check, and the end offset makes sure that the value took up the whole
    // body.
    if (!root || json_tokener_get_error(tokener.get()) != json_tokener_success ||
        json_tokener_get_parse_end(tokener.get()) != body.size()) {
        return ErrorPayload(ErrorCode::kNotJson);
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        return ErrorPayload(ErrorCode::kNotObject);
    }
    // Borrowed from `root`, which keeps ownership, so it must not be released here.
    json_object *method = nullptr;
    if (!json_object_object_get_ex(root.get(), "method", &method) ||
        !json_object_is_type(method, json_type_string) ||
        std::string_view(json_object_get_string(method)) != "status") {
        return ErrorPayload(ErrorCode::kUnknownMethod);
    }
    try {
        // A failure to render becomes an error reply, so the client is still answered.
        return status_();
    } catch (const std::exception &error) {
        log_.Format(Severity::kError, "admin socket: cannot render the status: %s", error.what());
        return ErrorPayload(ErrorCode::kInternal);
    }
}

}  // namespace vexo::hostd
