#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vexo::bench {

// System calls the servers made per call of a load.
struct SyscallCount {
    bool ok = false;
    double per_call = 0;
    // Calls per load call of each system call, most frequent first.
    std::vector<std::pair<std::string, double>> by_name;
    std::string error;
};

// Attaches `strace -c -f` to the processes `pids` (all their threads),
// runs `load`, which returns how many calls it made, and detaches. The
// summary is also left in `file`. Tracing slows the server, so the counts
// come from a run of their own, never from a timed one.
SyscallCount CountSyscalls(const std::vector<pid_t> &pids, const std::function<long()> &load,
                           const std::string &file);

// The most frequent names of `count` as "accept4 1.00, recvfrom 1.00, ...".
std::string TopSyscalls(const SyscallCount &count, std::size_t names);

}  // namespace vexo::bench
