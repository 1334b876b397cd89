// Runs the tool binary as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace vexotool::test {

struct ToolRun {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs the tool with args (argv[0] excluded), stdin from /dev/null. A run
// that does not end within the limit is killed and reported with exitCode -1.
ToolRun RunTool(const std::vector<std::string> &args, int limitMs = 60000);

}  // namespace vexotool::test
