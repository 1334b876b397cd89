// vexopexa: shows what the guest bridge library tells about the host and this
// guest.
//
// Exit status: 0 every requested fact was shown, 1 at least one was
// unavailable (the others are still shown), 2 the command line was wrong.
#include <syslog.h>

#include <CLI/CLI.hpp>

#include <cstdio>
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

int Run(int argc, char **argv)
{
    CLI::App app{"Shows the facts the guest bridge library knows about the host and this guest.\n"
                 "Without a command every fact is listed.",
                 "vexopexa"};
    app.set_version_flag("--version", "vexopexa " VEXOPEXA_TOOL_VERSION, "Print the version and exit");
    bool json = false;
    bool verbose = false;
    app.add_flag("--json", json, "Print one JSON object: per fact its source and its value or its error");
    app.add_flag("-v,--verbose", verbose, "Also show the library's log lines on stderr");
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer("Exit status: 0 every fact shown, 1 some fact unavailable (the others are still shown),\n"
               "2 usage error.");

    std::vector<std::pair<CLI::App *, const vexotool::FactInfo *>> commands;
    for (const vexotool::FactInfo &info : vexotool::AllFacts()) {
        commands.emplace_back(app.add_subcommand(info.command, info.help), &info);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // Help and version are successful requests; anything else is a usage error.
        return app.exit(error) == 0 ? kExitAllShown : kExitUsage;
    }

    // The library writes to the process's log connection and never opens it;
    // with --verbose its lines are copied to stderr as well.
    openlog("vexopexa", verbose ? LOG_PERROR : 0, LOG_USER);

    std::vector<const vexotool::FactInfo *> wanted;
    for (const auto &[command, info] : commands) {
        if (command->parsed()) {
            wanted.push_back(info);
        }
    }
    const bool single = !wanted.empty();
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
            out = vexotool::ValueText(result) + "\n";
        } else {
            std::fprintf(stderr, "vexopexa: %s %s\n", result.info->label, vexotool::ValueText(result).c_str());
        }
    } else {
        out = vexotool::Listing(results);
    }
    std::fputs(out.c_str(), stdout);
    const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    closelog();
    if (!written) {
        std::perror("vexopexa: stdout");
        return kExitSomeFailed;
    }
    return allShown ? kExitAllShown : kExitSomeFailed;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vexopexa: %s\n", error.what());
        return kExitSomeFailed;
    }
}
