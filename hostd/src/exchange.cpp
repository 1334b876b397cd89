#include "exchange.h"

#include <sys/socket.h>

#include <cerrno>

#include "metrics.h"
#include "waits.h"

namespace vexo::hostd {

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

ssize_t SendSome(int fd, std::span<const char> bytes) noexcept
{
    for (;;) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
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

Responder::Outcome Responder::Answer(UniqueFd &fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                                     bool refused, const Received &received, Clock::time_point accepted,
                                     Clock::time_point now, ReplyBuffer &reply)
{
    const std::size_t size = received.bytes.size();
    // The buffer served an earlier exchange: a refusal given before the
    // request is routed names no method.
    reply.SetMethod({});
    if (refused) {
        if (received.ended && size == 0) {
            return Outcome::kSilent;
        }
        AnswerCharged(*record, peer, now, ErrorCode::kForbidden, reply);
    } else if (received.state == FrameState::kNeedMore) {
        if (size == 0) {
            return Outcome::kSilent;  // connected and left without a word, like a liveness probe
        }
        // The guest may have shut down only its sending side and still wait
        // for an answer.
        AnswerCharged(*record, peer, now, ErrorCode::kTruncatedRequest, reply);
    } else if (received.state == FrameState::kTooLarge) {
        AnswerCharged(*record, peer, now, ErrorCode::kRequestTooLarge, reply);
    } else {
        const char *data = received.bytes.data();
        if (Respond(fd, record, peer, std::span<const char>(data + kHeaderSize, DecodeHeader(data)), accepted,
                    now, reply)) {
            return Outcome::kParked;
        }
    }
    Report(*record, peer, reply, accepted);
    return Outcome::kReply;
}

// Every answer, a refusal too, is charged to its uid, so that within any
// time T a uid gets at most burst + rate * T answers on one guest's socket:
// past that it is told the service is busy instead.
void Responder::AnswerCharged(const GuestRecord &record, const PeerCredentials &peer, Clock::time_point now,
                              ErrorCode code, ReplyBuffer &reply)
{
    const bool charged = admission_.Charge(record.metric, peer.uid, record.limits, now);
    AnswerError(charged ? code : ErrorCode::kBusy, reply);
}

// Routes and answers a complete request, unless it is a "wait" to park:
// then the wait room takes the descriptor and the result is true. The
// request is charged first, as every answer is.
bool Responder::Respond(UniqueFd &fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                        std::span<const char> body, Clock::time_point accepted, Clock::time_point now,
                        ReplyBuffer &reply)
{
    const Guest &guest = record->guest;
    const Routed routed = RouteRequest(body);
    reply.SetMethod(routed.Method());
    if (!admission_.Charge(record->metric, peer.uid, record->limits, now)) {
        AnswerError(ErrorCode::kBusy, reply);
        return false;
    }
    const std::uint64_t generation = Generation();
    if (routed.kind == Routed::Kind::kWait && !guest.Withholds(Fact::kHibernation) &&
        !WaitIsOver(routed.wait, guest, generation)) {
        switch (waits_ != nullptr ? waits_->Park(fd, record, peer, routed.wait, accepted)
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
    AnswerRouted(routed, Exchange{guest, record->replies, generation, peer}, reply);
    return false;
}

void Responder::Report(const GuestRecord &record, const PeerCredentials &peer, const ReplyBuffer &reply,
                       Clock::time_point accepted)
{
    Metrics::Process().Record(record.metric, reply.Method(), reply.Error(), Clock::now() - accepted);
    const Guest &guest = record.guest;
    if (record.limits.audit_hostserial && !reply.Error() && reply.Method() == InfoOf(Fact::kSerial).method) {
        audit_log_.Format("audit: hostserial told to guest %s: %s uid %u gid %u",
                          EscapeText(guest.name).c_str(), PidText(peer.pid).c_str(), peer.uid, peer.gid);
    }
    if (const auto error = reply.Error()) {
        const std::string_view name = ErrorName(*error);
        // The default guest's lines read as they did before there were others.
        refusals_log_.Format("refused request from %s uid %u gid %u: %.*s (code %d)%s%s",
                             PidText(peer.pid).c_str(), peer.uid, peer.gid, static_cast<int>(name.size()),
                             name.data(), static_cast<int>(*error), record.is_default ? "" : " on guest ",
                             record.is_default ? "" : guest.name.c_str());
    }
}

void Responder::FlushLogs()
{
    refusals_log_.Flush();
    drops_log_.Flush();
    accept_log_.Flush();
    audit_log_.Flush();
}

}  // namespace vexo::hostd
