// The tool's answer is bounded in time whatever the host service does, and
// the command line behaves as scripts expect.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool_fixture.h"
#include "vexo/unique_fd.h"

namespace vexo::tool::test {
namespace {

using Clock = std::chrono::steady_clock;

// The tool promises 6 s; a loaded machine gets one more before it counts as
// broken (three library waits in a row would take 15 s).
constexpr auto kListingBound = std::chrono::milliseconds(7000);

TEST_F(ToolTest, ListingEndsWithinSixSecondsWhateverTheHostDoes)
{
    struct Case {
        const char *name;
        std::function<std::shared_ptr<void>()> host;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"takes the request, never answers",
         [] {
             return std::make_shared<vexo::test::FakeHost>(std::vector<vexo::test::HostStep>{
                 vexo::test::HostStep::ReadRequest(), vexo::test::HostStep::Hold(30000)});
         },
         "the host service took the connection but gave no answer within 5 s"},
        // Each byte comes before the library's wait for it runs out, so its
        // calls would go on for minutes.
        {"answers a byte every 4 s",
         [] {
             std::vector<vexo::test::HostStep> script = {vexo::test::HostStep::ReadRequest(),
                                                         vexo::test::HostStep::Header(200)};
             for (int i = 0; i < 8; ++i) {
                 script.push_back(vexo::test::HostStep::Send("{"));
                 script.push_back(vexo::test::HostStep::Hold(4000));
             }
             return std::make_shared<vexo::test::FakeHost>(script);
         },
         "the host service took the connection but gave no answer within 5 s"},
        {"never takes the connection",
         [] {
             // A backlog of 0 holds the one waiting connection made here.
             struct Full {
                 vexo::UniqueFd listener{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                 vexo::UniqueFd queued{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
             };
             auto full = std::make_shared<Full>();
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, kSocket);
             const auto *where = reinterpret_cast<const sockaddr *>(&address);
             EXPECT_EQ(bind(full->listener.Get(), where, sizeof address), 0) << std::strerror(errno);
             EXPECT_EQ(listen(full->listener.Get(), 0), 0);
             EXPECT_EQ(connect(full->queued.Get(), where, sizeof address), 0);
             return full;
         },
         "the host service did not take the connection within 5 s"},
    };
    WriteGuestSerial(kGuestSerial);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto host = c.host();
            const auto begin = Clock::now();
            const ToolRun run = RunTool({});
            const auto took = Clock::now() - begin;
            EXPECT_LT(took, kListingBound)
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            EXPECT_EQ(run.exit_code, 1);
            auto values = Listing(run);
            for (const char *label : {"host serial", "host version", "host hibernating"}) {
                EXPECT_EQ(values[label], "unavailable: no usable answer from the host service: " + c.reason +
                                             " (see the system log, or run with --verbose)")
                    << label;
            }
            EXPECT_EQ(values["guest serial"], kGuestSerial);
        }
        (void)unlink(kSocket);
    }
}

// A host fact that fails at once is still explained by an exchange of the
// tool's own, while another one waits for a silent answer.
TEST_F(ToolTest, QuickFailureIsExplainedWhileAnotherFactWaits)
{
    auto replies = Replies(kHost);
    replies["hostserial"] = R"({"success":false,"error":{"code":310,"message":"withheld"}})";
    replies.erase("status");
    vexo::test::FakeHost host(
        {vexo::test::HostStep::ReadRequest(),
         vexo::test::HostStep::Answer([replies](const std::string &frame) -> std::optional<std::string> {
             const auto reply = replies.find(RequestMethod(frame));
             if (reply == replies.end()) {
                 // No reply and no close: the hibernation question waits.
                 std::this_thread::sleep_for(std::chrono::seconds(8));
                 return std::nullopt;
             }
             return reply->second;
         })});
    const auto begin = Clock::now();
    const ToolRun run = RunTool({"--json"});
    EXPECT_LT(Clock::now() - begin, kListingBound);
    Json report = ParseStrictJson(run.out);
    ASSERT_NE(report, nullptr) << run.out;
    json_object *serial = Member(report.get(), "host_serial");
    EXPECT_EQ(json_object_get_int(Member(serial, "host_code")), 310) << run.out;
    EXPECT_EQ(json_object_get_string(Member(Member(report.get(), "host_version"), "value")),
              VersionText(kHost));
    EXPECT_NE(std::string(json_object_get_string(Member(Member(report.get(), "host_hibernation"), "error")))
                  .find("gave no answer within 5 s"),
              std::string::npos)
        << run.out;
}

TEST_F(ToolTest, ScriptFriendlyCommandLine)
{
    RoutingHost host(Replies(kHost));
    WriteGuestSerial(kGuestSerial);

    // Options that take no value refuse one, with the program's name first.
    for (const auto &args : std::vector<std::vector<std::string>>{{"--json=1"},
                                                                  {"--json=true"},
                                                                  {"serial", "--raw=1"},
                                                                  {"--verbose=yes"},
                                                                  {"--pretty"},
                                                                  {"nonsense"}}) {
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exit_code, 2) << args.front();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("vexopexa: ", 0), 0u) << run.err;
    }
    EXPECT_EQ(RunTool({"--json=1"}).err,
              "vexopexa: option '--json' takes no value\nTry 'vexopexa --help' for more information.\n");

    // help as a command, for the tool and for one command.
    const ToolRun help = RunTool({"help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, RunTool({"--help"}).out);
    const ToolRun command_help = RunTool({"help", "watch"});
    EXPECT_EQ(command_help.exit_code, 0);
    EXPECT_NE(command_help.out.find("--interval"), std::string::npos) << command_help.out;
    EXPECT_EQ(RunTool({"help", "nonsense"}).exit_code, 2);

    // Compact JSON by default, indented with --pretty, the same document.
    const ToolRun compact = RunTool({"--json", "host-version"});
    const ToolRun pretty = RunTool({"--json", "--pretty", "host-version"});
    EXPECT_EQ(std::count(compact.out.begin(), compact.out.end(), '\n'), 1) << compact.out;
    EXPECT_GT(std::count(pretty.out.begin(), pretty.out.end(), '\n'), 2) << pretty.out;
    Json a = ParseStrictJson(compact.out);
    Json b = ParseStrictJson(pretty.out);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr) << pretty.out;
    EXPECT_TRUE(json_object_equal(a.get(), b.get()));

    // The listing keeps the human uptime; the command gives seconds alone.
    const ToolRun uptime = RunTool({"uptime"});
    const auto listed = Listing(RunTool({}));
    const UptimeCheck check = CheckUptimeText(listed.at("guest uptime"));
    ASSERT_TRUE(check.seconds.has_value()) << check.problem;
    ASSERT_FALSE(uptime.out.empty());
    const long seconds = std::stol(uptime.out);
    EXPECT_EQ(uptime.out, std::to_string(seconds) + "\n");
    EXPECT_LE(std::labs(seconds - *check.seconds), 2);
}

}  // namespace
}  // namespace vexo::tool::test
