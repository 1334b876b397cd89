#include "vexopexa/vexopexa.h"

// Guests of this platform always run privileged, and never in the kind of
// container VEXOIsDockerQOR asks about; neither answer looks at the
// environment.
extern "C" int VEXOPEXAIsPrivilegedMode(void)
{
    return 1;
}

extern "C" int VEXOIsDockerQOR(void)
{
    return 0;
}
