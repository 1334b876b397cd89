#include "argument_check.h"
#include "vexopexa/vexopexa.h"

// The guest's host name is the host's to set; a name is accepted and left
// unread.
extern "C" int VEXOPEXASetHostname(const char *szHostname)
{
    VEXO_REQUIRE_ARGUMENT(szHostname != nullptr, "((void *)0) != szHostname");
    return 0;
}
