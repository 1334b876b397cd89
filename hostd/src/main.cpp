#include <sysexits.h>

#include <iostream>

#include "admin.h"
#include "daemon.h"
#include "options.h"
#include "status.h"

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

// The same load as at start, so a unit can refuse a file before it is used.
int CheckConfig(const vexo::hostd::LoadRequest &load)
{
    try {
        (void)vexo::hostd::LoadConfig(load);
    } catch (const vexo::hostd::ConfigError &error) {
        std::cerr << error.what() << '\n';
        return EX_CONFIG;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Again, for C libraries that do not run the preinit array.
    vexo::hostd::BlockServiceSignals();
    vexo::hostd::OpenStandardDescriptors();
    const vexo::hostd::ParseOutcome outcome = vexo::hostd::ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (outcome.status && outcome.status->reload) {
        return vexo::hostd::RunReload(outcome.status->admin_socket, std::cerr);
    }
    if (outcome.status) {
        return vexo::hostd::RunStatus(*outcome.status, std::cout, std::cerr);
    }
    if (!outcome.command_line) {
        return outcome.exit_code;
    }
    if (outcome.command_line->check_config) {
        return CheckConfig(outcome.command_line->load);
    }
    return vexo::hostd::RunDaemon(*outcome.command_line);
}
