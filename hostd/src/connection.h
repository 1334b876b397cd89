#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "server.h"

namespace vexo::hostd {

inline constexpr std::size_t kRequestBufferSize = kHeaderSize + kMaxRequestBody;

// Sends what it can without waiting; returns the bytes sent, or -1 when the
// peer is gone.
ssize_t SendSome(int fd, std::span<const char> bytes) noexcept;

// A guest whose request did not arrive in one piece at accept. Owned by its
// pending operations; the deadline covers the whole exchange.
//
// Made on an accepting thread, which takes a slot of the table for it and
// may list it among the candidates for eviction; from Start() on, which
// runs on the io thread, only that thread touches its socket, timer and
// buffers. An accepting thread only ever reads its descriptor and peer,
// changes its table bookkeeping under the server's slots_mutex_, and shuts
// the descriptor down to evict it.
class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
public:
    // Takes over a slot of the table, which it gives back when destroyed,
    // and `fd`. `received` bytes of the request are already in; `reply` is
    // set when the answer is known and only sending remains, `reply_sent`
    // bytes of it sent.
    Connection(Server &server, const PeerCredentials &peer, ServingPtr serving, std::size_t guest,
               UniqueFd fd, std::span<const char> received, const ReplyBuffer *reply, std::size_t reply_sent,
               std::chrono::steady_clock::time_point accepted);
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection();

    // Starts the exchange's asynchronous operations. On the io thread only.
    void Start();

private:
    void ReadMore();
    void OnRead(const asio::error_code &error, std::size_t count);
    void SendRest(std::size_t sent);
    void Finish();
    void OnDeadline();

    friend class Server;

    Server &server_;
    const PeerCredentials peer_;
    const ServingPtr serving_;
    // Its guest in serving_.
    const std::size_t guest_;
    asio::local::stream_protocol::socket socket_;
    asio::steady_timer timer_;
    const int fd_;
    // Owns the descriptor until Start() hands it to socket_.
    UniqueFd pending_fd_;
    const std::chrono::steady_clock::time_point accepted_;
    const bool replying_;
    const std::size_t reply_sent_;
    bool finished_ = false;
    bool timed_out_ = false;
    // Shut down by an accepting thread to make room for a newer connection.
    std::atomic<bool> evicted_{false};
    // The table's bookkeeping, under the server's slots_mutex_: places in
    // the queue of all waiting connections and in that of the same uid.
    Links all_;
    Links same_uid_;
    bool listed_ = false;
    bool holds_slot_ = true;
    std::size_t received_ = 0;
    std::array<char, kRequestBufferSize> buffer_;
    ReplyBuffer reply_;
};

}  // namespace vexo::hostd
