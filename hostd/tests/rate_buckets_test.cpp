#include "rate_buckets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vexo::hostd {
namespace {

using namespace std::chrono_literals;
using Clock = RateBuckets::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000s;

// Answers allowed to one uid asking every `step` from kStart for `window`.
int AllowedOver(RateBuckets &buckets, std::size_t rate, std::size_t burst, Clock::duration step,
                Clock::duration window)
{
    int allowed = 0;
    for (Clock::time_point at = kStart; at <= kStart + window; at += step) {
        allowed += buckets.Charge(1, 1000, rate, burst, at) ? 1 : 0;
    }
    return allowed;
}

TEST(RateBucketsTest, AUidGetsItsBurstAtOnceAndItsRateAfter)
{
    struct Case {
        const char *name;
        std::size_t rate, burst;
        Clock::duration step, window;
        int expected;
    };
    const Case cases[] = {
        {"a burst at one instant", 10, 5, 0ns, 0ns, 5},
        {"a burst of one", 10, 1, 0ns, 0ns, 1},
        {"one second at twice the rate", 100, 50, 5ms, 1s, 50 + 100},
        {"one second asked every microsecond", 1000, 1000, 1us, 1s, 1000 + 1000},
        // The interval is rounded up, so the third refill falls just past the
        // second: never above the rate.
        {"a rate that does not divide a second", 3, 2, 1ms, 1s, 2 + 2},
        {"asked slower than the rate", 1000, 10, 10ms, 1s, 101},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RateBuckets buckets;
        if (c.step == 0ns) {
            int allowed = 0;
            for (int i = 0; i < 100; ++i) {
                allowed += buckets.Charge(1, 1000, c.rate, c.burst, kStart) ? 1 : 0;
            }
            EXPECT_EQ(allowed, c.expected);
        } else {
            EXPECT_EQ(AllowedOver(buckets, c.rate, c.burst, c.step, c.window), c.expected);
        }
    }
}

TEST(RateBucketsTest, UidsAndGuestsHaveBucketsOfTheirOwn)
{
    RateBuckets buckets;
    EXPECT_TRUE(buckets.Charge(1, 1000, 1, 1, kStart));
    EXPECT_FALSE(buckets.Charge(1, 1000, 1, 1, kStart));
    EXPECT_TRUE(buckets.Charge(1, 1001, 1, 1, kStart)) << "another uid";
    EXPECT_TRUE(buckets.Charge(2, 1000, 1, 1, kStart)) << "another guest";
    EXPECT_TRUE(buckets.Charge(1, 1000, 1, 1, kStart + 1s)) << "refilled";
}

TEST(RateBucketsTest, ADrainedBucketSurvivesTheDroppingOfFullOnes)
{
    RateBuckets buckets;
    ASSERT_TRUE(buckets.Charge(1, 1000, 1, 1, kStart));
    // Far more uids than are kept before the full buckets are dropped.
    for (uid_t uid = 1; uid <= 20000; ++uid) {
        (void)buckets.Charge(7, uid, 1, 1, kStart + 1ms);
    }
    EXPECT_FALSE(buckets.Charge(1, 1000, 1, 1, kStart + 2ms)) << "the drained bucket was dropped as full";
}

TEST(RateBucketsTest, ThreadsChargingOneUidAtOnceGetNoMoreThanItsBurst)
{
    constexpr std::size_t kBurst = 1000;
    RateBuckets buckets;
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                allowed += buckets.Charge(1, 1000, 1, kBurst, kStart) ? 1 : 0;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(allowed.load(), static_cast<int>(kBurst));
}

}  // namespace
}  // namespace vexo::hostd
