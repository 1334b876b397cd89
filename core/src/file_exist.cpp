/*
 * Asks the system whether a path resolves, following symbolic links, so a dangling link counts as
 * absent.
 */
#include "vexocore/vexocore.h"

#include <unistd.h>

extern "C" int KESTLFileExist(const char *sz_path)
{
    if (sz_path == nullptr) {
        return 0;
    }
    return access(sz_path, F_OK) == 0 ? 1 : 0;
}
