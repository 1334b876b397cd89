#include "serving_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "tuning.h"

namespace vexo::hostd {
namespace {

// Tags of the epoll events that are not a connection's (whose tag is its
// address, always below these).
constexpr std::uint64_t kWakeTag = std::uint64_t{1} << 63;
constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 62;

enum class ReadEnd { kMore, kDone, kFailed };

// Reads what has arrived of a request into `buffer` (which holds the
// largest whole frame) without waiting. A read takes all that is queued
// from one writer (the buffer holds a whole frame), so after a part of a
// frame the next read would find nothing: the wait says when more is in.
ReadEnd ReadSome(int fd, std::span<char> buffer, std::size_t &received, FrameState &state,
                 bool &ended) noexcept
{
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data() + received, buffer.size() - received, MSG_DONTWAIT);
        if (got > 0) {
            received += static_cast<std::size_t>(got);
            state = ExamineFrame(buffer.data(), received);
            return state != FrameState::kNeedMore ? ReadEnd::kDone : ReadEnd::kMore;
        }
        if (got == 0) {
            ended = true;
            return ReadEnd::kDone;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::kMore : ReadEnd::kFailed;
    }
}

// The first read of a new connection: also takes the credentials the kernel
// attaches to what the peer sent (the listener has SO_PASSCRED), which
// saves asking for them apart. `peer_known` is set when they came; a peer
// whose pid is not in our namespace shows pid 0 and is asked for apart.
// Those are the sender's, who may not be who connected (the descriptor
// passed on, or credentials given explicitly): a peer known already, as a
// restricted guest's is from connect, is kept.
ReadEnd ReadFirst(int fd, std::span<char> buffer, std::size_t &received, FrameState &state, bool &ended,
                  PeerCredentials &peer, bool &peer_known) noexcept
{
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        ended = got == 0;
        return got == 0                                  ? ReadEnd::kDone
               : errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::kMore
                                                         : ReadEnd::kFailed;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred sender;
            std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
            if (!peer_known && sender.pid > 0) {
                peer = PeerCredentials{sender.pid, sender.uid, sender.gid};
                peer_known = true;
            }
        }
    }
    received = static_cast<std::size_t>(got);
    state = ExamineFrame(buffer.data(), received);
    return state != FrameState::kNeedMore ? ReadEnd::kDone : ReadEnd::kMore;
}

// Whether a read of `fd` would not wait: bytes, the peer's end or an error.
bool HasUnread(int fd) noexcept
{
    char byte;
    ssize_t got;
    do {
        got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

// A connection this thread watches: its request is still to come, or its
// reply is still being sent. Holds a slot of the table unless it is a
// refused peer's, answered within kRefusalPatience whatever it sends.
struct ServingThread::Connection : SlotHolder {
    UniqueFd owned;
    GuestRecordPtr record;
    Clock::time_point accepted;
    Clock::time_point due;
    std::size_t heap_index = DeadlineHeap<Connection>::kNotQueued;
    std::size_t received = 0;
    std::size_t sent = 0;
    bool refused = false;
    bool sending = false;
    // Silent, of a uid at its cap, without a slot for now (kSilentGrace).
    bool in_grace = false;
    std::array<char, kRequestBufferSize> buffer;
    ReplyBuffer reply;
};

ServingThread::ServingThread(Responder &responder, Admission &admission, DescriptorReserve &reserve,
                             OrderAcks &acks)
    : responder_(responder), admission_(admission), reserve_(reserve), acks_(acks)
{
}

ServingThread::~ServingThread()
{
    Join();
    for (Connection *connection : retiring_) {
        delete connection;
    }
}

void ServingThread::Start(std::size_t grace_slots)
{
    grace_slots_ = std::max<std::size_t>(grace_slots, 1);
    graced_.reserve(grace_slots_);
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    (void)wake_.Open();
    if (!epoll_ || !wake_) {
        throw std::system_error(errno, std::generic_category(), "cannot set up a serving thread");
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Fd(), &wake) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set up a serving thread");
    }
    deadlines_.Reserve(tuning::kSpareConnections);
    thread_ = std::thread([this] { Run(); });
}

void ServingThread::Order(std::vector<Binding> bindings, bool stopping, std::uint64_t version)
{
    {
        const std::lock_guard lock(acks_.mutex);
        ordered_ = std::move(bindings);
        ordered_stop_ = stopping;
        ordered_version_ = version;
    }
    wake_.Poke();
}

void ServingThread::Join()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The loop: update the clock, run due timers, compute the timeout from the
// nearest deadline, wait once, dispatch. Ends once stopped and every
// exchange accepted is done.
void ServingThread::Run()
{
    TakeOrder();
    std::array<epoll_event, tuning::kMaxEvents> events;
    while (!stopping_ || open_.load(std::memory_order_relaxed) > 0) {
        const Clock::time_point now = Clock::now();
        RunDueTimers(now);
        // A deadline may have closed the last exchange of a stop: with
        // nothing left to time, the wait below would never end.
        if (stopping_ && open_.load(std::memory_order_relaxed) == 0) {
            break;
        }
        const int ready =
            ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), Timeout(now));
        if (ready < 0 && errno != EINTR) {
            responder_.AcceptLog().Format("waiting for connections failed: %s", std::strerror(errno));
            break;
        }
        Dispatch(std::span<const epoll_event>(events.data(), static_cast<std::size_t>(std::max(ready, 0))));
    }
    SetAccepting(false);
    // An ended thread has no order to take up; nobody waits for it.
    {
        const std::lock_guard lock(acks_.mutex);
        taken_ = std::numeric_limits<std::uint64_t>::max();
    }
    acks_.taken.notify_all();
}

void ServingThread::RunDueTimers(Clock::time_point now)
{
    while (Connection *earliest = deadlines_.Earliest()) {
        if (earliest->due > now) {
            break;
        }
        deadlines_.Remove(*earliest);
        Expire(*earliest);
    }
    Retire();
    if (!accepting_ && !stopping_ && now >= resume_accepting_) {
        SetAccepting(true);
    }
}

int ServingThread::Timeout(Clock::time_point now) const noexcept
{
    int timeout = deadlines_.TimeoutMs(now);
    if (!accepting_ && !stopping_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_accepting_ - now).count();
        const int resume = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
        timeout = timeout < 0 ? resume : std::min(timeout, resume);
    }
    return timeout;
}

// An order is taken up after the events of the same wait: those of a
// listener it drops are still the listener's, as the main thread closes it
// only once every thread has taken the order.
void ServingThread::Dispatch(std::span<const epoll_event> events)
{
    bool ordered = false;
    for (const epoll_event &event : events) {
        const std::uint64_t tag = event.data.u64;
        if (tag == kWakeTag) {
            ordered = true;
        } else if (tag >= kListenerTag) {
            OnListener(static_cast<std::size_t>(tag - kListenerTag));
        } else {
            OnConnection(*static_cast<Connection *>(event.data.ptr));
        }
    }
    Retire();
    if (ordered) {
        TakeOrder();
    }
}

void ServingThread::TakeOrder()
{
    wake_.Drain();
    SetAccepting(false);
    std::uint64_t version;
    const bool was_stopping = stopping_;
    {
        const std::lock_guard lock(acks_.mutex);
        bindings_ = ordered_;
        stopping_ = ordered_stop_;
        version = ordered_version_;
    }
    if (!stopping_) {
        SetAccepting(true);
    } else if (!was_stopping) {
        ShortenSilence(Clock::now());
    }
    {
        const std::lock_guard lock(acks_.mutex);
        taken_ = version;
    }
    acks_.taken.notify_all();
}

// Puts every bound listener in the epoll set, or takes them all out.
void ServingThread::SetAccepting(bool accepting)
{
    if (accepting == accepting_) {
        return;
    }
    accepting_ = accepting;
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        const int fd = bindings_[i].fd;
        if (!accepting) {
            (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
            continue;
        }
        epoll_event listen{};
        // Exclusive: a new connection wakes one waiting thread, not all.
        listen.events = EPOLLIN | EPOLLEXCLUSIVE;
        listen.data.u64 = kListenerTag + i;
        if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &listen) != 0) {
            responder_.AcceptLog().Format("cannot wait for connections of the guest %s: %s",
                                          QuoteText(bindings_[i].record->guest.name).c_str(),
                                          std::strerror(errno));
        }
    }
}

void ServingThread::OnListener(std::size_t index)
{
    if (!accepting_ || index >= bindings_.size()) {
        return;
    }
    if (admission_.EvictionsPending() >= tuning::kMaxClosing) {
        // No room can be made until threads close what was evicted: the
        // newcomers wait in the queue meanwhile rather than be closed.
        resume_accepting_ = Clock::now() + tuning::kDescriptorBackoff;
        SetAccepting(false);
        return;
    }
    const Binding &binding = bindings_[index];
    bool speculative = false;
    for (int taken = 0; taken < tuning::kMaxEvents; ++taken) {
        const int fd = ::accept4(binding.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return OnAcceptError(binding, errno, speculative);
        }
        if (speculative) {
            accept_backoff_ = 0;
        }
        Begin(UniqueFd(fd), binding);
        // Right after a connection the next one is likely queued already
        // (under load it is): taken without waiting, unless such tries found
        // nothing lately.
        if (accept_skip_ > 0) {
            --accept_skip_;
            return;
        }
        // The connections it evicted may be this thread's own, closed only
        // once it is back from this loop: past kMaxClosing of them every
        // newcomer would be closed.
        if (admission_.EvictionsPending() > 0) {
            return;
        }
        speculative = true;
    }
}

void ServingThread::OnAcceptError(const Binding &binding, int error, bool speculative)
{
    if (error == EAGAIN || error == EWOULDBLOCK) {
        // Another thread took it, or the try after a connection found none.
        if (speculative) {
            accept_backoff_ = std::min(accept_backoff_ * 2 + 1, tuning::kMaxAcceptSkip);
            accept_skip_ = accept_backoff_;
        }
        return;
    }
    if (error == EINTR || error == ECONNABORTED) {
        return;  // the socket is still readable if another waits
    }
    if (error == EMFILE || error == ENFILE) {
        // Refuse the newcomer at once rather than leave it waiting, and
        // free a descriptor for the next one.
        admission_.MakeRoomForDescriptors(error);
        if (!reserve_.AcceptAndCloseOne(binding.fd)) {
            resume_accepting_ = Clock::now() + tuning::kDescriptorBackoff;
            SetAccepting(false);
        }
        return;
    }
    responder_.AcceptLog().Format("cannot accept a connection: %s", std::strerror(error));
    resume_accepting_ = Clock::now() + tuning::kAcceptBackoff;
    SetAccepting(false);
}

// A new connection: its request, usually there already, is answered at
// once; otherwise the connection is watched until it is.
void ServingThread::Begin(UniqueFd fd, const Binding &binding)
{
    const Clock::time_point accepted = Clock::now();
    const Guest &guest = binding.record->guest;
    // The allow lists go by the peer as it was at connect.
    PeerCredentials peer;
    bool peer_known = guest.Restricted() && ReadPeer(fd.Get(), peer);
    std::size_t received = 0;
    FrameState state = FrameState::kNeedMore;
    bool ended = false;
    const ReadEnd end = ReadFirst(fd.Get(), request_, received, state, ended, peer, peer_known);
    if (end == ReadEnd::kFailed) {
        return;
    }
    if (!peer_known && !ReadPeer(fd.Get(), peer)) {
        responder_.AcceptLog().Format("cannot identify the peer of a connection: %s", std::strerror(errno));
        return;
    }
    const bool refused = guest.Restricted() && !PeerAllowed(guest, peer);
    const std::span<const char> bytes(request_.data(), received);
    if (end == ReadEnd::kMore) {
        return WatchRequest(std::move(fd), binding, peer, refused, bytes, accepted);
    }
    const Responder::Outcome outcome =
        // Read at once: the time of the accept is the time of the answer.
        responder_.Answer(fd, binding.record, peer, refused, Received{bytes, state, ended}, accepted,
                          accepted, reply_);
    if (outcome != Responder::Outcome::kReply) {
        return;
    }
    const ssize_t sent = SendSome(fd.Get(), reply_.Frame());
    if (!refused && sent >= 0 && static_cast<std::size_t>(sent) < reply_.Frame().size()) {
        // The guest's receive queue is full; the rest goes out when it drains.
        KeepSending(std::move(fd), binding.record, peer, reply_, static_cast<std::size_t>(sent), accepted);
    }
}

void ServingThread::WatchRequest(UniqueFd fd, const Binding &binding, const PeerCredentials &peer,
                                 bool refused, std::span<const char> received, Clock::time_point accepted)
{
    Connection *connection = NewConnection(std::move(fd), binding.record, peer, accepted);
    if (connection == nullptr) {
        return;
    }
    std::memcpy(connection->buffer.data(), received.data(), received.size());
    connection->received = received.size();
    connection->refused = refused;
    const ExchangeLimits &limits = binding.record->limits;
    // Its uid could only have it by giving up one of its own that has begun
    // a request, or the table has none to give this moment: it waits a while
    // without one instead, as its request usually follows at once. A refused
    // peer never takes a slot. Once it holds one, it is the first to go when
    // room is needed.
    if (!refused && !admission_.TakeWaitingSlot(limits, *connection, !received.empty())) {
        EnterGrace(*connection);
    }
    connection->due = refused                ? accepted + tuning::kRefusalPatience
                      : connection->in_grace ? accepted + tuning::kSilentGrace
                                             : accepted + limits.timeout;
    if (!Register(*connection, EPOLLIN | EPOLLRDHUP)) {
        Close(*connection);
    }
}

void ServingThread::KeepSending(UniqueFd fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                                const ReplyBuffer &reply, std::size_t sent, Clock::time_point accepted)
{
    Connection *connection = NewConnection(std::move(fd), record, peer, accepted);
    if (connection == nullptr) {
        return;
    }
    connection->reply = reply;
    connection->sent = sent;
    connection->sending = true;
    connection->due = accepted + record->limits.timeout;
    if (!admission_.TakeSlot(record->limits, *connection, true) || !Register(*connection, EPOLLOUT)) {
        Close(*connection);
    }
}

ServingThread::Connection *ServingThread::NewConnection(UniqueFd fd, const GuestRecordPtr &record,
                                                        const PeerCredentials &peer,
                                                        Clock::time_point accepted)
{
    std::unique_ptr<Connection> made;
    if (!spare_.empty()) {
        made = std::move(spare_.back());
        spare_.pop_back();
    } else {
        try {
            made = std::make_unique<Connection>();
        } catch (const std::bad_alloc &) {
            responder_.AcceptLog().Format("cannot serve a connection from %s: out of memory",
                                          PidText(peer.pid).c_str());
            return nullptr;
        }
    }
    Connection *connection = made.release();
    connection->owned = std::move(fd);
    connection->fd = connection->owned.Get();
    connection->peer = peer;
    connection->record = record;
    connection->accepted = accepted;
    connection->received = 0;
    connection->sent = 0;
    connection->refused = false;
    connection->sending = false;
    connection->in_grace = false;
    open_.fetch_add(1, std::memory_order_relaxed);
    return connection;
}

bool ServingThread::Register(Connection &connection, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = &connection;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, connection.fd, &event) != 0) {
        return false;
    }
    deadlines_.Push(connection);
    return true;
}

void ServingThread::OnConnection(Connection &connection)
{
    if (!connection.owned) {
        return;  // closed earlier in this round of events
    }
    if (connection.sending) {
        (void)SendRest(connection);
        return;
    }
    FrameState state = ExamineFrame(connection.buffer.data(), connection.received);
    bool ended = false;
    const ReadEnd end = ReadSome(connection.fd, connection.buffer, connection.received, state, ended);
    if (connection.evicted.load(std::memory_order_acquire) || end == ReadEnd::kFailed) {
        return Close(connection);  // an eviction is logged by whoever made room
    }
    if (end == ReadEnd::kMore) {
        if (connection.in_grace) {
            (void)EndGrace(connection, true);
        }
        return;
    }
    // The request is in: from now on only the deadline ends it.
    admission_.Unlist(connection);
    if (connection.in_grace) {
        LeaveGrace(connection);
        Reschedule(connection, connection.accepted + connection.record->limits.timeout);
    }
    Finish(connection,
           Received{std::span<const char>(connection.buffer.data(), connection.received), state, ended});
}

void ServingThread::Finish(Connection &connection, const Received &received)
{
    const Responder::Outcome outcome =
        responder_.Answer(connection.owned, connection.record, connection.peer, connection.refused, received,
                          connection.accepted, Clock::now(), connection.reply);
    if (outcome != Responder::Outcome::kReply || connection.refused) {
        if (outcome == Responder::Outcome::kReply) {
            (void)SendSome(connection.fd, connection.reply.Frame());
        }
        return Close(connection);
    }
    connection.sending = true;
    if (!SendRest(connection)) {
        return;
    }
    // The guest's receive queue is full: watch for room only now, as a
    // reply almost always goes out whole at once.
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.ptr = &connection;
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, connection.fd, &event);
}

bool ServingThread::SendRest(Connection &connection)
{
    const std::span<const char> frame = connection.reply.Frame();
    const ssize_t now = SendSome(connection.fd, frame.subspan(connection.sent));
    if (now < 0) {
        Close(connection);
        return false;
    }
    connection.sent += static_cast<std::size_t>(now);
    if (connection.sent == frame.size()) {
        Close(connection);
        return false;
    }
    return true;
}

// Like the arrivals of a busy moment, the newest are the likeliest guests
// with a request right behind: when all the places are taken, the oldest
// connection in its grace has its grace end now.
void ServingThread::EnterGrace(Connection &connection)
{
    if (graced_.size() >= grace_slots_ && !graced_.empty()) {
        EndGraceNow(*graced_.front());
    }
    connection.in_grace = true;
    graced_.push_back(&connection);
}

void ServingThread::LeaveGrace(Connection &connection) noexcept
{
    if (connection.in_grace) {
        connection.in_grace = false;
        std::erase(graced_, &connection);
    }
}

bool ServingThread::EndGrace(Connection &connection, bool spoke)
{
    LeaveGrace(connection);
    if (!admission_.TakeSlot(connection.record->limits, connection, spoke)) {
        Close(connection);
        return false;
    }
    Reschedule(connection, connection.accepted + connection.record->limits.timeout);
    admission_.Enlist(connection);
    return true;
}

// What the guest has sent meanwhile, not yet read, still counts: it is
// read first, and a connection that has spoken takes its slot as such.
void ServingThread::EndGraceNow(Connection &connection)
{
    if (HasUnread(connection.fd)) {
        return OnConnection(connection);
    }
    (void)EndGrace(connection, false);
}

void ServingThread::Reschedule(Connection &connection, Clock::time_point due)
{
    deadlines_.Remove(connection);
    connection.due = due;
    deadlines_.Push(connection);
}

// At a stop the connections that have sent nothing get kStopSilence to
// begin their request, not the rest of their timeout.
void ServingThread::ShortenSilence(Clock::time_point now)
{
    std::vector<Connection *> silent;
    deadlines_.ForEach([&](Connection &connection) {
        if (connection.received == 0 && !connection.sending && connection.due > now + tuning::kStopSilence) {
            silent.push_back(&connection);
        }
    });
    for (Connection *connection : silent) {
        Reschedule(*connection, now + tuning::kStopSilence);
    }
}

void ServingThread::Expire(Connection &connection)
{
    const bool cut_by_stop = connection.due < connection.accepted + connection.record->limits.timeout;
    if (stopping_ && cut_by_stop && connection.received == 0 && !connection.sending) {
        if (!HasUnread(connection.fd)) {
            responder_.DropsLog().Format(
                "dropped connection from %s uid %u gid %u: nothing sent within %lld ms of the stop",
                PidText(connection.peer.pid).c_str(), connection.peer.uid, connection.peer.gid,
                static_cast<long long>(tuning::kStopSilence.count()));
            return Close(connection);
        }
        if (!connection.in_grace && !connection.refused) {
            // It has begun: a thread held up past its time comes to its
            // timers before the events of that wait. Read now, and from then
            // on it has the rest of its timeout, as one begun before the stop.
            connection.due = connection.accepted + connection.record->limits.timeout;
            deadlines_.Push(connection);
            return OnConnection(connection);
        }
    }
    if (connection.in_grace) {
        // A thread held up past the grace comes to its timers before the
        // events of that wait.
        return EndGraceNow(connection);
    }
    if (connection.refused && !connection.sending) {
        return Finish(connection,
                      Received{std::span<const char>(connection.buffer.data(), connection.received),
                               FrameState::kNeedMore, false});
    }
    if (!connection.sending && !connection.evicted.load(std::memory_order_acquire)) {
        responder_.DropsLog().Format(
            "dropped connection from %s uid %u gid %u: no complete request within %lld ms",
            PidText(connection.peer.pid).c_str(), connection.peer.uid, connection.peer.gid,
            static_cast<long long>(connection.record->limits.timeout.count()));
    }
    Close(connection);
}

// The table entry goes first: once it is gone no other thread can shut
// the descriptor down, so it may close.
void ServingThread::Close(Connection &connection)
{
    LeaveGrace(connection);
    deadlines_.Remove(connection);
    admission_.Leave(connection);
    connection.owned.Reset();
    connection.fd = -1;
    connection.record.reset();
    open_.fetch_sub(1, std::memory_order_relaxed);
    retiring_.push_back(&connection);
}

// Records closed in a round of events are reused only after it, so that a
// later event of the same round cannot reach a new connection.
void ServingThread::Retire()
{
    for (Connection *connection : retiring_) {
        if (spare_.size() < tuning::kSpareConnections) {
            try {
                spare_.emplace_back(connection);
                continue;
            } catch (const std::bad_alloc &) {
            }
        }
        delete connection;
    }
    retiring_.clear();
}

}  // namespace vexo::hostd
