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
    std::string method;  // "perf stat" or "strace -c -f"
};

// Counts the system calls of the processes `pids` (all their threads)
// while `load` runs, which returns how many calls it made: with `perf stat`
// (tracepoints; it barely slows the server), or where perf cannot count,
// with `strace -c -f` attached and detached (a traced server runs much
// slower, so its waits are indicative only). The summary is also left in
// `file`. Either way the counts come from a run of their own, never from a
// timed one.
SyscallCount CountSyscalls(const std::vector<pid_t> &pids, const std::function<long()> &load,
                           const std::string &file);

// The same with strace alone.
SyscallCount CountWithStrace(const std::vector<pid_t> &pids, const std::function<long()> &load,
                             const std::string &file);

// The most frequent names of `count` as "accept4 1.00, recvfrom 1.00, ...".
std::string TopSyscalls(const SyscallCount &count, std::size_t names);

}  // namespace vexo::bench
