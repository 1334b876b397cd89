#include "server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace pexa::hostd {
namespace {

constexpr std::size_t kRequestBufferSize = kHeaderSize + kMaxRequestBody;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long an accepting thread waits for the rest of a request before it
// hands the connection to the io_context. Library guests send theirs within
// microseconds of connecting; a guest that takes longer costs an accepting
// thread at most this much.
constexpr auto kArrivalPatience = std::chrono::milliseconds(1);

// Each reload gets a number never used before, by any store, so a thread's
// cached copy can never be mistaken for a newer one.
std::atomic<std::uint64_t> g_next_generation{1};

struct ThreadConfigCache {
    const ConfigStore *store = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const Config> config;
};
thread_local ThreadConfigCache t_config_cache;

bool ReadPeer(int fd, PeerCredentials &peer) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return false;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    return true;
}

// Sends what it can without waiting; returns the bytes sent, or -1 when the
// peer is gone.
ssize_t SendSome(int fd, std::span<const char> bytes) noexcept
{
    for (;;) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Holds one slot of the connection limit until released or handed on.
class LiveSlot {
public:
    explicit LiveSlot(std::atomic<std::size_t> &live) noexcept : live_(&live) {}
    LiveSlot(const LiveSlot &) = delete;
    LiveSlot &operator=(const LiveSlot &) = delete;
    ~LiveSlot()
    {
        if (live_ != nullptr) {
            live_->fetch_sub(1, std::memory_order_relaxed);
        }
    }
    void HandOver() noexcept { live_ = nullptr; }

private:
    std::atomic<std::size_t> *live_;
};

}  // namespace

ConfigStore::ConfigStore(std::shared_ptr<const Config> initial)
    : config_(std::move(initial)), generation_(g_next_generation.fetch_add(1))
{
}

std::shared_ptr<const Config> ConfigStore::Get() const
{
    const std::lock_guard lock(mutex_);
    return config_;
}

void ConfigStore::Set(std::shared_ptr<const Config> next)
{
    const std::lock_guard lock(mutex_);
    config_ = std::move(next);
    generation_.store(g_next_generation.fetch_add(1), std::memory_order_release);
}

const std::shared_ptr<const Config> &ConfigStore::Current() const
{
    ThreadConfigCache &cache = t_config_cache;
    if (cache.store != this || cache.generation != generation_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(mutex_);
        cache.store = this;
        cache.config = config_;
        cache.generation = generation_.load(std::memory_order_relaxed);
    }
    return cache.config;
}

FrameState ExamineFrame(const char *data, std::size_t size) noexcept
{
    if (size < kHeaderSize) {
        return FrameState::kNeedMore;
    }
    const std::uint32_t length = DecodeHeader(data);
    if (length > kMaxRequestBody) {
        return FrameState::kTooLarge;
    }
    return size - kHeaderSize >= length ? FrameState::kComplete : FrameState::kNeedMore;
}

// A guest whose request did not arrive in one piece at accept. Owned by its
// pending operations; the deadline covers the whole exchange.
class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
public:
    Connection(Server &server, const PeerCredentials &peer, std::shared_ptr<const Config> config)
        : server_(server), peer_(peer), config_(std::move(config)), socket_(server.io_), timer_(server.io_)
    {
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { server_.Release(); }

    // `received` bytes of the request are already in; `reply` is set when
    // the answer is known and only sending remains.
    void Start(UniqueFd fd, std::span<const char> received, const ReplyBuffer *reply,
               std::size_t reply_sent, std::chrono::steady_clock::time_point accepted)
    {
        asio::error_code error;
        fd_ = fd.Get();
        socket_.assign(asio::local::stream_protocol(), fd_, error);
        if (error) {
            server_.accept_log_.Format("cannot serve a connection from pid %d: %s", static_cast<int>(peer_.pid),
                                error.message().c_str());
            return;  // `fd` still owns the descriptor and closes it
        }
        fd.Release();
        std::memcpy(buffer_.data(), received.data(), received.size());
        received_ = received.size();

        timer_.expires_at(accepted + config_->timeout);
        timer_.async_wait([self = shared_from_this()](const asio::error_code &wait_error) {
            if (!wait_error) {
                self->OnDeadline();
            }
        });
        if (reply != nullptr) {
            reply_ = *reply;
            SendRest(reply_sent);
        } else {
            ReadMore();
        }
    }

private:
    void ReadMore()
    {
        socket_.async_read_some(
            asio::buffer(buffer_.data() + received_, buffer_.size() - received_),
            [self = shared_from_this()](const asio::error_code &error, std::size_t count) {
                self->OnRead(error, count);
            });
    }

    void OnRead(const asio::error_code &error, std::size_t count)
    {
        received_ += count;
        if (error || count == 0) {
            if (timed_out_.load(std::memory_order_acquire)) {
                server_.drops_log_.Format("dropped connection from pid %d uid %u gid %u: no complete request within %lld ms",
                                    static_cast<int>(peer_.pid), peer_.uid, peer_.gid,
                                    static_cast<long long>(config_->timeout.count()));
                return Finish();
            }
            if (error == asio::error::eof && received_ > 0) {
                // The guest may have shut down only its sending side and
                // still wait for an answer.
                AnswerError(ErrorCode::kTruncatedRequest, reply_);
                server_.Report(peer_, reply_);
                return SendRest(0);
            }
            return Finish();
        }
        switch (ExamineFrame(buffer_.data(), received_)) {
            case FrameState::kNeedMore:
                return ReadMore();
            case FrameState::kTooLarge:
                AnswerError(ErrorCode::kRequestTooLarge, reply_);
                break;
            case FrameState::kComplete:
                AnswerRequest(std::span<const char>(buffer_.data() + kHeaderSize, DecodeHeader(buffer_.data())),
                              *config_, peer_, reply_);
                break;
        }
        server_.Report(peer_, reply_);
        SendRest(0);
    }

    void SendRest(std::size_t sent)
    {
        const std::span<const char> frame = reply_.Frame();
        const ssize_t now = SendSome(fd_, frame.subspan(sent));
        if (now < 0) {
            return Finish();
        }
        sent += static_cast<std::size_t>(now);
        if (sent == frame.size()) {
            return Finish();
        }
        asio::async_write(socket_, asio::buffer(frame.subspan(sent).data(), frame.size() - sent),
                          [self = shared_from_this()](const asio::error_code &, std::size_t) { self->Finish(); });
    }

    void Finish()
    {
        finished_.store(true, std::memory_order_release);
        // The deadline handler never touches the timer, so cancelling here
        // does not race with it.
        timer_.cancel();
    }

    // Runs on whichever thread the timer completes on, possibly while a read
    // completes on another. It only shuts the descriptor down, a system call
    // on a descriptor that stays open as long as this object lives; the
    // pending read then ends and its handler cleans up.
    void OnDeadline()
    {
        if (finished_.load(std::memory_order_acquire)) {
            return;
        }
        timed_out_.store(true, std::memory_order_release);
        ::shutdown(fd_, SHUT_RDWR);
    }

    Server &server_;
    const PeerCredentials peer_;
    const std::shared_ptr<const Config> config_;
    asio::local::stream_protocol::socket socket_;
    asio::steady_timer timer_;
    int fd_ = -1;
    std::atomic<bool> finished_{false};
    std::atomic<bool> timed_out_{false};
    std::size_t received_ = 0;
    std::array<char, kRequestBufferSize> buffer_;
    ReplyBuffer reply_;
};

Server::Server(asio::io_context &io, UniqueFd listen_fd, const ConfigStore &configs, unsigned accept_threads)
    : io_(io), configs_(configs), listen_fd_(std::move(listen_fd)), accept_threads_(std::max(accept_threads, 1U))
{
}

Server::~Server()
{
    Stop();
    Join();
}

void Server::Start()
{
    stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    for (unsigned i = 0; i < accept_threads_; ++i) {
        UniqueFd epoll_fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_fd) {
            throw std::system_error(errno, std::generic_category(), "epoll_create1");
        }
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.fd = stop_fd_.Get();
        // Exclusive: a new connection wakes one waiting thread, not all.
        epoll_event listen{};
        listen.events = EPOLLIN | EPOLLEXCLUSIVE;
        listen.data.fd = listen_fd_.Get();
        if (::epoll_ctl(epoll_fd.Get(), EPOLL_CTL_ADD, stop_fd_.Get(), &stop) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
        if (::epoll_ctl(epoll_fd.Get(), EPOLL_CTL_ADD, listen_fd_.Get(), &listen) != 0) {
            // Kernels before 4.5 know no exclusive wake-ups; every thread
            // then wakes and all but one find nothing to accept.
            listen.events = EPOLLIN;
            if (errno != EINVAL || ::epoll_ctl(epoll_fd.Get(), EPOLL_CTL_ADD, listen_fd_.Get(), &listen) != 0) {
                throw std::system_error(errno, std::generic_category(), "epoll_ctl");
            }
        }
        epoll_fds_.push_back(std::move(epoll_fd));
    }
    threads_.reserve(accept_threads_);
    for (const UniqueFd &epoll_fd : epoll_fds_) {
        // Held by the thread until it stops accepting, so the io_context
        // does not run out of work while a connection may still be handed
        // to it.
        auto work = asio::make_work_guard(io_);
        threads_.emplace_back([this, fd = epoll_fd.Get(), work = std::move(work)]() mutable {
            AcceptLoop(fd);
            work.reset();
        });
    }
}

void Server::Stop() noexcept
{
    stopping_.store(true, std::memory_order_relaxed);
    if (stop_fd_) {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(stop_fd_.Get(), &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }
}

void Server::Join()
{
    for (std::thread &thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

void Server::FlushLogs()
{
    refusals_log_.Flush();
    drops_log_.Flush();
    accept_log_.Flush();
}

// Waits `how_long` unless stopped first; false once stopped.
bool Server::Pause(std::chrono::milliseconds how_long) const noexcept
{
    pollfd stop{stop_fd_.Get(), POLLIN, 0};
    const int ready = ::poll(&stop, 1, static_cast<int>(how_long.count()));
    return ready == 0 || (ready < 0 && errno == EINTR);
}

void Server::AcceptLoop(int epoll_fd)
{
    // Room to receive one request; the fast path is done with it before it
    // takes the next connection.
    std::array<char, kRequestBufferSize> buffer;
    // Right after a connection, the next one is likely queued already (under
    // load it is): take it without waiting first.
    bool busy = false;
    for (;;) {
        if (busy && !stopping_.load(std::memory_order_relaxed)) {
            const int fd = ::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                Serve(UniqueFd(fd), buffer.data());
                continue;
            }
        }
        busy = false;
        std::array<epoll_event, 2> events;
        const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            accept_log_.Format("waiting for connections failed: %s", std::strerror(errno));
            if (!Pause(kAcceptBackoff)) {
                return;
            }
            continue;
        }
        bool listen_ready = false;
        for (int i = 0; i < ready; ++i) {
            if (events[static_cast<std::size_t>(i)].data.fd == stop_fd_.Get()) {
                return;
            }
            listen_ready = true;
        }
        if (!listen_ready) {
            continue;
        }
        int fd;
        do {
            fd = ::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
        if (fd < 0) {
            const int accept_error = errno;
            if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
                continue;  // another thread was quicker
            }
            // Out of descriptors or memory: the pending connection cannot
            // be taken, and waiting again at once would spin.
            accept_log_.Format("cannot accept a connection: %s", std::strerror(accept_error));
            if (!Pause(kAcceptBackoff)) {
                return;
            }
            continue;
        }
        Serve(UniqueFd(fd), buffer.data());
        busy = true;
    }
}

void Server::Report(const PeerCredentials &peer, const ReplyBuffer &reply)
{
    if (const auto error = reply.Error()) {
        const std::string_view name = ErrorName(*error);
        refusals_log_.Format("refused request from pid %d uid %u gid %u: %.*s (code %d)", static_cast<int>(peer.pid),
                    peer.uid, peer.gid, static_cast<int>(name.size()), name.data(), static_cast<int>(*error));
    }
}

void Server::Serve(UniqueFd fd, char *buffer)
{
    const auto accepted = std::chrono::steady_clock::now();
    const std::shared_ptr<const Config> &config = configs_.Current();
    if (live_.fetch_add(1, std::memory_order_relaxed) >= config->max_connections) {
        live_.fetch_sub(1, std::memory_order_relaxed);
        accept_log_.Format("connection limit of %zu reached; closing a new connection", config->max_connections);
        return;
    }
    LiveSlot slot(live_);

    // The credentials cost a system call; they are only needed for the
    // allow lists and for the log.
    PeerCredentials peer;
    const bool restricted = !config->allowed_uids.empty() || !config->allowed_gids.empty();
    if (restricted && !ReadPeer(fd.Get(), peer)) {
        accept_log_.Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        return;
    }

    std::size_t received = 0;
    bool ended = false;
    FrameState state = FrameState::kNeedMore;
    // The guest usually writes its request right after connecting: wait for
    // it a moment on this one socket before giving up on the fast path.
    const auto patience_end = accepted + kArrivalPatience;
    for (;;) {
        const ssize_t got = ::recv(fd.Get(), buffer + received, kRequestBufferSize - received, MSG_DONTWAIT);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            state = ExamineFrame(buffer, received);
            if (state != FrameState::kNeedMore) {
                break;
            }
            continue;  // more may be there already
        }
        if (got == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= patience_end) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(patience_end - now);
        const timespec timeout{0, static_cast<long>(left.count())};
        pollfd wait{fd.Get(), POLLIN, 0};
        if (::ppoll(&wait, 1, &timeout, nullptr) == 0) {
            break;
        }
    }

    ReplyBuffer reply;
    if (state == FrameState::kNeedMore) {
        if (!ended) {
            slot.HandOver();
            return HandOff(std::move(fd), config, std::span<const char>(buffer, received), nullptr, 0, accepted);
        }
        if (received == 0) {
            return;  // connected and left without a word, like a liveness probe
        }
        // The guest may have shut down only its sending side and still wait
        // for an answer.
        AnswerError(ErrorCode::kTruncatedRequest, reply);
    } else if (state == FrameState::kTooLarge) {
        AnswerError(ErrorCode::kRequestTooLarge, reply);
    } else {
        AnswerRequest(std::span<const char>(buffer + kHeaderSize, DecodeHeader(buffer)), *config, peer, reply);
    }
    if (reply.Error() && !restricted) {
        ReadPeer(fd.Get(), peer);
    }
    Report(peer, reply);
    const ssize_t sent = SendSome(fd.Get(), reply.Frame());
    if (sent >= 0 && static_cast<std::size_t>(sent) < reply.Frame().size()) {
        // The guest's receive queue is full; finish sending asynchronously.
        slot.HandOver();
        HandOff(std::move(fd), config, {}, &reply, static_cast<std::size_t>(sent), accepted);
    }
}

// Turns the connection, whose slot of the limit the caller passes on, into
// an asynchronous Connection.
void Server::HandOff(UniqueFd fd, const std::shared_ptr<const Config> &config, std::span<const char> received,
                     const ReplyBuffer *reply, std::size_t reply_sent, std::chrono::steady_clock::time_point accepted)
{
    PeerCredentials peer;
    if (!ReadPeer(fd.Get(), peer)) {
        Release();
        accept_log_.Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        return;
    }
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(*this, peer, config);
    } catch (const std::bad_alloc &) {
        Release();
        accept_log_.Format("cannot serve a connection from pid %d: out of memory", static_cast<int>(peer.pid));
        return;
    }
    connection->Start(std::move(fd), received, reply, reply_sent, accepted);
}

}  // namespace pexa::hostd
