#pragma once

// The whole configuration in force: every guest and the service's own
// settings, and the store that hands it to the threads.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest.h"

namespace vexo::hostd {

// In a directory of the daemon's own: /run/pexa-hostd itself is root's.
inline constexpr const char *kDefaultAdminSocketPath = "/run/pexa-hostd/admin/admin.sock";
inline constexpr std::int64_t kDefaultMetricsIntervalS = 15;
inline constexpr std::int64_t kMaxMetricsIntervalS = 86'400;
inline constexpr mode_t kDefaultSocketMode = 0660;
inline constexpr std::int64_t kDefaultTimeoutMs = 2000;
inline constexpr std::int64_t kDefaultMaxConnections = 1024;
// Well below the whole table, so one user cannot fill it alone.
inline constexpr std::int64_t kDefaultMaxConnectionsPerUid = 64;
// Parked "wait" requests: a watcher or two per container, hundreds of
// containers.
inline constexpr std::int64_t kDefaultMaxWaits = 4096;
inline constexpr std::int64_t kDefaultMaxWaitsPerGuest = 256;
inline constexpr std::int64_t kDefaultMaxWaitsPerUid = 64;
// Requests per second (and burst) of one uid on one guest's socket: far
// above what a guest asks (a few per query of the library).
inline constexpr std::int64_t kDefaultRatePerUid = 50000;
inline constexpr std::int64_t kDefaultBurstPerUid = 100000;
inline constexpr std::int64_t kMaxRate = 1'000'000;

// Accepted ranges, shared by the configuration file and the command line.
inline constexpr std::int64_t kMaxThreads = 1024;
inline constexpr std::int64_t kMaxTimeoutMs = 3'600'000;
inline constexpr std::int64_t kMaxMaxConnections = 1'048'576;
inline constexpr std::int64_t kMaxVersionNumber = 2'147'483'647;
inline constexpr std::int64_t kMaxId = 4'294'967'294;  // (uid_t)-1 means "no id"
// sun_path holds 108 bytes including the terminating NUL.
inline constexpr std::size_t kMaxSocketPathLength = 107;
// A serial file larger than this is not a serial number.
inline constexpr std::size_t kMaxSerialFileSize = 4096;

// One immutable, validated configuration. Answers are taken from a snapshot
// that stays alive for the whole exchange, so a reload never changes a reply
// half way. The top level is the default guest.
struct Config : Guest {
    // Where the settings came from, for messages ("" when no file was read).
    std::string source_file;

    mode_t socket_mode = kDefaultSocketMode;
    std::optional<gid_t> socket_group;
    unsigned threads = 1;
    std::chrono::milliseconds timeout{kDefaultTimeoutMs};
    std::size_t max_connections = kDefaultMaxConnections;
    // Of those, how many one uid may hold while its requests are incomplete
    // or its replies unsent.
    std::size_t max_connections_per_uid = kDefaultMaxConnectionsPerUid;
    std::size_t max_waits = kDefaultMaxWaits;
    std::size_t max_waits_per_guest = kDefaultMaxWaitsPerGuest;
    std::size_t max_waits_per_uid = kDefaultMaxWaitsPerUid;
    std::size_t rate_per_uid = kDefaultRatePerUid;
    std::size_t burst_per_uid = kDefaultBurstPerUid;

    // The guests of the "guests" member, each with a socket of its own.
    std::vector<Guest> guests;

    // The socket `pexa-hostd status` asks; mode 0600, or 0660 with
    // admin_group. `admin_socket_configured`: named by the file or the
    // command line, so that failing to create it stops start-up.
    std::string admin_socket = kDefaultAdminSocketPath;
    bool admin_socket_configured = false;
    std::optional<gid_t> admin_group;
    // The Prometheus text file rewritten every metrics_interval; "" for none.
    std::string metrics_file;
    std::chrono::seconds metrics_interval{kDefaultMetricsIntervalS};
    // A log line for every hostserial request answered.
    bool audit_hostserial = false;

    // Things worth logging about this configuration that did not stop it.
    std::vector<std::string> notes;

    // Every guest, the default one (the top level) first.
    std::size_t GuestCount() const { return guests.size() + 1; }
    const Guest &GuestAt(std::size_t index) const { return index == 0 ? *this : guests[index - 1]; }
};

namespace internal {
// Each Set() gets a number never used before, by any store, so a thread's
// cached copy can never be mistaken for a newer one.
std::uint64_t NextStoreGeneration() noexcept;
}  // namespace internal

// The snapshot in force (a Config, or what is served from one). Readers on
// the accept path get it without a lock or a reference count change: each
// thread keeps its own copy and only refreshes it when Set() published a new
// one.
template <typename T>
class SnapshotStore {
public:
    explicit SnapshotStore(std::shared_ptr<const T> initial)
        : snapshot_(std::move(initial)), generation_(internal::NextStoreGeneration())
    {
    }

    std::shared_ptr<const T> Get() const
    {
        const std::lock_guard lock(mutex_);
        return snapshot_;
    }

    void Set(std::shared_ptr<const T> next)
    {
        const std::lock_guard lock(mutex_);
        snapshot_ = std::move(next);
        generation_.store(internal::NextStoreGeneration(), std::memory_order_release);
    }

    // Valid until this thread calls Current() again.
    const std::shared_ptr<const T> &Current() const
    {
        thread_local Cache cache;
        if (cache.store != this || cache.generation != generation_.load(std::memory_order_acquire)) {
            const std::lock_guard lock(mutex_);
            cache.store = this;
            cache.snapshot = snapshot_;
            cache.generation = generation_.load(std::memory_order_relaxed);
        }
        return cache.snapshot;
    }

private:
    struct Cache {
        const SnapshotStore *store = nullptr;
        std::uint64_t generation = 0;
        std::shared_ptr<const T> snapshot;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<const T> snapshot_;
    std::atomic<std::uint64_t> generation_;
};

using ConfigStore = SnapshotStore<Config>;

}  // namespace vexo::hostd
