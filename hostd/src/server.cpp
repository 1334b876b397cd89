#include "server.h"

#include "connection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace pexa::hostd {
namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Out of descriptors and no reserve to take: wait this long, short enough
// to be back at once when descriptors are free again.
constexpr auto kDescriptorBackoff = std::chrono::milliseconds(10);
// Descriptors kept free besides the table: closed connections the io
// thread has yet to close, the configuration file at a reload, the log.
constexpr std::size_t kDescriptorMargin = 16;
// Evicted connections whose descriptors the io thread has yet to close, at
// most; past that a newcomer is closed instead, so a burst of evictions
// cannot use up the margin.
constexpr std::size_t kMaxClosing = kDescriptorMargin / 2;
// How many of the oldest waiting connections are looked at for one that
// has sent nothing new, before the oldest is taken anyway.
constexpr std::size_t kVictimCandidates = 4;
// How long an accepting thread waits for the rest of a request before it
// hands the connection to the io_context. Library guests send theirs within
// microseconds of connecting, unless a loaded machine preempts them between
// connect and send, often for a millisecond or more; a hand-off then costs
// the daemon several times an exchange. The wait costs one place among the
// thread's arrivals, not the thread: it goes on accepting meanwhile.
constexpr auto kArrivalPatience = std::chrono::milliseconds(10);
// How long an accepting thread with no other connection waiting for its
// request waits for the one just accepted before it watches it in its epoll
// set: long enough for a guest that is not preempted (its request follows
// the connect within microseconds), short enough to be less than what a
// connection costs the daemon anyway. Meanwhile the other threads accept.
// Waiting on the one socket alone matters: a ppoll that also watched the
// listening socket or the epoll set would wake on every new connection,
// in every thread that waits so.
constexpr auto kRequestWait = std::chrono::microseconds(100);
// A peer refused by the allow lists gets its answer this soon when it
// sends nothing.
constexpr auto kRefusalPatience = std::chrono::milliseconds(1);
// How long a silent connection of a uid at its cap may wait among the
// arrivals instead of being closed: it may be a guest held up by a busy
// machine, which needs no slot once it speaks.
constexpr auto kSilentGrace = std::chrono::milliseconds(100);
// Connections one accepting thread waits on at once, at most; beyond that
// the one waited on longest goes on to the io_context early. Fewer when
// descriptors are scarce.
constexpr std::size_t kArrivalSlots = 64;
// What such a connection may have sent before it goes on to the io_context;
// a guest's request is a fraction of this.
constexpr std::size_t kArrivalBufferSize = 256;
// Tags of the epoll events that are not about one of those connections.
constexpr std::uint64_t kListenTag = kArrivalSlots;
constexpr std::uint64_t kStopTag = kArrivalSlots + 1;
// At most this many exchanges between tries to accept without waiting,
// while such tries find nothing.
constexpr unsigned kMaxAcceptSkip = 15;

bool ReadPeer(int fd, PeerCredentials &peer) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return false;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    return true;
}

// Waits until `fd` is readable, at most `patience`; true when it is.
bool WaitForRequest(int fd, std::chrono::steady_clock::duration patience) noexcept
{
    const auto ns =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(patience).count(), 0);
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd wait{fd, POLLIN | POLLRDHUP, 0};
    return ::ppoll(&wait, 1, &timeout, nullptr) > 0;
}

UniqueFd OpenReserve() noexcept
{
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Descriptors this process has open; 0 when that cannot be told.
std::size_t CountOpenDescriptors() noexcept
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // less the directory's own
}

}  // namespace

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

Server::Server(asio::io_context &io, UniqueFd listen_fd, const ConfigStore &configs, unsigned accept_threads)
    : io_(io),
      configs_(configs),
      listen_fd_(std::move(listen_fd)),
      accept_threads_(std::max(accept_threads, 1U))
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
        stop.data.u64 = kStopTag;
        // Exclusive: a new connection wakes one waiting thread, not all.
        epoll_event listen{};
        listen.events = EPOLLIN | EPOLLEXCLUSIVE;
        listen.data.u64 = kListenTag;
        if (::epoll_ctl(epoll_fd.Get(), EPOLL_CTL_ADD, stop_fd_.Get(), &stop) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
        if (::epoll_ctl(epoll_fd.Get(), EPOLL_CTL_ADD, listen_fd_.Get(), &listen) != 0) {
            // Kernels before 4.5 know no exclusive wake-ups; every thread
            // then wakes and all but one find nothing to accept.
            listen.events = EPOLLIN;
            if (errno != EINVAL ||
                ::epoll_ctl(epoll_fd.Get(), EPOLL_CTL_ADD, listen_fd_.Get(), &listen) != 0) {
                throw std::system_error(errno, std::generic_category(), "epoll_ctl");
            }
        }
        epoll_fds_.push_back(std::move(epoll_fd));
    }
    reserve_fd_ = OpenReserve();
    // Whatever is open now stays open; the table gets what is left.
    base_descriptors_ = CountOpenDescriptors();
    rlimit limit{};
    // Room for the table as well as the arrivals, where the hard limit allows.
    const std::size_t wanted = base_descriptors_ + kDescriptorMargin + accept_threads_ * (kArrivalSlots + 1) +
                               configs_.Get()->max_connections;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        // Read back below: what counts is the limit in force, raised or not.
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A quarter of the descriptors left may wait with the accepting threads.
    std::size_t spare = std::numeric_limits<std::size_t>::max();
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto available = static_cast<std::size_t>(limit.rlim_cur);
        const std::size_t used = base_descriptors_ + kDescriptorMargin;
        spare = available > used ? available - used : 0;
    }
    arrival_slots_ = std::clamp<std::size_t>(spare / 4 / accept_threads_, 1, kArrivalSlots);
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
    limits_log_.Flush();
}

// Waits `how_long` unless stopped first; false once stopped.
bool Server::Pause(std::chrono::milliseconds how_long) const noexcept
{
    pollfd stop{stop_fd_.Get(), POLLIN, 0};
    const int ready = ::poll(&stop, 1, static_cast<int>(how_long.count()));
    return ready == 0 || (ready < 0 && errno == EINTR);
}

// A connection whose request is not all there at accept. Its accepting
// thread watches it in its own epoll set for a moment while it goes on
// accepting, so a silent peer never holds the thread.
struct Server::Arrival {
    UniqueFd fd;
    std::chrono::steady_clock::time_point accepted;
    // When it goes on unless its request is complete by then.
    std::chrono::steady_clock::time_point due;
    std::size_t received = 0;
    PeerCredentials peer;
    bool peer_known = false;
    bool refused = false;
    // In the thread's epoll set. Until it is, it is looked at again after
    // the next exchange or before the thread waits: under load another
    // exchange is served meanwhile and the request has arrived by then.
    bool watched = false;
    // The thread's count of accepted connections at the last look.
    std::uint64_t looked_at = 0;
    // Zeroed up front, so the memory is the thread's from the start.
    std::array<char, kArrivalBufferSize> buffer{};
};

void Server::AcceptLoop(int epoll_fd)
{
    // Room for the requests of the connections this thread waits on, taken
    // once: the fast path allocates nothing per exchange.
    std::vector<Arrival> arrivals(arrival_slots_);
    // Right after a connection, the next one is likely queued already (under
    // load it is): take it without waiting first.
    bool busy = false;
    // Exchanges to go before the next such try, after tries that found
    // nothing: at light load each costs a failed accept4 and then the
    // epoll_wait anyway.
    unsigned skip = 0;
    unsigned backoff = 0;
    std::uint64_t accepted = 0;
    for (;;) {
        std::size_t watched = 0;
        const std::size_t waiting = ExpireArrivals(epoll_fd, arrivals, watched);
        if (stopping_.load(std::memory_order_relaxed)) {
            busy = false;
        }
        if (waiting > watched) {
            watched = Settle(epoll_fd, arrivals, accepted, !busy);
        }
        bool listen_ready = false;
        if (!busy || watched > 0) {
            std::array<epoll_event, kArrivalSlots + 2> events;
            const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                                           busy ? 0 : ArrivalTimeout(arrivals));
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
            for (int i = 0; i < ready; ++i) {
                const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
                if (tag == kStopTag) {
                    // Those waited on are in flight: they go on without us.
                    for (Arrival &arrival : arrivals) {
                        if (arrival.fd) {
                            Expire(epoll_fd, arrival, true);
                        }
                    }
                    return;
                }
                if (tag == kListenTag) {
                    listen_ready = true;
                } else if (tag < arrivals.size() && arrivals[tag].fd) {
                    Progress(epoll_fd, arrivals[tag]);
                }
            }
        }
        if (!busy && !listen_ready) {
            continue;
        }
        int fd;
        do {
            fd = ::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
        if (fd < 0) {
            const int accept_error = errno;
            if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
                if (!listen_ready) {
                    backoff = std::min(backoff * 2 + 1, kMaxAcceptSkip);
                    skip = backoff;
                }
                busy = false;  // nothing queued, or another thread was quicker
                continue;
            }
            if (accept_error == EMFILE || accept_error == ENFILE) {
                // Refuse the newcomer at once rather than leave it waiting,
                // and free a descriptor for the next one.
                accept_log_.Format("cannot accept a connection: %s; closing a new connection",
                                   std::strerror(accept_error));
                PeerCredentials evicted;
                bool made_room;
                {
                    const std::lock_guard lock(slots_mutex_);
                    made_room = EvictOldest(evicted);
                }
                if (made_room) {
                    limits_log_.Format(
                        "out of descriptors; closed the oldest connection still waiting for its "
                        "request, from pid %d uid %u gid %u",
                        static_cast<int>(evicted.pid), evicted.uid, evicted.gid);
                }
                // accept4 fails so before it looks at the queue: only a
                // readable listening socket says another one waits.
                busy = false;
                if (AcceptAndCloseOne()) {
                    continue;
                }
                if (!Pause(kDescriptorBackoff)) {
                    return;
                }
                continue;
            }
            // Out of descriptors or memory: the pending connection cannot
            // be taken, and waiting again at once would spin.
            accept_log_.Format("cannot accept a connection: %s", std::strerror(accept_error));
            if (!Pause(kAcceptBackoff)) {
                return;
            }
            continue;
        }
        if (!listen_ready) {
            backoff = 0;
        }
        // Also when this one is left waiting for its request: serving the
        // next one first gives it time to arrive.
        Begin(epoll_fd, arrivals, UniqueFd(fd), ++accepted);
        busy = skip == 0;
        skip -= busy ? 0 : 1;
    }
}

// Hands on the connections waited on for too long; returns how many are
// still waited on, `watched` of them in the epoll set.
std::size_t Server::ExpireArrivals(int epoll_fd, std::vector<Arrival> &arrivals, std::size_t &watched)
{
    std::size_t waiting = 0;
    std::chrono::steady_clock::time_point now{};
    for (Arrival &arrival : arrivals) {
        if (!arrival.fd) {
            continue;
        }
        if (now == std::chrono::steady_clock::time_point{}) {
            now = std::chrono::steady_clock::now();
        }
        if (now >= arrival.due) {
            Expire(epoll_fd, arrival, false);
        }
        waiting += arrival.fd ? 1 : 0;
        watched += arrival.fd && arrival.watched ? 1 : 0;
    }
    return waiting;
}

// The connections not in the epoll set yet get a second look once another
// connection was accepted since their first, and join the set if their
// request is still incomplete: a busy thread thus delays a guest by one
// exchange at most. Before the thread waits (`idle`), the one accepted last
// is waited for in one ppoll if it is the only one left, and then every
// one left joins the set. Returns how many are in the set.
std::size_t Server::Settle(int epoll_fd, std::vector<Arrival> &arrivals, std::uint64_t accepted, bool idle)
{
    Arrival *lone = nullptr;
    std::size_t unwatched = 0;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        Arrival &arrival = arrivals[i];
        if (arrival.fd && !arrival.watched && arrival.looked_at != accepted) {
            arrival.looked_at = accepted;
            Progress(epoll_fd, arrival);
            if (arrival.fd && !arrival.watched) {
                Watch(epoll_fd, arrival, i);
            }
        }
        if (arrival.fd && !arrival.watched) {
            ++unwatched;
            lone = &arrival;
        }
    }
    if (idle && unwatched == 1) {
        const auto left = lone->due - std::chrono::steady_clock::now();
        if (WaitForRequest(lone->fd.Get(),
                           std::min<std::chrono::steady_clock::duration>(left, kRequestWait))) {
            Progress(epoll_fd, *lone);
        }
    }
    std::size_t watched = 0;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        Arrival &arrival = arrivals[i];
        if (idle && arrival.fd && !arrival.watched) {
            Watch(epoll_fd, arrival, i);
        }
        watched += arrival.fd && arrival.watched ? 1 : 0;
    }
    return watched;
}

void Server::Watch(int epoll_fd, Arrival &arrival, std::size_t index)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = index;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, arrival.fd.Get(), &event) != 0) {
        return Expire(epoll_fd, arrival, true);
    }
    arrival.watched = true;
}

// Milliseconds until the first connection waited on is due; -1 for none.
int Server::ArrivalTimeout(const std::vector<Arrival> &arrivals) const noexcept
{
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const Arrival &arrival : arrivals) {
        if (arrival.fd && (!first || arrival.due < *first)) {
            first = arrival.due;
        }
    }
    if (!first) {
        return -1;
    }
    const auto left = *first - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

void Server::Begin(int epoll_fd, std::vector<Arrival> &arrivals, UniqueFd fd, std::uint64_t accepted)
{
    std::size_t index = 0;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        if (!arrivals[i].fd) {
            index = i;
            break;
        }
        if (arrivals[i].accepted < arrivals[index].accepted) {
            index = i;
        }
    }
    Arrival &arrival = arrivals[index];
    if (arrival.fd) {
        Expire(epoll_fd, arrival, true);  // all taken: the oldest goes on now
    }
    arrival.fd = std::move(fd);
    arrival.accepted = std::chrono::steady_clock::now();
    arrival.due = arrival.accepted + kArrivalPatience;
    arrival.received = 0;
    arrival.peer = PeerCredentials{};
    arrival.watched = false;
    arrival.looked_at = accepted;

    // The credentials cost a system call; they are needed at once only for
    // the allow lists, which are applied before the request is looked at.
    const Config &config = *configs_.Current();
    const bool restricted = !config.allowed_uids.empty() || !config.allowed_gids.empty();
    if (restricted && !ReadPeer(arrival.fd.Get(), arrival.peer)) {
        accept_log_.Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        arrival.fd.Reset();
        return;
    }
    arrival.peer_known = restricted;
    // A refused peer is answered by this thread, whatever it sends or fails
    // to send, and never takes a slot.
    arrival.refused = restricted && !PeerAllowed(config, arrival.peer);
    if (arrival.refused) {
        arrival.due = arrival.accepted + kRefusalPatience;
    }
    Progress(epoll_fd, arrival);
}

void Server::Unwatch(int epoll_fd, Arrival &arrival) noexcept
{
    if (arrival.watched) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, arrival.fd.Get(), nullptr);
        arrival.watched = false;
    }
}

// Reads what has arrived; answers the request once it is complete, or
// keeps waiting for it.
void Server::Progress(int epoll_fd, Arrival &arrival)
{
    bool ended = false;
    FrameState state = FrameState::kNeedMore;
    for (;;) {
        const ssize_t got = ::recv(arrival.fd.Get(), arrival.buffer.data() + arrival.received,
                                   arrival.buffer.size() - arrival.received, MSG_DONTWAIT);
        if (got > 0) {
            arrival.received += static_cast<std::size_t>(got);
            state = ExamineFrame(arrival.buffer.data(), arrival.received);
            if (state != FrameState::kNeedMore) {
                break;
            }
            if (arrival.received == arrival.buffer.size()) {
                return Expire(epoll_fd, arrival, true);  // a long request: the io_context has room for it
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
            // Closing takes it out of the epoll set.
            arrival.watched = false;
            arrival.fd.Reset();
            return;
        }
        // The guest usually writes its request right after connecting:
        // wait for it a moment.
        const auto now = std::chrono::steady_clock::now();
        if (now >= arrival.due) {
            return Expire(epoll_fd, arrival, false);
        }
        return;  // the loop watches it
    }
    Answer(epoll_fd, arrival, state, ended);
}

// The request did not arrive in time, or the place is needed: the
// connection goes on to the io_context, or a refused peer gets its answer.
void Server::Expire(int epoll_fd, Arrival &arrival, bool pushed_out)
{
    const auto &config = configs_.Current();
    if (!pushed_out && !arrival.refused && arrival.received == 0 &&
        arrival.due < arrival.accepted + kSilentGrace) {
        // Its uid could only have it by giving up one of its own that has
        // begun a request: let it wait here a while longer instead.
        if (!arrival.peer_known) {
            arrival.peer_known = ReadPeer(arrival.fd.Get(), arrival.peer);
        }
        if (arrival.peer_known && UidAtCap(*config, arrival.peer.uid)) {
            arrival.due = arrival.accepted + kSilentGrace;
            return;
        }
    }
    Unwatch(epoll_fd, arrival);
    if (arrival.refused) {
        return Answer(epoll_fd, arrival, FrameState::kNeedMore, false);
    }
    HandOff(std::move(arrival.fd), config, arrival.peer, arrival.peer_known,
            std::span<const char>(arrival.buffer.data(), arrival.received), nullptr, 0, arrival.accepted);
}

void Server::Report(const PeerCredentials &peer, const ReplyBuffer &reply)
{
    if (const auto error = reply.Error()) {
        const std::string_view name = ErrorName(*error);
        refusals_log_.Format("refused request from pid %d uid %u gid %u: %.*s (code %d)",
                             static_cast<int>(peer.pid), peer.uid, peer.gid, static_cast<int>(name.size()),
                             name.data(), static_cast<int>(*error));
    }
}

// Takes one pending connection and closes it, with the reserve descriptor
// freed for it. False when nothing could be done.
bool Server::AcceptAndCloseOne() noexcept
{
    const std::lock_guard lock(reserve_mutex_);
    if (!reserve_fd_) {
        // Lost to another open earlier; try to get it back.
        reserve_fd_ = OpenReserve();
        return static_cast<bool>(reserve_fd_);
    }
    reserve_fd_.Reset();
    int fd;
    do {
        fd = ::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    const bool done = fd >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    UniqueFd closing(fd);
    closing.Reset();
    reserve_fd_ = OpenReserve();
    return done;
}

std::size_t Server::DescriptorRoom() const noexcept
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    // The accepting threads' own: those they wait on and the one each serves.
    const std::size_t used = base_descriptors_ + accept_threads_ * (arrival_slots_ + 1) + kDescriptorMargin;
    const auto available = static_cast<std::size_t>(limit.rlim_cur);
    return available > used ? available - used : 0;
}

void Server::Push(Queue &queue, Connection &connection, Links Connection::*links) noexcept
{
    (connection.*links).older = queue.newest;
    (connection.*links).newer = nullptr;
    (queue.newest != nullptr ? (queue.newest->*links).newer : queue.oldest) = &connection;
    queue.newest = &connection;
}

void Server::Remove(Queue &queue, Connection &connection, Links Connection::*links) noexcept
{
    Links &mine = connection.*links;
    (mine.older != nullptr ? (mine.older->*links).newer : queue.oldest) = mine.newer;
    (mine.newer != nullptr ? (mine.newer->*links).older : queue.newest) = mine.older;
    mine = Links{};
}

bool Server::Evict(Connection *victim, PeerCredentials &evicted) noexcept
{
    if (victim == nullptr) {
        return false;
    }
    UnlistLocked(*victim);
    evicted = victim->peer_;
    // Its slot is free from now on; the io thread closes the descriptor.
    victim->holds_slot_ = false;
    DropUid(victim->peer_.uid);
    live_.fetch_sub(1, std::memory_order_relaxed);
    ++closing_;
    victim->evicted_.store(true, std::memory_order_release);
    // The victim cannot be destroyed meanwhile: that takes slots_mutex_, and
    // its descriptor stays open until then. Its pending read ends at once.
    ::shutdown(victim->fd_, SHUT_RDWR);
    return true;
}

// Of the oldest few in `queue`, the first with nothing unread: one whose
// request has arrived but is not read yet is about to be answered.
Server::Connection *Server::PickVictim(const Queue &queue, Links Connection::*links) noexcept
{
    Connection *candidate = queue.oldest;
    for (std::size_t looked = 0; candidate != nullptr && looked < kVictimCandidates; ++looked) {
        char byte;
        if (::recv(candidate->fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return candidate;
        }
        candidate = (candidate->*links).newer;
    }
    return queue.oldest;
}

bool Server::EvictOldest(PeerCredentials &evicted) noexcept
{
    return Evict(PickVictim(waiting_, &Connection::all_), evicted);
}

void Server::DropUid(uid_t uid) noexcept
{
    const auto held = per_uid_.find(uid);
    if (held != per_uid_.end() && --held->second.held == 0) {
        per_uid_.erase(held);
    }
}

bool Server::UidAtCap(const Config &config, uid_t uid)
{
    const std::lock_guard lock(slots_mutex_);
    const auto held = per_uid_.find(uid);
    return held != per_uid_.end() && held->second.held >= config.max_connections_per_uid;
}

bool Server::TakeSlot(const Config &config, uid_t uid, bool spoke)
{
    enum class Outcome { kTaken, kUidFull, kTableFull, kNoDescriptors };
    Outcome outcome = Outcome::kTaken;
    std::size_t limit = 0;
    bool own_evicted = false;
    bool other_evicted = false;
    PeerCredentials evicted;
    {
        const std::lock_guard lock(slots_mutex_);
        const std::size_t room = DescriptorRoom();
        limit = std::min(config.max_connections, room);
        UidSlots *mine = nullptr;
        try {
            mine = &per_uid_[uid];
        } catch (const std::bad_alloc &) {
            return false;
        }
        // A uid at its cap makes room from its own connections for one that
        // has begun its request, likely a guest that was slow to finish it.
        // One that has sent nothing is closed: a loop of reconnecting silent
        // peers then costs little.
        if (mine->held >= config.max_connections_per_uid) {
            own_evicted = spoke && Evict(PickVictim(mine->waiting, &Connection::same_uid_), evicted);
            outcome = own_evicted ? Outcome::kTaken : Outcome::kUidFull;
        }
        while (outcome == Outcome::kTaken && live_.load(std::memory_order_relaxed) >= limit) {
            // Evictions wait for the io thread; with a few pending, one more
            // would only queue work ahead of the guests it serves.
            if (closing_ < kMaxClosing && EvictOldest(evicted)) {
                other_evicted = true;
            } else {
                outcome = Outcome::kTableFull;
            }
        }
        // Evicted connections keep their descriptors until the io thread
        // has closed them; a few of those fit in the margin.
        if (outcome == Outcome::kTaken &&
            live_.load(std::memory_order_relaxed) + closing_ >= room + kMaxClosing) {
            outcome = Outcome::kNoDescriptors;
        }
        if (outcome == Outcome::kTaken) {
            ++mine->held;
            live_.fetch_add(1, std::memory_order_relaxed);
        } else if (mine->held == 0) {
            per_uid_.erase(uid);
        }
    }
    if (own_evicted) {
        limits_log_.Format(
            "uid %u holds %zu connections; closed its oldest one still waiting for its request, "
            "from pid %d",
            uid, config.max_connections_per_uid, static_cast<int>(evicted.pid));
    }
    if (other_evicted && outcome == Outcome::kTaken) {
        limits_log_.Format(
            "connection limit of %zu reached; closed the oldest connection still waiting for its "
            "request, from pid %d uid %u gid %u",
            limit, static_cast<int>(evicted.pid), evicted.uid, evicted.gid);
    }
    switch (outcome) {
        case Outcome::kTaken:
            break;
        case Outcome::kUidFull:
            limits_log_.Format("uid %u holds %zu connections; closing a new connection", uid,
                               config.max_connections_per_uid);
            break;
        case Outcome::kTableFull:
            accept_log_.Format("connection limit of %zu reached; closing a new connection", limit);
            break;
        case Outcome::kNoDescriptors:
            accept_log_.Format(
                "descriptors short while closed connections are released; closing a new connection");
            break;
    }
    return outcome == Outcome::kTaken;
}

void Server::ReturnSlot(uid_t uid) noexcept
{
    const std::lock_guard lock(slots_mutex_);
    DropUid(uid);
    live_.fetch_sub(1, std::memory_order_relaxed);
}

void Server::Enlist(Connection &connection) noexcept
{
    const std::lock_guard lock(slots_mutex_);
    const auto held = per_uid_.find(connection.peer_.uid);
    if (held == per_uid_.end()) {
        return;  // cannot happen: the connection holds a slot of that uid
    }
    Push(waiting_, connection, &Connection::all_);
    Push(held->second.waiting, connection, &Connection::same_uid_);
    connection.listed_ = true;
}

void Server::Unlist(Connection &connection) noexcept
{
    const std::lock_guard lock(slots_mutex_);
    UnlistLocked(connection);
}

void Server::UnlistLocked(Connection &connection) noexcept
{
    if (!connection.listed_) {
        return;
    }
    Remove(waiting_, connection, &Connection::all_);
    // Listed connections hold a slot, so their uid has an entry.
    const auto held = per_uid_.find(connection.peer_.uid);
    if (held != per_uid_.end()) {
        Remove(held->second.waiting, connection, &Connection::same_uid_);
    }
    connection.listed_ = false;
}

void Server::Leave(Connection &connection) noexcept
{
    const std::lock_guard lock(slots_mutex_);
    UnlistLocked(connection);
    if (!connection.holds_slot_) {
        --closing_;  // evicted; its descriptor is closed right after this
        return;
    }
    DropUid(connection.peer_.uid);
    live_.fetch_sub(1, std::memory_order_relaxed);
}

// Answers a request that is complete, too large or cut short, and closes
// the connection unless the reply is still being sent.
void Server::Answer(int epoll_fd, Arrival &arrival, FrameState state, bool ended)
{
    // Still in the epoll set: closing takes it out, which saves an
    // epoll_ctl per waited-on exchange; only a hand-off needs it.
    const bool watched = std::exchange(arrival.watched, false);
    UniqueFd fd = std::move(arrival.fd);
    const char *buffer = arrival.buffer.data();
    const std::shared_ptr<const Config> &config = configs_.Current();
    PeerCredentials &peer = arrival.peer;
    ReplyBuffer reply;
    if (arrival.refused) {
        if (ended && arrival.received == 0) {
            return;
        }
        AnswerError(ErrorCode::kForbidden, reply);
    } else if (state == FrameState::kNeedMore) {
        if (arrival.received == 0) {
            return;  // connected and left without a word, like a liveness probe
        }
        // The guest may have shut down only its sending side and still wait
        // for an answer.
        AnswerError(ErrorCode::kTruncatedRequest, reply);
    } else if (state == FrameState::kTooLarge) {
        AnswerError(ErrorCode::kRequestTooLarge, reply);
    } else {
        AnswerRequest(std::span<const char>(buffer + kHeaderSize, DecodeHeader(buffer)), *config, peer,
                      reply);
    }
    if (reply.Error() && !arrival.peer_known) {
        arrival.peer_known = ReadPeer(fd.Get(), peer);
    }
    Report(peer, reply);
    const ssize_t sent = SendSome(fd.Get(), reply.Frame());
    if (!arrival.refused && sent >= 0 && static_cast<std::size_t>(sent) < reply.Frame().size()) {
        // The guest's receive queue is full; finish sending asynchronously.
        if (watched) {
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd.Get(), nullptr);
        }
        HandOff(std::move(fd), config, peer, arrival.peer_known, {}, &reply, static_cast<std::size_t>(sent),
                arrival.accepted);
    }
}

// Turns the connection into an asynchronous Connection, if the table has a
// slot for it.
void Server::HandOff(UniqueFd fd, const std::shared_ptr<const Config> &config, PeerCredentials peer,
                     bool peer_known, std::span<const char> received, const ReplyBuffer *reply,
                     std::size_t reply_sent, std::chrono::steady_clock::time_point accepted)
{
    if (!peer_known && !ReadPeer(fd.Get(), peer)) {
        accept_log_.Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        return;
    }
    if (!TakeSlot(*config, peer.uid, !received.empty() || reply != nullptr)) {
        return;
    }
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(*this, peer, config, std::move(fd), received, reply,
                                                  reply_sent, accepted);
    } catch (const std::bad_alloc &) {
        ReturnSlot(peer.uid);
        accept_log_.Format("cannot serve a connection from pid %d: out of memory",
                           static_cast<int>(peer.pid));
        return;
    }
    if (reply == nullptr) {
        // Still waiting for its request: the first to go when room is needed.
        Enlist(*connection);
    }
    // Asio's objects are not safe to share between threads: the io thread,
    // which runs every handler of the connection, also starts its
    // operations.
    try {
        asio::post(io_, [connection = std::move(connection)] { connection->Start(); });
    } catch (const std::bad_alloc &) {
        // The connection goes, and with it its slot and descriptor.
        accept_log_.Format("cannot serve a connection from pid %d: out of memory",
                           static_cast<int>(peer.pid));
    }
}

}  // namespace pexa::hostd
