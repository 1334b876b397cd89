/*
 * Gives the fuzz targets the surroundings their runs depend on: a private mount namespace, the
 * flag and data files inside it, and a thread signal mask. The sandbox has to be entered first,
 * because SetDebugFlag then writes under a "/tmp" of its own. A sandbox that cannot be made ends
 * the process with the skip status; a file step that fails aborts through FUZZ_CHECK.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox.h"

namespace vexo::fuzz {
namespace {

constexpr char kDebugFlagPath[] = "/tmp/pexa_debug";

}  // namespace

void EnterSandboxOrExit(const char *target)
{
    const vexo::test::SandboxState &sandbox = vexo::test::EnterSandbox();
    if (!sandbox.ready) {
        std::fprintf(stderr, "%s: skipped: no private mount namespace: %s\n", target, sandbox.reason.c_str());
        std::fflush(stderr);
        // Runs no atexit handlers or static destructors.
        std::_Exit(kSkipExitCode);
    }
}

void SetDebugFlag(bool on)
{
    // -1: not known yet. The sandbox starts without the flag file.
    static int current = -1;
    // false and true convert to 0 and 1, so the first call never matches -1 and does reach the
    // file system.
    if (current == static_cast<int>(on)) {
        return;
    }
    if (on) {
        const int fd = open(kDebugFlagPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        FUZZ_CHECK(fd >= 0);
        (void)close(fd);
    } else {
        FUZZ_CHECK(unlink(kDebugFlagPath) == 0 || errno == ENOENT);
    }
    // Recorded only once the file operation has succeeded.
    current = static_cast<int>(on);
}

void RewriteFile(const char *path, const void *data, std::size_t size)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    const char *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    // A regular file on tmpfs takes the whole write; the bound only keeps a
    // broken file system from spinning here.
    for (int attempt = 0; done < size && attempt < 64; ++attempt) {
        const ssize_t wrote = write(fd, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        FUZZ_CHECK(wrote > 0);
        done += static_cast<std::size_t>(wrote);
    }
    FUZZ_CHECK(done == size);
    (void)close(fd);
}

AlarmsHeld::AlarmsHeld()
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    (void)pthread_sigmask(SIG_BLOCK, &alarm, &old_);
}

AlarmsHeld::~AlarmsHeld()
{
    (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vexo::fuzz
