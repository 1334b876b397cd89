#include "admission.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <string>

#include "tuning.h"

namespace vexo::hostd {

PidText::PidText(pid_t pid) noexcept
{
    if (pid > 0) {
        std::snprintf(text, sizeof text, "pid %d", static_cast<int>(pid));
    } else {
        std::snprintf(text, sizeof text, "pid unknown");
    }
}

void Admission::SetBaseDescriptors(std::size_t base, std::size_t threads_hold) noexcept
{
    const std::lock_guard lock(mutex_);
    base_descriptors_ = base + threads_hold;
}

std::size_t Admission::DescriptorRoomNow() const noexcept
{
    const std::lock_guard lock(mutex_);
    return DescriptorRoom();
}

bool Admission::UidAtCapLocked(const ExchangeLimits &limits, uid_t uid) const
{
    const auto held = per_uid_.find(uid);
    return held != per_uid_.end() && held->second.held >= limits.max_connections_per_uid;
}

// The limit may be changed from outside (prlimit) at any time: it is read
// again after kDescriptorLimitAge, and at once when accept4 runs out.
std::size_t Admission::DescriptorRoom() const noexcept
{
    const Clock::time_point now = Clock::now();
    if (now >= limit_read_at_ + tuning::kDescriptorLimitAge || limit_read_at_ == Clock::time_point{}) {
        rlimit limit{};
        const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
        descriptor_limit_ =
            known ? static_cast<std::size_t>(limit.rlim_cur) : std::numeric_limits<std::size_t>::max();
        limit_read_at_ = now;
    }
    const std::size_t used = base_descriptors_ + tuning::kDescriptorMargin;
    return descriptor_limit_ > used ? descriptor_limit_ - used : 0;
}

// Evicted connections keep their descriptors until their threads have
// closed them; a few of those fit in the margin.
bool Admission::RoomForOneMore(std::size_t room) const noexcept
{
    return live_.load(std::memory_order_relaxed) + parked_ + closing_.load(std::memory_order_relaxed) <
           room + tuning::kMaxClosing;
}

void Admission::Push(Queue &queue, SlotHolder &holder, SlotHolder::Links SlotHolder::*links) noexcept
{
    (holder.*links).older = queue.newest;
    (holder.*links).newer = nullptr;
    (queue.newest != nullptr ? (queue.newest->*links).newer : queue.oldest) = &holder;
    queue.newest = &holder;
}

void Admission::Remove(Queue &queue, SlotHolder &holder, SlotHolder::Links SlotHolder::*links) noexcept
{
    SlotHolder::Links &mine = holder.*links;
    (mine.older != nullptr ? (mine.older->*links).newer : queue.oldest) = mine.newer;
    (mine.newer != nullptr ? (mine.newer->*links).older : queue.newest) = mine.older;
    mine = SlotHolder::Links{};
}

// Of the oldest few in `queue`, the first with nothing unread: one whose
// request has arrived but is not read yet is about to be answered.
SlotHolder *Admission::PickVictim(const Queue &queue, SlotHolder::Links SlotHolder::*links) noexcept
{
    SlotHolder *candidate = queue.oldest;
    for (std::size_t looked = 0; candidate != nullptr && looked < tuning::kVictimCandidates; ++looked) {
        char byte;
        if (::recv(candidate->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return candidate;
        }
        candidate = (candidate->*links).newer;
    }
    return queue.oldest;
}

void Admission::DropUid(uid_t uid) noexcept
{
    const auto held = per_uid_.find(uid);
    if (held != per_uid_.end() && --held->second.held == 0) {
        per_uid_.erase(held);
    }
}

// Closes `victim` (its slot is free at once) unless too many evicted ones
// are still to be closed by their threads. False without a victim.
bool Admission::Evict(SlotHolder *victim, PeerCredentials &evicted, bool beyond_cap) noexcept
{
    if (victim == nullptr ||
        (closing_.load(std::memory_order_relaxed) >= tuning::kMaxClosing && !beyond_cap)) {
        return false;
    }
    UnlistLocked(*victim);
    evicted = victim->peer;
    victim->holds_slot = false;
    DropUid(victim->peer.uid);
    live_.fetch_sub(1, std::memory_order_relaxed);
    closing_.fetch_add(1, std::memory_order_relaxed);
    victim->evicted.store(true, std::memory_order_release);
    // Its owner closes the descriptor only after taking mutex_, so it is
    // still open; the owner's epoll set reports the shut-down socket.
    (void)::shutdown(victim->fd, SHUT_RDWR);
    return true;
}

// Needs mutex_. Decides whether `holder` gets a slot, evicting what the
// rules allow to make room.
Admission::SlotDecision Admission::DecideSlot(const ExchangeLimits &limits, SlotHolder &holder, bool spoke)
{
    SlotDecision decision;
    const uid_t uid = holder.peer.uid;
    const std::size_t room = DescriptorRoom();
    decision.limit = std::min(limits.max_connections, room > parked_ ? room - parked_ : 0);
    UidSlots *mine = nullptr;
    try {
        mine = &per_uid_[uid];
    } catch (const std::bad_alloc &) {
        decision.outcome = SlotOutcome::kTableFull;
        return decision;
    }
    const bool at_cap = mine->held >= limits.max_connections_per_uid;
    // Counted from here on: an eviction below may close the uid's only
    // other connection, and its entry would go with it.
    ++mine->held;
    // A uid at its cap makes room from its own connections for one that has
    // begun its request; one that has sent nothing is closed, so a loop of
    // reconnecting silent peers costs little.
    if (at_cap) {
        decision.own_evicted =
            spoke && Evict(PickVictim(mine->waiting, &SlotHolder::same_uid), decision.evicted);
        decision.outcome = decision.own_evicted ? SlotOutcome::kTaken : SlotOutcome::kUidFull;
    }
    while (decision.outcome == SlotOutcome::kTaken &&
           live_.load(std::memory_order_relaxed) >= decision.limit) {
        if (Evict(PickVictim(waiting_, &SlotHolder::all), decision.evicted)) {
            decision.other_evicted = true;
        } else {
            decision.outcome = SlotOutcome::kTableFull;
        }
    }
    if (decision.outcome == SlotOutcome::kTaken && !RoomForOneMore(room)) {
        decision.outcome = SlotOutcome::kNoDescriptors;
    }
    if (decision.outcome == SlotOutcome::kTaken) {
        live_.fetch_add(1, std::memory_order_relaxed);
        holder.holds_slot = true;
    } else if (--mine->held == 0) {
        per_uid_.erase(uid);
    }
    return decision;
}

bool Admission::TakeSlot(const ExchangeLimits &limits, SlotHolder &holder, bool spoke, bool quiet)
{
    SlotDecision decision;
    {
        const std::lock_guard lock(mutex_);
        decision = DecideSlot(limits, holder, spoke);
    }
    return ReportSlot(decision, limits, holder.peer.uid, quiet);
}

bool Admission::TakeWaitingSlot(const ExchangeLimits &limits, SlotHolder &holder, bool spoke)
{
    SlotDecision decision;
    {
        const std::lock_guard lock(mutex_);
        if (!spoke && UidAtCapLocked(limits, holder.peer.uid)) {
            return false;
        }
        decision = DecideSlot(limits, holder, spoke);
        if (decision.outcome == SlotOutcome::kTaken) {
            EnlistLocked(holder);
        }
    }
    return ReportSlot(decision, limits, holder.peer.uid, true);
}

bool Admission::ReportSlot(const SlotDecision &decision, const ExchangeLimits &limits, uid_t uid, bool quiet)
{
    const PeerCredentials &evicted = decision.evicted;
    if (decision.own_evicted) {
        limits_log_.Format(
            "uid %u holds %zu connections; closed its oldest one still waiting for its request, from %s", uid,
            limits.max_connections_per_uid, PidText(evicted.pid).c_str());
    }
    if (decision.other_evicted && decision.outcome == SlotOutcome::kTaken) {
        limits_log_.Format(
            "connection limit of %zu reached; closed the oldest connection still waiting for its "
            "request, from %s uid %u gid %u",
            decision.limit, PidText(evicted.pid).c_str(), evicted.uid, evicted.gid);
    }
    switch (quiet ? SlotOutcome::kTaken : decision.outcome) {
        case SlotOutcome::kTaken:
            break;
        case SlotOutcome::kUidFull:
            limits_log_.Format("uid %u holds %zu connections; closing a new connection", uid,
                               limits.max_connections_per_uid);
            break;
        case SlotOutcome::kTableFull:
            accept_log_.Format("connection limit of %zu reached; closing a new connection", decision.limit);
            break;
        case SlotOutcome::kNoDescriptors:
            accept_log_.Format(
                "descriptors short while closed connections are released; closing a new connection");
            break;
    }
    return decision.outcome == SlotOutcome::kTaken;
}

void Admission::Enlist(SlotHolder &holder) noexcept
{
    const std::lock_guard lock(mutex_);
    EnlistLocked(holder);
}

void Admission::EnlistLocked(SlotHolder &holder) noexcept
{
    const auto held = per_uid_.find(holder.peer.uid);
    if (held == per_uid_.end() || !holder.holds_slot || holder.listed) {
        return;
    }
    Push(waiting_, holder, &SlotHolder::all);
    Push(held->second.waiting, holder, &SlotHolder::same_uid);
    holder.listed = true;
}

void Admission::Unlist(SlotHolder &holder) noexcept
{
    const std::lock_guard lock(mutex_);
    UnlistLocked(holder);
}

void Admission::UnlistLocked(SlotHolder &holder) noexcept
{
    if (!holder.listed) {
        return;
    }
    Remove(waiting_, holder, &SlotHolder::all);
    const auto held = per_uid_.find(holder.peer.uid);
    if (held != per_uid_.end()) {
        Remove(held->second.waiting, holder, &SlotHolder::same_uid);
    }
    holder.listed = false;
}

void Admission::Leave(SlotHolder &holder) noexcept
{
    const std::lock_guard lock(mutex_);
    UnlistLocked(holder);
    if (holder.evicted.load(std::memory_order_acquire)) {
        closing_.fetch_sub(1, std::memory_order_relaxed);  // its descriptor is closed right after this
    } else if (holder.holds_slot) {
        DropUid(holder.peer.uid);
        live_.fetch_sub(1, std::memory_order_relaxed);
    }
    holder.holds_slot = false;
    holder.evicted.store(false, std::memory_order_relaxed);
}

bool Admission::TakeWaitDescriptor(const ExchangeLimits &limits) noexcept
{
    const std::lock_guard lock(mutex_);
    const std::size_t room = DescriptorRoom();
    if (parked_ + std::min(limits.max_connections, room / 4) >= room || !RoomForOneMore(room)) {
        return false;
    }
    ++parked_;
    return true;
}

void Admission::ReturnWaitDescriptor() noexcept
{
    const std::lock_guard lock(mutex_);
    --parked_;
}

void Admission::MakeRoomForDescriptors(int accept_error)
{
    accept_log_.Format("cannot accept a connection: %s; closing a new connection",
                       std::strerror(accept_error));
    PeerCredentials evicted;
    bool made_room;
    {
        const std::lock_guard lock(mutex_);
        limit_read_at_ = Clock::time_point{};
        made_room = Evict(PickVictim(waiting_, &SlotHolder::all), evicted);
    }
    if (made_room) {
        limits_log_.Format(
            "out of descriptors; closed the oldest connection still waiting for its request, "
            "from %s uid %u gid %u",
            PidText(evicted.pid).c_str(), evicted.uid, evicted.gid);
    }
}

bool Admission::Charge(std::uint32_t key, uid_t uid, const ExchangeLimits &limits, Clock::time_point now)
{
    return rates_.Charge(key, uid, limits.rate_per_uid, limits.burst_per_uid, now);
}

// Past a reload's lower limits, the oldest connections still waiting for
// their request go (those whose request is in finish); the log says whose.
// Their descriptors are held already, so the cap on evictions pending does
// not apply.
void Admission::ApplyLimits(const ExchangeLimits &limits)
{
    std::map<uid_t, std::size_t> closed;
    std::size_t held = 0;
    {
        const std::lock_guard lock(mutex_);
        held = live_.load(std::memory_order_relaxed);
        PeerCredentials evicted;
        for (auto &[uid, slots] : per_uid_) {
            while (slots.held > limits.max_connections_per_uid && slots.waiting.oldest != nullptr &&
                   Evict(slots.waiting.oldest, evicted, true)) {
                ++closed[uid];
            }
        }
        while (live_.load(std::memory_order_relaxed) > limits.max_connections && waiting_.oldest != nullptr &&
               Evict(waiting_.oldest, evicted, true)) {
            ++closed[evicted.uid];
        }
    }
    if (closed.empty()) {
        return;
    }
    std::string whom;
    std::size_t total = 0;
    for (const auto &[uid, count] : closed) {
        whom += (whom.empty() ? "" : ", ") + std::string("uid ") + std::to_string(uid) + ": " +
                std::to_string(count);
        total += count;
    }
    limits_log_.Format(
        Severity::kNotice,
        "the reloaded limits (%zu connections, %zu per uid) are below the %zu held; closed %zu "
        "still waiting for their request (%s)",
        limits.max_connections, limits.max_connections_per_uid, held, total, whom.c_str());
}

void Admission::FlushLogs()
{
    limits_log_.Flush();
    accept_log_.Flush();
}

}  // namespace vexo::hostd
