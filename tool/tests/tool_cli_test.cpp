// The tool binary run as a guest would run it, inside the test sandbox: the
// host service, the serial file and the system log are the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace vexo::tool::test {
namespace {

// Takes a copy, so the caller's list keeps its order. Duplicates stay, which lets a comparison
// also check how often each request was sent.
std::vector<std::string> Sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

// Only labels a failing case: {"serial", "--json"} gives "serial --json". The arguments are not
// quoted, so an empty last one shows as a trailing space.
std::string Joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

// Runs the plain listing against a host that answers everything, once awake and once hibernating,
// so that "yes" and "no" are both seen to come from the host's reply.
TEST_F(ToolTest, ListsEveryFactWhenTheHostAnswers)
{
    for (const bool hibernating : {false, true}) {
        SCOPED_TRACE(hibernating ? "host hibernating" : "host awake");
        // The replies and the expected texts below both come from this one changed copy, so they
        // cannot drift apart.
        HostFacts facts = kHost;
        facts.hibernating = hibernating;
        RoutingHost host(Replies(facts));
        ASSERT_TRUE(host.Listening());
        WriteGuestSerial(kGuestSerial);

        const ToolRun run = RunTool({});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Not const, because indexing inserts an empty text for a missing label; a line absent
        // from the listing then fails its comparison instead of ending the test.
        auto values = Listing(run);
        EXPECT_EQ(values["host serial"], facts.serial);
        EXPECT_EQ(values["host version"], VersionText(facts));
        EXPECT_EQ(values["host hibernating"], hibernating ? "yes" : "no");
        EXPECT_EQ(values["guest serial"], kGuestSerial);
        const UptimeCheck uptime = CheckUptimeText(values["guest uptime"]);
        EXPECT_TRUE(uptime.seconds.has_value()) << uptime.problem;
        // Neither of these facts comes from the host; the values are what the tool finds inside
        // the test sandbox.
        EXPECT_EQ(values["privileged mode"], "yes");
        EXPECT_EQ(values["docker"], "no");

        // One connection per host fact, each carrying exactly its request;
        // they are asked at once, so in any order.
        EXPECT_EQ(Sorted(host.Requests()),
                  (std::vector<std::string>{RequestFrame(kSerialRequest), RequestFrame(kVersionRequest),
                                            RequestFrame(kHibernationRequest)}));
    }
}

// Host facts fail in different ways; the reason names what the tool found at
// the socket path or in its own exchange, and the guest facts are still shown.
TEST_F(ToolTest, HostFailureIsNamedAndGuestFactsStillShown)
{
    // What the tool finds at the socket path. kStaleSocket needs a real host for a moment, since
    // only a bound socket leaves a socket file behind.
    enum class AtPath { kNothing, kHost, kFile, kStaleSocket };
    struct Case {
        const char *name;
        AtPath at_path;
        std::map<std::string, std::string> replies;  // for AtPath::Host
        const char *reason;
    };
    // The first and the last two cases fail at the path itself, the middle two after a connection
    // was made. In "host closes without a reply" the map holds only a method the tool never asks
    // for, so each request is closed unanswered.
    const std::vector<Case> cases = {
        {"no host service",
         AtPath::kNothing,
         {},
         "no usable answer from the host service: no such file: /usr/vexo/pexa/pexa_host.sock"},
        {"host refuses",
         AtPath::kHost,
         {{"hostserial", R"({"success":false})"},
          {"hostversion", R"({"success":false})"},
          {"status", R"({"success":false})"}},
         "no usable answer from the host service: refused by the host service without a code"},
        {"host closes without a reply",
         AtPath::kHost,
         {{"unknown", "{}"}},
         "no usable answer from the host service: the host service closed the connection without answering"},
        {"a plain file at the socket path",
         AtPath::kFile,
         {},
         "no usable answer from the host service: /usr/vexo/pexa/pexa_host.sock is not a socket"},
        {"a socket nobody listens on",
         AtPath::kStaleSocket,
         {},
         "no usable answer from the host service: nothing listens at /usr/vexo/pexa/pexa_host.sock "
         "(connection refused)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A pointer, because some cases have no host and the stale one must end its host before
        // the tool runs.
        std::unique_ptr<RoutingHost> host;
        if (c.at_path == AtPath::kHost || c.at_path == AtPath::kStaleSocket) {
            host = std::make_unique<RoutingHost>(c.replies);
            ASSERT_TRUE(host->Listening());
        }
        if (c.at_path == AtPath::kStaleSocket) {
            // The host goes; its socket file stays.
            ASSERT_EQ(rename(kSocket, "/usr/vexo/pexa/kept.sock"), 0);
            // The socket file is moved aside while the host is destroyed, so that clean-up at the
            // usual path cannot remove it. Once moved back it is still a socket, but with no
            // listener, and connect() is refused.
            host.reset();
            ASSERT_EQ(rename("/usr/vexo/pexa/kept.sock", kSocket), 0);
        }
        if (c.at_path == AtPath::kFile) {
            // On Linux connect() reports ECONNREFUSED for a plain file as well as for a stale
            // socket, so the error number alone cannot give the two different reasons expected
            // here.
            vexo::test::WriteFile(kSocket, "");
        }
        WriteGuestSerial(kGuestSerial);

        const ToolRun run = RunTool({});
        EXPECT_EQ(run.exit_code, 1) << run.err;
        auto values = Listing(run);
        // All three host facts must carry the same full sentence, the closing hint included,
        // because each of them meets the same failure.
        const std::string unavailable =
            std::string("unavailable: ") + c.reason + " (see the system log, or run with --verbose)";
        for (const char *label : {"host serial", "host version", "host hibernating"}) {
            EXPECT_EQ(values[label], unavailable) << label;
        }
        EXPECT_EQ(values["guest serial"], kGuestSerial);
        EXPECT_TRUE(CheckUptimeText(values["guest uptime"]).seconds.has_value()) << values["guest uptime"];
        EXPECT_EQ(values["privileged mode"], "yes");
        EXPECT_EQ(values["docker"], "no");
        // True only for the kHost cases, as the stale case has reset its pointer. Each of the
        // three facts then accounts for two equal frames, six in all.
        if (host) {
            // The library's exchange, then the tool's own with the same request.
            EXPECT_EQ(Sorted(host->Requests()),
                      (std::vector<std::string>{RequestFrame(kSerialRequest), RequestFrame(kSerialRequest),
                                                RequestFrame(kVersionRequest), RequestFrame(kVersionRequest),
                                                RequestFrame(kHibernationRequest),
                                                RequestFrame(kHibernationRequest)}));
        }
        // The host goes first, then whatever the case left at the path, such as the plain file or
        // the stale socket. The next case needs the path free to bind or to find nothing there;
        // when nothing is left, the failing unlink does not matter.
        host.reset();
        (void)unlink(kSocket);
    }
}

// Only the serial file is absent here. One failed guest fact is enough for exit code 1, yet the
// host facts and the uptime must still be listed with their values.
TEST_F(ToolTest, MissingGuestSerialIsNamedAsOpenFailed)
{
    RoutingHost host(Replies(kHost));
    ASSERT_TRUE(host.Listening());

    const ToolRun run = RunTool({});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    auto values = Listing(run);
    EXPECT_EQ(values["guest serial"],
              "unavailable: open failed: /usr/vexo/etc/vexopexa/serial (code 0x0900)");
    EXPECT_EQ(values["host serial"], kHost.serial);
    EXPECT_EQ(values["host version"], VersionText(kHost));
    EXPECT_EQ(values["host hibernating"], "no");
    EXPECT_TRUE(CheckUptimeText(values["guest uptime"]).seconds.has_value()) << values["guest uptime"];
}

// Every fact is a member with its source and either a value or an error.
TEST_F(ToolTest, JsonCarriesSourceAndValueOrErrorPerFact)
{
    // The two flags decide which facts must fail; everything else expected in the loop is worked
    // out from them.
    struct Case {
        const char *name;
        bool host_up;
        bool guest_serial;
    };
    for (const Case &c : {Case{"all facts", true, true}, Case{"host down, serial missing", false, false},
                          Case{"host up, serial missing", true, false}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RoutingHost> host;
        if (c.host_up) {
            host = std::make_unique<RoutingHost>(Replies(kHost));
            ASSERT_TRUE(host->Listening());
        }
        // A serial file written for an earlier case is still there, so a case without one has to
        // remove it.
        if (c.guest_serial) {
            WriteGuestSerial(kGuestSerial);
        } else {
            (void)unlink(kSerialFile);
        }

        const ToolRun run = RunTool({"--json"});
        // 0 needs every fact to succeed: with the host up but the serial missing the result is
        // already 1.
        EXPECT_EQ(run.exit_code, c.host_up && c.guest_serial ? 0 : 1) << run.err;
        Json report = ParseJson(run.out);
        ASSERT_NE(report, nullptr) << run.out;
        // The whole list of names is compared, so an additional member fails just as a missing one
        // does.
        EXPECT_EQ(MemberNames(report.get()), kKeys);

        for (const std::string &key : kKeys) {
            SCOPED_TRACE(key);
            json_object *fact = Member(report.get(), key.c_str());
            ASSERT_NE(fact, nullptr);
            // rfind() with position 0 can match only at the start, so this is a prefix test:
            // "host_serial" passes and "guest_serial" does not.
            const bool from_host = key.rfind("host_", 0) == 0;
            json_object *source = Member(fact, "source");
            ASSERT_NE(source, nullptr);
            EXPECT_STREQ(json_object_get_string(source), from_host ? "host" : "guest");
            // With the host down and no serial file this holds for the host_ keys and
            // guest_serial; with the host up and no serial file, for guest_serial alone.
            const bool should_fail = (from_host && !c.host_up) || (key == "guest_serial" && !c.guest_serial);
            // Together with the next check this demands exactly one of "value" and "error": never
            // both, never neither.
            EXPECT_EQ(Member(fact, "value") == nullptr, should_fail) << json_object_get_string(fact);
            EXPECT_EQ(Member(fact, "error") == nullptr, !should_fail) << json_object_get_string(fact);
            if (should_fail && from_host) {
                EXPECT_NE(std::string(json_object_get_string(Member(fact, "error")))
                              .find("no such file: " + std::string(kSocket)),
                          std::string::npos);
                // A missing socket file is the tool's own finding and has no number to report,
                // unlike the serial file's failure, which must have a "code".
                EXPECT_EQ(Member(fact, "code"), nullptr);
            }
        }

        json_object *serial = Member(report.get(), "guest_serial");
        if (c.guest_serial) {
            EXPECT_STREQ(json_object_get_string(Member(serial, "value")), kGuestSerial.c_str());
        } else {
            EXPECT_STREQ(json_object_get_string(Member(serial, "error")),
                         "open failed: /usr/vexo/etc/vexopexa/serial");
            ASSERT_NE(Member(serial, "code"), nullptr);
            EXPECT_TRUE(json_object_is_type(Member(serial, "code"), json_type_int));
            // The code is a JSON integer, so this one is written as 2304 in the document, whereas
            // the listing prints it as 0x0900.
            EXPECT_EQ(json_object_get_int(Member(serial, "code")), 0x0900);
        }
        if (c.host_up) {
            EXPECT_STREQ(json_object_get_string(Member(Member(report.get(), "host_serial"), "value")),
                         kHost.serial.c_str());
            EXPECT_STREQ(json_object_get_string(Member(Member(report.get(), "host_version"), "value")),
                         VersionText(kHost).c_str());
            json_object *hibernation = Member(Member(report.get(), "host_hibernation"), "value");
            // json_object_get_boolean() also gives false for a null object. Without this check and
            // the type check, a missing value would pass as "not hibernating".
            ASSERT_NE(hibernation, nullptr);
            EXPECT_TRUE(json_object_is_type(hibernation, json_type_boolean));
            EXPECT_FALSE(json_object_get_boolean(hibernation));
        }
        json_object *uptime = Member(report.get(), "guest_uptime");
        ASSERT_NE(Member(uptime, "value"), nullptr);
        EXPECT_TRUE(json_object_is_type(Member(uptime, "value"), json_type_int));
        const std::int64_t seconds = json_object_get_int64(Member(uptime, "value"));
        EXPECT_GE(seconds, 0);
        // Turning the human text back into seconds must give exactly the number beside it, so both
        // have to come from one reading of the uptime; two readings could straddle a second.
        EXPECT_EQ(ParseHumanDuration(json_object_get_string(Member(uptime, "human"))), seconds);
        for (const char *key : {"privileged_mode", "docker"}) {
            json_object *flag = Member(Member(report.get(), key), "value");
            ASSERT_NE(flag, nullptr);
            EXPECT_TRUE(json_object_is_type(flag, json_type_boolean));
            // In the sandbox privileged_mode is true and docker is false, so the expected flag is
            // simply whether the key is the first of the two.
            EXPECT_EQ(json_object_get_boolean(flag) != 0, std::string(key) == "privileged_mode");
        }
    }
}

// Each subcommand shows its own fact and asks the host only for it.
TEST_F(ToolTest, EachSubcommandShowsItsFactAlone)
{
    // Pairs a command with its JSON key, since the names differ: "hibernation" reports
    // host_hibernation and "privileged" reports privileged_mode.
    struct Case {
        const char *command;
        const char *key;
        std::string value;  // empty: whole seconds are checked instead
        std::vector<std::string> requests;
    };
    // An empty request list is a demand, not a gap: the guest commands must not contact the host
    // at all, even though one is listening.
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
            // A new host for each run makes Requests() hold that run's frames alone. The block
            // ends its life before the next host is bound to the same path.
            RoutingHost host(Replies(kHost));
            ASSERT_TRUE(host.Listening());
            const ToolRun run = RunTool({c.command});
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.err, "");
            // Has to stop the test here, because back() on an empty string is undefined.
            ASSERT_FALSE(run.out.empty());
            EXPECT_EQ(run.out.back(), '\n');
            // Drops one newline only, so a second one, or any padding, would still show up in the
            // comparisons below.
            const std::string line = run.out.substr(0, run.out.size() - 1);
            if (c.value.empty()) {
                // Bare seconds for scripts; the human form is in the listing.
                EXPECT_FALSE(line.empty());
                // Digits alone: a sign, a decimal point or a unit would make the output harder for
                // a script to use, and fails here.
                EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
            } else {
                EXPECT_EQ(line, c.value);
            }
            EXPECT_EQ(host.Requests(), c.requests);
        }
        // The option must work on either side of the command, with the same document and the same
        // requests.
        for (const auto &args :
             {std::vector<std::string>{c.command, "--json"}, std::vector<std::string>{"--json", c.command}}) {
            SCOPED_TRACE(Joined(args));
            RoutingHost host(Replies(kHost));
            const ToolRun run = RunTool(args);
            EXPECT_EQ(run.exit_code, 0) << run.err;
            Json report = ParseJson(run.out);
            ASSERT_NE(report, nullptr) << run.out;
            EXPECT_EQ(MemberNames(report.get()), std::vector<std::string>{c.key});
            json_object *value = Member(Member(report.get(), c.key), "value");
            ASSERT_NE(value, nullptr) << run.out;
            // Only the serials and the host version are JSON strings. The yes/no facts are
            // booleans there and the uptime is a number with no expected text, so for those it is
            // enough that a value exists.
            if (!c.value.empty() && json_object_is_type(value, json_type_string)) {
                EXPECT_EQ(json_object_get_string(value), c.value);
            }
            EXPECT_EQ(host.Requests(), c.requests);
        }
    }
}

// Neither a host nor a serial file is set up, so each command fails. Stdout must stay empty, so
// that a script capturing it never takes an error text for a value.
TEST_F(ToolTest, FailingSubcommandExitsOneAndSaysWhyOnStderr)
{
    struct Case {
        const char *command;
        const char *message;
    };
    // The messages use the listing's label, not the command's name: "hibernation" reports "host
    // hibernating". Host failures end with the hint about the log; the serial's failure gives its
    // code instead.
    const std::vector<Case> cases = {
        {"serial",
         "vexopexa: guest serial unavailable: open failed: /usr/vexo/etc/vexopexa/serial (code 0x0900)\n"},
        {"host-serial",
         "vexopexa: host serial unavailable: no usable answer from the host service: no such file: "
         "/usr/vexo/pexa/pexa_host.sock (see the system log, or run with --verbose)\n"},
        {"hibernation",
         "vexopexa: host hibernating unavailable: no usable answer from the host service: no such "
         "file: /usr/vexo/pexa/pexa_host.sock (see the system log, or run with --verbose)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const ToolRun run = RunTool({c.command});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message);
    }
}

// The library logs why a host fact failed; --verbose copies its lines to
// stderr, and without it they go to the system log only.
TEST_F(ToolTest, VerboseShowsTheLibraryLogOnStderr)
{
    // No host is started, so the library's own connect fails and it logs this text.
    const std::string library_line = "error when connect socket";
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "--verbose" : "quiet");
        std::vector<std::string> args = {"host-serial"};
        if (verbose) {
            args.insert(args.begin(), "--verbose");
        }
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exit_code, 1);
        // Compares presence with the flag, which checks both directions: the line must appear with
        // --verbose and must be absent without it.
        EXPECT_EQ(run.err.find(library_line) != std::string::npos, verbose) << run.err;
        // The hint in the tool's own message changes too: it may point to "lines above" only when
        // they were really printed.
        EXPECT_EQ(run.err.find("see the library's log lines above") != std::string::npos, verbose) << run.err;

        // Expected in both passes, because --verbose adds a copy on stderr and does not divert the
        // log. One matching record is enough, but each record taken must carry the program's name.
        bool logged = false;
        for (const vexo::test::LogRecord &record : vexo::test::SystemLog()->Take()) {
            logged = logged || record.message.find(library_line) != std::string::npos;
            EXPECT_NE(record.raw.find("vexopexa"), std::string::npos) << record.raw;
        }
        EXPECT_TRUE(logged) << "the library's line did not reach the system log";
    }
}

// Each command line must be refused while it is parsed. An interval wrongly accepted would start a
// watch that does not end by itself; RunTool would kill it at the limit and report -1 instead of
// 2.
TEST_F(ToolTest, UsageErrorsExitTwoAndAskNothing)
{
    // 0.09 and 3600.5 lie just outside the accepted 0.1 to 3600 seconds; the other intervals are
    // forms that a lenient number parser might take, such as hex, an exponent or surrounding
    // spaces.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"bogus"},
        {"serial", "uptime"},
        {"serial", "extra"},
        {"--json=maybe"},
        {"-x"},
        // Only a plain decimal number of seconds in the range is an interval.
        {"watch", "--interval", "nan"},
        {"watch", "--interval", "inf"},
        {"watch", "--interval", "0x1p-3"},
        {"watch", "--interval", " 1"},
        {"watch", "--interval", "1 "},
        {"watch", "--interval", "1e0"},
        {"watch", "--interval", "+1"},
        {"watch", "--interval", "0.09"},
        {"watch", "--interval", "3600.5"},
        {"watch", "--interval", "."},
        {"watch", "--interval", ""},
    };
    // The host is ready and the serial exists, so nothing but the arguments can make these runs
    // fail. One host serves all the cases, and the check after the loop therefore covers every run
    // at once.
    RoutingHost host(Replies(kHost));
    ASSERT_TRUE(host.Listening());
    WriteGuestSerial(kGuestSerial);
    for (const auto &args : cases) {
        SCOPED_TRACE(Joined(args));
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err, "");
    }
    EXPECT_TRUE(host.Requests().empty());
}

// Both options must work with no host and no serial file present, and must print to stdout.
TEST_F(ToolTest, HelpAndVersionSucceed)
{
    const ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The version macro has to be a string literal, because it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(version.out, "vexopexa " VEXO_PROJECT_VERSION "\n");

    const ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The words may stand anywhere in the text, which leaves the layout and wording of the help
    // free to change.
    for (const char *word : {"host-serial", "host-version", "hibernation", "serial", "uptime", "privileged",
                             "docker", "--json", "--verbose", "Exit status"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace vexo::tool::test
