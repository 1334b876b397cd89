#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guest.h"
#include "vexo/wire.h"

namespace vexo::hostd {

struct Config;

// Both frames start with an unsigned 32-bit length in the host's byte order.
using wire::DecodeHeader;
using wire::EncodeHeader;
using wire::kHeaderSize;
// The daemon's own cap on a request body; guests send far less.
inline constexpr std::size_t kMaxRequestBody = 4096;
// Clients refuse a reply of 1024 bytes or more.
inline constexpr std::size_t kMaxReplyPayload = wire::kMaxReplyLength;

// The error codes and their texts, as the wire contract declares them.
using wire::ErrorCode;
using wire::ErrorInfo;
using wire::kErrors;

constexpr ErrorCode WithheldError(Fact fact)
{
    return InfoOf(fact).withheld;
}

inline constexpr std::array<ErrorCode, kErrors.size()> kAllErrorCodes = [] {
    std::array<ErrorCode, kErrors.size()> codes{};
    for (std::size_t i = 0; i < kErrors.size(); ++i) {
        codes[i] = kErrors[i].code;
    }
    return codes;
}();

// The fixed text sent to the client; never carries details of the failure.
std::string_view ErrorMessage(ErrorCode code);
// A short identifier for the log.
std::string_view ErrorName(ErrorCode code);

// Who is on the other end, as the kernel reported it at accept.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// One reply frame, header and payload contiguous so it goes out in a single
// write. Fixed size: answering never allocates.
class ReplyBuffer {
public:
    ReplyBuffer() noexcept { EncodeHeader(0, bytes_.data()); }

    // The method answered ("" when the request named none), for the log.
    std::string_view Method() const noexcept { return method_; }
    void SetMethod(std::string_view method) noexcept { method_ = method; }

    // The whole frame: header followed by payload.
    std::span<const char> Frame() const noexcept { return {bytes_.data(), kHeaderSize + size_}; }
    std::string_view Payload() const noexcept { return {bytes_.data() + kHeaderSize, size_}; }
    // The error sent, if the reply is a refusal.
    std::optional<ErrorCode> Error() const noexcept { return error_; }
    // Stores `payload`, which must fit; a payload that does not fit is
    // replaced by an internal-error reply rather than cut.
    std::string_view Set(std::string_view payload, std::optional<ErrorCode> error) noexcept;

private:
    // Left unwritten (every reply would clear a kilobyte): only the header
    // and the payload Set() wrote are ever read.
    std::array<char, kHeaderSize + kMaxReplyPayload> bytes_;
    std::size_t size_ = 0;
    std::optional<ErrorCode> error_;
    std::string_view method_;
};

// A guest's success replies, rendered once per loaded configuration so
// that answering does no formatting.
struct PreparedReplies {
    std::string serial;
    std::string version;
};
PreparedReplies PrepareReplies(const Guest &guest);

// What the server answers from: a configuration and every guest's replies
// (in the order of Config::GuestAt), kept together for as long as any
// exchange uses them.
struct Snapshot {
    // Which counters a guest's exchanges go to, by the guest's name: the
    // caller's, so that answering knows nothing of the metrics.
    using CounterIndexOf = std::uint32_t (*)(std::string_view guest_name);

    Snapshot(std::shared_ptr<const Config> loaded, std::uint64_t number, CounterIndexOf counter_index_of);

    std::shared_ptr<const Config> config;
    std::vector<PreparedReplies> replies;
    // Told to guests; changes at each successful reload.
    std::uint64_t generation;
    // Each guest's index among the counters (counter_index_of), in the same
    // order.
    std::vector<std::uint32_t> metric_guests;
};

// The revision of the protocol "hello" reports: 1 had the three facts, 2
// added "hello" and "wait".
inline constexpr int kProtocolRevision = 2;
// The longest a "wait" parks: below the guest library's own 5 s wait, so
// that it works through SendDataToHost.
inline constexpr std::chrono::milliseconds kMaxWait{4500};

// What a "wait" asks: to be answered once the hibernation state differs
// from `is_hibernation` or the generation from `generation`, or after
// `timeout`.
struct WaitQuery {
    bool is_hibernation = false;
    std::optional<std::uint64_t> generation;
    std::chrono::milliseconds timeout = kMaxWait;
};

// What a request asks for, or why it is refused.
struct Routed {
    enum class Kind : std::uint8_t { kRefused, kFact, kHello, kWait };
    Kind kind = Kind::kRefused;
    Fact fact = Fact::kSerial;
    ErrorCode error = ErrorCode::kInternal;
    WaitQuery wait;

    // The method's name, for the log and counters ("" when refused).
    std::string_view Method() const noexcept;
};

// Routes one request body (the bytes after the header, NUL included).
Routed RouteRequest(std::span<const char> body);

// Everything a reply may depend on besides the request.
struct Exchange {
    const Guest &guest;
    const PreparedReplies &prepared;
    std::uint64_t generation;
    // Known for "hello" (the server reads it first when the guest is not
    // restricted).
    PeerCredentials peer;
};

// Answers a routed request. A "wait" is answered with the state as it is
// now; the server parks it instead while WaitIsOver() is false.
std::string_view AnswerRouted(const Routed &routed, const Exchange &exchange, ReplyBuffer &reply);
// Whether a "wait" is to be answered now: the state (or the generation)
// differs from what the caller knows, or the state cannot be told.
bool WaitIsOver(const WaitQuery &wait, const Guest &guest, std::uint64_t generation) noexcept;
// The hibernation state of `guest` now; nothing when it cannot be told.
std::optional<bool> Hibernating(const Guest &guest) noexcept;

// Answers one request body (the bytes after the header, NUL included) for
// `peer` of `guest`. Pure apart from checking the hibernation flag file.
// The returned view points into `reply`.
std::string_view AnswerRequest(std::span<const char> body, const Guest &guest,
                               const PreparedReplies &prepared, const PeerCredentials &peer,
                               ReplyBuffer &reply);

// Fills `reply` with the error reply for `code`.
std::string_view AnswerError(ErrorCode code, ReplyBuffer &reply) noexcept;

bool PeerAllowed(const Guest &guest, const PeerCredentials &peer) noexcept;

// Success replies, rendered at configuration load. The serial reply is
// escaped as JSON; its length is checked by the caller.
std::string RenderSerialReply(std::string_view serial);
std::string RenderVersionReply(const HostVersion &version);

// The requests exactly as the guest library sends them (NUL included).
inline constexpr std::string_view kCanonicalSerialRequest = InfoOf(Fact::kSerial).request;
inline constexpr std::string_view kCanonicalVersionRequest = InfoOf(Fact::kVersion).request;
inline constexpr std::string_view kCanonicalHibernationRequest = InfoOf(Fact::kHibernation).request;

}  // namespace vexo::hostd
