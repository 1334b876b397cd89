#include "vexopexa/vexopexa.h"

// Guests of this platform always run privileged and never as such a
// container; neither answer depends on the environment.
extern "C" int VEXOPEXAIsPrivilegedMode(void)
{
    return 1;
}

extern "C" int VEXOIsDockerQOR(void)
{
    return 0;
}
