// The tool binary run as a guest would run it, inside the test sandbox: the
// host service, the serial file and the system log are the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log_sink.h"
#include "routing_host.h"
#include "run_tool.h"
#include "sandbox.h"
#include "tool_test_util.h"

namespace vexotool::test {
namespace {

constexpr const char kSocket[] = "/usr/vexo/pexa/pexa_host.sock";
constexpr const char kSerialFile[] = "/usr/vexo/etc/vexopexa/serial";
constexpr const char kDebugFlag[] = "/tmp/pexa_debug";

const std::string kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
const std::string kVersionRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"})";
const std::string kHibernationRequest = R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"})";

// A request frame as the library sends it: native length of text plus NUL.
std::string RequestFrame(const std::string &text)
{
    const auto length = static_cast<std::uint32_t>(text.size() + 1);
    return std::string(reinterpret_cast<const char *>(&length), sizeof length) + text + std::string(1, '\0');
}

struct HostFacts {
    std::string serial;
    int version[4];
    bool hibernating;
};

std::map<std::string, std::string> Replies(const HostFacts &facts)
{
    return {
        {"hostserial", R"({"success":true,"data":{"serialnumber":")" + facts.serial + R"("}})"},
        {"hostversion", "{\"success\":true,\"data\":{\"majorversion\":" + std::to_string(facts.version[0]) +
                            ",\"minorversion\":" + std::to_string(facts.version[1]) +
                            ",\"buildnumber\":" + std::to_string(facts.version[2]) +
                            ",\"smallfixnumber\":" + std::to_string(facts.version[3]) + "}}"},
        {"status", std::string(R"({"success":true,"data":{"is_hibernation":)") +
                       (facts.hibernating ? "true" : "false") + "}}"},
    };
}

std::string VersionText(const HostFacts &facts)
{
    return std::to_string(facts.version[0]) + "." + std::to_string(facts.version[1]) + "." +
           std::to_string(facts.version[2]) + "." + std::to_string(facts.version[3]);
}

const HostFacts kHost{"HS-" + std::to_string(getpid()), {7, 0, 12, 305}, false};
const std::string kGuestSerial = "GS" + std::to_string(getpid() * 7919L);

const std::vector<std::string> kLabels = {"host serial",  "host version",    "host hibernating", "guest serial",
                                          "guest uptime", "privileged mode", "docker"};
const std::vector<std::string> kKeys = {"host_serial",  "host_version",    "host_hibernation", "guest_serial",
                                        "guest_uptime", "privileged_mode", "docker"};

std::string Joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        ASSERT_NE(vexotest::SystemLog(), nullptr) << "no log sink at /dev/log";
        unlink(kSocket);
        unlink(kSerialFile);
        unlink(kDebugFlag);
        vexotest::SystemLog()->Take();
    }

    void TearDown() override
    {
        unlink(kSerialFile);
        unlink(kSocket);
    }

    static void WriteGuestSerial(const std::string &serial) { vexotest::WriteFile(kSerialFile, serial); }

    // The listing as label -> value, after checking it has every label once,
    // in order.
    static std::map<std::string, std::string> Listing(const ToolRun &run)
    {
        std::map<std::string, std::string> values;
        std::vector<std::string> labels;
        for (const auto &[label, value] : ParseListing(run.out)) {
            labels.push_back(label);
            values[label] = value;
        }
        EXPECT_EQ(labels, kLabels) << run.out;
        return values;
    }
};

TEST_F(ToolTest, ListsEveryFactWhenTheHostAnswers)
{
    for (const bool hibernating : {false, true}) {
        SCOPED_TRACE(hibernating ? "host hibernating" : "host awake");
        HostFacts facts = kHost;
        facts.hibernating = hibernating;
        RoutingHost host(Replies(facts));
        ASSERT_TRUE(host.listening());
        WriteGuestSerial(kGuestSerial);

        const ToolRun run = RunTool({});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        auto values = Listing(run);
        EXPECT_EQ(values["host serial"], facts.serial);
        EXPECT_EQ(values["host version"], VersionText(facts));
        EXPECT_EQ(values["host hibernating"], hibernating ? "yes" : "no");
        EXPECT_EQ(values["guest serial"], kGuestSerial);
        const UptimeCheck uptime = CheckUptimeText(values["guest uptime"]);
        EXPECT_TRUE(uptime.seconds.has_value()) << uptime.problem;
        EXPECT_EQ(values["privileged mode"], "yes");
        EXPECT_EQ(values["docker"], "no");

        // One connection per host fact, each carrying exactly its request.
        EXPECT_EQ(host.Requests(), (std::vector<std::string>{RequestFrame(kSerialRequest), RequestFrame(kVersionRequest),
                                                              RequestFrame(kHibernationRequest)}));
    }
}

// Host facts fail in different ways; the reason names what is at the socket
// path, and the guest facts are still shown.
TEST_F(ToolTest, HostFailureIsNamedAndGuestFactsStillShown)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> replies;  // host started when not empty
        bool fileAtSocketPath;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"no host service", {}, false, "no usable answer from the host service: nothing listens at /usr/vexo/pexa/pexa_host.sock"},
        {"host refuses",
         {{"hostserial", R"({"success":false})"}, {"hostversion", R"({"success":false})"}, {"status", R"({"success":false})"}},
         false,
         "no usable answer from the host service at /usr/vexo/pexa/pexa_host.sock: the host service refused or gave an "
         "unusable answer"},
        {"host closes without a reply",
         {{"unknown", "{}"}},
         false,
         "no usable answer from the host service at /usr/vexo/pexa/pexa_host.sock: the host service refused or gave an "
         "unusable answer"},
        {"a plain file at the socket path", {}, true,
         "no usable answer from the host service: /usr/vexo/pexa/pexa_host.sock is not a socket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RoutingHost> host;
        if (!c.replies.empty()) {
            host = std::make_unique<RoutingHost>(c.replies);
            ASSERT_TRUE(host->listening());
        }
        if (c.fileAtSocketPath) {
            vexotest::WriteFile(kSocket, "");
        }
        WriteGuestSerial(kGuestSerial);

        const ToolRun run = RunTool({});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        auto values = Listing(run);
        const std::string unavailable = std::string("unavailable: ") + c.reason + " (see the system log, or run with --verbose)";
        for (const char *label : {"host serial", "host version", "host hibernating"}) {
            EXPECT_EQ(values[label], unavailable) << label;
        }
        EXPECT_EQ(values["guest serial"], kGuestSerial);
        EXPECT_TRUE(CheckUptimeText(values["guest uptime"]).seconds.has_value()) << values["guest uptime"];
        EXPECT_EQ(values["privileged mode"], "yes");
        EXPECT_EQ(values["docker"], "no");
        if (host) {
            EXPECT_EQ(host->Requests().size(), 3u);
        }
        host.reset();
        unlink(kSocket);
    }
}

TEST_F(ToolTest, MissingGuestSerialIsNamedAsOpenFailed)
{
    RoutingHost host(Replies(kHost));
    ASSERT_TRUE(host.listening());

    const ToolRun run = RunTool({});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    auto values = Listing(run);
    EXPECT_EQ(values["guest serial"], "unavailable: open failed (code 0x0900)");
    EXPECT_EQ(values["host serial"], kHost.serial);
    EXPECT_EQ(values["host version"], VersionText(kHost));
    EXPECT_EQ(values["host hibernating"], "no");
    EXPECT_TRUE(CheckUptimeText(values["guest uptime"]).seconds.has_value()) << values["guest uptime"];
}

// Every fact is a member with its source and either a value or an error.
TEST_F(ToolTest, JsonCarriesSourceAndValueOrErrorPerFact)
{
    struct Case {
        const char *name;
        bool hostUp;
        bool guestSerial;
    };
    for (const Case &c : {Case{"all facts", true, true}, Case{"host down, serial missing", false, false},
                          Case{"host up, serial missing", true, false}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RoutingHost> host;
        if (c.hostUp) {
            host = std::make_unique<RoutingHost>(Replies(kHost));
            ASSERT_TRUE(host->listening());
        }
        if (c.guestSerial) {
            WriteGuestSerial(kGuestSerial);
        } else {
            unlink(kSerialFile);
        }

        const ToolRun run = RunTool({"--json"});
        EXPECT_EQ(run.exitCode, c.hostUp && c.guestSerial ? 0 : 1) << run.err;
        Json report = ParseJson(run.out);
        ASSERT_NE(report, nullptr) << run.out;
        EXPECT_EQ(MemberNames(report.get()), kKeys);

        for (const std::string &key : kKeys) {
            SCOPED_TRACE(key);
            json_object *fact = Member(report.get(), key.c_str());
            ASSERT_NE(fact, nullptr);
            const bool fromHost = key.rfind("host_", 0) == 0;
            json_object *source = Member(fact, "source");
            ASSERT_NE(source, nullptr);
            EXPECT_STREQ(json_object_get_string(source), fromHost ? "host" : "guest");
            const bool shouldFail = (fromHost && !c.hostUp) || (key == "guest_serial" && !c.guestSerial);
            EXPECT_EQ(Member(fact, "value") == nullptr, shouldFail) << json_object_get_string(fact);
            EXPECT_EQ(Member(fact, "error") == nullptr, !shouldFail) << json_object_get_string(fact);
            if (shouldFail && fromHost) {
                EXPECT_NE(std::string(json_object_get_string(Member(fact, "error"))).find("nothing listens at " + std::string(kSocket)),
                          std::string::npos);
                EXPECT_EQ(Member(fact, "code"), nullptr);
            }
        }

        json_object *serial = Member(report.get(), "guest_serial");
        if (c.guestSerial) {
            EXPECT_STREQ(json_object_get_string(Member(serial, "value")), kGuestSerial.c_str());
        } else {
            EXPECT_STREQ(json_object_get_string(Member(serial, "error")), "open failed");
            ASSERT_NE(Member(serial, "code"), nullptr);
            EXPECT_TRUE(json_object_is_type(Member(serial, "code"), json_type_int));
            EXPECT_EQ(json_object_get_int(Member(serial, "code")), 0x0900);
        }
        if (c.hostUp) {
            EXPECT_STREQ(json_object_get_string(Member(Member(report.get(), "host_serial"), "value")), kHost.serial.c_str());
            EXPECT_STREQ(json_object_get_string(Member(Member(report.get(), "host_version"), "value")),
                         VersionText(kHost).c_str());
            json_object *hibernation = Member(Member(report.get(), "host_hibernation"), "value");
            ASSERT_NE(hibernation, nullptr);
            EXPECT_TRUE(json_object_is_type(hibernation, json_type_boolean));
            EXPECT_FALSE(json_object_get_boolean(hibernation));
        }
        json_object *uptime = Member(report.get(), "guest_uptime");
        ASSERT_NE(Member(uptime, "value"), nullptr);
        EXPECT_TRUE(json_object_is_type(Member(uptime, "value"), json_type_int));
        const std::int64_t seconds = json_object_get_int64(Member(uptime, "value"));
        EXPECT_GE(seconds, 0);
        EXPECT_EQ(ParseHumanDuration(json_object_get_string(Member(uptime, "human"))), seconds);
        for (const char *key : {"privileged_mode", "docker"}) {
            json_object *flag = Member(Member(report.get(), key), "value");
            ASSERT_NE(flag, nullptr);
            EXPECT_TRUE(json_object_is_type(flag, json_type_boolean));
            EXPECT_EQ(json_object_get_boolean(flag) != 0, std::string(key) == "privileged_mode");
        }
    }
}

// Each subcommand shows its own fact and asks the host only for it.
TEST_F(ToolTest, EachSubcommandShowsItsFactAlone)
{
    struct Case {
        const char *command;
        const char *key;
        std::string value;  // empty: the uptime form is checked instead
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"host-serial", "host_serial", kHost.serial, {RequestFrame(kSerialRequest)}},
        {"host-version", "host_version", VersionText(kHost), {RequestFrame(kVersionRequest)}},
        {"hibernation", "host_hibernation", "no", {RequestFrame(kHibernationRequest)}},
        {"serial", "guest_serial", kGuestSerial, {}},
        {"uptime", "guest_uptime", "", {}},
        {"privileged", "privileged_mode", "yes", {}},
        {"docker", "docker", "no", {}},
    };
    WriteGuestSerial(kGuestSerial);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        {
            RoutingHost host(Replies(kHost));
            ASSERT_TRUE(host.listening());
            const ToolRun run = RunTool({c.command});
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "");
            ASSERT_FALSE(run.out.empty());
            EXPECT_EQ(run.out.back(), '\n');
            const std::string line = run.out.substr(0, run.out.size() - 1);
            if (c.value.empty()) {
                const UptimeCheck uptime = CheckUptimeText(line);
                EXPECT_TRUE(uptime.seconds.has_value()) << uptime.problem;
            } else {
                EXPECT_EQ(line, c.value);
            }
            EXPECT_EQ(host.Requests(), c.requests);
        }
        for (const auto &args : {std::vector<std::string>{c.command, "--json"}, std::vector<std::string>{"--json", c.command}}) {
            SCOPED_TRACE(Joined(args));
            RoutingHost host(Replies(kHost));
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            Json report = ParseJson(run.out);
            ASSERT_NE(report, nullptr) << run.out;
            EXPECT_EQ(MemberNames(report.get()), std::vector<std::string>{c.key});
            json_object *value = Member(Member(report.get(), c.key), "value");
            ASSERT_NE(value, nullptr) << run.out;
            if (!c.value.empty() && json_object_is_type(value, json_type_string)) {
                EXPECT_EQ(json_object_get_string(value), c.value);
            }
            EXPECT_EQ(host.Requests(), c.requests);
        }
    }
}

TEST_F(ToolTest, FailingSubcommandExitsOneAndSaysWhyOnStderr)
{
    struct Case {
        const char *command;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"serial", "vexopexa: guest serial unavailable: open failed (code 0x0900)\n"},
        {"host-serial", "vexopexa: host serial unavailable: no usable answer from the host service: nothing listens at "
                        "/usr/vexo/pexa/pexa_host.sock (see the system log, or run with --verbose)\n"},
        {"hibernation", "vexopexa: host hibernating unavailable: no usable answer from the host service: nothing listens "
                        "at /usr/vexo/pexa/pexa_host.sock (see the system log, or run with --verbose)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const ToolRun run = RunTool({c.command});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message);
    }
}

// The library logs why a host fact failed; --verbose copies its lines to
// stderr, and without it they go to the system log only.
TEST_F(ToolTest, VerboseShowsTheLibraryLogOnStderr)
{
    const std::string libraryLine = "error when connect socket";
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "--verbose" : "quiet");
        std::vector<std::string> args = {"host-serial"};
        if (verbose) {
            args.insert(args.begin(), "--verbose");
        }
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.find(libraryLine) != std::string::npos, verbose) << run.err;
        EXPECT_EQ(run.err.find("see the library's log lines above") != std::string::npos, verbose) << run.err;

        bool logged = false;
        for (const vexotest::LogRecord &record : vexotest::SystemLog()->Take()) {
            logged = logged || record.message.find(libraryLine) != std::string::npos;
            EXPECT_NE(record.raw.find("vexopexa"), std::string::npos) << record.raw;
        }
        EXPECT_TRUE(logged) << "the library's line did not reach the system log";
    }
}

TEST_F(ToolTest, UsageErrorsExitTwoAndAskNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"bogus"}, {"serial", "uptime"}, {"serial", "extra"}, {"--json=maybe"}, {"-x"},
    };
    RoutingHost host(Replies(kHost));
    ASSERT_TRUE(host.listening());
    WriteGuestSerial(kGuestSerial);
    for (const auto &args : cases) {
        SCOPED_TRACE(Joined(args));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
    EXPECT_TRUE(host.Requests().empty());
}

TEST_F(ToolTest, HelpAndVersionSucceed)
{
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "vexopexa " VEXO_PROJECT_VERSION "\n");

    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char *word : {"host-serial", "host-version", "hibernation", "serial", "uptime", "privileged", "docker",
                             "--json", "--verbose", "Exit status"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace vexotool::test
