#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"

namespace pexa::hostd {

// "must be an integer from MIN to MAX", for the file and the command line.
std::string RangeText(std::int64_t min, std::int64_t max);

// The integer settings, each declared once: its member in the file, its
// option, its range, its default as the documentation states it, whether a
// reload changes it, where the command line or the file puts its value, and
// how it goes into a Config. The file parser, the command line, the merge
// and the check of the README's and man pages' tables all use this table.
struct IntegerSetting {
    std::string_view member;
    std::string_view option;
    std::string_view help;
    std::int64_t min;
    std::int64_t max;
    std::string_view default_text;
    bool reloadable;
    std::optional<std::int64_t> ConfigOverrides::*value;
    void (*apply)(Config &config, std::int64_t value);
};

inline const std::array kIntegerSettings{
    IntegerSetting{"threads", "--threads", "accepting threads (default: one per CPU)", 1, kMaxThreads,
                   "one per CPU", false, &ConfigOverrides::threads,
                   [](Config &config, std::int64_t value) { config.threads = static_cast<unsigned>(value); }},
    IntegerSetting{
        "timeout_ms", "--timeout-ms", "deadline of one exchange in milliseconds (default 2000)", 1,
        kMaxTimeoutMs, "2000", true, &ConfigOverrides::timeout_ms,
        [](Config &config, std::int64_t value) { config.timeout = std::chrono::milliseconds(value); }},
    IntegerSetting{
        "max_connections", "--max-connections",
        "connections waiting at once for a request or to send a reply; when full, the oldest "
        "still waiting for its request is closed (default 1024)",
        1, kMaxMaxConnections, "1024", true, &ConfigOverrides::max_connections,
        [](Config &config, std::int64_t value) { config.max_connections = static_cast<std::size_t>(value); }},
    IntegerSetting{"max_connections_per_uid", "--max-connections-per-uid",
                   "of those, how many one uid may hold (default 64)", 1, kMaxMaxConnections, "64", true,
                   &ConfigOverrides::max_connections_per_uid,
                   [](Config &config, std::int64_t value) {
                       config.max_connections_per_uid = static_cast<std::size_t>(value);
                   }},
};

inline const IntegerSetting *FindIntegerSetting(std::string_view member)
{
    for (const IntegerSetting &setting : kIntegerSettings) {
        if (setting.member == member) {
            return &setting;
        }
    }
    return nullptr;
}

}  // namespace pexa::hostd
