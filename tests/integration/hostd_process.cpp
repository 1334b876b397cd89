/*
 * Runs the daemon as a child and follows it through a pipe on which it reports single lines. The
 * constructor waits for READY and Reload for the line after SIGHUP, both through NextReport, so
 * reports are consumed in order. A positive pid_ means started and not yet stopped, and every
 * signal depends on it.
 */
#include "hostd_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include "fd_count.h"
#include "vexo/unique_fd.h"

#ifndef VEXO_HOSTD_BINARY
#error "VEXO_HOSTD_BINARY must name the daemon executable"
#endif

namespace vexo::test {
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
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return;
    }
    reports_ = pipe_fds[0];
    // Open until the constructor returns. After that this process holds no write end, so a daemon
    // that dies ends a later read at once.
    const vexo::UniqueFd report_write(pipe_fds[1]);
    SpawnOptions options;
    options.argv = std::move(arguments);
    options.argv.insert(options.argv.begin(), HostdBinary());
    options.argv.push_back("--ready-fd");
    options.argv.push_back(std::to_string(kReportFd));
    options.notices = report_write.Get();
    // The daemon dies with the test, however the test ends; killed, it leaves
    // its socket behind in the test's mount namespace, which goes with the
    // test.
    child_ = ChildProcess(options);
    if (!child_.Started()) {
        return;
    }
    pid_ = child_.Pid();
    ready_ = NextReport(kStartLimitMs) == "READY";
}

HostdProcess::~HostdProcess()
{
    if (pid_ > 0) {
        Stop(SIGTERM);
    }
    if (reports_ >= 0) {
        (void)close(reports_);
    }
}

std::string HostdProcess::NextReport(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // One read may bring several lines: if READY and RELOADED arrive together, the second
        // stays in pending_ for the next call.
        std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd readable{reports_, POLLIN, 0};
        // Rounded down, under a millisecond left counts as none; a negative timeout would make
        // poll wait forever.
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
    // kill with -1 would signal every process the caller may signal.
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
    // Cleared first, so a second Stop, such as the destructor's, returns -1 and signals nobody.
    pid_ = -1;
    return child_.Stop(signal, std::chrono::seconds(15));
}

int HostdProcess::OpenDescriptors() const
{
    return OpenDescriptorCount(pid_);
}

long HostdProcess::ResidentKiB() const
{
    // Qualified because the member of the same name hides the function.
    return vexo::test::ResidentKiB(pid_);
}

}  // namespace vexo::test
