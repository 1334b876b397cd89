/*
 * Checks how the command line of pexa-hostd turns into either a request to start or an exit code.
 * Parse() runs ParseCommandLine() on a list of arguments and catches what it prints on two string
 * streams, so no process is started. An outcome without a command line means the program should
 * stop with the given code: 0 for version and help, 2 for bad usage. Otherwise the options arrive
 * as overrides beside the path of the configuration file, and an option not given stays unset.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace vexo::hostd {
namespace {

// What one run of the parser returned, together with the text it wrote to each stream.
struct Parsed {
    ParseOutcome outcome;
    std::string out;
    std::string err;
};

// Adds the program name in front, as a real argument vector has it, so args holds just the
// options.
Parsed Parse(const std::vector<std::string> &args)
{
    std::vector<const char *> argv{"pexa-hostd"};
    for (const std::string &arg : args) {
        // Borrowed pointers: args must stay unchanged until the parser returns. No null pointer is
        // added at the end, so the parser may rely on the count alone.
        argv.push_back(arg.c_str());
    }
    std::ostringstream out, err;
    Parsed parsed;
    parsed.outcome = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

TEST(HostdOptions, VersionAndHelpExitZero)
{
    const Parsed version = Parse({"--version"});
    EXPECT_FALSE(version.outcome.command_line.has_value());
    EXPECT_EQ(version.outcome.exit_code, 0);
    // The whole output is compared, so extra text would fail here as well.
    EXPECT_EQ(version.out, "pexa-hostd 1.0.0\n");

    const Parsed help = Parse({"--help"});
    EXPECT_FALSE(help.outcome.command_line.has_value());
    EXPECT_EQ(help.outcome.exit_code, 0);
    for (const char *option :
         {"--config", "--socket", "--serial", "--serial-file", "--host-version", "--hibernation-file",
          "--socket-mode", "--socket-group", "--threads", "--timeout-ms", "--max-connections",
          "--max-connections-per-uid", "--allow-uid", "--allow-gid", "--withhold", "--ready-fd"}) {
        // The help text is written by hand or generated for people, so its wording is left free
        // and just the option names are required.
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

TEST(HostdOptions, BadUsageExitsTwoWithAMessage)
{
    // Some values are refused for their range: 2147483648 is one more than a signed 32-bit number
    // holds, and 0999 has digits that octal lacks. A serial and a serial file exclude each other,
    // and "--socket" lacks its value. 987654 is a well-formed number, so refusing it takes more
    // than parsing digits.
    const std::vector<std::vector<std::string>> cases = {
        {"--no-such-option"},
        {"stray-argument"},
        {"--threads", "0"},
        {"--threads", "many"},
        {"--timeout-ms", "0"},
        {"--max-connections", "-5"},
        {"--max-connections-per-uid", "0"},
        {"--host-version", "1.2.3"},
        {"--host-version", "1.2.3.2147483648"},
        {"--socket-mode", "0999"},
        {"--withhold", "mood"},
        {"--allow-uid", "-1"},
        {"--allow-gid", "x"},
        {"--serial", "A", "--serial-file", "/x"},
        {"--socket"},
        {"--ready-fd", "987654"},
    };
    for (const auto &args : cases) {
        const Parsed parsed = Parse(args);
        EXPECT_FALSE(parsed.outcome.command_line.has_value()) << args[0];
        EXPECT_EQ(parsed.outcome.exit_code, 2) << args[0];
        // The message must go to the error stream, since a user who only sees exit code 2 could
        // not tell which option was wrong.
        EXPECT_FALSE(parsed.err.empty()) << args[0];
    }
}

TEST(HostdOptions, OptionsBecomeOverrides)
{
    const Parsed parsed = Parse({"--config",
                                 "/cfg.json",
                                 "--socket",
                                 "/s.sock",
                                 "--serial",
                                 "SN",
                                 "--host-version",
                                 "4.3.2.1",
                                 "--hibernation-file",
                                 "/flag",
                                 "--socket-mode",
                                 "0600",
                                 "--socket-group",
                                 "wheel",
                                 "--threads",
                                 "3",
                                 "--timeout-ms",
                                 "250",
                                 "--max-connections",
                                 "9",
                                 "--max-connections-per-uid",
                                 "4",
                                 "--allow-uid",
                                 "5,6",
                                 "--allow-uid",
                                 "7",
                                 "--allow-gid",
                                 "8",
                                 "--withhold",
                                 "serial,hibernation"});
    // Fatal, because the lines below look inside the optional; the parser's own message is shown
    // on failure.
    ASSERT_TRUE(parsed.outcome.command_line.has_value()) << parsed.err;
    const LoadRequest &load = parsed.outcome.command_line->load;
    const ConfigOverrides &o = load.overrides;
    EXPECT_EQ(load.config_path, "/cfg.json");
    // A file named by the user must exist, unlike the default one.
    EXPECT_TRUE(load.config_required);
    EXPECT_EQ(o.socket_path, "/s.sock");
    EXPECT_EQ(o.serial, "SN");
    EXPECT_FALSE(o.serial_file.has_value());
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(o.version, (HostVersion{4, 3, 2, 1}));
    EXPECT_EQ(o.hibernation_flag_file, "/flag");
    // The mode is read as octal, so "0600" means owner read and write, not decimal 600.
    EXPECT_EQ(o.socket_mode, mode_t{0600});
    EXPECT_EQ(o.socket_group, "wheel");
    EXPECT_EQ(o.threads, 3U);
    EXPECT_EQ(o.timeout_ms, 250);
    EXPECT_EQ(o.max_connections, 9);
    EXPECT_EQ(o.max_connections_per_uid, 4);
    // A list with commas and a repeated option add up, in the order given: "5,6" and then "7" give
    // three ids.
    EXPECT_EQ(o.allowed_uids, (std::vector<uid_t>{5, 6, 7}));
    EXPECT_EQ(o.allowed_gids, (std::vector<gid_t>{8}));
    EXPECT_EQ(o.withhold, (std::vector<Fact>{Fact::kSerial, Fact::kHibernation}));
    // -1 stands for no descriptor given.
    EXPECT_EQ(parsed.outcome.command_line->ready_fd, -1);
}

TEST(HostdOptions, NothingGivenMeansTheDefaultFileMayBeAbsent)
{
    const Parsed parsed = Parse({});
    ASSERT_TRUE(parsed.outcome.command_line.has_value());
    const LoadRequest &load = parsed.outcome.command_line->load;
    EXPECT_EQ(load.config_path, kDefaultConfigPath);
    EXPECT_FALSE(load.config_required);
    // Unset differs from a default value: an unset override leaves the setting to the file, so the
    // parser must not fill in defaults here.
    EXPECT_FALSE(load.overrides.socket_path.has_value());
    EXPECT_FALSE(load.overrides.serial.has_value());
    EXPECT_FALSE(load.overrides.threads.has_value());
    EXPECT_FALSE(load.overrides.withhold.has_value());
}

}  // namespace
}  // namespace vexo::hostd
