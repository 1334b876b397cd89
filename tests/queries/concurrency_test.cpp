// Many threads asking all three questions at once of one host: every call has
// its own buffers and connection, so every answer is whole and right.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "query_support.h"

namespace vexo::test::queries {
namespace {

constexpr int kThreads = 16;
// 16 threads with 50 rounds make 800 calls of each query and 2400 requests in all.
constexpr int kRounds = 50;

class QueryConcurrencyTest : public QueryTest {};

TEST_F(QueryConcurrencyTest, SixteenThreadsAskingAllThreeQueries)
{
    // One reply holds the members of all three answers, so each query has to pick its own from it.
    FakeHost host(GoodReply(kAllMembers));
    ASSERT_TRUE(host.Listening());
    std::atomic<int> good_serial{0};
    std::atomic<int> good_version{0};
    std::atomic<int> good_hibernation{0};
    std::atomic<int> records_kept{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The error record is the calling thread's own.
            MarkErrorRecord();
            for (int i = 0; i < kRounds; ++i) {
                char serial[32];
                std::memset(serial, kFill, sizeof serial);
                // S-1 and its terminator take 4 of the 32 bytes; the other 28 must still hold the
                // fill, so a write past the text fails the round.
                if (VEXOPEXAGetHostSerial(serial, sizeof serial) == 0 && std::strcmp(serial, "S-1") == 0 &&
                    std::all_of(serial + 4, serial + sizeof serial, [](char b) { return b == kFill; })) {
                    ++good_serial;
                }
                HostVersionInfo version = kVersionMarks;
                if (VEXOPEXAGetHostVersion(&version) == 0 &&
                    SameVersion(version, HostVersionInfo{1, 2, 3, 4})) {
                    ++good_version;
                }
                int32_t flag = kHibernationMark;
                if (VEXOPEXAIsHostHibernation(&flag) == 0 && flag == 1) {
                    ++good_hibernation;
                }
            }
            // Asked on the same thread that set the mark, after all its calls: one altered record
            // costs that thread its count.
            if (ErrorRecordKept()) {
                ++records_kept;
            }
        });
    }
    // The counters are read only after every thread has been joined, so the totals are final.
    for (auto &thread : threads) {
        thread.join();
    }
    host.WaitIdle();
    EXPECT_EQ(good_serial.load(), kThreads * kRounds);
    EXPECT_EQ(good_version.load(), kThreads * kRounds);
    EXPECT_EQ(good_hibernation.load(), kThreads * kRounds);
    EXPECT_EQ(records_kept.load(), kThreads);

    const std::vector<std::string> requests = host.Requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(3 * kThreads * kRounds));
    for (Query query : kAllQueries) {
        // Compared as whole frames, so a request mixed with another thread's would match none and
        // leave a count below 800.
        EXPECT_EQ(std::count(requests.begin(), requests.end(), RequestFrame(query)), kThreads * kRounds)
            << QueryName(query);
    }
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::queries
