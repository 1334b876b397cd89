#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fake_host.h"
#include "fd_count.h"
#include "log_expect.h"
#include "log_sink.h"
#include "sandbox.h"

namespace vexo::test {

inline constexpr const char kDebugFlag[] = "/tmp/pexa_debug";

// Every sandboxed test starts with an empty log, no debug flag and no host
// service, and ends with as many open descriptors as it started with.
class SandboxedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        ASSERT_NE(SystemLog(), nullptr) << "no log sink at /dev/log";
        (void)unlink(kDebugFlag);
        (void)unlink(kHostSocket);
        SystemLog()->Take();
        descriptors_at_start_ = OpenDescriptorCount();
        check_descriptors_ = true;
    }

    void TearDown() override
    {
        (void)unlink(kDebugFlag);
        if (check_descriptors_ && !HasFatalFailure()) {
            EXPECT_EQ(OpenDescriptorCount(), descriptors_at_start_) << "descriptors leaked by the test";
        }
    }

    static void SetDebugFlag(bool on)
    {
        if (on) {
            WriteFile(kDebugFlag, "");
        } else {
            (void)unlink(kDebugFlag);
        }
    }

private:
    int descriptors_at_start_ = 0;
    bool check_descriptors_ = false;
};

// Both ends of a connected stream socket pair, closed at the end of the scope.
struct SocketPair {
    int near = -1;  // handed to the code under test
    int far = -1;   // played by the test
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near = fds[0];
            far = fds[1];
        }
    }
    ~SocketPair()
    {
        CloseNear();
        CloseFar();
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    void CloseNear()
    {
        if (near >= 0) {
            (void)close(near);
            near = -1;
        }
    }
    void CloseFar()
    {
        if (far >= 0) {
            (void)close(far);
            far = -1;
        }
    }
};

}  // namespace vexo::test
