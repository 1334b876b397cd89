#pragma once

#include <sys/types.h>

#include <string>

namespace vexo::bench {

// Moves the process into the test sandbox (tests/support/sandbox.h): a mount
// namespace of its own where /dev, /tmp and /usr/vexo are private, /usr and
// /tmp carry overlays whose changes stay in memory (no /tmp/pexa_debug), and
// the guest serial file holds the benchmark's serial. Nothing done there
// reaches the machine's file system, and it all vanishes with the last
// process inside.
// Must run while the process has a single thread. Returns a private
// scratch directory; throws on failure.
std::string EnterPrivateNamespace();

// Puts every child started from now on into a PID namespace of its own,
// whose first process dies with this one and takes all servers (also
// grandchildren such as nginx's workers) with it, however this process ends.
// Returns that first process, or -1 when no namespace could be made.
pid_t StartProcessKeeper();

// fork(2) for a server: the child goes into the keeper's namespace.
pid_t ForkServer();

}  // namespace vexo::bench
