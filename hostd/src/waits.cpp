#include "waits.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "exchange.h"

namespace vexo::hostd {
namespace {

constexpr std::uint64_t kInotifyTag = 1;
constexpr std::uint64_t kWakeTag = 2;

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

// Why the new rules of a wait's guest refuse it now, if they do.
std::optional<ErrorCode> RefusalUnder(const GuestRecord &record, const PeerCredentials &peer) noexcept
{
    if (record.guest.Restricted() && !PeerAllowed(record.guest, peer)) {
        return ErrorCode::kForbidden;
    }
    if (record.guest.Withholds(Fact::kHibernation)) {
        return WithheldError(Fact::kHibernation);
    }
    return std::nullopt;
}

}  // namespace

WaitRoom::~WaitRoom()
{
    Stop();
}

void WaitRoom::Start()
{
    inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    (void)wake_.Open();
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!inotify_ || !wake_ || !epoll_) {
        throw std::system_error(errno, std::generic_category(), "cannot set up the waits");
    }
    for (const auto &[fd, tag] : {std::pair{inotify_.Get(), kInotifyTag}, std::pair{wake_.Fd(), kWakeTag}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot set up the waits");
        }
    }
    thread_ = std::thread([this] { Run(); });
}

void WaitRoom::Stop() noexcept
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wake_) {
        wake_.Poke();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::size_t WaitRoom::Count() const
{
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

WaitRoom::Parked WaitRoom::Park(UniqueFd &fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                                const WaitQuery &query, Clock::time_point accepted)
{
    const ExchangeLimits &limits = record->limits;
    const auto held = [](const auto &counts, const auto &key) {
        const auto found = counts.find(key);
        return found == counts.end() ? std::size_t{0} : found->second;
    };
    const std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= limits.max_waits ||
        held(per_guest_, record->guest.name) >= limits.max_waits_per_guest ||
        held(per_uid_, peer.uid) >= limits.max_waits_per_uid) {
        return Parked::kFull;
    }
    // Watched before the state is looked at again, so a flip right after
    // the look cannot go unnoticed.
    Watch(record->guest.hibernation_flag_file);
    if (WaitIsOver(query, record->guest, responder_.Generation())) {
        return Parked::kOverNow;
    }
    if (!admission_.TakeWaitDescriptor(limits)) {
        return Parked::kFull;
    }
    ++per_guest_[record->guest.name];
    ++per_uid_[peer.uid];
    const Clock::time_point due = Clock::now() + query.timeout;
    const bool earliest = queue_.empty() || due < queue_.begin()->first;
    queue_.emplace(due, Wait{std::move(fd), record, peer, query, accepted, std::nullopt, false});
    if (earliest) {
        wake_.Poke();  // the thread's timeout is now shorter
    }
    return Parked::kParked;
}

void WaitRoom::Reconfigure(const std::vector<GuestRecordPtr> &records)
{
    {
        const std::lock_guard lock(mutex_);
        for (auto &entry : queue_) {
            Wait &wait = entry.second;
            const auto next = std::find_if(records.begin(), records.end(), [&](const GuestRecordPtr &record) {
                return record->guest.name == wait.record->guest.name;
            });
            if (next == records.end()) {
                wait.answer_now = true;  // its guest is gone: answered with its last state
                continue;
            }
            // Allow lists go by who connected, as for a new connection: the
            // peer kept may be the credentials sent with the request.
            PeerCredentials judged = wait.peer;
            if ((*next)->guest.Restricted()) {
                (void)ReadPeer(wait.fd.Get(), judged);
            }
            wait.refusal = RefusalUnder(**next, judged);
            if (!wait.refusal) {
                wait.record = *next;
                // Its flag file may now be in another directory: watched
                // before its state is looked at below, like a new wait's.
                Watch(wait.record->guest.hibernation_flag_file);
            }
        }
        UnwatchUnused();
    }
    std::vector<Wait> over = TakeOver(true, false);
    for (Wait &wait : over) {
        Send(wait);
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

// Needs mutex_. The directories no parked wait looks at any more are let go
// of, so that guests coming and going with flag files of their own leave no
// watches behind; a later wait there watches anew.
void WaitRoom::UnwatchUnused()
{
    std::unordered_set<std::string> used;
    for (const auto &entry : queue_) {
        const Wait &wait = entry.second;
        if (!wait.answer_now && !wait.refusal) {
            used.insert(DirectoryOf(wait.record->guest.hibernation_flag_file));
        }
    }
    std::erase_if(watched_, [&](const auto &entry) {
        if (used.contains(entry.first)) {
            return false;
        }
        (void)::inotify_rm_watch(inotify_.Get(), entry.second);
        return true;
    });
}

// Needs mutex_.
void WaitRoom::Forget(const Wait &wait)
{
    const std::string &name = wait.record->guest.name;
    if (--per_guest_[name] == 0) {
        per_guest_.erase(name);
    }
    if (--per_uid_[wait.peer.uid] == 0) {
        per_uid_.erase(wait.peer.uid);
    }
}

// Milliseconds until the earliest wait is due, rounded up; -1 for none.
int WaitRoom::Timeout() const
{
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(queue_.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

void WaitRoom::Run()
{
    for (;;) {
        std::array<epoll_event, 2> events;
        const int ready =
            ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), Timeout());
        if (ready < 0 && errno != EINTR) {
            return;
        }
        bool check_state = false;
        for (int i = 0; i < ready; ++i) {
            if (events[static_cast<std::size_t>(i)].data.u64 == kInotifyTag) {
                ReadInotify();
            } else {
                wake_.Drain();
            }
            check_state = true;
        }
        bool stopping;
        {
            const std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        std::vector<Wait> over = TakeOver(check_state, stopping);
        for (Wait &wait : over) {
            Send(wait);
        }
        if (stopping) {
            return;
        }
    }
}

// What changed matters less than that something did; a directory whose
// watch was dropped (removed, moved) is watched anew where it can be.
void WaitRoom::ReadInotify()
{
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(inotify_.Get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if ((event.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
                const int dropped = event.wd;
                const std::lock_guard lock(mutex_);
                rewatch_ |= std::erase_if(watched_, [dropped](const auto &entry) {
                                return entry.second == dropped;
                            }) != 0;
                // A moved directory keeps its watch, which no longer sees
                // its path: let go of it.
                if ((event.mask & IN_MOVE_SELF) != 0) {
                    (void)::inotify_rm_watch(inotify_.Get(), dropped);
                }
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

std::vector<WaitRoom::Wait> WaitRoom::TakeOver(bool check_state, bool everything)
{
    std::vector<Wait> over;
    const std::lock_guard lock(mutex_);
    if (rewatch_) {
        // A directory in place of one whose watch was dropped: watched
        // before the states are looked at, so no flip in it is missed.
        rewatch_ = false;
        check_state = true;
        for (const auto &[due, wait] : queue_) {
            Watch(wait.record->guest.hibernation_flag_file);
        }
    }
    const Clock::time_point now = Clock::now();
    const std::uint64_t generation = responder_.Generation();
    for (auto it = queue_.begin(); it != queue_.end();) {
        const bool due = it->first <= now;
        if (!due && !check_state && !everything) {
            break;  // in deadline order: none after it is due either
        }
        const Wait &wait = it->second;
        if (everything || due || wait.answer_now || wait.refusal ||
            WaitIsOver(wait.query, wait.record->guest, generation)) {
            Forget(wait);
            over.push_back(std::move(it->second));
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    return over;
}

// Answered with the state now and the generation in force, from the facts
// of the guest's record in force, or with the refusal its new rules give.
void WaitRoom::Send(Wait &wait)
{
    ReplyBuffer reply;
    Routed routed;
    routed.kind = Routed::Kind::kWait;
    routed.wait = wait.query;
    if (wait.refusal) {
        reply.SetMethod(routed.Method());
        AnswerError(*wait.refusal, reply);
    } else {
        AnswerRouted(routed,
                     Exchange{wait.record->guest, wait.record->replies, responder_.Generation(), wait.peer},
                     reply);
    }
    responder_.Report(*wait.record, wait.peer, reply, wait.accepted);
    (void)SendSome(wait.fd.Get(), reply.Frame());
    wait.fd.Reset();
    admission_.ReturnWaitDescriptor();
}

}  // namespace vexo::hostd
