/*
 * Checks how a configuration is loaded, what the loaded result holds and how its errors read. Most
 * tests write a JSON text into a temporary directory, run LoadConfig on it through the ConfigTest
 * fixture, and compare either the Config that comes back or the message of the ConfigError. Tables
 * of small cases drive the refusals: a row holds one faulty input and the parts its message must
 * contain. Settings are followed through their sources, from the built-in defaults over the file
 * to the command line options, and from the top level down to each guest. The version parser, the
 * mode parser and the rate-limited log are tested directly, without a file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "config.h"
#include "config_load.h"
#include "log.h"
#include "protocol.h"
#include "test_util.h"

namespace vexo::hostd {
namespace {

using test::TempDir;
using test::WriteFile;

// Builds a text from copies of a whole string, which the std::string fill constructor can only do
// for a single character. The serial length test needs it for the two-character JSON escape of a
// quote.
std::string Repeat(std::string_view part, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// Gives each test a fresh directory and a fixed configuration path in it. Load writes the file and
// then goes through LoadWith, while ErrorOf wraps Load and turns a refusal into text. Googletest
// builds a new fixture object for each test, so files do not carry over from one test to the next.
class ConfigTest : public ::testing::Test {
protected:
    // Loads `text` as the configuration file, never touching the machine's
    // own DMI file.
    std::shared_ptr<const Config> Load(std::string_view text, ConfigOverrides overrides = {})
    {
        // Tests call Load several times on this one path, so each write has to replace the former
        // text completely.
        WriteFile(path_, text);
        return LoadWith(std::move(overrides));
    }

    // Loads without writing anything. A test that calls this directly, with no Load before it,
    // therefore runs with no file at path_, and `required` decides whether that is an error or
    // means the defaults.
    std::shared_ptr<const Config> LoadWith(ConfigOverrides overrides, bool required = true)
    {
        LoadRequest request;
        request.config_path = path_;
        request.config_required = required;
        request.overrides = std::move(overrides);
        // No test creates a file of this name, so a load that sets no serial ends up without one,
        // whatever machine runs the test.
        request.default_serial_file = dir_.File("no-dmi-serial");
        return LoadConfig(request);
    }

    // The message of the error loading `text` fails with ("" if it loads).
    std::string ErrorOf(std::string_view text, ConfigOverrides overrides = {})
    {
        // Only ConfigError is turned into text. An exception of another type leaves this method
        // and fails the test, so a wrong error type cannot pass as a proper refusal.
        try {
            Load(text, std::move(overrides));
        } catch (const ConfigError &error) {
            return error.what();
        }
        // Callers that search the message for a part also fail on this empty text, so an input
        // that loads by mistake is noticed.
        return "";
    }

    // path_ is initialised from dir_, and members are initialised in the order of their
    // declaration, so dir_ must stay first.
    TempDir dir_;
    const std::string path_ = dir_.File("config.json");
};

// The values are picked to differ from the defaults where those are known below, such as 1500
// against 2000 ms or 77 against 1024 connections. A member that was parsed but not stored would
// show.
TEST_F(ConfigTest, ReadsEveryMember)
{
    const std::string flag = dir_.File("flag");
    // The raw string is closed and reopened around `flag` because that path is known only at run
    // time. It goes in unescaped, so it must not contain a quote or a backslash.
    const auto config = Load(R"({
        "socket": "/run/test/host.sock",
        "socket_mode": "0640",
        "socket_group": 4321,
        "threads": 3,
        "timeout_ms": 1500,
        "max_connections": 77,
        "max_connections_per_uid": 7,
        "serial": "SERIAL-1",
        "version": {"major": 1, "minor": 2, "build": 3, "smallfix": 4},
        "hibernation_flag_file": ")" +
                             flag + R"(",
        "allowed_uids": [0, 1000, 4294967294],
        "allowed_gids": [5],
        "withhold": ["version", "hibernation"]
    })");
    EXPECT_EQ(config->source_file, path_);
    EXPECT_EQ(config->socket_path, "/run/test/host.sock");
    // The mode is a string in the file because JSON has no octal numbers. "0640" has to come out
    // as octal 0640, which is 416 in decimal, not as 640.
    EXPECT_EQ(config->socket_mode, 0640U);
    EXPECT_EQ(config->socket_group, gid_t{4321});
    EXPECT_EQ(config->threads, 3U);
    EXPECT_EQ(config->timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(config->max_connections, 77U);
    EXPECT_EQ(config->max_connections_per_uid, 7U);
    EXPECT_EQ(config->serial, "SERIAL-1");
    // The whole reply is compared as text, so the order of its members and the absence of spaces
    // are part of what is checked.
    EXPECT_EQ(PrepareReplies(*config).serial, R"({"success":true,"data":{"serialnumber":"SERIAL-1"}})");
    EXPECT_EQ(config->version, (HostVersion{1, 2, 3, 4}));
    EXPECT_EQ(
        PrepareReplies(*config).version,
        R"({"success":true,"data":{"majorversion":1,"minorversion":2,"buildnumber":3,"smallfixnumber":4}})");
    EXPECT_EQ(config->hibernation_flag_file, flag);
    // 4294967294 is the highest id accepted. The next one, 4294967295, equals uid_t(-1), which
    // system calls such as chown take as "no id", and the table of bad files expects its refusal.
    EXPECT_EQ(config->allowed_uids, (std::vector<uid_t>{0, 1000, 4294967294U}));
    EXPECT_EQ(config->allowed_gids, (std::vector<gid_t>{5}));
    // The file withholds two of the three facts. The third is checked as well, so a load that
    // withheld everything would fail here.
    EXPECT_FALSE(config->Withholds(Fact::kSerial));
    EXPECT_TRUE(config->Withholds(Fact::kVersion));
    EXPECT_TRUE(config->Withholds(Fact::kHibernation));
}

TEST_F(ConfigTest, DefaultsApplyWithoutAFile)
{
    // Nothing was written to path_, so this loads with the file absent and not required. The
    // serial comes from an option and does not depend on any file.
    const auto config = LoadWith({.serial = "X"}, /*required=*/false);
    // The request did name a path. The empty source_file records that nothing was read from it.
    EXPECT_EQ(config->source_file, "");
    EXPECT_EQ(config->socket_path, kDefaultSocketPath);
    EXPECT_EQ(config->socket_mode, kDefaultSocketMode);
    EXPECT_FALSE(config->socket_group.has_value());
    // Only the lower bound is checked for the thread count, since this test fixes no exact default
    // for it.
    EXPECT_GE(config->threads, 1U);
    EXPECT_EQ(config->timeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(config->max_connections, 1024U);
    EXPECT_EQ(config->max_connections_per_uid, 64U);
    // Not configured: answered with its own code, never as 0.0.0.0.
    EXPECT_FALSE(config->version.has_value());
    EXPECT_EQ(config->hibernation_flag_file, kDefaultHibernationFlagFile);
    EXPECT_TRUE(config->allowed_uids.empty());
    EXPECT_TRUE(config->allowed_gids.empty());
}

TEST_F(ConfigTest, ANamedFileMustExist)
{
    // The exception is caught by hand, not with EXPECT_THROW, because its message has to name the
    // missing path. FAIL covers the case where the load returns normally.
    try {
        LoadWith({}, /*required=*/true);
        FAIL() << "a missing file named on the command line must stop start-up";
    } catch (const ConfigError &error) {
        EXPECT_NE(std::string(error.what()).find(path_), std::string::npos) << error.what();
    }
}

// Loads the sample configuration whose path the build passes in as a macro. A member that is
// renamed or refused in the loader but left in the sample breaks this test.
TEST_F(ConfigTest, TheExampleFileIsValid)
{
    LoadRequest request;
    request.config_path = PEXA_HOSTD_EXAMPLE_CONFIG;
    request.config_required = true;
    // With no options and no default serial file, the serial checked below can only come from a
    // setting in the sample itself.
    request.default_serial_file = dir_.File("no-dmi-serial");
    const auto config = LoadConfig(request);
    EXPECT_TRUE(config->serial.has_value());
    EXPECT_FALSE(config->allowed_uids.empty());
}

// Each refusal must carry three things: the path of the file, the quoted member and the reason.
// Members inside others are written as a path, for example "version.smallfix" for a key and
// "allowed_uids[1]" for the second element of an array.
TEST_F(ConfigTest, BadFilesNameTheFileTheMemberAndTheProblem)
{
    struct Case {
        std::string text;
        std::string member;  // quoted in the message; "" when there is none
        std::string problem;
    };
    // A row has one fault, so the message cannot be about something else. Several values sit just
    // past a limit: 2147483648 is one more than the largest version part, and 4294967295 one more
    // than the largest id. 99999999999999999999 does not even fit in 64 bits and must be refused
    // as out of range, not wrapped into it. The socket limit of 107 follows from Linux's 108-byte
    // sun_path, which also holds the final NUL.
    const Case cases[] = {
        {"{\"threads\": 2", "", "not valid JSON"},
        {"{} trailing", "", "not valid JSON"},
        {"[1, 2]", "", "must be a JSON object"},
        {R"({"bogus": 1})", "bogus", "unknown member"},
        {R"({"threads": "4"})", "threads", "must be an integer from 1 to 1024"},
        {R"({"threads": 0})", "threads", "must be an integer from 1 to 1024"},
        {R"({"threads": 1.5})", "threads", "must be an integer"},
        {R"({"timeout_ms": -1})", "timeout_ms", "must be an integer from 1 to 3600000"},
        {R"({"max_connections": 2000000})", "max_connections", "must be an integer from 1 to 1048576"},
        {R"({"max_connections_per_uid": 0})", "max_connections_per_uid",
         "must be an integer from 1 to 1048576"},
        {R"({"socket": ""})", "socket", "must not be empty"},
        {R"({"socket": 5})", "socket", "must be a string"},
        {R"({"socket": ")" + std::string(200, 's') + R"("})", "socket", "longer than 107"},
        {R"({"socket_mode": "0999"})", "socket_mode", "octal"},
        {R"({"socket_mode": 660})", "socket_mode", "must be a string"},
        {R"({"socket_mode": "01777"})", "socket_mode", "octal"},
        {R"({"socket_group": true})", "socket_group", "group name or a gid"},
        {R"({"socket_group": -3})", "socket_group", "must be an integer from 0"},
        {R"({"serial": 12345})", "serial", "must be a string"},
        {R"({"serial": "A", "serial_file": "/x"})", "serial_file", "together with \"serial\""},
        {R"({"serial": ")" + std::string(1000, 'S') + R"("})", "serial", "too long"},
        // Short enough as text, too long once every quote is escaped.
        {R"({"serial": ")" + Repeat("\\\"", 600) + R"("})", "serial", "too long"},
        {R"({"version": "1.2.3.4"})", "version", "must be an object"},
        {R"({"version": {"major": 1, "minor": 2, "build": 3}})", "version.smallfix", "is missing"},
        {R"({"version": {"major": 1, "minor": 2, "build": 3, "smallfix": 4, "patch": 5}})", "version.patch",
         "unknown member"},
        {R"({"version": {"major": 2147483648, "minor": 0, "build": 0, "smallfix": 0}})", "version.major",
         "must be an integer from 0 to 2147483647 (got 2147483648)"},
        {R"({"version": {"major": 0, "minor": -1, "build": 0, "smallfix": 0}})", "version.minor",
         "must be an integer from 0 to 2147483647"},
        {R"({"version": {"major": 0, "minor": 0, "build": 99999999999999999999, "smallfix": 0}})",
         "version.build", "must be an integer from 0 to 2147483647"},
        {R"({"version": {"major": 0, "minor": 0, "build": 0, "smallfix": "1"}})", "version.smallfix",
         "must be an integer"},
        {R"({"hibernation_flag_file": 3})", "hibernation_flag_file", "must be a string"},
        {R"({"allowed_uids": 1000})", "allowed_uids", "must be an array"},
        {R"({"allowed_uids": [1000, "root"]})", "allowed_uids[1]", "must be an integer from 0 to 4294967294"},
        {R"({"allowed_gids": [4294967295]})", "allowed_gids[0]", "must be an integer from 0 to 4294967294"},
        {R"({"withhold": ["serial", "mood"]})", "withhold[1]",
         "must be \"serial\", \"version\" or \"hibernation\""},
        {R"({"withhold": "serial"})", "withhold", "must be an array"},
    };
    for (const Case &c : cases) {
        const std::string message = ErrorOf(c.text);
        // An empty message means that the text loaded. The test stops here and prints the text, as
        // the searches below would only add failures that say less.
        ASSERT_FALSE(message.empty()) << c.text;
        EXPECT_NE(message.find(path_), std::string::npos) << message;
        // Rows without a member are faults of the document as a whole, such as text that is cut
        // off or an array at the top.
        if (!c.member.empty()) {
            // The closing quote is part of the search. Without it, an error about
            // "max_connections_per_uid" would also satisfy the row for "max_connections".
            EXPECT_NE(message.find("member \"" + c.member + "\""), std::string::npos) << message;
        }
        EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
}

// Exactly one newline at the end is dropped and everything else is kept. "ABC123\n\n" becomes
// "ABC123\n", and the spaces around "spaced" stay.
TEST_F(ConfigTest, SerialFileIsReadAtLoadWithOneTrailingNewlineTrimmed)
{
    const std::string serial_file = dir_.File("serial");
    struct Case {
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"ABC123\n", "ABC123"},
        {"ABC123", "ABC123"},
        {"ABC123\n\n", "ABC123\n"},
        {"  spaced  \n", "  spaced  "},
        {"", ""},
    };
    for (const Case &c : cases) {
        WriteFile(serial_file, c.content);
        // The serial file is read during this call, so it has to be written first. Each pass loads
        // again to pick up the new content.
        const auto config = Load(R"({"serial_file": ")" + serial_file + R"("})");
        // The serial is optional, and an unset one does not compare equal to an empty string. The
        // last row therefore shows that an empty serial file gives a serial that is set but empty.
        EXPECT_EQ(config->serial, c.expected);
        EXPECT_EQ(PrepareReplies(*config).serial, RenderSerialReply(c.expected));
    }
}

TEST_F(ConfigTest, BadSerialFilesStopTheLoad)
{
    const std::string serial_file = dir_.File("serial");
    // The configuration text stays the same for all rows. Only the file it points to changes.
    const std::string text = R"({"serial_file": ")" + serial_file + R"("})";
    struct Case {
        std::string content;  // no file at all when "-"
        std::string problem;
    };
    // The NUL row passes its length of 5, because a string built from the bare literal would end
    // after "AB". The last two rows hit different limits: one file is over the size that may be
    // read, while the 1000 bytes of the other are read and then make the reply too long.
    const Case cases[] = {
        {"-", "cannot open"},
        {std::string("AB\0CD", 5), "NUL"},
        {"\xff\xfe", "UTF-8"},
        {std::string(kMaxSerialFileSize + 1, 'S'), "larger than"},
        {std::string(1000, 'S'), "too long"},
    };
    // The file of the row before is removed first, so a "-" row finds none wherever it stands in
    // the table. The first removal finds nothing, and its result is ignored.
    for (const Case &c : cases) {
        (void)::unlink(serial_file.c_str());
        if (c.content != "-") {
            WriteFile(serial_file, c.content);
        }
        const std::string message = ErrorOf(text);
        // The message starts with the path of the configuration, not of the serial file, so the
        // reader is led to the setting that has to change.
        EXPECT_NE(message.find(path_ + ": member \"serial_file\""), std::string::npos) << message;
        EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
    // A directory is not a serial file either.
    const std::string message = ErrorOf(R"({"serial_file": ")" + dir_.Path() + R"("})");
    // A directory can be opened for reading, so "cannot open" would not catch it. The refusal has
    // to come from a check of the file type.
    EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
}

// Pins the exact limit from both sides: the longest serial that fits loads, and one more byte is
// refused. The limit applies to the whole rendered reply, not to the serial alone.
TEST_F(ConfigTest, LongestSerialThatFitsIsAccepted)
{
    // The reply around an empty serial is the fixed cost, 43 bytes in the format expected above.
    // Each 'S' adds exactly one byte because it needs no escape, so the two lengths simply add up.
    const std::size_t overhead = RenderSerialReply("").size();
    const std::string longest(kMaxReplyPayload - overhead, 'S');
    const auto config = Load(R"({"serial": ")" + longest + R"("})");
    EXPECT_EQ(PrepareReplies(*config).serial.size(), kMaxReplyPayload);
    // The extra S is put in before the closing quote, which makes the serial one byte longer than
    // the limit allows.
    EXPECT_NE(ErrorOf(R"({"serial": ")" + longest + R"(S"})").find("too long"), std::string::npos);
}

// A default serial file that cannot be read is no error, unlike one named by a setting. The serial
// stays unset and a note says so.
TEST_F(ConfigTest, DefaultDmiSerialIsUsedWhenReadableAndOtherwiseUnknown)
{
    LoadRequest request;
    request.config_path = dir_.File("absent.json");
    // The file does not exist yet. It is written between the two loads, so that the same request
    // is seen with and without it.
    request.default_serial_file = dir_.File("product_serial");
    auto config = LoadConfig(request);
    EXPECT_FALSE(config->serial.has_value());
    // This has to stop the test on a mismatch, since the next line reads the first note.
    ASSERT_EQ(config->notes.size(), 1U);
    EXPECT_NE(config->notes[0].find("unknown"), std::string::npos);

    // The same request is loaded again. The newline is trimmed here as for a configured serial
    // file, and the note about the unknown serial must be gone.
    WriteFile(request.default_serial_file, "DMI-7\n");
    config = LoadConfig(request);
    EXPECT_EQ(config->serial, "DMI-7");
    EXPECT_TRUE(config->notes.empty());
}

// An option beats the same setting in the file, and settings without an option keep the file's
// value.
TEST_F(ConfigTest, CommandLineOverridesTheFile)
{
    const std::string serial_file = dir_.File("serial");
    WriteFile(serial_file, "FROM-FILE\n");
    const std::string file = R"({"socket": "/file.sock", "serial": "FROM-CONFIG", "timeout_ms": 100,
        "version": {"major": 1, "minor": 1, "build": 1, "smallfix": 1},
        "allowed_uids": [1], "withhold": ["serial"], "hibernation_flag_file": "/file-flag"})";

    // Designated initialisers must follow the order in which ConfigOverrides declares its members.
    // Members that are left out stay unset and override nothing.
    auto config = Load(file, {.socket_path = "/cli.sock",
                              .timeout_ms = 900,
                              .version = HostVersion{9, 8, 7, 6},
                              .hibernation_flag_file = "/cli-flag",
                              .allowed_uids = std::vector<uid_t>{2, 3},
                              .withhold = std::vector<Fact>{Fact::kVersion}});
    EXPECT_EQ(config->socket_path, "/cli.sock");
    EXPECT_EQ(config->timeout, std::chrono::milliseconds(900));
    EXPECT_EQ(config->version, (HostVersion{9, 8, 7, 6}));
    EXPECT_EQ(config->hibernation_flag_file, "/cli-flag");
    // Lists are replaced, not merged: uid 1 from the file is gone. In the same way the serial,
    // withheld by the file, is given out again because the option names only the version.
    EXPECT_EQ(config->allowed_uids, (std::vector<uid_t>{2, 3}));
    EXPECT_FALSE(config->Withholds(Fact::kSerial));
    EXPECT_TRUE(config->Withholds(Fact::kVersion));
    EXPECT_EQ(config->serial, "FROM-CONFIG");

    // Either serial option replaces whatever serial setting the file has.
    EXPECT_EQ(Load(file, {.serial_file = serial_file})->serial, "FROM-FILE");
    // Within one file, "serial" together with "serial_file" is refused. When the two come from
    // different sources there is no conflict, and the option wins.
    EXPECT_EQ(Load(R"({"serial_file": ")" + serial_file + R"("})", {.serial = "FROM-CLI"})->serial,
              "FROM-CLI");
}

// A fault in an option must be reported under the option's name, so that the user does not look
// for it in the file.
TEST_F(ConfigTest, BadOverridesNameTheOption)
{
    struct Case {
        ConfigOverrides overrides;
        std::string option;
    };
    // The numeric rows lie just outside their range, at 0 or at the maximum plus one. The 120-byte
    // socket path is over the limit of 107 that also holds for the file.
    const Case cases[] = {
        {{.timeout_ms = 0}, "--timeout-ms"},
        {{.max_connections = kMaxMaxConnections + 1}, "--max-connections"},
        {{.max_connections_per_uid = 0}, "--max-connections-per-uid"},
        {{.serial = std::string(2000, 'x')}, "--serial"},
        {{.serial_file = "/nonexistent-dir-for-test/serial"}, "--serial-file"},
        {{.version = HostVersion{-1, 0, 0, 0}}, "--host-version"},
        {{.socket_path = std::string(120, 'p')}, "--socket"},
    };
    for (const Case &c : cases) {
        ConfigOverrides overrides = c.overrides;
        // Rows about other settings get a short valid serial, so that the option under test is the
        // only thing left to complain about. The two serial rows keep their own.
        if (!overrides.serial && !overrides.serial_file) {
            overrides.serial = "S";
        }
        const std::string message = ErrorOf("{}", overrides);
        // The colon ends the option name. Without it, a message about "--serial-file" would also
        // pass for "--serial".
        EXPECT_NE(message.find("option " + c.option + ":"), std::string::npos) << message;
    }
}

// A version is exactly four unsigned decimal numbers with single dots between them. Signs, empty
// parts and a space at the end are refused, not skipped.
TEST(HostdConfigParsing, DottedVersion)
{
    struct Case {
        const char *text;
        std::optional<HostVersion> expected;
    };
    const Case cases[] = {
        {"1.2.3.4", HostVersion{1, 2, 3, 4}},
        {"0.0.0.0", HostVersion{}},
        {"2147483647.0.0.2147483647", HostVersion{2147483647, 0, 0, 2147483647}},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"2147483648.0.0.0", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ParseDottedVersion(c.text), c.expected) << c.text;
    }
}

// Modes are read as octal with or without a leading zero, up to 0777.
TEST(HostdConfigParsing, SocketMode)
{
    struct Case {
        const char *text;
        std::optional<mode_t> expected;
    };
    // An empty pair of braces means that the text is refused, while "0" is a valid mode of 0.
    // "1777" and "06600" hold only octal digits but are larger than 0777.
    const Case cases[] = {
        {"0660", 0660}, {"660", 0660}, {"0600", 0600}, {"0", 0},      {"0777", 0777},
        {"1777", {}},   {"0999", {}},  {"", {}},       {"06600", {}}, {"-660", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ParseSocketMode(c.text), c.expected) << c.text;
    }
}

// Admit returns nothing for a line to drop. For a line to write, it returns how many lines were
// dropped before it.
TEST(HostdRateLimitedLog, LetsAFewLinesThroughPerSecondAndCountsTheRest)
{
    RateLimitedLog log(3, "tests");
    // The test passes the time in itself, so windows of a second are checked without waiting. All
    // later times are offsets from this one.
    const auto start = RateLimitedLog::Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log.Admit(start), std::uint64_t{0});
    }
    // The three lines of this window are used up, so 900 ms after its start the next five are
    // dropped and counted.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(log.Admit(start + std::chrono::milliseconds(900)).has_value());
    }
    // The next window reports what the last one dropped, once.
    EXPECT_EQ(log.Admit(start + std::chrono::milliseconds(1000)), std::uint64_t{5});
    // This is still the new window. The count of 5 was handed out a millisecond earlier and must
    // not be reported twice.
    EXPECT_EQ(log.Admit(start + std::chrono::milliseconds(1001)), std::uint64_t{0});
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// Each setting falls back on its own. The first guest sets a serial, gids and an empty list of
// withheld facts; the second sets only a socket and a flag file. The rest must come from the top
// level.
TEST_F(ConfigTest, GuestsFallBackToTheTopLevelForWhatTheyDoNotSet)
{
    const auto config = Load(R"({
        "serial": "TOP", "version": {"major": 1, "minor": 2, "build": 3, "smallfix": 4},
        "allowed_uids": [7], "withhold": ["version"],
        "guests": [
            {"name": "web-7", "serial": "WEB", "allowed_gids": [9], "withhold": []},
            {"name": "db.1", "socket": "/run/other/db.sock", "hibernation_flag_file": "/db-flag"}
        ]})");
    // The two guests of the file come after the top level, which counts as guest 0. The test stops
    // on a wrong count because the lines below read guests 1 and 2.
    ASSERT_EQ(config->GuestCount(), 3U);
    EXPECT_EQ(config->GuestAt(0).name, "default");
    const Guest &web = config->GuestAt(1);
    EXPECT_EQ(web.name, "web-7");
    // A guest that names no socket gets one built from its name, here "web-7" as a directory of
    // its own.
    EXPECT_EQ(web.socket_path, "/run/pexa-hostd/guests/web-7/pexa_host.sock");
    EXPECT_EQ(web.serial, "WEB");
    EXPECT_EQ(web.version, (HostVersion{1, 2, 3, 4}));
    EXPECT_EQ(web.allowed_uids, (std::vector<uid_t>{7}));
    EXPECT_EQ(web.allowed_gids, (std::vector<gid_t>{9}));
    // An empty list is a value of its own, not a missing one: this guest withholds nothing
    // although the top level withholds the version.
    EXPECT_FALSE(web.Withholds(Fact::kVersion));
    const Guest &db = config->GuestAt(2);
    EXPECT_EQ(db.socket_path, "/run/other/db.sock");
    EXPECT_EQ(db.serial, "TOP");
    EXPECT_EQ(db.hibernation_flag_file, "/db-flag");
    EXPECT_TRUE(db.Withholds(Fact::kVersion));
    EXPECT_EQ(PrepareReplies(web).serial, R"({"success":true,"data":{"serialnumber":"WEB"}})");
}

// An option stands for every guest, also one that sets its own value in the
// file; only the socket stays each guest's own. Each replacement is noted,
// so that it is logged at start and at each reload.
TEST_F(ConfigTest, CommandLineOptionsApplyToEveryGuest)
{
    // The first guest sets every member that the rows override, so each option has something to
    // replace. The second sets only its name and shows the plain fallback.
    const std::string file = R"({"guests": [
        {"name": "web", "socket": "/run/web.sock", "serial": "WEB", "withhold": ["version"],
         "allowed_uids": [5], "allowed_gids": [6], "hibernation_flag_file": "/web-flag",
         "version": {"major": 1, "minor": 1, "build": 1, "smallfix": 1}},
        {"name": "db"}]})";
    struct Case {
        ConfigOverrides options;
        std::string_view replaced;  // the member a note says was replaced, "" for none
        std::function<bool(const Guest &)> holds;
    };
    const Case cases[] = {
        {{.withhold = std::vector<Fact>{Fact::kSerial}},
         "guests[0].withhold",
         [](const Guest &g) { return g.Withholds(Fact::kSerial) && !g.Withholds(Fact::kVersion); }},
        {{.allowed_uids = std::vector<uid_t>{0}},
         "guests[0].allowed_uids",
         [](const Guest &g) {
             // Replacing the uids must leave the gids alone, so the guest's single gid has to be
             // still there.
             return g.allowed_uids == std::vector<uid_t>{0} && g.allowed_gids.size() == 1;
         }},
        {{.allowed_gids = std::vector<gid_t>{0}},
         "guests[0].allowed_gids",
         [](const Guest &g) { return g.allowed_gids == std::vector<gid_t>{0}; }},
        {{.serial = "CLI"}, "guests[0].serial", [](const Guest &g) { return g.serial == "CLI"; }},
        {{.version = HostVersion{9, 9, 9, 9}},
         "guests[0].version",
         [](const Guest &g) {
             return g.version == HostVersion{9, 9, 9, 9};
         }},
        {{.hibernation_flag_file = "/cli-flag"},
         "guests[0].hibernation_flag_file",
         [](const Guest &g) { return g.hibernation_flag_file == "/cli-flag"; }},
        {{.socket_path = "/run/top.sock"},
         "",
         [](const Guest &g) { return g.socket_path == "/run/web.sock"; }},
        {{}, "", [](const Guest &g) { return g.Withholds(Fact::kVersion) && g.serial == "WEB"; }},
    };
    for (const Case &c : cases) {
        const auto config = Load(file, c.options);
        // In the configuration object the top level is guest 0, so the entry that messages call
        // guests[0] is found at index 1.
        const Guest &web = config->GuestAt(1);
        EXPECT_TRUE(c.holds(web)) << c.replaced;
        // The notes are joined into one text to search. The list cannot be expected to be empty,
        // because rows without a serial at the top level may bring a note about that.
        std::string notes;
        for (const std::string &note : config->notes) {
            notes += note + "\n";
        }
        if (c.replaced.empty()) {
            // The socket option belongs to the top level only, and the last row has no option at
            // all. Neither may claim to replace a guest's setting.
            EXPECT_EQ(notes.find("applies to every guest"), std::string::npos) << notes;
        } else {
            EXPECT_NE(notes.find("applies to every guest: it replaces " + std::string(c.replaced)),
                      std::string::npos)
                << notes;
        }
        // The guest that sets nothing of its own takes the option through the top level.
        EXPECT_EQ(config->GuestAt(2).allowed_uids, config->allowed_uids);
        EXPECT_EQ(config->GuestAt(2).withheld, config->withheld);
    }
}

TEST_F(ConfigTest, BadGuestsNameTheMember)
{
    // One character more than a name may have. The end of the test loads a name of exactly 64.
    const std::string long_name(65, 'a');
    struct Case {
        std::string guests;
        std::string member;
        std::string problem;
    };
    // For duplicates the later guest is blamed and the earlier one is named in the reason. A
    // member that is known but belongs to the top level, such as "threads", gets a different
    // reason from an unknown one.
    const Case cases[] = {
        {R"({"name": "a"})", "guests", "must be an array"},
        {R"([5])", "guests[0]", "must be an object"},
        {R"([{"serial": "x"}])", "guests[0].name", "is missing"},
        {R"([{"name": ""}])", "guests[0].name", "must be 1 to 64"},
        {R"([{"name": "-a"}])", "guests[0].name", "must be 1 to 64"},
        {R"([{"name": "a/b"}])", "guests[0].name", "must be 1 to 64"},
        {R"([{"name": "a b"}])", "guests[0].name", "must be 1 to 64"},
        {R"([{"name": ")" + long_name + R"("}])", "guests[0].name", "must be 1 to 64"},
        {R"([{"name": "default"}])", "guests[0].name", "top-level socket"},
        {R"([{"name": "a"}, {"name": "a"}])", "guests[1].name", "taken by guests[0]"},
        {R"([{"name": "a", "threads": 2}])", "guests[0].threads", "only be set at the top level"},
        {R"([{"name": "a", "bogus": 2}])", "guests[0].bogus", "unknown member"},
        {R"([{"name": "a", "serial": 5}])", "guests[0].serial", "must be a string"},
        {R"([{"name": "a", "socket": "/s"}, {"name": "b", "socket": "/s"}])", "guests[1].socket",
         "guest \"a\"'s already"},
        {R"([{"name": "a", "serial": ")" + std::string(1000, 'S') + R"("}])", "guests[0].serial", "too long"},
    };
    for (const Case &c : cases) {
        // The row's text is put in as it stands, so it can be something other than an array. The
        // top level gets a valid serial to keep the rest of the document free of faults.
        const std::string message = ErrorOf(R"({"serial": "S", "guests": )" + c.guests + "}");
        EXPECT_NE(message.find("member \"" + c.member + "\""), std::string::npos)
            << c.guests << ": " << message;
        EXPECT_NE(message.find(c.problem), std::string::npos) << c.guests << ": " << message;
    }
    // The longest name is fine, and becomes a path component.
    const std::string longest(64, 'z');
    // The configuration is a temporary here. It lives until the end of the comparison, which is
    // long enough to read the name.
    EXPECT_EQ(Load(R"({"serial": "S", "guests": [{"name": ")" + longest + R"("}]})")->GuestAt(1).name,
              longest);
}

}  // namespace
}  // namespace vexo::hostd
