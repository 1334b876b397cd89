/*
 * Counts a process's open descriptors by listing its fd directory in /proc, taking off the one the
 * listing itself opens when the process looks at itself.
 */
#include "fd_count.h"

#include <dirent.h>

#include <string>

namespace vexo::test {
namespace {

int CountEntries(const std::string &directory)
{
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Skips "." and ".."; the descriptors are named by number.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    (void)closedir(dir);
    return count;
}

}  // namespace

int OpenDescriptorCount()
{
    const int count = CountEntries("/proc/self/fd");
    return count < 0 ? -1 : count - 1;  // the directory stream's own descriptor
}

int OpenDescriptorCount(pid_t pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}

}  // namespace vexo::test
