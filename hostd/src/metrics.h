#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "facts.h"
#include "guest.h"
#include "protocol.h"

namespace vexo::hostd {

struct Config;

// Upper bounds of the latency histogram's buckets in nanoseconds, 1-2-5 from
// 1 µs to 5 s; one more bucket takes everything slower.
inline constexpr auto kLatencyBoundsNs = [] {
    std::array<std::uint64_t, 21> bounds{};
    std::uint64_t decade = 1000;
    for (std::size_t i = 0; i < bounds.size(); i += 3, decade *= 10) {
        bounds[i] = decade;
        if (i + 1 < bounds.size()) {
            bounds[i + 1] = 2 * decade;
        }
        if (i + 2 < bounds.size()) {
            bounds[i + 2] = 5 * decade;
        }
    }
    return bounds;
}();
static_assert(kLatencyBoundsNs.back() == 5'000'000'000ULL);
inline constexpr std::size_t kLatencyBuckets = kLatencyBoundsNs.size() + 1;

// Requests are counted by method: each fact's method, then "other" for
// requests that name none the daemon knows (or cannot be read).
inline constexpr std::size_t kMethodCount = kFactCount + 1;
std::string_view MethodName(std::size_t index) noexcept;
std::size_t MethodIndex(std::string_view method) noexcept;

// And by result: "ok", then every code of kErrors in its order.
inline constexpr std::size_t kCodeCount = kErrors.size() + 1;
std::string CodeLabel(std::size_t index);
std::size_t CodeIndex(std::optional<ErrorCode> error) noexcept;

// The bucket a latency falls in.
std::size_t BucketIndex(std::chrono::nanoseconds latency) noexcept;

// The q-quantile (0 < q < 1) of a histogram of kLatencyBuckets counts, in
// seconds, interpolated linearly inside its bucket; 0 for an empty one.
// Past the last bound it is that bound.
double Quantile(const std::vector<std::uint64_t> &buckets, double q);

// The figures of this many removed guests are kept, the latest removed,
// so that the status and the metrics file still show what each of them
// counted last; older ones are dropped.
inline constexpr std::size_t kKeptRemovedGuests = 16;

// What the daemon has counted, summed over its threads.
struct MetricsReport {
    struct GuestCounts {
        std::string name;
        // No longer configured: its figures are final.
        bool removed = false;
        // [method][code]
        std::array<std::array<std::uint64_t, kCodeCount>, kMethodCount> requests{};
        std::array<std::uint64_t, kLatencyBuckets> buckets{};
        std::uint64_t duration_sum_ns = 0;

        std::uint64_t Count() const noexcept;
    };
    // The configured guests, then the removed ones kept, oldest first.
    std::vector<GuestCounts> guests;
    std::size_t connections_open = 0;
    std::size_t connections_parked = 0;
    std::uint64_t reloads_ok = 0;
    std::uint64_t reloads_failed = 0;
    // Unset until the first reload.
    std::optional<bool> last_reload_ok;
    std::optional<std::chrono::system_clock::time_point> last_reload_at;
    std::uint64_t generation = 1;
    std::chrono::nanoseconds uptime{};
};

class Metrics;

// A guest's place among the counters, held by every loaded configuration
// that names it, so a guest's counts survive reloads. When the last such
// configuration goes, every exchange that could count for the guest has
// ended: its figures are then kept among the removed guests' and its place
// is given to the next new guest.
class MetricsGuest {
public:
    MetricsGuest(Metrics &metrics, std::uint32_t index) : metrics_(metrics), index_(index) {}
    MetricsGuest(const MetricsGuest &) = delete;
    MetricsGuest &operator=(const MetricsGuest &) = delete;
    ~MetricsGuest();

    std::uint32_t Index() const noexcept { return index_; }

private:
    Metrics &metrics_;
    const std::uint32_t index_;
};

// Holds the place of every guest of a configuration for as long as it
// lives. What serves a configuration derives from it ahead of its Snapshot,
// so each guest's counter index (Metrics::Guest(name)->Index()) is the place
// held here, and stays its own until the last exchange under it has ended.
class MetricsPlaces {
public:
    explicit MetricsPlaces(const Config &config);

private:
    std::vector<std::shared_ptr<const MetricsGuest>> places_;
};

// Request counters and the latency histogram, per guest, for the daemon's
// threads to bump on every exchange without a lock, an allocation or a
// cache line shared with another thread: each thread writes a block of its
// own (one writer, relaxed atomics), and a reader sums the blocks. A guest is
// known by a small index (MetricsGuest) handed out when a configuration
// naming it is loaded; a thread makes room for a guest at its first exchange
// for it, and reuses that room for a later guest of the same index.
class Metrics {
public:
    Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;
    ~Metrics();

    // The daemon's counters.
    static Metrics &Process();

    // The place of the guest called `name`: the one held already while a
    // configuration naming it is loaded, otherwise a new one, counting from
    // zero. Slow path: takes a lock. Must not outlive this object.
    std::shared_ptr<const MetricsGuest> Guest(std::string_view name);

    // One answered request: `method` as ReplyBuffer::Method() has it, the
    // error sent if any, the time from accept to the reply going out.
    void Record(std::uint32_t guest, std::string_view method, std::optional<ErrorCode> error,
                std::chrono::nanoseconds latency) noexcept;

    void RecordReload(bool ok);

    // Everything counted so far; the connections are left for the caller,
    // which knows them, and the generation is one more per good reload.
    MetricsReport Read() const;

private:
    friend class MetricsGuest;
    struct GuestCells;
    struct Table;
    struct Block;
    // A guest's index; free while `name` is empty.
    struct Place {
        std::string name;
        std::weak_ptr<const MetricsGuest> holder;
    };

    Block &LocalBlock();
    GuestCells *Cells(Block &block, std::uint32_t guest);
    // Adds what every thread counted for `guest` to `counts`.
    void Collect(std::uint32_t guest, MetricsReport::GuestCounts &counts) const;
    // Sets every thread's counts for `guest` to zero, for the place's next guest.
    void Clear(std::uint32_t guest);
    void Retire(std::uint32_t guest) noexcept;

    const std::uint64_t id_;
    const std::chrono::steady_clock::time_point started_;

    mutable std::mutex mutex_;
    std::vector<Place> places_;
    std::vector<std::uint32_t> free_places_;
    std::deque<MetricsReport::GuestCounts> removed_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::uint64_t reloads_ok_ = 0;
    std::uint64_t reloads_failed_ = 0;
    std::optional<bool> last_reload_ok_;
    std::optional<std::chrono::system_clock::time_point> last_reload_at_;
};

// The status reply of the admin socket: {"success":true,"data":{...}}.
std::string RenderStatusJson(const MetricsReport &report);

// The report in Prometheus' text format, for the node exporter's textfile
// collector.
std::string RenderPrometheus(const MetricsReport &report);

}  // namespace vexo::hostd
