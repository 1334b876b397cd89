/*
 * Carries one accepted guest connection from its first bytes to its reply, on asio. Start() arms a
 * single deadline and either sends the rest of a reply already begun or enters the
 * ReadMore()/OnRead() loop, which gathers bytes until ExamineFrame() settles the request. The
 * answer then goes out through SendRest(), and paths end in Finish(). Pending handlers hold the
 * shared_ptr that keeps the object alive, so it must be owned by one before Start() runs, and it
 * is destroyed, closing the socket, once the last handler lets go.
 */
#include "connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vexo::hostd {

// Returns the number of bytes the kernel took, 0 when the socket buffer is full, or -1 on a real
// error. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
// end the process.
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

// `received` must fit in buffer_, as the copy is not checked here. A non-null `reply` means the
// request was already answered and its first `reply_sent` bytes are out. No asynchronous work
// begins here, because shared_from_this() does not work until a shared_ptr owns the object.
Server::Connection::Connection(Server &server, const PeerCredentials &peer, ServingPtr serving,
                               std::size_t guest, UniqueFd fd, std::span<const char> received,
                               const ReplyBuffer *reply, std::size_t reply_sent,
                               std::chrono::steady_clock::time_point accepted)
    : server_(server),
      peer_(peer),
      serving_(std::move(serving)),
      guest_(guest),
      socket_(server.io_),
      timer_(server.io_),
      fd_(fd.Get()),
      pending_fd_(std::move(fd)),
      accepted_(accepted),
      replying_(reply != nullptr),
      reply_sent_(reply_sent)
{
    std::memcpy(buffer_.data(), received.data(), received.size());
    received_ = received.size();
    if (reply != nullptr) {
        reply_ = *reply;
    }
}

// The table entry goes first; the descriptor closes right after, with the
// members.
Server::Connection::~Connection()
{
    server_.Leave(*this);
}

void Server::Connection::Start()
{
    asio::error_code error;
    socket_.assign(asio::local::stream_protocol(), fd_, error);
    if (error) {
        server_.accept_log_.Format("cannot serve a connection from pid %d: %s", static_cast<int>(peer_.pid),
                                   error.message().c_str());
        return;  // pending_fd_ still owns the descriptor and closes it
    }
    // socket_ owns the descriptor from here on; keeping it in pending_fd_ as well would close it
    // twice.
    pending_fd_.Release();

    // Counted from the accept, not from now: with a 2000 ms timeout, a connection accepted 300 ms
    // ago has 1700 ms left. The timer is not rearmed later, so reading and writing share this one
    // budget.
    timer_.expires_at(accepted_ + serving_->config->timeout);
    timer_.async_wait([self = shared_from_this()](const asio::error_code &wait_error) {
        if (!wait_error) {
            self->OnDeadline();
        }
    });
    if (replying_) {
        SendRest(reply_sent_);
    } else {
        ReadMore();
    }
}

void Server::Connection::ReadMore()
{
    socket_.async_read_some(asio::buffer(buffer_.data() + received_, buffer_.size() - received_),
                            [self = shared_from_this()](const asio::error_code &error, std::size_t count) {
                                self->OnRead(error, count);
                            });
}

void Server::Connection::OnRead(const asio::error_code &error, std::size_t count)
{
    received_ += count;
    if (error || count == 0) {
        // Eviction and timeout are tested before end of file because a shutdown of the socket also
        // ends the read as end of file; a half-received request would otherwise be answered as
        // truncated.
        if (evicted_.load(std::memory_order_acquire)) {
            return Finish();  // logged by whoever made room
        }
        if (timed_out_) {
            server_.drops_log_.Format(
                "dropped connection from pid %d uid %u gid %u: no complete request within %lld ms",
                static_cast<int>(peer_.pid), peer_.uid, peer_.gid,
                static_cast<long long>(serving_->config->timeout.count()));
            return Finish();
        }
        // A peer that closes without having sent a byte gets no reply and no report.
        if (error == asio::error::eof && received_ > 0) {
            // The guest may have shut down only its sending side and still
            // wait for an answer.
            server_.Unlist(*this);
            AnswerError(ErrorCode::kTruncatedRequest, reply_);
            server_.Report(*serving_, guest_, peer_, reply_, accepted_);
            return SendRest(0);
        }
        return Finish();
    }
    const FrameState state = ExamineFrame(buffer_.data(), received_);
    if (state == FrameState::kNeedMore) {
        return ReadMore();
    }
    // The request is in: from now on only the deadline ends it.
    server_.Unlist(*this);
    switch (state) {
        case FrameState::kNeedMore:
            break;
        case FrameState::kTooLarge:
            AnswerError(ErrorCode::kRequestTooLarge, reply_);
            break;
        case FrameState::kComplete: {
            bool peer_known = true;
            PeerCredentials peer = peer_;
            // The payload starts right after the header, and its length is the one the header
            // declares. This is reached only for kComplete, so those bytes are already in buffer_.
            if (server_.Respond(
                    fd_, nullptr,
                    std::span<const char>(buffer_.data() + kHeaderSize, DecodeHeader(buffer_.data())),
                    serving_, guest_, peer, peer_known, reply_, accepted_)) {
                return Finish();  // parked: the wait room has a descriptor of its own
            }
            break;
        }
    }
    server_.Report(*serving_, guest_, peer_, reply_, accepted_);
    SendRest(0);
}

// `sent` is an offset into the whole frame. Most of the work is tried with a direct send, and asio
// gets only what is left: with a 100-byte frame, 40 bytes already out and 50 taken now, the last
// 10 are written asynchronously.
void Server::Connection::SendRest(std::size_t sent)
{
    const std::span<const char> frame = reply_.Frame();
    const ssize_t now = SendSome(fd_, frame.subspan(sent));
    if (now < 0) {
        return Finish();
    }
    sent += static_cast<std::size_t>(now);
    if (sent == frame.size()) {
        return Finish();
    }
    // reply_ is a member, so the captured shared_ptr also keeps the bytes being written alive.
    // Success, failure and a deadline shutdown end alike, hence the ignored error.
    asio::async_write(socket_, asio::buffer(frame.subspan(sent).data(), frame.size() - sent),
                      [self = shared_from_this()](const asio::error_code &, std::size_t) { self->Finish(); });
}

// Closes nothing itself. Cancelling the timer makes its handler complete with an error and drop
// its reference; otherwise the object, its descriptor and its table entry would linger until the
// deadline.
void Server::Connection::Finish()
{
    finished_ = true;
    timer_.cancel();
}

// Runs on the io thread like every handler of this object. It only shuts
// the descriptor down; the pending read or write then ends and its handler
// cleans up.
void Server::Connection::OnDeadline()
{
    // The timer may have expired with its handler already queued when Finish() cancelled it, so
    // the wait can still report success.
    if (finished_) {
        return;
    }
    // Set before the shutdown so that OnRead() can tell this end of file from one the guest
    // caused.
    timed_out_ = true;
    (void)::shutdown(fd_, SHUT_RDWR);
}

}  // namespace vexo::hostd
