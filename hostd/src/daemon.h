#pragma once

#include "options.h"

namespace vexo::hostd {

// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread, and so in every
// thread it starts. Called first thing in main(): until the daemon serves, a
// signal waits instead of killing it with the default action. They stay
// blocked; the daemon reads them from a signalfd.
void BlockServiceSignals();
// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no socket of ours becomes "stderr" and receives log lines.
void OpenStandardDescriptors() noexcept;

// Runs the service until SIGTERM or SIGINT; returns the process exit code
// (0 after a graceful stop, 1 when start-up failed). Handles the signals
// BlockServiceSignals() held back, including those that came before, once
// it serves.
int RunDaemon(const CommandLine &command_line);

}  // namespace vexo::hostd
