/*
 * Counts the system calls that running processes make per call of a load, by attaching strace to
 * them. The load starts only after strace has reported as many threads as were counted beforehand,
 * and the summary file is read only after strace has been interrupted and has ended. Both waits
 * are needed for full counts. The failures it checks for come back as text in the error field,
 * with ok left false.
 */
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

}  // namespace

SyscallCount CountSyscalls(const std::vector<pid_t> &pids, const std::function<long()> &load,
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
    // The pointers refer into args, which must not change until execvp has used them.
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
        // After a failed fork tracer is -1, and kill with -1 would signal every process it may
        // reach.
        if (tracer > 0) {
            (void)kill(tracer, SIGKILL);
            (void)waitpid(tracer, nullptr, 0);
        }
        count.error = "strace did not attach";
        return count;
    }
    const long calls = load();
    (void)kill(tracer, SIGINT);
    // Waiting until strace has ended makes sure the summary is complete. The pipe stays open until
    // then so that its last messages have a reader.
    int status = 0;
    (void)waitpid(tracer, &status, 0);
    (void)close(messages[0]);
    if (calls <= 0) {
        count.error = "the load made no calls";
        return count;
    }
    // "% time  seconds  usecs/call  calls  errors  syscall", then a total.
    std::ifstream summary(file);
    for (std::string line; std::getline(summary, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        // Skips the heading and the dashed lines. The errors column is blank for a system call
        // without errors, so the name is taken from the end of the row and the count from index 3.
        // A count of 2000 over 1000 calls of the load gives 2.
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
    std::sort(count.by_name.begin(), count.by_name.end(),
              [](const auto &a, const auto &b) { return a.second > b.second; });
    if (!count.ok) {
        count.error = "no strace summary in " + file;
    }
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
