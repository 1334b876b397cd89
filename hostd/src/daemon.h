#pragma once

#include "options.h"

namespace pexa::hostd {

// Runs the service until SIGTERM or SIGINT; returns the process exit code
// (0 after a graceful stop, 1 when start-up failed).
int RunDaemon(const CommandLine &command_line);

}  // namespace pexa::hostd
