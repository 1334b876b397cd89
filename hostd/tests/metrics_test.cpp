// The counters: what one Record() adds where, sums over threads, guests
// added later, the histogram's buckets and quantiles, and the renderings.
#include "metrics.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

using namespace std::chrono_literals;

// These index the method dimension of GuestCounts::requests. The first two come from the Fact
// values, and the last slot collects requests whose method is not a known one, such as the empty
// method below.
constexpr std::size_t kSerial = static_cast<std::size_t>(Fact::kSerial);
constexpr std::size_t kVersion = static_cast<std::size_t>(Fact::kVersion);
constexpr std::size_t kOther = kMethodCount - 1;

// The result refers into the report, so the report must outlive it; a temporary report serves only
// within one full expression. For an unknown name the test is marked failed and a static empty
// entry is returned, which lets the caller go on reading.
const MetricsReport::GuestCounts &Guest(const MetricsReport &report, std::string_view name)
{
    for (const auto &guest : report.guests) {
        if (guest.name == name) {
            return guest;
        }
    }
    ADD_FAILURE() << "no guest " << name;
    static const MetricsReport::GuestCounts kNone;
    return kNone;
}

TEST(MetricsTest, EachRequestCountsUnderItsGuestMethodAndCode)
{
    Metrics metrics;
    // The returned pointer is kept for the whole test because holding it is what keeps the guest's
    // place. Asking for the same name again yields the same pointer, as checked below.
    const auto first_place = metrics.Guest("default");
    const std::uint32_t first = first_place->Index();
    const auto second_place = metrics.Guest("web");
    const std::uint32_t second = second_place->Index();
    EXPECT_EQ(metrics.Guest("default"), first_place);
    EXPECT_NE(first, second);
    struct Case {
        std::uint32_t guest;
        std::string_view method;
        std::optional<ErrorCode> error;
    };
    const Case cases[] = {
        {first, "hostserial", std::nullopt},
        {first, "hostserial", std::nullopt},
        {first, "hostversion", WithheldError(Fact::kVersion)},
        {first, "", ErrorCode::kNotJson},
        {second, "hostserial", ErrorCode::kForbidden},
    };
    for (const Case &c : cases) {
        metrics.Record(c.guest, c.method, c.error, 30us);
    }
    const MetricsReport report = metrics.Read();
    const auto &one = Guest(report, "default");
    const auto &two = Guest(report, "web");
    EXPECT_EQ(one.requests[kSerial][CodeIndex(std::nullopt)], 2U);
    // The record was made with WithheldError(Fact::kVersion) and is looked up by the bare number,
    // which ties that fact to code 311.
    EXPECT_EQ(one.requests[kVersion][CodeIndex(ErrorCode{311})], 1U);
    EXPECT_EQ(one.requests[kOther][CodeIndex(ErrorCode::kNotJson)], 1U);
    EXPECT_EQ(two.requests[kSerial][CodeIndex(ErrorCode::kForbidden)], 1U);
    EXPECT_EQ(two.requests[kSerial][CodeIndex(std::nullopt)], 0U);
    // Refused requests count like answered ones: two serials, one withheld version and one body
    // that was not JSON make 4. Their latencies are summed too, 4 times 30,000 ns.
    EXPECT_EQ(one.Count(), 4U);
    EXPECT_EQ(two.Count(), 1U);
    EXPECT_EQ(one.duration_sum_ns, 4U * 30'000U);
    EXPECT_EQ(one.buckets[BucketIndex(30us)], 4U);
}

TEST(MetricsTest, ThreadsSumExactlyWhileBeingRead)
{
    Metrics metrics;
    const auto guest_place = metrics.Guest("default");
    const std::uint32_t guest = guest_place->Index();
    constexpr int kThreads = 6;
    constexpr std::uint64_t kEach = 100'000;
    std::atomic<bool> done{false};
    // A reader summing meanwhile never sees a count go back.
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const std::uint64_t now = metrics.Read().guests.at(guest).Count();
            EXPECT_GE(now, last);
            last = now;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is captured by value because it changes while the threads run. Each
        // thread thus keeps its own latency, from 1000 ns for t = 0 to 6000 ns for t = 5.
        writers.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < kEach; ++i) {
                metrics.Record(guest, "hostversion", std::nullopt, std::chrono::nanoseconds(1000 * (t + 1)));
            }
        });
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    // Set only after the writers are joined, so the reader keeps summing during all of the
    // writing.
    done = true;
    reader.join();
    const MetricsReport report = metrics.Read();
    const auto &counts = report.guests.at(guest);
    // Successful requests sit at code index 0, written here as a bare number. Nothing may be lost
    // or counted twice: 6 threads times 100,000 records must give exactly 600,000.
    EXPECT_EQ(counts.requests[kVersion][0], kThreads * kEach);
    EXPECT_EQ(counts.Count(), kThreads * kEach);
    // 1 µs + 2 µs + ... + 6 µs, kEach times each.
    EXPECT_EQ(counts.duration_sum_ns, kEach * 1000 * (1 + 2 + 3 + 4 + 5 + 6));
}

TEST(MetricsTest, AGuestAddedLaterIsCountedAndEarlierCountsStay)
{
    Metrics metrics;
    const auto first_place = metrics.Guest("default");
    const std::uint32_t first = first_place->Index();
    // Recorded before the other guests exist, so that a count is already in place when the table
    // grows and would be missed if growing dropped it.
    metrics.Record(first, "hostserial", std::nullopt, 1ms);
    // A reload that adds many guests: this thread's table has to grow.
    std::vector<std::shared_ptr<const MetricsGuest>> added;
    // The vector holds on to each pointer. If they were dropped inside the loop, places would be
    // freed and reused, and the indexes would not climb far enough to force growth.
    for (int i = 0; i < 100; ++i) {
        added.push_back(metrics.Guest("guest-" + std::to_string(i)));
    }
    metrics.Record(added.back()->Index(), "status", std::nullopt, 1ms);
    metrics.Record(first, "hostserial", std::nullopt, 1ms);
    const MetricsReport report = metrics.Read();
    // Guests without a single request are listed as well: "default" plus the 100 added ones.
    ASSERT_EQ(report.guests.size(), 101U);
    EXPECT_EQ(Guest(report, "default").Count(), 2U);
    EXPECT_EQ(Guest(report, "guest-99").Count(), 1U);
    EXPECT_EQ(Guest(report, "guest-50").Count(), 0U);
}

// A configuration that still names a guest holds its place: a reload keeps
// its counts. Once none does, its final figures are kept among the last
// kKeptRemovedGuests removed and its place goes to a new guest, from zero:
// guests that come and go never make the counters grow.
TEST(MetricsTest, ARemovedGuestsFiguresAreKeptBoundedAndItsPlaceReused)
{
    Metrics metrics;
    auto first = metrics.Guest("first");
    // The two pointers stand for the old and the new configuration during a reload. Dropping the
    // first leaves the guest held by the second, so it is not yet marked removed.
    auto reloaded = metrics.Guest("first");
    EXPECT_EQ(first, reloaded);
    metrics.Record(first->Index(), "hostserial", std::nullopt, 1ms);
    metrics.Record(first->Index(), "hostserial", std::nullopt, 1ms);
    first.reset();
    EXPECT_FALSE(Guest(metrics.Read(), "first").removed);
    // Read before the reset, since the pointer is null afterwards.
    const std::uint32_t place = reloaded->Index();
    reloaded.reset();

    const auto next = metrics.Guest("next");
    EXPECT_EQ(next->Index(), place);
    metrics.Record(next->Index(), "hostversion", std::nullopt, 1ms);
    MetricsReport report = metrics.Read();
    ASSERT_EQ(report.guests.size(), 2U);
    // Guests still held come first in the report, followed by the removed ones from oldest to
    // newest. The index checks below rely on that order.
    EXPECT_EQ(report.guests[0].name, "next");
    EXPECT_FALSE(report.guests[0].removed);
    EXPECT_EQ(report.guests[0].Count(), 1U);
    EXPECT_EQ(report.guests[1].name, "first");
    EXPECT_TRUE(report.guests[1].removed);
    EXPECT_EQ(report.guests[1].requests[kSerial][0], 2U);

    // Each pointer dies at the end of its round and frees the place for the next guest. As "next"
    // keeps its own place, one further place is enough however many guests pass through.
    for (std::size_t i = 0; i < kKeptRemovedGuests + 5; ++i) {
        const auto passing = metrics.Guest("passing-" + std::to_string(i));
        EXPECT_LE(passing->Index(), place + 1);
        metrics.Record(passing->Index(), "hostserial", std::nullopt, 1ms);
    }
    report = metrics.Read();
    ASSERT_EQ(report.guests.size(), 1 + kKeptRemovedGuests);
    EXPECT_EQ(report.guests[0].name, "next");
    // With "first", kKeptRemovedGuests + 6 guests have been removed by now. The six oldest,
    // "first" and passing-0 to passing-4, have fallen out, which leaves passing-5 as the oldest
    // one kept.
    EXPECT_EQ(report.guests[1].name, "passing-5");
    EXPECT_EQ(report.guests.back().name, "passing-" + std::to_string(kKeptRemovedGuests + 4));
    for (std::size_t i = 1; i < report.guests.size(); ++i) {
        EXPECT_TRUE(report.guests[i].removed);
        EXPECT_EQ(report.guests[i].Count(), 1U) << report.guests[i].name;
    }
    const std::string json = RenderStatusJson(report);
    // The "removed" member is written only for removed guests; the entry for "next" goes straight
    // from its name to its requests.
    EXPECT_NE(json.find(R"({"name":"passing-5","removed":true,"requests":1,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"({"name":"next","requests":1,)"), std::string::npos) << json;

    // Configured again, a removed guest counts from zero and is listed once.
    const auto back = metrics.Guest("passing-5");
    report = metrics.Read();
    // The total is unchanged because one entry moved from the removed guests to the held ones: two
    // held and kKeptRemovedGuests - 1 removed.
    EXPECT_EQ(report.guests.size(), 1 + kKeptRemovedGuests);
    EXPECT_EQ(std::count_if(report.guests.begin(), report.guests.end(),
                            [](const auto &guest) { return guest.name == "passing-5"; }),
              1);
    EXPECT_FALSE(Guest(report, "passing-5").removed);
    EXPECT_EQ(Guest(report, "passing-5").Count(), 0U);
}

TEST(MetricsTest, BucketBoundsAreInclusive)
{
    // A latency equal to a bound belongs to the bucket that ends there: 1000 ns is in bucket 0 and
    // 1001 ns in bucket 1. Anything above 5 s goes to the last bucket, 21, and a negative latency
    // counts as the shortest.
    const std::pair<std::chrono::nanoseconds, std::size_t> cases[] = {
        {0ns, 0},    {1000ns, 0}, {1001ns, 1}, {2000ns, 1}, {5000ns, 2},
        {5001ns, 3}, {5s, 20},    {6s, 21},    {-1ns, 0},
    };
    for (const auto &[latency, bucket] : cases) {
        EXPECT_EQ(BucketIndex(latency), bucket) << latency.count() << " ns";
    }
}

TEST(MetricsTest, QuantilesInterpolateInsideTheirBucket)
{
    std::vector<std::uint64_t> buckets(kLatencyBuckets, 0);
    // An empty histogram has no rank to look for and yields 0.
    EXPECT_EQ(Quantile(buckets, 0.5), 0);
    // 100 in (10 µs, 20 µs], so the median lies half way.
    buckets[BucketIndex(15us)] = 100;
    // With all 100 samples in one bucket the quantile moves linearly through it: 10 + 0.5 × 10 =
    // 15 µs, and for 0.99 it is 10 + 9.9 = 19.9 µs.
    EXPECT_NEAR(Quantile(buckets, 0.5), 15e-6, 1e-9);
    EXPECT_NEAR(Quantile(buckets, 0.99), 19.9e-6, 1e-9);
    // One slow outlier beyond the last bound moves p99 no further than it.
    buckets.back() = 2;
    // Of 102 samples, rank 0.999 × 102 = 101.9 lies past the first 100 and so in the last bucket.
    // That one has no upper bound to interpolate towards, so the result stays at the last bound, 5
    // s.
    EXPECT_NEAR(Quantile(buckets, 0.999), 5.0, 1e-9);
}

TEST(MetricsTest, StatusJsonHoldsEveryCounter)
{
    Metrics metrics;
    const auto guest_place = metrics.Guest("default");
    const std::uint32_t guest = guest_place->Index();
    metrics.Record(guest, "hostserial", std::nullopt, 3us);
    metrics.Record(guest, "hostserial", ErrorCode{310}, 3us);
    metrics.RecordReload(false);
    MetricsReport report = metrics.Read();
    // The connection figures are filled in by hand here, as no server is running to supply them.
    report.connections_open = 7;
    report.connections_parked = 1;
    const std::string text = RenderStatusJson(report);
    const JsonDocument root(json_tokener_parse(text.c_str()));
    ASSERT_TRUE(root) << text;
    json_object *data = json_object_object_get(root.get(), "data");
    // Follows a path of member names. The result is borrowed from root and must not be released. A
    // missing name gives null, which json_object_get_int reads as 0, so the integers expected
    // below are all nonzero.
    const auto at = [](json_object *object, std::initializer_list<const char *> path) {
        for (const char *name : path) {
            object = json_object_object_get(object, name);
        }
        return object;
    };
    EXPECT_EQ(json_object_get_int(at(data, {"connections", "open"})), 7);
    EXPECT_EQ(json_object_get_int(at(data, {"connections", "parked"})), 1);
    EXPECT_EQ(json_object_get_int(at(data, {"reloads", "failed"})), 1);
    EXPECT_STREQ(json_object_get_string(at(data, {"reloads", "last", "result"})), "failed");
    // The reload recorded above failed, so it must not show up as a new generation.
    EXPECT_EQ(json_object_get_int(at(data, {"generation"})), 1);
    json_object *entry = json_object_array_get_idx(at(data, {"guests"}), 0);
    EXPECT_EQ(json_object_get_int(at(entry, {"by_method", "hostserial", "ok"})), 1);
    // Under each method the counts are keyed by "ok" or by the error code written as text.
    EXPECT_EQ(json_object_get_int(at(entry, {"by_method", "hostserial", "310"})), 1);
    EXPECT_EQ(json_object_array_length(at(entry, {"duration_seconds", "buckets"})), kLatencyBuckets);
    EXPECT_EQ(json_object_array_length(at(data, {"latency_bounds_seconds"})), kLatencyBoundsNs.size());
}

TEST(MetricsTest, PrometheusLabelsAreEscapedAndTheHistogramIsCumulative)
{
    Metrics metrics;
    // The name holds the three characters that a Prometheus label value must escape: a quote, a
    // backslash and a newline.
    const auto guest_place = metrics.Guest("a\"b\\c\nd");
    const std::uint32_t guest = guest_place->Index();
    metrics.Record(guest, "status", std::nullopt, 3us);
    metrics.Record(guest, "status", std::nullopt, 3ms);
    const std::string text = RenderPrometheus(metrics.Read());
    EXPECT_NE(text.find(R"(pexa_hostd_requests_total{guest="a\"b\\c\nd",method="status",code="ok"} 2)"),
              std::string::npos)
        << text;
    // Buckets are cumulative and their bounds are in seconds. The 3 µs sample is within 5 µs and
    // the 3 ms one is not, so this bucket reads 1, while +Inf holds every sample and reads 2.
    EXPECT_NE(text.find(R"(_bucket{guest="a\"b\\c\nd",le="0.000005"} 1)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(_bucket{guest="a\"b\\c\nd",le="+Inf"} 2)"), std::string::npos) << text;
    // 0.000003 s + 0.003 s = 0.003003 s, printed without rounding or an exponent.
    EXPECT_NE(text.find(R"(_sum{guest="a\"b\\c\nd"} 0.003003)"), std::string::npos) << text;
    // One sample or comment per line: the newline in the name did not break one.
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = text.find('\n', begin);
        // The last line needs its newline too; text left over without one fails here.
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(text.data() + begin, end - begin);
        EXPECT_TRUE(line.starts_with("# HELP pexa_hostd_") || line.starts_with("# TYPE pexa_hostd_") ||
                    line.starts_with("pexa_hostd_"))
            << line;
        begin = end + 1;
    }
}

}  // namespace
}  // namespace vexo::hostd
