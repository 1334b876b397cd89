#pragma once

#include <chrono>
#include <cstddef>

// The few tuning constants of the serving threads, each with why its value.
namespace vexo::hostd::tuning {

// Descriptors kept free besides the table and the parked waits: evicted
// connections not yet closed by their threads, the configuration file at a
// reload, the log, the metrics file.
inline constexpr std::size_t kDescriptorMargin = 16;
// How long the descriptor limit as last read is trusted: it is read when
// a connection takes a slot, and may be changed from outside at any time.
inline constexpr std::chrono::milliseconds kDescriptorLimitAge{50};
// Evicted connections whose threads have yet to close them, at most; past
// that a newcomer is closed instead, so a burst of evictions cannot use up
// the margin.
inline constexpr std::size_t kMaxClosing = kDescriptorMargin / 2;
// How many of the oldest waiting connections are looked at for one that
// has sent nothing, before the oldest is taken anyway.
inline constexpr std::size_t kVictimCandidates = 4;
// A peer refused by the allow lists gets its answer this soon when it sends
// nothing: reading its request first keeps the close from resetting the
// connection before the guest has read the refusal.
inline constexpr std::chrono::milliseconds kRefusalPatience{1};
// After an accept error that says nothing of the queue (ENOMEM, ENOBUFS),
// a thread leaves the socket alone this long rather than spin on it.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Out of descriptors with no reserve to take, or with as many evicted
// connections as may wait to be closed: short enough to be back at once
// when descriptors are free again.
inline constexpr std::chrono::milliseconds kDescriptorBackoff{10};
// Events taken from one epoll_wait: enough for a burst of arrivals at 64
// clients without growing the stack frame much.
inline constexpr int kMaxEvents = 64;
// Connection records a thread keeps for reuse, so that a guest whose request
// lags behind its connect costs no heap call in the steady state.
inline constexpr std::size_t kSpareConnections = 16;
// After a connection, the next one is likely queued already under load; when
// such tries find nothing, up to this many exchanges pass before the next
// try, so that light load does not pay a failed accept4 per exchange.
inline constexpr unsigned kMaxAcceptSkip = 15;

// How long a connection that finds no slot (its uid at its cap, or the
// table busy making room) may wait without one instead of being closed: it
// is most likely a guest held up between connect and send by a busy
// machine, which needs no slot once its whole request is in.
inline constexpr std::chrono::milliseconds kSilentGrace{100};
// At a stop, a connection that has sent nothing yet is waited for this
// long, not to the end of its timeout (up to an hour): a guest sends right
// after it connects, and a peer that stays silent must not hold a stop or a
// restart back. Long enough for a guest held up by a busy machine.
inline constexpr std::chrono::milliseconds kStopSilence{500};

// Connections in their grace one thread holds at most; fewer when descriptors are
// scarce (a quarter of those left over, shared by the threads).
inline constexpr std::size_t kMaxSilentGrace = 64;

}  // namespace vexo::hostd::tuning
