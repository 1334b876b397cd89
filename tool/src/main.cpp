// vexopexa: shows what the guest bridge library tells about the host and this
// guest.
//
// Exit status: 0 every requested fact was shown (doctor: every check
// passed), 1 at least one was unavailable (the others are still shown), a
// check failed or the output could not be written, 2 the command line was
// wrong.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor.h"
#include "facts.h"
#include "render.h"
#include "watch.h"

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
                (void)close(opened);
            }
            return false;
        }
    }
    return true;
}

// Writes out after whatever std::cout holds.
bool WriteOut(const std::string &out)
{
    std::cout.flush();
    const bool written = std::cout.good() && std::fwrite(out.data(), 1, out.size(), stdout) == out.size() &&
                         std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
        (void)std::fprintf(stderr, "vexopexa: cannot write the output: %s\n", std::strerror(errno));
    }
    return written;
}

// A usage error in the form scripts and people expect: the program's name,
// the problem, where to read more.
int UsageError(const std::string &problem)
{
    (void)std::fprintf(stderr, "vexopexa: %s\nTry 'vexopexa --help' for more information.\n",
                       problem.c_str());
    return kExitUsage;
}

// Flags take no value: CLI11 would read "--json=1" as a value for the flag.
std::optional<std::string> ValueOnFlag(int argc, char **argv)
{
    static const char *const kFlags[] = {"--json", "--pretty", "--verbose", "--raw",
                                         "--once", "--help",   "--version"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            break;
        }
        for (const char *flag : kFlags) {
            const std::string_view name = flag;
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
                return "option '" + std::string(name) + "' takes no value";
            }
        }
    }
    return std::nullopt;
}

// CLI11's messages end with a period; they read as the rest of a sentence.
std::string ParseProblem(const CLI::ParseError &error)
{
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

int Run(int argc, char **argv)
{
    const auto started = vexo::tool::Clock::now();
    CLI::App app{
        "Shows the facts the guest bridge library knows about the host and this guest.\n"
        "Without a command every fact is listed.",
        "vexopexa"};
    app.set_version_flag("--version", "vexopexa " VEXOPEXA_TOOL_VERSION, "Print the version and exit");
    bool json = false;
    bool pretty = false;
    bool verbose = false;
    bool raw = false;
    CLI::Option *json_flag =
        app.add_flag("--json", json, "Print one JSON object: per fact its source and its value or its error");
    app.add_flag("--pretty", pretty, "With --json: indent the JSON over several lines")->needs(json_flag);
    app.add_flag("-v,--verbose", verbose, "Also show the library's log lines on stderr");
    app.add_flag(
           "--raw", raw,
           "With a command: print a serial's bytes as they are, not with control characters and invalid "
           "UTF-8 escaped")
        ->excludes(json_flag);
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer(
        "Exit status: 0 every fact shown (doctor: every check passed), 1 some fact unavailable (the\n"
        "others are still shown), a check failed or the output not written, 2 usage error.");

    std::vector<std::pair<CLI::App *, const vexo::tool::FactInfo *>> commands;
    for (const vexo::tool::FactInfo &info : vexo::tool::AllFacts()) {
        commands.emplace_back(app.add_subcommand(info.command, info.help), &info);
    }
    CLI::App *doctor = app.add_subcommand(
        "doctor", "Check the way to the host service and the guest's own sources, one line per check");
    vexo::tool::WatchOptions watch_options;
    CLI::App *watch =
        app.add_subcommand("watch", "Print one JSON line per change of the host's hibernation state");
    // Read as text: CLI11's number parsing takes "nan", hex and spaces.
    std::string interval_text = "2";
    const CLI::Validator plain_seconds(
        [](const std::string &text) {
            return vexo::tool::ParseIntervalSeconds(text)
                       ? std::string()
                       : "not a plain decimal number of seconds from 0.1 to 3600: '" + text + "'";
        },
        "SECONDS", "plain seconds");
    watch
        ->add_option("--interval", interval_text,
                     "Seconds between two questions when the host service cannot wait for a change "
                     "(0.1 to 3600)")
        ->check(plain_seconds)
        ->capture_default_str();
    watch->add_flag("--once", watch_options.once, "Wait for the next change, print it and exit");
    CLI::App *help = app.add_subcommand("help", "Show this help, or a command's");
    std::string help_topic;
    help->add_option("command", help_topic, "The command to explain");

    if (auto problem = ValueOnFlag(argc, argv)) {
        return UsageError(*problem);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return WriteOut({}) ? kExitAllShown : kExitSomeFailed;
    } catch (const CLI::CallForVersion &error) {
        std::cout << error.what() << "\n";
        return WriteOut({}) ? kExitAllShown : kExitSomeFailed;
    } catch (const CLI::ParseError &error) {
        // Help of a subcommand ("vexopexa serial --help") comes this way too.
        if (error.get_exit_code() == 0) {
            app.exit(error);
            return WriteOut({}) ? kExitAllShown : kExitSomeFailed;
        }
        return UsageError(ParseProblem(error));
    }

    if (help->parsed()) {
        if (help_topic.empty()) {
            // app.help() would show the help of the command "help" itself.
            std::cout << app.get_formatter()->make_help(&app, "vexopexa", CLI::AppFormatMode::Normal);
        } else {
            CLI::App *topic = nullptr;
            try {
                topic = app.get_subcommand(help_topic);
            } catch (const CLI::OptionNotFound &) {
                return UsageError("no such command: " + help_topic);
            }
            std::cout << topic->help();
        }
        return WriteOut({}) ? kExitAllShown : kExitSomeFailed;
    }

    std::vector<const vexo::tool::FactInfo *> wanted;
    for (const auto &[command, info] : commands) {
        if (command->parsed()) {
            wanted.push_back(info);
        }
    }
    const bool single = !wanted.empty();
    if (raw && !single) {
        // Raw bytes in the listing could forge its other lines.
        return UsageError("--raw needs a command that shows one fact");
    }
    // The library writes to the process's log connection and never opens it.
    // With --verbose its lines are copied to stderr as well, but only while
    // the facts are asked (AskAll), where each line is made safe first.
    openlog(vexo::tool::kLogIdent, 0, vexo::tool::kLogFacility);
    if (doctor->parsed()) {
        const vexo::tool::DoctorReport report = vexo::tool::RunDoctor();
        const bool written =
            WriteOut(json ? vexo::tool::DoctorJson(report, pretty) : vexo::tool::DoctorText(report));
        closelog();
        return written && report.passed ? kExitAllShown : kExitSomeFailed;
    }
    if (watch->parsed()) {
        watch_options.interval_seconds = vexo::tool::ParseIntervalSeconds(interval_text).value_or(2.0);
        const int status = vexo::tool::RunWatch(watch_options);
        // A question to the host may still run on a thread of its own.
        (void)std::fflush(stdout);
        (void)std::fflush(stderr);
        _exit(status);
    }
    if (!single) {
        for (const vexo::tool::FactInfo &info : vexo::tool::AllFacts()) {
            wanted.push_back(&info);
        }
    }

    bool abandoned = false;
    const std::vector<vexo::tool::FactResult> results =
        vexo::tool::AskAll(wanted, vexo::tool::AskOptions{verbose}, started, abandoned);
    bool all_shown = true;
    for (const vexo::tool::FactResult &result : results) {
        all_shown = all_shown && result.ok;
    }

    std::string out;
    if (json) {
        out = vexo::tool::JsonReport(results, pretty);
    } else if (single) {
        const vexo::tool::FactResult &result = results.front();
        if (result.ok) {
            out = vexo::tool::BareValueText(result, raw) + "\n";
        } else {
            (void)std::fprintf(stderr, "vexopexa: %s %s\n", result.info->label,
                               vexo::tool::ValueText(result).c_str());
        }
    } else {
        out = vexo::tool::Listing(results);
    }
    const bool written = WriteOut(out);
    closelog();
    const int status = written && all_shown ? kExitAllShown : kExitSomeFailed;
    if (abandoned) {
        // A library call still waits for the host on another thread; ending
        // the process normally would run destructors under it.
        (void)std::fflush(stderr);
        _exit(status);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!OpenStandardDescriptors()) {
        (void)std::fprintf(stderr, "vexopexa: cannot open /dev/null for a closed standard descriptor: %s\n",
                           std::strerror(errno));
        return kExitSomeFailed;
    }
    // A reader that went away is reported as a write error, not a silent death.
    (void)signal(SIGPIPE, SIG_IGN);
    try {
        return Run(argc, argv);
    } catch (const std::exception &error) {
        (void)std::fprintf(stderr, "vexopexa: %s\n", error.what());
        return kExitSomeFailed;
    }
}
