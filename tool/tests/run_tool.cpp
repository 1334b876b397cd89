/*
 * Starts the tool as a child process, drains its stdout and stderr together, and turns the way it
 * ended into a ToolRun. The overload with a plain limit only fills RunOptions and forwards. Set-up
 * failures return early with the reason in err and exit_code still -1, while limits of the machine
 * go to not_run, so a caller can tell them from a failing tool. The order matters: the pipes exist
 * before the child, and this process drops its write ends before it reads.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "child_process.h"
#include "vexo/unique_fd.h"

namespace vexo::tool::test {
namespace {

struct Pipe {
    vexo::UniqueFd read;
    vexo::UniqueFd write;
    bool Open()
    {
        int fds[2];
        // O_CLOEXEC keeps these descriptors out of other programs started from this process; a
        // stray copy of a write end there would hold back end of file.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.Reset(fds[0]);
        write.Reset(fds[1]);
        return true;
    }
};

}  // namespace

ToolRun RunTool(const std::vector<std::string> &args, int limit_ms)
{
    RunOptions options;
    options.limit_ms = limit_ms;
    return RunTool(args, options);
}

ToolRun RunTool(const std::vector<std::string> &args, const RunOptions &options)
{
    ToolRun run;
    Pipe out_pipe;
    Pipe err_pipe;
    if ((options.out == Stdout::kCaptured || options.out == Stdout::kBrokenPipe) && !out_pipe.Open()) {
        run.err = "pipe failed";
        return run;
    }
    if (!options.stderr_closed && !err_pipe.Open()) {
        run.err = "pipe failed";
        return run;
    }
    if (options.out == Stdout::kBrokenPipe) {
        // With no reader left before the child starts, its very first write to stdout already
        // meets a broken pipe.
        out_pipe.read.Reset();
    }
    vexo::UniqueFd in(options.stdin_closed ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC));
    vexo::UniqueFd full(options.out == Stdout::kFull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
    if ((!options.stdin_closed && !in) || (options.out == Stdout::kFull && !full)) {
        run.err = "cannot open /dev/null or /dev/full";
        return run;
    }
    // For kClosed neither descriptor was opened, so this is negative and becomes
    // SpawnOptions::kClosed below.
    const int out = options.out == Stdout::kFull ? full.Get() : out_pipe.write.Get();

    vexo::test::SpawnOptions spawn;
    spawn.argv = {VEXOPEXA_TOOL_BINARY};
    if (options.user_namespace) {
        spawn.argv.insert(spawn.argv.begin(), {"unshare", "--user", "--map-root-user"});
    }
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.in = options.stdin_closed ? vexo::test::SpawnOptions::kClosed : in.Get();
    spawn.out = out >= 0 ? out : vexo::test::SpawnOptions::kClosed;
    spawn.err = options.stderr_closed ? vexo::test::SpawnOptions::kClosed : err_pipe.write.Get();
    spawn.uid = options.uid;
    // The tool dies with the test however the test ends.
    vexo::test::ChildProcess child(spawn);
    // The child has its own copies by now. A write end still open here would keep read() from ever
    // returning 0, and each run would last until the limit.
    out_pipe.write.Reset();
    err_pipe.write.Reset();
    if (!child.Started()) {
        using Step = vexo::test::ChildProcess::Step;
        const Step step = child.FailedStep();
        // Another user may lack the rights on the build tree: that is the
        // machine's limit, not the tool's fault.
        if (options.uid && (step == Step::kUser || step == Step::kExec)) {
            run.not_run =
                "cannot run the tool as uid " + std::to_string(*options.uid) + ": " + child.Failure();
        } else {
            run.err = child.Failure();
        }
        return run;
    }
    const pid_t pid = child.Pid();
    // The callback runs before the deadline is set, so its time does not count against limit_ms,
    // but no output is drained meanwhile.
    if (options.started) {
        options.started(pid);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.limit_ms);
    // poll() skips negative descriptors, so a stream that is not captured starts out as finished.
    pollfd fds[2] = {{out_pipe.read.Get(), POLLIN, 0}, {err_pipe.read.Get(), POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    bool killed = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child.Signal(SIGKILL);
            killed = true;
            break;
        }
        // After a failure such as EINTR revents means nothing; the next round computes the time
        // left anew.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hang-up arrives as POLLHUP, and read() then
            // gives the remaining bytes first and 0 after them.
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    fds[i].fd = -1;
                }
            }
        }
    }
    const int status = child.Wait(std::chrono::milliseconds(-1)).value_or(0);
    // A run that was killed or ended by a signal keeps exit_code -1.
    if (!killed && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    // unshare says why it could not make the namespace, and never runs the tool.
    if (options.user_namespace && run.exit_code == 1 && run.err.rfind("unshare: ", 0) == 0) {
        run.not_run = "no user namespace can be made here: " + run.err;
    }
    // The dynamic loader exits with 127 when a library cannot be loaded, but so can other
    // failures, hence the check of its message too.
    if (options.uid && run.exit_code == 127 &&
        run.err.find("error while loading shared libraries") != std::string::npos) {
        run.not_run =
            "the tool's libraries cannot be loaded as uid " + std::to_string(*options.uid) + ": " + run.err;
    }
    return run;
}

}  // namespace vexo::tool::test
