// The facts the tool shows, and how each one is asked of the library.
#pragma once

#include <syslog.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexo/wire.h"

namespace vexo::tool {

// Where the host service listens; the library connects to this path.
using vexo::wire::kHostSocketPath;

// The files the library reads the guest facts from.
inline constexpr char kGuestSerialPath[] = "/usr/vexo/etc/vexopexa/serial";
inline constexpr char kInitStatPath[] = "/proc/1/stat";

// Buffer sizes handed to the library.
inline constexpr std::size_t kHostSerialBufferSize = vexo::wire::kMessageBufferSize;
inline constexpr std::int32_t kGuestSerialBufferSize = 64;

enum class Source { kHost, kGuest };

const char *SourceName(Source source);

enum class FactId {
    kHostSerial,
    kHostVersion,
    kHostHibernation,
    kGuestSerial,
    kGuestUptime,
    kPrivileged,
    kDocker
};

struct FactInfo {
    FactId id;
    const char *key;      // member name in JSON output
    const char *label;    // label in the listing
    const char *command;  // subcommand that shows this fact alone
    const char *help;     // one line for --help
    Source source;
};

// Every fact in listing order.
std::span<const FactInfo> AllFacts();
const FactInfo &Info(FactId id);

// A fact's value: a text, a yes/no flag or a duration in whole seconds.
struct FactValue {
    enum class Kind { kText, kFlag, kSeconds };
    Kind kind = Kind::kText;
    std::string text;
    bool flag = false;
    std::int64_t seconds = 0;
};

struct FactResult {
    const FactInfo *info = nullptr;
    bool ok = false;
    FactValue value;
    std::string error;                      // why the fact is unavailable, in words
    std::int32_t code = 0;                  // the core error record's code (guest facts), 0 when none
    std::optional<std::int64_t> host_code;  // the host service's refusal code (host facts)
};

struct AskOptions {
    // Changes the hint that follows a host failure: with --verbose the
    // library's own lines are already on stderr.
    bool verbose = false;
};

using Clock = std::chrono::steady_clock;

// The name and facility of the tool's log connection, which the library's
// lines go through.
inline constexpr char kLogIdent[] = "vexopexa";
inline constexpr int kLogFacility = LOG_USER;

// How long the library waits for each step of an exchange before it gives up.
inline constexpr int kLibraryWaitMs = 5000;
// A library call not back by this time after the start is given up on.
inline constexpr int kLibraryDeadlineMs = 5300;
// Everything, the reasons for failures included, is known by this time
// after the start; the tool's answer ends within 6 s.
inline constexpr int kAskBoundMs = 5600;

// Asks the library for the wanted facts, the host facts at once on threads
// of their own, and names the reason of each failure. Returns within
// kAskBoundMs of started whatever the host service does; abandoned is set
// when a library call is still running then (the process should end without
// waiting for it). Never throws for a failing fact.
std::vector<FactResult> AskAll(const std::vector<const FactInfo *> &wanted, const AskOptions &options,
                               Clock::time_point started, bool &abandoned);

// The words for a core error record code ("open failed", ...); "failed" for 0
// and for a code the core layer does not define.
std::string CoreErrorWords(std::int32_t code);

// "3 days 04:12:09", "1 day 00:00:05", "0 days 00:00:00". Negative input is
// shown as 0 days.
std::string HumanDuration(std::int64_t seconds);

}  // namespace vexo::tool
