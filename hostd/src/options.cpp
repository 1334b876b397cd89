#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "log.h"
#include "settings.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {
namespace {

constexpr int kUsageError = 2;

// An integer option in [min, max], reported in our own words.
CLI::Validator IntegerIn(std::int64_t min, std::int64_t max)
{
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
                return *RangeProblem(std::nullopt, min, max);
            }
            return RangeProblem(value, min, max).value_or("");
        },
        "INT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

CLI::Validator Accepts(bool (*valid)(const std::string &), std::string problem, std::string name)
{
    return CLI::Validator(
        [valid, problem](std::string &text) -> std::string { return valid(text) ? std::string() : problem; },
        std::move(name));
}

std::string HelpOf(const Setting &setting)
{
    std::string help(setting.help);
    if (!setting.default_text.empty() && help.find("default") == std::string::npos) {
        help += " (default " + std::string(setting.default_text) + ")";
    }
    return help;
}

// The member of `overrides` that `setting` fills, typed as the setting's kind.
template <typename T>
std::optional<T> &SlotOf(const Setting &setting, ConfigOverrides &overrides)
{
    return overrides.*std::get<std::optional<T> ConfigOverrides::*>(setting.slot);
}

CLI::Option *AddSocketModeOption(CLI::App &app, const std::string &name, std::optional<mode_t> &mode,
                                 const std::string &help)
{
    return app
        .add_option_function<std::string>(
            name, [&mode](const std::string &text) { mode = ParseSocketMode(text); }, help)
        ->check(Accepts([](const std::string &text) { return ParseSocketMode(text).has_value(); },
                        "must be octal permission bits from 0 to 0777", "OCTAL"));
}

CLI::Option *AddVersionOption(CLI::App &app, const Setting &setting, std::optional<HostVersion> &version,
                              const std::string &help)
{
    return app
        .add_option_function<std::string>(
            std::string(setting.option),
            [&version](const std::string &text) { version = ParseDottedVersion(text); }, help)
        ->check(Accepts([](const std::string &text) { return ParseDottedVersion(text).has_value(); },
                        "must be four numbers from 0 to " + std::to_string(setting.max) + " joined by dots",
                        "M.m.b.s"));
}

// A comma-separated list of uids or gids.
CLI::Option *AddIdsOption(CLI::App &app, const Setting &setting, std::optional<std::vector<uid_t>> &ids,
                          const std::string &help)
{
    return app
        .add_option_function<std::vector<std::int64_t>>(
            std::string(setting.option),
            [&ids](const std::vector<std::int64_t> &given) { ids.emplace(given.begin(), given.end()); }, help)
        ->check(IntegerIn(setting.min, setting.max))
        ->delimiter(',');
}

// A comma-separated list of fact names; the help lists the choices.
CLI::Option *AddFactListOption(CLI::App &app, const std::string &name,
                               std::optional<std::vector<Fact>> &facts, const std::string &help)
{
    std::vector<std::string> names;
    for (const FactInfo &info : kFacts) {
        names.emplace_back(info.name);
    }
    return app
        .add_option_function<std::vector<std::string>>(
            name,
            [&facts](const std::vector<std::string> &given) {
                facts.emplace();
                for (const std::string &fact : given) {
                    facts->push_back(*FactFromName(fact));
                }
            },
            help + ": " + FactChoices())
        ->check(CLI::IsMember(names))
        ->delimiter(',');
}

// The setting's option, bound to its place in `overrides`.
CLI::Option *AddSetting(CLI::App &app, const Setting &setting, ConfigOverrides &overrides)
{
    const std::string name(setting.option);
    const std::string help = HelpOf(setting);
    switch (setting.kind) {
        case SettingKind::kInteger:
            return app.add_option(name, SlotOf<std::int64_t>(setting, overrides), help)
                ->check(IntegerIn(setting.min, setting.max));
        case SettingKind::kText:
        case SettingKind::kPath:
        case SettingKind::kGroup:
            return app.add_option(name, SlotOf<std::string>(setting, overrides), help);
        case SettingKind::kSocketMode:
            return AddSocketModeOption(app, name, SlotOf<mode_t>(setting, overrides), help);
        case SettingKind::kVersion:
            return AddVersionOption(app, setting, SlotOf<HostVersion>(setting, overrides), help);
        case SettingKind::kIds:
            return AddIdsOption(app, setting, SlotOf<std::vector<uid_t>>(setting, overrides), help);
        case SettingKind::kFactList:
            return AddFactListOption(app, name, SlotOf<std::vector<Fact>>(setting, overrides), help);
        case SettingKind::kSwitch: {
            auto &flag = SlotOf<bool>(setting, overrides);
            return app.add_flag_function(
                name, [&flag](std::int64_t) { flag = true; }, help);
        }
    }
    return nullptr;
}

// The DMI serial is readable by root only; the service unit has the service
// manager pass it in as this credential, so the daemon needs no privilege.
constexpr const char *kSerialCredential = "dmi-serial";

// The credential when it holds more than a bare line end (the unit's default
// for machines without a DMI serial), the DMI file otherwise.
std::string DefaultSerialFile()
{
    const char *directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory == '\0') {
        return kDefaultSerialFile;
    }
    std::string path = std::string(directory) + "/" + kSerialCredential;
    // Without waiting: a FIFO there would hold up the start. Anything but a
    // regular file is taken as it is, so that the load says what is wrong.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info;
    if (fd && ::fstat(fd.Get(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return path;
    }
    char head[2];
    const ssize_t got = fd ? ::read(fd.Get(), head, sizeof head) : -1;
    if (got <= 0 || (got == 1 && head[0] == '\n')) {
        return kDefaultSerialFile;
    }
    return path;
}

// The application's name, version and column width, and failure messages
// that quote the refused arguments escaped, so that they cannot forge lines
// or send control sequences to the terminal.
void SetUpApp(CLI::App &app)
{
    app.set_version_flag("--version", "pexa-hostd " PEXA_HOSTD_VERSION);
    app.get_formatter()->column_width(34);
    app.failure_message([](const CLI::App *failed, const CLI::Error &error) {
        std::string message = CLI::FailureMessage::simple(failed, error);
        const std::string_view what = error.what();
        if (std::string_view(message).starts_with(what)) {
            message.replace(0, what.size(), EscapeText(what));
        }
        return message;
    });
}

// What the options of the serving daemon fill beyond the overrides.
struct DaemonOptions {
    std::string config_path;
    int ready_fd = -1;
    CLI::Option *config_option = nullptr;
};

void AddDaemonOptions(CLI::App &app, CommandLine &command_line, DaemonOptions &daemon)
{
    daemon.config_option = app.add_option(
        "--config", daemon.config_path,
        std::string("configuration file (default ") + kDefaultConfigPath + "; the default may be absent)");
    CLI::Option *serial_option = nullptr;
    CLI::Option *serial_file_option = nullptr;
    for (const Setting &setting : kSettings) {
        CLI::Option *option = AddSetting(app, setting, command_line.load.overrides);
        if (setting.option == "--serial") {
            serial_option = option;
        } else if (setting.option == "--serial-file") {
            serial_file_option = option;
        }
    }
    serial_option->excludes(serial_file_option);
    app.add_option("--ready-fd", daemon.ready_fd,
                   "descriptor to write READY once listening and RELOADED/RELOAD-FAILED after each reload")
        ->check(IntegerIn(0, 1 << 20));

    app.add_flag(
        "--check-config", command_line.check_config,
        "load the configuration and exit: 0 when it can be used, 78 with the reason on stderr when not");
}

// The `status` and `reload` subcommands and what they fill.
struct AdminCommands {
    StatusRequest status;
    StatusRequest reload;
    CLI::App *status_command = nullptr;
    CLI::App *reload_command = nullptr;
    CLI::Option *status_socket = nullptr;
    CLI::Option *reload_socket = nullptr;
};

void AddAdminCommands(CLI::App &app, AdminCommands &admin)
{
    admin.status_command = app.add_subcommand(
        "status", "ask the running daemon for its counters over the admin socket and print them");
    admin.status_command->add_flag("--json", admin.status.json, "print the reply as JSON instead of tables");
    admin.status_socket = admin.status_command->add_option(
        "--admin-socket", admin.status.admin_socket,
        std::string("admin socket to ask (default ") + kDefaultAdminSocketPath + ")");
    admin.reload.reload = true;
    admin.reload_command = app.add_subcommand(
        "reload", "have the running daemon reload its configuration; returns once the reload is complete");
    admin.reload_socket = admin.reload_command->add_option(
        "--admin-socket", admin.reload.admin_socket,
        std::string("admin socket to ask (default ") + kDefaultAdminSocketPath + ")");
}

// The request of the subcommand given, which must be one of the two.
ParseOutcome AdminOutcome(AdminCommands &admin, const ConfigOverrides &overrides)
{
    const bool status_given = static_cast<bool>(*admin.status_command);
    StatusRequest &request = status_given ? admin.status : admin.reload;
    // The daemon's own option names the socket too, when the subcommand's does not.
    if (!*(status_given ? admin.status_socket : admin.reload_socket)) {
        request.admin_socket = overrides.admin_socket.value_or(kDefaultAdminSocketPath);
    }
    if (status_given) {
        request.guest_socket = overrides.socket_path.value_or(kDefaultSocketPath);
    }
    ParseOutcome outcome;
    outcome.status = std::move(request);
    return outcome;
}

ParseOutcome DaemonOutcome(CommandLine command_line, const DaemonOptions &daemon, std::ostream &err)
{
    if (daemon.ready_fd >= 0 && ::fcntl(daemon.ready_fd, F_GETFD) < 0) {
        err << "--ready-fd: descriptor " << daemon.ready_fd << " is not open\n";
        return ParseOutcome{std::nullopt, kUsageError, std::nullopt};
    }
    command_line.ready_fd = daemon.ready_fd;

    LoadRequest &load = command_line.load;
    if (*daemon.config_option) {
        load.config_path = daemon.config_path;
        load.config_required = true;
    }
    load.default_serial_file = DefaultSerialFile();
    return ParseOutcome{std::move(command_line), 0, std::nullopt};
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App app("pexa-hostd: answers host facts to container guests over a Unix socket.", "pexa-hostd");
    SetUpApp(app);
    CommandLine command_line;
    DaemonOptions daemon;
    AddDaemonOptions(app, command_line, daemon);
    AdminCommands admin;
    AddAdminCommands(app, admin);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error, out, err);
        ParseOutcome outcome;
        outcome.exit_code = code == 0 ? 0 : kUsageError;
        return outcome;
    }

    if (*admin.status_command || *admin.reload_command) {
        return AdminOutcome(admin, command_line.load.overrides);
    }
    return DaemonOutcome(std::move(command_line), daemon, err);
}

}  // namespace vexo::hostd
