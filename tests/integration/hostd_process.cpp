#include "hostd_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "fd_count.h"

#ifndef VEXO_HOSTD_BINARY
#error "VEXO_HOSTD_BINARY must name the daemon executable"
#endif

extern char **environ;

namespace vexotest {
namespace {

constexpr int kReportFd = 3;
constexpr int kStartLimitMs = 10000;

}  // namespace

const char *HostdBinary()
{
    return VEXO_HOSTD_BINARY;
}

HostdProcess::HostdProcess(std::vector<std::string> arguments)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    reports_ = pipeFds[0];
    // Above the report descriptor, so that dup2 onto it always makes a new
    // descriptor, one that survives exec.
    const int reportSource = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, kReportFd + 1);
    close(pipeFds[1]);
    if (reportSource < 0) {
        return;
    }
    arguments.insert(arguments.begin(), HostdBinary());
    arguments.push_back("--ready-fd");
    arguments.push_back(std::to_string(kReportFd));
    std::vector<char *> argv;
    for (auto &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The daemon must not take itself for socket-activated or supervised
    // because the test runs under a service manager.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (!variable.starts_with("LISTEN_") && !variable.starts_with("NOTIFY_SOCKET=")) {
            environment.emplace_back(variable);
        }
    }
    std::vector<char *> envp;
    for (auto &variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec. The daemon dies with the
        // test, however the test ends; killed, it leaves its socket behind in
        // the test's mount namespace, which goes with the test. The death
        // signal is bound to the forking thread: tests start daemons on their
        // main thread. A parent gone before prctl is caught by getppid.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        dup2(reportSource, kReportFd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(reportSource);
    if (pid_ < 0) {
        return;
    }
    ready_ = NextReport(kStartLimitMs) == "READY";
}

HostdProcess::~HostdProcess()
{
    if (pid_ > 0) {
        Stop(SIGTERM);
    }
    if (reports_ >= 0) {
        close(reports_);
    }
}

std::string HostdProcess::NextReport(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd readable{reports_, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char buffer[256];
        ssize_t n = read(reports_, buffer, sizeof buffer);
        if (n <= 0) {
            return {};
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool HostdProcess::Reload()
{
    if (pid_ <= 0 || kill(pid_, SIGHUP) != 0) {
        return false;
    }
    return NextReport(kStartLimitMs) == "RELOADED";
}

int HostdProcess::Stop(int signal)
{
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, signal);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(2000);
    }
    pid_ = -1;
    return status;
}

int HostdProcess::OpenDescriptors() const
{
    return OpenDescriptorCount(pid_);
}

long HostdProcess::ResidentKiB() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace vexotest
