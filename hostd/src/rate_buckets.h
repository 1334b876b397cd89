#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

namespace vexo::hostd {

// The per-uid rate limit of each guest's socket: at most burst + rate * T
// answers within any time T. Each bucket is one atomic "earliest time the
// next answer is due at the steady rate" (the cell rate algorithm), so
// that threads answering the same uid at once never wait on a lock: they
// share its map only to find the bucket.
class RateBuckets {
public:
    using Clock = std::chrono::steady_clock;

    // Charges one answer to `uid` on the guest `key`; false when it is past
    // its rate (answered 429).
    bool Charge(std::uint32_t key, uid_t uid, std::size_t rate, std::size_t burst, Clock::time_point now);

private:
    struct Bucket {
        // Nanoseconds on the steady clock; at or before now means full.
        std::atomic<std::int64_t> due{0};
    };
    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::uint64_t, Bucket> buckets;
    };

    static bool Take(Bucket &bucket, std::int64_t now, std::int64_t interval,
                     std::int64_t tolerance) noexcept;
    bool TakeNew(Shard &shard, std::uint64_t id, std::int64_t now, std::int64_t interval,
                 std::int64_t tolerance);

    std::array<Shard, 16> shards_;
};

}  // namespace vexo::hostd
