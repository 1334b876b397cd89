// What keeps this guest from the host service's socket, and the fix, in
// plain words for "vexopexa doctor".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vexo::tool {

// Where the guest expects the host's socket directory, and where the host
// service's packaged socket unit makes it.
inline constexpr char kGuestSocketDir[] = "/usr/vexo/pexa";
inline constexpr char kHostSocketDir[] = "/run/pexa-hostd/guest";

// This process's uid as the host sees it, when it runs in a user namespace
// (/proc/self/uid_map is not the identity); nothing otherwise. host_uid is
// nothing when the uid is not mapped at all.
struct UserNamespace {
    uid_t uid = 0;
    std::optional<long long> host_uid;
};
std::optional<UserNamespace> InUserNamespace();

// The socket path cannot be reached; problem is the path walk's finding
// ("no such directory: /usr/vexo", ...). Tells apart nothing bound at the
// guest's socket directory, a bound directory without the socket (the host
// service stopped, its socket unit down) and a directory this guest may not
// enter.
std::string SocketMissingFinding(const std::string &problem, bool directory_bound);

// The socket is there but connecting was refused for permission.
std::string PermissionFinding();

// The socket is there but nothing listens on it.
std::string NotListeningFinding();

// Said after a refusal by the host service's allow lists in a user
// namespace: the lists see the host-side uid. Empty outside one.
std::string AllowListNote();

}  // namespace vexo::tool
