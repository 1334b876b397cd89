// Run as process 1 of a fresh PID namespace: waits a little, then asks ps
// for process 1's elapsed seconds, the library for the uptime, and ps again,
// so a slow start of ps cannot widen the gap.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "vexopexa/vexopexa.h"

namespace {

long ElapsedSecondsOfProcessOne()
{
    long etimes = -1;
    if (FILE *ps = popen("ps -o etimes= -p 1", "r")) {
        if (std::fscanf(ps, "%ld", &etimes) != 1) {
            etimes = -1;
        }
        pclose(ps);
    }
    return etimes;
}

}  // namespace

int main()
{
    sleep(2);
    const long before = ElapsedSecondsOfProcessOne();
    int32_t uptime = -1;
    const int result = VEXOPEXAGetUptime(&uptime);
    const long after = ElapsedSecondsOfProcessOne();
    std::printf("pid=%d result=%d uptime=%ld before=%ld after=%ld\n", static_cast<int>(getpid()), result,
                static_cast<long>(uptime), before, after);
    return 0;
}
