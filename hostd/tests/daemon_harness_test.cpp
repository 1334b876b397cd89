// The harness's own promises: a daemon it starts ends with the test, and a
// command that cannot be started is reported as such.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "child_lifetime.h"
#include "daemon_harness.h"
#include "test_util.h"

namespace vexo::hostd {
namespace {

using namespace test;

class DaemonHarnessEndTest : public ::testing::TestWithParam<int> {
protected:
    DaemonHarnessEndTest() { WriteFile(dir_.File("config.json"), "{}"); }

    TempDir dir_;
};

TEST_P(DaemonHarnessEndTest, DaemonEndsWithTheTest)
{
    const std::vector<std::string> args{"--config",           dir_.File("config.json"),
                                        "--socket",           dir_.File("host.sock"),
                                        "--serial",           "SN-TEST-1",
                                        "--host-version",     "3.1.4.1",
                                        "--hibernation-file", dir_.File("hibernating"),
                                        "--threads",          "1"};
    EXPECT_TRUE(vexo::test::EndsWithItsStarter(
        [&] {
            // Never stopped: the stand-in test is killed while it runs.
            auto *daemon = new DaemonProcess(dir_);
            daemon->Start(args);
        },
        DaemonBinary(), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonHarnessEndTest, ::testing::Values(SIGKILL, SIGTERM, SIGSEGV),
                         [](const ::testing::TestParamInfo<int> &signal) {
                             return std::string(sigabbrev_np(signal.param));
                         });

TEST(DaemonHarnessTest, ReportsACommandThatCannotStart)
{
    TempDir dir;
    DaemonProcess process(dir);
    EXPECT_THROW(process.Spawn({dir.File("no-such-program")}), std::runtime_error);
    EXPECT_EQ(process.Pid(), -1);
}

}  // namespace
}  // namespace vexo::hostd
