#include "guest_record.h"

#include "config.h"
#include "metrics.h"

namespace vexo::hostd {

std::vector<GuestRecordPtr> MakeGuestRecords(const Config &config)
{
    const ExchangeLimits limits{
        config.timeout,      config.max_connections,     config.max_connections_per_uid,
        config.max_waits,    config.max_waits_per_guest, config.max_waits_per_uid,
        config.rate_per_uid, config.burst_per_uid,       config.audit_hostserial};
    std::vector<GuestRecordPtr> records;
    records.reserve(config.GuestCount());
    for (std::size_t i = 0; i < config.GuestCount(); ++i) {
        const Guest &guest = config.GuestAt(i);
        auto record = std::make_shared<GuestRecord>();
        record->guest = guest;
        record->replies = PrepareReplies(guest);
        record->counters = Metrics::Process().Guest(guest.name);
        record->metric = record->counters->Index();
        record->is_default = i == 0;
        record->limits = limits;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace vexo::hostd
