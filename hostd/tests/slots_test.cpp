// The connection table of pexa-hostd against peers that connect and stay
// silent: refused peers, one uid hogging connections, descriptor exhaustion.
// Hostile peers run as another uid in a child process; that needs root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "daemon_harness.h"
#include "protocol.h"
#include "test_util.h"
#include "tuning.h"

namespace vexo::hostd {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;
using Status = ReplyResult::Status;

constexpr std::string_view kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
constexpr std::string_view kSerialReply = R"({"success":true,"data":{"serialnumber":"SN-SLOTS"}})";
// Not used by anybody on a test machine.
constexpr uid_t kHostileUid = 65533;

int CodeOf(const ReplyResult &reply)
{
    if (reply.status != Status::kReply) {
        return -1;
    }
    const auto error = ParseErrorReply(reply.payload);
    return error ? error->code : -1;
}

// What a guest got instead of its answer, for a failure's message.
std::string Outcome(const ReplyResult &reply)
{
    switch (reply.status) {
        case Status::kReply: {
            const int code = CodeOf(reply);
            return code >= 0 ? "error " + std::to_string(code) : "other reply";
        }
        case Status::kClosed:
            return "not connected or closed";
        case Status::kTimeout:
            return "no reply in time";
        case Status::kBadFrame:
            return "bad frame";
    }
    return "?";
}

// A non-blocking connection, or -1 when the daemon's backlog is full.
int ConnectNow(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        (void)::close(fd);
        return -1;
    }
    return fd;
}

// A child process running `body` as another uid. `body` reports to the
// test through its first descriptor and ends when the second one reads EOF,
// that is once the test drops this object.
class Peer {
public:
    Peer(uid_t uid, std::size_t descriptors, const std::function<void(int report, int control)> &body)
    {
        int report[2];
        int control[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
            return;
        }
        // Nothing buffered may be written twice.
        std::cout.flush();
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
            (void)::close(report[0]);
            (void)::close(control[1]);
            const rlimit limit{descriptors + 64, descriptors + 64};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(3);
            }
            body(report[1], control[0]);
            ::_exit(0);
        }
        (void)::close(report[1]);
        (void)::close(control[0]);
        report_.Reset(report[0]);
        control_.Reset(control[1]);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer()
    {
        control_.Reset();
        if (pid_ > 0) {
            (void)::kill(pid_, SIGKILL);
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // The next byte the child reports; 0 when none comes in time.
    char NextReport(std::chrono::milliseconds timeout = 20s) const
    {
        pollfd waiting{report_.Get(), POLLIN, 0};
        char byte = 0;
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1 &&
            ::read(report_.Get(), &byte, 1) == 1) {
            return byte;
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    UniqueFd report_;
    UniqueFd control_;
};

// Keeps `count` connections open, each silent or with `prefix` sent, opening
// a new one for each that the daemon closes. Reports 'R' once it has opened
// `count`.
void Flood(const std::string &socket, std::size_t count, std::string_view prefix, int report, int control)
{
    std::vector<int> fds(count, -1);
    std::vector<pollfd> polls(count + 1);
    std::size_t opened = 0;
    bool reported = false;
    for (;;) {
        for (int &fd : fds) {
            if (fd < 0 && (fd = ConnectNow(socket)) >= 0) {
                ++opened;
                (void)!::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL);
            }
        }
        if (!reported && opened >= count) {
            reported = ::write(report, "R", 1) == 1;
        }
        for (std::size_t i = 0; i < count; ++i) {
            polls[i] = {fds[i], POLLIN, 0};
        }
        polls[count] = {control, POLLIN, 0};
        ::poll(polls.data(), polls.size(), 5);
        if (polls[count].revents != 0) {
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (polls[i].revents != 0) {
                (void)::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
}

// User plus system time of a process, in clock ticks.
long CpuTicks(pid_t pid)
{
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // After the command's closing parenthesis: state, then fields 4 to 15.
    long utime = 0, stime = 0;
    if (std::sscanf(text.c_str() + text.rfind(')') + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) {
        return -1;
    }
    return utime + stime;
}

// The number a new descriptor of `pid` would get.
rlim_t LowestFreeDescriptor(pid_t pid)
{
    std::vector<rlim_t> used;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        used.push_back(std::stoul(it->path().filename().string()));
    }
    std::sort(used.begin(), used.end());
    rlim_t free = 0;
    for (const rlim_t fd : used) {
        if (fd != free) {
            break;
        }
        ++free;
    }
    return free;
}

class SlotsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run peers as another uid";
        }
        // The hostile uid must reach the socket.
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);
        WriteFile(config_, "{}");
    }

    std::unique_ptr<DaemonProcess> StartDaemon(std::vector<std::string> extra,
                                               const std::vector<std::string> &wrapper = {})
    {
        std::vector<std::string> args{"--config",           config_,          "--socket",      socket_,
                                      "--serial",           "SN-SLOTS",       "--socket-mode", "0666",
                                      "--hibernation-file", dir_.File("flag")};
        // Four serving threads unless a test needs the order of one.
        if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) {
            args.insert(args.end(), {"--threads", "4"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<DaemonProcess>(dir_);
        const bool ready = daemon->Start(args, 20s, wrapper);
        EXPECT_TRUE(ready) << daemon->Stderr();
        return ready ? std::move(daemon) : nullptr;
    }

    // A connection that has sent part of its request, so the daemon keeps
    // it waiting for the rest.
    UniqueFd Partial()
    {
        UniqueFd fd = Connect(socket_);
        EXPECT_TRUE(fd && SendAll(fd.Get(), TextFrame(kSerialRequest).substr(0, kPartial)));
        return fd;
    }

    // Sends the rest of the request, of which `sent` bytes went before.
    bool Finish(const UniqueFd &fd, std::size_t sent = kPartial)
    {
        return SendAll(fd.Get(), TextFrame(kSerialRequest).substr(sent)) &&
               ReadReply(fd.Get(), 5s).payload == kSerialReply;
    }

    static constexpr std::size_t kPartial = 10;

    TempDir dir_;
    const std::string config_ = dir_.File("config.json");
    const std::string socket_ = dir_.File("host.sock");
};

TEST_F(SlotsTest, GuestsAreAnsweredWhileOtherUidsHoldTwiceTheTable)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::size_t table;
        uid_t uids;          // the flood is shared out among this many uids
        std::string prefix;  // what each flooding connection sends
    };
    const Case cases[] = {
        {"defaults", {}, 1024, 1, ""},
        {"a table one uid can fill",
         {"--max-connections", "64", "--max-connections-per-uid", "64"},
         64,
         1,
         ""},
        {"a peer off the allow list", {"--max-connections", "64", "--allow-uid", "0"}, 64, 1, ""},
        {"half a header on each", {}, 1024, 1, "\x36\x00"},
        {"32 uids that fill the table together", {}, 1024, 32, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = StartDaemon(c.args);
        ASSERT_TRUE(daemon);
        const std::size_t flood = 2 * c.table / c.uids;
        std::vector<std::unique_ptr<Peer>> attackers;
        for (uid_t i = 0; i < c.uids; ++i) {
            attackers.push_back(std::make_unique<Peer>(kHostileUid - i, flood, [&](int report, int control) {
                Flood(socket_, flood, c.prefix, report, control);
            }));
        }
        for (const auto &attacker : attackers) {
            ASSERT_EQ(attacker->NextReport(), 'R') << daemon->Stderr();
        }

        constexpr int kQueries = 100;
        int answered = 0;
        std::vector<Clock::duration> times;
        std::map<std::string, int> unanswered;
        for (int i = 0; i < kQueries; ++i) {
            const auto start = Clock::now();
            const ReplyResult reply = Ask(socket_, kSerialRequest);
            times.push_back(Clock::now() - start);
            if (reply.payload == kSerialReply) {
                ++answered;
            } else {
                ++unanswered[Outcome(reply)];
            }
        }
        std::sort(times.begin(), times.end());
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // How fast is the benchmark's to tell; here only how many got through.
        std::cout << c.name << ": " << answered << " of " << kQueries << " answered, median "
                  << ms(times[kQueries / 2]) << " ms, slowest " << ms(times.back()) << " ms\n";
        if (answered * 100 < kQueries * 99) {
            std::string got;
            for (const auto &[outcome, count] : unanswered) {
                got += outcome + ": " + std::to_string(count) + "; ";
            }
            const std::optional<int> exit = daemon->WaitExit(0ms);
            ADD_FAILURE() << answered << " of " << kQueries << " answered; the others got " << got
                          << "the daemon "
                          << (exit ? "exited with " + std::to_string(*exit) : std::string("still runs"))
                          << "\n"
                          << daemon->Stderr();
        }
    }
}

TEST_F(SlotsTest, RefusedPeersAreAnsweredAtOnceAndHoldNoSlot)
{
    constexpr std::size_t kRefused = 20;
    auto daemon = StartDaemon({"--max-connections", "4", "--timeout-ms", "60000", "--allow-uid", "0"});
    ASSERT_TRUE(daemon);
    // Each silent connection of the refused peer gets its 300 at once,
    // long before its deadline; it keeps its end open meanwhile.
    Peer refused(kHostileUid, kRefused, [&](int report, int control) {
        std::vector<UniqueFd> fds;
        int forbidden = 0;
        for (std::size_t i = 0; i < kRefused; ++i) {
            fds.push_back(Connect(socket_));
        }
        for (const UniqueFd &fd : fds) {
            forbidden += CodeOf(ReadReply(fd.Get(), 5s)) == static_cast<int>(ErrorCode::kForbidden) ? 1 : 0;
        }
        const char result = forbidden == static_cast<int>(kRefused) ? 'Y' : 'N';
        if (::write(report, &result, 1) != 1) {
            return;
        }
        char byte;
        while (::read(control, &byte, 1) > 0) {
        }
    });
    ASSERT_EQ(refused.NextReport(), 'Y');

    // The whole table is still free for allowed guests.
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(Partial());
    }
    std::this_thread::sleep_for(20ms);
    for (const UniqueFd &fd : slow) {
        EXPECT_TRUE(Finish(fd));
    }
}

TEST_F(SlotsTest, OneUidHoldsNoMoreThanItsCap)
{
    // A fourth connection of the uid, once it has begun its request, costs
    // that uid its oldest, at once rather than at its deadline; the table
    // has room for 97 more. Silent, it waits a moment without a slot, and
    // what it sends in that moment counts even when the daemon's thread
    // comes to it only after the moment has passed.
    struct Case {
        const char *name;
        bool held_up;  // the daemon stopped from accept until past the grace
    };
    const Case cases[] = {{"its request begun at connect", false},
                          {"begun after accept while the daemon is held up", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One serving thread, so the connections join the table in the
        // order they were opened.
        auto daemon = StartDaemon({"--max-connections", "100", "--max-connections-per-uid", "3",
                                   "--timeout-ms", "60000", "--threads", "1"});
        ASSERT_TRUE(daemon);
        const std::size_t baseline = OpenDescriptorCount(daemon->Pid());
        const auto accepted = [&](std::size_t count) {
            return WaitUntil([&] { return OpenDescriptorCount(daemon->Pid()) == baseline + count; }, 10s);
        };
        // Silent, so that none is passed over as about to be answered.
        std::vector<UniqueFd> held;
        for (std::size_t i = 0; i < 3; ++i) {
            held.push_back(Connect(socket_));
            ASSERT_TRUE(held.back() && accepted(i + 1));
        }
        UniqueFd fourth;
        if (c.held_up) {
            fourth = Connect(socket_);
            ASSERT_TRUE(fourth && accepted(4));
            ASSERT_TRUE(daemon->Signal(SIGSTOP));
            ASSERT_TRUE(WaitUntil([&] { return AllThreadsStopped(daemon->Pid()); }, 10s));
            ASSERT_TRUE(SendAll(fourth.Get(), TextFrame(kSerialRequest).substr(0, kPartial)));
            // At least the grace passes before the daemon runs again.
            std::this_thread::sleep_for(2 * tuning::kSilentGrace);
            ASSERT_TRUE(daemon->Signal(SIGCONT));
        } else {
            fourth = Partial();
        }
        EXPECT_TRUE(WaitForClose(held[0].Get(), 10s));
        EXPECT_TRUE(accepted(3));

        // Another uid has slots of its own, and costs this one nothing.
        Peer other(kHostileUid, 4, [&](int report, int) {
            const UniqueFd fd = Partial();
            const char result = Finish(fd) ? 'Y' : 'N';
            (void)!::write(report, &result, 1);
        });
        EXPECT_EQ(other.NextReport(), 'Y');
        EXPECT_TRUE(Finish(held[1], 0));
        EXPECT_TRUE(Finish(held[2], 0));
        EXPECT_TRUE(Finish(fourth));
        EXPECT_NE(daemon->Stderr().find("uid 0 holds 3 connections; closed its oldest one"),
                  std::string::npos)
            << daemon->Stderr();
    }
}

TEST_F(SlotsTest, AFullTableMakesRoomByClosingTheOldestWaitingConnection)
{
    // One serving thread, so the connections join the table in the order
    // they were opened.
    auto daemon = StartDaemon({"--max-connections", "3", "--max-connections-per-uid", "10", "--timeout-ms",
                               "60000", "--threads", "1"});
    ASSERT_TRUE(daemon);
    const std::size_t baseline = OpenDescriptorCount(daemon->Pid());
    // Silent: one whose bytes the daemon has yet to read would be passed
    // over as about to be answered, and under load it may not have read them.
    std::vector<UniqueFd> waiting;
    for (std::size_t i = 0; i < 3; ++i) {
        waiting.push_back(Connect(socket_));
        ASSERT_TRUE(waiting.back());
        ASSERT_TRUE(WaitUntil([&] { return OpenDescriptorCount(daemon->Pid()) == baseline + i + 1; }, 10s));
    }
    const UniqueFd newcomer = Partial();
    EXPECT_TRUE(WaitForClose(waiting[0].Get(), 10s)) << "the oldest stays";
    for (std::size_t i = 1; i < waiting.size(); ++i) {
        EXPECT_TRUE(Finish(waiting[i], 0)) << i;
    }
    EXPECT_TRUE(Finish(newcomer));
    EXPECT_NE(
        daemon->Stderr().find("connection limit of 3 reached; closed the oldest connection still waiting"),
        std::string::npos)
        << daemon->Stderr();
}

TEST_F(SlotsTest, NewcomersQueuedTogetherEachMakeRoomForTheNext)
{
    // Queued while the daemon is stopped, they are accepted in one go by
    // its one thread; each evicts the oldest waiting one, whose close is
    // that same thread's to do, so the newest three are those kept.
    constexpr std::size_t kQueued = 20;
    constexpr std::size_t kTable = 3;
    auto daemon = StartDaemon({"--max-connections", std::to_string(kTable), "--max-connections-per-uid",
                               "100", "--timeout-ms", "60000", "--threads", "1"});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->Signal(SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return AllThreadsStopped(daemon->Pid()); }, 10s));
    std::vector<UniqueFd> queued;
    for (std::size_t i = 0; i < kQueued; ++i) {
        queued.push_back(Partial());
    }
    ASSERT_TRUE(daemon->Signal(SIGCONT));
    for (std::size_t i = 0; i < kQueued - kTable; ++i) {
        EXPECT_TRUE(WaitForClose(queued[i].Get(), 10s)) << i;
    }
    for (std::size_t i = kQueued - kTable; i < kQueued; ++i) {
        EXPECT_TRUE(Finish(queued[i])) << i;
    }
    EXPECT_EQ(daemon->Stderr().find("closing a new connection"), std::string::npos) << daemon->Stderr();
}

TEST_F(SlotsTest, ALowDescriptorLimitShrinksTheTableInsteadOfLockingGuestsOut)
{
    const std::string prlimit = "/usr/bin/prlimit";
    if (::access(prlimit.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "prlimit (package util-linux) is not installed";
    }
    auto daemon = StartDaemon({"--max-connections-per-uid", "1000", "--timeout-ms", "60000"},
                              {prlimit, "--nofile=64", "--"});
    ASSERT_TRUE(daemon);
    // Far more than the descriptors allow: the daemon may close one of them
    // before it has sent its part, which is as good for what follows.
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 200; ++i) {
        waiting.push_back(Connect(socket_));
        ASSERT_TRUE(waiting.back());
        (void)SendAll(waiting.back().Get(), TextFrame(kSerialRequest).substr(0, kPartial));
    }
    // More than the descriptors allow wait for their requests: guests are
    // still answered, long before the waiting ones' deadline.
    for (int i = 0; i < 20; ++i) {
        const UniqueFd fd = Connect(socket_);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(SendAll(fd.Get(), TextFrame(kSerialRequest))) << daemon->Stderr();
        EXPECT_EQ(ReadReply(fd.Get(), 20s).payload, kSerialReply) << daemon->Stderr();
    }
    EXPECT_LE(OpenDescriptorCount(daemon->Pid()), 64U);
}

TEST_F(SlotsTest, AUidThatGivesUpItsLastConnectionForANewOneStillCountsIt)
{
    // Room for a newcomer that has begun its request can be made by closing
    // its own uid's only other connection: the uid then holds the newcomer,
    // and its next one must make room in turn, not slip past the cap.
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"one connection per uid", {"--max-connections-per-uid", "1", "--timeout-ms", "60000"}},
        {"a table of one", {"--max-connections", "1", "--timeout-ms", "60000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = StartDaemon(c.args);
        ASSERT_TRUE(daemon);
        const UniqueFd first = Partial();
        std::this_thread::sleep_for(50ms);  // past its wait among the arrivals
        const UniqueFd second = Partial();
        EXPECT_TRUE(WaitForClose(first.Get(), 2s)) << "the first was not closed for the second";
        std::this_thread::sleep_for(50ms);
        const UniqueFd third = Partial();
        EXPECT_TRUE(WaitForClose(second.Get(), 2s)) << "the second was not closed for the third";
        EXPECT_TRUE(Finish(third));
        ASSERT_TRUE(daemon->Signal(SIGTERM));
        EXPECT_EQ(daemon->WaitExit(), 0) << daemon->Stderr();
    }
}

TEST_F(SlotsTest, TheOldestInItsGraceIsReadBeforeANewcomerTakesItsPlace)
{
    // One thread, one slot for root, every place for silent connections
    // without a slot taken. A silent newcomer of root takes the place of
    // the oldest in its grace, which has meanwhile sent part of its request:
    // read first, it makes room from root's own silent one rather than being
    // closed as silent itself.
    auto daemon = StartDaemon({"--max-connections-per-uid", "1", "--timeout-ms", "60000", "--threads", "1"});
    ASSERT_TRUE(daemon);
    const std::size_t baseline = OpenDescriptorCount(daemon->Pid());
    const auto open = [&](std::size_t count) {
        return WaitUntil([&] { return OpenDescriptorCount(daemon->Pid()) == baseline + count; }, 10s);
    };
    const UniqueFd holder = Connect(socket_);
    ASSERT_TRUE(holder && open(1));
    // The grace lasts kSilentGrace from accept: the daemon must be stopped
    // within it, which a busy machine may not allow at every try.
    std::vector<UniqueFd> graced;
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        graced.clear();
        for (std::size_t i = 0; i < tuning::kMaxSilentGrace; ++i) {
            graced.push_back(Connect(socket_));
            ASSERT_TRUE(graced.back());
        }
        const std::size_t all = baseline + 1 + graced.size();
        if (WaitUntil([&] { return OpenDescriptorCount(daemon->Pid()) == all; }, 2s)) {
            ASSERT_TRUE(daemon->Signal(SIGSTOP));
            ASSERT_TRUE(WaitUntil([&] { return AllThreadsStopped(daemon->Pid()); }, 10s));
            caught = OpenDescriptorCount(daemon->Pid()) == all;
            if (!caught) {
                ASSERT_TRUE(daemon->Signal(SIGCONT));
            }
        }
        if (!caught) {
            ASSERT_TRUE(open(1));
        }
    }
    if (!caught) {
        ASSERT_TRUE(daemon->Signal(SIGCONT));
        GTEST_SKIP() << "the daemon could not be stopped within a connection's grace in 5 tries";
    }
    // Queued before the part is sent, so the daemon comes to it first.
    const UniqueFd newcomer = Connect(socket_);
    ASSERT_TRUE(newcomer && SendAll(graced[0].Get(), TextFrame(kSerialRequest).substr(0, kPartial)));
    ASSERT_TRUE(daemon->Signal(SIGCONT));
    EXPECT_TRUE(WaitForClose(holder.Get(), 10s)) << "root's silent one was kept";
    EXPECT_TRUE(Finish(graced[0])) << "the one that had spoken was closed";
}

TEST_F(SlotsTest, OutOfDescriptorsNewcomersAreClosedAtOnceAndServiceResumes)
{
    // One slot for root: a second silent connection of root then waits
    // among the arrivals, holding a descriptor, for 100 ms.
    auto daemon = StartDaemon({"--timeout-ms", "60000", "--max-connections-per-uid", "1"});
    ASSERT_TRUE(daemon);
    ASSERT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    const pid_t pid = daemon->Pid();
    const UniqueFd held = Partial();
    std::this_thread::sleep_for(50ms);  // past the moment it waits among the arrivals
    rlimit normal{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    // One descriptor left to the daemon.
    rlimit exhausted = normal;
    exhausted.rlim_cur = LowestFreeDescriptor(pid) + 1;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);

    const long ticks_before = CpuTicks(pid);
    const auto start = Clock::now();
    int closed = 0;
    int attempts = 0;
    while (Clock::now() - start < 600ms) {
        // Takes the last descriptor for a while: accept fails meanwhile.
        const UniqueFd silent = Connect(socket_);
        ASSERT_TRUE(silent);
        for (int i = 0; i < 5; ++i, ++attempts) {
            const UniqueFd fd = Connect(socket_);
            ASSERT_TRUE(fd);
            SendAll(fd.Get(), TextFrame(kSerialRequest));
            const ReplyResult reply = ReadReply(fd.Get(), 2s);
            closed += reply.status == Status::kClosed || reply.payload == kSerialReply ? 1 : 0;
        }
        EXPECT_TRUE(WaitForClose(silent.Get(), 2s));
    }
    EXPECT_EQ(closed, attempts) << "guests are left waiting";
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double busy =
        static_cast<double>(CpuTicks(pid) - ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Out of descriptors with nothing to accept, the daemon must not spin.
    EXPECT_LT(busy, seconds / 2) << busy << " s of CPU in " << seconds << " s";

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
    const auto resumed = Clock::now();
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    EXPECT_LT(Clock::now() - resumed, 1s);
    EXPECT_NE(daemon->Stderr().find("Too many open files; closing a new connection"), std::string::npos)
        << daemon->Stderr();
}

TEST_F(SlotsTest, OutOfDescriptorsManyThreadsDoNotSignalEachOtherInALoop)
{
    // Out of descriptors with many threads, once the reserve is gone: the
    // threads once signalled one another every few milliseconds, each
    // signal costing the woken one the descriptor it held, which kept the
    // reserve from coming back (CPU grew with the square of the threads).
    auto daemon = StartDaemon({"--threads", "32"});
    ASSERT_TRUE(daemon);
    ASSERT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    const pid_t pid = daemon->Pid();
    rlimit normal{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    rlimit exhausted = normal;
    exhausted.rlim_cur = LowestFreeDescriptor(pid);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);
    {
        std::vector<UniqueFd> silent;
        for (int i = 0; i < 5; ++i) {
            silent.push_back(Connect(socket_));
            ASSERT_TRUE(silent.back());
        }
        std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(200ms);
    const long ticks_before = CpuTicks(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(1s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double busy =
        static_cast<double>(CpuTicks(pid) - ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_LT(busy, seconds / 2) << busy << " s of CPU in " << seconds << " s";
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// A reload that lowers the limits far below what is held closes the oldest
// connections still waiting for their request, down to the new limit, and
// says in the log how many of whose.
TEST_F(SlotsTest, AReloadBelowWhatIsHeldClosesTheOldestAndSaysWhose)
{
    auto daemon = StartDaemon({"--threads", "1", "--timeout-ms", "60000"});
    ASSERT_TRUE(daemon);
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 10; ++i) {
        waiting.push_back(Partial());
    }
    // One thread takes connections in order: once this is answered, all ten
    // hold their slots.
    ASSERT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    WriteFile(config_, R"({"max_connections": 4})");
    ASSERT_TRUE(daemon->Signal(SIGHUP));
    ASSERT_EQ(daemon->NextNotice(), "RELOADED") << daemon->Stderr();
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(WaitForClose(waiting[i].Get(), 10s)) << i;
    }
    for (std::size_t i = 6; i < waiting.size(); ++i) {
        EXPECT_TRUE(Finish(waiting[i])) << i;
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
            return daemon->Stderr().find(
                       "are below the 10 held; closed 6 still waiting for their request (uid " +
                       std::to_string(::geteuid()) + ": 6)") != std::string::npos;
        },
        10s))
        << daemon->Stderr();
}

}  // namespace
}  // namespace vexo::hostd
