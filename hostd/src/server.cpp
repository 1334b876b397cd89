#include "server.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pexa::hostd {
namespace {

constexpr std::size_t kRequestBufferSize = kHeaderSize + kMaxRequestBody;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Each reload gets a number never used before, by any store, so a thread's
// cached copy can never be mistaken for a newer one.
std::atomic<std::uint64_t> g_next_generation{1};

struct ThreadConfigCache {
    const ConfigStore *store = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const Config> config;
};
thread_local ThreadConfigCache t_config_cache;

// Room to receive one request on the fast path; per thread, because the
// fast path never leaves the thread before it is done with it.
thread_local std::array<char, kRequestBufferSize> t_request_buffer;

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

Server::Server(asio::io_context &io, UniqueFd listen_fd, const ConfigStore &configs)
    : io_(io), configs_(configs), acceptor_(io), listen_fd_(listen_fd.Get()), backoff_(io)
{
    acceptor_.assign(asio::local::stream_protocol(), listen_fd.Get());
    listen_fd.Release();
}

Server::~Server() = default;

void Server::Start()
{
    const std::lock_guard lock(accept_mutex_);
    ArmLocked();
}

void Server::Stop()
{
    stop_requested_.store(true, std::memory_order_relaxed);
    const std::lock_guard lock(accept_mutex_);
    stopping_ = true;
    armed_ = false;
    ++wait_sequence_;
    asio::error_code ignored;
    acceptor_.cancel(ignored);
    backoff_.cancel();
}

void Server::FlushLogs()
{
    refusals_log_.Flush();
    drops_log_.Flush();
    accept_log_.Flush();
}

void Server::ArmLocked()
{
    if (armed_ || stopping_ || backing_off_) {
        return;
    }
    armed_ = true;
    const std::uint64_t sequence = ++wait_sequence_;
    acceptor_.async_wait(asio::socket_base::wait_read,
                         [this, sequence](const asio::error_code &error) { OnReadable(sequence, error); });
}

// Out of descriptors or memory: the pending connection cannot be taken, and
// waiting again at once would spin. Pause accepting for a moment instead.
void Server::BackOffLocked()
{
    if (backing_off_ || stopping_) {
        return;
    }
    backing_off_ = true;
    if (armed_) {
        armed_ = false;
        ++wait_sequence_;
        asio::error_code ignored;
        acceptor_.cancel(ignored);
    }
    backoff_.expires_after(kAcceptBackoff);
    backoff_.async_wait([this](const asio::error_code &error) {
        const std::lock_guard lock(accept_mutex_);
        backing_off_ = false;
        if (!error) {
            ArmLocked();
        }
    });
}

void Server::OnReadable(std::uint64_t sequence, const asio::error_code &error)
{
    int fd;
    {
        const std::lock_guard lock(accept_mutex_);
        if (sequence != wait_sequence_) {
            return;  // given up on purpose
        }
        armed_ = false;
        if (error) {
            accept_log_.Format("waiting for connections failed: %s", error.message().c_str());
            BackOffLocked();
            return;
        }
        // Take one connection, then let another thread wait for the next one
        // while this one serves it. Taking it first means a lone connection
        // does not wake a second thread for nothing.
        for (;;) {
            fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED)) {
                break;
            }
        }
        if (fd < 0) {
            const int accept_error = errno;
            if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
                ArmLocked();
                return;
            }
            accept_log_.Format("cannot accept a connection: %s", std::strerror(accept_error));
            BackOffLocked();
            return;
        }
        ArmLocked();
    }
    Admit(UniqueFd(fd));
}

void Server::Report(const PeerCredentials &peer, const ReplyBuffer &reply)
{
    if (const auto error = reply.Error()) {
        const std::string_view name = ErrorName(*error);
        refusals_log_.Format("refused request from pid %d uid %u gid %u: %.*s (code %d)", static_cast<int>(peer.pid),
                    peer.uid, peer.gid, static_cast<int>(name.size()), name.data(), static_cast<int>(*error));
    }
}

void Server::Admit(UniqueFd fd)
{
    const auto accepted = std::chrono::steady_clock::now();
    const std::shared_ptr<const Config> &config = configs_.Current();
    if (live_.fetch_add(1, std::memory_order_relaxed) >= config->max_connections) {
        live_.fetch_sub(1, std::memory_order_relaxed);
        accept_log_.Format("connection limit of %zu reached; closing a new connection", config->max_connections);
        return;
    }
    LiveSlot slot(live_);

    PeerCredentials peer;
    if (!ReadPeer(fd.Get(), peer)) {
        accept_log_.Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        return;
    }

    std::array<char, kRequestBufferSize> &buffer = t_request_buffer;
    ssize_t got;
    do {
        got = ::recv(fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return;  // connected and left without a word, like a liveness probe
    }
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return;
    }
    const std::size_t received = got > 0 ? static_cast<std::size_t>(got) : 0;

    const FrameState state = ExamineFrame(buffer.data(), received);
    if (state == FrameState::kNeedMore) {
        auto connection = std::make_shared<Connection>(*this, peer, config);
        slot.HandOver();
        connection->Start(std::move(fd), std::span<const char>(buffer.data(), received), nullptr, 0, accepted);
        return;
    }

    ReplyBuffer reply;
    if (state == FrameState::kTooLarge) {
        AnswerError(ErrorCode::kRequestTooLarge, reply);
    } else {
        AnswerRequest(std::span<const char>(buffer.data() + kHeaderSize, DecodeHeader(buffer.data())), *config,
                      peer, reply);
    }
    Report(peer, reply);
    const ssize_t sent = SendSome(fd.Get(), reply.Frame());
    if (sent >= 0 && static_cast<std::size_t>(sent) < reply.Frame().size()) {
        // The guest's receive queue is full; finish sending asynchronously.
        auto connection = std::make_shared<Connection>(*this, peer, config);
        slot.HandOver();
        connection->Start(std::move(fd), {}, &reply, static_cast<std::size_t>(sent), accepted);
    }
}

}  // namespace pexa::hostd
