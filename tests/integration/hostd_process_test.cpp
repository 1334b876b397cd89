/*
 * Tests how HostdProcess starts and ends the daemon: that it does not outlive a killed test, that
 * its reports arrive even when the pipe already occupies the report descriptor, and which
 * environment variables reach it. The cases that alter descriptors or the environment run in a
 * forked child through InChild, whose exit code says what went wrong. The fixture writes the
 * default configuration that each daemon is started with.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "child_lifetime.h"
#include "hostd_fixture.h"

namespace vexo::test {
namespace {

class HostdProcessTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        WriteHostdConfig(HostFacts{});
    }
};

// Runs body in a child process (so that it may change the environment and
// the descriptor table freely) and returns its exit code, -1 when it did
// not exit.
int InChild(const std::function<int()> &body)
{
    const pid_t child = fork();
    if (child == 0) {
        // The body's locals, and so its daemon, are gone by the time it returns; _exit then skips
        // the exit handlers and buffers copied from the test process.
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class HostdProcessEndTest : public HostdProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostdProcessEndTest, DaemonEndsWithTheTest)
{
    EXPECT_TRUE(EndsWithItsStarter(
        [] {
            // Never stopped: the stand-in test is killed while it runs.
            (void)new HostdProcess(HostdArguments());
        },
        HostdBinary(), GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Signals, HostdProcessEndTest, ::testing::Values(SIGKILL, SIGTERM, SIGSEGV),
                         [](const ::testing::TestParamInfo<int> &signal) {
                             // sigabbrev_np gives the name without SIG, so the first case is
                             // called KILL.
                             return std::string(sigabbrev_np(signal.param));
                         });

TEST_F(HostdProcessTest, ReportsReadyWhenThePipeTakesTheReportDescriptor)
{
    // With stdin and descriptor 3 free, the pipe's write end is 3 itself.
    const int code = InChild([] {
        (void)close(STDIN_FILENO);
        (void)close(3);
        // pipe takes the lowest free descriptors, read end first, so this probe shows that the
        // next pipe, the constructor's own, gets 0 and 3 as well once both are closed.
        int probe[2];
        if (pipe(probe) != 0 || probe[0] != STDIN_FILENO || probe[1] != 3) {
            return 2;
        }
        (void)close(probe[0]);
        (void)close(probe[1]);
        HostdProcess daemon(HostdArguments());
        return daemon.Ready() ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << (code == 2 ? "could not free descriptors 0 and 3"
                                     : "the daemon did not report ready");
}

TEST_F(HostdProcessTest, DaemonDoesNotInheritServiceManagerVariables)
{
    const int code = InChild([] {
        setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
        setenv("LISTEN_PID", "1", 1);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_FDNAMES", "pexa", 1);
        // A control: finding it proves that the environment was read and passed on. An unreadable
        // file yields no entries and ends in code 3 instead of a pass.
        setenv("VEXO_KEPT", "yes", 1);
        HostdProcess daemon(HostdArguments());
        if (!daemon.Ready()) {
            return 2;
        }
        std::ifstream file("/proc/" + std::to_string(daemon.Pid()) + "/environ");
        bool kept = false;
        for (std::string entry; std::getline(file, entry, '\0');) {
            if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("LISTEN_")) {
                return 1;
            }
            kept = kept || entry == "VEXO_KEPT=yes";
        }
        if (!kept) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(code, 0)
        << "1: a service manager variable reached the daemon, 2: not ready, 3: environment unread";
}

}  // namespace
}  // namespace vexo::test
