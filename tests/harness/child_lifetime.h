// Checks that a process a test starts does not outlive the test: the start
// runs in a child process standing in for the test, the child is killed, and
// whatever it had started must end with it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vexo::test {

// The first child of `parent` found whose executable is `binary`.
inline std::optional<pid_t> ChildRunning(pid_t parent, const std::string &binary)
{
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::canonical(binary, error);
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The parent is the second field after the command, which may hold anything.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent) {
            continue;
        }
        std::error_code ignored;
        if (std::filesystem::read_symlink(it->path() / "exe", ignored) == wanted) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// While alive, orphans of this process's descendants become its children, so
// the test can wait for them and see how they ended.
class ChildSubreaper {
public:
    ChildSubreaper() { ok_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~ChildSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    ChildSubreaper(const ChildSubreaper &) = delete;
    ChildSubreaper &operator=(const ChildSubreaper &) = delete;
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Runs `start` in a child process that then waits to be killed, waits until
// that child runs `binary` as a child of its own, stops that process (so it
// cannot end by itself), kills the child with `signal`, and succeeds when the
// started process was killed with SIGKILL within `limit`.
inline ::testing::AssertionResult EndsWithItsStarter(
    const std::function<void()> &start, const std::string &binary, int signal,
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    using Clock = std::chrono::steady_clock;
    ChildSubreaper subreaper;
    if (!subreaper.Ok()) {
        return ::testing::AssertionFailure() << "cannot become a child subreaper";
    }
    const pid_t test = getpid();
    const pid_t starter = fork();
    if (starter < 0) {
        return ::testing::AssertionFailure() << "fork failed";
    }
    if (starter == 0) {
        // The stand-in test: gone when the real one goes, and without a core
        // file when it is made to crash.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test) {
            _exit(1);
        }
        const rlimit no_core{0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        alarm(120);
        start();
        for (;;) {
            pause();
        }
    }

    std::optional<pid_t> started;
    const auto start_deadline = Clock::now() + std::chrono::seconds(60);
    while (!(started = ChildRunning(starter, binary))) {
        int status = 0;
        if (waitpid(starter, &status, WNOHANG) == starter) {
            return ::testing::AssertionFailure() << "the starter ended before it ran " << binary;
        }
        if (Clock::now() > start_deadline) {
            (void)kill(starter, SIGKILL);
            (void)waitpid(starter, nullptr, 0);
            return ::testing::AssertionFailure() << binary << " did not start";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)kill(*started, SIGSTOP);
    (void)kill(starter, signal);
    int starter_status = 0;
    (void)waitpid(starter, &starter_status, 0);

    // Once its parent is gone, the started process is ours to wait for.
    const auto deadline = Clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(*started, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended != *started) {
        (void)kill(*started, SIGKILL);
        (void)waitpid(*started, nullptr, 0);
        return ::testing::AssertionFailure()
               << binary << " (pid " << *started << ") outlived its starter, killed with SIG"
               << sigabbrev_np(signal);
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        return ::testing::AssertionFailure()
               << binary << " ended with status " << status << ", not by SIGKILL";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vexo::test
