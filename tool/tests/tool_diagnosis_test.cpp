// The reason the tool gives when the library could not get a host fact: it
// looks at the socket's path and asks the host service once itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "text_safety.h"
#include "tool_fixture.h"
#include "vexo/unique_fd.h"

namespace vexo::tool::test {
namespace {

constexpr uid_t kNobody = 65534;

struct Case {
    const char *name;
    const char *command;  // host-serial, host-version or hibernation
    // Starts the host (or leaves it away) and sets the scene.
    std::function<std::unique_ptr<vexo::test::FakeHost>()> scene;
    std::string reason;  // empty: the fact is shown
    std::optional<int> host_code = std::nullopt;
};

std::unique_ptr<vexo::test::FakeHost> HostAnswering(const std::string &method, const std::string &reply)
{
    auto replies = Replies(kHost);
    replies[method] = reply;
    return std::make_unique<RoutingHost>(replies);
}

std::string Refusal(int code, const std::string &message)
{
    return R"({"success":false,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
           JsonQuoted(message) + "}}";
}

const char *Label(const std::string &command)
{
    return command == "host-serial"    ? "host serial"
           : command == "host-version" ? "host version"
                                       : "host hibernating";
}

const char *Key(const std::string &command)
{
    return command == "host-serial"    ? "host_serial"
           : command == "host-version" ? "host_version"
                                       : "host_hibernation";
}

class ToolDiagnosisTest : public ToolTest {
protected:
    // Runs the case's command as text and as JSON and checks the reason in
    // both; false when the tool could not run as the user asked for.
    bool Check(const Case &c, std::optional<uid_t> uid = std::nullopt, bool also_json = true)
    {
        SCOPED_TRACE(c.name);
        auto host = c.scene();
        if (host) {
            EXPECT_TRUE(host->Listening());
        }
        RunOptions options;
        options.uid = uid;
        const ToolRun run = RunTool({c.command}, options);
        if (!run.not_run.empty()) {
            skip_reason_ = run.not_run;
            return false;
        }
        const std::string hint = " (see the system log, or run with --verbose)";
        const std::string words = "no usable answer from the host service: " + c.reason;
        if (c.reason.empty()) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.out, kHost.serial + "\n");
        } else {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, std::string("vexopexa: ") + Label(c.command) +
                                   " unavailable: " + TerminalSafe(words) + hint + "\n");
        }

        if (!also_json) {
            return true;
        }
        const ToolRun json = RunTool({"--json", c.command}, options);
        Json report = ParseStrictJson(json.out);
        EXPECT_NE(report, nullptr) << json.out;
        json_object *fact = Member(report.get(), Key(c.command));
        if (!c.reason.empty()) {
            json_object *error = Member(fact, "error");
            EXPECT_NE(error, nullptr) << json.out;
            EXPECT_EQ(error != nullptr ? json_object_get_string(error) : "", Utf8Replaced(words + hint));
            json_object *code = Member(fact, "host_code");
            EXPECT_EQ(code != nullptr ? std::optional<int>(json_object_get_int(code)) : std::nullopt,
                      c.host_code);
        }
        return true;
    }

    std::string skip_reason_;
};

// Permissions do not hold back root, so these run the tool as nobody; the
// first case shows that nobody gets the fact where the modes let it.
TEST_F(ToolDiagnosisTest, PermissionDeniedOnTheDirectoryOrTheSocket)
{
    const auto host_with_socket_mode = [](mode_t mode) {
        auto host = std::make_unique<RoutingHost>(Replies(kHost));
        (void)chmod(kSocket, mode);
        return host;
    };
    const std::vector<Case> cases = {
        {"socket open to others", "host-serial", [&] { return host_with_socket_mode(0666); }, ""},
        {"directory closed to others", "host-serial",
         [&] {
             auto host = host_with_socket_mode(0666);
             (void)chmod(kSocketDir, 0700);
             return host;
         },
         "permission denied: may not enter the directory /usr/vexo/pexa"},
        {"socket closed to others", "host-version", [&] { return host_with_socket_mode(0600); },
         "permission denied on the socket /usr/vexo/pexa/pexa_host.sock"},
    };
    for (const Case &c : cases) {
        if (!Check(c, kNobody)) {
            GTEST_SKIP() << skip_reason_;
        }
        RestoreSocketDir();
    }
}

TEST_F(ToolDiagnosisTest, WhatStandsAtThePath)
{
    const std::vector<Case> cases = {
        {"no directory", "host-serial",
         [] {
             (void)rmdir(kSocketDir);
             return nullptr;
         },
         "no such directory: /usr/vexo/pexa"},
        {"a file for the directory", "hibernation",
         [] {
             (void)rmdir(kSocketDir);
             vexo::test::WriteFile(kSocketDir, "");
             return nullptr;
         },
         "/usr/vexo/pexa is not a directory"},
    };
    for (const Case &c : cases) {
        Check(c);
        RestoreSocketDir();
    }
}

// A host service that takes the request and then says nothing: the library
// gives up after its own wait, and the tool names the silence without a
// second wait. Text only: each run waits several seconds.
TEST_F(ToolDiagnosisTest, NoAnswerInTime)
{
    Check({"silent host", "host-serial",
           [] {
               return std::make_unique<vexo::test::FakeHost>(std::vector<vexo::test::HostStep>{
                   vexo::test::HostStep::ReadRequest(), vexo::test::HostStep::Hold(30000)});
           },
           "the host service took the connection but gave no answer within 5 s"},
          std::nullopt, false);
}

// A listener whose queue is full: the library's connect waits and gives up;
// a connect of the tool's that does not wait tells why.
TEST_F(ToolDiagnosisTest, ConnectionNotTakenInTime)
{
    vexo::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    vexo::UniqueFd queued(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kSocket);
    const auto *where = reinterpret_cast<const sockaddr *>(&address);
    // A backlog of 0 holds one waiting connection; the next one blocks.
    ASSERT_EQ(bind(listener.Get(), where, sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener.Get(), 0), 0) << std::strerror(errno);
    ASSERT_EQ(connect(queued.Get(), where, sizeof address), 0) << std::strerror(errno);
    Check({"full queue", "host-serial", [] { return nullptr; },
           "the host service did not take the connection within 5 s"},
          std::nullopt, false);
}

// The host's refusal codes in words, with the code.
TEST_F(ToolDiagnosisTest, RefusedByTheHostWithItsCode)
{
    const std::vector<Case> cases = {
        {"forbidden", "host-serial", [] { return HostAnswering("hostserial", Refusal(300, "forbidden")); },
         "refused by the host service: forbidden, this guest is not on the host's allow lists (code 300)",
         300},
        {"serial withheld", "host-serial",
         [] { return HostAnswering("hostserial", Refusal(310, "host serial number is withheld")); },
         "refused by the host service: the host withholds its serial number (code 310)", 310},
        {"version withheld", "host-version",
         [] { return HostAnswering("hostversion", Refusal(311, "host version is withheld")); },
         "refused by the host service: the host withholds its version (code 311)", 311},
        {"hibernation withheld", "hibernation",
         [] { return HostAnswering("status", Refusal(312, "hibernation state is withheld")); },
         "refused by the host service: the host withholds its hibernation state (code 312)", 312},
        {"serial unknown", "host-serial",
         [] { return HostAnswering("hostserial", Refusal(400, "host serial number is not available")); },
         "refused by the host service: the host's serial number is unknown (code 400)", 400},
        {"hibernation unknown", "hibernation",
         [] { return HostAnswering("status", Refusal(401, "hibernation state is not available")); },
         "refused by the host service: the host's hibernation state could not be checked (code 401)", 401},
        {"version not configured", "host-version",
         [] { return HostAnswering("hostversion", Refusal(402, "host version is not configured")); },
         "refused by the host service: the host's version is not configured (code 402)", 402},
        {"busy", "host-serial", [] { return HostAnswering("hostserial", Refusal(429, "busy, retry later")); },
         "refused by the host service: the host service is busy, retry later (code 429)", 429},
        {"internal error", "host-version",
         [] { return HostAnswering("hostversion", Refusal(500, "internal error")); },
         "refused by the host service: internal error of the host service (code 500)", 500},
        // A code the tool does not know comes with the host's own words, made
        // safe like any text from the host.
        {"unknown code", "host-serial",
         [] { return HostAnswering("hostserial", Refusal(777, "\x1b[2Jgone\nhost serial: FAKE")); },
         "refused by the host service with code 777: \x1b[2Jgone\nhost serial: FAKE", 777},
        {"unknown code, message not UTF-8", "host-version",
         [] { return HostAnswering("hostversion", Refusal(778, "bad \xff\xfe")); },
         "refused by the host service with code 778: bad \xff\xfe", 778},
        {"no code", "host-serial",
         [] { return HostAnswering("hostserial", R"({"success":false,"error":{}})"); },
         "refused by the host service without a code"},
    };
    for (const Case &c : cases) {
        Check(c);
    }
}

// Answers the library cannot use, named by what is wrong with them.
TEST_F(ToolDiagnosisTest, UnusableAnswers)
{
    const std::vector<Case> cases = {
        {"too long", "host-serial",
         [] {
             return std::make_unique<vexo::test::FakeHost>(std::vector<vexo::test::HostStep>{
                 vexo::test::HostStep::ReadRequest(), vexo::test::HostStep::Header(5000)});
         },
         "the host service's answer announces 5000 bytes, more than the 1023 a reply may hold"},
        {"not JSON", "host-version", [] { return HostAnswering("hostversion", "garbage"); },
         "the host service's answer is not JSON"},
        {"no serial", "host-serial",
         [] { return HostAnswering("hostserial", R"({"success":true,"data":{}})"); },
         "the host service's answer has no \"serialnumber\""},
        {"negative version", "host-version",
         [] {
             return HostAnswering(
                 "hostversion",
                 R"({"success":true,"data":{"majorversion":1,"minorversion":-1,"buildnumber":2,)"
                 R"("smallfixnumber":3}})");
         },
         "the host service's answer has no usable \"minorversion\" (an integer from 0 to 2147483647)"},
        {"hibernation as text", "hibernation",
         [] { return HostAnswering("status", R"({"success":true,"data":{"is_hibernation":"yes"}})"); },
         "the host service's answer has no boolean \"is_hibernation\""},
    };
    for (const Case &c : cases) {
        Check(c);
    }
}

// A host that closes the library's connection at once, so that its call
// fails quickly, and plays then on every later connection (the tool's own).
std::unique_ptr<vexo::test::FakeHost> ClosesOnTheLibraryThen(std::vector<vexo::test::HostStep> then)
{
    auto host = std::make_unique<vexo::test::FakeHost>(std::vector<vexo::test::HostStep>{});
    vexo::test::FakeHost *served = host.get();
    host->SetScript({vexo::test::HostStep::ReadRequest(),
                     vexo::test::HostStep::Run([served, then] { served->SetScript(then); })});
    return host;
}

// The library's exchange fails, the tool's own finds the host well: the
// reason says so rather than blame the host.
TEST_F(ToolDiagnosisTest, HostThatAnswersTheSecondTime)
{
    Check({"closes on the library, answers the tool", "host-serial",
           [] {
               return ClosesOnTheLibraryThen({vexo::test::HostStep::ReadRequest(),
                                              vexo::test::HostStep::Frame(Replies(kHost).at("hostserial"))});
           },
           "the library got no usable answer, though the host service answers the same question now"},
          std::nullopt, false);
}

// Part of an answer: a host that closed the connection after it is told
// from one that was still sending when the tool's time ran out. Text only:
// the host changes its script after the library's question.
TEST_F(ToolDiagnosisTest, PartOfAnAnswerClosedOrCutByTheTime)
{
    using vexo::test::HostStep;
    const std::vector<Case> cases = {
        {"closes after part of the answer", "host-serial",
         [] {
             return std::make_unique<vexo::test::FakeHost>(std::vector<HostStep>{
                 HostStep::ReadRequest(), HostStep::Header(50), HostStep::Send("{\"s")});
         },
         "the host service closed the connection after 3 of its 50 bytes"},
        {"part of the answer, then silence", "host-version",
         [] {
             return ClosesOnTheLibraryThen({HostStep::ReadRequest(), HostStep::Header(50),
                                            HostStep::Send("{\"s"), HostStep::Hold(30000)});
         },
         "the host service sent 3 of its 50 bytes but no more of its answer within 2 s"},
        {"part of the length header, then silence", "hibernation",
         [] {
             return ClosesOnTheLibraryThen(
                 {HostStep::ReadRequest(), HostStep::Send(std::string(2, '\x10')), HostStep::Hold(30000)});
         },
         "the host service sent 2 of the 4 bytes of its answer's length header but no more within 2 s"},
    };
    for (const Case &c : cases) {
        Check(c, std::nullopt, false);
    }
}

// A host that holds every question for most of the bound and then closes:
// the library's call fails late, and the tool's own exchange has only what
// is left of the time. Its time-out says so, with the library's time, not
// with the short figure it had.
TEST_F(ToolDiagnosisTest, AnExchangeWithOnlyTheTimeLeftSaysSo)
{
    vexo::test::FakeHost host({vexo::test::HostStep::ReadRequest(), vexo::test::HostStep::Hold(4700)});
    const ToolRun run = RunTool({"host-serial"});
    EXPECT_EQ(run.exit_code, 1);
    const std::regex expected(
        "vexopexa: host serial unavailable: no usable answer from the host service: the library's call "
        "failed "
        "after ([0-9]+)\\.([0-9]) s; asked again, the host service took the request but gave no answer in "
        "the "
        "time that was left \\(see the system log, or run with --verbose\\)\n");
    std::smatch figure;
    ASSERT_TRUE(std::regex_match(run.err, figure, expected)) << run.err;
    // The library's call lasted as long as the host held it, less than its
    // own wait.
    const int tenths = std::stoi(figure[1]) * 10 + std::stoi(figure[2]);
    EXPECT_GE(tenths, 47) << run.err;
    EXPECT_LT(tenths, 50) << run.err;
}

}  // namespace
}  // namespace vexo::tool::test
