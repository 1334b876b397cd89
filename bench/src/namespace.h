#pragma once

#include <string>

namespace vexobench {

// Moves the process into a mount namespace of its own, where a tmpfs holds
// all it writes, /tmp and /usr carry overlays whose changes stay in that
// tmpfs (no /tmp/pexa_debug), and /usr/vexo/{pexa,etc/vexopexa} is a tmpfs.
// Nothing done there reaches the machine's file system, and it all vanishes
// with the last process inside.
// Must run while the process has a single thread. Returns a private
// scratch directory; throws on failure.
std::string EnterPrivateNamespace();

}  // namespace vexobench
