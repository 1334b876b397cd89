#include <iostream>

#include "daemon.h"
#include "options.h"

namespace {

// A service manager may send SIGHUP or SIGTERM the moment it has started
// us. The preinit array runs before the libraries' and our own static
// initialisers, the first code of ours after the loader; main() comes a good
// half millisecond later.
void BlockServiceSignalsEarly(int, char **, char **)
{
    vexo::hostd::BlockServiceSignals();
}
__attribute__((section(".preinit_array"),
               used)) void (*const kBlockEarly)(int, char **, char **) = BlockServiceSignalsEarly;

}  // namespace

int main(int argc, char **argv)
{
    // Again, for C libraries that do not run the preinit array.
    vexo::hostd::BlockServiceSignals();
    vexo::hostd::OpenStandardDescriptors();
    const vexo::hostd::ParseOutcome outcome = vexo::hostd::ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (!outcome.command_line) {
        return outcome.exit_code;
    }
    return vexo::hostd::RunDaemon(*outcome.command_line);
}
