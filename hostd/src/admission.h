#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "guest_record.h"
#include "log.h"
#include "protocol.h"
#include "rate_buckets.h"
#include "spinning_mutex.h"

namespace vexo::hostd {

// "pid 1234", or "pid unknown" for a peer outside our pid namespace (the
// kernel reports 0 for it).
struct PidText {
    explicit PidText(pid_t pid) noexcept;
    // Named as std::string's, for the printf-style log lines that take it.
    const char *c_str() const noexcept { return text; }  // NOLINT(readability-identifier-naming)
    char text[24];
};

// A connection that holds a slot of the table: its request is still to
// come, or its reply is still being sent. Owned by one serving thread;
// another thread only shuts its descriptor down to evict it (under the
// table's lock, which its owner takes before closing the descriptor).
struct SlotHolder {
    struct Links {
        SlotHolder *older = nullptr;
        SlotHolder *newer = nullptr;
    };
    int fd = -1;
    PeerCredentials peer;
    // Under the table's lock.
    Links all;
    Links same_uid;
    bool listed = false;
    bool holds_slot = false;
    // Set by whoever evicted it; its owner sees the shut-down socket.
    std::atomic<bool> evicted{false};
};

// Who may hold what: the connection table with its per-uid slots and the
// eviction of the oldest silent connection when it is full, the descriptor
// room shared by the table and the parked waits, and the per-uid rate
// buckets. Shared by every serving thread and the wait room.
class Admission {
public:
    using Clock = std::chrono::steady_clock;

    // Descriptors in use besides connections and waits (counted once the
    // daemon has opened its own), and those the serving threads may hold
    // outside the table.
    void SetBaseDescriptors(std::size_t base, std::size_t threads_hold) noexcept;
    // Descriptors the table and the waits may use: the limit less the rest.
    std::size_t DescriptorRoomNow() const noexcept;

    // A slot for `holder`, whose peer is known; `spoke`: it has sent part of
    // its request. False when there is none to give, logged unless `quiet`
    // (the caller tries again later).
    bool TakeSlot(const ExchangeLimits &limits, SlotHolder &holder, bool spoke, bool quiet = false);
    // For a connection still waiting for its request, under one lock: none
    // when it has sent nothing and its uid holds all it may (it waits a while
    // without one instead); else TakeSlot's, quiet, and once taken the
    // connection is enlisted.
    bool TakeWaitingSlot(const ExchangeLimits &limits, SlotHolder &holder, bool spoke);
    // Evicted connections still waiting for their threads to close them.
    std::size_t EvictionsPending() const noexcept { return closing_.load(std::memory_order_relaxed); }
    // Makes it the newest candidate for eviction, or takes it off.
    void Enlist(SlotHolder &holder) noexcept;
    void Unlist(SlotHolder &holder) noexcept;
    // Gives its slot back (if it still holds one) before its descriptor closes.
    void Leave(SlotHolder &holder) noexcept;

    // A descriptor for one more parked wait, within the room the table
    // leaves; false when there is none. The waits never take the room of
    // the table's first max_connections (or a quarter of the room, when
    // that is less), so that a plain question always finds a slot.
    bool TakeWaitDescriptor(const ExchangeLimits &limits) noexcept;
    void ReturnWaitDescriptor() noexcept;

    // accept4 failed with EMFILE or ENFILE: closes the oldest connection
    // still waiting for its request, to free a descriptor.
    void MakeRoomForDescriptors(int accept_error);

    // Charges one answered request of `peer` on the guest `key`; false when
    // its bucket is empty (answered 429).
    bool Charge(std::uint32_t key, uid_t uid, const ExchangeLimits &limits, Clock::time_point now);

    // After a reload: closes what is held past the new limits, and logs
    // per uid how many.
    void ApplyLimits(const ExchangeLimits &limits);

    std::size_t Live() const noexcept { return live_.load(std::memory_order_relaxed); }
    void FlushLogs();

private:
    struct Queue {
        SlotHolder *oldest = nullptr;
        SlotHolder *newest = nullptr;
    };
    struct UidSlots {
        std::size_t held = 0;
        Queue waiting;
    };
    enum class SlotOutcome { kTaken, kUidFull, kTableFull, kNoDescriptors };
    struct SlotDecision {
        SlotOutcome outcome = SlotOutcome::kTaken;
        std::size_t limit = 0;
        bool own_evicted = false;
        bool other_evicted = false;
        PeerCredentials evicted;
    };

    SlotDecision DecideSlot(const ExchangeLimits &limits, SlotHolder &holder, bool spoke);
    static void Push(Queue &queue, SlotHolder &holder, SlotHolder::Links SlotHolder::*links) noexcept;
    static void Remove(Queue &queue, SlotHolder &holder, SlotHolder::Links SlotHolder::*links) noexcept;
    static SlotHolder *PickVictim(const Queue &queue, SlotHolder::Links SlotHolder::*links) noexcept;
    // The functions below need mutex_.
    // Whether `uid` holds all the slots it may.
    bool UidAtCapLocked(const ExchangeLimits &limits, uid_t uid) const;
    void EnlistLocked(SlotHolder &holder) noexcept;
    // Logs what taking a slot did; whether it was taken.
    bool ReportSlot(const SlotDecision &decision, const ExchangeLimits &limits, uid_t uid, bool quiet);
    void UnlistLocked(SlotHolder &holder) noexcept;
    void DropUid(uid_t uid) noexcept;
    bool Evict(SlotHolder *victim, PeerCredentials &evicted, bool beyond_cap = false) noexcept;
    std::size_t DescriptorRoom() const noexcept;
    bool RoomForOneMore(std::size_t room) const noexcept;

    mutable SpinningMutex mutex_;
    std::unordered_map<uid_t, UidSlots> per_uid_;
    Queue waiting_;
    std::atomic<std::size_t> live_{0};
    std::size_t parked_ = 0;
    // Evicted connections whose owners have yet to close them.
    // Changed under mutex_; read without it to decide whether to accept.
    std::atomic<std::size_t> closing_{0};
    std::size_t base_descriptors_ = 0;
    // RLIMIT_NOFILE as last read, and when (under mutex_).
    mutable std::size_t descriptor_limit_ = 0;
    mutable Clock::time_point limit_read_at_{};
    RateBuckets rates_;
    RateLimitedLog limits_log_{20, "connection limits"};
    RateLimitedLog accept_log_{20, "accepting connections", Severity::kError};
};

}  // namespace vexo::hostd
