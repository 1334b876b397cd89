#pragma once

namespace vexotest {

// Open descriptors of this process (the entries of /proc/self/fd).
int OpenDescriptorCount();

}  // namespace vexotest
