// What each query puts on the wire, how it meets a failing channel, and which
// null arguments are refused before the host is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "query_support.h"

namespace vexo::test::queries {
namespace {

// Exercises the exchange between the three queries and the host: the exact request bytes, channels
// that fail or stall, null arguments, and recovery after a bad reply. A fake host plays a script
// and records what it receives, while marked caller storage shows whether a failed query wrote
// anything. Failures of the channel are expected to be logged under the two source names defined
// here; refused arguments and unusable replies must log nothing.
constexpr const char kUtil[] = "comm_socket_util.cpp";
constexpr const char kHost[] = "comm_to_host.cpp";

class RequestTest : public QueryTest, public ::testing::WithParamInterface<Query> {};

TEST_P(RequestTest, SendsItsFixedRequestOnceAndGetsTheAnswer)
{
    const Query query = GetParam();
    // This reply holds the members of all three queries, so the same host setup suits whichever
    // one the parameter selects.
    FakeHost host(GoodReply(kAllMembers));
    CallerStorage storage;
    EXPECT_EQ(storage.Call(query), 0);
    host.WaitIdle();
    const std::vector<std::string> requests = host.Requests();
    // This has to stop the test on a mismatch, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], RequestFrame(query));
    EXPECT_NO_LOG();
}

INSTANTIATE_TEST_SUITE_P(Queries, RequestTest, ::testing::ValuesIn(kAllQueries),
                         [](const auto &testCase) { return std::string(QueryName(testCase.param)); });

// The frame sizes are part of the host API: header, then text and NUL.
TEST_F(QueryTest, RequestFramesHaveTheAgreedSizes)
{
    // The sizes count the text and its NUL but not the 4-byte header. The serial request has 53
    // characters, so its header says 54 and the whole frame is 58 bytes.
    struct {
        Query query;
        std::uint32_t bytes;
    } const sizes[] = {{Query::kSerial, 54}, {Query::kVersion, 55}, {Query::kHibernation, 70}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(QueryName(size.query));
        FakeHost host(GoodReply(kAllMembers));
        CallerStorage storage;
        ASSERT_EQ(storage.Call(size.query), 0);
        host.WaitIdle();
        const std::vector<std::string> requests = host.Requests();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_EQ(requests[0].size(), 4 + size.bytes);
        EXPECT_EQ(requests[0].substr(0, 4), NativeHeader(size.bytes));
        EXPECT_EQ(requests[0].back(), '\0');
        // The search starts after the header, whose own bytes include zeros for lengths this
        // small. For the serial request the first NUL must be at 4 + 54 - 1 = 57, the last byte of
        // the frame.
        EXPECT_EQ(requests[0].find('\0', 4), 4 + size.bytes - 1) << "NUL inside the text";
        EXPECT_EQ(requests[0].find_first_of(" \t\r\n\\", 4), std::string::npos)
            << "blank or escape in the text";
    }
    EXPECT_NO_LOG();
}

// A channel that fails: the host is missing or hangs up before a whole reply.
struct ChannelCase {
    const char *name;
    // When false, no host is created, the script is not used, and the query already fails at
    // connecting.
    bool host_runs;
    std::vector<HostStep> script;
    std::vector<ExpectedLine> log;
};

void PrintTo(const ChannelCase &c, std::ostream *out)
{
    *out << c.name;
}

// Each failure gives two lines, the low-level cause first and then the caller's own. The cut reply
// announces 200 bytes but sends 20. The overlong one really sends its 1024 bytes, so it is the
// announced length that gets refused and not a shortage of data.
const ChannelCase kChannelCases[] = {
    {"NoHost",
     false,
     {},
     {{kUtil, "error when connect socket, errno=No such file or directory"},
      {kHost, "error on HostSockConnect"}}},
    {"ClosesAfterTheRequest",
     true,
     {HostStep::ReadRequest()},
     {{kUtil, "Failed to get data length"}, {kHost, "Failed to read data from socket"}}},
    {"ClosesInsideTheReply",
     true,
     {HostStep::ReadRequest(), HostStep::Header(200), HostStep::Send(GoodReply(kAllMembers).substr(0, 20))},
     {{kUtil, "Failed on read data from socket"}, {kHost, "Failed to read data from socket"}}},
    {"AnnouncesAnOverlongReply",
     true,
     {HostStep::ReadRequest(), HostStep::Header(1024), HostStep::Send(std::string(1024, ' '))},
     {{kUtil, "Illegal data length"}, {kHost, "Failed to read data from socket"}}},
};

// Combine pairs the four channel rows with the three queries, giving twelve tests with names such
// as NoHost_Serial.
class ChannelFailureTest : public QueryTest,
                           public ::testing::WithParamInterface<std::tuple<ChannelCase, Query>> {};

TEST_P(ChannelFailureTest, FailsWithStorageUntouchedAndOnlyTheChannelLogs)
{
    const auto &[c, query] = GetParam();
    CallerStorage storage;
    if (c.host_runs) {
        FakeHost host(c.script);
        EXPECT_EQ(storage.Call(query), -1);
        host.WaitIdle();
        EXPECT_EQ(host.Connections(), 1);
    } else {
        EXPECT_EQ(storage.Call(query), -1);
    }
    // This looks at the storage of all three queries, so a write into another query's storage
    // would show too.
    EXPECT_TRUE(storage.Untouched());
    EXPECT_TRUE(LogLinesAre(SystemLog()->Take(), c.log));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kChannelCases),
                                            ::testing::ValuesIn(kAllQueries)),
                         CaseAndQueryName());

// A host that sends a good reply one byte every 0.3 s, 40 s in all: every
// query still ends within 6 s of its start and fails like a cut reply.
class SlowHostTest : public QueryTest, public ::testing::WithParamInterface<Query> {};

TEST_P(SlowHostTest, QueryEndsWithin6sOfItsStart)
{
    const std::string reply = GoodReply(kAllMembers);
    // The header announces the true size, so nothing but the pace is wrong with this reply.
    std::vector<HostStep> script{HostStep::ReadRequest(),
                                 HostStep::Header(static_cast<std::uint32_t>(reply.size()))};
    // The reply is 137 bytes, about 41 s at 300 ms each. A limit restarted at every read would
    // never run out, since the next byte always comes within 0.3 s; only a limit over the whole
    // query ends it, after roughly 20 bytes.
    for (const HostStep &step : Trickle(reply, 300)) {
        script.push_back(step);
    }
    FakeHost host(script);
    CallerStorage storage;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(storage.Call(GetParam()), -1);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the query used up its time limit and did not fail early for
    // another reason; the upper one leaves a second for scheduling delays.
    EXPECT_GE(waited, 5.9);
    EXPECT_LT(waited, 6.0 + 1.0);
    EXPECT_TRUE(storage.Untouched());
    EXPECT_TRUE(LogLinesAre(SystemLog()->Take(), {{kUtil, "Failed on read data from socket"},
                                                  {kHost, "Failed to read data from socket"}}));
}

INSTANTIATE_TEST_SUITE_P(Queries, SlowHostTest, ::testing::ValuesIn(kAllQueries),
                         [](const auto &testCase) { return std::string(QueryName(testCase.param)); });

TEST_F(QueryTest, NullSerialBufferIsRefusedWithoutAskingTheHost)
{
    // A good reply is waiting, so a result of -1 can only come from the null argument.
    FakeHost host(GoodReply(kAllMembers));
    EXPECT_EQ(VEXOPEXAGetHostSerial(nullptr, 64), -1);
    EXPECT_EQ(VEXOPEXAGetHostSerial(nullptr, 0), -1);
    host.WaitIdle();
    EXPECT_EQ(host.Connections(), 0);
    EXPECT_NO_LOG();
}

TEST_F(QueryTest, NullHibernationFlagIsRefusedWithoutAskingTheHost)
{
    FakeHost host(GoodReply(kAllMembers));
    EXPECT_EQ(VEXOPEXAIsHostHibernation(nullptr), -1);
    host.WaitIdle();
    EXPECT_EQ(host.Connections(), 0);
    EXPECT_NO_LOG();
}

TEST_F(QueryTest, NullVersionRecordFailsOnlyAfterAskingTheHost)
{
    FakeHost host(GoodReply(kAllMembers));
    // Unlike the other two queries, this one sends its request before the null pointer makes it
    // fail, so the host sees a complete version request.
    EXPECT_EQ(VEXOPEXAGetHostVersion(nullptr), -1);
    host.WaitIdle();
    const std::vector<std::string> requests = host.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], RequestFrame(Query::kVersion));
    EXPECT_NO_LOG();
}

// With no host the null record still goes as far as the channel, which says so.
TEST_F(QueryTest, NullVersionRecordWithNoHostReachesTheChannel)
{
    EXPECT_EQ(VEXOPEXAGetHostVersion(nullptr), -1);
    EXPECT_LOG({kUtil, "error when connect socket, errno=No such file or directory"},
               {kHost, "error on HostSockConnect"});
}

// The same storage answers again after a failed call: nothing is kept.
TEST_F(QueryTest, AGoodReplyAfterAFailedOneIsReadInFull)
{
    FakeHost host("not json");
    CallerStorage storage;
    for (Query query : kAllQueries) {
        EXPECT_EQ(storage.Call(query), -1) << QueryName(query);
    }
    // This must run before the second loop, whose good replies overwrite the marks.
    EXPECT_TRUE(storage.Untouched());
    host.SetScript({HostStep::ReadRequest(), HostStep::Frame(GoodReply(kAllMembers))});
    for (Query query : kAllQueries) {
        EXPECT_EQ(storage.Call(query), 0) << QueryName(query);
    }
    EXPECT_STREQ(storage.serial.c_str(), "S-1");
    EXPECT_TRUE(SameVersion(storage.version, HostVersionInfo{1, 2, 3, 4})) << Describe(storage.version);
    EXPECT_EQ(storage.hibernation, 1);
    host.WaitIdle();
    // Three failed and three good calls make six: each query opens its own connection, without a
    // retry or reuse.
    EXPECT_EQ(host.Connections(), 6);
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::queries
