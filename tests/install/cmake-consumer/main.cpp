/*
 * Links the library and expects a null request to return -1.
 */
#include <vexopexa/vexopexa.h>

#include <cstdio>

int main()
{
    char reply[16] = "";
    if (SendDataToHost(nullptr, reply, sizeof reply) != -1) {
        return 2;
    }
    std::puts("cmake consumer ok");
    return 0;
}
