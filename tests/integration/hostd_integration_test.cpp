#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hostd_fixture.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test {
namespace {

class HostdIntegrationTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        unlink(kHibernationFlag);
        WriteHostdConfig(facts_);
    }

    HostFacts facts_;
};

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
    for (int round = 0; round < 3; ++round) {
        WriteFile(kHibernationFlag, "");
        EXPECT_EQ(Hibernation(), 1);
        unlink(kHibernationFlag);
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
    ASSERT_TRUE(daemon.Reload());
    EXPECT_EQ(HostSerial(), "VX-RELOADED");
    HostVersionInfo version{};
    ASSERT_EQ(VEXOPEXAGetHostVersion(&version), 0);
    EXPECT_EQ(version.nMajor, 5);
    EXPECT_EQ(version.nSmallfixNumber, 9);

    WriteFile(kHostdConfig, "{\"serial\": 12, \"version\": ");
    EXPECT_FALSE(daemon.Reload()) << "a broken file is refused";
    EXPECT_EQ(HostSerial(), "VX-RELOADED") << "and the configuration in force stays";
}

TEST_F(HostdIntegrationTest, SerialTextPassesThroughUnchanged)
{
    facts_.serial = "%s%n%d \"q\" back\\slash /sl\xC3\xBC\xE2\x82\xAC\t";
    WriteHostdConfig(facts_);
    HostdProcess daemon(HostdArguments());
    ASSERT_TRUE(daemon.Ready());
    EXPECT_EQ(HostSerial(), facts_.serial);

    SetDebugFlag(true);
    EXPECT_EQ(HostSerial(), facts_.serial) << "also while the channel traces";
    const auto records = SystemLog()->Take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[2].message.find("%s%n%d"), std::string::npos) << records[2].message;
    EXPECT_NE(records[2].message.find("sl\xC3\xBC\xE2\x82\xAC"), std::string::npos) << records[2].message;
}

TEST_F(HostdIntegrationTest, PeersOutsideTheAllowListAreRefused)
{
    {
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

}  // namespace
}  // namespace vexo::test
