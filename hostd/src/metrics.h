#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "facts.h"
#include "protocol.h"

namespace vexo::hostd {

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

// What the daemon has counted, summed over its threads.
struct MetricsReport {
    struct GuestCounts {
        std::string name;
        // [method][code]
        std::array<std::array<std::uint64_t, kCodeCount>, kMethodCount> requests{};
        std::array<std::uint64_t, kLatencyBuckets> buckets{};
        std::uint64_t duration_sum_ns = 0;

        std::uint64_t Count() const noexcept;
    };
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

// Request counters and the latency histogram, per guest, for the daemon's
// threads to bump on every exchange without a lock, an allocation or a
// cache line shared with another thread: each thread writes a block of its
// own (one writer, relaxed atomics), and a reader sums the blocks. A guest is
// known by a small index handed out when a configuration naming it is
// loaded; a thread makes room for a guest at its first exchange for it.
class Metrics {
public:
    Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;
    ~Metrics();

    // The daemon's counters.
    static Metrics &Process();

    // The index of the guest called `name`; the same name always gets the
    // same one, so a guest's counts survive reloads. Slow path: takes a lock.
    std::uint32_t GuestIndex(std::string_view name);

    // One answered request: `method` as ReplyBuffer::Method() has it, the
    // error sent if any, the time from accept to the reply going out.
    void Record(std::uint32_t guest, std::string_view method, std::optional<ErrorCode> error,
                std::chrono::nanoseconds latency) noexcept;

    void RecordReload(bool ok);

    // Everything counted so far; the connections are left for the caller,
    // which knows them, and the generation is one more per good reload.
    MetricsReport Read() const;

private:
    struct GuestCells;
    struct Table;
    struct Block;

    Block &LocalBlock();
    GuestCells *Cells(Block &block, std::uint32_t guest);

    const std::uint64_t id_;
    const std::chrono::steady_clock::time_point started_;

    mutable std::mutex mutex_;
    std::vector<std::string> guest_names_;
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
