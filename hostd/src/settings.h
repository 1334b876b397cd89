#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "config_load.h"

namespace vexo::hostd {

// "must be an integer from MIN to MAX" when `value` is no integer (nothing)
// or outside [min, max], nothing otherwise: the one range check of the
// file, the command line and the merge.
std::optional<std::string> RangeProblem(std::optional<std::int64_t> value, std::int64_t min,
                                        std::int64_t max);

// What a setting's value is, which says how the file and the command line
// read it.
enum class SettingKind {
    kInteger,     // an integer in [min, max]
    kText,        // any string
    kPath,        // a non-empty string without NUL
    kSocketMode,  // octal permission bits as a string, "0660"
    kGroup,       // a group name or a gid
    kIds,         // an array of uids or gids, each in [min, max]
    kFactList,    // an array of fact names
    kVersion,     // {"major", "minor", "build", "smallfix"}; M.m.b.s on the command line
    kSwitch,      // true or false; a flag that sets it on the command line
};

// Where the command line and the file put a setting's value.
using SettingSlot =
    std::variant<std::optional<std::int64_t> ConfigOverrides::*,
                 std::optional<std::string> ConfigOverrides::*, std::optional<mode_t> ConfigOverrides::*,
                 std::optional<std::vector<uid_t>> ConfigOverrides::*,
                 std::optional<std::vector<Fact>> ConfigOverrides::*,
                 std::optional<HostVersion> ConfigOverrides::*, std::optional<bool> ConfigOverrides::*>;

// Every setting, declared once: its member in the file, its option, what it
// holds, its range (integers and ids), its default as the documentation
// states it, whether a reload changes it, whether a guest may set its own,
// and where its value goes. The file parser, the command line, the merge
// and the check of the README's and man pages' tables all use this table.
struct Setting {
    std::string_view member;
    std::string_view option;
    std::string_view help;
    SettingKind kind;
    std::int64_t min;
    std::int64_t max;
    std::string_view default_text;
    bool reloadable;
    bool per_guest;
    SettingSlot slot;
    // Integers only: how the value goes into a Config.
    void (*apply)(Config &config, std::int64_t value) = nullptr;
};

inline const std::array kSettings{
    Setting{"socket", "--socket", "socket path", SettingKind::kPath, 0, 0, kDefaultSocketPath, false, true,
            &ConfigOverrides::socket_path},
    Setting{"socket_mode", "--socket-mode", "octal mode of a created socket (default 0660)",
            SettingKind::kSocketMode, 0, 0777, "0660", false, false, &ConfigOverrides::socket_mode},
    Setting{"socket_group", "--socket-group", "group (name or gid) of a created socket", SettingKind::kGroup,
            0, kMaxId, "the daemon's group", false, false, &ConfigOverrides::socket_group},
    Setting{"serial", "--serial", "host serial number to report", SettingKind::kText, 0, 0, "", true, true,
            &ConfigOverrides::serial},
    Setting{"serial_file", "--serial-file", "file to read the serial number from at load", SettingKind::kPath,
            0, 0, "", true, false, &ConfigOverrides::serial_file},
    Setting{"version", "--host-version", "host version as MAJOR.MINOR.BUILD.SMALLFIX, e.g. 4.2.1234.0",
            SettingKind::kVersion, 0, kMaxVersionNumber, "none", true, true, &ConfigOverrides::version},
    Setting{"hibernation_flag_file", "--hibernation-file", "the host hibernates while this file exists",
            SettingKind::kPath, 0, 0, kDefaultHibernationFlagFile, true, true,
            &ConfigOverrides::hibernation_flag_file},
    Setting{"threads", "--threads", "serving threads (default: one per CPU)", SettingKind::kInteger, 1,
            kMaxThreads, "one per CPU", false, false, &ConfigOverrides::threads,
            [](Config &config, std::int64_t value) { config.threads = static_cast<unsigned>(value); }},
    Setting{"timeout_ms", "--timeout-ms", "deadline of one exchange in milliseconds (default 2000)",
            SettingKind::kInteger, 1, kMaxTimeoutMs, "2000", true, false, &ConfigOverrides::timeout_ms,
            [](Config &config, std::int64_t value) { config.timeout = std::chrono::milliseconds(value); }},
    Setting{
        "max_connections", "--max-connections",
        "connections waiting at once for a request or to send a reply; when full, the oldest "
        "still waiting for its request is closed (default 1024)",
        SettingKind::kInteger, 1, kMaxMaxConnections, "1024", true, false, &ConfigOverrides::max_connections,
        [](Config &config, std::int64_t value) { config.max_connections = static_cast<std::size_t>(value); }},
    Setting{"max_connections_per_uid", "--max-connections-per-uid",
            "of those, how many one uid may hold (default 64)", SettingKind::kInteger, 1, kMaxMaxConnections,
            "64", true, false, &ConfigOverrides::max_connections_per_uid,
            [](Config &config, std::int64_t value) {
                config.max_connections_per_uid = static_cast<std::size_t>(value);
            }},
    Setting{"max_waits", "--max-waits", "\"wait\" requests parked at once (default 4096)",
            SettingKind::kInteger, 1, kMaxMaxConnections, "4096", true, false, &ConfigOverrides::max_waits,
            [](Config &config, std::int64_t value) { config.max_waits = static_cast<std::size_t>(value); }},
    Setting{"max_waits_per_guest", "--max-waits-per-guest",
            "of those, how many one guest may hold (default 256)", SettingKind::kInteger, 1,
            kMaxMaxConnections, "256", true, false, &ConfigOverrides::max_waits_per_guest,
            [](Config &config, std::int64_t value) {
                config.max_waits_per_guest = static_cast<std::size_t>(value);
            }},
    Setting{"max_waits_per_uid", "--max-waits-per-uid", "and how many one uid may hold (default 64)",
            SettingKind::kInteger, 1, kMaxMaxConnections, "64", true, false,
            &ConfigOverrides::max_waits_per_uid,
            [](Config &config, std::int64_t value) {
                config.max_waits_per_uid = static_cast<std::size_t>(value);
            }},
    Setting{
        "rate_per_uid", "--rate-per-uid",
        "requests a second one uid may make of one guest's socket; past them it is told to retry "
        "(default 50000)",
        SettingKind::kInteger, 1, kMaxRate, "50000", true, false, &ConfigOverrides::rate_per_uid,
        [](Config &config, std::int64_t value) { config.rate_per_uid = static_cast<std::size_t>(value); }},
    Setting{
        "burst_per_uid", "--burst-per-uid",
        "requests one uid may make at once above that rate (default 100000)", SettingKind::kInteger, 1,
        kMaxRate, "100000", true, false, &ConfigOverrides::burst_per_uid,
        [](Config &config, std::int64_t value) { config.burst_per_uid = static_cast<std::size_t>(value); }},
    Setting{"allowed_uids", "--allow-uid", "admit peers with this uid (repeatable)", SettingKind::kIds, 0,
            kMaxId, "no restriction", true, true, &ConfigOverrides::allowed_uids},
    Setting{"allowed_gids", "--allow-gid", "admit peers with this gid (repeatable)", SettingKind::kIds, 0,
            kMaxId, "no restriction", true, true, &ConfigOverrides::allowed_gids},
    Setting{"withhold", "--withhold", "refuse to tell this fact (repeatable)", SettingKind::kFactList, 0, 0,
            "none", true, true, &ConfigOverrides::withhold},
    Setting{"admin_socket", "--admin-socket", "socket that pexa-hostd status asks, mode 0600",
            SettingKind::kPath, 0, 0, kDefaultAdminSocketPath, false, false, &ConfigOverrides::admin_socket},
    Setting{"admin_group", "--admin-group",
            "group (name or gid) that may use the admin socket too (mode 0660)", SettingKind::kGroup, 0,
            kMaxId, "root and the daemon's user only", false, false, &ConfigOverrides::admin_group},
    Setting{"metrics_file", "--metrics-file", "Prometheus text file to rewrite every metrics_interval_s",
            SettingKind::kPath, 0, 0, "none", true, false, &ConfigOverrides::metrics_file},
    Setting{
        "metrics_interval_s", "--metrics-interval-s",
        "seconds between rewrites of the metrics file (default 15)", SettingKind::kInteger, 1,
        kMaxMetricsIntervalS, "15", true, false, &ConfigOverrides::metrics_interval_s,
        [](Config &config, std::int64_t value) { config.metrics_interval = std::chrono::seconds(value); }},
    Setting{"audit_hostserial", "--audit-hostserial", "log guest, uid and pid of every hostserial answered",
            SettingKind::kSwitch, 0, 0, "false", true, false, &ConfigOverrides::audit_hostserial},
};

inline const Setting *FindSetting(std::string_view member)
{
    for (const Setting &setting : kSettings) {
        if (setting.member == member) {
            return &setting;
        }
    }
    return nullptr;
}

}  // namespace vexo::hostd
