// Starts the real pexa-hostd on a socket in a private directory and talks
// to it the way guests do.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "daemon_harness.h"
#include "protocol.h"
#include "test_util.h"

namespace vexo::hostd {
namespace {

using namespace test;
using Status = ReplyResult::Status;

constexpr std::string_view kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
constexpr std::string_view kVersionRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"})";
constexpr std::string_view kHibernationRequest =
    R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"})";

constexpr std::string_view kSerialReply = R"({"success":true,"data":{"serialnumber":"SN-TEST-1"}})";
constexpr std::string_view kVersionReply =
    R"({"success":true,"data":{"majorversion":3,"minorversion":1,"buildnumber":4,"smallfixnumber":1}})";
constexpr std::string_view kHibernatingReply = R"({"success":true,"data":{"is_hibernation":true}})";
constexpr std::string_view kAwakeReply = R"({"success":true,"data":{"is_hibernation":false}})";

std::string Header(std::uint32_t length)
{
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

std::size_t CountOf(const std::string &text, std::string_view part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The error code of a reply, or -1 when it is not an error reply.
int CodeOf(const ReplyResult &reply)
{
    if (reply.status != Status::kReply) {
        return -1;
    }
    const auto error = ParseErrorReply(reply.payload);
    return error ? error->code : -1;
}

int Code(ErrorCode code)
{
    return static_cast<int>(code);
}

// Run time so far (nanoseconds) of each thread of process `pid`.
std::map<std::string, std::uint64_t> ThreadRunTimes(pid_t pid)
{
    std::map<std::string, std::uint64_t> times;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t ns = 0;
        if (schedstat >> ns) {
            times[task.path().filename()] = ns;
        }
    }
    return times;
}

// Each thread's share of the run time between two readings, largest first.
std::vector<double> RunTimeShares(const std::map<std::string, std::uint64_t> &before,
                                  const std::map<std::string, std::uint64_t> &after)
{
    std::vector<double> spent;
    double total = 0;
    for (const auto &[task, ns] : after) {
        const auto earlier = before.find(task);
        spent.push_back(static_cast<double>(ns - (earlier != before.end() ? earlier->second : 0)));
        total += spent.back();
    }
    for (double &share : spent) {
        share = total > 0 ? share / total : 0;
    }
    std::sort(spent.rbegin(), spent.rend());
    return spent;
}

class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() { WriteFile(config_, "{}"); }

    // Every run names its own configuration file, so the machine's default
    // one is never read, and gives the serial, so the machine's DMI file is
    // not either.
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"--config",           config_,     "--socket",       socket_,
                                      "--serial",           "SN-TEST-1", "--host-version", "3.1.4.1",
                                      "--hibernation-file", flag_};
        if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) {
            args.insert(args.end(), {"--threads", "4"});
        }
        // Clients here ask as fast as they can from one uid; the request
        // rate per uid has tests of its own (guests_test.cpp).
        args.insert(args.end(), {"--rate-per-uid", "1000000", "--burst-per-uid", "1000000"});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::unique_ptr<DaemonProcess> StartDaemon(std::vector<std::string> extra = {})
    {
        auto daemon = std::make_unique<DaemonProcess>(dir_);
        const bool ready = daemon->Start(Args(std::move(extra)));
        EXPECT_TRUE(ready) << daemon->Stderr();
        return ready ? std::move(daemon) : nullptr;
    }

    void Stop(DaemonProcess &daemon)
    {
        ASSERT_TRUE(daemon.Signal(SIGTERM));
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    }

    TempDir dir_;
    const std::string config_ = dir_.File("config.json");
    const std::string socket_ = dir_.File("host.sock");
    const std::string flag_ = dir_.File("hibernating");
};

TEST_F(DaemonTest, AnswersTheThreeRequests)
{
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    struct Case {
        std::string_view request;
        std::string_view reply;
    };
    for (const Case &c : {Case{kSerialRequest, kSerialReply}, Case{kVersionRequest, kVersionReply},
                          Case{kHibernationRequest, kAwakeReply}}) {
        const ReplyResult reply = Ask(socket_, c.request);
        EXPECT_EQ(reply.status, Status::kReply);
        EXPECT_EQ(reply.payload, c.reply);
    }
    // The reply is the whole frame: the daemon closes right after it.
    const UniqueFd fd = Connect(socket_);
    ASSERT_TRUE(SendAll(fd.Get(), TextFrame(kSerialRequest)));
    EXPECT_EQ(ReadReply(fd.Get()).payload, kSerialReply);
    EXPECT_TRUE(WaitForClose(fd.Get(), 5s));
    Stop(*daemon);
}

TEST_F(DaemonTest, RequestSentInPiecesIsAnswered)
{
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    const std::string frame = TextFrame(kVersionRequest);
    const UniqueFd fd = Connect(socket_);
    for (std::size_t at = 0; at < frame.size(); at += 7) {
        ASSERT_TRUE(SendAll(fd.Get(), std::string_view(frame).substr(at, 7)));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(ReadReply(fd.Get()).payload, kVersionReply);
    Stop(*daemon);
}

TEST_F(DaemonTest, SlowGuestsDoNotHoldTheAcceptingThread)
{
    // One serving thread and a long deadline: were the thread waiting for a
    // slow or silent guest, nobody else would be answered until that guest
    // is done.
    auto daemon = StartDaemon({"--threads", "1", "--timeout-ms", "60000"});
    ASSERT_TRUE(daemon);
    const std::string frame = TextFrame(kSerialRequest);
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(Connect(socket_));
        ASSERT_TRUE(silent.back());
    }
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(Connect(socket_));
        ASSERT_TRUE(slow.back());
        ASSERT_TRUE(
            SendAll(slow.back().Get(), frame.substr(0, static_cast<std::size_t>(i % 2 == 0 ? 2 : 10))));
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Ask(socket_, kVersionRequest).payload, kVersionReply);
    }
    // The slow and silent ones are still waited for, and answered once complete.
    for (const UniqueFd &fd : slow) {
        EXPECT_FALSE(WaitForClose(fd.Get(), 0ms));
    }
    for (const UniqueFd &fd : silent) {
        EXPECT_FALSE(WaitForClose(fd.Get(), 0ms));
    }
    silent.clear();  // a stop waits for exchanges in flight
    for (std::size_t i = 0; i < slow.size(); ++i) {
        ASSERT_TRUE(SendAll(slow[i].Get(), frame.substr(i % 2 == 0 ? 2 : 10)));
        EXPECT_EQ(ReadReply(slow[i].Get()).payload, kSerialReply);
    }
    Stop(*daemon);
}

TEST_F(DaemonTest, AGuestSlowToSendDoesNotHoldTheOnlyThreadWhateverItsDelay)
{
    // The only accepting thread first waits for the request in recv; a guest
    // that sends only after other guests were answered would hang them all
    // were that wait not cut short.
    auto daemon = StartDaemon({"--threads", "1", "--timeout-ms", "60000"});
    ASSERT_TRUE(daemon);
    for (const auto delay : {0ms, 3ms, 8ms, 30ms}) {
        const UniqueFd slow = Connect(socket_);
        ASSERT_TRUE(slow);
        std::this_thread::sleep_for(delay);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Ask(socket_, kVersionRequest).payload, kVersionReply) << delay.count() << " ms";
        }
        ASSERT_TRUE(SendAll(slow.Get(), TextFrame(kSerialRequest)));
        EXPECT_EQ(ReadReply(slow.Get()).payload, kSerialReply) << delay.count() << " ms";
    }
    Stop(*daemon);
}

TEST_F(DaemonTest, ALoneGuestIsAnsweredByOneThreadAndGuestsAtOnceBySeveral)
{
    // Were a lone guest's queries to go round all the threads, each would
    // find a cold one; one arrival wakes one thread, the first idle one.
    auto daemon = StartDaemon({"--threads", "6"});
    ASSERT_TRUE(daemon);
    int failed = 0;
    // The busiest thread's share of the daemon's run time over a lone
    // guest's queries; the best of five tries, since on a loaded machine
    // connections may wait for the thread for a while. Each try's share goes
    // to `tries` for a failure's message.
    std::string tries;
    auto lone_share = [&] {
        double best = 0;
        tries.clear();
        for (int attempt = 0; attempt < 5 && best < 0.5; ++attempt) {
            const auto before = ThreadRunTimes(daemon->Pid());
            for (int i = 0; i < 500; ++i) {
                failed += Ask(socket_, kVersionRequest).payload == kVersionReply ? 0 : 1;
            }
            const double share = RunTimeShares(before, ThreadRunTimes(daemon->Pid())).front();
            tries += " " + std::to_string(share);
            best = std::max(best, share);
        }
        return best;
    };
    EXPECT_GE(lone_share(), 0.5) << "busiest thread's share in each try:" << tries;

    const auto before = ThreadRunTimes(daemon->Pid());
    std::atomic<int> failed_at_once{0};
    std::vector<std::thread> guests;
    for (int i = 0; i < 8; ++i) {
        guests.emplace_back([&] {
            for (int j = 0; j < 500; ++j) {
                failed_at_once += Ask(socket_, kVersionRequest).payload == kVersionReply ? 0 : 1;
            }
        });
    }
    for (std::thread &guest : guests) {
        guest.join();
    }
    // As many threads as they keep busy answer them: two at least.
    const std::vector<double> shares = RunTimeShares(before, ThreadRunTimes(daemon->Pid()));
    EXPECT_GE(std::count_if(shares.begin(), shares.end(), [](double share) { return share >= 0.08; }), 2)
        << "busiest thread's share " << shares.front();

    // Once the guests at once have gone, one thread again.
    EXPECT_GE(lone_share(), 0.5) << "after the guests at once, busiest thread's share in each try:" << tries;
    EXPECT_EQ(failed + failed_at_once.load(), 0);
    Stop(*daemon);
}

TEST_F(DaemonTest, AGuestThatSendsAMomentAfterConnectingIsAnsweredWhenItSends)
{
    // Its request is not there at accept: the thread watches the connection
    // and answers when the request comes, between prompt queries.
    auto daemon = StartDaemon({"--threads", "1"});
    ASSERT_TRUE(daemon);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(Ask(socket_, kVersionRequest).payload, kVersionReply);
        const UniqueFd fd = Connect(socket_);
        ASSERT_TRUE(fd);
        // Accepted before its request comes, unless the machine is slower.
        std::this_thread::sleep_for(1500us);
        EXPECT_EQ(Ask(socket_, kVersionRequest).payload, kVersionReply);
        ASSERT_TRUE(SendAll(fd.Get(), TextFrame(kVersionRequest)));
        EXPECT_EQ(ReadReply(fd.Get()).payload, kVersionReply);
    }
    Stop(*daemon);
}

TEST_F(DaemonTest, HibernationFollowsTheFlagFileWithoutRestart)
{
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(Ask(socket_, kHibernationRequest).payload, kAwakeReply);
        WriteFile(flag_, "");
        EXPECT_EQ(Ask(socket_, kHibernationRequest).payload, kHibernatingReply);
        ASSERT_EQ(::unlink(flag_.c_str()), 0);
    }
    EXPECT_EQ(Ask(socket_, kHibernationRequest).payload, kAwakeReply);
    Stop(*daemon);
}

TEST_F(DaemonTest, SighupReloadsAndAFailedReloadKeepsTheOldConfiguration)
{
    const std::string config = dir_.File("reload.json");
    WriteFile(config,
              R"({"serial": "FIRST", "version": {"major": 1, "minor": 2, "build": 3, "smallfix": 4}})");
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start({"--config", config, "--socket", socket_, "--hibernation-file", flag_}))
        << daemon.Stderr();
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, R"({"success":true,"data":{"serialnumber":"FIRST"}})");

    ReplaceFile(config,
                R"({"serial": "SECOND", "version": {"major": 5, "minor": 6, "build": 7, "smallfix": 8}})");
    ASSERT_TRUE(daemon.Signal(SIGHUP));
    ASSERT_EQ(daemon.NextNotice(), "RELOADED") << daemon.Stderr();
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, R"({"success":true,"data":{"serialnumber":"SECOND"}})");
    EXPECT_EQ(
        Ask(socket_, kVersionRequest).payload,
        R"({"success":true,"data":{"majorversion":5,"minorversion":6,"buildnumber":7,"smallfixnumber":8}})");

    ReplaceFile(config, R"({"serial": "THIRD", "sereal": "typo"})");
    ASSERT_TRUE(daemon.Signal(SIGHUP));
    ASSERT_EQ(daemon.NextNotice(), "RELOAD-FAILED") << daemon.Stderr();
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, R"({"success":true,"data":{"serialnumber":"SECOND"}})");
    const std::string log = daemon.Stderr();
    EXPECT_NE(log.find("reload failed"), std::string::npos) << log;
    EXPECT_NE(log.find(config + ": member \"sereal\": unknown member"), std::string::npos) << log;

    // And it still reloads once the file is fixed.
    ReplaceFile(config, R"({"serial": "FOURTH"})");
    ASSERT_TRUE(daemon.Signal(SIGHUP));
    ASSERT_EQ(daemon.NextNotice(), "RELOADED");
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, R"({"success":true,"data":{"serialnumber":"FOURTH"}})");
    Stop(daemon);
}

TEST_F(DaemonTest, BadClientsDoNotDisturbGoodOnesNorLeakDescriptors)
{
    constexpr auto kTimeout = 400ms;
    auto daemon = StartDaemon({"--timeout-ms", std::to_string(kTimeout.count())});
    ASSERT_TRUE(daemon);
    ASSERT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    const std::size_t baseline = OpenDescriptorCount(daemon->Pid());
    ASSERT_GT(baseline, 0U);

    std::atomic<bool> stop{false};
    std::atomic<int> good{0};
    std::atomic<int> wrong{0};
    std::thread good_client([&] {
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            const ReplyResult reply = Ask(socket_, kSerialRequest);
            (reply.status == Status::kReply && reply.payload == kSerialReply ? good : wrong)++;
        }
    });

    // Frames that are answered with an error and closed.
    struct Case {
        std::string bytes;
        ErrorCode expected;
    };
    const Case cases[] = {
        {RawFrame("no terminator"), ErrorCode::kNotNulTerminated},
        {RawFrame(""), ErrorCode::kNotNulTerminated},
        {TextFrame("\x01\x02 garbage \xff"), ErrorCode::kNotJson},
        {TextFrame("[\"not\", \"an\", \"object\"]"), ErrorCode::kNotObject},
        {TextFrame(R"({"api":"PEXA.CONTAINER.SYSTEM","method":"reboot"})"), ErrorCode::kUnknownMethod},
        {Header(0xFFFFFFFFU), ErrorCode::kRequestTooLarge},
        {Header(4097) + std::string(100, 'x'), ErrorCode::kRequestTooLarge},
        {RawFrame(std::string(4096, 'x')), ErrorCode::kNotNulTerminated},
    };
    for (int round = 0; round < 5; ++round) {
        for (const Case &c : cases) {
            const UniqueFd fd = Connect(socket_);
            ASSERT_TRUE(fd);
            ASSERT_TRUE(SendAll(fd.Get(), c.bytes));
            EXPECT_EQ(CodeOf(ReadReply(fd.Get())), Code(c.expected));
            EXPECT_TRUE(WaitForClose(fd.Get(), 5s));
        }
    }

    // Silent clients: half a header, a header alone, nothing at all. Each is
    // dropped once its deadline passes, not before.
    {
        std::vector<UniqueFd> silent;
        for (int i = 0; i < 30; ++i) {
            silent.push_back(Connect(socket_));
            ASSERT_TRUE(silent.back());
            const std::string part = i % 3 == 0 ? Header(54).substr(0, 2) : i % 3 == 1 ? Header(54) : "";
            ASSERT_TRUE(SendAll(silent.back().Get(), part));
        }
        const auto start = std::chrono::steady_clock::now();
        for (const UniqueFd &fd : silent) {
            EXPECT_TRUE(WaitForClose(fd.Get(), 10s));
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout * 9 / 10);
    }

    // Requests cut short: a client that closes is forgotten; one that only
    // stops sending is told its request was cut.
    for (int i = 0; i < 40; ++i) {
        UniqueFd fd = Connect(socket_);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(SendAll(fd.Get(), TextFrame(kSerialRequest).substr(0, 20)));
        if (i % 2 == 0) {
            fd.Reset();
        } else {
            ASSERT_EQ(::shutdown(fd.Get(), SHUT_WR), 0);
            EXPECT_EQ(CodeOf(ReadReply(fd.Get())), Code(ErrorCode::kTruncatedRequest));
        }
    }
    // Connect and leave at once.
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(Connect(socket_));
    }

    stop.store(true);
    good_client.join();
    EXPECT_GT(good.load(), 0);
    EXPECT_EQ(wrong.load(), 0);

    std::size_t count = 0;
    EXPECT_TRUE(WaitUntil([&] { return (count = OpenDescriptorCount(daemon->Pid())) == baseline; }, 10s))
        << "descriptors now " << count << ", before " << baseline;
    EXPECT_EQ(Ask(socket_, kVersionRequest).payload, kVersionReply);

    const std::string log = daemon->Stderr();
    const std::string peer = "pid " + std::to_string(::getpid()) + " uid " + std::to_string(::getuid()) +
                             " gid " + std::to_string(::getgid());
    EXPECT_NE(log.find("refused request from " + peer + ": not-json (code 103)"), std::string::npos) << log;
    EXPECT_NE(log.find("dropped connection from " + peer), std::string::npos) << log;
    Stop(*daemon);
}

TEST_F(DaemonTest, ConnectionLimitHoldsUnderAFloodOf2000)
{
    constexpr std::size_t kFlood = 2000;
    constexpr std::size_t kLimit = 1024;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = kFlood + 256;
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max < wanted) {
            GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is too low for " << kFlood
                         << " connections";
        }
        limit.rlim_cur = wanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    // One uid may fill the whole table here, so that the table's own limit
    // is what holds.
    auto daemon = StartDaemon({"--timeout-ms", "120000", "--max-connections", std::to_string(kLimit),
                               "--max-connections-per-uid", std::to_string(kFlood)});
    ASSERT_TRUE(daemon);
    ASSERT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    const std::size_t baseline = OpenDescriptorCount(daemon->Pid());

    std::vector<UniqueFd> clients;
    for (std::size_t i = 0; i < kFlood; ++i) {
        clients.push_back(Connect(socket_));
        ASSERT_TRUE(clients.back()) << i;
    }
    // Each one over the limit makes room by closing the oldest one still
    // waiting for its request, or, while the io thread is still closing the
    // last few it evicted, is closed itself.
    std::vector<bool> closed(kFlood, false);
    auto count_closed = [&] {
        std::vector<pollfd> fds;
        for (const UniqueFd &fd : clients) {
            fds.push_back({fd.Get(), POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 0);
        std::size_t count = 0;
        for (std::size_t i = 0; i < kFlood; ++i) {
            closed[i] = fds[i].revents != 0;
            count += closed[i] ? 1 : 0;
        }
        return count;
    };
    std::size_t evicted = 0;
    EXPECT_TRUE(WaitUntil([&] { return (evicted = count_closed()) >= kFlood - kLimit; }, 30s)) << evicted;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_closed(), kFlood - kLimit);
    EXPECT_EQ(OpenDescriptorCount(daemon->Pid()), baseline + kLimit);
    // While full, a newcomer still gets in, at the cost of the oldest.
    {
        const UniqueFd extra = Connect(socket_);
        ASSERT_TRUE(extra);
        // Past the moment the accepting thread waits for it, so that it
        // needs a slot.
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(SendAll(extra.Get(), TextFrame(kSerialRequest)));
        EXPECT_EQ(ReadReply(extra.Get()).payload, kSerialReply);
    }
    EXPECT_EQ(count_closed(), kFlood - kLimit + 1);

    // Every one still open is answered.
    std::size_t answered = 0;
    for (std::size_t i = 0; i < kFlood; ++i) {
        if (!closed[i]) {
            ASSERT_TRUE(SendAll(clients[i].Get(), TextFrame(kVersionRequest)));
        }
    }
    for (std::size_t i = 0; i < kFlood; ++i) {
        if (!closed[i]) {
            answered += ReadReply(clients[i].Get()).payload == kVersionReply ? 1 : 0;
        }
    }
    EXPECT_EQ(answered, kLimit - 1);
    clients.clear();

    std::size_t count = 0;
    EXPECT_TRUE(WaitUntil([&] { return (count = OpenDescriptorCount(daemon->Pid())) == baseline; }, 20s))
        << "descriptors now " << count << ", before " << baseline;
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);

    // Evictions are logged, but not one line each; what was held back is
    // counted at the latest when the daemon stops.
    Stop(*daemon);
    const std::string log = daemon->Stderr();
    const std::size_t lines = CountOf(log, "connection limit of 1024 reached");
    EXPECT_GE(lines, 1U) << log;
    EXPECT_LT(lines, kFlood - kLimit) << log;
    EXPECT_NE(log.find("similar lines suppressed"), std::string::npos) << log;
}

TEST_F(DaemonTest, UidAllowListAdmitsOnlyListedPeers)
{
    struct Case {
        uid_t allowed;
        bool answered;
    };
    const Case cases[] = {{::getuid() + 4242, false}, {::getuid(), true}};
    for (const Case &c : cases) {
        auto daemon = StartDaemon({"--allow-uid", std::to_string(c.allowed)});
        ASSERT_TRUE(daemon);
        const ReplyResult reply = Ask(socket_, kSerialRequest);
        if (c.answered) {
            EXPECT_EQ(reply.payload, kSerialReply);
        } else {
            EXPECT_EQ(CodeOf(reply), Code(ErrorCode::kForbidden)) << reply.payload;
            const std::string peer = "pid " + std::to_string(::getpid()) + " uid " +
                                     std::to_string(::getuid()) + " gid " + std::to_string(::getgid());
            EXPECT_NE(daemon->Stderr().find("refused request from " + peer + ": forbidden (code 300)"),
                      std::string::npos)
                << daemon->Stderr();
        }
        Stop(*daemon);
    }
}

// The allow lists go by who connected (SO_PEERCRED), also when the request
// is there at accept with the credentials of whoever sent it: here the
// sender gives other credentials explicitly, as root may.
TEST_F(DaemonTest, TheAllowListsGoByWhoConnectedNotByTheSendersCredentials)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to send credentials other than its own";
    }
    for (const ClaimCase &c : ClaimCases()) {
        SCOPED_TRACE(c.allowed);
        auto daemon = StartDaemon({"--allow-uid", std::to_string(c.allowed), "--threads", "1"});
        ASSERT_TRUE(daemon);
        const UniqueFd fd = SendClaimingWhileStopped(*daemon, socket_, TextFrame(kSerialRequest));
        ASSERT_TRUE(fd) << std::strerror(errno);
        const ReplyResult reply = ReadReply(fd.Get());
        if (c.answered) {
            EXPECT_EQ(reply.payload, kSerialReply);
        } else {
            EXPECT_EQ(CodeOf(reply), Code(ErrorCode::kForbidden)) << reply.payload;
        }
        Stop(*daemon);
    }
}

TEST_F(DaemonTest, WithheldFactsAreRefusedOthersAnswered)
{
    WriteFile(config_, R"({"withhold": ["hibernation"]})");
    auto daemon = StartDaemon({"--withhold", "serial"});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(CodeOf(Ask(socket_, kSerialRequest)), Code(WithheldError(Fact::kSerial)));
    EXPECT_EQ(Ask(socket_, kVersionRequest).payload, kVersionReply);
    // The option replaces the file's list.
    EXPECT_EQ(Ask(socket_, kHibernationRequest).payload, kAwakeReply);
    Stop(*daemon);

    auto from_file = std::make_unique<DaemonProcess>(dir_);
    ASSERT_TRUE(from_file->Start(
        {"--config", config_, "--socket", socket_, "--serial", "SN-TEST-1", "--hibernation-file", flag_}));
    EXPECT_EQ(CodeOf(Ask(socket_, kHibernationRequest)), Code(WithheldError(Fact::kHibernation)));
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    Stop(*from_file);
}

TEST_F(DaemonTest, SigtermFinishesExchangesInFlightAndRemovesTheSocket)
{
    auto daemon = StartDaemon({"--timeout-ms", "10000"});
    ASSERT_TRUE(daemon);
    const std::size_t baseline = OpenDescriptorCount(daemon->Pid());
    const std::string frame = TextFrame(kSerialRequest);
    const UniqueFd fd = Connect(socket_);
    ASSERT_TRUE(SendAll(fd.Get(), frame.substr(0, 10)));
    // Accepted, and so in flight.
    ASSERT_TRUE(WaitUntil([&] { return OpenDescriptorCount(daemon->Pid()) == baseline + 1; }, 10s));

    ASSERT_TRUE(daemon->Signal(SIGTERM));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(socket_); }, 10s)) << "the socket file stays";
    EXPECT_FALSE(Connect(socket_)) << "new guests must not be taken";
    ASSERT_TRUE(SendAll(fd.Get(), frame.substr(10)));
    EXPECT_EQ(ReadReply(fd.Get()).payload, kSerialReply);
    EXPECT_EQ(daemon->WaitExit(), 0) << daemon->Stderr();
}

TEST_F(DaemonTest, StartupRefusesPathsItMustNotTake)
{
    // A file that is not a socket stays untouched.
    WriteFile(socket_, "precious");
    {
        DaemonProcess daemon(dir_);
        EXPECT_FALSE(daemon.Start(Args()));
        EXPECT_EQ(daemon.WaitExit(), 1);
        EXPECT_NE(daemon.Stderr().find("exists and is not a socket"), std::string::npos) << daemon.Stderr();
        EXPECT_EQ(ReadFile(socket_), "precious");
    }
    ASSERT_EQ(::unlink(socket_.c_str()), 0);

    // A socket another instance listens on.
    auto first = StartDaemon();
    ASSERT_TRUE(first);
    {
        DaemonProcess second(dir_);
        EXPECT_FALSE(second.Start(Args()));
        EXPECT_EQ(second.WaitExit(), 1);
        EXPECT_NE(second.Stderr().find("another service is listening"), std::string::npos) << second.Stderr();
    }
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    Stop(*first);
}

TEST_F(DaemonTest, StaleSocketFileIsReplaced)
{
    {
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
        ASSERT_EQ(::bind(stale.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(Exists(socket_));
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    EXPECT_NE(daemon->Stderr().find("replaced stale socket file"), std::string::npos);
    Stop(*daemon);
}

TEST_F(DaemonTest, SocketGetsTheConfiguredModeAndGroup)
{
    // Only root may hand the socket to a group it is not in.
    const gid_t group = ::geteuid() == 0 ? 4242 : ::getgid();
    struct Case {
        std::vector<std::string> args;
        mode_t mode;
        gid_t gid;
    };
    const Case cases[] = {
        {{}, 0660, ::getegid()},
        {{"--socket-mode", "0600"}, 0600, ::getegid()},
        {{"--socket-mode", "0666", "--socket-group", std::to_string(group)}, 0666, group},
    };
    for (const Case &c : cases) {
        auto daemon = StartDaemon(c.args);
        ASSERT_TRUE(daemon);
        struct stat info;
        ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_gid, c.gid);
        Stop(*daemon);
    }
}

TEST_F(DaemonTest, BadConfigurationStopsStartup)
{
    struct Case {
        std::string config_text;  // no file when empty
        std::string expected;
    };
    const Case cases[] = {
        {R"({"threads": 2, "colour": "blue"})", config_ + ": member \"colour\": unknown member"},
        {R"({"version": {"major": 1, "minor": 2, "build": 3, "smallfix": 4294967296}})",
         config_ + ": member \"version.smallfix\": must be an integer from 0 to 2147483647"},
        {"not json", config_ + ": not valid JSON"},
        {"", config_ + ": cannot open"},
    };
    for (const Case &c : cases) {
        (void)::unlink(config_.c_str());
        if (!c.config_text.empty()) {
            WriteFile(config_, c.config_text);
        }
        DaemonProcess daemon(dir_);
        EXPECT_FALSE(daemon.Start(Args()));
        EXPECT_EQ(daemon.WaitExit(), 78);
        EXPECT_NE(daemon.Stderr().find(c.expected), std::string::npos) << daemon.Stderr();
        EXPECT_FALSE(Exists(socket_));
    }
}

TEST_F(DaemonTest, CommandLineUsage)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string output;
    };
    const Case cases[] = {
        {{"--version"}, 0, "pexa-hostd 1.0.0\n"},
        {{"--help"}, 0, "--max-connections"},
        {{"--threads", "0"}, 2, "--threads"},
        {{"--bogus"}, 2, "--bogus"},
    };
    for (const Case &c : cases) {
        DaemonProcess process(dir_);
        std::vector<std::string> argv{DaemonBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process.Spawn(argv);
        EXPECT_EQ(process.WaitExit(), c.exit_code) << c.args[0];
        EXPECT_NE(process.Stderr().find(c.output), std::string::npos) << process.Stderr();
    }
}

TEST_F(DaemonTest, ServesASocketPassedBySocketActivation)
{
    const std::string tool = FindTool("systemd-socket-activate");
    if (tool.empty()) {
        GTEST_SKIP() << "systemd-socket-activate (package systemd) is not installed";
    }
    DaemonProcess daemon(dir_);
    std::vector<std::string> argv{tool, "-l", socket_, DaemonBinary()};
    for (const std::string &arg : Args()) {
        argv.push_back(arg);
    }
    daemon.Spawn(argv);
    ASSERT_TRUE(WaitUntil([&] { return Exists(socket_); }, 20s)) << daemon.Stderr();
    // The activator starts the daemon on the first connection.
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply) << daemon.Stderr();
    EXPECT_EQ(Ask(socket_, kHibernationRequest).payload, kAwakeReply);
    // Log lines to a pipe may reach it after the replies.
    EXPECT_TRUE(WaitUntil(
        [&] { return daemon.Stderr().find("the socket passed by the service manager") != std::string::npos; },
        10s))
        << daemon.Stderr();

    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    EXPECT_TRUE(Exists(socket_)) << "a passed socket belongs to the service manager";
}

}  // namespace
}  // namespace vexo::hostd
