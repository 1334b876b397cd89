// VEXOPEXAGetUptime against fixtures laid over "/proc/1/stat".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "guest_support.h"
#include "sandboxed_test.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test::guest {
namespace {

constexpr int32_t kSentinel = 0x5A5A5A5A;
constexpr std::size_t kLineCut = 2046;  // characters of the first line that are read

// Clock ticks for a whole number of seconds at the running tick rate.
std::string Ticks(long seconds, long ticks_per_second)
{
    return std::to_string(seconds * ticks_per_second);
}

// A line whose first 2046 characters end `tail` characters into field 22,
// field 22 being the last field: the name is padded to place the cut.
std::string LineCutInsideLastField(const std::string &start_time, std::size_t kept_of_start)
{
    const std::string bare = StatLine("", start_time, 22, false);
    const std::size_t without_start = bare.size() - start_time.size();
    const std::string name(kLineCut - without_start - kept_of_start, 'n');
    return StatLine(name, start_time, 22, true);
}

struct UptimeCase {
    const char *name;
    // The fixture's content, given the tick rate and the system uptime.
    std::function<std::string(long hz, long uptime)> content;
    // The start time in whole seconds that the call must use; none when the
    // line must be refused as unrecognized.
    std::optional<long> start_seconds;
};

void PrintTo(const UptimeCase &c, std::ostream *out)
{
    *out << c.name;
}

class UptimeStatTest : public SandboxedTest, public ::testing::WithParamInterface<UptimeCase> {};

TEST_P(UptimeStatTest, StoresSystemUptimeLessStartOrRefusesTheLine)
{
    const long hz = TicksPerSecond();
    ASSERT_GT(hz, 0);
    const long uptime_before = SystemUptimeSeconds();
    ASSERT_GT(uptime_before, 10) << "the system uptime is too small for the fixtures";
    StatFixture stat(GetParam().content(hz, uptime_before));
    ASSERT_STAT_FIXTURE(stat);
    const ErrorRecord marked = ErrorRecord::Mark();

    int32_t uptime = kSentinel;
    const int result = VEXOPEXAGetUptime(&uptime);
    const long uptime_after = SystemUptimeSeconds();

    EXPECT_EQ(ErrorRecord::Current(), marked);
    if (GetParam().start_seconds) {
        const long start = *GetParam().start_seconds;
        EXPECT_EQ(result, 0);
        EXPECT_GE(uptime, uptime_before - start);
        EXPECT_LE(uptime, uptime_after - start);
        EXPECT_NO_LOG();
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(uptime, kSentinel);
        EXPECT_LOG({kUptimeUnit, "Unrecognized [/proc/1/stat]"});
    }
}

using Content = std::function<std::string(long, long)>;

Content Line(const std::string &name, long seconds, int fields = 52, bool newline = true)
{
    return [=](long hz, long) { return StatLine(name, Ticks(seconds, hz), fields, newline); };
}

Content StartField(const std::string &start_time)
{
    return [=](long, long) { return StatLine("init", start_time); };
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, UptimeStatTest,
    ::testing::Values(
        UptimeCase{"TwentyTwoFieldsLastEndingInNewline", Line("init", 3, 22), 3},
        UptimeCase{"TwentyTwoFieldsNoNewline", Line("init", 3, 22, false), 3},
        UptimeCase{"FullKernelLine", Line("systemd", 4), 4},
        UptimeCase{"StartZeroGivesWholeSystemUptime", StartField("0"), 0},
        UptimeCase{"RemainderIsDropped",
                   [](long hz, long) { return StatLine("init", std::to_string(2 * hz - 1)); }, 1},
        UptimeCase{"ExactlyTwoSeconds",
                   [](long hz, long) { return StatLine("init", std::to_string(2 * hz)); }, 2},
        UptimeCase{"NameWithOneBlank", Line("my init", 3), 3},
        UptimeCase{"NameWithManyBlanks", Line("a b c d e f", 3), 3},
        UptimeCase{"NameWithAdjacentBlanks", Line("a  b   c", 3), 3},
        UptimeCase{"NameWithBlankAtBothEnds", Line(" init ", 3), 3},
        UptimeCase{"NameWithParentheses", Line("my (odd) name", 3), 3},
        UptimeCase{"NameEndingInClosingParenthesis", Line("odd)", 3), 3},
        UptimeCase{"NameOfOnlyParentheses", Line(")(", 3), 3},
        UptimeCase{"NameLookingLikeFields", Line("x) S 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9", 3), 3},
        UptimeCase{"EmptyName", Line("", 3), 3},
        UptimeCase{"VeryLongFieldAfterStart",
                   [](long hz, long) {
                       std::string line = StatLine("init", Ticks(5, hz), 22, false);
                       return line + " " + std::string(5000, '7') + " 24 25\n";
                   },
                   5},
        UptimeCase{"StartEndsExactlyAtTheCut",
                   [](long hz, long) { return LineCutInsideLastField(Ticks(10, hz), Ticks(10, hz).size()); },
                   10},
        // The cut drops the last digit: ten seconds' worth of ticks become one.
        UptimeCase{
            "CutDropsTheStartsLastDigit",
            [](long hz, long) { return LineCutInsideLastField(Ticks(10, hz), Ticks(10, hz).size() - 1); },
            1}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refused, UptimeStatTest,
    ::testing::Values(
        UptimeCase{"TwentyOneFields", Line("init", 3, 21), std::nullopt},
        UptimeCase{"FourFields", Line("init", 3, 4), std::nullopt},
        UptimeCase{"OnlyPidAndName", [](long, long) { return std::string("1 (init)\n"); }, std::nullopt},
        UptimeCase{"OnlyANewline", [](long, long) { return std::string("\n"); }, std::nullopt},
        UptimeCase{"NoClosingParenthesis",
                   [](long hz, long) {
                       std::string line = StatLine("init", Ticks(3, hz));
                       line.erase(line.find(')'), 1);
                       return line;
                   },
                   std::nullopt},
        // With blanks in a name that never closes, field 22 would only be
        // found by counting blanks.
        UptimeCase{"NoClosingParenthesisNameWithBlanks",
                   [](long hz, long) {
                       std::string line = StatLine("my init", Ticks(3, hz));
                       line.erase(line.find(')'), 1);
                       return line;
                   },
                   std::nullopt},
        UptimeCase{"NameRunsPastTheCut",
                   [](long hz, long) { return StatLine(std::string(2100, 'n'), Ticks(3, hz)); },
                   std::nullopt},
        // The cut falls right after the blank that follows field 21.
        UptimeCase{"CutRemovesTheStart",
                   [](long hz, long) { return LineCutInsideLastField(Ticks(3, hz), 0); }, std::nullopt},
        UptimeCase{"StartOfLetters", StartField("abc"), std::nullopt},
        UptimeCase{"StartWithTrailingLetters", StartField("12abc"), std::nullopt},
        UptimeCase{"StartNegative", StartField("-5"), std::nullopt},
        UptimeCase{"StartWithPlusSign", StartField("+5"), std::nullopt},
        UptimeCase{"StartWithLeadingBlank", StartField(" 5"), std::nullopt},
        UptimeCase{"StartWithLeadingTab", StartField("\t5"), std::nullopt},
        UptimeCase{"StartEmpty", StartField(""), std::nullopt},
        UptimeCase{"StartHexadecimal", StartField("0x10"), std::nullopt},
        UptimeCase{"StartWithCarriageReturn", StartField("5\r"), std::nullopt},
        UptimeCase{"StartOneAbove64Bits", StartField("18446744073709551616"), std::nullopt},
        UptimeCase{"StartFarAbove64Bits", StartField("99999999999999999999999999"), std::nullopt},
        UptimeCase{"StartLargest64BitValue", StartField("18446744073709551615"), std::nullopt},
        UptimeCase{"StartAfterSystemUptime",
                   [](long hz, long uptime) { return StatLine("init", Ticks(uptime + 5, hz)); },
                   std::nullopt},
        UptimeCase{"StartFarAfterSystemUptime",
                   [](long hz, long uptime) { return StatLine("init", Ticks(uptime * 3 + 100000, hz)); },
                   std::nullopt}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

class UptimeTest : public SandboxedTest {};

TEST_F(UptimeTest, NullOutPointerIsABadParameterAndNotLogged)
{
    StatFixture stat(StatLine("init", "300"));
    ASSERT_STAT_FIXTURE(stat);
    ErrorRecord::Mark();
    EXPECT_EQ(VEXOPEXAGetUptime(nullptr), -1);
    EXPECT_TRUE(RecordIs(KESTL_ERR_BAD_PARAMETER, kUptimeUnit));
    EXPECT_NO_LOG();
}

TEST_F(UptimeTest, EmptyStatFileIsAReadFailureWithTheCurrentErrno)
{
    StatFixture stat("");
    ASSERT_STAT_FIXTURE(stat);
    const ErrorRecord marked = ErrorRecord::Mark();
    int32_t uptime = kSentinel;
    EXPECT_EQ(VEXOPEXAGetUptime(&uptime), -1);
    EXPECT_EQ(uptime, kSentinel);
    EXPECT_EQ(ErrorRecord::Current(), marked);
    const auto records = SystemLog()->Take();
    EXPECT_TRUE(LogLinesAre(
        records, {{kUptimeUnit, WithReceivedErrno(records, "Fail to read [/proc/1/stat], errno=[")}}));
}

TEST_F(UptimeTest, RepeatedCallsOnOneFixtureAgree)
{
    const long hz = TicksPerSecond();
    StatFixture stat(StatLine("init", Ticks(7, hz)));
    ASSERT_STAT_FIXTURE(stat);
    const long before = SystemUptimeSeconds();
    for (int i = 0; i < 200; ++i) {
        int32_t uptime = kSentinel;
        ASSERT_EQ(VEXOPEXAGetUptime(&uptime), 0) << "call " << i;
        ASSERT_GE(uptime, before - 7);
        ASSERT_LE(uptime, SystemUptimeSeconds() - 7);
    }
    EXPECT_NO_LOG();
}

// Other kinds of file laid over "/proc/1/stat". None is read: each fails at
// once on the open, with the reason in the message; a FIFO would otherwise
// wait for a writer for ever.
constexpr char kStatFifo[] = "/tmp/stat.fifo";

struct StatKindCase {
    const char *name;
    // Lays the file over "/proc/1/stat" for as long as the mount lives.
    std::function<std::unique_ptr<BindMount>()> lay;
    int error;  // the errno the open message shows
};

void PrintTo(const StatKindCase &c, std::ostream *out)
{
    *out << c.name;
}

std::string OpenMessage(int error)
{
    return "Fail to open file [/proc/1/stat], errno=[" + std::to_string(error) + "/" + std::strerror(error) +
           "]";
}

class UptimeStatKindTest : public SandboxedTest, public ::testing::WithParamInterface<StatKindCase> {
protected:
    void TearDown() override
    {
        (void)unlink(kStatFifo);
        (void)unlink("/tmp/stat.sock");
        SandboxedTest::TearDown();
    }
};

TEST_P(UptimeStatKindTest, OnlyARegularFileIsRead)
{
    const StatKindCase &c = GetParam();
    const std::unique_ptr<BindMount> laid = c.lay();
    ASSERT_TRUE(laid && laid->Ok()) << "cannot lay the file over /proc/1/stat: " << std::strerror(errno);
    const ErrorRecord marked = ErrorRecord::Mark();
    int32_t uptime = kSentinel;
    int result = 0;
    const bool ended = EndsWithin(
        std::chrono::seconds(3), [&] { result = VEXOPEXAGetUptime(&uptime); },
        [] { OpenFifoWriterOnce(kStatFifo); });
    ASSERT_TRUE(ended) << "the call waited on the file";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(uptime, kSentinel);
    EXPECT_EQ(ErrorRecord::Current(), marked);
    EXPECT_LOG({kUptimeUnit, OpenMessage(c.error)});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UptimeStatKindTest,
    ::testing::Values(StatKindCase{"Fifo",
                                   [] {
                                       mkfifo(kStatFifo, 0644);
                                       return std::make_unique<BindMount>(kStatFifo, kStatPath);
                                   },
                                   EINVAL},
                      // Would be read as a line of NUL bytes.
                      StatKindCase{"CharacterDevice",
                                   [] { return std::make_unique<BindMount>("/dev/zero", kStatPath); },
                                   EINVAL},
                      // A socket cannot be opened at all.
                      StatKindCase{"UnixSocket",
                                   [] {
                                       const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                                       sockaddr_un address{};
                                       address.sun_family = AF_UNIX;
                                       std::strcpy(address.sun_path, "/tmp/stat.sock");
                                       (void)bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
                                       (void)close(fd);
                                       return std::make_unique<BindMount>("/tmp/stat.sock", kStatPath);
                                   },
                                   ENXIO},
                      // Reached as process 1's directory with a directory named "stat" in it.
                      StatKindCase{"Directory",
                                   [] {
                                       MakeParents("/tmp/process-one/stat/x");
                                       return std::make_unique<BindMount>("/tmp/process-one", "/proc/1");
                                   },
                                   EISDIR}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// A FIFO is laid over a good stat file and taken away again while the calls
// run: the file is judged by what was opened, so no call ever waits.
TEST_F(UptimeTest, StatFileSwappedForAFifoNeverMakesACallWait)
{
    const long hz = TicksPerSecond();
    StatFixture stat(StatLine("init", Ticks(3, hz)));
    ASSERT_STAT_FIXTURE(stat);
    ASSERT_EQ(mkfifo(kStatFifo, 0644), 0) << std::strerror(errno);
    std::atomic<bool> stop{false};
    std::atomic<bool> late{false};  // the calls took too long: stop making them
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            BindMount fifo(kStatFifo, kStatPath);
            swaps += fifo.Ok() ? 1 : 0;
        }
    });
    int read = 0;
    int refused = 0;
    int other = 0;
    const bool ended = EndsWithin(
        std::chrono::seconds(10),
        [&] {
            // Calls for a while, however slow the build: only a call that
            // waits runs into the limit.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (int i = 0; i < 3000 && !late && std::chrono::steady_clock::now() < until; ++i) {
                int32_t uptime = kSentinel;
                const int result = VEXOPEXAGetUptime(&uptime);
                if (result == 0 && uptime != kSentinel) {
                    ++read;
                } else if (result == -1 && uptime == kSentinel) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        },
        [&] {
            late = true;
            OpenFifoWriterOnce(kStatFifo);
        });
    stop = true;
    swapper.join();
    (void)unlink(kStatFifo);
    EXPECT_TRUE(ended) << "a call waited on the FIFO";
    EXPECT_EQ(other, 0);
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(swaps.load(), 10);
    const auto records = SystemLog()->Take();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(refused));
    for (const LogRecord &record : records) {
        ASSERT_EQ(record.message.substr(record.message.find(' ') + 1), OpenMessage(EINVAL)) << record.message;
    }
}

// A program run as process 1 of a new PID namespace (with its own /proc)
// learns its uptime from the library and its elapsed time from ps; the two
// must agree within a second.
class UptimeInPidNamespaceTest : public SandboxedTest {};

std::string RunAndCapture(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    *status = pclose(pipe);
    return output;
}

TEST_F(UptimeInPidNamespaceTest, AgreesWithPsForProcessOne)
{
    if (access("/usr/bin/unshare", X_OK) != 0 && access("/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is not installed";
    }
    int status = 0;
    const std::string probe =
        RunAndCapture("unshare --pid --fork --mount-proc sh -c 'echo $$; ps -o pid= -p 1' 2>&1", &status);
    if (status != 0 || probe.find('1') == std::string::npos) {
        GTEST_SKIP() << "cannot make a PID namespace with its own /proc: " << probe;
    }

    const std::string output = RunAndCapture(
        std::string("unshare --pid --fork --mount-proc ") + GUEST_UPTIME_PROBE + " 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    int pid = 0;
    int result = 0;
    long uptime = 0;
    long before = -1;
    long after = -1;
    ASSERT_EQ(std::sscanf(output.c_str(), "pid=%d result=%d uptime=%ld before=%ld after=%ld", &pid, &result,
                          &uptime, &before, &after),
              5)
        << output;
    EXPECT_EQ(pid, 1);
    EXPECT_EQ(result, 0);
    // ps ran just before and just after the call, two seconds after the
    // namespace began; it reads the machine's uptime truncated to a second
    // and process 1's start in ticks, so it may print one second less.
    EXPECT_GE(before, 1);
    EXPECT_LE(after, 60);
    // sysinfo rounds the machine's uptime up and ps truncates: the library
    // may be up to two seconds past what ps printed just after.
    EXPECT_GE(uptime, before - 1);
    EXPECT_LE(uptime, after + 2);
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::guest
