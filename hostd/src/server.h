#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "log.h"
#include "protocol.h"
#include "unique_fd.h"

namespace pexa::hostd {

// Where a complete request frame is, once enough bytes are in.
enum class FrameState { kNeedMore, kComplete, kTooLarge };
FrameState ExamineFrame(const char *data, std::size_t size) noexcept;

// Accepts guests on a listening socket and answers each one's request.
//
// A few accepting threads wait on the listening socket directly, each in an
// epoll set of its own where the socket is registered exclusively, so one
// new connection wakes one thread. That thread answers the usual guest,
// whose request is there at accept or within a moment of it, with plain
// system calls: no heap allocation, no timer, no reactor registration. It
// watches a connection whose request is not there yet in its epoll set for
// that moment while it goes on accepting. A connection whose request is
// still incomplete after that moment becomes an asynchronous Connection with
// a deadline, served by the one thread that runs the io_context, so a slow
// or hostile guest never holds an accepting thread. The accepting thread
// only makes the Connection and posts its start to that thread; see
// connection.h for who touches what.
//
// Only those asynchronous connections take a slot of the connection table;
// the fast path holds a few descriptors per thread at most. A peer refused
// by the allow lists is answered on the fast path and never takes a slot.
// Each uid may hold a few slots at once; when the table is full, the oldest
// connection still waiting for its request is closed to make room.
class Server {
public:
    // Takes ownership of `listen_fd`, which must be non-blocking. Nothing is
    // accepted before Start().
    Server(asio::io_context &io, UniqueFd listen_fd, const ConfigStore &configs, unsigned accept_threads);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Stops and joins the accepting threads.
    ~Server();

    // Starts the accepting threads. Until they are stopped, they keep `io`
    // from running out of work. Throws std::system_error.
    void Start();
    // Stops accepting; exchanges in flight go on until done or due. Safe from
    // any thread, also more than once.
    void Stop() noexcept;
    // Waits for the accepting threads to finish, after Stop().
    void Join();
    // Writes the counts of log lines the rate limits held back.
    void FlushLogs();

    std::size_t LiveConnections() const noexcept { return live_.load(std::memory_order_relaxed); }

private:
    class Connection;
    friend class Connection;

    struct Arrival;

    void AcceptLoop(int epoll_fd);
    bool Pause(std::chrono::milliseconds how_long) const noexcept;
    bool AcceptAndCloseOne() noexcept;
    std::size_t ExpireArrivals(int epoll_fd, std::vector<Arrival> &arrivals, std::size_t &watched);
    std::size_t Settle(int epoll_fd, std::vector<Arrival> &arrivals, std::uint64_t accepted, bool idle);
    void Watch(int epoll_fd, Arrival &arrival, std::size_t index);
    int ArrivalTimeout(const std::vector<Arrival> &arrivals) const noexcept;
    void Begin(int epoll_fd, std::vector<Arrival> &arrivals, UniqueFd fd, std::uint64_t accepted);
    void Progress(int epoll_fd, Arrival &arrival);
    void Expire(int epoll_fd, Arrival &arrival, bool pushed_out);
    static void Unwatch(int epoll_fd, Arrival &arrival) noexcept;
    void Answer(int epoll_fd, Arrival &arrival, FrameState state, bool ended);
    void HandOff(UniqueFd fd, const std::shared_ptr<const Config> &config, PeerCredentials peer,
                 bool peer_known, std::span<const char> received, const ReplyBuffer *reply,
                 std::size_t reply_sent, std::chrono::steady_clock::time_point accepted);
    void Report(const PeerCredentials &peer, const ReplyBuffer &reply);

    // Connections still waiting for their request, oldest first, linked
    // through the Connections themselves.
    struct Links {
        Connection *older = nullptr;
        Connection *newer = nullptr;
    };
    struct Queue {
        Connection *oldest = nullptr;
        Connection *newest = nullptr;
    };
    struct UidSlots {
        std::size_t held = 0;
        Queue waiting;
    };
    static void Push(Queue &queue, Connection &connection, Links Connection::*links) noexcept;
    static void Remove(Queue &queue, Connection &connection, Links Connection::*links) noexcept;

    // The connection table. A slot is taken before a Connection exists and
    // passes to it; the Connection gives it back when it is destroyed.
    // `spoke`: the peer has sent at least part of its request.
    bool TakeSlot(const Config &config, uid_t uid, bool spoke);
    bool UidAtCap(const Config &config, uid_t uid);
    void ReturnSlot(uid_t uid) noexcept;
    // Makes `connection` the newest candidate for eviction.
    void Enlist(Connection &connection) noexcept;
    // Takes it off the candidates: its request is in, or it is going away.
    void Unlist(Connection &connection) noexcept;
    void Leave(Connection &connection) noexcept;
    // The functions below need slots_mutex_.
    void UnlistLocked(Connection &connection) noexcept;
    void DropUid(uid_t uid) noexcept;
    // Closes `victim`, a connection still waiting for its request; its slot
    // becomes free at once. False without a victim.
    bool Evict(Connection *victim, PeerCredentials &evicted) noexcept;
    bool EvictOldest(PeerCredentials &evicted) noexcept;
    static Connection *PickVictim(const Queue &queue, Links Connection::*links) noexcept;
    std::size_t DescriptorRoom() const noexcept;

    asio::io_context &io_;
    const ConfigStore &configs_;
    const UniqueFd listen_fd_;
    // Readable once Stop() was called; never read, so it stays readable and
    // wakes every accepting thread.
    UniqueFd stop_fd_;
    const unsigned accept_threads_;
    std::vector<UniqueFd> epoll_fds_;
    std::vector<std::thread> threads_;

    std::atomic<bool> stopping_{false};
    // Slots taken; written under slots_mutex_, read freely.
    std::atomic<std::size_t> live_{0};
    std::mutex slots_mutex_;
    std::unordered_map<uid_t, UidSlots> per_uid_;
    Queue waiting_;
    // Evicted connections not yet destroyed.
    std::size_t closing_ = 0;
    // Descriptors in use besides connections, counted at Start().
    std::size_t base_descriptors_ = 0;
    // Connections each accepting thread may wait on at once.
    std::size_t arrival_slots_ = 1;
    // Closed to make room for one accept when descriptors run out, so the
    // pending connection can be taken and closed instead of waking every
    // thread again and again.
    std::mutex reserve_mutex_;
    UniqueFd reserve_fd_;
    // Separate budgets, so that a flood of one kind of trouble does not hide
    // another.
    RateLimitedLog refusals_log_{20, "refused requests"};
    RateLimitedLog drops_log_{20, "dropped connections"};
    RateLimitedLog accept_log_{20, "accepting connections", Severity::kError};
    RateLimitedLog limits_log_{20, "connection limits"};
};

}  // namespace pexa::hostd
