#include "argument_check.h"
#include "vexopexa/vexopexa.h"

// The guest's host name is the host's to set; a name is accepted and left
// unread.
extern "C" int VEXOPEXASetHostname(const char *sz_hostname)
{
    VEXO_REQUIRE_ARGUMENT(sz_hostname != nullptr, "((void *)0) != szHostname");
    return 0;
}
