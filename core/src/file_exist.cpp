#include "vexocore/vexocore.h"

#include <unistd.h>

extern "C" int KESTLFileExist(const char *szPath)
{
    if (szPath == nullptr) {
        return 0;
    }
    return access(szPath, F_OK) == 0 ? 1 : 0;
}
