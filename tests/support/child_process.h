#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vexo/unique_fd.h"

namespace vexo::test {

// How a child process is started: fork and exec, with the child tied to the
// process that started it (PR_SET_PDEATHSIG, set after any change of ids,
// and a check that the parent still lives) so that it never outlives a test
// or a benchmark however that ends.
struct SpawnOptions {
    // argv[0] is a path, or a name looked up in PATH before the fork.
    std::vector<std::string> argv;
    // "NAME=value" entries added to the environment. LISTEN_* and
    // NOTIFY_SOCKET are always dropped: a child must not take itself for
    // socket-activated or supervised because the caller runs under a service
    // manager.
    std::vector<std::string> environment;

    // What descriptors 0, 1 and 2 of the child are: kInherit keeps the
    // caller's, kClosed closes it, anything else is a descriptor of the
    // caller put there (it stays the caller's to close).
    static constexpr int kInherit = -1;
    static constexpr int kClosed = -2;
    int in = kInherit;
    int out = kInherit;
    int err = kInherit;
    // A descriptor of the caller put on descriptor 3 of the child, e.g. the
    // writing end of a notice pipe for --ready-fd 3; -1 for none.
    int notices = -1;

    // Runs the child as this user and group, without supplementary groups.
    std::optional<uid_t> uid;
    // The child leads a process group of its own, so that a signal to the
    // group also reaches what it starts.
    bool own_process_group = false;
    // Forks the child instead of fork(2), e.g. into another PID namespace; a
    // child there sees its parent as 0, which counts as alive.
    pid_t (*fork)() = nullptr;
};

// One started child; killed (SIGKILL) and reaped when dropped while it runs.
class ChildProcess {
public:
    // The steps of the start, for a failure report.
    enum class Step { kNone, kDescriptors, kUser, kExec, kTie, kFork };

    ChildProcess() = default;
    explicit ChildProcess(const SpawnOptions &options);
    // Takes over a child this process forked itself, one that runs code of
    // this process instead of a program.
    static ChildProcess Adopt(pid_t forked);
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // True once the program runs: the exec succeeded.
    bool Started() const { return pid_ > 0 || status_.has_value(); }
    pid_t Pid() const { return pid_; }
    // Which step failed and its errno, when the program did not start.
    Step FailedStep() const { return failed_step_; }
    int FailedErrno() const { return failed_errno_; }
    // "exec failed: No such file or directory" and the like.
    std::string Failure() const;

    // To the child, or to its whole process group when it leads one.
    bool Signal(int signal) const;
    // Waits for the end (pidfd, no polling) and reaps; the wait(2) status, or
    // nothing when the child still runs after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Signal, then wait up to `grace`, then SIGKILL: the wait(2) status.
    int Stop(int signal, std::chrono::milliseconds grace);

private:
    void Kill();

    pid_t pid_ = -1;
    bool group_ = false;
    vexo::UniqueFd pidfd_;
    std::optional<int> status_;
    Step failed_step_ = Step::kNone;
    int failed_errno_ = 0;
};

// VmRSS of a process in KiB, or -1 when it cannot be read.
long ResidentKiB(pid_t pid);

// Exit code of a wait(2) status: the code, or 128 + signal when killed.
int ExitCode(int status);

}  // namespace vexo::test

// Kept until hostd/tests and bench/ name vexo::test themselves.
namespace vexotest = vexo::test;
