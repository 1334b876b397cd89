// What the tool prints when the facts themselves are hostile, and when its
// standard descriptors are closed or cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text_safety.h"
#include "tool_fixture.h"

namespace vexo::tool::test {
namespace {

const std::string kReplacement = "\xef\xbf\xbd";

std::map<std::string, std::string> RepliesWithSerial(const std::string &serial)
{
    auto replies = Replies(kHost);
    replies["hostserial"] = R"({"success":true,"data":{"serialnumber":)" + JsonQuoted(serial) + "}}";
    return replies;
}

// Serials that would move the cursor, set the window title or start a line
// of their own if printed as they are.
TEST_F(ToolTest, SerialsAreShownEscapedUnlessRawIsAsked)
{
    struct Case {
        std::string serial;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"ok\rguest serial: FAKE", "ok\\rguest serial: FAKE"},
        {"a\nguest serial: FAKE", "a\\nguest serial: FAKE"},
        {"\x1b]0;owned\a\x1b[2J", "\\x1b]0;owned\\a\\x1b[2J"},
        {"\xc2\x9b"
         "31mred",
         "\\xc2\\x9b31mred"},
        {"back\\slash", "back\\\\slash"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        RoutingHost host(RepliesWithSerial(c.serial));
        ASSERT_TRUE(host.Listening());
        WriteGuestSerial(c.serial);

        const ToolRun listing = RunTool({});
        EXPECT_EQ(listing.exit_code, 0) << listing.err;
        auto values = Listing(listing);  // also checks that no line was added
        EXPECT_EQ(values["host serial"], c.shown);
        EXPECT_EQ(values["guest serial"], c.shown);

        for (const char *command : {"host-serial", "serial"}) {
            const ToolRun bare = RunTool({command});
            EXPECT_EQ(bare.exit_code, 0) << bare.err;
            EXPECT_EQ(bare.out, c.shown + "\n") << command;
            const ToolRun raw = RunTool({command, "--raw"});
            EXPECT_EQ(raw.exit_code, 0) << raw.err;
            EXPECT_EQ(raw.out, c.serial + "\n") << command;
        }
    }
}

// The library's debug trace holds the reply as received; --verbose shows it
// on stderr, made safe line by line like any text from the host.
TEST_F(ToolTest, VerboseTraceOfAHostileReplyIsShownEscaped)
{
    const std::string serial = "\x1b]0;owned\a\x1b[2J";
    auto replies = Replies(kHost);
    // Control bytes raw in the reply's string, as a careless host sends them.
    replies["hostserial"] = R"({"success":true,"data":{"serialnumber":")" + serial + R"("}})";
    RoutingHost host(replies);
    ASSERT_TRUE(host.Listening());
    vexo::test::WriteFile(kDebugFlag, "");

    const ToolRun run = RunTool({"--verbose", "host-serial"});
    for (const char c : run.err) {
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << run.err;
    }
    EXPECT_NE(run.err.find("\\x1b]0;owned\\a\\x1b[2J"), std::string::npos) << run.err;
    // Each line of the library keeps its own line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'),
              static_cast<long>(vexo::test::SystemLog()->Take().size()))
        << run.err;
}

// Library calls outside the asking of the facts (the doctor's, the watch's)
// are not copied to stderr at all: the copy is made safe only while the
// facts are asked.
TEST_F(ToolTest, VerboseNeverCopiesARawTraceOutsideTheAsking)
{
    auto replies = Replies(kHost);
    replies["hostserial"] =
        R"({"success":true,"data":{"serialnumber":"\u001b]0;owned)" + std::string("\x1b[2J") + R"("}})";
    RoutingHost host(replies);
    ASSERT_TRUE(host.Listening());
    vexo::test::WriteFile(kDebugFlag, "");

    const ToolRun run = RunTool({"--verbose", "doctor"});
    EXPECT_NE(run.out.find("host serial"), std::string::npos) << run.out;
    for (const char c : run.err) {
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << TerminalSafe(run.err);
    }
    // The traces still reach the system log.
    bool traced = false;
    for (const std::string &line : vexo::test::SystemLog()->TakeMessages()) {
        traced = traced || line.find("\x1b[2J") != std::string::npos;
    }
    EXPECT_TRUE(traced);
}

TEST_F(ToolTest, RawIsForOneFactOnly)
{
    RoutingHost host(Replies(kHost));
    ASSERT_TRUE(host.Listening());
    for (const auto &args :
         {std::vector<std::string>{"--raw"}, std::vector<std::string>{"--raw", "--json", "serial"}}) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exit_code, 2) << args.size();
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
    EXPECT_TRUE(host.Requests().empty());
}

// The value a reader of the JSON gets for bytes that are not all UTF-8, and
// the exact bytes back from "value_hex".
void ExpectTextMember(json_object *fact, const std::string &bytes, const std::string &value)
{
    json_object *text = Member(fact, "value");
    ASSERT_NE(text, nullptr) << json_object_get_string(fact);
    EXPECT_EQ(
        std::string(json_object_get_string(text), static_cast<std::size_t>(json_object_get_string_len(text))),
        value);
    json_object *hex = Member(fact, "value_hex");
    if (value == bytes) {
        EXPECT_EQ(hex, nullptr);
    } else {
        ASSERT_NE(hex, nullptr) << json_object_get_string(fact);
        EXPECT_EQ(json_object_get_string(hex), HexBytes(bytes));
    }
}

// Every byte 0x01..0xFF as a host serial and, 35 bytes being the most the
// library reads, in slices as guest serials; none of the bytes 0x80..0xFF in
// this order forms a character, so each stands for one U+FFFD.
TEST_F(ToolTest, JsonIsStrictUtf8ForEveryByteValue)
{
    std::string every;
    std::string every_as_text;
    for (int byte = 1; byte <= 0xff; ++byte) {
        every += static_cast<char>(byte);
        every_as_text += byte < 0x80 ? std::string(1, static_cast<char>(byte)) : kReplacement;
    }
    RoutingHost host(RepliesWithSerial(every));
    ASSERT_TRUE(host.Listening());
    constexpr std::size_t kSlice = 32;
    for (std::size_t start = 0; start < every.size(); start += kSlice) {
        const std::string slice = every.substr(start, kSlice);
        SCOPED_TRACE(HexBytes(slice));
        WriteGuestSerial(slice);

        const ToolRun run = RunTool({"--json"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        Json report = ParseStrictJson(run.out);
        ASSERT_NE(report, nullptr) << run.out;
        ExpectTextMember(Member(report.get(), "host_serial"), every, every_as_text);
        std::string slice_as_text;
        for (const char c : slice) {
            slice_as_text += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : kReplacement;
        }
        ExpectTextMember(Member(report.get(), "guest_serial"), slice, slice_as_text);
    }
}

TEST_F(ToolTest, JsonKeepsCharactersAndMarksACutOne)
{
    struct Case {
        const char *name;
        std::string file;
        std::string bytes;  // what the library gives
        std::string value;
    };
    const std::string a34(34, 'A');
    const std::vector<Case> cases = {
        // The library stops after 35 bytes, inside the two bytes of U+00E9.
        {"cut after 35 bytes", a34 + "\xc3\xa9", a34 + "\xc3", a34 + kReplacement},
        {"whole characters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C1 control and bidi override", "\xc2\x9b\xe2\x80\xae", "\xc2\x9b\xe2\x80\xae",
         "\xc2\x9b\xe2\x80\xae"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteGuestSerial(c.file);
        for (const char *command : {"serial", ""}) {
            const ToolRun run = RunTool(*command != '\0' ? std::vector<std::string>{"--json", command}
                                                         : std::vector<std::string>{"--json"});
            Json report = ParseStrictJson(run.out);
            ASSERT_NE(report, nullptr) << run.out;
            ExpectTextMember(Member(report.get(), "guest_serial"), c.bytes, c.value);
        }
        const ToolRun bare = RunTool({"serial"});
        EXPECT_EQ(bare.out, TerminalSafe(c.bytes) + "\n");
    }
}

// The library's socket and its log connection take the lowest free
// descriptors; the tool's output must still go to its stdout or nowhere.
TEST_F(ToolTest, ClosedStandardDescriptorsNeverRedirectTheOutput)
{
    struct Case {
        const char *name;
        bool stdin_closed;
        Stdout out;
        bool stderr_closed;
        std::vector<std::string> args;
        int exit_code;
        const char *message;  // on stderr; null when it is closed or silent
    };
    const char *const k_bad_fd = "vexopexa: cannot write the output: Bad file descriptor\n";
    const std::vector<Case> cases = {
        {"stdin closed", true, Stdout::kCaptured, false, {}, 0, ""},
        {"stdin and stdout closed", true, Stdout::kClosed, false, {}, 1, k_bad_fd},
        {"stdout closed", false, Stdout::kClosed, false, {}, 1, k_bad_fd},
        {"stdout closed, one fact", true, Stdout::kClosed, false, {"host-serial"}, 1, k_bad_fd},
        {"all three closed", true, Stdout::kClosed, true, {}, 1, nullptr},
        {"stdout is /dev/full",
         false,
         Stdout::kFull,
         false,
         {},
         1,
         "vexopexa: cannot write the output: No space left on device\n"},
        {"stdout is a pipe nobody reads",
         false,
         Stdout::kBrokenPipe,
         false,
         {"--json"},
         1,
         "vexopexa: cannot write the output: Broken pipe\n"},
    };
    RoutingHost host(Replies(kHost));
    ASSERT_TRUE(host.Listening());
    WriteGuestSerial(kGuestSerial);
    vexo::test::WriteFile(kDebugFlag, "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexo::test::SystemLog()->Take();
        RunOptions options;
        options.stdin_closed = c.stdin_closed;
        options.out = c.out;
        options.stderr_closed = c.stderr_closed;
        const ToolRun run = RunTool(c.args, options);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (c.message != nullptr) {
            EXPECT_EQ(run.err, c.message);
        }
        if (c.out == Stdout::kCaptured) {
            EXPECT_EQ(Listing(run)["host serial"], kHost.serial);
        }
        // Only the library's own lines reach the system log, every one a
        // syslog record; the tool's answer is never among them.
        bool traced = false;
        for (const vexo::test::LogRecord &record : vexo::test::SystemLog()->Take()) {
            EXPECT_EQ(record.raw.rfind("<", 0), 0u) << record.raw;
            EXPECT_EQ(record.raw.find("guest uptime:"), std::string::npos) << record.raw;
            EXPECT_NE(record.raw, kHost.serial + "\n");
            traced = traced || record.message.find(kHost.serial) != std::string::npos;
        }
        EXPECT_TRUE(traced) << "the debug trace of the reply did not reach the system log";
    }
}

TEST_F(ToolTest, HelpAndVersionReportAFailedWrite)
{
    for (const char *flag : {"--help", "--version"}) {
        SCOPED_TRACE(flag);
        RunOptions options;
        options.out = Stdout::kClosed;
        const ToolRun closed = RunTool({flag}, options);
        EXPECT_EQ(closed.exit_code, 1);
        EXPECT_EQ(closed.err, "vexopexa: cannot write the output: Bad file descriptor\n");
        options.out = Stdout::kFull;
        const ToolRun full = RunTool({flag}, options);
        EXPECT_EQ(full.exit_code, 1);
        EXPECT_EQ(full.err, "vexopexa: cannot write the output: No space left on device\n");
    }
}

}  // namespace
}  // namespace vexo::tool::test
