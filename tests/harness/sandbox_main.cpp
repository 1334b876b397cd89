// Test entry point: the process enters its sandbox before anything else runs,
// so every test sees the fixed paths as its own.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdio>

#include "log_sink.h"
#include "sandbox.h"

int main(int argc, char **argv)
{
    const auto &sandbox = vexo::test::EnterSandbox();
    if (sandbox.ready) {
        vexo::test::StartSystemLog();
        // A guest program's log connection is usually open already; opening it
        // here keeps that one descriptor out of the tests' descriptor counts.
        syslog(LOG_DEBUG, "test harness ready");
        if (vexo::test::SystemLog() != nullptr) {
            vexo::test::SystemLog()->Take();
        }
    } else {
        std::fprintf(stderr, "note: tests that need the sandbox are skipped: %s\n", sandbox.reason.c_str());
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
