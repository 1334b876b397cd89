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
#include "unique_fd.h"

namespace pexa::hostd {
namespace {

constexpr int kUsageError = 2;

// An integer option in [min, max], reported in our own words.
CLI::Validator IntegerIn(std::int64_t min, std::int64_t max)
{
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
                value > max) {
                return RangeText(min, max);
            }
            return {};
        },
        "INT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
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

std::vector<std::string> FactNames()
{
    std::vector<std::string> names;
    for (const FactInfo &info : kFacts) {
        names.emplace_back(info.name);
    }
    return names;
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App app("pexa-hostd: answers host facts to container guests over a Unix socket.", "pexa-hostd");
    app.set_version_flag("--version", "pexa-hostd " PEXA_HOSTD_VERSION);
    app.get_formatter()->column_width(34);
    // The message quotes the arguments it refuses: escaped, so that they
    // cannot forge lines or send control sequences to the terminal.
    app.failure_message([](const CLI::App *failed, const CLI::Error &error) {
        std::string message = CLI::FailureMessage::simple(failed, error);
        const std::string_view what = error.what();
        if (std::string_view(message).starts_with(what)) {
            message.replace(0, what.size(), EscapeText(what));
        }
        return message;
    });

    CommandLine command_line;
    LoadRequest &load = command_line.load;
    ConfigOverrides &overrides = load.overrides;

    std::string config_path;
    std::string socket_path, serial, serial_file, host_version, hibernation_file, socket_mode, socket_group;
    std::vector<std::int64_t> allow_uids, allow_gids;
    std::vector<std::string> withhold;
    int ready_fd = -1;

    auto *config_option = app.add_option(
        "--config", config_path,
        std::string("configuration file (default ") + kDefaultConfigPath + "; the default may be absent)");
    auto *socket_option = app.add_option("--socket", socket_path,
                                         std::string("socket path (default ") + kDefaultSocketPath + ")");
    auto *serial_option = app.add_option("--serial", serial, "host serial number to report");
    auto *serial_file_option = app.add_option("--serial-file", serial_file,
                                              "file to read the serial number from at load (default " +
                                                  std::string(kDefaultSerialFile) + " where readable)");
    serial_option->excludes(serial_file_option);
    auto *version_option = app.add_option("--host-version", host_version,
                                          "host version as MAJOR.MINOR.BUILD.SMALLFIX, e.g. 4.2.1234.0");
    version_option->check(CLI::Validator(
        [](std::string &text) -> std::string {
            return ParseDottedVersion(text) ? std::string()
                                            : "must be four numbers from 0 to 2147483647 joined by dots";
        },
        "M.m.b.s"));
    auto *hibernation_option =
        app.add_option("--hibernation-file", hibernation_file,
                       std::string("the host hibernates while this file exists (default ") +
                           kDefaultHibernationFlagFile + ")");
    auto *mode_option =
        app.add_option("--socket-mode", socket_mode, "octal mode of a created socket (default 0660)");
    mode_option->check(CLI::Validator(
        [](std::string &text) -> std::string {
            return ParseSocketMode(text) ? std::string() : "must be octal permission bits from 0 to 0777";
        },
        "OCTAL"));
    auto *group_option =
        app.add_option("--socket-group", socket_group, "group (name or gid) of a created socket");
    for (const IntegerSetting &setting : kIntegerSettings) {
        app.add_option(std::string(setting.option), overrides.*setting.value, std::string(setting.help))
            ->check(IntegerIn(setting.min, setting.max));
    }
    auto *uid_option = app.add_option("--allow-uid", allow_uids, "admit peers with this uid (repeatable)")
                           ->check(IntegerIn(0, kMaxId))
                           ->delimiter(',');
    auto *gid_option = app.add_option("--allow-gid", allow_gids, "admit peers with this gid (repeatable)")
                           ->check(IntegerIn(0, kMaxId))
                           ->delimiter(',');
    auto *withhold_option =
        app.add_option("--withhold", withhold,
                       "refuse to tell this fact: serial, version or hibernation (repeatable)")
            ->check(CLI::IsMember(FactNames()))
            ->delimiter(',');
    app.add_option("--ready-fd", ready_fd,
                   "descriptor to write READY once listening and RELOADED/RELOAD-FAILED after each reload")
        ->check(IntegerIn(0, 1 << 20));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error, out, err);
        ParseOutcome outcome;
        outcome.exit_code = code == 0 ? 0 : kUsageError;
        return outcome;
    }

    if (ready_fd >= 0 && ::fcntl(ready_fd, F_GETFD) < 0) {
        err << "--ready-fd: descriptor " << ready_fd << " is not open\n";
        return ParseOutcome{std::nullopt, kUsageError};
    }
    command_line.ready_fd = ready_fd;

    if (*config_option) {
        load.config_path = config_path;
        load.config_required = true;
    }
    if (*socket_option) {
        overrides.socket_path = socket_path;
    }
    if (*serial_option) {
        overrides.serial = serial;
    }
    if (*serial_file_option) {
        overrides.serial_file = serial_file;
    }
    if (*version_option) {
        overrides.version = ParseDottedVersion(host_version);
    }
    if (*hibernation_option) {
        overrides.hibernation_flag_file = hibernation_file;
    }
    if (*mode_option) {
        overrides.socket_mode = ParseSocketMode(socket_mode);
    }
    if (*group_option) {
        overrides.socket_group = socket_group;
    }
    if (*uid_option) {
        overrides.allowed_uids.emplace(allow_uids.begin(), allow_uids.end());
    }
    if (*gid_option) {
        overrides.allowed_gids.emplace(allow_gids.begin(), allow_gids.end());
    }
    if (*withhold_option) {
        std::vector<Fact> facts;
        for (const std::string &name : withhold) {
            facts.push_back(*FactFromName(name));
        }
        overrides.withhold = std::move(facts);
    }
    load.default_serial_file = DefaultSerialFile();
    return ParseOutcome{std::move(command_line), 0};
}

}  // namespace pexa::hostd
