#pragma once

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "admission.h"
#include "deadlines.h"
#include "descriptor_reserve.h"
#include "exchange.h"
#include "guest_record.h"
#include "protocol.h"
#include "vexo/unique_fd.h"
#include "wakeup.h"

namespace vexo::hostd {

// A listening socket a serving thread accepts on, and the guest it serves.
// The descriptor is borrowed: the listener set owns it.
struct Binding {
    int fd = -1;
    GuestRecordPtr record;
};

// Where the threads acknowledge the orders they have taken up.
struct OrderAcks {
    std::mutex mutex;
    std::condition_variable taken;
};

// One serving thread and everything it waits on, in one epoll set of its
// own: every guest's listening socket (exclusively, so one arrival wakes one
// thread), its connections whose request has not arrived or whose reply is
// not all sent, and an eventfd for orders from the main thread. Its
// deadlines sit in one heap; the nearest is the wait's timeout.
//
// An accepted connection's request is read at once, without waiting: it is
// usually there, and then answered inline with no heap call. Otherwise the
// connection takes a slot of the table and a record, and this thread
// watches it until its request is in or its deadline passes; it never holds
// the thread.
class ServingThread {
public:
    ServingThread(Responder &responder, Admission &admission, DescriptorReserve &reserve, OrderAcks &acks);
    ServingThread(const ServingThread &) = delete;
    ServingThread &operator=(const ServingThread &) = delete;
    ~ServingThread();

    // Throws std::system_error. `grace_slots`: silent connections of uids
    // at their cap it may hold without a slot (kSilentGrace).
    void Start(std::size_t grace_slots);
    // From another thread: accept on exactly `bindings` from now on; with
    // `stopping` (and no bindings), end once every exchange accepted is done.
    void Order(std::vector<Binding> bindings, bool stopping, std::uint64_t version);
    // The last order's version taken up (under the acks' mutex).
    std::uint64_t Taken() const noexcept { return taken_; }
    void Join();
    std::size_t Open() const noexcept { return open_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;

    void Run();
    void RunDueTimers(Clock::time_point now);
    int Timeout(Clock::time_point now) const noexcept;
    void Dispatch(std::span<const epoll_event> events);
    void TakeOrder();
    void SetAccepting(bool accepting);
    void OnListener(std::size_t index);
    void OnAcceptError(const Binding &binding, int error, bool speculative);
    void Begin(UniqueFd fd, const Binding &binding);
    void WatchRequest(UniqueFd fd, const Binding &binding, const PeerCredentials &peer, bool refused,
                      std::span<const char> received, Clock::time_point accepted);
    void KeepSending(UniqueFd fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                     const ReplyBuffer &reply, std::size_t sent, Clock::time_point accepted);
    void OnConnection(Connection &connection);
    void Finish(Connection &connection, const Received &received);
    // Sends what it can of the reply; true while some is left to send.
    bool SendRest(Connection &connection);
    void Expire(Connection &connection);
    void ShortenSilence(Clock::time_point now);
    // A connection without a slot for now, in its grace (kSilentGrace).
    void EnterGrace(Connection &connection);
    void LeaveGrace(Connection &connection) noexcept;
    // A connection in its grace: a slot now, or closed (false).
    bool EndGrace(Connection &connection, bool spoke);
    // Its grace ends now; what it has sent so far is read first.
    void EndGraceNow(Connection &connection);
    void Reschedule(Connection &connection, Clock::time_point due);
    Connection *NewConnection(UniqueFd fd, const GuestRecordPtr &record, const PeerCredentials &peer,
                              Clock::time_point accepted);
    bool Register(Connection &connection, std::uint32_t events);
    void Close(Connection &connection);
    void Retire();

    Responder &responder_;
    Admission &admission_;
    DescriptorReserve &reserve_;
    OrderAcks &acks_;
    UniqueFd epoll_;
    Wakeup wake_;
    std::thread thread_;

    // The order from the main thread, under acks_.mutex.
    std::vector<Binding> ordered_;
    bool ordered_stop_ = false;
    std::uint64_t ordered_version_ = 0;
    std::uint64_t taken_ = 0;

    // The thread's own from here on.
    std::vector<Binding> bindings_;
    bool stopping_ = false;
    bool accepting_ = false;
    Clock::time_point resume_accepting_{};
    unsigned accept_skip_ = 0;
    unsigned accept_backoff_ = 0;
    DeadlineHeap<Connection> deadlines_;
    std::size_t grace_slots_ = 0;
    // The connections in their grace, oldest first.
    std::vector<Connection *> graced_;
    std::atomic<std::size_t> open_{0};
    std::vector<Connection *> retiring_;
    std::vector<std::unique_ptr<Connection>> spare_;
    // The request and reply of the exchange answered inline.
    std::array<char, kRequestBufferSize> request_{};
    ReplyBuffer reply_;
};

}  // namespace vexo::hostd
