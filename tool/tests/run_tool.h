// Runs the tool binary as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexo::tool::test {

struct ToolRun {
    int exit_code = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
    // Set when the child could not become the requested user; the tool did
    // not run.
    std::string not_run;
};

// Where the child's stdout goes.
enum class Stdout {
    kCaptured,    // a pipe read into ToolRun::out
    kClosed,      // descriptor 1 closed
    kFull,        // /dev/full: every write fails with ENOSPC
    kBrokenPipe,  // a pipe whose reading end is already closed
};

struct RunOptions {
    int limit_ms = 60000;
    bool stdin_closed = false;  // otherwise /dev/null
    Stdout out = Stdout::kCaptured;
    bool stderr_closed = false;  // otherwise captured into ToolRun::err
    // Run as this user (and group, without supplementary groups).
    std::optional<uid_t> uid;
    // In a user namespace of its own in which it is root: uid 0 there is the
    // uid above (or the test's) on the host.
    bool user_namespace = false;
    // Called with the child's pid once it runs, e.g. to signal it later.
    std::function<void(pid_t)> started;
};

// Runs the tool with args (argv[0] excluded), stdin from /dev/null. A run
// that does not end within the limit is killed and reported with exit_code -1.
ToolRun RunTool(const std::vector<std::string> &args, int limit_ms = 60000);
ToolRun RunTool(const std::vector<std::string> &args, const RunOptions &options);

}  // namespace vexo::tool::test
