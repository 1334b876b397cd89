/*
 * Gives the test process its own view of /dev, /tmp and /usr by mounting over them in a private
 * mount namespace. EnterSandbox runs Build once and turns any exception from the Must helpers into
 * a reason kept in g_state, which Sandbox hands out afterwards. The order inside Build matters:
 * the new /dev is a tmpfs that also holds the scratch directory, and the overlays on /tmp and /usr
 * keep their changes there. The file helpers and BindMount then work on whatever view the process
 * has.
 */
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::test {
namespace {

// Not ready, with an empty reason, until EnterSandbox has run.
SandboxState g_state;

std::string Errno(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

void MustMkdir(const std::string &path, mode_t mode = 0755)
{
    // An existing entry is accepted, so the helpers can run over directories that are partly
    // there.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        throw std::runtime_error(Errno("mkdir " + path));
    }
}

void MustMount(const char *source, const std::string &target, const char *type, unsigned long flags,
               const std::string &data = "")
{
    if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
        throw std::runtime_error(Errno(std::string("mount ") + type + " on " + target));
    }
}

void WriteProcFile(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(Errno("open " + path));
    }
    // One write for the whole text: the kernel takes an id map in a single write and refuses a
    // second.
    ssize_t n = write(fd, text.data(), text.size());
    (void)close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error(Errno("write " + path));
    }
}

// A private mount namespace; an unprivileged user gets one inside a new user
// namespace where it is root.
void UnshareMounts()
{
    if (unshare(CLONE_NEWNS) == 0) {
        return;
    }
    if (errno != EPERM) {
        throw std::runtime_error(Errno("unshare(CLONE_NEWNS)"));
    }
    // Read before the unshare: inside a new user namespace without a map, both would show as the
    // overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        throw std::runtime_error(Errno("unshare(CLONE_NEWUSER|CLONE_NEWNS)"));
    }
    // An unprivileged process may write gid_map only after setgroups is denied. The maps cover one
    // id each: "0 1000 1" makes user 1000 outside root inside.
    WriteProcFile("/proc/self/setgroups", "deny");
    WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Lays an overlay over dir whose changes land in scratch, so the directory's
// content stays visible while nothing below it is changed.
void OverlayOnto(const std::string &dir, const std::string &scratch)
{
    // Overlayfs wants upper and work as separate directories on one filesystem, hence the common
    // scratch parent. The lowerdir option names dir itself and is resolved before the mount covers
    // it.
    MustMkdir(scratch);
    MustMkdir(scratch + "/upper");
    MustMkdir(scratch + "/work");
    MustMount("overlay", dir, "overlay", 0,
              "lowerdir=" + dir + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work");
}

// /dev becomes a tmpfs holding the devices that tests and runtimes use, and
// nothing else: in particular "/dev/log" is free for the test's log sink.
void PrivateDev()
{
    const char *const devices[] = {"null", "zero", "full", "random", "urandom", "tty"};
    std::vector<std::pair<std::string, int>> kept;
    for (const char *name : devices) {
        // The devices are held by O_PATH descriptors because the tmpfs is about to hide their
        // names, and a user namespace does not allow new device nodes. Through /proc/self/fd they
        // can still be bound. A device the machine lacks is left out.
        int fd = open(("/dev/" + std::string(name)).c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            kept.emplace_back(name, fd);
        }
    }
    int pts = open("/dev/pts", O_PATH | O_DIRECTORY | O_CLOEXEC);

    MustMount("vexotest-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
    for (auto &[name, fd] : kept) {
        const std::string target = "/dev/" + name;
        // A bind mount of a file needs an existing file as its target; this empty one is covered
        // at once.
        int created = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (created >= 0) {
            (void)close(created);
        }
        MustMount(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, "none", MS_BIND);
        (void)close(fd);
    }
    if (pts >= 0) {
        MustMkdir("/dev/pts");
        MustMount(("/proc/self/fd/" + std::to_string(pts)).c_str(), "/dev/pts", "none", MS_BIND | MS_REC);
        (void)close(pts);
    }
    MustMkdir("/dev/shm", 01777);
    MustMount("vexotest-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    const std::pair<const char *, const char *> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                           {"/proc/self/fd/0", "/dev/stdin"},
                                                           {"/proc/self/fd/1", "/dev/stdout"},
                                                           {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto &[to, from] : links) {
        (void)symlink(to, from);
    }
    // Made last on the finished tmpfs, and before Build lays the overlays, whose upper and work
    // directories go in here.
    MustMkdir("/dev/.sandbox", 0700);
}

void Build()
{
    UnshareMounts();
    // Nothing mounted from here on may reach the machine's namespace.
    MustMount("none", "/", "none", MS_REC | MS_PRIVATE);
    // Before the overlays, which need the scratch directory on the new tmpfs.
    PrivateDev();
    // With the overlay in place, removing the debug flag below hides it in this namespace and
    // leaves the machine's file alone.
    OverlayOnto("/tmp", "/dev/.sandbox/tmp");
    (void)unlink("/tmp/pexa_debug");
    OverlayOnto("/usr", "/dev/.sandbox/usr");
    MustMkdir("/usr/vexo");
    // A tmpfs rather than the overlay's view, so that an installed /usr/vexo does not show through
    // and tests start from empty directories.
    MustMount("vexotest-vexo", "/usr/vexo", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    MustMkdir("/usr/vexo/pexa");
    MustMkdir("/usr/vexo/etc");
    MustMkdir("/usr/vexo/etc/vexopexa");
}

}  // namespace

const SandboxState &EnterSandbox()
{
    static bool entered = false;
    if (!entered) {
        // Set before the attempt: after a failure some mounts may already be in place, so a second
        // call returns the first result instead of building on top of them.
        entered = true;
        try {
            Build();
            g_state.ready = true;
        } catch (const std::exception &error) {
            g_state.ready = false;
            g_state.reason = error.what();
        }
    }
    return g_state;
}

const SandboxState &Sandbox()
{
    return g_state;
}

std::string ScratchDirectory()
{
    return "/dev/.sandbox";
}

void MakeParents(const std::string &path)
{
    // Starts behind the leading slash and leaves out the last component: "/usr/vexo/etc/x" makes
    // /usr, /usr/vexo and /usr/vexo/etc.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        MustMkdir(path.substr(0, slash));
    }
}

void WriteFile(const std::string &path, const std::string &content)
{
    MakeParents(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

BindMount::BindMount(const std::string &source, const std::string &target) : target_(target)
{
    // Does not throw, so a test has to look at Ok(). The target must exist already.
    ok_ = mount(source.c_str(), target.c_str(), "none", MS_BIND, nullptr) == 0;
}

BindMount::~BindMount()
{
    // MNT_DETACH takes the mount out of the tree even while a file below it is still open.
    if (ok_) {
        (void)umount2(target_.c_str(), MNT_DETACH);
    }
}

}  // namespace vexo::test
