/*
 * Counts the open descriptors by listing /proc/self/fd without its dot entries, and gives -1 if
 * that directory can't be opened.
 */
#include "fd_count.h"

#include <dirent.h>

namespace vexotest {

int OpenDescriptorCount()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

}  // namespace vexotest
