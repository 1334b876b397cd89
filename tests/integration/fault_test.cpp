/*
 * Runs the guest library's calls against a failing host and checks that they end in time. One test
 * kills and restarts the real daemon under load, a parameterized one plays misbehaving scripts
 * through FakeHost, and the last crowds the daemon with bad connections while good guests keep
 * asking. Guest threads loop until a shared stop flag is set and report through atomic counters,
 * which the test thread reads after joining them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostd_fixture.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test {
namespace {

using std::chrono::steady_clock;

// Base names of the library sources that the expected log lines must come from.
constexpr const char kUtil[] = "comm_socket_util.cpp";
constexpr const char kHost[] = "comm_to_host.cpp";
// The channel gives up a wait after 5 s; a call may make one such wait.
constexpr double kCallBoundSeconds = 6.0;

double Seconds(steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

class HostdFaultTest : public SandboxedTest {};

// While the daemon is down, every call fails within the bound and none hangs;
// once it is back, calls succeed again.
TEST_F(HostdFaultTest, DaemonKilledAndRestartedDuringLoad)
{
    const HostFacts facts;
    WriteHostdConfig(facts);
    auto daemon = std::make_unique<HostdProcess>(HostdArguments());
    ASSERT_TRUE(daemon->Ready());

    std::atomic<bool> stop{false};
    std::atomic<bool> down{false};
    std::atomic<long> succeeded{0}, failed_while_down{0}, failed_while_up{0}, succeeded_after_restart{0};
    std::atomic<bool> restarted{false};
    std::mutex slowest_mutex;
    double slowest = 0;
    std::vector<std::thread> guests;
    for (int t = 0; t < 8; ++t) {
        guests.emplace_back([&] {
            while (!stop) {
                HostVersionInfo version{};
                // The state is sampled before the call and read again after a failure. A call that
                // starts during the outage and fails after it, or starts before the kill and fails
                // during it, therefore counts as failed while down.
                const bool was_down = down;
                auto start = steady_clock::now();
                const int result = VEXOPEXAGetHostVersion(&version);
                const double took = Seconds(steady_clock::now() - start);
                {
                    std::lock_guard lock(slowest_mutex);
                    slowest = std::max(slowest, took);
                }
                if (result == 0) {
                    ++succeeded;
                    if (restarted) {
                        ++succeeded_after_restart;
                    }
                } else if (was_down || down) {
                    ++failed_while_down;
                } else {
                    ++failed_while_up;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Set before the kill, so that no failure caused by the kill can be counted as one while up.
    down = true;
    daemon->Stop(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The killed daemon left its socket file; the new one replaces it.
    daemon = std::make_unique<HostdProcess>(HostdArguments());
    ASSERT_TRUE(daemon->Ready());
    // Cleared only once the new daemon is ready; from here on a call that starts and fails counts
    // against the test.
    down = false;
    restarted = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto &guest : guests) {
        guest.join();
    }
    // How many calls fail depends on timing, so the log lines are dropped rather than compared.
    SystemLog()->Take();

    EXPECT_GT(failed_while_down.load(), 0);
    EXPECT_EQ(failed_while_up.load(), 0);
    EXPECT_GT(succeeded_after_restart.load(), 0);
    EXPECT_LT(slowest, kCallBoundSeconds);
}

// One misbehaving host: the script it plays on each connection and the exact log lines the guest
// call must leave behind.
struct BadService {
    const char *name;
    std::vector<HostStep> script;
    std::vector<ExpectedLine> log;
};

// Lets GoogleTest print a case by its name.
void PrintTo(const BadService &c, std::ostream *out)
{
    *out << c.name;
}

class HostdFaultBadServiceTest : public SandboxedTest, public ::testing::WithParamInterface<BadService> {};

// The version starts out as all ones, so the check on nMajor shows that a failed call leaves the
// caller's value alone.
TEST_P(HostdFaultBadServiceTest, EveryQueryEndsWithinTheBound)
{
    FakeHost host(GetParam().script);
    auto start = steady_clock::now();
    HostVersionInfo version{1, 1, 1, 1};
    EXPECT_EQ(VEXOPEXAGetHostVersion(&version), -1);
    EXPECT_LT(Seconds(steady_clock::now() - start), kCallBoundSeconds);
    EXPECT_EQ(version.nMajor, 1);
    EXPECT_TRUE(LogLinesAre(SystemLog()->Take(), GetParam().log));
}

// The host is never silent for much longer than a second, yet the 16 payload characters alone take
// 16 s, well past the 6 s bound. A limit that started afresh with each byte would let this call
// run too long.
std::vector<HostStep> OneBytePerSecond()
{
    std::vector<HostStep> script{HostStep::ReadRequest()};
    const std::string frame = FrameBytes("{\"success\":true}");
    for (char byte : frame) {
        script.push_back(HostStep::Send(std::string(1, byte)));
        script.push_back(HostStep::Pause(1000));
    }
    return script;
}

// The 30 s holds and stalls far exceed the bound, so the guest has to give up by itself instead of
// being released by the host closing. The one-gibibyte case expects a different first line,
// because there the announced length itself is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostdFaultBadServiceTest,
    ::testing::Values(
        BadService{"AcceptsAndNeverAnswers",
                   {HostStep::ReadRequest(), HostStep::Hold(30000)},
                   {{kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"}}},
        BadService{"NeverReadsTheRequest",
                   {HostStep::Stall(30000)},
                   {{kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"}}},
        BadService{"OneBytePerSecond",
                   OneBytePerSecond(),
                   {{kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"}}},
        BadService{"AnswersOneGibibyte",
                   {HostStep::ReadRequest(), HostStep::Header(1u << 30),
                    HostStep::Send(std::string(1 << 20, 'g')), HostStep::Hold(30000)},
                   {{kUtil, "Illegal data length"}, {kHost, "Failed to read data from socket"}}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// Returns a connected descriptor that the caller must close, or -1. The address is zeroed and the
// copy stops one byte short, so the path stays NUL-terminated.
int ConnectRaw(const char *path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// The daemon may already have dropped the connection; without MSG_NOSIGNAL such a send would raise
// SIGPIPE and end the test process. A failed or short send is ignored.
void SendQuietly(int fd, const std::string &bytes)
{
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

TEST_F(HostdFaultTest, GoodGuestsAreAnsweredAmongTwoThousandHostileConnections)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // This process holds up to 2000 hostile sockets at once besides those of its guests. The soft
    // limit is raised as far as the hard limit allows, up to 8192, and the test is skipped if that
    // is still too low.
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 2200) {
        GTEST_SKIP() << "needs 2200 descriptors, the limit is " << files.rlim_cur;
    }
    const HostFacts facts;
    WriteHostdConfig(facts);
    // The hostile connections come from the guests' own uid here, so the
    // per-uid cap (which keeps one uid from crowding out the others, tested
    // with several uids in the daemon's own suite) is lifted to the table's
    // size: what is tested is that no kind of bad connection starves good
    // ones through the table itself.
    HostdProcess daemon(HostdArguments({"--threads", "4", "--max-connections", "4096",
                                        "--max-connections-per-uid", "4096", "--timeout-ms", "2000"}));
    ASSERT_TRUE(daemon.Ready());
    // Baseline taken before any guest or hostile connection exists; the count must come back to it
    // at the end.
    const int daemon_descriptors = daemon.OpenDescriptors();

    std::atomic<bool> stop{false};
    std::atomic<long> good{0}, bad{0};
    std::vector<std::thread> guests;
    for (int t = 0; t < 4; ++t) {
        guests.emplace_back([&] {
            while (!stop) {
                HostVersionInfo version{};
                // A reply counts as good only if it also carries the configured major version, so
                // a mixed-up answer is caught too.
                if (VEXOPEXAGetHostVersion(&version) == 0 && version.nMajor == facts.major) {
                    ++good;
                } else {
                    ++bad;
                }
            }
        });
    }

    const std::uint32_t huge = 0xFFFFFFFFu;
    const std::string huge_header(reinterpret_cast<const char *>(&huge), sizeof huge);
    std::vector<int> hostile;
    for (int i = 0; i < 2000; ++i) {
        int fd = ConnectRaw(kHostSocket);
        if (fd < 0) {
            continue;
        }
        // Each kind gets 500 of the 2000 attempts.
        switch (i % 4) {
            case 0:  // silent
                break;
            case 1:  // garbage
                // The fill byte changes with i and is never zero here. For i = 1 the first four
                // bytes read as the length 0x01010101, about 16.8 million.
                SendQuietly(fd, std::string(64, static_cast<char>(i)));
                break;
            case 2:  // oversize
                SendQuietly(fd, huge_header);
                break;
            case 3:  // half a header, then half-closed
                SendQuietly(fd, huge_header.substr(0, 2));
                (void)shutdown(fd, SHUT_WR);
                break;
        }
        // Kept open until the guests have finished, so the bad connections are not ended from this
        // side while good calls are being counted.
        hostile.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto &guest : guests) {
        guest.join();
    }
    for (int fd : hostile) {
        (void)close(fd);
    }
    // Up to 100 failed connects are tolerated; with more, the load would be too light to prove
    // anything.
    EXPECT_GE(hostile.size(), 1900u);
    EXPECT_GT(good.load(), 0);
    EXPECT_EQ(bad.load(), 0);

    // Every hostile connection is dropped within its deadline.
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    // The daemon closes its side in its own time, so the count is polled every 50 ms for up to 10
    // s.
    while (daemon.OpenDescriptors() != daemon_descriptors && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(daemon.OpenDescriptors(), daemon_descriptors);
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test
