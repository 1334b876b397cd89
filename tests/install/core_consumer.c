/* A guest program that reaches the core library through the guest bridge
 * library only: a refused host name sets the core's error record. */
#include <stdio.h>
#include <vexopexa/vexopexa.h>

int main(void)
{
    if (VEXOPEXASetHostname(NULL) != -1) {
        return 1;
    }
    puts("core consumer ok");
    return 0;
}
