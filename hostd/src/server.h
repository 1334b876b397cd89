#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "config.h"
#include "log.h"
#include "protocol.h"
#include "unique_fd.h"

namespace pexa::hostd {

// The configuration in force. Readers on the accept path get it without a
// lock or a reference count change: each thread keeps its own copy and only
// refreshes it when a reload published a new one.
class ConfigStore {
public:
    explicit ConfigStore(std::shared_ptr<const Config> initial);

    std::shared_ptr<const Config> Get() const;
    void Set(std::shared_ptr<const Config> next);
    // Valid until this thread calls Current() again.
    const std::shared_ptr<const Config> &Current() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Config> config_;
    std::atomic<std::uint64_t> generation_;
};

// Where a complete request frame is, once enough bytes are in.
enum class FrameState { kNeedMore, kComplete, kTooLarge };
FrameState ExamineFrame(const char *data, std::size_t size) noexcept;

// Accepts guests on a listening socket and answers each one's request.
//
// A connection whose request is already there when it is accepted (the
// usual case: the guest writes right after connecting) is answered on the
// spot with plain system calls: no heap allocation, no timer, no
// registration with the reactor. Only a slow connection becomes an
// asynchronous Connection with a deadline.
class Server {
public:
    // Takes ownership of `listen_fd`, which must be non-blocking.
    Server(asio::io_context &io, UniqueFd listen_fd, const ConfigStore &configs);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server();

    void Start();
    // Stops accepting; exchanges in flight go on until done or due. Safe from
    // any thread.
    void Stop();
    // Writes the counts of log lines the rate limits held back.
    void FlushLogs();

    std::size_t LiveConnections() const noexcept { return live_.load(std::memory_order_relaxed); }

private:
    class Connection;
    friend class Connection;

    void ArmLocked();
    void BackOffLocked();
    void OnReadable(std::uint64_t sequence, const asio::error_code &error);
    void Admit(UniqueFd fd);
    void Report(const PeerCredentials &peer, const ReplyBuffer &reply);
    void Release() noexcept { live_.fetch_sub(1, std::memory_order_relaxed); }

    asio::io_context &io_;
    const ConfigStore &configs_;
    asio::local::stream_protocol::acceptor acceptor_;
    const int listen_fd_;
    asio::steady_timer backoff_;

    // Guards the acceptor object and the fields below; the accept system
    // call itself runs outside it on the raw descriptor.
    std::mutex accept_mutex_;
    bool stopping_ = false;
    bool armed_ = false;
    bool backing_off_ = false;
    // Bumped whenever a pending wait is given up, so its late completion is
    // recognised and ignored.
    std::uint64_t wait_sequence_ = 0;

    std::atomic<bool> stop_requested_{false};
    std::atomic<std::size_t> live_{0};
    // Separate budgets, so that a flood of one kind of trouble does not hide
    // another.
    RateLimitedLog refusals_log_{20, "refused requests"};
    RateLimitedLog drops_log_{20, "dropped connections"};
    RateLimitedLog accept_log_{20, "accepting connections"};
};

}  // namespace pexa::hostd
