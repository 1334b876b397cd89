#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "hostd_fixture.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test {
namespace {

// One round of the three host questions; true when every answer is right.
bool AskAll(const HostFacts &facts)
{
    char serial[1024] = {};
    HostVersionInfo version{};
    int32_t hibernating = -1;
    return VEXOPEXAGetHostSerial(serial, sizeof serial) == 0 && facts.serial == serial &&
           VEXOPEXAGetHostVersion(&version) == 0 && version.nMajor == facts.major &&
           version.nMinor == facts.minor && version.nBuildNumber == facts.build &&
           version.nSmallfixNumber == facts.smallfix && VEXOPEXAIsHostHibernation(&hibernating) == 0 &&
           hibernating == 0;
}

// Counts of queries; VEXO_SOAK_QUERIES overrides the total for slow builds.
long SoakQueries()
{
    const char *configured = std::getenv("VEXO_SOAK_QUERIES");
    return configured != nullptr ? std::atol(configured) : 200000;
}

class HostdSoakTest : public SandboxedTest {};

TEST_F(HostdSoakTest, ManyQueriesFromSixteenThreadsAllSucceedAndLeaveNothingBehind)
{
    const HostFacts facts;
    WriteHostdConfig(facts);
    (void)unlink(kHibernationFlag);  // every answer below is "not hibernating"
    HostdProcess daemon(HostdArguments({"--threads", "4"}));
    ASSERT_TRUE(daemon.Ready());

    constexpr int kThreads = 16;
    const long rounds = SoakQueries() / 3 / kThreads;
    auto run_rounds = [&](long count) {
        std::atomic<long> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (long i = 0; i < count; ++i) {
                    if (AskAll(facts)) {
                        ++good;
                    }
                }
            });
        }
        for (auto &thread : threads) {
            thread.join();
        }
        return good.load();
    };

    // A warm-up lets the daemon's allocator and threads settle first.
    ASSERT_EQ(run_rounds(50), 50 * kThreads);
    const int guest_descriptors = OpenDescriptorCount();
    // Counted once the warm-up's last connections are closed on both sides.
    int daemon_descriptors = daemon.OpenDescriptors();
    for (int steady = 0, round = 0; steady < 3 && round < 100; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = daemon.OpenDescriptors();
        steady = now == daemon_descriptors ? steady + 1 : 0;
        daemon_descriptors = now;
    }
    const long resident_before = daemon.ResidentKiB();

    EXPECT_EQ(run_rounds(rounds), rounds * kThreads) << "every call succeeds";

    EXPECT_EQ(OpenDescriptorCount(), guest_descriptors);
    // The daemon closes its end just after the reply the guest has read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (daemon.OpenDescriptors() != daemon_descriptors && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(daemon.OpenDescriptors(), daemon_descriptors);
    const long resident_after = daemon.ResidentKiB();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers keep freed memory in quarantine (AddressSanitizer) or
    // shadow memory and a history per thread (ThreadSanitizer), so the
    // daemon's resident size under them says nothing about the service's
    // own; the build without them checks it, and so does bench/run.
    std::cout << "resident size not checked under a sanitizer (KiB before " << resident_before << ", after "
              << resident_after << ")\n";
#else
    EXPECT_LT(resident_after - resident_before, 1024)
        << "resident KiB before " << resident_before << ", after " << resident_after;
#endif
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test
