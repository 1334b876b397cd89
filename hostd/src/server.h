#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "listener.h"
#include "log.h"
#include "metrics.h"
#include "protocol.h"
#include "vexo/unique_fd.h"
#include "waits.h"

namespace vexo::hostd {

// Token buckets, one per uid per guest socket: `rate` requests a second,
// `burst` at once. Sharded, so accepting threads seldom meet on a lock.
class RequestBuckets {
public:
    using Clock = std::chrono::steady_clock;
    // Takes a token for one request; false when none is left.
    bool Take(std::uint32_t endpoint, uid_t uid, std::size_t rate, std::size_t burst, Clock::time_point now);

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point last;
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, Bucket> buckets;
    };
    std::array<Shard, 16> shards_;
};

// One guest's listening socket, shared by every Serving that serves it and
// by the accepting threads that wait on it. The last owner to let go closes
// it and removes its socket file, so a guest removed by a reload goes once
// the exchanges that started before have ended.
class Endpoint {
public:
    explicit Endpoint(Listener listener);
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;
    ~Endpoint();

    // Never used by another endpoint of this process.
    std::uint32_t Id() const noexcept { return id_; }
    int Fd() const noexcept { return listener_.fd.Get(); }
    const std::string &Guest() const noexcept { return listener_.guest; }
    const std::string &CreatedPath() const noexcept { return created_path_; }
    bool Activated() const noexcept { return listener_.activated; }
    // Adds `requests` to the count of the steady clock's second `second`.
    void Count(std::uint32_t second, std::uint32_t requests) noexcept;
    // The requests counted in `second` so far.
    std::uint32_t Counted(std::uint32_t second) const noexcept;
    // Removes the socket file now if we created it (at a stop).
    void RemoveFile() noexcept;

private:
    std::mutex mutex_;
    Listener listener_;
    const std::string created_path_;
    const std::uint32_t id_;
    // The second (high half) and the requests counted in it (low half). On
    // a line of its own: the threads add to it, and nothing else here is
    // written after construction.
    alignas(64) std::atomic<std::uint64_t> window_{0};
};

// What the server answers from: a Snapshot and each guest's listening
// socket, both in the order of Config::GuestAt, and the guests' places among
// the counters, held while any exchange uses it.
struct Serving : MetricsPlaces, Snapshot {
    Serving(std::shared_ptr<const Config> loaded, std::uint64_t number,
            std::vector<std::shared_ptr<Endpoint>> sockets);

    // The guest served on the endpoint `id`, or kNoGuest (removed since).
    std::size_t GuestOf(std::uint32_t id) const noexcept;
    static constexpr std::size_t kNoGuest = static_cast<std::size_t>(-1);

    std::vector<std::shared_ptr<Endpoint>> endpoints;

private:
    // (endpoint id, guest index), sorted.
    std::vector<std::pair<std::uint32_t, std::size_t>> by_id_;
};
using ServingPtr = std::shared_ptr<const Serving>;

// Where a complete request frame is, once enough bytes are in.
enum class FrameState { kNeedMore, kComplete, kTooLarge };
FrameState ExamineFrame(const char *data, std::size_t size) noexcept;

// Accepts guests on a listening socket and answers each one's request.
//
// A few accepting threads answer the usual guest, whose request is there at
// accept or within a moment of it, with plain system calls: no heap
// allocation, no timer, no reactor registration. With one guest socket they
// sleep in a blocking accept4 on it and then in a blocking recv for the
// request, exactly as the least server would; a watchdog thread interrupts
// (with a signal) a recv that takes longer than a few milliseconds, and an
// accept4 when the thread is wanted elsewhere. Only as many threads accept
// as the guests keep busy, so that a query finds a warm thread: the first
// alone for a lone guest, twice as many whenever those accepting are busy
// nearly all the time, fewer once they have been idle for a while. A thread whose recv was so
// interrupted stops waiting inline for a while and, like every thread when
// there are several guest sockets, watches connections whose request is not
// there yet in an epoll set of its own while it goes on accepting (with
// several sockets the threads wait in those epoll sets, where each socket
// is registered exclusively, so one new connection wakes one thread). A
// connection whose request is still incomplete after a moment becomes an
// asynchronous Connection with a deadline, served by the one thread that
// runs the io_context, so a slow or hostile guest never holds an accepting
// thread for longer than that. The accepting thread only makes the
// Connection and posts its start to that thread; see connection.h for who
// touches what.
//
// Only those asynchronous connections take a slot of the connection table;
// the fast path holds a few descriptors per thread at most. A peer refused
// by the allow lists is answered on the fast path and never takes a slot.
// Each uid may hold a few slots at once; when the table is full, the oldest
// connection still waiting for its request is closed to make room.
class Server {
public:
    // Serves the endpoints of what `servings` holds, as it changes. Nothing
    // is accepted before Start().
    Server(asio::io_context &io, const SnapshotStore<Serving> &servings, unsigned accept_threads);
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
    // Has every accepting thread take up what `servings` holds now: wait on
    // new endpoints, let go of removed ones. Safe from any thread.
    void Reconfigure() noexcept;

    std::size_t LiveConnections() const noexcept { return live_.load(std::memory_order_relaxed); }
    std::size_t ParkedWaits() const { return waits_.Count(); }

private:
    class Connection;
    friend class Connection;

    struct Arrival;
    struct AcceptThread;

    void AcceptLoop(AcceptThread &thread);
    // The two ways of waiting for connections. Each returns true once
    // stopped, false when the other way is the one for the endpoints now.
    bool EpollLoop(AcceptThread &thread, std::vector<Arrival> &arrivals);
    bool BlockingLoop(AcceptThread &thread, std::vector<Arrival> &arrivals);
    void Register(AcceptThread &thread);
    // Waits for the rest of the request in a blocking recv until it is in
    // or the watchdog says the wait is over; true in the second case. The
    // primary thread accepting alone waits kRequestWait at most, in ppoll,
    // and then leaves the connection to its arrivals (false).
    bool ReceiveInline(AcceptThread &thread, int epoll_fd, Arrival &arrival);
    // When the watchdog should interrupt `thread`. Cheap while the watchdog
    // is awake, which it is while connections come in.
    void SetDeadline(AcceptThread &thread, std::chrono::steady_clock::time_point when) noexcept;
    static void ClearDeadline(AcceptThread &thread) noexcept;
    void WatchdogLoop();
    void WakeWatchdog() noexcept;
    // Accepting threads not needed now rest here, until they are, a
    // reconfiguration or a stop.
    void Rest(const AcceptThread &thread);
    // Has more threads accept, unless another did since `from` were seen.
    void Grow(unsigned from) noexcept;
    // Has fewer threads accept, as many as `busy_threads` threads' worth of
    // busy time needs, unless another did since `from` were seen.
    void Shrink(unsigned from, double busy_threads) noexcept;
    void WakeResting() noexcept;
    // Blocking listening sockets when there is one guest socket, for the
    // threads that sleep in accept4 on it; non-blocking ones otherwise.
    void ApplySocketModes() noexcept;
    bool Pause(std::chrono::milliseconds how_long) const noexcept;
    bool AcceptAndCloseOne(int listen_fd) noexcept;
    void MakeRoomForDescriptors(int accept_error);
    void HandOnAll(int epoll_fd, std::vector<Arrival> &arrivals);
    UniqueFd AcceptOnReserve(int listen_fd, bool &taken_one) noexcept;
    std::size_t ExpireArrivals(int epoll_fd, std::vector<Arrival> &arrivals, std::size_t &watched);
    std::size_t Settle(int epoll_fd, std::vector<Arrival> &arrivals, std::uint64_t accepted, bool idle);
    void Watch(int epoll_fd, Arrival &arrival, std::size_t index);
    int ArrivalTimeout(const std::vector<Arrival> &arrivals) const noexcept;
    // Takes up a new connection; returns its arrival if its request is still
    // to come. With `wait_inline`, from `inline_after` on, the request is
    // waited for in a blocking recv first; when the watchdog ends that wait,
    // `inline_after` moves on by kInlineRest.
    Arrival *Begin(int epoll_fd, std::vector<Arrival> &arrivals, UniqueFd fd, std::uint32_t endpoint,
                   std::uint64_t accepted, AcceptThread *wait_inline = nullptr,
                   std::chrono::steady_clock::time_point *inline_after = nullptr,
                   std::chrono::steady_clock::time_point accepted_at = {});
    void Progress(int epoll_fd, Arrival &arrival);
    void Expire(int epoll_fd, Arrival &arrival, bool pushed_out);
    static void Unwatch(int epoll_fd, Arrival &arrival) noexcept;
    void Answer(Arrival &arrival, FrameState state, bool ended);
    void HandOff(UniqueFd fd, const ServingPtr &serving, std::size_t guest, PeerCredentials peer,
                 bool peer_known, std::span<const char> received, const ReplyBuffer *reply,
                 std::size_t reply_sent, std::chrono::steady_clock::time_point accepted);
    // Routes and answers a complete request of guest `guest` of `serving`,
    // unless it is a "wait" to park: then the wait room takes the
    // descriptor (from `owned`, or a copy of `fd`) and the result is true.
    bool Respond(int fd, UniqueFd *owned, std::span<const char> body, const ServingPtr &serving,
                 std::size_t guest, PeerCredentials &peer, bool &peer_known, ReplyBuffer &reply,
                 std::chrono::steady_clock::time_point accepted);
    // Every answered request passes here: its guest, method, result code
    // and time since accept are known here and nowhere else. Logs
    // refusals, counts the reply and writes its audit line if one is due
    // (the peer must be known then: see AuditDue).
    void Report(const Serving &serving, std::size_t guest, const PeerCredentials &peer,
                const ReplyBuffer &reply, std::chrono::steady_clock::time_point accepted);
    static bool AuditDue(const Config &config, const ReplyBuffer &reply) noexcept;
    // Counts a request of guest `guest` at `now`; true once this second's
    // requests on its socket may be past `quiet`. Below that no uid can be
    // over its bucket, so the peer need not be looked up.
    bool Crowded(const Serving &serving, std::size_t guest, std::chrono::steady_clock::time_point now,
                 std::size_t quiet) const noexcept;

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
    const SnapshotStore<Serving> &servings_;
    // Readable once Stop() was called; never read, so it stays readable and
    // wakes every accepting thread.
    UniqueFd stop_fd_;
    const unsigned accept_threads_;
    std::vector<std::unique_ptr<AcceptThread>> accept_state_;
    std::vector<std::thread> threads_;
    // Counts calls of Reconfigure(); each thread notes the count it has
    // taken up, and the watchdog interrupts those behind.
    std::atomic<std::uint64_t> epoch_{0};
    std::thread watchdog_;
    std::mutex watchdog_mutex_;
    std::condition_variable watchdog_cv_;
    bool watchdog_wakeup_ = false;  // under watchdog_mutex_
    // When the watchdog means to wake next (steady clock nanoseconds; the
    // largest value while it sleeps until woken): a thread that sets an
    // earlier deadline wakes it.
    std::atomic<std::int64_t> watchdog_wake_at_{0};

    std::atomic<bool> stopping_{false};
    // How many threads accept with one guest socket, the first ones (see
    // BlockingLoop); written under active_mutex_.
    std::atomic<unsigned> active_{1};
    // The most that accepted before the last return to one, under
    // active_mutex_: as many accept again once one is not enough.
    unsigned resume_ = 2;
    // The most that have accepted since that return, under active_mutex_.
    unsigned peak_ = 1;
    std::mutex active_mutex_;
    std::condition_variable active_cv_;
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
    RateLimitedLog audit_log_{20, "hostserial audit", Severity::kNotice};
    RequestBuckets buckets_;
    WaitRoom waits_;
};

}  // namespace vexo::hostd
