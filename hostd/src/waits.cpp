/*
 * Parks wait requests until the answer differs from what the caller knows or their time is up,
 * then replies from one background thread. Park runs on the caller's thread: it checks the caps,
 * watches the flag file's directory and queues the wait by deadline. Run sleeps in epoll on
 * inotify, a timer and an eventfd, and after a wake-up calls Answer, which takes finished waits
 * off the queue under mutex_ and sends their replies once it is released. The queue, the counts
 * and the watch table are shared under mutex_. Start has to come before Park, since it makes the
 * descriptors and the thread that answers.
 */
#include "waits.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "connection.h"
#include "server.h"

namespace vexo::hostd {
namespace {

// Stored in epoll_event.data, so Run can tell which descriptor woke it without comparing fd
// numbers.
constexpr std::uint64_t kInotifyTag = 1;
constexpr std::uint64_t kTimerTag = 2;
constexpr std::uint64_t kWakeTag = 3;

// Whatever changes the names in a directory: the flag file made, removed
// or renamed, or the directory itself gone.
constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// The directory is watched and not the file, because the flag file may not exist yet. "flag" gives
// ".", "/flag" gives "/" and "/run/a/flag" gives "/run/a".
std::string DirectoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An eventfd takes writes of eight bytes and adds them to its counter. A write that fails because
// the counter is full loses nothing, as the descriptor is readable already.
void Poke(int fd) noexcept
{
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

}  // namespace

WaitRoom::WaitRoom(std::function<std::shared_ptr<const Serving>()> current, Reporter report)
    : current_(std::move(current)), report_(std::move(report))
{
}

WaitRoom::~WaitRoom()
{
    Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void WaitRoom::Start()
{
    inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!inotify_ || !timer_ || !wake_ || !epoll_) {
        throw std::system_error(errno, std::generic_category(), "cannot set up the waits");
    }
    for (const auto &[fd, tag] : {std::pair{inotify_.Get(), kInotifyTag}, std::pair{timer_.Get(), kTimerTag},
                                  std::pair{wake_.Get(), kWakeTag}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot set up the waits");
        }
    }
    // Last, so the thread finds all four descriptors open and the three sources registered.
    thread_ = std::thread([this] { Run(); });
}

void WaitRoom::Stop() noexcept
{
    {
        // The flag is set before the poke. The other way round, Run could use up the poke, see no
        // stop and sleep again with nothing left to wake it.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wake_) {
        Poke(wake_.Get());
    }
}

std::size_t WaitRoom::Count() const
{
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

WaitRoom::Parked WaitRoom::Park(UniqueFd &fd, const std::shared_ptr<const Serving> &serving,
                                std::size_t guest, const PeerCredentials &peer, const WaitQuery &query,
                                Clock::time_point accepted)
{
    const Config &config = *serving->config;
    const Guest &of = config.GuestAt(guest);
    const auto held = [](const auto &counts, const auto &key) {
        const auto found = counts.find(key);
        return found == counts.end() ? std::size_t{0} : found->second;
    };
    const std::lock_guard lock(mutex_);
    // The caps are those of the serving the request came in with, while the counts cover the
    // parked waits of every serving. With max_waits_per_uid at 4, a fifth wait from one uid gets
    // kFull, and fd stays with the caller.
    if (stopping_ || queue_.size() >= config.max_waits ||
        held(per_guest_, of.name) >= config.max_waits_per_guest ||
        held(per_uid_, peer.uid) >= config.max_waits_per_uid) {
        return Parked::kFull;
    }
    // Watched before the state is looked at again, so a flip right after
    // the look cannot go unnoticed.
    Watch(of.hibernation_flag_file);
    // current_ is called with mutex_ held, so it must not call back into this object. On kOverNow
    // fd is untouched and nothing has been counted.
    if (WaitIsOver(query, of, current_()->generation)) {
        return Parked::kOverNow;
    }
    ++per_guest_[of.name];
    ++per_uid_[peer.uid];
    const Clock::time_point due = Clock::now() + query.timeout;
    // Worked out before the insert. A later or equal deadline needs no change, since the timer
    // already fires soon enough for it.
    const bool earliest = queue_.empty() || due < queue_.begin()->first;
    queue_.emplace(due, Wait{std::move(fd), serving, guest, peer, query, accepted});
    if (earliest) {
        ArmTimer();
    }
    return Parked::kParked;
}

void WaitRoom::Recheck() noexcept
{
    if (wake_) {
        Poke(wake_.Get());
    }
}

// Needs mutex_. A directory that cannot be watched (it does not exist)
// leaves its waits to their deadline.
void WaitRoom::Watch(const std::string &flag_file)
{
    const std::string directory = DirectoryOf(flag_file);
    if (watched_.contains(directory)) {
        return;
    }
    const int wd = ::inotify_add_watch(inotify_.Get(), directory.c_str(), kWatchedEvents);
    if (wd >= 0) {
        watched_.emplace(directory, wd);
    }
}

// Needs mutex_.
void WaitRoom::ArmTimer()
{
    itimerspec when{};
    if (!queue_.empty()) {
        // A timer value of zero disarms, so a deadline already past is set one clock tick ahead
        // instead. 2.5 s left becomes tv_sec 2 and tv_nsec 500000000; an empty queue leaves zeros
        // and turns the timer off.
        const auto left = std::max(queue_.begin()->first - Clock::now(), Clock::duration(1));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    (void)::timerfd_settime(timer_.Get(), 0, &when, nullptr);
}

// Needs mutex_.
void WaitRoom::Forget(const Wait &wait)
{
    // Keyed by name, as an index has meaning only within its own configuration. Entries that reach
    // zero are erased, so the maps do not grow with every guest and uid ever seen.
    const std::string &name = wait.serving->config->GuestAt(wait.guest).name;
    if (--per_guest_[name] == 0) {
        per_guest_.erase(name);
    }
    if (--per_uid_[wait.peer.uid] == 0) {
        per_uid_.erase(wait.peer.uid);
    }
}

void WaitRoom::Run()
{
    for (;;) {
        std::array<epoll_event, 3> events;
        const int ready = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bool check_state = false;
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            if (tag == kInotifyTag) {
                // What changed matters less than that something did; a
                // directory whose watch was dropped (removed, moved) is
                // watched anew where it can be, by Answer or the next wait.
                alignas(inotify_event) char buffer[4096];
                ssize_t got;
                // One read can return several events, each followed by event.len bytes of name.
                // The loop goes on until the non-blocking descriptor has no more.
                while ((got = ::read(inotify_.Get(), buffer, sizeof buffer)) > 0) {
                    for (ssize_t at = 0; at < got;) {
                        inotify_event event;
                        std::memcpy(&event, buffer + at, sizeof event);
                        // The kernel sends IN_IGNORED once a watch is gone. Erasing the entry lets
                        // Watch add the directory again, which it would otherwise skip as already
                        // watched.
                        if ((event.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
                            const int dropped = event.wd;
                            const std::lock_guard lock(mutex_);
                            rewatch_ |= std::erase_if(watched_, [dropped](const auto &entry) {
                                            return entry.second == dropped;
                                        }) != 0;
                            // A moved directory keeps its watch, which no
                            // longer sees its path: let go of it.
                            if ((event.mask & IN_MOVE_SELF) != 0) {
                                (void)::inotify_rm_watch(inotify_.Get(), dropped);
                            }
                        }
                        at += static_cast<ssize_t>(sizeof event + event.len);
                    }
                }
                check_state = true;
            } else if (tag == kTimerTag) {
                std::uint64_t expirations;
                (void)!::read(timer_.Get(), &expirations, sizeof expirations);
            } else {
                std::uint64_t pokes;
                (void)!::read(wake_.Get(), &pokes, sizeof pokes);
                check_state = true;
            }
        }
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                queue_.clear();
                return;
            }
        }
        Answer(check_state);
    }
}

void WaitRoom::Answer(bool check_state)
{
    // One serving for the whole pass, so the generation compared with is also the one sent.
    const std::shared_ptr<const Serving> current = current_();
    std::vector<Wait> over;
    {
        const std::lock_guard lock(mutex_);
        if (rewatch_) {
            // A directory in place of one whose watch was dropped: watched
            // before the states are looked at, so no flip in it is missed.
            rewatch_ = false;
            check_state = true;
            for (const auto &[due, wait] : queue_) {
                Watch(wait.serving->config->GuestAt(wait.guest).hibernation_flag_file);
            }
        }
        const Clock::time_point now = Clock::now();
        for (auto it = queue_.begin(); it != queue_.end();) {
            const bool due = it->first <= now;
            if (!due && !check_state) {
                break;  // in deadline order: none after it is due either
            }
            const Wait &wait = it->second;
            if (due ||
                WaitIsOver(wait.query, wait.serving->config->GuestAt(wait.guest), current->generation)) {
                // Before the move: Forget needs the wait's serving, which the move empties.
                Forget(wait);
                over.push_back(std::move(it->second));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        // Set anew on every pass: the earliest wait may have just left, or the timer may have
        // fired with later ones still queued.
        ArmTimer();
    }
    for (Wait &wait : over) {
        Send(wait, *current);
    }
}

// Answered with the state now and the generation in force, from the facts
// of the configuration the wait came in with.
void WaitRoom::Send(Wait &wait, const Serving &current)
{
    const Guest &guest = wait.serving->config->GuestAt(wait.guest);
    Routed routed;
    routed.kind = Routed::Kind::kWait;
    routed.wait = wait.query;
    ReplyBuffer reply;
    AnswerRouted(routed, Exchange{guest, wait.serving->replies[wait.guest], current.generation, wait.peer},
                 reply);
    report_(*wait.serving, wait.guest, wait.peer, reply, wait.accepted);
    (void)SendSome(wait.fd.Get(), reply.Frame());
}

}  // namespace vexo::hostd
