#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "facts.h"

namespace vexo::hostd {

inline constexpr const char *kDefaultGuestName = "default";
inline constexpr const char *kDefaultConfigPath = "/etc/pexa-hostd/config.json";
inline constexpr const char *kDefaultSocketPath = "/run/pexa-hostd/guest/pexa_host.sock";
// A guest's socket unless it names one: GUESTS_DIR/NAME/SOCKET_NAME.
inline constexpr const char *kGuestSocketDirectory = "/run/pexa-hostd/guests";
inline constexpr const char *kGuestSocketName = "pexa_host.sock";
// Guest names become a path component and a label: [A-Za-z0-9][A-Za-z0-9_.-]*.
inline constexpr std::size_t kMaxGuestNameLength = 64;
inline constexpr const char *kDefaultSerialFile = "/sys/class/dmi/id/product_serial";
inline constexpr const char *kDefaultHibernationFlagFile = "/run/pexa-hostd/hibernating";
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

struct HostVersion {
    std::int32_t major_number = 0;
    std::int32_t minor_number = 0;
    std::int32_t build_number = 0;
    std::int32_t smallfix_number = 0;

    friend bool operator==(const HostVersion &, const HostVersion &) = default;
};

// The size of the hostserial reply that carries `serial`, JSON-escaped.
std::size_t SerialReplySize(std::string_view serial);

// "\"serial\", \"version\" or \"hibernation\"": the names of kFacts, for messages.
std::string FactChoices();

// "1.2.3.4" with each number from 0 to 2147483647.
std::optional<HostVersion> ParseDottedVersion(std::string_view text);

// What one guest is told and who may ask: its own socket and, where it sets
// none of its own, the top level's facts and allow lists.
struct Guest {
    // In logs and replies; also a path component of the default socket.
    std::string name = kDefaultGuestName;
    std::string socket_path = kDefaultSocketPath;

    // No value: the serial is unknown (the default DMI file was not readable).
    std::optional<std::string> serial;
    // No value: the version is not configured, which is answered as such.
    std::optional<HostVersion> version;
    std::string hibernation_flag_file = kDefaultHibernationFlagFile;

    // Peers are checked only when at least one list is non-empty; a peer is
    // admitted when its uid or its gid is listed.
    std::vector<uid_t> allowed_uids;
    std::vector<gid_t> allowed_gids;
    std::array<bool, kFactCount> withheld{};

    bool Withholds(Fact fact) const { return withheld[static_cast<std::size_t>(fact)]; }
    bool Restricted() const { return !allowed_uids.empty() || !allowed_gids.empty(); }
};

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

// The default socket of the guest `name`.
std::string GuestSocketPath(std::string_view name);
// Whether `name` may name a guest.
bool ValidGuestName(std::string_view name);

// Values given on the command line; each one that is set wins over the file.
struct ConfigOverrides {
    std::optional<std::string> socket_path{};
    std::optional<mode_t> socket_mode{};
    std::optional<std::string> socket_group{};
    std::optional<std::int64_t> threads{};
    std::optional<std::int64_t> timeout_ms{};
    std::optional<std::int64_t> max_connections{};
    std::optional<std::int64_t> max_connections_per_uid{};
    std::optional<std::string> serial{};
    std::optional<std::string> serial_file{};
    std::optional<HostVersion> version{};
    std::optional<std::string> hibernation_flag_file{};
    std::optional<std::vector<uid_t>> allowed_uids{};
    std::optional<std::vector<gid_t>> allowed_gids{};
    std::optional<std::vector<Fact>> withhold{};
    std::optional<std::string> admin_socket{};
    std::optional<std::string> admin_group{};
    std::optional<std::string> metrics_file{};
    std::optional<std::int64_t> metrics_interval_s{};
    std::optional<bool> audit_hostserial{};
    std::optional<std::int64_t> max_waits{};
    std::optional<std::int64_t> max_waits_per_guest{};
    std::optional<std::int64_t> max_waits_per_uid{};
    std::optional<std::int64_t> rate_per_uid{};
    std::optional<std::int64_t> burst_per_uid{};
};

struct LoadRequest {
    std::string config_path = kDefaultConfigPath;
    // A file named on the command line must exist; the default one may be absent.
    bool config_required = false;
    ConfigOverrides overrides;
    // Used when neither "serial" nor "serial_file" is configured; unreadable
    // leaves the serial unknown instead of failing.
    std::string default_serial_file = kDefaultSerialFile;
};

// Thrown when the configuration cannot be used; what() names the file (or
// option), the member and the problem.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::shared_ptr<const Config> LoadConfig(const LoadRequest &request);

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

// Parses "0660"-style octal permission bits (at most 0777).
std::optional<mode_t> ParseSocketMode(std::string_view text);

// Resolves a group name or a decimal gid. Throws ConfigError naming `origin`.
gid_t ResolveGroup(const std::string &group, const std::string &origin);

}  // namespace vexo::hostd
