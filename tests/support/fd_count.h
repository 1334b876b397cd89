#pragma once

#include <sys/types.h>

namespace vexo::test {

// Open descriptors of this process (the entries of /proc/self/fd).
int OpenDescriptorCount();
// Open descriptors of another process; -1 when it cannot be seen.
int OpenDescriptorCount(pid_t pid);

}  // namespace vexo::test

// Kept until hostd/tests and bench/ name vexo::test themselves.
namespace vexotest = vexo::test;
