// Runs a command inside the test sandbox: the fixed paths ("/usr/vexo",
// "/tmp", "/dev") are its own, as for the C++ suites. Exits 77 (reported as
// skipped) with the reason when the sandbox cannot be made.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sandbox.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const vexo::test::SandboxState &sandbox = vexo::test::EnterSandbox();
    if (!sandbox.ready) {
        (void)std::printf("SKIPPED: sandbox unavailable: %s\n", sandbox.reason.c_str());
        return 77;
    }
    execvp(argv[1], argv + 1);
    (void)std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 127;
}
