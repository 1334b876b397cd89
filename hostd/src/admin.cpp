/*
 * Answers status and reload requests on a Unix admin socket from a thread of its own, and holds
 * the client that asks a running daemon to reload. Start() registers the listening socket and the
 * stop eventfd in one epoll set, then launches Loop(), which takes one connection at a time
 * through the peer check, a framed read, Answer() and a framed reply. WaitFor() adds the current
 * client's socket to that same set, so a stop also ends a wait on a slow client. Stop() only
 * signals; the destructor signals and joins. RunReload() sends one request, reads until the daemon
 * closes, and turns the reply into an exit status.
 */
#include "admin.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "admission.h"
#include "protocol.h"
#include "vexo/json_document.h"
#include "vexo/wire.h"

namespace vexo::hostd {
namespace {

std::string ErrorPayload(ErrorCode code)
{
    ReplyBuffer reply;
    // The text is copied into a string of its own, so the caller does not depend on the local
    // reply buffer.
    return std::string(AnswerError(code, reply));
}

// {"success":true} after a good reload, else the reason in an error record.
std::string ReloadPayload(const std::string &failure)
{
    if (failure.empty()) {
        return R"({"success":true})";
    }
    const JsonDocument reply(json_object_new_object());
    json_object *error = json_object_new_object();
    // Until it is added to the reply, the error object has no owner and must be released by hand
    // here. json_object_put accepts null, which covers the case where the error object is the one
    // that could not be made.
    if (!reply || error == nullptr) {
        json_object_put(error);
        return ErrorPayload(ErrorCode::kInternal);
    }
    json_object_object_add(error, "code", json_object_new_int(static_cast<int>(ErrorCode::kInternal)));
    json_object_object_add(error, "message",
                           json_object_new_string_len(failure.data(), static_cast<int>(failure.size())));
    json_object_object_add(reply.get(), "success", json_object_new_boolean(0));
    // Adding hands the error object over to the reply, which frees it together with itself; a
    // separate put after this would free it twice.
    json_object_object_add(reply.get(), "error", error);
    // The serialised text belongs to the reply object. The returned string copies it before the
    // reply is destroyed.
    return json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_PLAIN);
}

std::string Frame(std::string_view payload)
{
    // The header counts the payload alone: the 16 bytes of {"success":true} give a frame of
    // kHeaderSize + 16 bytes whose header says 16.
    std::string frame(wire::kHeaderSize, '\0');
    wire::EncodeHeader(static_cast<std::uint32_t>(payload.size()), frame.data());
    frame += payload;
    return frame;
}

}  // namespace

// Decides by the credentials the kernel recorded for the peer, cheapest test first: root or the
// daemon's own uid, then the primary group, then the supplementary groups. Without a configured
// group only the uid test can admit a peer, and a failed query refuses.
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
    // The length still holds the size of the ucred from the first query. It must be the capacity
    // in bytes going in, and comes back as the bytes filled.
    length = sizeof groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
        return false;  // more than 256 groups, or an old kernel: refused
    }
    // Only the filled part is searched: three groups come back as 12 bytes, so three entries. The
    // rest of the array is zeros and would wrongly match group 0.
    const auto end = groups.begin() + length / sizeof(gid_t);
    return std::find(groups.begin(), end, *group) != end;
}

// No thread runs until Start(). Both callbacks are then called from the admin thread, so what they
// touch must allow for that.
AdminServer::AdminServer(UniqueFd listen_fd, std::optional<gid_t> group, std::function<std::string()> status,
                         std::function<std::string()> reload)
    : listen_fd_(std::move(listen_fd)), group_(group), status_(std::move(status)), reload_(std::move(reload))
{
}

AdminServer::~AdminServer()
{
    Stop();
    // The thread is not joinable if Start() was never called or threw. Otherwise the join must
    // finish before the members go, since Loop() uses them; it also waits for a callback still
    // running.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void AdminServer::Start()
{
    (void)stop_.Open();
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!stop_ || !epoll_) {
        throw std::system_error(errno, std::generic_category(), "cannot set up the admin socket");
    }
    // Both are level-triggered and neither wait reads the eventfd, so one poke stays visible:
    // WaitFor() gives up on it, and Loop() then sees it again and returns.
    for (const int fd : {listen_fd_.Get(), stop_.Fd()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot set up the admin socket");
        }
    }
    // Started last, so a failure above throws with no thread left behind.
    thread_ = std::thread([this] { Loop(); });
}

void AdminServer::Stop() noexcept
{
    if (stop_) {
        stop_.Poke();
    }
}

// The client's socket joins the epoll set for the wait; the stop eventfd
// is there already.
bool AdminServer::WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) const noexcept
{
    epoll_event wanted{};
    wanted.events = static_cast<std::uint32_t>(events);
    wanted.data.fd = fd;
    // With fd -1 nothing is added and no event can match, so the call returns false.
    if (fd >= 0 && ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &wanted) != 0) {
        return false;
    }
    bool ready = false;
    for (;;) {
        // The deadline is absolute, so retries after a signal do not extend it. Rounding up
        // matters at the end: 0.4 ms left becomes 1, where truncation would give 0 and end the
        // wait early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            break;
        }
        // One slot each for the listening socket, the eventfd and the client, so a stop is not
        // crowded out when all are ready.
        std::array<epoll_event, 3> got;
        const int count =
            ::epoll_wait(epoll_.Get(), got.data(), static_cast<int>(got.size()), static_cast<int>(left));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        const auto end = got.begin() + std::max(count, 0);
        const bool stopped = std::any_of(
            got.begin(), end, [&](const epoll_event &event) { return event.data.fd == stop_.Fd(); });
        // A stop wins over a ready client. Any event on the client counts as ready, including the
        // hang-up and error events epoll reports unasked; the caller's next recv or send then
        // shows what happened.
        ready = !stopped &&
                std::any_of(got.begin(), end, [&](const epoll_event &event) { return event.data.fd == fd; });
        if (count <= 0 || stopped || ready) {
            break;
        }
    }
    // Left in the set, the socket would make the next wait's EPOLL_CTL_ADD fail with EEXIST, and
    // one request may need several waits.
    if (fd >= 0) {
        (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    return ready;
}

void AdminServer::Loop()
{
    for (;;) {
        std::array<epoll_event, 2> got;
        const int count = ::epoll_wait(epoll_.Get(), got.data(), static_cast<int>(got.size()), -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            log_.Format(Severity::kError, "admin socket: waiting for connections failed: %s",
                        std::strerror(errno));
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (got[static_cast<std::size_t>(i)].data.fd == stop_.Fd()) {
                return;
            }
        }
        const UniqueFd fd(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            // When descriptors or memory run out, the connection stays queued and the listening
            // socket stays readable. The wait keeps this from being retried and logged without
            // end; a stop cuts it short.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_.Format(Severity::kError, "admin socket: cannot accept a connection: %s",
                            std::strerror(errno));
                WaitFor(-1, 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
            }
            continue;
        }
        // An exception leaving the thread function would terminate the process, so a failure with
        // one client is logged and the next one is served.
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
        log_.Format("refused admin connection from %s uid %u gid %u", PidText(peer.pid).c_str(), peer.uid,
                    peer.gid);
        // One non-blocking send, with no wait and no look at the request, so a refused peer cannot
        // hold up the thread.
        const std::string frame = Frame(ErrorPayload(ErrorCode::kForbidden));
        (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    const std::optional<std::string> payload = ReadAndAnswer(fd);
    if (payload) {
        SendReply(fd, Frame(*payload));
    }
}

// The reply payload to the client's one request; none when the client left
// without a word, broke off or was too slow.
std::optional<std::string> AdminServer::ReadAndAnswer(int fd)
{
    // One deadline covers the whole request, so a client sending a byte at a time gains no extra
    // time. The callback runs after it, and SendReply() starts a fresh one.
    const auto read_deadline = std::chrono::steady_clock::now() + kAdminStepTimeout;
    // Room for the largest accepted request. A full buffer has always met one of the returns
    // below, so recv is not called with zero space, whose result of 0 would look like a closed
    // connection.
    std::vector<char> request(wire::kHeaderSize + kMaxAdminRequest);
    std::size_t received = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, request.data() + received, request.size() - received, MSG_DONTWAIT);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            if (received >= wire::kHeaderSize) {
                const std::uint32_t length = wire::DecodeHeader(request.data());
                if (length > kMaxAdminRequest) {
                    return ErrorPayload(ErrorCode::kRequestTooLarge);
                }
                // Bytes beyond the announced length are ignored: with a length of 19 and 25 bytes
                // after the header, the first 19 are answered.
                if (received - wire::kHeaderSize >= length) {
                    return Answer(std::string_view(request.data() + wire::kHeaderSize, length));
                }
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A complete request has returned already, so the end of the stream here means nothing or
        // a fragment. After 3 bytes, say, the client gets an error, which it can still read if it
        // closed only its sending side.
        if (got == 0) {
            return received == 0 ? std::nullopt
                                 : std::optional<std::string>(ErrorPayload(ErrorCode::kTruncatedRequest));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::nullopt;
        }
        if (!WaitFor(fd, EPOLLIN, read_deadline)) {
            log_.Format("admin socket: dropped a client that sent no complete request within %lld ms",
                        static_cast<long long>(kAdminStepTimeout.count()));
            return std::nullopt;
        }
    }
}

void AdminServer::SendReply(int fd, const std::string &frame)
{
    const auto send_deadline = std::chrono::steady_clock::now() + kAdminStepTimeout;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL makes a vanished client an EPIPE error instead of a SIGPIPE, whose default
        // action ends the process.
        const ssize_t now = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (now > 0) {
            sent += static_cast<std::size_t>(now);
            continue;
        }
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, EPOLLOUT, send_deadline)) {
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
        // Just one ending NUL is dropped, so a body ending in two still fails the next check.
        body.remove_suffix(1);
    }
    if (body.find('\0') != std::string_view::npos) {
        return ErrorPayload(ErrorCode::kNotNulTerminated);
    }
    const JsonTokener tokener(json_tokener_new());
    if (!tokener) {
        return ErrorPayload(ErrorCode::kInternal);
    }
    json_tokener_set_flags(tokener.get(), JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    const JsonDocument root(json_tokener_parse_ex(tokener.get(), body.data(), static_cast<int>(body.size())));
    // Parsing must succeed and also end at the last byte of the body. json-c represents the JSON
    // value null as a null pointer, so that body is answered as not JSON rather than as not an
    // object.
    if (!root || json_tokener_get_error(tokener.get()) != json_tokener_success ||
        json_tokener_get_parse_end(tokener.get()) != body.size()) {
        return ErrorPayload(ErrorCode::kNotJson);
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        return ErrorPayload(ErrorCode::kNotObject);
    }
    json_object *method = nullptr;
    if (!json_object_object_get_ex(root.get(), "method", &method) ||
        !json_object_is_type(method, json_type_string)) {
        return ErrorPayload(ErrorCode::kUnknownMethod);
    }
    // The method object and this view are borrowed from root and valid only while it lives.
    const std::string_view name = json_object_get_string(method);
    try {
        if (name == "reload") {
            // Runs to its end on this thread with no time limit; other clients wait in the listen
            // queue meanwhile.
            return ReloadPayload(reload_());
        }
        if (name != "status") {
            return ErrorPayload(ErrorCode::kUnknownMethod);
        }
        return status_();
    } catch (const std::exception &error) {
        log_.Format(Severity::kError, "admin socket: cannot render the status: %s", error.what());
        return ErrorPayload(ErrorCode::kInternal);
    }
}

namespace {

// Sends the reload request on `fd` and reads the whole reply, for as long
// as the reload takes: the service manager bounds that (TimeoutSec=).
std::string AskReload(int fd)
{
    const std::string request = Frame(kReloadRequest);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error(std::string("cannot send the request: ") + std::strerror(errno));
    }
    std::string reply;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::runtime_error(std::string("cannot read the reply: ") + std::strerror(errno));
        }
        // The daemon closes after its one reply, so the end of the stream marks the end of the
        // message.
        if (got == 0) {
            break;
        }
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    // The size test comes first because decoding reads a full header. The announced length must
    // then match exactly, which catches a reply cut short as well as one with extra bytes.
    if (reply.size() < wire::kHeaderSize ||
        reply.size() - wire::kHeaderSize != wire::DecodeHeader(reply.data())) {
        throw std::runtime_error("the daemon closed the connection without a whole reply");
    }
    return reply.substr(wire::kHeaderSize);
}

// "" when the reply says success, else its message.
std::string ReloadFailure(const std::string &payload)
{
    const JsonDocument root(json_tokener_parse(payload.c_str()));
    json_object *success = nullptr;
    // Text that is not JSON leaves root null and falls through both tests to the "unexpected
    // reply" text, so it counts as a failure.
    if (root && json_object_object_get_ex(root.get(), "success", &success) &&
        json_object_get_boolean(success)) {
        return "";
    }
    json_object *error = nullptr;
    json_object *message = nullptr;
    if (root && json_object_object_get_ex(root.get(), "error", &error) &&
        json_object_object_get_ex(error, "message", &message)) {
        return json_object_get_string(message);
    }
    return "unexpected reply: " + payload;
}

}  // namespace

// Returns 0 only once the daemon has reported success; a bad path, a failed connection, a broken
// exchange and a refused reload all give 1 with the reason on err.
int RunReload(const std::string &admin_socket, std::ostream &err)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its NUL as well: with Linux's 108-byte sun_path, 107 characters are
    // the most that fit.
    if (admin_socket.empty() || admin_socket.size() >= sizeof address.sun_path) {
        err << "pexa-hostd reload: the admin socket path " << admin_socket << " is not usable\n";
        return 1;
    }
    std::memcpy(address.sun_path, admin_socket.c_str(), admin_socket.size() + 1);
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        err << "pexa-hostd reload: cannot connect to the admin socket " << admin_socket << ": "
            << std::strerror(errno) << "\n";
        return 1;
    }
    try {
        const std::string failure = ReloadFailure(AskReload(fd.Get()));
        if (!failure.empty()) {
            err << "pexa-hostd reload: the reload failed, the previous configuration stays in force: "
                << failure << "\n";
            return 1;
        }
    } catch (const std::exception &error) {
        err << "pexa-hostd reload: " << admin_socket << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace vexo::hostd
