/*
 * Turns a failed path walk or a refused connect into one sentence giving the cause, what was
 * looked at and, where one is known, a remedy. The permission findings and the allow-list note
 * first ask InUserNamespace, because in a user namespace the uid that matters is the host's view
 * of it. Ids, groups and the uid map are read afresh for each sentence, and nothing here connects
 * to the socket.
 */
#include "socket_findings.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "facts.h"

namespace vexo::tool {
namespace {

// Joined from constexpr arrays, so it needs no other file's objects to be initialised first.
const std::string kBindFix = std::string("start the container with the host's socket directory ") +
                             kHostSocketDir + " bound read-only at " + kGuestSocketDir +
                             " (the container runtime's volume flag, e.g. -v " + kHostSocketDir + ":" +
                             kGuestSocketDir + ":ro)";
const std::string kStartFix =
    "on the host, start the service's socket: systemctl start pexa-hostd.socket (a guest with a socket of "
    "its own: systemctl start pexa-hostd.service, whose daemon makes that socket)";

std::string LookedFor()
{
    return std::string("looked for the host service's socket at ") + kHostSocketPath;
}

std::string Ids()
{
    std::string text = "uid " + std::to_string(geteuid()) + " gid " + std::to_string(getegid());
    // The call with size 0 only returns how many groups there are; a -1 is clamped to 0 so it
    // cannot turn into a huge size.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    std::string list;
    for (int i = 0; i < count; ++i) {
        // Piece by piece: GCC 12 takes "," + std::string for an overlapping copy (-Wrestrict).
        if (!list.empty()) {
            list += ',';
        }
        list += std::to_string(groups[static_cast<std::size_t>(i)]);
    }
    return text + " groups " + (list.empty() ? std::string("none") : list);
}

// The group the socket belongs to, as this guest sees it.
std::string SocketGroup()
{
    struct stat entry {};
    if (stat(kHostSocketPath, &entry) != 0) {
        return "the socket's group (pexa-guests on the host)";
    }
    // The name comes from the guest's own group database and may be absent there, so the number is
    // given in every case.
    const group *named = getgrgid(entry.st_gid);
    return "the socket's group (gid " + std::to_string(entry.st_gid) +
           (named != nullptr ? std::string(", ") + named->gr_name : std::string()) + ")";
}

// Ends without punctuation, since each caller continues the sentence in its own way.
std::string NamespaceWords(const UserNamespace &space)
{
    const std::string host =
        space.host_uid ? "uid " + std::to_string(*space.host_uid) : std::string("no uid at all (unmapped)");
    return "this guest runs in a user namespace: uid " + std::to_string(space.uid) + " here is " + host +
           " on the host, and the host checks that uid";
}

}  // namespace

std::optional<UserNamespace> InUserNamespace()
{
    std::ifstream map("/proc/self/uid_map");
    if (!map) {
        // A map that cannot be read counts as no user namespace.
        return std::nullopt;
    }
    UserNamespace space;
    space.uid = geteuid();
    bool identity = false;
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        long long inside = 0, outside = 0, count = 0;
        if (!(fields >> inside >> outside >> count)) {
            continue;
        }
        // The initial namespace has the single line "0 0 4294967295"; a shorter range from 0 to 0
        // is still a mapping of its own.
        identity = identity || (inside == 0 && outside == 0 && count == 4294967295LL);
        if (space.uid >= inside && space.uid < inside + count) {
            // With the line "0 100000 65536", uid 1000 lies in 0..65535 and becomes 100000 + 1000
            // = 101000. If no line covers the uid, host_uid stays empty.
            space.host_uid = outside + (space.uid - inside);
        }
    }
    if (identity) {
        return std::nullopt;
    }
    return space;
}

std::string SocketMissingFinding(const std::string &problem, bool directory_bound)
{
    // rfind with position 0 is a starts-with test. The cases are told apart by the opening words
    // of problem, so a change to the path walk's wording must be made here too.
    if (problem.rfind("permission denied", 0) == 0) {
        std::string finding = problem + " (" + LookedFor() + ", as " + Ids() + "): ";
        if (const auto space = InUserNamespace()) {
            return finding + NamespaceWords(*space) + "; on the host, let that uid search " + kHostSocketDir +
                   " (mode 0755, as the packaged units make it)";
        }
        return finding + "on the host, let this guest's uid search " + kHostSocketDir +
               " (mode 0755, as the packaged units make it)";
    }
    const bool no_socket_file = problem.rfind("no such file: ", 0) == 0;
    // Must come before the next test, which also accepts a missing file: only directory_bound
    // tells a stopped service from a missing bind.
    if (directory_bound && no_socket_file) {
        return std::string(kGuestSocketDir) + " is bound, but holds no socket (" + problem +
               "): the host service is stopped and its socket unit is down, which remove the socket; " +
               kStartFix;
    }
    if (no_socket_file || problem.rfind("no such directory: ", 0) == 0) {
        return std::string("nothing is bound at ") + kGuestSocketDir + " (" + LookedFor() + ": " + problem +
               "): " + kBindFix;
    }
    // Other problems are passed on with the path and no remedy.
    return problem + " (" + LookedFor() + ")";
}

std::string PermissionFinding()
{
    std::string finding = std::string("permission denied on the socket ") + kHostSocketPath + ": " + Ids() +
                          " may not connect; ";
    // Inside a namespace a group counts on the host by the gid it maps to, so adding it helps only
    // once it is mapped.
    if (const auto space = InUserNamespace()) {
        return finding + NamespaceWords(*space) + ". Map " + SocketGroup() +
               " into the namespace as itself and add it (--gidmap and --group-add), or run the container "
               "without a user namespace";
    }
    return finding + "run the container with " + SocketGroup() +
           " added to its user (--group-add GID), or give the socket a group or mode this user has (the "
           "host service's --socket-group and --socket-mode)";
}

std::string NotListeningFinding()
{
    return std::string("nothing listens at ") + kHostSocketPath +
           " (connection refused): the host service is stopped and its socket unit is down; " + kStartFix;
}

std::string AllowListNote()
{
    const auto space = InUserNamespace();
    // Starts with "; " so that it can be appended to a refusal's text as it is.
    return space ? "; " + NamespaceWords(*space) + ", and its allow lists must name that uid" : std::string();
}

}  // namespace vexo::tool
