#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "admission.h"
#include "guest_record.h"
#include "log.h"
#include "protocol.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {

class WaitRoom;

inline constexpr std::size_t kRequestBufferSize = kHeaderSize + kMaxRequestBody;

// Where a complete request frame is, once enough bytes are in.
enum class FrameState { kNeedMore, kComplete, kTooLarge };
FrameState ExamineFrame(const char *data, std::size_t size) noexcept;

// Sends what it can without waiting; returns the bytes sent, or -1 when the
// peer is gone.
ssize_t SendSome(int fd, std::span<const char> bytes) noexcept;
// The peer as the kernel saw it at connect; false when it cannot be told.
bool ReadPeer(int fd, PeerCredentials &peer) noexcept;

// What has been received of one request, and how the reading ended.
struct Received {
    std::span<const char> bytes;
    FrameState state = FrameState::kNeedMore;
    // The peer shut its sending side (or went) before a whole frame.
    bool ended = false;
};

// Turns requests into replies for every serving thread and the wait room:
// routing, the rate charge, parking "wait", the counters, the refusal and
// audit lines. Safe from any thread.
class Responder {
public:
    using Clock = std::chrono::steady_clock;

    Responder(Admission &admission, const std::atomic<std::uint64_t> &generation) noexcept
        : admission_(admission), generation_(generation)
    {
    }
    // The wait room parked waits go to; set before serving starts.
    void SetWaitRoom(WaitRoom &waits) noexcept { waits_ = &waits; }

    enum class Outcome { kSilent, kReply, kParked };
    // The reply to what `received` holds (kReply), or nothing to send
    // (kSilent: the peer left without a word), or the wait room took `fd`.
    // The answer is charged to the uid's rate as given `now`, not at
    // `accepted`: a request that came late is not charged out of order.
    Outcome Answer(UniqueFd &fd, const GuestRecordPtr &record, const PeerCredentials &peer, bool refused,
                   const Received &received, Clock::time_point accepted, Clock::time_point now,
                   ReplyBuffer &reply);
    // Every answered request passes here: counts it, logs a refusal, writes
    // its audit line if one is due.
    void Report(const GuestRecord &record, const PeerCredentials &peer, const ReplyBuffer &reply,
                Clock::time_point accepted);
    std::uint64_t Generation() const noexcept { return generation_.load(std::memory_order_acquire); }

    RateLimitedLog &DropsLog() noexcept { return drops_log_; }
    RateLimitedLog &AcceptLog() noexcept { return accept_log_; }
    void FlushLogs();

private:
    void AnswerCharged(const GuestRecord &record, const PeerCredentials &peer, Clock::time_point now,
                       ErrorCode code, ReplyBuffer &reply);
    bool Respond(UniqueFd &fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                 std::span<const char> body, Clock::time_point accepted, Clock::time_point now,
                 ReplyBuffer &reply);

    Admission &admission_;
    const std::atomic<std::uint64_t> &generation_;
    WaitRoom *waits_ = nullptr;
    // Separate budgets, so that a flood of one kind of trouble does not hide
    // another.
    RateLimitedLog refusals_log_{20, "refused requests"};
    RateLimitedLog drops_log_{20, "dropped connections"};
    RateLimitedLog accept_log_{20, "accepting connections", Severity::kError};
    RateLimitedLog audit_log_{20, "hostserial audit", Severity::kNotice};
};

}  // namespace vexo::hostd
