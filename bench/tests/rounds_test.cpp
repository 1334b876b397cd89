// The method's arithmetic and round order, on made-up sides: what every
// ratio, range and interval of the table rests on.
#include "rounds.h"
#include "syscalls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::test {
namespace {

using bench::DifferenceOf;
using bench::LatencySide;
using bench::RateSide;
using bench::RatioOf;
using bench::RunLatencyRounds;
using bench::RunRateRounds;
using bench::Series;
using bench::Summarize;

// Each position in the two vectors is one round, so the values are divided pairwise before any
// sorting.
TEST(RoundsTest, ARatioIsTheMedianOfPerRoundRatiosNotARatioOfMedians)
{
    // Medians 20 and 15 would give 1.33; the rounds' own ratios are 1, 0.5, 2.
    const std::vector<double> a = {10, 20, 30};
    // The second side is deliberately out of order: sorting it first would pair 20 with 15 and 30
    // with 40, and give other ratios.
    const std::vector<double> b = {10, 40, 15};
    const bench::Spread ratio = RatioOf(a, b);
    ASSERT_TRUE(ratio.ok);
    EXPECT_EQ(ratio.count, 3);
    EXPECT_DOUBLE_EQ(ratio.median, 1.0);
    // Differences follow the same pairwise rule: the difference of the medians would be 20 - 15 =
    // 5, not 0.
    const bench::Spread difference = DifferenceOf(a, b);
    EXPECT_DOUBLE_EQ(difference.median, 0.0);  // of 0, -20, 15
}

TEST(RoundsTest, QuartilesInterpolateAndTheMedianIntervalNarrowsWithRounds)
{
    // The input is unsorted, so the summary has to order it. Quartiles lie at fractions of n - 1
    // ranks: 0.25 * 3 = 0.75 gives 1 + 0.75 = 1.75, and 0.75 * 3 = 2.25 gives 3.25.
    const bench::Spread four = Summarize({4, 1, 3, 2});
    EXPECT_DOUBLE_EQ(four.median, 2.5);
    EXPECT_DOUBLE_EQ(four.q1, 1.75);
    EXPECT_DOUBLE_EQ(four.q3, 3.25);
    // No values means no summary, reported through ok instead of a number that could pass for a
    // result.
    EXPECT_FALSE(Summarize({}).ok);

    // With a single value the interval has no width and both ends fall on that value.
    const bench::Spread one = Summarize({7});
    EXPECT_DOUBLE_EQ(one.low, 7);
    EXPECT_DOUBLE_EQ(one.high, 7);

    // 1..n: the 95% interval of the median spans about 1.96 sqrt(n) ranks.
    for (const int n : {100, 400, 1600}) {
        std::vector<double> values;
        for (int i = 1; i <= n; ++i) {
            values.push_back(i);
        }
        const bench::Spread spread = Summarize(values);
        SCOPED_TRACE(n);
        EXPECT_LT(spread.low, spread.median);
        EXPECT_GT(spread.high, spread.median);
        // With values 1..n a rank equals its value, so the width can be read in ranks: about 19.6
        // for n = 100 and 78.4 for n = 1600. The tolerance of 2 allows for rounding to whole
        // ranks.
        EXPECT_NEAR(spread.high - spread.low, 1.96 * std::sqrt(n), 2.0);
        // The quartile distance grows with n and the interval only with its square root: at n =
        // 100 that is 49.5 against about 19.6.
        EXPECT_LT(spread.high - spread.low, spread.q3 - spread.q1);
    }
}

TEST(RoundsTest, EveryRoundRunsEverySideOnceInAShuffledOrderAfterOneDroppedRound)
{
    // Filled by reference from the callbacks below, so it must outlive the run.
    std::vector<std::string> order;
    std::vector<LatencySide> sides;
    for (const char *key : {"a", "b", "c"}) {
        // The first callback logs the side's turn. The second succeeds only when asked for exactly
        // 5 calls, so a wrong call count would fail the run.
        sides.push_back(
            {key, [&order, key] { order.emplace_back(key); }, [](int calls) { return calls == 5; }});
    }
    // A fixed seed keeps the shuffles the same from run to run.
    std::mt19937 random(1);
    const int rounds = 20;
    const Series series = RunLatencyRounds(sides, rounds, 5, random);
    // The dropped round runs the sides too: 3 * 21 = 63 entries here, yet only 20 values per side
    // in the series below.
    ASSERT_EQ(order.size(), 3U * (rounds + 1));
    std::set<std::string> orders;
    // Each slice of three is one round. Its order is recorded before the sort, which then shows
    // that no side was missing or repeated.
    for (std::size_t round = 0; round < order.size(); round += 3) {
        std::vector<std::string> one(order.begin() + static_cast<long>(round),
                                     order.begin() + static_cast<long>(round) + 3);
        orders.insert(one[0] + one[1] + one[2]);
        std::sort(one.begin(), one.end());
        EXPECT_EQ(one, (std::vector<std::string>{"a", "b", "c"}));
    }
    // One distinct order over 21 rounds would mean that nothing was shuffled.
    EXPECT_GT(orders.size(), 1U);
    for (const char *key : {"a", "b", "c"}) {
        ASSERT_EQ(series.at(key).size(), static_cast<std::size_t>(rounds));
        EXPECT_GT(series.at(key)[0], 0);
    }
}

TEST(RoundsTest, AFailedCallEndsTheRunWithTheSideNamed)
{
    std::mt19937 random(1);
    // The side has no setup callback, and its call fails at once.
    const std::vector<LatencySide> sides = {{"broken", nullptr, [](int) { return false; }}};
    try {
        RunLatencyRounds(sides, 3, 10, random);
        // Reached only if the run returns normally. FAIL records a failure and returns without
        // throwing, so the handler below does not catch it.
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("broken"), std::string::npos);
    }
}

// A server process of its own, as the benchmark's servers are: it answers
// each byte on `client` with one, after `work` turns of a loop, and makes
// no other system call than that read and write.
struct Echo {
    pid_t pid = -1;
    int client = -1;
};

Echo StartEcho(int work)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        (void)close(pair[0]);
        char byte;
        while (read(pair[1], &byte, 1) == 1) {
            volatile int sink = 0;
            for (int i = 0; i < work; ++i) {
                sink = sink + i;
            }
            if (write(pair[1], &byte, 1) != 1) {
                break;
            }
        }
        _exit(0);
    }
    (void)close(pair[1]);
    return {pid, pair[0]};
}

void StopEcho(const Echo &echo)
{
    (void)close(echo.client);
    (void)waitpid(echo.pid, nullptr, 0);
}

bool EchoOnce(int client)
{
    char byte = 'x';
    return write(client, &byte, 1) == 1 && read(client, &byte, 1) == 1;
}

TEST(RoundsTest, ThroughputCountsTheCallsAndTheServerProcesssCpu)
{
    const Echo echo = StartEcho(20000);
    ASSERT_GT(echo.pid, 0);
    const int client = echo.client;
    const RateSide side{"echo",
                        nullptr,
                        [client] { return std::function<bool()>([client] { return EchoOnce(client); }); },
                        {echo.pid}};
    std::mt19937 random(1);
    const Series series = RunRateRounds({side}, 1, 3, 0.02, random);
    StopEcho(echo);
    ASSERT_EQ(series.at("echo").size(), 3U);
    ASSERT_EQ(series.at("echo/cpu").size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GT(series.at("echo")[i], 100);
        // The server's work per call, at the least some microseconds.
        EXPECT_GT(series.at("echo/cpu")[i], 1000);
        EXPECT_LT(series.at("echo/cpu")[i], 1e8);
    }
}

TEST(RoundsTest, SystemCallsAreCountedPerLoadCallAndByName)
{
    const Echo echo = StartEcho(0);
    ASSERT_GT(echo.pid, 0);
    const long calls = 2000;
    const std::string file = testing::TempDir() + "/syscalls-echo.txt";
    const bench::SyscallCount count = bench::CountSyscalls(
        {echo.pid},
        [&echo, calls] {
            for (long i = 0; i < calls; ++i) {
                if (!EchoOnce(echo.client)) {
                    return 0L;
                }
            }
            return calls;
        },
        file);
    StopEcho(echo);
    ASSERT_TRUE(count.ok) << count.error;
    SCOPED_TRACE(count.method);
    EXPECT_NEAR(count.per_call, 2.0, 0.05);
    std::map<std::string, double> by_name(count.by_name.begin(), count.by_name.end());
    EXPECT_NEAR(by_name["read"], 1.0, 0.02);
    EXPECT_NEAR(by_name["write"], 1.0, 0.02);
}

TEST(RoundsTest, ThroughputAddsUpTheCallsOfEveryClientThread)
{
    // Each call takes 1 ms of sleep: n threads make about n thousand a second.
    const RateSide side{
        "sleep", nullptr, [] { return std::function<bool()>([] { return usleep(1000) == 0; }); }, {}};
    std::mt19937 random(1);
    const double one = RunRateRounds({side}, 1, 3, 0.05, random).at("sleep")[1];
    const Series eight = RunRateRounds({side}, 8, 3, 0.05, random);
    EXPECT_GT(eight.at("sleep")[1], 4 * one);
    // Each call's own time, over all threads: never below the sleep.
    ASSERT_EQ(eight.at("sleep/p50").size(), 3U);
    ASSERT_EQ(eight.at("sleep/p99").size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(eight.at("sleep/p50")[i], 1e6);
        EXPECT_GE(eight.at("sleep/p99")[i], eight.at("sleep/p50")[i]);
    }
}

TEST(RoundsTest, TheBestSideIsChosenByItsMedianNotByItsBestRound)
{
    // "one" has the single best round of every figure, "two" the better
    // median of each.
    const Series series = {
        {"one", {100, 10, 10}}, {"one/cpu", {1, 9, 9}}, {"two", {20, 20, 20}},
        {"two/cpu", {5, 5, 5}}, {"empty", {}},
    };
    struct Case {
        std::vector<std::string> keys;
        std::string suffix;
        bool lowest;
        std::string best;
    };
    const std::vector<Case> cases = {
        {{"one", "two"}, "", false, "two"},    {{"one", "two"}, "/cpu", true, "two"},
        {{"one", "two"}, "", true, "one"},     {{"one", "empty", "missing"}, "", false, "one"},
        {{"empty", "missing"}, "", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suffix + (c.lowest ? " lowest" : " highest"));
        EXPECT_EQ(bench::BestSide(series, c.keys, c.suffix, c.lowest), c.best);
    }
}

}  // namespace
}  // namespace vexo::test
