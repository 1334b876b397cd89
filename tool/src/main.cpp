// vexopexa: shows what the guest bridge library tells about the host and this
// guest.
//
// Exit status: 0 every requested fact was shown, 1 at least one was
// unavailable (the others are still shown) or the output could not be
// written, 2 the command line was wrong.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "facts.h"
#include "render.h"

#ifndef VEXOPEXA_TOOL_VERSION
#error "VEXOPEXA_TOOL_VERSION must be defined by the build"
#endif

namespace {

constexpr int kExitAllShown = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;

// A closed descriptor 0, 1 or 2 would be handed to the next open: the
// library's socket or the log connection would become "stdout" and the
// output would be written into it. Each closed one gets /dev/null, opened for
// the direction its stream never uses (gnulib's stdopen does the same), so
// writing to a stdout that was closed still fails, with EBADF.
bool OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is fd itself: those below it are open.
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened != fd) {
            if (opened >= 0) {
                close(opened);
            }
            return false;
        }
    }
    return true;
}

bool WriteOut(const std::string &out)
{
    const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() &&
                         std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
        std::fprintf(stderr, "vexopexa: cannot write the output: %s\n", std::strerror(errno));
    }
    return written;
}

int Run(int argc, char **argv)
{
    CLI::App app{
        "Shows the facts the guest bridge library knows about the host and this guest.\n"
        "Without a command every fact is listed.",
        "vexopexa"};
    app.set_version_flag("--version", "vexopexa " VEXOPEXA_TOOL_VERSION, "Print the version and exit");
    bool json = false;
    bool verbose = false;
    bool raw = false;
    CLI::Option *jsonFlag =
        app.add_flag("--json", json, "Print one JSON object: per fact its source and its value or its error");
    app.add_flag("-v,--verbose", verbose, "Also show the library's log lines on stderr");
    app.add_flag(
           "--raw", raw,
           "With a command: print a serial's bytes as they are, not with control characters and invalid "
           "UTF-8 escaped")
        ->excludes(jsonFlag);
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer(
        "Exit status: 0 every fact shown, 1 some fact unavailable (the others are still shown) or\n"
        "the output not written, 2 usage error.");

    std::vector<std::pair<CLI::App *, const vexotool::FactInfo *>> commands;
    for (const vexotool::FactInfo &info : vexotool::AllFacts()) {
        commands.emplace_back(app.add_subcommand(info.command, info.help), &info);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // Help and version are successful requests; anything else is a usage error.
        if (app.exit(error) != 0) {
            return kExitUsage;
        }
        std::cout.flush();
        if (!std::cout) {
            std::fprintf(stderr, "vexopexa: cannot write the output: %s\n", std::strerror(errno));
            return kExitSomeFailed;
        }
        return kExitAllShown;
    }

    std::vector<const vexotool::FactInfo *> wanted;
    for (const auto &[command, info] : commands) {
        if (command->parsed()) {
            wanted.push_back(info);
        }
    }
    const bool single = !wanted.empty();
    if (raw && !single) {
        // Raw bytes in the listing could forge its other lines.
        std::fprintf(stderr,
                     "vexopexa: --raw needs a command that shows one fact\n"
                     "Run with --help for more information.\n");
        return kExitUsage;
    }
    // The library writes to the process's log connection and never opens it;
    // with --verbose its lines are copied to stderr as well.
    openlog("vexopexa", verbose ? LOG_PERROR : 0, LOG_USER);
    if (!single) {
        for (const vexotool::FactInfo &info : vexotool::AllFacts()) {
            wanted.push_back(&info);
        }
    }

    const vexotool::AskOptions options{verbose};
    std::vector<vexotool::FactResult> results;
    bool allShown = true;
    for (const vexotool::FactInfo *info : wanted) {
        results.push_back(vexotool::Ask(*info, options));
        allShown = allShown && results.back().ok;
    }

    std::string out;
    if (json) {
        out = vexotool::JsonReport(results);
    } else if (single) {
        const vexotool::FactResult &result = results.front();
        if (result.ok) {
            out = (raw ? vexotool::RawValueText(result) : vexotool::ValueText(result)) + "\n";
        } else {
            std::fprintf(stderr, "vexopexa: %s %s\n", result.info->label,
                         vexotool::ValueText(result).c_str());
        }
    } else {
        out = vexotool::Listing(results);
    }
    const bool written = WriteOut(out);
    closelog();
    return written && allShown ? kExitAllShown : kExitSomeFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!OpenStandardDescriptors()) {
        std::fprintf(stderr, "vexopexa: cannot open /dev/null for a closed standard descriptor: %s\n",
                     std::strerror(errno));
        return kExitSomeFailed;
    }
    // A reader that went away is reported as a write error, not a silent death.
    signal(SIGPIPE, SIG_IGN);
    try {
        return Run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vexopexa: %s\n", error.what());
        return kExitSomeFailed;
    }
}
