#pragma once

// What one guest is told and who may ask: all that answering a request
// reads of the configuration.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facts.h"

namespace vexo::hostd {

inline constexpr const char *kDefaultGuestName = "default";
inline constexpr const char *kDefaultSocketPath = "/run/pexa-hostd/guest/pexa_host.sock";
// A guest's socket unless it names one: GUESTS_DIR/NAME/SOCKET_NAME.
inline constexpr const char *kGuestSocketDirectory = "/run/pexa-hostd/guests";
inline constexpr const char *kGuestSocketName = "pexa_host.sock";
// Guest names become a path component and a label: [A-Za-z0-9][A-Za-z0-9_.-]*.
inline constexpr std::size_t kMaxGuestNameLength = 64;
inline constexpr const char *kDefaultHibernationFlagFile = "/run/pexa-hostd/hibernating";

struct HostVersion {
    std::int32_t major_number = 0;
    std::int32_t minor_number = 0;
    std::int32_t build_number = 0;
    std::int32_t smallfix_number = 0;

    friend bool operator==(const HostVersion &, const HostVersion &) = default;
};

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

// The default socket of the guest `name`.
std::string GuestSocketPath(std::string_view name);
// Whether `name` may name a guest.
bool ValidGuestName(std::string_view name);

}  // namespace vexo::hostd
