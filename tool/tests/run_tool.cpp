#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "vexo/unique_fd.h"

extern char **environ;

namespace vexotool::test {
namespace {

struct Pipe {
    vexo::UniqueFd read;
    vexo::UniqueFd write;
    bool Open()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.Reset(fds[0]);
        write.Reset(fds[1]);
        return true;
    }
};

// In the forked child of a threaded test process only async-signal-safe
// calls are allowed; the raw system calls change the ids of this one thread,
// which is all the child has.
[[noreturn]] void BecomeTool(char **argv, int in, int out, int err, const RunOptions &options, int reportFd,
                             pid_t parent)
{
    int step = 0;
    if (in >= 0 ? dup2(in, 0) < 0 : close(0) != 0) {
        step = 1;
    } else if (out >= 0 ? dup2(out, 1) < 0 : close(1) != 0) {
        step = 1;
    } else if (err >= 0 ? dup2(err, 2) < 0 : close(2) != 0) {
        step = 1;
    } else if (options.uid && (syscall(SYS_setgroups, 0, nullptr) != 0 ||
                               syscall(SYS_setresgid, *options.uid, *options.uid, *options.uid) != 0 ||
                               syscall(SYS_setresuid, *options.uid, *options.uid, *options.uid) != 0)) {
        step = 2;
    } else if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        // The tool dies with the test however the test ends. Set after the
        // change of ids, which clears it; the death signal follows the
        // forking thread, and tests run the tool from their main thread. A
        // parent gone before prctl is caught by getppid.
        step = 4;
    } else {
        execve(argv[0], argv, environ);
        step = 3;
    }
    const int report[2] = {step, errno};
    (void)!write(reportFd, report, sizeof report);
    _exit(127);
}

}  // namespace

ToolRun RunTool(const std::vector<std::string> &args, int limitMs)
{
    RunOptions options;
    options.limitMs = limitMs;
    return RunTool(args, options);
}

ToolRun RunTool(const std::vector<std::string> &args, const RunOptions &options)
{
    ToolRun run;
    Pipe outPipe;
    Pipe errPipe;
    Pipe report;
    if ((options.out == Stdout::Captured || options.out == Stdout::BrokenPipe) && !outPipe.Open()) {
        run.err = "pipe failed";
        return run;
    }
    if ((!options.stderrClosed && !errPipe.Open()) || !report.Open()) {
        run.err = "pipe failed";
        return run;
    }
    if (options.out == Stdout::BrokenPipe) {
        outPipe.read.Reset();
    }
    vexo::UniqueFd in(options.stdinClosed ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC));
    vexo::UniqueFd full(options.out == Stdout::Full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
    if ((!options.stdinClosed && !in) || (options.out == Stdout::Full && !full)) {
        run.err = "cannot open /dev/null or /dev/full";
        return run;
    }
    const int out = options.out == Stdout::Full ? full.Get() : outPipe.write.Get();

    std::vector<std::string> argvText{VEXOPEXA_TOOL_BINARY};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : argvText) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeTool(argv.data(), in.Get(), out, errPipe.write.Get(), options, report.write.Get(), parent);
    }
    outPipe.write.Reset();
    errPipe.write.Reset();
    report.write.Reset();
    if (pid < 0) {
        run.err = std::string("fork failed: ") + std::strerror(errno);
        return run;
    }
    if (options.started) {
        options.started(pid);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.limitMs);
    pollfd fds[2] = {{outPipe.read.Get(), POLLIN, 0}, {errPipe.read.Get(), POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    bool killed = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int failed[2] = {0, 0};
    if (read(report.read.Get(), failed, sizeof failed) == static_cast<ssize_t>(sizeof failed)) {
        static const char *const steps[] = {"", "setting up descriptors", "switching to the user", "exec",
                                            "tying the tool to the test"};
        const std::string why = std::string(steps[failed[0] >= 0 && failed[0] <= 4 ? failed[0] : 0]) +
                                " failed: " + std::strerror(failed[1]);
        // Another user may lack the rights on the build tree: that is the
        // machine's limit, not the tool's fault.
        if (options.uid && (failed[0] == 2 || failed[0] == 3)) {
            run.notRun = "cannot run the tool as uid " + std::to_string(*options.uid) + ": " + why;
        } else {
            run.err = why;
        }
        return run;
    }
    if (!killed && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    if (options.uid && run.exitCode == 127 &&
        run.err.find("error while loading shared libraries") != std::string::npos) {
        run.notRun =
            "the tool's libraries cannot be loaded as uid " + std::to_string(*options.uid) + ": " + run.err;
    }
    return run;
}

}  // namespace vexotool::test
