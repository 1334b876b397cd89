// A tool run by a test ends with the test, however the test ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "child_lifetime.h"
#include "run_tool.h"
#include "sandboxed_test.h"

namespace vexo::tool::test {
namespace {

class RunToolEndTest : public vexo::test::SandboxedTest, public ::testing::WithParamInterface<int> {};

TEST_P(RunToolEndTest, ToolEndsWithTheTest)
{
    EXPECT_TRUE(vexo::test::EndsWithItsStarter(
        [] {
            // A host that takes the connection and never answers keeps the
            // tool waiting while the stand-in test is killed.
            const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, vexo::test::kHostSocket);
            if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                listen(listener, 8) == 0) {
                RunTool({});
            }
        },
        VEXOPEXA_TOOL_BINARY, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Signals, RunToolEndTest, ::testing::Values(SIGKILL, SIGTERM, SIGSEGV),
                         [](const ::testing::TestParamInfo<int> &signal) {
                             return std::string(sigabbrev_np(signal.param));
                         });

}  // namespace
}  // namespace vexo::tool::test
