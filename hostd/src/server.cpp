#include "server.h"

#include "connection.h"
#include "metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace vexo::hostd {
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
// A peer refused by the allow lists gets its answer this soon when it
// sends nothing.
constexpr auto kRefusalPatience = std::chrono::milliseconds(1);
// How long an accepting thread with no other connection waiting for its
// request waits for the one just accepted before it watches it in its epoll
// set: long enough for a guest that is not preempted (its request follows
// the connect within microseconds), short enough to be less than what a
// connection costs the daemon anyway. Meanwhile the other threads accept.
// Waiting on the one socket alone matters: a ppoll that also watched the
// listening socket or the epoll set would wake on every new connection,
// in every thread that waits so.
constexpr auto kRequestWait = std::chrono::microseconds(100);
// At most this many exchanges between tries to accept without waiting,
// while such tries find nothing.
constexpr unsigned kMaxAcceptSkip = 15;
// How long an accepting thread sleeping in accept4 on the one guest socket
// waits in recv for a request that is not all there at accept, before the
// watchdog ends the wait and the connection joins the thread's epoll set:
// longer than a guest preempted between connect and send on a loaded
// machine usually stays away. A peer that sends nothing costs the thread
// this once; then the thread waits inline for no one for kInlineRest.
constexpr auto kInlineWait = std::chrono::milliseconds(5);
constexpr auto kInlineRest = std::chrono::milliseconds(100);
// While a thread asleep in accept4 has connections in its epoll set, the
// watchdog wakes it this often to look at them.
constexpr auto kArrivalLook = std::chrono::milliseconds(1);
// How often the watchdog repeats a signal that has not had its effect yet:
// it may have come just before the thread went to sleep.
constexpr auto kPokeRepeat = std::chrono::milliseconds(1);
// With no deadline set, how long the watchdog sleeps between looks while
// deadlines come and go (a thread that sets a nearer deadline wakes it),
// and after how long without one it sleeps until it is woken.
constexpr auto kWatchdogTick = kInlineWait;
constexpr auto kWatchdogRest = std::chrono::milliseconds(100);
// An accept4 that returns sooner than this did not sleep: the connection
// was already waiting (such a call takes 3 to 7 µs here, one that sleeps
// and is woken 16 µs or more).
constexpr auto kQueuedBelow = std::chrono::microseconds(10);
// While the primary thread accepts alone, each connection it finds waiting
// adds one to its count and each it sleeps for takes kSleptWeight off; at
// kQueuedToGrow, with more than three in four waiting for a while, one
// thread is not enough. With one or two guests, one connection in three
// finds the thread busy with the other's, or still closing the last one,
// and waits a few microseconds.
constexpr unsigned kSleptWeight = 3;
constexpr unsigned kQueuedToGrow = 24;
// A thread is busy from accept (or from calling accept4, when the
// connection was waiting) to done with the connection. Once the accepting
// threads together have been busy kGrowBusyShare of the time over a sample
// of kBusySample, twice as many accept. Every kShrinkAfter, as many accept
// as the most busy time of a sample since would keep busy kKeepBusyShare
// of the time, if that is fewer; once no connection has come for
// kWatchdogRest, one.
constexpr auto kBusySample = std::chrono::milliseconds(2);
constexpr double kGrowBusyShare = 0.9;
constexpr double kKeepBusyShare = 0.8;
constexpr auto kShrinkAfter = std::chrono::milliseconds(100);
// Ends a blocking call of an accepting thread; its handler does nothing.
// Ignored by default, so one sent from outside harms nothing.
const int kPokeSignal = SIGURG;
// A thread that saw its listening socket non-blocking while it expected it
// blocking waits this long for the reconfiguration on its way.
constexpr auto kModeChangePause = std::chrono::milliseconds(1);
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
// Tags of the epoll events that are not about one of those connections;
// a listening socket's is kListenBase plus its place in the thread's table.
constexpr std::uint64_t kStopTag = kArrivalSlots + 1;
constexpr std::uint64_t kWakeTag = kArrivalSlots + 2;
constexpr std::uint64_t kListenBase = std::uint64_t{1} << 32;
// Requests a thread counts on its own before it adds them to its guest
// socket's count for the second (Server::Crowded).
constexpr std::uint32_t kTallyBatch = 32;

std::atomic<std::uint32_t> g_next_endpoint_id{1};

void OnPoke(int /*signal*/) {}

// Busy time over a span, in threads' worth.
double BusyShare(std::int64_t busy_ns, std::chrono::steady_clock::duration span) noexcept
{
    return static_cast<double>(busy_ns) / static_cast<double>(std::chrono::nanoseconds(span).count());
}

std::int64_t Nanoseconds(std::chrono::steady_clock::time_point when) noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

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

Endpoint::Endpoint(Listener listener)
    : listener_(std::move(listener)),
      created_path_(listener_.created_path),
      id_(g_next_endpoint_id.fetch_add(1, std::memory_order_relaxed))
{
}

Endpoint::~Endpoint()
{
    RemoveFile();
}

void Endpoint::RemoveFile() noexcept
{
    const std::lock_guard lock(mutex_);
    RemoveSocketFile(listener_);
}

Serving::Serving(std::shared_ptr<const Config> loaded, std::uint64_t number,
                 std::vector<std::shared_ptr<Endpoint>> sockets)
    : MetricsPlaces(*loaded),
      Snapshot(std::move(loaded), number,
               [](std::string_view name) { return Metrics::Process().Guest(name)->Index(); }),
      endpoints(std::move(sockets))
{
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        by_id_.emplace_back(endpoints[i]->Id(), i);
    }
    std::sort(by_id_.begin(), by_id_.end());
}

std::size_t Serving::GuestOf(std::uint32_t id) const noexcept
{
    const auto found = std::lower_bound(by_id_.begin(), by_id_.end(), std::make_pair(id, std::size_t{0}));
    return found != by_id_.end() && found->first == id ? found->second : kNoGuest;
}

// An accepting thread's own: its epoll set, the descriptor that tells it to
// take up a new configuration, and the endpoints it waits on. Only the
// thread itself touches the table.
struct Server::AcceptThread {
    UniqueFd epoll;
    UniqueFd wake;
    struct Registration {
        std::shared_ptr<Endpoint> endpoint;
        bool ready = false;
        // Its listening socket is in the epoll set.
        bool watched = false;
    };
    std::vector<Registration> registered;
    // Places in `registered` with connections to accept, most recent last.
    std::vector<std::size_t> ready;
    // Connections accepted so far.
    std::uint64_t accepted = 0;
    // Its place among the accepting threads: with one guest socket, those
    // below Server::active_ accept (see BlockingLoop), the first always.
    unsigned index = 0;
    bool Primary() const noexcept { return index == 0; }
    // Shared with the watchdog, on a cache line of their own: when to
    // interrupt the thread (steady clock nanoseconds, 0 never), deadlines
    // set so far, the epoch taken up, and whether the thread has ended.
    alignas(64) std::atomic<std::int64_t> deadline{0};
    // Its time so far from accepting a connection to being done with it
    // (nanoseconds), for the watchdog (see BlockingLoop).
    std::atomic<std::int64_t> busy{0};
    std::atomic<std::uint64_t> deadlines_set{0};
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<bool> done{false};
    // Under watchdog_mutex_.
    pthread_t handle{};
    bool started = false;
};

Server::Server(asio::io_context &io, const SnapshotStore<Serving> &servings, unsigned accept_threads)
    : io_(io),
      servings_(servings),
      accept_threads_(std::max(accept_threads, 1U)),
      waits_([this] { return servings_.Get(); },
             [this](const Serving &serving, std::size_t guest, const PeerCredentials &peer,
                    const ReplyBuffer &reply, std::chrono::steady_clock::time_point accepted) {
                 Report(serving, guest, peer, reply, accepted);
             })
{
}

void Endpoint::Count(std::uint32_t second, std::uint32_t requests) noexcept
{
    std::uint64_t seen = window_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        next = (seen >> 32) == second ? seen + requests : (std::uint64_t{second} << 32) | requests;
    } while (!window_.compare_exchange_weak(seen, next, std::memory_order_relaxed));
}

std::uint32_t Endpoint::Counted(std::uint32_t second) const noexcept
{
    const std::uint64_t seen = window_.load(std::memory_order_relaxed);
    return (seen >> 32) == second ? static_cast<std::uint32_t>(seen) : 0;
}

bool Server::Crowded(const Serving &serving, std::size_t guest, std::chrono::steady_clock::time_point now,
                     std::size_t quiet) const noexcept
{
    // Each thread counts its requests here and adds them to the socket's
    // count kTallyBatch at a time: one shared compare-and-swap a request
    // cost about 1% of the daemon's CPU under load.
    struct Tally {
        std::uint32_t endpoint = 0;
        std::uint32_t second = 0;
        std::uint32_t pending = 0;
    };
    thread_local Tally tally;
    const auto second = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    Endpoint &endpoint = *serving.endpoints[guest];
    if (tally.endpoint != endpoint.Id() || tally.second != second) {
        if (tally.pending > 0 && tally.second == second) {
            // Another guest's: added to its socket's count, unless it is gone.
            const std::size_t other = serving.GuestOf(tally.endpoint);
            if (other != Serving::kNoGuest) {
                serving.endpoints[other]->Count(second, tally.pending);
            }
        }
        tally = Tally{endpoint.Id(), second, 0};
    }
    if (++tally.pending == kTallyBatch) {
        endpoint.Count(second, tally.pending);
        tally.pending = 0;
    }
    // Each of the other threads that answer (the accepting threads and the
    // io_context's) may hold up to kTallyBatch - 1 requests not yet added.
    const std::size_t unseen = std::size_t{accept_threads_} * (kTallyBatch - 1);
    return endpoint.Counted(second) + tally.pending + unseen > quiet;
}

bool RequestBuckets::Take(std::uint32_t endpoint, uid_t uid, std::size_t rate, std::size_t burst,
                          Clock::time_point now)
{
    const std::uint64_t key = (std::uint64_t{endpoint} << 32) | uid;
    Shard &shard = shards_[std::hash<std::uint64_t>()(key) % shards_.size()];
    const std::lock_guard lock(shard.mutex);
    // Peers that stopped asking have full buckets, which is no state at all.
    constexpr std::size_t kPruneAbove = 4096;
    if (shard.buckets.size() > kPruneAbove) {
        std::erase_if(shard.buckets, [&](const auto &entry) {
            return entry.second.tokens + std::chrono::duration<double>(now - entry.second.last).count() *
                                             static_cast<double>(rate) >=
                   static_cast<double>(burst);
        });
    }
    auto [it, fresh] = shard.buckets.try_emplace(key, Bucket{static_cast<double>(burst), now});
    Bucket &bucket = it->second;
    if (!fresh) {
        const double refill =
            std::chrono::duration<double>(now - bucket.last).count() * static_cast<double>(rate);
        bucket.tokens = std::min(static_cast<double>(burst), bucket.tokens + std::max(refill, 0.0));
        bucket.last = std::max(bucket.last, now);
    }
    if (bucket.tokens < 1) {
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

bool Server::Respond(int fd, UniqueFd *owned, std::span<const char> body, const ServingPtr &serving,
                     std::size_t guest, PeerCredentials &peer, bool &peer_known, ReplyBuffer &reply,
                     std::chrono::steady_clock::time_point accepted)
{
    const Config &config = *serving->config;
    const Guest &of = config.GuestAt(guest);
    const Routed routed = RouteRequest(body);
    reply.SetMethod(routed.Method());
    // Below half the rate in a second, summed over all uids, no bucket can
    // run dry: the peer's uid is only looked up past that.
    const bool crowded =
        Crowded(*serving, guest, accepted, std::min(config.rate_per_uid, config.burst_per_uid) / 2);
    const bool wants_peer =
        crowded || routed.kind == Routed::Kind::kHello || routed.kind == Routed::Kind::kWait;
    if (wants_peer && !peer_known) {
        peer_known = ReadPeer(fd, peer);
    }
    if (crowded && peer_known &&
        !buckets_.Take(serving->endpoints[guest]->Id(), peer.uid, config.rate_per_uid, config.burst_per_uid,
                       accepted)) {
        AnswerError(ErrorCode::kBusy, reply);
        return false;
    }
    if (routed.kind == Routed::Kind::kWait && !of.Withholds(Fact::kHibernation) &&
        !WaitIsOver(routed.wait, of, serving->generation)) {
        UniqueFd copy;
        if (owned == nullptr) {
            copy.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        }
        UniqueFd &parked = owned != nullptr ? *owned : copy;
        switch (parked ? waits_.Park(parked, serving, guest, peer, routed.wait, accepted)
                       : WaitRoom::Parked::kFull) {
            case WaitRoom::Parked::kParked:
                return true;
            case WaitRoom::Parked::kFull:
                AnswerError(ErrorCode::kBusy, reply);
                return false;
            case WaitRoom::Parked::kOverNow:
                break;
        }
    }
    AnswerRouted(routed, Exchange{of, serving->replies[guest], serving->generation, peer}, reply);
    return false;
}

void Server::Reconfigure() noexcept
{
    waits_.Recheck();
    ApplySocketModes();
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    WakeWatchdog();
    WakeResting();
    for (const auto &thread : accept_state_) {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(thread->wake.Get(), &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }
}

// Waits on the endpoints of the serving in force, and on no others. Runs on
// the thread itself, between two epoll waits, so no event it is about to
// handle can name an endpoint it let go of.
void Server::Register(AcceptThread &thread)
{
    std::uint64_t drained;
    (void)!::read(thread.wake.Get(), &drained, sizeof drained);
    // Before the serving is read: a reconfiguration meanwhile then finds
    // this thread behind and has it register again.
    thread.epoch.store(epoch_.load(std::memory_order_acquire), std::memory_order_release);
    const ServingPtr &serving = servings_.Current();
    // A thread that sleeps in accept4 keeps the socket out of its epoll set:
    // every connection would otherwise pass through the set on its way to
    // the thread, taking the set's lock each time.
    const bool blocking = serving->endpoints.size() == 1;
    std::vector<AcceptThread::Registration> next;
    next.reserve(serving->endpoints.size());
    for (const auto &endpoint : serving->endpoints) {
        epoll_event listen{};
        // Exclusive: a new connection wakes one waiting thread, not all.
        listen.events = EPOLLIN | EPOLLEXCLUSIVE;
        listen.data.u64 = kListenBase + next.size();
        const auto kept = std::find_if(thread.registered.begin(), thread.registered.end(),
                                       [&](const auto &old) { return old.endpoint == endpoint; });
        if (kept != thread.registered.end()) {
            // An exclusive registration cannot be modified: made anew.
            if (kept->watched) {
                (void)::epoll_ctl(thread.epoll.Get(), EPOLL_CTL_DEL, endpoint->Fd(), nullptr);
            }
            kept->endpoint.reset();
        }
        if (blocking) {
            next.push_back({endpoint, false, false});
            continue;
        }
        bool watched = true;
        if (::epoll_ctl(thread.epoll.Get(), EPOLL_CTL_ADD, endpoint->Fd(), &listen) != 0) {
            // Kernels before 4.5 know no exclusive wake-ups; every thread
            // then wakes and all but one find nothing to accept.
            listen.events = EPOLLIN;
            if (errno != EINVAL ||
                ::epoll_ctl(thread.epoll.Get(), EPOLL_CTL_ADD, endpoint->Fd(), &listen) != 0) {
                accept_log_.Format("cannot wait for connections of the guest %s: %s",
                                   QuoteText(endpoint->Guest()).c_str(), std::strerror(errno));
                watched = false;
            }
        }
        next.push_back({endpoint, false, watched});
    }
    for (const auto &old : thread.registered) {
        if (old.endpoint && old.watched) {
            (void)::epoll_ctl(thread.epoll.Get(), EPOLL_CTL_DEL, old.endpoint->Fd(), nullptr);
        }
    }
    thread.registered = std::move(next);
    thread.ready.clear();
    thread.ready.reserve(thread.registered.size());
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
    waits_.Start();
    for (unsigned i = 0; i < accept_threads_; ++i) {
        auto thread = std::make_unique<AcceptThread>();
        thread->epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
        thread->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!thread->epoll || !thread->wake) {
            throw std::system_error(errno, std::generic_category(), "epoll_create1");
        }
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.u64 = kStopTag;
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = kWakeTag;
        if (::epoll_ctl(thread->epoll.Get(), EPOLL_CTL_ADD, stop_fd_.Get(), &stop) != 0 ||
            ::epoll_ctl(thread->epoll.Get(), EPOLL_CTL_ADD, thread->wake.Get(), &wake) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
        thread->index = static_cast<unsigned>(accept_state_.size());
        accept_state_.push_back(std::move(thread));
    }
    reserve_fd_ = OpenReserve();
    // Whatever is open now stays open; the table gets what is left.
    base_descriptors_ = CountOpenDescriptors();
    rlimit limit{};
    // Room for the table as well as the arrivals, where the hard limit allows.
    const std::size_t wanted = base_descriptors_ + kDescriptorMargin + accept_threads_ * (kArrivalSlots + 1) +
                               servings_.Get()->config->max_connections + servings_.Get()->config->max_waits;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        // A failure leaves the limit as it was: the table is sized below from
        // the limit in force, raised or not.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            limits_log_.Format("cannot raise the descriptor limit to %llu: %s",
                               static_cast<unsigned long long>(limit.rlim_cur), std::strerror(errno));
        }
    }
    // A quarter of the descriptors left may wait with the accepting threads.
    std::size_t spare = std::numeric_limits<std::size_t>::max();
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const auto available = static_cast<std::size_t>(limit.rlim_cur);
        const std::size_t used = base_descriptors_ + kDescriptorMargin;
        spare = available > used ? available - used : 0;
    }
    arrival_slots_ = std::clamp<std::size_t>(spare / 4 / accept_threads_, 1, kArrivalSlots);
    // No SA_RESTART: the signal is there to end a blocking call.
    struct sigaction poke {};
    poke.sa_handler = OnPoke;
    (void)::sigemptyset(&poke.sa_mask);
    if (::sigaction(kPokeSignal, &poke, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
    ApplySocketModes();
    watchdog_ = std::thread([this] { WatchdogLoop(); });
    threads_.reserve(accept_threads_);
    for (const auto &thread : accept_state_) {
        // The watchdog looks at the thread once it is known to be there.
        const std::lock_guard lock(watchdog_mutex_);
        // Held by the thread until it stops accepting, so the io_context
        // does not run out of work while a connection may still be handed
        // to it.
        auto work = asio::make_work_guard(io_);
        threads_.emplace_back([this, state = thread.get(), work = std::move(work)]() mutable {
            AcceptLoop(*state);
            // Its endpoints may go once it no longer waits on them.
            state->registered.clear();
            state->done.store(true, std::memory_order_release);
            work.reset();
        });
        thread->handle = threads_.back().native_handle();
        thread->started = true;
    }
}

void Server::ApplySocketModes() noexcept
{
    const ServingPtr serving = servings_.Get();
    const bool blocking = serving->endpoints.size() == 1;
    for (const auto &endpoint : serving->endpoints) {
        const int flags = ::fcntl(endpoint->Fd(), F_GETFL);
        const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
        if (flags >= 0 && wanted != flags && ::fcntl(endpoint->Fd(), F_SETFL, wanted) != 0) {
            accept_log_.Format("cannot change the mode of the socket of the guest %s: %s",
                               QuoteText(endpoint->Guest()).c_str(), std::strerror(errno));
        }
    }
}

void Server::WakeWatchdog() noexcept
{
    {
        const std::lock_guard lock(watchdog_mutex_);
        watchdog_wakeup_ = true;
    }
    watchdog_cv_.notify_one();
}

void Server::SetDeadline(AcceptThread &thread, std::chrono::steady_clock::time_point when) noexcept
{
    // Sequentially consistent, as is the watchdog's going idle: one of the
    // two sees the other.
    thread.deadline.store(Nanoseconds(when), std::memory_order_seq_cst);
    thread.deadlines_set.store(thread.deadlines_set.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    if (Nanoseconds(when) < watchdog_wake_at_.load(std::memory_order_seq_cst)) {
        WakeWatchdog();
    }
}

void Server::ClearDeadline(AcceptThread &thread) noexcept
{
    thread.deadline.store(0, std::memory_order_relaxed);
}

// Interrupts the accepting threads that are due: those past their deadline,
// those behind the latest reconfiguration, and all of them once stopping,
// until they have ended. Sleeps until the next deadline while deadlines come
// and go, and until it is woken once they stopped coming.
void Server::WatchdogLoop()
{
    std::unique_lock lock(watchdog_mutex_);
    std::uint64_t seen_deadlines = 0;
    auto last_deadline = std::chrono::steady_clock::now();
    // When as many threads as accept now last started to, or were last
    // weighed (kShrinkAfter), and how many that was.
    auto last_change = last_deadline;
    unsigned was_active = 1;
    // The threads' busy time summed at the start of the current sample, and
    // the most busy share (in threads) of a sample since last_change.
    std::int64_t last_busy = 0;
    auto sample_start = last_deadline;
    double most_busy = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const std::int64_t now_ns = Nanoseconds(now);
        const bool stopping = stopping_.load(std::memory_order_acquire);
        const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
        auto wake_at = now + kWatchdogTick;
        bool running = false;
        bool pending = false;
        std::uint64_t deadlines = 0;
        std::int64_t busy = 0;
        for (const auto &thread : accept_state_) {
            if (!thread->started || thread->done.load(std::memory_order_acquire)) {
                continue;
            }
            running = true;
            busy += thread->busy.load(std::memory_order_relaxed);
            deadlines += thread->deadlines_set.load(std::memory_order_relaxed);
            const std::int64_t deadline = thread->deadline.load(std::memory_order_seq_cst);
            const bool behind = thread->epoch.load(std::memory_order_acquire) != epoch;
            if (stopping || behind || (deadline != 0 && deadline <= now_ns)) {
                (void)::pthread_kill(thread->handle, kPokeSignal);
                pending = true;
                wake_at = std::min(wake_at, now + kPokeRepeat);
            } else if (deadline != 0) {
                pending = true;
                wake_at = std::min(wake_at,
                                   std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
            }
        }
        if (stopping && !running) {
            return;
        }
        unsigned active = active_.load(std::memory_order_relaxed);
        const auto sampled = now - sample_start;
        if (sampled >= kBusySample) {
            const double share = BusyShare(busy - last_busy, sampled);
            most_busy = std::max(most_busy, share);
            last_busy = busy;
            sample_start = now;
            if (active > 1 && active < accept_threads_ && share >= kGrowBusyShare * active) {
                Grow(active);
                active = active_.load(std::memory_order_relaxed);
            }
        }
        if (active != was_active) {
            last_change = now;
            most_busy = 0;
        } else if (active > 1 && now - last_change >= kShrinkAfter) {
            Shrink(active, most_busy);
            last_change = now;
            most_busy = 0;
        }
        was_active = active_.load(std::memory_order_relaxed);
        if (pending && was_active > 1 && was_active < accept_threads_) {
            // Connections come in and more threads could accept: they may
            // be needed soon.
            wake_at = std::min(wake_at, now + kBusySample);
        }
        if (deadlines != seen_deadlines) {
            seen_deadlines = deadlines;
            last_deadline = now;
        }
        if (!pending && !stopping && now - last_deadline >= kWatchdogRest) {
            // No thread but a lone first one has waited for a request in
            // that time: one is enough until it finds otherwise, and this
            // watchdog sleeps until then.
            Shrink(active_.load(std::memory_order_relaxed), 0);
            watchdog_wake_at_.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_seq_cst);
            bool set = false;
            for (const auto &thread : accept_state_) {
                set = set || thread->deadline.load(std::memory_order_seq_cst) != 0;
            }
            if (!set) {
                watchdog_cv_.wait(lock, [this] { return watchdog_wakeup_; });
            }
            watchdog_wakeup_ = false;
            last_deadline = std::chrono::steady_clock::now();
            continue;
        }
        // Sequentially consistent, as is a thread's setting a deadline: one
        // of the two sees the other, so a deadline set since the look above
        // is either here or wakes the watchdog.
        watchdog_wake_at_.store(Nanoseconds(wake_at), std::memory_order_seq_cst);
        for (const auto &thread : accept_state_) {
            const std::int64_t deadline = thread->deadline.load(std::memory_order_seq_cst);
            if (deadline != 0 && deadline < Nanoseconds(wake_at)) {
                wake_at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
            }
        }
        (void)watchdog_cv_.wait_until(lock, wake_at, [this] { return watchdog_wakeup_; });
        watchdog_wakeup_ = false;
    }
}

void Server::Stop() noexcept
{
    stopping_.store(true, std::memory_order_release);
    WakeWatchdog();
    WakeResting();
    waits_.Stop();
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
    // First: it signals the accepting threads until they have ended, and
    // must never signal one that was joined.
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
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
    audit_log_.Flush();
}

// Waits `how_long` unless stopped first; false once stopped.
bool Server::Pause(std::chrono::milliseconds how_long) const noexcept
{
    // The whole while: the watchdog's signals end a poll early.
    const auto until = std::chrono::steady_clock::now() + how_long;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd stop{stop_fd_.Get(), POLLIN, 0};
        const int ready = ::poll(&stop, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) {
            return false;
        }
        if (ready == 0 || errno != EINTR || left.count() <= 0 || stopping_.load(std::memory_order_relaxed)) {
            return ready == 0 || errno == EINTR;
        }
    }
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
    // The endpoint it came in on.
    std::uint32_t endpoint = 0;
    // Held once it waits, so that a reload meanwhile does not change its
    // guest's answers, nor close its guest's socket before it is done.
    ServingPtr serving;
    // Zeroed up front, so the memory is the thread's from the start.
    std::array<char, kArrivalBufferSize> buffer{};
};

void Server::AcceptLoop(AcceptThread &thread)
{
    Register(thread);
    // Room for the requests of the connections this thread waits on, taken
    // once: the fast path allocates nothing per exchange.
    std::vector<Arrival> arrivals(arrival_slots_);
    while (!(thread.registered.size() == 1 ? BlockingLoop(thread, arrivals) : EpollLoop(thread, arrivals))) {
    }
}

// One guest socket: the thread sleeps in accept4 on it, blocking, and waits
// for the request in recv (ReceiveInline). Connections whose request is
// still to come after that are in the epoll set; while there are any, the
// thread looks at them between two accepts and has the watchdog wake it
// for them.
//
// Threads asleep in accept4 are woken in the order they fell asleep, so
// each query would go to the thread idle longest, on a cold processor, were
// more threads accepting than the guests keep busy. So only the first
// active_ threads accept and the others rest (Rest). While it accepts
// alone, the primary thread has more accept (Grow) once most connections
// were found waiting when it came to accept them (kQueuedToGrow), or it
// was busy nearly all the time; with more accepting, the watchdog weighs
// their busy time and has more or fewer accept (Grow, Shrink). The primary
// accepting alone never waits for a request in a blocking recv
// (ReceiveInline).
bool Server::BlockingLoop(AcceptThread &thread, std::vector<Arrival> &arrivals)
{
    const int epoll_fd = thread.epoll.Get();
    // Until then the thread waits inline for no one.
    std::chrono::steady_clock::time_point inline_after{};
    // Some arrival may be waiting.
    bool waiting = true;
    // The primary's count of connections found waiting (kSleptWeight).
    unsigned queued = 0;
    // Accepting alone, the primary also measures its busy share as the
    // watchdog does for several threads: on a machine short of processors,
    // where the thread is preempted in accept4, found connections can seem
    // slept for.
    auto sample_start = std::chrono::steady_clock::now();
    std::int64_t sample_busy = 0;
    for (;;) {
        if (stopping_.load(std::memory_order_relaxed)) {
            HandOnAll(epoll_fd, arrivals);
            return true;
        }
        if (thread.epoch.load(std::memory_order_relaxed) != epoch_.load(std::memory_order_acquire)) {
            Register(thread);
            if (thread.registered.size() != 1) {
                return false;
            }
        }
        std::optional<std::chrono::steady_clock::time_point> look;
        if (waiting) {
            std::size_t watched = 0;
            if (ExpireArrivals(epoll_fd, arrivals, watched) > 0) {
                std::array<epoll_event, kArrivalSlots + 16> events;
                const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 0);
                for (int i = 0; i < ready; ++i) {
                    const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
                    if (tag < arrivals.size() && arrivals[tag].fd) {
                        Progress(epoll_fd, arrivals[tag]);
                    }
                }
                watched = 0;
                waiting = ExpireArrivals(epoll_fd, arrivals, watched) > 0;
            } else {
                waiting = false;
            }
        }
        const unsigned active = active_.load(std::memory_order_relaxed);
        const bool lone = active == 1;
        if (thread.index >= active && !waiting) {
            Rest(thread);
            continue;
        }
        if (waiting) {
            look = std::chrono::steady_clock::now() + kArrivalLook;
            for (const Arrival &arrival : arrivals) {
                if (arrival.fd && arrival.due < *look) {
                    look = arrival.due;
                }
            }
        }
        const Endpoint &endpoint = *thread.registered.front().endpoint;
        const bool polled = look && lone && thread.Primary();
        // Whether the connection about to be accepted was waiting already,
        // when poll told.
        bool queued_at_poll = false;
        if (polled) {
            // Accepting alone, the thread waits for its arrivals' requests
            // and a new connection at once: a guest that sends a moment
            // after connecting is answered when it does, not at the next
            // look. A stop or reconfiguration has the watchdog signal it.
            std::array<pollfd, 2> ready{pollfd{endpoint.Fd(), POLLIN, 0}, pollfd{epoll_fd, POLLIN, 0}};
            const auto polling = std::chrono::steady_clock::now();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*look - polling);
            const int events =
                ::poll(ready.data(), ready.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (events <= 0 || (ready[0].revents & POLLIN) == 0) {
                continue;  // the loop looks at the arrivals
            }
            queued_at_poll = std::chrono::steady_clock::now() - polling < kQueuedBelow;
        }
        if (look) {
            SetDeadline(thread, *look);
        }
        // (Once poll said a connection waits, accept4 takes no time: the
        // poll was timed instead.)
        const bool timed = lone && thread.Primary();
        const auto before = std::chrono::steady_clock::now();
        int fd = ::accept4(endpoint.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        const int accept_error = errno;
        if (look) {
            ClearDeadline(thread);
        }
        const auto accepted_at = std::chrono::steady_clock::now();
        if (fd >= 0 && thread.Primary()) {
            bool grow = false;
            if (timed) {
                // Too quick to have slept: the connection was already waiting.
                if (polled ? queued_at_poll : accepted_at - before < kQueuedBelow) {
                    ++queued;
                } else {
                    queued = queued > kSleptWeight ? queued - kSleptWeight : 0;
                }
                grow = queued >= kQueuedToGrow;
            }
            // Sampled also while others accept, so that a sample is never
            // older than the last few connections.
            if (accepted_at - sample_start >= kBusySample) {
                const std::int64_t busy = thread.busy.load(std::memory_order_relaxed);
                grow = grow ||
                       (timed && BusyShare(busy - sample_busy, accepted_at - sample_start) >= kGrowBusyShare);
                sample_start = accepted_at;
                sample_busy = busy;
            }
            if (grow) {
                queued = 0;
                Grow(active);
                // Any further step is the watchdog's to take.
                WakeWatchdog();
            }
        }
        if (fd < 0) {
            if (accept_error == EINTR || accept_error == ECONNABORTED) {
                continue;
            }
            if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
                // Made non-blocking for several guest sockets; the
                // reconfiguration that has this thread wait otherwise is on
                // its way.
                if (!Pause(kModeChangePause)) {
                    return true;
                }
                continue;
            }
            if (accept_error == EMFILE || accept_error == ENFILE) {
                MakeRoomForDescriptors(accept_error);
                // The socket blocks: with nothing pending, or should another
                // thread take the pending connection first, the watchdog ends
                // the wait. Threads asleep in accept4 hold the descriptor
                // they will use, so a pending connection is theirs to take.
                SetDeadline(thread, std::chrono::steady_clock::now() + kArrivalLook);
                bool taken_one = false;
                UniqueFd taken = AcceptOnReserve(endpoint.Fd(), taken_one);
                ClearDeadline(thread);
                if (!taken_one && !Pause(kDescriptorBackoff)) {
                    return true;
                }
                if (!taken) {
                    continue;
                }
                fd = taken.Release();
            }
            if (fd < 0) {
                accept_log_.Format("cannot accept a connection: %s", std::strerror(accept_error));
                if (!Pause(kAcceptBackoff)) {
                    return true;
                }
                continue;
            }
        }
        Arrival *left = Begin(epoll_fd, arrivals, UniqueFd(fd), endpoint.Id(), ++thread.accepted, &thread,
                              &inline_after, accepted_at);
        // Only this thread writes it.
        const auto busy_from = accepted_at - before < kQueuedBelow ? before : accepted_at;
        thread.busy.store(thread.busy.load(std::memory_order_relaxed) +
                              std::chrono::nanoseconds(std::chrono::steady_clock::now() - busy_from).count(),
                          std::memory_order_relaxed);
        if (left != nullptr) {
            Watch(epoll_fd, *left, static_cast<std::size_t>(left - arrivals.data()));
            waiting = true;
        }
    }
}

void Server::Shrink(unsigned from, double busy_threads) noexcept
{
    const unsigned keep = std::max(1U, static_cast<unsigned>(std::ceil(busy_threads / kKeepBusyShare)));
    if (keep >= from) {
        return;
    }
    {
        const std::lock_guard lock(active_mutex_);
        if (active_.load(std::memory_order_relaxed) != from) {
            return;
        }
        active_.store(keep, std::memory_order_relaxed);
        if (keep == 1) {
            resume_ = std::max(peak_, from);
            peak_ = 1;
        }
    }
    // Those asleep in accept4 would each take one more connection before
    // they rest, so that a lone guest's next ones went round them all.
    for (const auto &thread : accept_state_) {
        if (thread->index >= keep && thread->started && !thread->done.load(std::memory_order_acquire)) {
            (void)::pthread_kill(thread->handle, kPokeSignal);
        }
    }
}

void Server::Rest(const AcceptThread &thread)
{
    std::unique_lock lock(active_mutex_);
    active_cv_.wait(lock, [&] {
        return thread.index < active_.load(std::memory_order_relaxed) ||
               stopping_.load(std::memory_order_relaxed) ||
               thread.epoch.load(std::memory_order_relaxed) != epoch_.load(std::memory_order_acquire);
    });
}

void Server::Grow(unsigned from) noexcept
{
    {
        const std::lock_guard lock(active_mutex_);
        if (active_.load(std::memory_order_relaxed) != from) {
            return;
        }
        // From one, as many as accepted at most during the last load: a
        // load that comes back is most often the same.
        const unsigned to = std::min(accept_threads_, from == 1 ? std::max(2U, resume_) : 2 * from);
        active_.store(to, std::memory_order_relaxed);
        peak_ = std::max(peak_, to);
    }
    active_cv_.notify_all();
}

void Server::WakeResting() noexcept
{
    {
        const std::lock_guard lock(active_mutex_);
    }
    active_cv_.notify_all();
}

// Several guest sockets: the thread waits in its epoll set, where each is
// registered exclusively, and accepts without blocking.
bool Server::EpollLoop(AcceptThread &thread, std::vector<Arrival> &arrivals)
{
    const int epoll_fd = thread.epoll.Get();
    // The endpoint accepted from has nothing queued (or cannot be served
    // now): epoll says when it has again.
    const auto drop_ready = [&thread] {
        thread.registered[thread.ready.back()].ready = false;
        thread.ready.pop_back();
    };
    // Right after a connection, the next one is likely queued already (under
    // load it is): take it without waiting first.
    bool busy = false;
    // Exchanges to go before the next such try, after tries that found
    // nothing: at light load each costs a failed accept4 and then the
    // epoll_wait anyway.
    unsigned skip = 0;
    unsigned backoff = 0;
    for (;;) {
        std::size_t watched = 0;
        const std::size_t waiting = ExpireArrivals(epoll_fd, arrivals, watched);
        if (stopping_.load(std::memory_order_relaxed)) {
            busy = false;
        }
        if (waiting > watched) {
            watched = Settle(epoll_fd, arrivals, thread.accepted, !busy);
        }
        const bool speculative = busy;
        if (!busy || watched > 0) {
            std::array<epoll_event, kArrivalSlots + 16> events;
            const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                                           busy ? 0 : ArrivalTimeout(arrivals));
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                accept_log_.Format("waiting for connections failed: %s", std::strerror(errno));
                if (!Pause(kAcceptBackoff)) {
                    return true;
                }
                continue;
            }
            bool reconfigure = false;
            for (int i = 0; i < ready; ++i) {
                const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
                if (tag == kStopTag) {
                    HandOnAll(epoll_fd, arrivals);
                    return true;
                }
                if (tag == kWakeTag) {
                    reconfigure = true;
                } else if (tag >= kListenBase) {
                    const std::size_t index = tag - kListenBase;
                    if (index < thread.registered.size() && !thread.registered[index].ready) {
                        thread.registered[index].ready = true;
                        thread.ready.push_back(index);
                    }
                } else if (tag < arrivals.size() && arrivals[tag].fd) {
                    Progress(epoll_fd, arrivals[tag]);
                }
            }
            if (reconfigure) {
                Register(thread);
                if (thread.registered.size() == 1) {
                    return false;
                }
            }
        }
        if (thread.ready.empty()) {
            busy = false;
            continue;
        }
        const Endpoint &endpoint = *thread.registered[thread.ready.back()].endpoint;
        int fd;
        do {
            fd = ::accept4(endpoint.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (fd < 0 && errno == ECONNABORTED);
        if (fd < 0 && errno == EINTR) {
            // A reload made the socket blocking (one guest socket left) and
            // the watchdog ended the wait: back to the epoll set, which says
            // whether to stop or to take up the other way of waiting.
            busy = false;
            continue;
        }
        if (fd < 0) {
            const int accept_error = errno;
            if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
                // The queue is empty: an accepting thread that takes the next
                // queued connection before it waits again (this one or
                // another, as EPOLLEXCLUSIVE may wake more than one) took it.
                drop_ready();
                if (speculative) {
                    backoff = std::min(backoff * 2 + 1, kMaxAcceptSkip);
                    skip = backoff;
                }
                busy = !thread.ready.empty();
                continue;
            }
            if (accept_error == EMFILE || accept_error == ENFILE) {
                // Refuse the newcomer at once rather than leave it waiting,
                // and free a descriptor for the next one.
                MakeRoomForDescriptors(accept_error);
                // accept4 fails so before it looks at the queue: only a
                // readable listening socket says another one waits.
                busy = false;
                const int listen_fd = endpoint.Fd();
                drop_ready();
                if (AcceptAndCloseOne(listen_fd)) {
                    continue;
                }
                if (!Pause(kDescriptorBackoff)) {
                    return true;
                }
                continue;
            }
            // Out of descriptors or memory: the pending connection cannot
            // be taken, and waiting again at once would spin.
            drop_ready();
            busy = false;
            accept_log_.Format("cannot accept a connection: %s", std::strerror(accept_error));
            if (!Pause(kAcceptBackoff)) {
                return true;
            }
            continue;
        }
        if (speculative) {
            backoff = 0;
        }
        // Also when this one is left waiting for its request: serving the
        // next one first gives it time to arrive.
        (void)Begin(epoll_fd, arrivals, UniqueFd(fd), endpoint.Id(), ++thread.accepted);
        busy = skip == 0;
        if (!busy) {
            --skip;
            drop_ready();  // epoll says whether it still has one queued
        }
    }
}

// Stopping: those waited on are in flight and go on without the thread.
void Server::HandOnAll(int epoll_fd, std::vector<Arrival> &arrivals)
{
    for (Arrival &arrival : arrivals) {
        if (arrival.fd) {
            Expire(epoll_fd, arrival, true);
        }
    }
}

// accept4 failed with EMFILE or ENFILE (`accept_error`): says so and closes
// the oldest connection still waiting for its request, to free a descriptor.
void Server::MakeRoomForDescriptors(int accept_error)
{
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
            "out of descriptors; closed the oldest connection still waiting for its request, "
            "from pid %d uid %u gid %u",
            static_cast<int>(evicted.pid), evicted.uid, evicted.gid);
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

Server::Arrival *Server::Begin(int epoll_fd, std::vector<Arrival> &arrivals, UniqueFd fd,
                               std::uint32_t endpoint, std::uint64_t accepted, AcceptThread *wait_inline,
                               std::chrono::steady_clock::time_point *inline_after,
                               std::chrono::steady_clock::time_point accepted_at)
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
        // All taken: the oldest goes on now, after a last look. Under a flood
        // its request may well be there, unread while this thread accepted;
        // answered here, it never needs a place in a table the flood fills.
        Progress(epoll_fd, arrival);
    }
    if (arrival.fd) {
        Expire(epoll_fd, arrival, true);
    }
    arrival.fd = std::move(fd);
    arrival.accepted = accepted_at != std::chrono::steady_clock::time_point{}
                           ? accepted_at
                           : std::chrono::steady_clock::now();
    arrival.due = arrival.accepted + kArrivalPatience;
    arrival.received = 0;
    arrival.peer = PeerCredentials{};
    arrival.watched = false;
    arrival.looked_at = accepted;
    arrival.endpoint = endpoint;
    arrival.serving.reset();

    // The credentials cost a system call; they are needed at once only for
    // the allow lists, which are applied before the request is looked at.
    const Serving &serving = *servings_.Current();
    const std::size_t guest = serving.GuestOf(endpoint);
    if (guest == Serving::kNoGuest) {
        arrival.fd.Reset();  // its guest was removed a moment ago
        return nullptr;
    }
    const Guest &config = serving.config->GuestAt(guest);
    const bool restricted = config.Restricted();
    if (restricted && !ReadPeer(arrival.fd.Get(), arrival.peer)) {
        accept_log_.Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        arrival.fd.Reset();
        return nullptr;
    }
    arrival.peer_known = restricted;
    // A refused peer is answered by this thread, whatever it sends or fails
    // to send, and never takes a slot.
    arrival.refused = restricted && !PeerAllowed(config, arrival.peer);
    if (arrival.refused) {
        arrival.due = arrival.accepted + kRefusalPatience;
    }
    if (wait_inline != nullptr && !arrival.refused && arrival.accepted >= *inline_after) {
        if (ReceiveInline(*wait_inline, epoll_fd, arrival)) {
            *inline_after = arrival.accepted + kInlineRest;
        }
    } else {
        Progress(epoll_fd, arrival);
    }
    return arrival.fd && !arrival.watched ? &arrival : nullptr;
}

bool Server::ReceiveInline(AcceptThread &thread, int epoll_fd, Arrival &arrival)
{
    // While the primary thread accepts alone, a guest slow to send would hold
    // up every newcomer: it gets kRequestWait in ppoll, not kInlineWait.
    const bool alone = thread.Primary() && active_.load(std::memory_order_relaxed) == 1;
    const auto until = arrival.accepted + (alone ? std::chrono::steady_clock::duration(kRequestWait)
                                                 : std::chrono::steady_clock::duration(kInlineWait));
    if (!alone) {
        SetDeadline(thread, until);
    }
    bool ended = false;
    bool waited_out = false;
    FrameState state = FrameState::kNeedMore;
    for (;;) {
        // Unless alone, the socket blocks: this sleeps until the guest writes.
        const ssize_t got = ::recv(arrival.fd.Get(), arrival.buffer.data() + arrival.received,
                                   arrival.buffer.size() - arrival.received, alone ? MSG_DONTWAIT : 0);
        if (got > 0) {
            arrival.received += static_cast<std::size_t>(got);
            state = ExamineFrame(arrival.buffer.data(), arrival.received);
            if (state != FrameState::kNeedMore) {
                break;
            }
            if (arrival.received == arrival.buffer.size()) {
                ClearDeadline(thread);
                Expire(epoll_fd, arrival, true);  // a long request: the io_context has room for it
                return false;
            }
            continue;
        }
        if (got == 0) {
            ended = true;
            break;
        }
        if (alone && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left > std::chrono::steady_clock::duration::zero() &&
                WaitForRequest(arrival.fd.Get(), left)) {
                continue;
            }
            // It waits with the thread's arrivals, which the thread looks at
            // between two accepts.
            arrival.serving = servings_.Current();
            return false;
        }
        if (errno == EINTR) {
            // The watchdog's, or an earlier deadline's signal come late.
            if (stopping_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= until) {
                waited_out = true;
                break;
            }
            continue;
        }
        ClearDeadline(thread);
        arrival.fd.Reset();
        return false;
    }
    ClearDeadline(thread);
    if (waited_out) {
        // Its request is still to come: it waits with the thread's arrivals.
        arrival.serving = servings_.Current();
        return true;
    }
    Answer(arrival, state, ended);
    return false;
}

void Server::Unwatch(int epoll_fd, Arrival &arrival) noexcept
{
    if (arrival.watched) {
        (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, arrival.fd.Get(), nullptr);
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
            Unwatch(epoll_fd, arrival);
            arrival.fd.Reset();
            arrival.serving.reset();
            return;
        }
        // The guest usually writes its request right after connecting:
        // wait for it a moment.
        if (std::chrono::steady_clock::now() >= arrival.due) {
            return Expire(epoll_fd, arrival, false);
        }
        if (!arrival.serving) {
            arrival.serving = servings_.Current();
        }
        return;  // the loop watches it
    }
    Unwatch(epoll_fd, arrival);
    Answer(arrival, state, ended);
}

// The request did not arrive in time, or the place is needed: the
// connection goes on to the io_context, or a refused peer gets its answer.
void Server::Expire(int epoll_fd, Arrival &arrival, bool pushed_out)
{
    const ServingPtr &serving = arrival.serving ? arrival.serving : servings_.Current();
    const std::size_t guest = serving->GuestOf(arrival.endpoint);
    if (guest == Serving::kNoGuest) {
        Unwatch(epoll_fd, arrival);
        arrival.fd.Reset();
        arrival.serving.reset();
        return;
    }
    if (!pushed_out && !arrival.refused && arrival.received == 0 &&
        arrival.due < arrival.accepted + kSilentGrace) {
        // Its uid could only have it by giving up one of its own that has
        // begun a request: let it wait here a while longer instead.
        if (!arrival.peer_known) {
            arrival.peer_known = ReadPeer(arrival.fd.Get(), arrival.peer);
        }
        if (arrival.peer_known && UidAtCap(*serving->config, arrival.peer.uid)) {
            arrival.due = arrival.accepted + kSilentGrace;
            return;
        }
    }
    Unwatch(epoll_fd, arrival);
    if (arrival.refused) {
        return Answer(arrival, FrameState::kNeedMore, false);
    }
    HandOff(std::move(arrival.fd), serving, guest, arrival.peer, arrival.peer_known,
            std::span<const char>(arrival.buffer.data(), arrival.received), nullptr, 0, arrival.accepted);
    arrival.serving.reset();  // the connection holds its own
}

bool Server::AuditDue(const Config &config, const ReplyBuffer &reply) noexcept
{
    return config.audit_hostserial && !reply.Error() && reply.Method() == InfoOf(Fact::kSerial).method;
}

void Server::Report(const Serving &serving, std::size_t guest_index, const PeerCredentials &peer,
                    const ReplyBuffer &reply, std::chrono::steady_clock::time_point accepted)
{
    Metrics::Process().Record(serving.metric_guests[guest_index], reply.Method(), reply.Error(),
                              std::chrono::steady_clock::now() - accepted);
    const Guest &guest = serving.config->GuestAt(guest_index);
    if (AuditDue(*serving.config, reply)) {
        audit_log_.Format("audit: hostserial told to guest %s: pid %d uid %u gid %u",
                          EscapeText(guest.name).c_str(), static_cast<int>(peer.pid), peer.uid, peer.gid);
    }
    if (const auto error = reply.Error()) {
        const std::string_view name = ErrorName(*error);
        // The default guest's lines read as they did before there were others.
        const bool named = guest.name != kDefaultGuestName;
        refusals_log_.Format("refused request from pid %d uid %u gid %u: %.*s (code %d)%s%s",
                             static_cast<int>(peer.pid), peer.uid, peer.gid, static_cast<int>(name.size()),
                             name.data(), static_cast<int>(*error), named ? " on guest " : "",
                             named ? guest.name.c_str() : "");
    }
}

// With the reserve descriptor freed for it, takes the next connection on a
// blocking socket (the watchdog ends the wait when none comes) and keeps it
// when descriptors are back, so that the reserve could be opened again;
// otherwise closes it. `taken_one`: a connection was taken, kept or not.
UniqueFd Server::AcceptOnReserve(int listen_fd, bool &taken_one) noexcept
{
    taken_one = false;
    // Another thread has it: waiting for the mutex would only wait for that
    // thread's accept.
    const std::unique_lock lock(reserve_mutex_, std::try_to_lock);
    if (!lock) {
        return UniqueFd();
    }
    if (!reserve_fd_) {
        reserve_fd_ = OpenReserve();  // lost to another open earlier
        return UniqueFd();
    }
    reserve_fd_.Reset();
    int fd;
    do {
        fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == ECONNABORTED);
    taken_one = fd >= 0;
    UniqueFd taken(fd);
    reserve_fd_ = OpenReserve();
    if (!reserve_fd_) {
        taken.Reset();  // still out of descriptors: refused at once
    }
    return taken;
}

// Takes one pending connection and closes it, with the reserve descriptor
// freed for it. False when nothing could be done.
bool Server::AcceptAndCloseOne(int listen_fd) noexcept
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
        fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == ECONNABORTED);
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
    (void)::shutdown(victim->fd_, SHUT_RDWR);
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
        const bool at_cap = mine->held >= config.max_connections_per_uid;
        // Counted from here on: an eviction below may close the uid's only
        // other connection, and its entry would go with it.
        ++mine->held;
        // A uid at its cap makes room from its own connections for one that
        // has begun its request, likely a guest that was slow to finish it.
        // One that has sent nothing is closed: a loop of reconnecting silent
        // peers then costs little.
        if (at_cap) {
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
            live_.fetch_add(1, std::memory_order_relaxed);
        } else if (--mine->held == 0) {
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
void Server::Answer(Arrival &arrival, FrameState state, bool ended)
{
    UniqueFd fd = std::move(arrival.fd);
    const char *buffer = arrival.buffer.data();
    const ServingPtr held = std::move(arrival.serving);
    const ServingPtr &serving = held ? held : servings_.Current();
    const std::size_t guest = serving->GuestOf(arrival.endpoint);
    if (guest == Serving::kNoGuest) {
        return;  // its guest was removed a moment ago
    }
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
        if (Respond(fd.Get(), &fd, std::span<const char>(buffer + kHeaderSize, DecodeHeader(buffer)), serving,
                    guest, peer, arrival.peer_known, reply, arrival.accepted)) {
            return;  // parked
        }
    }
    if ((reply.Error() || AuditDue(*serving->config, reply)) && !arrival.peer_known) {
        arrival.peer_known = ReadPeer(fd.Get(), peer);
    }
    Report(*serving, guest, peer, reply, arrival.accepted);
    const ssize_t sent = SendSome(fd.Get(), reply.Frame());
    if (!arrival.refused && sent >= 0 && static_cast<std::size_t>(sent) < reply.Frame().size()) {
        // The guest's receive queue is full; finish sending asynchronously.
        HandOff(std::move(fd), serving, guest, peer, arrival.peer_known, {}, &reply,
                static_cast<std::size_t>(sent), arrival.accepted);
    }
}

// Turns the connection into an asynchronous Connection, if the table has a
// slot for it.
void Server::HandOff(UniqueFd fd, const ServingPtr &serving, std::size_t guest, PeerCredentials peer,
                     bool peer_known, std::span<const char> received, const ReplyBuffer *reply,
                     std::size_t reply_sent, std::chrono::steady_clock::time_point accepted)
{
    if (!peer_known && !ReadPeer(fd.Get(), peer)) {
        accept_log_.Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        return;
    }
    if (!TakeSlot(*serving->config, peer.uid, !received.empty() || reply != nullptr)) {
        return;
    }
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(*this, peer, serving, guest, std::move(fd), received, reply,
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

}  // namespace vexo::hostd
