#pragma once

// What the command line and the configuration file give, and the loading of
// a Config from them: read by the loader, the command line and the daemon's
// start and reload, not by what answers from a Config.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "guest.h"

namespace vexo::hostd {

struct Config;

inline constexpr const char *kDefaultConfigPath = "/etc/pexa-hostd/config.json";
inline constexpr const char *kDefaultSerialFile = "/sys/class/dmi/id/product_serial";

// "\"serial\", \"version\" or \"hibernation\"": the names of kFacts, for messages.
std::string FactChoices();

// "1.2.3.4" with each number from 0 to 2147483647.
std::optional<HostVersion> ParseDottedVersion(std::string_view text);

// Values given on the command line; each one that is set wins over the file,
// for every guest (only the socket is the top level's alone).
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

// Parses "0660"-style octal permission bits (at most 0777).
std::optional<mode_t> ParseSocketMode(std::string_view text);

// Resolves a group name or a decimal gid. Throws ConfigError naming `origin`.
gid_t ResolveGroup(const std::string &group, const std::string &origin);

}  // namespace vexo::hostd
