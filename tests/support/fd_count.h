#pragma once

#include <sys/types.h>

namespace vexotest {

// Open descriptors of this process (the entries of /proc/self/fd).
int OpenDescriptorCount();
// Open descriptors of another process; -1 when it cannot be seen.
int OpenDescriptorCount(pid_t pid);

}  // namespace vexotest
