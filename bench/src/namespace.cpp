#include "namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sandbox.h"

namespace vexo::bench {
namespace {

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string EnterPrivateNamespace()
{
    const vexo::test::SandboxState &sandbox = vexo::test::EnterSandbox();
    if (!sandbox.ready) {
        throw std::runtime_error("no private namespace: " + sandbox.reason);
    }
    vexo::test::WriteFile("/usr/vexo/etc/vexopexa/serial", "VXG-BENCH-0000000042\n");
    const std::string work = vexo::test::ScratchDirectory() + "/bench";
    if (mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail("mkdir " + work);
    }
    return work;
}

namespace {
int g_own_pids = -1;     // this process's PID namespace
int g_keeper_pids = -1;  // the servers' one
}  // namespace

pid_t StartProcessKeeper()
{
    g_own_pids = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    if (g_own_pids < 0 || unshare(CLONE_NEWPID) != 0) {
        return -1;
    }
    // Process 1 of the new namespace sees no parent; this tells it whether
    // we died before its death signal was set.
    const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    const pid_t keeper = fork();
    if (keeper == 0) {
        // Process 1 of the new PID namespace: when it dies, with us, the
        // kernel kills every server left in the namespace.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        pollfd parent_gone{self, POLLIN, 0};
        if (self >= 0 && poll(&parent_gone, 1, 0) != 0) {
            _exit(0);
        }
        for (;;) {
            pause();
        }
    }
    if (self >= 0) {
        (void)close(self);
    }
    g_keeper_pids = open(("/proc/" + std::to_string(keeper) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    // Threads can only be made while children go to our own namespace.
    if (setns(g_own_pids, CLONE_NEWPID) != 0) {
        Fail("setns back to our PID namespace");
    }
    return keeper;
}

pid_t ForkServer()
{
    const bool in_keeper = g_keeper_pids >= 0 && setns(g_keeper_pids, CLONE_NEWPID) == 0;
    const pid_t pid = fork();
    if (pid != 0 && in_keeper && setns(g_own_pids, CLONE_NEWPID) != 0) {
        Fail("setns back to our PID namespace");
    }
    return pid;
}

}  // namespace vexo::bench
