// VEXOPEXAGetUptime with its system and core-layer calls failed on purpose,
// and the order in which it releases what it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "guest_support.h"
#include "interpose.h"
#include "sandboxed_test.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test::guest {
namespace {

// A value that no case expects as an uptime, so finding it afterwards means that the call stored
// nothing.
constexpr int32_t kSentinel = 0x5A5A5A5A;

// A stat line the library accepts: process 1 started 3 s after boot.
std::string GoodLine()
{
    // Field values are in clock ticks: at 100 ticks per second the start is written as 300.
    return StatLine("init", std::to_string(3 * TicksPerSecond()));
}

// Base of the suites here. Faults are process-wide, so each test has to begin and end with all of
// them off.
class UptimeFaultTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        // Comes before the base set-up, so that its own calls cannot meet a fault left switched
        // on.
        fault::Reset();
        SandboxedTest::SetUp();
    }
    void TearDown() override
    {
        // Comes before the base clean-up for the same reason: files are opened and closed there
        // with the real calls.
        fault::Reset();
        SandboxedTest::TearDown();
    }

    // One call with recording on; the events seen.
    std::vector<std::string> Call(int32_t *p_uptime, int expected_result)
    {
        // Recording covers the library call and nothing else, so the set-up before it and the
        // checks after it add no events.
        fault::StartRecording();
        const int result = VEXOPEXAGetUptime(p_uptime);
        std::vector<std::string> events = fault::StopRecording();
        // A wrong result is reported but does not end the test; the events are returned all the
        // same, and they help to find the cause.
        EXPECT_EQ(result, expected_result);
        return events;
    }
};

std::vector<std::string> Releases(const std::vector<std::string> &events)
{
    std::vector<std::string> releases;
    // The prefix takes in all four kinds of free, "free:none" included. copy_if keeps the order,
    // which is what the callers compare.
    std::copy_if(events.begin(), events.end(), std::back_inserter(releases),
                 [](const std::string &e) { return e.rfind("free", 0) == 0 || e == "close"; });
    return releases;
}

long Count(const std::vector<std::string> &events, const std::string &event)
{
    // Matches the whole name, so counting "open" leaves "open:failed" out.
    return std::count(events.begin(), events.end(), event);
}

// ---- Tick rate -----------------------------------------------------------

struct TickCase {
    // Used as the end of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    long ticks_per_second;
    const char *text;
};

void PrintTo(const TickCase &c, std::ostream *out)
{
    *out << c.name;
}

class UptimeTickRateTest : public UptimeFaultTest, public ::testing::WithParamInterface<TickCase> {};

// Without the test, a rate of 0 would divide by zero and a rate of -1 would
// divide by the largest 64-bit number and store the whole system uptime.
TEST_P(UptimeTickRateTest, RateNotAboveZeroIsRefusedWithOneLine)
{
    // A good stat line is in place, so the bad rate is the only thing that can make the call fail.
    StatFixture stat(GoodLine());
    ASSERT_STAT_FIXTURE(stat);
    fault::FixTickRate(GetParam().ticks_per_second);
    const ErrorRecord marked = ErrorRecord::Mark();
    int32_t uptime = kSentinel;
    const auto events = Call(&uptime, -1);
    EXPECT_EQ(uptime, kSentinel);
    // This refusal shows only in the log: the caller's error record must stay as it was marked.
    EXPECT_EQ(ErrorRecord::Current(), marked);
    EXPECT_LOG({kUptimeUnit, GetParam().text});
    // The rate is refused before the file is touched, though a readable one is there.
    EXPECT_EQ(Count(events, "open"), 0);
    // The clean-up frees the list even when none was made, and the null it passes is noted as
    // "free:none".
    EXPECT_EQ(Releases(events), std::vector<std::string>{"free:none"});
}

// LONG_MIN has the digits shown where long has 64 bits; it checks that the rate is logged as a
// signed number at full width.
INSTANTIATE_TEST_SUITE_P(Rates, UptimeTickRateTest,
                         ::testing::Values(TickCase{"Zero", 0, "Invalid clock tick rate [0]"},
                                           TickCase{"MinusOne", -1, "Invalid clock tick rate [-1]"},
                                           TickCase{"MostNegative", LONG_MIN,
                                                    "Invalid clock tick rate [-9223372036854775808]"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// The argument is tested first: a null out-pointer with a bad rate is only a
// bad parameter.
TEST_F(UptimeFaultTest, NullOutPointerIsTestedBeforeTheTickRate)
{
    // Both the rate and the pointer are bad here. The record must name the parameter and the log
    // must stay empty, which rules out the rate's message.
    fault::FixTickRate(0);
    ErrorRecord::Mark();
    const auto events = Call(nullptr, -1);
    EXPECT_TRUE(RecordIs(KESTL_ERR_BAD_PARAMETER, kUptimeUnit));
    EXPECT_NO_LOG();
    // "ticks" is there because the rate is fetched before the pointer is tested; it is only judged
    // afterwards. No list has been asked for at that point.
    EXPECT_EQ(events, (std::vector<std::string>{"ticks", "free:none"}));
}

TEST_F(UptimeFaultTest, NullOutPointerAsksTheTickRateAndOpensNothing)
{
    // The rate is the real one and the file is good, so this differs from the test above only in
    // that nothing but the pointer is wrong.
    StatFixture stat(GoodLine());
    ASSERT_STAT_FIXTURE(stat);
    const auto events = Call(nullptr, -1);
    EXPECT_TRUE(RecordIs(KESTL_ERR_BAD_PARAMETER, kUptimeUnit));
    EXPECT_NO_LOG();
    EXPECT_EQ(events, (std::vector<std::string>{"ticks", "free:none"}));
}

// ---- System uptime and open ---------------------------------------------

struct ErrnoCase {
    // Shared by the sysinfo and the open failures, which log the error in the same "number/text"
    // form.
    const char *name;
    int error;
    const char *shown;  // "number/text" as the log line shows it
};

void PrintTo(const ErrnoCase &c, std::ostream *out)
{
    *out << c.name;
}

// An own suite, so that its list of errors is not also run against the open failure.
class UptimeSysinfoFailsTest : public UptimeFaultTest, public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(UptimeSysinfoFailsTest, LogsTheErrorAndOpensNothing)
{
    StatFixture stat(GoodLine());
    ASSERT_STAT_FIXTURE(stat);
    // Switched on after the fixture is built, so only the library's call is sure to need it.
    fault::FailSysinfo(GetParam().error);
    const ErrorRecord marked = ErrorRecord::Mark();
    int32_t uptime = kSentinel;
    const auto events = Call(&uptime, -1);
    EXPECT_EQ(uptime, kSentinel);
    // An errno failure is logged and leaves the error record alone, unlike a null pointer or a
    // failed allocation, which set it.
    EXPECT_EQ(ErrorRecord::Current(), marked);
    EXPECT_LOG({kUptimeUnit, std::string("Fail get system uptime, errno=[") + GetParam().shown + "]"});
    // The list is made before sysinfo is asked, so this path already has something to free. The
    // order of the first three events is part of what is checked.
    EXPECT_EQ(events, (std::vector<std::string>{"ticks", "alloc", "sysinfo", "free:allocated"}));
}

// The texts are those the C library gives for these Linux error numbers, so they would change
// under another locale or library.
INSTANTIATE_TEST_SUITE_P(Errors, UptimeSysinfoFailsTest,
                         ::testing::Values(ErrnoCase{"BadAddress", EFAULT, "14/Bad address"},
                                           ErrnoCase{"NotImplemented", ENOSYS,
                                                     "38/Function not implemented"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

class UptimeOpenFailsTest : public UptimeFaultTest, public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(UptimeOpenFailsTest, LogsThePathAndTheError)
{
    StatFixture stat(GoodLine());
    ASSERT_STAT_FIXTURE(stat);
    // The fixture's file is there and readable; the failure is made in the open call, before the
    // real one is reached.
    fault::FailStatOpen(GetParam().error);
    const ErrorRecord marked = ErrorRecord::Mark();
    int32_t uptime = kSentinel;
    const auto events = Call(&uptime, -1);
    EXPECT_EQ(uptime, kSentinel);
    EXPECT_EQ(ErrorRecord::Current(), marked);
    EXPECT_LOG(
        {kUptimeUnit, std::string("Fail to open file [/proc/1/stat], errno=[") + GetParam().shown + "]"});
    // There is one "open:failed" and no "close", as no file was obtained; the list is still freed.
    EXPECT_EQ(events,
              (std::vector<std::string>{"ticks", "alloc", "sysinfo", "open:failed", "free:allocated"}));
}

// Two different errors show that the number and text come from errno and are not fixed in the
// message.
INSTANTIATE_TEST_SUITE_P(Errors, UptimeOpenFailsTest,
                         ::testing::Values(ErrnoCase{"PermissionDenied", EACCES, "13/Permission denied"},
                                           ErrnoCase{"NoSuchFile", ENOENT, "2/No such file or directory"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// ---- String list ----------------------------------------------------------

TEST_F(UptimeFaultTest, ListAllocationGivingNoneIsAnAllocationFailure)
{
    StatFixture stat(GoodLine());
    ASSERT_STAT_FIXTURE(stat);
    // The switched call returns null without setting an error record, so the record checked below
    // must come from the library's own unit.
    fault::FailListAllocation();
    ErrorRecord::Mark();
    int32_t uptime = kSentinel;
    const auto events = Call(&uptime, -1);
    EXPECT_EQ(uptime, kSentinel);
    EXPECT_TRUE(RecordIs(KESTL_ERR_NO_MEMORY, kUptimeUnit));
    EXPECT_NO_LOG();
    // The call stops at the missing list and does not go on to sysinfo or the file.
    EXPECT_EQ(events, (std::vector<std::string>{"ticks", "alloc:none", "free:none"}));
}

// code is what the tokenizer puts in the error record, and text is the whole log line made from
// that record.
struct TokenizerCase {
    const char *name;
    int32_t code;
    const char *text;
};

void PrintTo(const TokenizerCase &c, std::ostream *out)
{
    *out << c.name;
}

class UptimeTokenizerFailsTest : public UptimeFaultTest,
                                 public ::testing::WithParamInterface<TokenizerCase> {};

// The tokenizer's own record is logged and left as it set it.
TEST_P(UptimeTokenizerFailsTest, LogsTheTokenizersRecord)
{
    StatFixture stat(GoodLine());
    ASSERT_STAT_FIXTURE(stat);
    // This mode leaves the list in place, so the one that is freed must be the one first
    // allocated.
    fault::SetTokenizer(fault::Tokenizer::kFail, GetParam().code);
    ErrorRecord::Mark();
    int32_t uptime = kSentinel;
    const auto events = Call(&uptime, -1);
    EXPECT_EQ(uptime, kSentinel);
    EXPECT_EQ(ErrorRecord::Current(), (ErrorRecord{GetParam().code, "string_list.cpp", 77}));
    EXPECT_LOG({kUptimeUnit, GetParam().text});
    EXPECT_EQ(Releases(events), (std::vector<std::string>{"free:allocated", "close"}));
}

// The code is shown in upper-case hex with at least four digits: 0x000A is padded to four, while
// 0xABCDE keeps all five.
INSTANTIATE_TEST_SUITE_P(
    Codes, UptimeTokenizerFailsTest,
    ::testing::Values(
        TokenizerCase{"AllocationFailed", 0x0200, "KESTLStrTok szStat Failed[0x0200 string_list.cpp:77]"},
        TokenizerCase{"BadParameter", 0x0D00, "KESTLStrTok szStat Failed[0x0D00 string_list.cpp:77]"},
        TokenizerCase{"PaddedToFourDigits", 0x000A, "KESTLStrTok szStat Failed[0x000A string_list.cpp:77]"},
        TokenizerCase{"MoreThanFourDigits", 0xABCDE,
                      "KESTLStrTok szStat Failed[0xABCDE string_list.cpp:77]"}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// ---- Release order on every path ------------------------------------------

struct PathCase {
    const char *name;
    // Sets the faults and the fixture for the path; the fixture (if any) is
    // kept until the call is over.
    std::function<std::unique_ptr<StatFixture>()> arrange;
    // Passes a null out-pointer instead of the address of uptime.
    bool null_out;
    int result;
    // Just the frees and the close, in order; the other events are filtered out by Releases.
    std::vector<std::string> releases;
    long opens;  // successful opens of "/proc/1/stat"
};

void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name;
}

class UptimeReleaseOrderTest : public UptimeFaultTest, public ::testing::WithParamInterface<PathCase> {};

// The list goes before the file, each exactly once; what was never taken is
// never released (only the empty list free, which does nothing).
TEST_P(UptimeReleaseOrderTest, ListIsFreedBeforeTheFileIsClosedEachOnce)
{
    const PathCase &c = GetParam();
    // Held to the end of the test, because the fixture must still be in place while the library
    // reads the file.
    auto stat = c.arrange();
    // An arrange function may return null when its path needs no stat file.
    if (stat) {
        ASSERT_STAT_FIXTURE(*stat);
    }
    int32_t uptime = kSentinel;
    const auto events = Call(c.null_out ? nullptr : &uptime, c.result);
    EXPECT_EQ(Releases(events), c.releases) << ::testing::PrintToString(events);
    EXPECT_EQ(Count(events, "open"), c.opens) << ::testing::PrintToString(events);
    // The same number as the opens, so a file left open and a file closed twice both fail.
    EXPECT_EQ(Count(events, "close"), c.opens);
    // Only the failing paths are checked for the value; what a success stores is left to the tests
    // that look at the uptime itself.
    if (c.result != 0) {
        EXPECT_EQ(uptime, kSentinel);
    }
    // Takes the lines that the failing paths log. They differ from path to path and are not
    // compared here.
    SystemLog()->Take();
}

// Builds the arrange function of a case. line and faults run when the test runs and not when the
// table is made, so a line that depends on the current uptime is up to date.
std::function<std::unique_ptr<StatFixture>()> WithStat(
    std::function<std::string()> line, std::function<void()> faults = [] {})
{
    // Captures by value, since the two parameters are gone by the time the function is called.
    return [=] {
        // The faults are on before the line is made and the fixture is built, so both must work
        // with them switched on.
        faults();
        return std::make_unique<StatFixture>(line());
    };
}

// For paths that end before a list exists: the only release is the free of a null pointer.
const std::vector<std::string> kListOnly = {"free:none"};
const std::vector<std::string> kAllocatedList = {"free:allocated"};
// The usual order once the file is open, on failure and on success alike.
const std::vector<std::string> kListThenFile = {"free:allocated", "close"};

// The cases follow the call from its first test to its end, so releases grow from an empty free to
// the list and then to the list and the file. If the tokenizer swaps the list, the new one must be
// freed, which shows that the library frees what its pointer holds at the end and not the address
// it first got. The start time is field 22 of the stat line, so a line of 21 fields ends just
// before it.
INSTANTIATE_TEST_SUITE_P(
    Paths, UptimeReleaseOrderTest,
    ::testing::Values(
        PathCase{"NullOutPointer", WithStat(GoodLine), true, -1, kListOnly, 0},
        PathCase{"TickRateZero", WithStat(GoodLine, [] { fault::FixTickRate(0); }), false, -1, kListOnly, 0},
        PathCase{"ListAllocationFails", WithStat(GoodLine, fault::FailListAllocation), false, -1, kListOnly,
                 0},
        PathCase{"SysinfoFails", WithStat(GoodLine, [] { fault::FailSysinfo(EFAULT); }), false, -1,
                 kAllocatedList, 0},
        PathCase{"OpenFails", WithStat(GoodLine, [] { fault::FailStatOpen(EACCES); }), false, -1,
                 kAllocatedList, 0},
        PathCase{"EmptyFile", WithStat([] { return std::string(); }), false, -1, kListThenFile, 1},
        PathCase{"TokenizerFails", WithStat(GoodLine, [] { fault::SetTokenizer(fault::Tokenizer::kFail); }),
                 false, -1, kListThenFile, 1},
        PathCase{"TokenizerFailsAfterReplacingTheList",
                 WithStat(GoodLine, [] { fault::SetTokenizer(fault::Tokenizer::kFailReplacing); }),
                 false,
                 -1,
                 {"free:replaced", "close"},
                 1},
        PathCase{"TokenizerLeavesNoList",
                 WithStat(GoodLine, [] { fault::SetTokenizer(fault::Tokenizer::kSucceedWithNone); }),
                 false,
                 -1,
                 {"free:none", "close"},
                 1},
        PathCase{"NoClosingParenthesis", WithStat([] { return std::string("1 (init S 1 2 3\n"); }), false, -1,
                 kListThenFile, 1},
        PathCase{"TwentyOneFields", WithStat([] { return StatLine("init", "300", 21); }), false, -1,
                 kListThenFile, 1},
        PathCase{"StartNotANumber", WithStat([] { return StatLine("init", "x300"); }), false, -1,
                 kListThenFile, 1},
        PathCase{"StartAfterSystemUptime", WithStat([] {
                     // The factor stands in for a tick rate higher than the usual one. With an
                     // uptime of 500 s this gives 60,000,000 ticks, which at 100 per second is
                     // 600,000 s, far later than the uptime.
                     return StatLine("init", std::to_string((SystemUptimeSeconds() + 100) * 100000));
                 }),
                 false, -1, kListThenFile, 1},
        PathCase{"Success", WithStat(GoodLine), false, 0, kListThenFile, 1}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// A tokenizer that leaves no list is answered like a short line.
TEST_F(UptimeFaultTest, TokenizerLeavingNoListIsUnrecognized)
{
    StatFixture stat(GoodLine());
    ASSERT_STAT_FIXTURE(stat);
    // The tokenizer reports success but the list pointer is null, so the library has to test the
    // pointer before it counts or reads any fields.
    fault::SetTokenizer(fault::Tokenizer::kSucceedWithNone);
    int32_t uptime = kSentinel;
    // The events are not needed here; their order for this case is checked in the release table.
    Call(&uptime, -1);
    EXPECT_EQ(uptime, kSentinel);
    EXPECT_LOG({kUptimeUnit, "Unrecognized [/proc/1/stat]"});
}

// Every interposed call passes through unchanged when nothing is switched:
// the result is the one the plain suite checks.
TEST_F(UptimeFaultTest, UnswitchedCallsGiveTheRealAnswer)
{
    const long hz = TicksPerSecond();
    // One tick short of two seconds: at 100 ticks per second this is 199, which whole division
    // turns into 1. Rounding up would give 2 and an uptime one second too small.
    StatFixture stat(StatLine("init", std::to_string(2 * hz - 1)));
    ASSERT_STAT_FIXTURE(stat);
    // Read before and after the call, because a second may pass in between; the result must lie
    // between the two readings, each less the 1 s start.
    const long before = SystemUptimeSeconds();
    int32_t uptime = kSentinel;
    const auto events = Call(&uptime, 0);
    EXPECT_GE(uptime, before - 1);
    EXPECT_LE(uptime, SystemUptimeSeconds() - 1);
    // The full order of a success. The tokenizer runs while the file is still open, and both
    // releases come at the end, the list first.
    EXPECT_EQ(events, (std::vector<std::string>{"ticks", "alloc", "sysinfo", "open", "tokenize",
                                                "free:allocated", "close"}));
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::guest
