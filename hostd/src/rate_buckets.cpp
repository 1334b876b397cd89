#include "rate_buckets.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace vexo::hostd {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

bool RateBuckets::Charge(std::uint32_t key, uid_t uid, std::size_t rate, std::size_t burst,
                         Clock::time_point now)
{
    const std::uint64_t id = (std::uint64_t{key} << 32) | uid;
    Shard &shard = shards_[std::hash<std::uint64_t>()(id) % shards_.size()];
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Rounded up, so that the steady rate is never above `rate`.
    const auto per_second = static_cast<std::int64_t>(std::max<std::size_t>(rate, 1));
    const std::int64_t interval = (kNanosPerSecond + per_second - 1) / per_second;
    const std::int64_t tolerance = static_cast<std::int64_t>(std::max<std::size_t>(burst, 1) - 1) * interval;
    {
        const std::shared_lock lock(shard.mutex);
        const auto found = shard.buckets.find(id);
        if (found != shard.buckets.end()) {
            return Take(found->second, at, interval, tolerance);
        }
    }
    return TakeNew(shard, id, at, interval, tolerance);
}

// Due at most `tolerance` ahead of now: the answer is allowed, and the next
// one is due an interval later.
bool RateBuckets::Take(Bucket &bucket, std::int64_t now, std::int64_t interval,
                       std::int64_t tolerance) noexcept
{
    std::int64_t due = bucket.due.load(std::memory_order_relaxed);
    for (;;) {
        const std::int64_t from = std::max(due, now);
        if (from - now > tolerance) {
            return false;
        }
        if (bucket.due.compare_exchange_weak(due, from + interval, std::memory_order_relaxed)) {
            return true;
        }
    }
}

// A uid's first answer in a while: its bucket is made (and the full ones
// of others dropped) under the shard's lock alone.
bool RateBuckets::TakeNew(Shard &shard, std::uint64_t id, std::int64_t now, std::int64_t interval,
                          std::int64_t tolerance)
{
    const std::unique_lock lock(shard.mutex);
    // Peers that stopped asking have full buckets, which is no state at all.
    constexpr std::size_t kPruneAbove = 4096;
    if (shard.buckets.size() > kPruneAbove) {
        std::erase_if(shard.buckets, [&](const auto &entry) {
            return entry.second.due.load(std::memory_order_relaxed) <= now;
        });
    }
    return Take(shard.buckets.try_emplace(id).first->second, now, interval, tolerance);
}

}  // namespace vexo::hostd
