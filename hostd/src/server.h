#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "admission.h"
#include "descriptor_reserve.h"
#include "exchange.h"
#include "serving_thread.h"
#include "waits.h"

namespace vexo::hostd {

// The serving threads, a plain number of them, and what they share: the
// table and rate buckets (Admission), the wait room, the descriptor
// reserve. Each thread waits in its own epoll set on every guest socket;
// see ServingThread. The main thread tells them which sockets to accept on
// and waits until all have taken that up, so that a socket they let go of
// may be closed at once.
class Server {
public:
    explicit Server(unsigned threads);
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // Stops accepting and waits for every exchange accepted.
    ~Server();

    // Starts the threads and the wait room, accepting on `bindings` with
    // `generation` told to guests. Throws std::system_error.
    void Start(std::vector<Binding> bindings, std::uint64_t generation);
    // Accepts on exactly `bindings` from when it returns; the parked waits
    // take up the new records. Exchanges in flight go on as they began.
    void Rebind(std::vector<Binding> bindings, std::uint64_t generation);
    // Returns once no thread accepts any more; what was accepted goes on.
    void StopAccepting();
    // After StopAccepting: waits until every exchange accepted is done, then
    // answers the parked waits with the state now.
    void Drain();
    void FlushLogs();

    std::size_t LiveConnections() const noexcept { return admission_.Live(); }
    std::size_t ParkedWaits() const { return waits_.Count(); }
    unsigned Threads() const noexcept { return static_cast<unsigned>(threads_.size()); }

private:
    void OrderAll(const std::vector<Binding> &bindings, bool stopping);

    std::atomic<std::uint64_t> generation_{0};
    Admission admission_;
    Responder responder_;
    WaitRoom waits_;
    DescriptorReserve reserve_;
    OrderAcks acks_;
    std::vector<std::unique_ptr<ServingThread>> threads_;
    std::uint64_t order_version_ = 0;
    bool started_ = false;
};

// The CPUs this process may run on (sched_getaffinity), at least one.
unsigned UsableCpus() noexcept;

}  // namespace vexo::hostd
