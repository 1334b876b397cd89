/*
 * Runs SendDataToHost end to end against a scripted FakeHost and checks three results: the return
 * value, the reply buffer and the log lines. A call connects, writes one length-prefixed request
 * and reads one length-prefixed reply, so each failure case names the step that broke first and
 * then the exchange's own message. The timing cases use slow or silent hosts to show that one
 * limit covers the whole call, connect and write included. The last part repeats an exchange while
 * a timer keeps interrupting the calling thread.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sandboxed_test.h"
#include "vexo/unique_fd.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test {
namespace {

using std::chrono::steady_clock;

constexpr const char kUtil[] = "comm_socket_util.cpp";
constexpr const char kHost[] = "comm_to_host.cpp";

// Copies the four bytes of the integer as they lie in memory, so the header has the byte order of
// the machine that runs the test.
std::string NativeHeader(std::uint32_t length)
{
    return std::string(reinterpret_cast<const char *>(&length), sizeof length);
}

class HostExchangeTest : public SandboxedTest {
protected:
    char reply_[1024] = {};
};

TEST_F(HostExchangeTest, SendsOneFrameAndReturnsTheReply)
{
    const std::string request = "{\"api\":\"PEXA.CONTAINER.SYSTEM\",\"method\":\"hostversion\"}";
    const std::string answer = "{\"success\":true,\"data\":{\"majorversion\":3}}";
    FakeHost host(answer);
    ASSERT_EQ(SendDataToHost(request.c_str(), reply_, sizeof reply_), 0);
    EXPECT_EQ(std::string(reply_), answer);
    host.WaitIdle();
    ASSERT_EQ(host.Requests().size(), 1u);
    // The request text has 54 characters; the header says 55 because the closing NUL is sent and
    // counted too.
    EXPECT_EQ(host.Requests()[0], NativeHeader(55) + request + std::string(1, '\0'));
    EXPECT_NO_LOG();
}

// A null request, a null buffer and a zero size are each refused before any connect, which is why
// the host counts no connection and nothing is logged.
TEST_F(HostExchangeTest, RefusedArgumentsMakeNoConnection)
{
    FakeHost host("{}");
    EXPECT_EQ(SendDataToHost(nullptr, reply_, sizeof reply_), -1);
    EXPECT_EQ(SendDataToHost("{}", nullptr, sizeof reply_), -1);
    EXPECT_EQ(SendDataToHost("{}", reply_, 0), -1);
    host.WaitIdle();
    EXPECT_EQ(host.Connections(), 0);
    EXPECT_NO_LOG();
}

// SocketConnectByPath leaves an open descriptor with its caller even when the connect fails, so
// the exchange has to close it on this path. One missed close per call would raise the count by
// 50.
TEST_F(HostExchangeTest, NoServiceGivesTwoLinesAndLeavesNoDescriptor)
{
    const int before = OpenDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(SendDataToHost("{}", reply_, sizeof reply_), -1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    auto records = SystemLog()->Take();
    // 50 calls with two lines each give 100 records; the first pair is then compared word for
    // word.
    ASSERT_EQ(records.size(), 100u);
    records.resize(2);
    EXPECT_TRUE(LogLinesAre(records, {{kUtil, "error when connect socket, errno=No such file or directory"},
                                      {kHost, "error on HostSockConnect"}}));
}

// The path exists but is a plain file, so connect reports a refused connection instead of a
// missing file.
TEST_F(HostExchangeTest, SomethingOtherThanASocketAtThePath)
{
    WriteFile(kHostSocket, "not a socket");
    EXPECT_EQ(SendDataToHost("{}", reply_, sizeof reply_), -1);
    (void)unlink(kHostSocket);
    EXPECT_LOG({kUtil, "error when connect socket, errno=Connection refused"},
               {kHost, "error on HostSockConnect"});
}

struct BadReply {
    const char *name;
    std::vector<HostStep> script;
    std::vector<ExpectedLine> log;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BadReply &c, std::ostream *out)
{
    *out << c.name;
}

class HostExchangeBadReplyTest : public SandboxedTest, public ::testing::WithParamInterface<BadReply> {};

// One connection is expected even though the exchange fails: a bad reply is not retried.
TEST_P(HostExchangeBadReplyTest, FailsWithTheStepsMessageThenTheExchanges)
{
    FakeHost host(GetParam().script);
    char reply[1024] = {};
    EXPECT_EQ(SendDataToHost("{\"q\":1}", reply, sizeof reply), -1);
    host.WaitIdle();
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_TRUE(LogLinesAre(SystemLog()->Take(), GetParam().log));
}

// Announces1024 sends every byte it promises and is still refused, since 1023 is the largest
// length taken. CutShort delivers 200 of 300 bytes. SplitHeader sends a valid frame for "{}", but
// the first header byte comes 200 ms ahead of the other three; a header that does not arrive in
// one piece counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostExchangeBadReplyTest,
    ::testing::Values(
        BadReply{"ClosesAfterTheRequest",
                 {HostStep::ReadRequest()},
                 {{kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"}}},
        BadReply{"Announces1024",
                 {HostStep::ReadRequest(), HostStep::Header(1024), HostStep::Send(std::string(1024, 'x'))},
                 {{kUtil, "Illegal data length"}, {kHost, "Failed to read data from socket"}}},
        BadReply{"CutShort",
                 {HostStep::ReadRequest(), HostStep::Header(300), HostStep::Send(std::string(200, 'x'))},
                 {{kUtil, "Failed on read data from socket"}, {kHost, "Failed to read data from socket"}}},
        BadReply{"SplitHeader",
                 {HostStep::ReadRequest(), HostStep::Send(NativeHeader(2).substr(0, 1)), HostStep::Pause(200),
                  HostStep::Send(NativeHeader(2).substr(1) + "{}")},
                 {{kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"}}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// 1023 payload bytes and the closing NUL fill the 1024-byte buffer exactly, with the NUL at index
// 1023.
TEST_F(HostExchangeTest, LargestReplyFitsTheQueryBuffer)
{
    const std::string answer(1023, 'j');
    FakeHost host(answer);
    ASSERT_EQ(SendDataToHost("{}", reply_, sizeof reply_), 0);
    EXPECT_EQ(std::string(reply_, 1023), answer);
    EXPECT_EQ(reply_[1023], '\0');
    EXPECT_NO_LOG();
}

// The request is read and then nothing comes back. The host stays for 20 s, so it is the caller's
// own limit that has to end the wait, and the log shows it ended while waiting for the header.
TEST_F(HostExchangeTest, SilentServiceIsGivenUpInBoundedTime)
{
    FakeHost host(std::vector<HostStep>{HostStep::ReadRequest(), HostStep::Hold(20000)});
    auto start = steady_clock::now();
    EXPECT_EQ(SendDataToHost("{}", reply_, sizeof reply_), -1);
    const double waited = std::chrono::duration<double>(steady_clock::now() - start).count();
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 30.0);
    EXPECT_LOG({kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"});
}

double SecondsSince(steady_clock::time_point start)
{
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// The head is taken by value, so the tail is added to a copy and the caller's list stays as it
// was.
std::vector<HostStep> Then(std::vector<HostStep> head, const std::vector<HostStep> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Hosts that answer, but so slowly that the exchange would take far more than
// 6 s if each read only had a limit of its own.
struct SlowHost {
    const char *name;
    std::vector<HostStep> script;
};

void PrintTo(const SlowHost &c, std::ostream *out)
{
    *out << c.name;
}

const std::string kTrickled(40, 't');  // 12 s at one byte every 0.3 s

class HostExchangeDeadlineTest : public SandboxedTest, public ::testing::WithParamInterface<SlowHost> {};

// The direct read tests expect ReadDataFromSocket to stop after 5 s, but here the exchange must
// last until 6 s from its start. The lower bound of 5.9 s catches a read that falls back to its
// own shorter limit; the upper bound leaves one second for a busy machine.
TEST_P(HostExchangeDeadlineTest, EndsWithin6sOfItsStart)
{
    FakeHost host(GetParam().script);
    char reply[1024] = {};
    auto start = steady_clock::now();
    EXPECT_EQ(SendDataToHost("{}", reply, sizeof reply), -1);
    const double waited = SecondsSince(start);
    EXPECT_GE(waited, 5.9) << "the exchange gave up before its deadline";
    EXPECT_LT(waited, 6.0 + 1.0);
    EXPECT_LOG({kUtil, "Failed on read data from socket"}, {kHost, "Failed to read data from socket"});
}

// The late headers come at 4.5 s, which leaves 1.5 s of the 6 s for the payload. If the payload
// wait began a fresh 5 s limit, LateHeaderThenSilence would last about 9.5 s and fail the upper
// bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostExchangeDeadlineTest,
    ::testing::Values(SlowHost{"TrickledPayload", Then({HostStep::ReadRequest(), HostStep::Header(40)},
                                                       Trickle(kTrickled, 300))},
                      SlowHost{"LateHeaderThenTrickle",
                               Then({HostStep::ReadRequest(), HostStep::Pause(4500), HostStep::Header(40)},
                                    Trickle(kTrickled, 300))},
                      SlowHost{"LateHeaderThenSilence",
                               {HostStep::ReadRequest(), HostStep::Pause(4500),
                                HostStep::Send(NativeHeader(10) + "abc"), HostStep::Hold(20000)}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The connect takes most of the budget (the service's backlog is full for
// 4 s), then the service never reads the request: the write gets only what
// is left.
TEST_F(HostExchangeTest, SlowConnectLeavesTheWriteOnlyWhatIsLeft)
{
    vexo::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kHostSocket);
    MakeParents(kHostSocket);
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // With a backlog of 0 Linux still queues a connection, so the loop below connects until one
    // attempt is turned away.
    ASSERT_EQ(listen(listener.Get(), 0), 0);
    std::vector<vexo::UniqueFd> fillers;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so that a full queue fails the connect at once instead of holding up the
        // test.
        vexo::UniqueFd filler(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (connect(filler.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            break;
        }
        fillers.push_back(std::move(filler));
    }
    ASSERT_FALSE(fillers.empty());
    // Makes room for one connection, which is then never accepted or read.
    std::thread room([&] {
        // accept4 takes the oldest filler from the queue, not the exchange's connection. That
        // frees one place, the waiting connect succeeds at about 4 s, and its connection then
        // stays in the queue with nobody reading it.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        vexo::UniqueFd accepted(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    });
    // 16 MiB is more than the socket buffer takes, so the write has to block until the time runs
    // out.
    const std::string request(16 << 20, 'r');
    char reply[1024] = {};
    auto start = steady_clock::now();
    EXPECT_EQ(SendDataToHost(request.c_str(), reply, sizeof reply), -1);
    const double waited = SecondsSince(start);
    // The thread uses the listener by reference, so it has to end before the listener goes out of
    // scope.
    room.join();
    EXPECT_GE(waited, 4.0) << "the connect did not wait for room";
    EXPECT_LT(waited, 6.0 + 1.0);
    // The failed step is the sending of the text, which shows that the connect and the length
    // header had already succeeded.
    EXPECT_LOG({kUtil, "Failed to send command"}, {kHost, "Failed to write data to socket"});
    (void)unlink(kHostSocket);
}

// With the default action a SIGPIPE would end the whole test process, so reaching the end is
// itself the main check. The old action is put back afterwards.
TEST_F(HostExchangeTest, ServiceThatHangsUpAtOnceNeverRaisesSigpipe)
{
    struct sigaction old {};
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dflt, &old);
    FakeHost host(std::vector<HostStep>{});
    // A request larger than the socket buffer is still being written when the
    // service hangs up.
    const std::string request(4 << 20, 'r');
    // Where the hang-up hits the exchange depends on timing. Repeating it gives several orders a
    // chance, and the log is therefore checked for the start of each message and not for exact
    // lines.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(SendDataToHost(request.c_str(), reply_, sizeof reply_), -1);
    }
    sigaction(SIGPIPE, &old, nullptr);
    host.WaitIdle();
    for (const auto &record : SystemLog()->Take()) {
        EXPECT_EQ(record.message.find("comm_"), 0u) << record.message;
    }
}

// The reply has 16 characters and arrives in one read, so the running total and the size of that
// read are both 16.
TEST_F(HostExchangeTest, DebugTracesOfAWholeExchange)
{
    FakeHost host("{\"success\":true}");
    SetDebugFlag(true);
    ASSERT_EQ(SendDataToHost("{\"m\":\"x\"}", reply_, sizeof reply_), 0);
    EXPECT_LOG({kUtil, "write {\"m\":\"x\"} to socket"},
               {kUtil, "[{\"success\":true}], total read: 16, read: 16"},
               {kUtil, "read {\"success\":true} from socket"});
}

// Runs under ThreadSanitizer as well.
class HostExchangeConcurrencyTest : public HostExchangeTest {};

TEST_F(HostExchangeConcurrencyTest, EachCallerGetsItsOwnReply)
{
    FakeHost host("{\"success\":true,\"data\":{}}");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // Each thread keeps its reply on its own stack and shares only the atomic counter; 16
        // threads with 25 calls must give 400 good replies over 400 connections.
        threads.emplace_back([&good] {
            for (int i = 0; i < 25; ++i) {
                char reply[1024] = {};
                if (SendDataToHost("{}", reply, sizeof reply) == 0 &&
                    std::strcmp(reply, "{\"success\":true,\"data\":{}}") == 0) {
                    ++good;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    host.WaitIdle();
    EXPECT_EQ(good.load(), 16 * 25);
    EXPECT_EQ(host.Connections(), 16 * 25);
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test

namespace vexo::test {
namespace {

std::atomic<int> g_alarms{0};

// Runs in signal context, so it does no more than add to an atomic counter.
void CountAlarm(int)
{
    ++g_alarms;
}

// Delivers SIGALRM to the calling thread every period, with an SA_RESTART
// handler, as a guest program's own timer would.
class ThreadTimer {
public:
    // SIGEV_THREAD_ID aims the signal at the thread that runs this constructor, so the timer must
    // be built on the thread that makes the exchange. SA_RESTART does not cover every wait: poll
    // calls, and socket reads with a receive timeout, still return EINTR.
    explicit ThreadTimer(long period_ms)
    {
        struct sigaction action {};
        action.sa_handler = CountAlarm;
        action.sa_flags = SA_RESTART;
        // Installed before the timer is armed, because the default action of SIGALRM ends the
        // process.
        sigaction(SIGALRM, &action, &old_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();  // the C library names no accessor for it
        ok_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        // The first pair is the interval and the second the first expiry. A period of 20 ms
        // becomes 20,000,000 ns; the period must stay below 1000 ms, since the nanosecond part has
        // to be less than one second.
        const itimerspec every{{0, period_ms * 1000000}, {0, period_ms * 1000000}};
        ok_ = ok_ && timer_settime(timer_, 0, &every, nullptr) == 0;
    }
    // The timer goes first and the old action comes back second; in the other order a last alarm
    // could meet the default action.
    ~ThreadTimer()
    {
        if (ok_) {
            timer_delete(timer_);
        }
        sigaction(SIGALRM, &old_, nullptr);
    }
    bool Ok() const { return ok_; }

private:
    timer_t timer_{};
    struct sigaction old_ {};
    bool ok_ = false;
};

class HostExchangeSignalTest : public SandboxedTest {};

// The 300 ms pause falls in the wait for the header and the 200 ms pause in the wait for the rest
// of the payload, so both kinds of wait are interrupted. About 500 ms at 20 ms per alarm gives
// some 25 alarms; asking for 10 leaves room for a slow machine.
TEST_F(HostExchangeSignalTest, RestartingSignalHandlerDoesNotFailTheExchange)
{
    FakeHost host(std::vector<HostStep>{HostStep::ReadRequest(), HostStep::Pause(300),
                                        HostStep::Send(NativeHeader(20) + std::string(10, 'a')),
                                        HostStep::Pause(200), HostStep::Send(std::string(10, 'b'))});
    // The counter is shared by the tests in this file, so each count has to start from zero.
    g_alarms = 0;
    char reply[1024] = {};
    int result = -1;
    {
        ThreadTimer timer(20);
        ASSERT_TRUE(timer.Ok());
        result = SendDataToHost("{}", reply, sizeof reply);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(reply), std::string(10, 'a') + std::string(10, 'b'));
    EXPECT_GE(g_alarms.load(), 10) << "the waits were interrupted";
    EXPECT_NO_LOG();
}

// A wait that began again with its full limit after every signal would never run out at one alarm
// per 20 ms. The upper bound of 7 s shows that the time already spent is kept across
// interruptions.
TEST_F(HostExchangeSignalTest, SignalsDoNotStretchTheWaitBound)
{
    FakeHost host(std::vector<HostStep>{HostStep::ReadRequest(), HostStep::Hold(20000)});
    char reply[1024] = {};
    auto start = steady_clock::now();
    // Starts as success, so the -1 checked below must come from the call.
    int result = 0;
    {
        ThreadTimer timer(20);
        ASSERT_TRUE(timer.Ok());
        result = SendDataToHost("{}", reply, sizeof reply);
    }
    const double waited = std::chrono::duration<double>(steady_clock::now() - start).count();
    EXPECT_EQ(result, -1);
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 7.0);
    EXPECT_LOG({kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"});
}

}  // namespace
}  // namespace vexo::test
