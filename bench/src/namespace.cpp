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

namespace vexobench {
namespace {

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void MakeDir(const std::string &path, mode_t mode = 0755)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        Fail("mkdir " + path);
    }
}

void Mount(const char *source, const std::string &target, const char *type, unsigned long flags,
           const std::string &options = {})
{
    if (mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0) {
        Fail(std::string("mount ") + (type != nullptr ? type : "(bind)") + " on " + target);
    }
}

void WriteFile(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail("open " + path);
    }
    const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        Fail("write " + path);
    }
}

void Unshare()
{
    if (unshare(CLONE_NEWNS) == 0) {
        return;
    }
    if (errno != EPERM) {
        Fail("unshare(CLONE_NEWNS)");
    }
    // Not root: become root of a user namespace of our own first.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        Fail("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    }
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

std::string EnterPrivateNamespace()
{
    Unshare();
    // From here on no mount propagates back to the machine's namespace.
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);

    // A tmpfs for everything this run writes, over an empty directory that
    // is not needed while benchmarking.
    std::string scratch;
    for (const char *candidate : {"/media", "/srv", "/mnt"}) {
        struct stat info {};
        if (stat(candidate, &info) == 0 && S_ISDIR(info.st_mode)) {
            scratch = candidate;
            break;
        }
    }
    if (scratch.empty()) {
        errno = ENOENT;
        Fail("no directory to hold the scratch tmpfs");
    }
    Mount("vexo-bench", scratch, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

    // /tmp and /usr keep their content but take changes into the tmpfs:
    // /tmp/pexa_debug is removed and /usr/vexo made only in here.
    for (const char *dir : {"/tmp", "/usr"}) {
        const std::string layer = scratch + "/layer" + dir;
        MakeDir(scratch + "/layer");
        MakeDir(layer);
        MakeDir(layer + "/upper");
        MakeDir(layer + "/ovl-work");
        Mount(
            "overlay", dir, "overlay", 0,
            std::string("lowerdir=") + dir + ",upperdir=" + layer + "/upper,workdir=" + layer + "/ovl-work");
    }
    if (unlink("/tmp/pexa_debug") != 0 && errno != ENOENT) {
        Fail("unlink /tmp/pexa_debug");
    }
    MakeDir("/usr/vexo");
    Mount("vexo-bench-vexo", "/usr/vexo", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    MakeDir("/usr/vexo/pexa");
    MakeDir("/usr/vexo/etc");
    MakeDir("/usr/vexo/etc/vexopexa");
    WriteFile("/usr/vexo/etc/vexopexa/serial", "VXG-BENCH-0000000042\n");
    const std::string work = scratch + "/run";
    MakeDir(work, 0700);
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
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pollfd parentGone{self, POLLIN, 0};
        if (self >= 0 && poll(&parentGone, 1, 0) != 0) {
            _exit(0);
        }
        for (;;) {
            pause();
        }
    }
    if (self >= 0) {
        close(self);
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
    const bool inKeeper = g_keeper_pids >= 0 && setns(g_keeper_pids, CLONE_NEWPID) == 0;
    const pid_t pid = fork();
    if (pid != 0 && inKeeper && setns(g_own_pids, CLONE_NEWPID) != 0) {
        Fail("setns back to our PID namespace");
    }
    return pid;
}

}  // namespace vexobench
