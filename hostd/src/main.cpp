#include <iostream>

#include "daemon.h"
#include "options.h"

int main(int argc, char **argv)
{
    const pexa::hostd::ParseOutcome outcome = pexa::hostd::ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (!outcome.command_line) {
        return outcome.exit_code;
    }
    return pexa::hostd::RunDaemon(*outcome.command_line);
}
