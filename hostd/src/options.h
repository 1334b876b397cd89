#pragma once

#include <iosfwd>
#include <optional>

#include "config.h"

namespace vexo::hostd {

struct CommandLine {
    LoadRequest load;
    // Descriptor to report state changes on ("READY", "RELOADED",
    // "RELOAD-FAILED", one per line); -1 for none.
    int ready_fd = -1;
};

struct ParseOutcome {
    // Set when the daemon is to run; otherwise exit with `exit_code`
    // (0 after --help or --version, 2 after bad usage).
    std::optional<CommandLine> command_line;
    int exit_code = 0;
};

ParseOutcome ParseCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

}  // namespace vexo::hostd
