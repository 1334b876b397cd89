#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace vexo::test {

// The real host service, started as a child of the test (so inside its
// sandbox) and waited for until it reports that it listens.
class HostdProcess {
public:
    explicit HostdProcess(std::vector<std::string> arguments);
    ~HostdProcess();
    HostdProcess(const HostdProcess &) = delete;
    HostdProcess &operator=(const HostdProcess &) = delete;

    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }
    // SIGHUP, then waits for the outcome: true when the new configuration
    // was taken, false when the daemon kept the old one.
    bool Reload();
    // Sends a signal and waits for the process to end; returns its status.
    int Stop(int signal);
    int OpenDescriptors() const;
    long ResidentKiB() const;

private:
    std::string NextReport(int timeout_ms);

    ChildProcess child_;
    pid_t pid_ = -1;
    int reports_ = -1;
    bool ready_ = false;
    std::string pending_;
};

// Where the test build put the daemon.
const char *HostdBinary();

}  // namespace vexo::test
