/*
 * Starts a program with fork and execve and keeps hold of the child until it is reaped. The
 * constructor prepares arguments, environment and descriptors before the fork, then blocks on a
 * close-on-exec pipe through which the child reports a failed step. From then on the other methods
 * turn on pid_: positive while the child is unreaped, -1 once Wait has collected it into status_.
 * An unreaped child keeps its process number, so a signal sent while pid_ is positive cannot reach
 * a later process that was given the same number.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>

extern char **environ;

namespace vexo::test {
namespace {

// Every descriptor handed to the child is first copied to this number or
// above, so that dup2 onto 0 to 3 always makes a new descriptor, one that
// survives exec, whatever numbers the caller's descriptors have.
constexpr int kAboveTargets = 10;
constexpr int kNoticeTarget = 3;

// Travels through the pipe as raw bytes, which works because both ends are the same program and
// the struct holds plain integers.
struct Report {
    int step;
    int error;
};

// argv[0] as a path: a name without '/' is looked up in PATH here, before
// the fork, where the search may allocate.
std::string Resolve(const std::string &program)
{
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char *path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // An empty entry means the current directory: with PATH "/opt/bin::/bin" and program "x" the
    // candidates are "/opt/bin/x", "./x" and "/bin/x".
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // Not found: the bare name goes to execve, which does no PATH search, so a missing program
    // normally comes back as a failed kExec step.
    return program;
}

// A copy of fd at kAboveTargets or above (close-on-exec), or the special
// values as they are.
vexo::UniqueFd Lift(int fd)
{
    // F_DUPFD_CLOEXEC picks the lowest free number from 10 up. A negative fd gives an empty
    // holder, as a failed copy does, so the constructor looks at the option as well before it
    // calls an empty holder a failure.
    return vexo::UniqueFd(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, kAboveTargets) : -1);
}

// Runs in the child. source is the lifted copy, special the caller's option, which tells inherit
// and close apart from a real descriptor. The number dup2 makes has no close-on-exec flag, so it
// stays open in the program while the lifted copy goes. A target that was closed already (EBADF)
// counts as closed.
bool Place(int source, int special, int target)
{
    if (special == SpawnOptions::kInherit) {
        return true;
    }
    if (special == SpawnOptions::kClosed) {
        return close(target) == 0 || errno == EBADF;
    }
    return dup2(source, target) == target;
}

const char *StepName(ChildProcess::Step step)
{
    switch (step) {
        case ChildProcess::Step::kDescriptors:
            return "setting up descriptors";
        case ChildProcess::Step::kUser:
            return "switching to the user";
        case ChildProcess::Step::kExec:
            return "exec";
        case ChildProcess::Step::kTie:
            return "tying the child to its parent";
        case ChildProcess::Step::kFork:
            return "fork";
        case ChildProcess::Step::kNone:
            break;
    }
    return "start";
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions &options)
{
    std::vector<std::string> arguments = options.argv;
    if (arguments.empty()) {
        failed_step_ = Step::kExec;
        failed_errno_ = EINVAL;
        return;
    }
    arguments[0] = Resolve(arguments[0]);
    std::vector<char *> argv;
    // The pointers lead into the strings of arguments, which must not be moved or resized from
    // here to the exec.
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        // The filter covers inherited entries alone: a LISTEN_FDS=1 given in options.environment
        // is passed on.
        if (!variable.starts_with("LISTEN_") && !variable.starts_with("NOTIFY_SOCKET=")) {
            environment.emplace_back(variable);
        }
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char *> envp;
    // Taken after the last insertion, because a vector that grows moves its strings and would
    // leave earlier pointers dangling.
    for (std::string &variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    const vexo::UniqueFd in = Lift(options.in);
    const vexo::UniqueFd out = Lift(options.out);
    const vexo::UniqueFd err = Lift(options.err);
    const vexo::UniqueFd notices = Lift(options.notices);
    // The child reports a failed step here; exec closes it, so an empty read
    // means the program runs.
    int report_fds[2];
    if (pipe2(report_fds, O_CLOEXEC) != 0) {
        failed_step_ = Step::kFork;
        failed_errno_ = errno;
        return;
    }
    vexo::UniqueFd report_read(report_fds[0]);
    // If the caller runs with low descriptors closed, the pipe may itself land on 0 to 3, where
    // placing the child's descriptors would overwrite it. Lifted, it survives until the exec.
    vexo::UniqueFd report_write = Lift(report_fds[1]);
    (void)close(report_fds[1]);
    if ((options.in >= 0 && !in) || (options.out >= 0 && !out) || (options.err >= 0 && !err) ||
        (options.notices >= 0 && !notices) || !report_write) {
        failed_step_ = Step::kDescriptors;
        failed_errno_ = errno;
        return;
    }

    const pid_t parent = getpid();
    const pid_t pid = options.fork != nullptr ? options.fork() : fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the caller may have
        // threads. The raw system calls change the ids of this one thread,
        // which is all the child has.
        Step step = Step::kNone;
        // The first failing step ends the chain, with its errno left for the report. Groups are
        // changed before the user, since a process that has given up root may no longer change
        // them. The parent need not call setpgid too: it waits for the exec, by which time the
        // group exists and Signal can address it.
        if (options.own_process_group && setpgid(0, 0) != 0) {
            step = Step::kTie;
        } else if (options.uid && (syscall(SYS_setgroups, 0, nullptr) != 0 ||
                                   syscall(SYS_setresgid, *options.uid, *options.uid, *options.uid) != 0 ||
                                   syscall(SYS_setresuid, *options.uid, *options.uid, *options.uid) != 0)) {
            step = Step::kUser;
        } else if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
                   (getppid() != parent && !(options.fork != nullptr && getppid() == 0))) {
            // After the change of ids, which clears the death signal. It
            // follows the forking thread: callers start children from their
            // main thread. A parent gone before prctl is caught by getppid.
            step = Step::kTie;
        } else if (!Place(in.Get(), options.in, STDIN_FILENO) ||
                   !Place(out.Get(), options.out, STDOUT_FILENO) ||
                   !Place(err.Get(), options.err, STDERR_FILENO) ||
                   (notices && dup2(notices.Get(), kNoticeTarget) != kNoticeTarget)) {
            step = Step::kDescriptors;
        } else {
            execve(argv[0], argv.data(), envp.data());
            step = Step::kExec;
        }
        const Report report{static_cast<int>(step), errno};
        (void)!write(report_write.Get(), &report, sizeof report);
        // _exit, not exit: the exit handlers and the buffered output copied from the parent must
        // not run or be written a second time.
        _exit(127);
    }
    if (pid < 0) {
        failed_step_ = Step::kFork;
        failed_errno_ = errno;
        return;
    }
    pid_ = pid;
    group_ = options.own_process_group;
    // Without pidfd support this stays empty, and Wait falls back to waitpid.
    pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    // The parent's copy of the writing end goes, so that the read ends at
    // the exec.
    report_write.Reset();
    Report report{};
    ssize_t got;
    // Blocks until the exec or the child's exit closes the last writing end, or a report arrives.
    // A report is far smaller than PIPE_BUF, so it is written whole.
    while ((got = read(report_read.Get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof report)) {
        failed_step_ = static_cast<Step>(report.step);
        failed_errno_ = report.error;
        (void)Wait(std::chrono::milliseconds(-1));
        // Wait has stored the status of the failed child; dropping it makes Started() false and
        // leaves the failed step as the result.
        status_.reset();
    }
}

// There is no exec to wait for, hence no report pipe. group_ stays false, so signals go to the
// child alone. With 0 or -1, what fork returns in the child or on failure, the object is empty and
// its destructor kills nothing.
ChildProcess ChildProcess::Adopt(pid_t forked)
{
    ChildProcess child;
    if (forked > 0) {
        child.pid_ = forked;
        child.pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, forked, 0)));
    }
    return child;
}

// The source is left with pid_ -1 and no status, so one object alone owns the child and the
// source's destructor does nothing.
ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      failed_step_(other.failed_step_),
      failed_errno_(other.failed_errno_)
{
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept
{
    if (this != &other) {
        // The child held so far would otherwise lose its owner and run on unreaped.
        Kill();
        pid_ = std::exchange(other.pid_, -1);
        group_ = other.group_;
        pidfd_ = std::move(other.pidfd_);
        status_ = std::exchange(other.status_, std::nullopt);
        failed_step_ = other.failed_step_;
        failed_errno_ = other.failed_errno_;
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    Kill();
}

void ChildProcess::Kill()
{
    if (pid_ > 0) {
        Signal(SIGKILL);
        (void)Wait(std::chrono::milliseconds(-1));
    }
}

std::string ChildProcess::Failure() const
{
    if (failed_step_ == Step::kNone) {
        return {};
    }
    return std::string(StepName(failed_step_)) + " failed: " + std::strerror(failed_errno_);
}

// The check on pid_ comes first because kill gives other numbers a wider meaning: -1 addresses
// every process the caller may signal, and with group_ set it would turn into 1.
bool ChildProcess::Signal(int signal) const
{
    return pid_ > 0 && ::kill(group_ ? -pid_ : pid_, signal) == 0;
}

// Once the child is reaped, later calls return the stored status; for a child that never started
// they return nothing. A negative timeout skips the timed waits and blocks in waitpid.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return status_;
    }
    if (!pidfd_ && timeout.count() >= 0) {
        // No pidfd (a kernel before 5.3): look now and then.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            (void)usleep(2000);
        }
        pid_ = -1;
        status_ = status;
        return status_;
    }
    if (timeout.count() >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ended{pidfd_.Get(), POLLIN, 0};
            // The rest is worked out anew after each interruption: of 100 ms, a signal after 30
            // leaves about 70. It is held at 0 or above, since a negative timeout makes poll wait
            // forever.
            const int ready = poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return std::nullopt;
            }
            break;
        }
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    pidfd_.Reset();
    status_ = done < 0 ? 0 : status;
    return status_;
}

// Returns a raw wait status for ExitCode to decode: a child that had to be killed gives 9, hence
// 137. For one already reaped it returns the stored status without signalling, and -1 if there is
// none.
int ChildProcess::Stop(int signal, std::chrono::milliseconds grace)
{
    if (pid_ <= 0) {
        return status_.value_or(-1);
    }
    Signal(signal);
    if (auto status = Wait(grace)) {
        return *status;
    }
    Signal(SIGKILL);
    return Wait(std::chrono::milliseconds(-1)).value_or(-1);
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // In "VmRSS:    5120 kB" the number starts after six characters; stol skips the blanks and
        // stops at the unit. A process without this line, such as a zombie, ends in -1.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

int ExitCode(int status)
{
    // A status of 768 is exit code 3 (3 * 256). WTERMSIG fits the other case because Wait does not
    // ask for stopped children.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vexo::test
