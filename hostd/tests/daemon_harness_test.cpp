// The harness's own promises: a daemon it starts ends with the test, and a
// command that cannot be started is reported as such.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "child_lifetime.h"
#include "child_process.h"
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

// A build tree in a home of mode 0700 (root's clone lands there): another
// uid cannot run the binary itself, but the copy the harness makes for it.
TEST(DaemonHarnessTest, CopiesAProgramWhereAnotherUidCanRunIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a program as another uid";
    }
    const uid_t other_uid = 65533;
    TempDir home;
    ASSERT_EQ(::chmod(home.Path().c_str(), 0700), 0);
    const std::string hidden = home.File("pexa-hostd");
    std::filesystem::copy_file(DaemonBinary(), hidden);

    const auto runs = [other_uid](const std::string &program) {
        vexo::test::SpawnOptions options;
        options.argv = {program, "--version"};
        options.in = options.out = options.err = vexo::test::SpawnOptions::kClosed;
        options.uid = other_uid;
        vexo::test::ChildProcess child(options);
        const auto status = child.Started() ? child.Wait(20s) : std::nullopt;
        return status && vexo::test::ExitCode(*status) == 0;
    };
    ASSERT_FALSE(runs(hidden)) << "the directory was meant to shut the uid out";
    TempDir dir;
    const ProgramCopy copy = CopyRunnableBy(other_uid, hidden, dir);
    ASSERT_FALSE(copy.path.empty()) << copy.problem;
    EXPECT_TRUE(runs(copy.path));
}

}  // namespace
}  // namespace vexo::hostd
