#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "guest.h"
#include "metrics.h"
#include "protocol.h"

namespace vexo::hostd {

struct Config;

// The limits of the configuration an exchange or a parked wait obeys,
// copied out of it so that neither holds the whole configuration.
struct ExchangeLimits {
    std::chrono::milliseconds timeout{};
    // The table's size and each uid's share of it.
    std::size_t max_connections = 0, max_connections_per_uid = 0;
    // The parked waits, in all, per guest and per uid.
    std::size_t max_waits = 0, max_waits_per_guest = 0, max_waits_per_uid = 0;
    // Each uid's bucket on each guest's socket.
    std::size_t rate_per_uid = 0, burst_per_uid = 0;
    bool audit_hostserial = false;
};

// What one exchange with a guest reads: its facts and allow lists, its
// prepared replies, its counters and the limits in force. Made at each
// load for every guest and shared by the exchanges and waits that began
// under it; it holds no listener and no other guest.
struct GuestRecord {
    Guest guest;
    PreparedReplies replies;
    // Its place among the counters, held for as long as an exchange or a
    // wait of the guest may count; its index is also the key of its rate
    // buckets, so both outlive reloads that keep the guest.
    std::shared_ptr<const MetricsGuest> counters;
    std::uint32_t metric = 0;
    bool is_default = false;
    ExchangeLimits limits;
};
using GuestRecordPtr = std::shared_ptr<const GuestRecord>;

// One record per guest of `config`, in the order of Config::GuestAt.
std::vector<GuestRecordPtr> MakeGuestRecords(const Config &config);

}  // namespace vexo::hostd
