#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "config_load.h"

namespace vexo::hostd {

struct CommandLine {
    LoadRequest load;
    // Descriptor to report state changes on ("READY", "RELOADED",
    // "RELOAD-FAILED", one per line); -1 for none.
    int ready_fd = -1;
    // --check-config: load the configuration, say what is wrong with it and
    // exit instead of serving.
    bool check_config = false;
};

// `pexa-hostd status`: whom to ask and how to print the answer.
struct StatusRequest {
    std::string admin_socket;
    // The guests' socket a service manager would hold before the daemon
    // runs; only looked at (never connected to) when the daemon is not there.
    std::string guest_socket;
    bool json = false;
    // `pexa-hostd reload`: ask for a reload and wait for its end instead.
    bool reload = false;
};

struct ParseOutcome {
    // Set when the daemon is to run; otherwise exit with `exit_code`
    // (0 after --help or --version, 2 after bad usage).
    std::optional<CommandLine> command_line;
    int exit_code = 0;
    // Set instead for `pexa-hostd status`.
    std::optional<StatusRequest> status;
};

ParseOutcome ParseCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

}  // namespace vexo::hostd
