#include "syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexo::bench {
namespace {

std::size_t CountThreads(const std::vector<pid_t> &pids)
{
    std::size_t threads = 0;
    for (const pid_t pid : pids) {
        DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
        if (dir == nullptr) {
            continue;
        }
        while (const dirent *entry = readdir(dir)) {
            threads += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return threads;
}

// Reads strace's messages until it says it has attached to `threads`
// threads, or 10 s have passed.
bool WaitForAttach(int messages, std::size_t threads)
{
    std::string said;
    std::size_t attached = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (attached < threads) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd wait{messages, POLLIN, 0};
        if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(messages, buffer, sizeof buffer);
        // End of file means strace has gone, for instance because it could not be executed, so
        // this doesn't wait out the 10 s.
        if (got <= 0) {
            return false;
        }
        said.append(buffer, static_cast<std::size_t>(got));
        // "Process N attached", or "Process N attached with M threads".
        attached = 0;
        // All the text is parsed anew each time, since a read can end inside a line: Process 12
        // attached counts 1 until the rest, with 4 threads, arrives and makes it 4.
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("attached") == std::string::npos) {
                continue;
            }
            unsigned long with = 1;
            const std::size_t at = line.find("attached with ");
            if (at != std::string::npos) {
                with = std::strtoul(line.c_str() + at + 14, nullptr, 10);
            }
            attached += with;
        }
    }
    return true;
}

// The calls perf counts one by one (every server's own, and the extra ones
// a daemon may make while it waits); the rest are in the total. Each name
// costs perf a tracepoint to set up per thread.
const char *const kCountedCalls[] = {
    "accept4",   "recvfrom", "recvmsg", "sendto", "sendmsg",    "close",  "epoll_wait", "epoll_pwait",
    "epoll_ctl", "ppoll",    "futex",   "tgkill", "getsockopt", "writev", "read",       "write",
};

// Sends `command` to perf's control descriptor and waits for its "ack".
bool PerfControl(int control, int ack, const char *command)
{
    const std::string line = std::string(command) + "\n";
    if (write(control, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return false;
    }
    pollfd wait{ack, POLLIN, 0};
    char reply[16];
    return poll(&wait, 1, 10000) == 1 && read(ack, reply, sizeof reply) > 0;
}

// perf stat's CSV lines "count,unit,event,..." into calls per load call.
SyscallCount ReadPerfSummary(const std::string &file, long calls)
{
    SyscallCount count;
    std::ifstream summary(file);
    double named = 0;
    for (std::string line; std::getline(summary, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            fields.push_back(cell);
        }
        if (fields.size() < 3 || fields[0].empty() ||
            fields[0].find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const double per_call = std::stod(fields[0]) / static_cast<double>(calls);
        const std::string &event = fields[2];
        if (event == "raw_syscalls:sys_enter") {
            count.per_call = per_call;
            count.ok = true;
        } else if (event.rfind("syscalls:sys_enter_", 0) == 0 && per_call > 0) {
            count.by_name.emplace_back(event.substr(19), per_call);
            named += per_call;
        }
    }
    if (count.ok && count.per_call - named >= 0.005) {
        count.by_name.emplace_back("others", count.per_call - named);
    }
    return count;
}

// `perf stat` over the threads of `pids` while `load` runs, counted from
// the moment perf says its counters are on until the load returns.
SyscallCount CountWithPerf(const std::vector<pid_t> &pids, const std::function<long()> &load,
                           const std::string &file)
{
    SyscallCount count;
    int control[2];
    int ack[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
        count.error = "pipe2 failed";
        return count;
    }
    std::string events = "raw_syscalls:sys_enter";
    for (const char *name : kCountedCalls) {
        events += std::string(",syscalls:sys_enter_") + name;
    }
    std::string targets;
    for (const pid_t pid : pids) {
        targets += (targets.empty() ? "" : ",") + std::to_string(pid);
    }
    const pid_t perf = fork();
    if (perf == 0) {
        // The child's copies of the pipe ends it uses, without close-on-exec.
        const int control_fd = dup(control[0]);
        const int ack_fd = dup(ack[1]);
        const std::string how = "fd:" + std::to_string(control_fd) + "," + std::to_string(ack_fd);
        const int null = open("/dev/null", O_WRONLY);
        (void)dup2(null, STDERR_FILENO);
        execlp("perf", "perf", "stat", "-x,", "-o", file.c_str(), "-D", "-1", "--control", how.c_str(), "-e",
               events.c_str(), "-p", targets.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    (void)close(control[0]);
    (void)close(ack[1]);
    const bool counting = perf > 0 && PerfControl(control[1], ack[0], "enable");
    const long calls = counting ? load() : 0;
    if (counting) {
        (void)PerfControl(control[1], ack[0], "disable");
    }
    if (perf > 0) {
        (void)kill(perf, SIGINT);
        (void)waitpid(perf, nullptr, 0);
    }
    (void)close(control[1]);
    (void)close(ack[0]);
    if (!counting) {
        count.error = "perf stat did not start counting";
        return count;
    }
    if (calls <= 0) {
        count.error = "the load made no calls";
        return count;
    }
    count = ReadPerfSummary(file, calls);
    if (!count.ok || count.per_call <= 0) {
        count.ok = false;
        count.error = "perf stat counted nothing in " + file;
    }
    return count;
}

void SortByFrequency(SyscallCount &count)
{
    std::sort(count.by_name.begin(), count.by_name.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
}

}  // namespace

SyscallCount CountSyscalls(const std::vector<pid_t> &pids, const std::function<long()> &load,
                           const std::string &file)
{
    SyscallCount count = CountWithPerf(pids, load, file);
    if (count.ok) {
        count.method = "perf stat";
        SortByFrequency(count);
        return count;
    }
    const std::string perf_error = count.error;
    count = CountWithStrace(pids, load, file);
    count.method = "strace -c -f";
    if (!count.ok) {
        count.error = perf_error + "; " + count.error;
    }
    return count;
}

namespace {

// Reads strace -c's table: "% time  seconds  usecs/call  calls  errors
// syscall" per system call, then a total, each divided by the load's calls.
void ReadStraceSummary(const std::string &file, long calls, SyscallCount &count)
{
    std::ifstream summary(file);
    for (std::string line; std::getline(summary, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        if (fields.size() < 5 || fields[0].find_first_not_of("0123456789.") != std::string::npos) {
            continue;
        }
        const double per_call = std::stod(fields[3]) / static_cast<double>(calls);
        if (fields.back() == "total") {
            count.per_call = per_call;
            count.ok = true;
        } else {
            count.by_name.emplace_back(fields.back(), per_call);
        }
    }
    SortByFrequency(count);
    if (!count.ok) {
        count.error = "no strace summary in " + file;
    }
}

}  // namespace

SyscallCount CountWithStrace(const std::vector<pid_t> &pids, const std::function<long()> &load,
                             const std::string &file)
{
    SyscallCount count;
    int messages[2];
    if (pipe2(messages, O_CLOEXEC) != 0) {
        count.error = "pipe2 failed";
        return count;
    }
    std::vector<std::string> args = {"strace", "-c", "-f", "-o", file};
    for (const pid_t pid : pids) {
        args.push_back("-p");
        args.push_back(std::to_string(pid));
    }
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::size_t threads = CountThreads(pids);
    const pid_t tracer = fork();
    if (tracer == 0) {
        (void)dup2(messages[1], STDERR_FILENO);
        execvp("strace", argv.data());
        _exit(127);
    }
    (void)close(messages[1]);
    if (tracer < 0 || !WaitForAttach(messages[0], threads)) {
        (void)close(messages[0]);
        if (tracer > 0) {
            (void)kill(tracer, SIGKILL);
            (void)waitpid(tracer, nullptr, 0);
        }
        count.error = "strace did not attach";
        return count;
    }
    const long calls = load();
    (void)kill(tracer, SIGINT);
    int status = 0;
    (void)waitpid(tracer, &status, 0);
    (void)close(messages[0]);
    if (calls <= 0) {
        count.error = "the load made no calls";
        return count;
    }
    ReadStraceSummary(file, calls, count);
    return count;
}

// Relies on by_name being in descending order. Gives text such as read 2.00, write 1.00. With
// fewer names than asked for it lists them all, and an item is cut at 95 characters.
std::string TopSyscalls(const SyscallCount &count, std::size_t names)
{
    std::string text;
    for (std::size_t i = 0; i < std::min(names, count.by_name.size()); ++i) {
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %.2f", i > 0 ? ", " : "", count.by_name[i].first.c_str(),
                      count.by_name[i].second);
        text += item;
    }
    return text;
}

}  // namespace vexo::bench
