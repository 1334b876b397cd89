/*
 * Runs the real daemon inside the test's sandbox and questions it through the guest library, so
 * both ends of the socket are tested together. The fixture writes the configuration file before
 * each test; the test then starts a HostdProcess on it and must see Ready() before asking. The two
 * sides also share the hibernation flag file, whose mere presence is the state. Later tests send
 * raw requests with SendDataToHost or run the guest tool against the same daemon.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "hostd_fixture.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test {
namespace {

class HostdIntegrationTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        // GoogleTest's fatal assertions and skips only return from the function they are in, so
        // the base's outcome has to be asked for before anything is written.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        (void)unlink(kHibernationFlag);
        // Written before a daemon exists. A test that alters facts_ has to write the file again
        // before it starts one, since the daemon sees only the file.
        WriteHostdConfig(facts_);
    }
    // The suites may run in one process, one sandbox: a flag left behind
    // would make the host hibernate for the next test.
    void TearDown() override
    {
        (void)unlink(kHibernationFlag);
        SandboxedTest::TearDown();
    }

    HostFacts facts_;
};

// Folds a failed call into the text "<failed>", so one comparison covers both a refusal and a
// wrong serial.
std::string HostSerial()
{
    char serial[1024] = {};
    if (VEXOPEXAGetHostSerial(serial, sizeof serial) != 0) {
        return "<failed>";
    }
    return serial;
}

int32_t Hibernation()
{
    // A call that reports success without writing would return 42, which matches none of the
    // expected 0, 1 and -1.
    int32_t state = 42;
    return VEXOPEXAIsHostHibernation(&state) == 0 ? state : -1;
}

TEST_F(HostdIntegrationTest, AnswersAllThreeQueries)
{
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    EXPECT_EQ(HostSerial(), facts_.serial);
    HostVersionInfo version{};
    ASSERT_EQ(VEXOPEXAGetHostVersion(&version), 0);
    EXPECT_EQ(version.nMajor, facts_.major);
    EXPECT_EQ(version.nMinor, facts_.minor);
    EXPECT_EQ(version.nBuildNumber, facts_.build);
    EXPECT_EQ(version.nSmallfixNumber, facts_.smallfix);
    EXPECT_EQ(Hibernation(), 0);
    EXPECT_NO_LOG();
}

TEST_F(HostdIntegrationTest, HibernationFlipsWithoutARestart)
{
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    // One daemon answers 1, 0, 1, 0, 1, 0. Nothing waits between a change and its question, so the
    // answer has to reflect the file at the moment of asking.
    for (int round = 0; round < 3; ++round) {
        WriteFile(kHibernationFlag, "");
        EXPECT_EQ(Hibernation(), 1);
        (void)unlink(kHibernationFlag);
        EXPECT_EQ(Hibernation(), 0);
    }
}

TEST_F(HostdIntegrationTest, SighupReloadsSerialAndVersionAndKeepsTheOldOnFailure)
{
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    HostFacts changed;
    changed.serial = "VX-RELOADED";
    changed.major = 5;
    changed.smallfix = 9;
    WriteHostdConfig(changed);
    // Returns only once the daemon has reported the outcome, so the queries below cannot race the
    // reload.
    ASSERT_TRUE(daemon.Reload());
    EXPECT_EQ(HostSerial(), "VX-RELOADED");
    HostVersionInfo version{};
    ASSERT_EQ(VEXOPEXAGetHostVersion(&version), 0);
    EXPECT_EQ(version.nMajor, 5);
    EXPECT_EQ(version.nSmallfixNumber, 9);

    // Cut off in the middle, so it does not parse as JSON at all; the serial is a number besides.
    WriteFile(kHostdConfig, "{\"serial\": 12, \"version\": ");
    EXPECT_FALSE(daemon.Reload()) << "a broken file is refused";
    EXPECT_EQ(HostSerial(), "VX-RELOADED") << "and the configuration in force stays";
}

TEST_F(HostdIntegrationTest, SerialTextPassesThroughUnchanged)
{
    // Printf conversions, quotes, a backslash, a slash, the UTF-8 bytes of ü and € and a tab:
    // characters that a format string or JSON escaping would alter if any step mishandled them.
    facts_.serial = "%s%n%d \"q\" back\\slash /sl\xC3\xBC\xE2\x82\xAC\t";
    WriteHostdConfig(facts_);
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    EXPECT_EQ(HostSerial(), facts_.serial);

    SetDebugFlag(true);
    EXPECT_EQ(HostSerial(), facts_.serial) << "also while the channel traces";
    const auto records = SystemLog()->Take();
    // Fatal, because records[2] is read next. That third record must hold the conversions
    // literally, which it could not if the serial had served as a format.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[2].message.find("%s%n%d"), std::string::npos) << records[2].message;
    EXPECT_NE(records[2].message.find("sl\xC3\xBC\xE2\x82\xAC"), std::string::npos) << records[2].message;
}

TEST_F(HostdIntegrationTest, PeersOutsideTheAllowListAreRefused)
{
    {
        // The inner block ends this daemon, through the destructor's Stop, before the second one
        // takes the same socket path.
        HostdProcess daemon(HostdArguments({"--allow-uid", "4242", "--allow-gid", "4242"}));
        ASSERT_TRUE(daemon.Ready());
        EXPECT_EQ(HostSerial(), "<failed>");
        HostVersionInfo version{7, 7, 7, 7};
        EXPECT_EQ(VEXOPEXAGetHostVersion(&version), -1);
        EXPECT_EQ(version.nMajor, 7) << "a refusal is no version at all";
        EXPECT_EQ(Hibernation(), -1);
    }
    HostdProcess daemon(HostdArguments({"--allow-uid", std::to_string(geteuid())}));
    ASSERT_TRUE(daemon.Ready());
    EXPECT_EQ(HostSerial(), facts_.serial);
}

TEST_F(HostdIntegrationTest, WithheldFactIsRefusedAndTheOthersAnswered)
{
    HostdProcess daemon(HostdArguments({"--withhold", "serial"}));
    ASSERT_TRUE(daemon.Ready());
    char serial[64] = "untouched";
    EXPECT_EQ(VEXOPEXAGetHostSerial(serial, sizeof serial), -1);
    EXPECT_STREQ(serial, "untouched");
    HostVersionInfo version{};
    EXPECT_EQ(VEXOPEXAGetHostVersion(&version), 0);
    EXPECT_EQ(version.nBuildNumber, facts_.build);
    EXPECT_EQ(Hibernation(), 0);
}

TEST_F(HostdIntegrationTest, GracefulStopRemovesTheSocketFile)
{
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    struct stat info {};
    ASSERT_EQ(stat(kHostSocket, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    const int status = daemon.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(stat(kHostSocket, &info), 0);
    EXPECT_EQ(HostSerial(), "<failed>");
}

// hello and wait are the host's newer questions, asked through the
// library's own exchange as any guest program may.
TEST_F(HostdIntegrationTest, HelloAndWaitWorkThroughSendDataToHost)
{
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    char reply[1024] = {};
    ASSERT_EQ(SendDataToHost(R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hello"})", reply, sizeof reply), 0);
    const std::string hello = reply;
    EXPECT_NE(hello.find(R"("guest":"default")"), std::string::npos) << hello;
    // The comma ends the number: without it uid 100 would also be found in a reply that says 1000.
    EXPECT_NE(hello.find(R"("uid":)" + std::to_string(getuid()) + ","), std::string::npos) << hello;
    EXPECT_NE(hello.find(R"("method":"wait","type":"hibernation")"), std::string::npos) << hello;

    // Parked until the host starts hibernating, well within the library's 5 s.
    std::thread flip([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int fd = open(kHibernationFlag, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)close(fd);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    // Here is_hibernation is the state the caller already knows, and the reply is held until it
    // differs or timeout_ms runs out.
    const int result = SendDataToHost(R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation",)"
                                      R"("is_hibernation":false,"timeout_ms":4000})",
                                      reply, sizeof reply);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertion, which returns on failure: destroying a thread that is still
    // joinable ends the whole process.
    flip.join();
    ASSERT_EQ(result, 0);
    EXPECT_STREQ(reply, R"({"success":true,"data":{"is_hibernation":true,"generation":1}})");
    // The flip comes after about 0.2 s and the timeout after 4 s, so 3 s tells the two apart.
    EXPECT_LT(took, std::chrono::seconds(3)) << "woken by the flip, not by its timeout";
}

// The guest tool's doctor reads the real service's hello: its version and
// protocol, our guest's name, us as it sees us, what it withholds.
TEST_F(HostdIntegrationTest, ToolDoctorReadsTheServicesHello)
{
    HostdProcess daemon(HostdArguments({"--withhold", "serial"}));
    ASSERT_TRUE(daemon.Ready());
    // mkstemp writes the chosen name over the X's, so this must be a writable array; unlink uses
    // it later.
    char output[] = "/tmp/hostd/doctor-XXXXXX";
    const vexo::UniqueFd out(mkstemp(output));
    ASSERT_TRUE(out);
    SpawnOptions options;
    options.argv = {VEXO_TOOL_BINARY, "doctor"};
    options.out = out.Get();
    ChildProcess tool(options);
    ASSERT_TRUE(tool.Started()) << tool.Failure();
    // The daemon sees the tool as its peer, so the expected line carries the tool's process id and
    // not the test's.
    const pid_t pid = tool.Pid();
    ASSERT_TRUE(tool.Wait(std::chrono::seconds(20)).has_value());
    char text[8192] = {};
    // The tool inherits this open file and moves its offset while writing, so reading has to name
    // offset 0. The last byte stays zero to end the string.
    ASSERT_GT(pread(out.Get(), text, sizeof text - 1, 0), 0);
    const std::string printed = text;
    const std::string expected = "(protocol 2), guest default, sees us as uid " + std::to_string(getuid()) +
                                 " gid " + std::to_string(getgid()) + " pid " + std::to_string(pid) +
                                 ", withheld: serial";
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    EXPECT_NE(printed.find("ok      hello"), std::string::npos) << printed;
    (void)unlink(output);
}

// The guest tool's watch parks a wait at the real service (hello lists it)
// and prints the change as soon as the host starts hibernating.
TEST_F(HostdIntegrationTest, ToolWatchIsWokenByTheService)
{
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    const int idle = daemon.OpenDescriptors();
    char output[] = "/tmp/hostd/watch-XXXXXX";
    const vexo::UniqueFd out(mkstemp(output));
    ASSERT_TRUE(out);
    SpawnOptions options;
    options.argv = {VEXO_TOOL_BINARY, "watch", "--once"};
    options.out = out.Get();
    ChildProcess tool(options);
    ASSERT_TRUE(tool.Started()) << tool.Failure();
    // Parked: the service holds its connection. The first connection seen
    // may be one of the tool's earlier questions, gone by the next look, so
    // the count is looked at once per round only.
    const auto parked_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < parked_by) {
        connected = daemon.OpenDescriptors() > idle;
        if (!connected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(connected) << "the tool never connected";
    const int fd = open(kHibernationFlag, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    (void)close(fd);
    auto status = tool.Wait(std::chrono::seconds(6));
    if (!status) {
        // The connection seen was an earlier question of the tool, which
        // then saw the flag already and parked its wait on that state: the
        // flip back is the change it waits for.
        (void)unlink(kHibernationFlag);
        status = tool.Wait(std::chrono::seconds(10));
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0);
    char line[512] = {};
    ASSERT_GT(pread(out.Get(), line, sizeof line - 1, 0), 0);
    const std::string printed = line;
    // The first text belongs to a wait parked before the flag appeared, the second to one parked
    // on the flag and released by its removal.
    EXPECT_TRUE(
        printed.find(R"("hibernating":true,"was_hibernating":false,"generation":1)") != std::string::npos ||
        printed.find(R"("hibernating":false,"was_hibernating":true,"generation":1)") != std::string::npos)
        << printed;
    (void)unlink(output);
}

}  // namespace
}  // namespace vexo::test
