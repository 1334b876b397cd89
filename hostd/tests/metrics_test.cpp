// The counters: what one Record() adds where, sums over threads, guests
// added later, the histogram's buckets and quantiles, and the renderings.
#include "metrics.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

using namespace std::chrono_literals;

// A Fact's number is also the row of its method in GuestCounts::requests: kSerial is the row of
// "hostserial", kVersion that of "hostversion".
constexpr std::size_t kSerial = static_cast<std::size_t>(Fact::kSerial);
constexpr std::size_t kVersion = static_cast<std::size_t>(Fact::kVersion);
// The last row collects requests without a known method, such as one that was not JSON and is
// recorded with an empty name.
constexpr std::size_t kOther = kMethodCount - 1;

// Finds a guest by name. The reference points into the report, so the report must outlive it.
const MetricsReport::GuestCounts &Guest(const MetricsReport &report, std::string_view name)
{
    for (const auto &guest : report.guests) {
        if (guest.name == name) {
            return guest;
        }
    }
    // A fatal assertion needs a function returning void, so the failure is only noted here and the
    // caller goes on with empty counts.
    ADD_FAILURE() << "no guest " << name;
    // Static, because the reference returned must stay valid after the call.
    static const MetricsReport::GuestCounts kNone;
    return kNone;
}

TEST(MetricsTest, EachRequestCountsUnderItsGuestMethodAndCode)
{
    Metrics metrics;
    const std::uint32_t first = metrics.GuestIndex("default");
    const std::uint32_t second = metrics.GuestIndex("web");
    // Asking again for a known name gives the same index, so a guest does not split into two
    // entries.
    EXPECT_EQ(metrics.GuestIndex("default"), first);
    EXPECT_NE(first, second);
    struct Case {
        std::uint32_t guest;
        std::string_view method;
        std::optional<ErrorCode> error;
    };
    // The two guests share a method but not its results, so a count put under the wrong guest,
    // method or code changes one of the numbers below.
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
    // WithheldError(Fact::kVersion) was recorded above and is looked up here by its number, which
    // pins the code to 311.
    EXPECT_EQ(one.requests[kVersion][CodeIndex(ErrorCode{311})], 1U);
    EXPECT_EQ(one.requests[kOther][CodeIndex(ErrorCode::kNotJson)], 1U);
    EXPECT_EQ(two.requests[kSerial][CodeIndex(ErrorCode::kForbidden)], 1U);
    EXPECT_EQ(two.requests[kSerial][CodeIndex(std::nullopt)], 0U);
    EXPECT_EQ(one.Count(), 4U);
    EXPECT_EQ(two.Count(), 1U);
    // Refused requests add to the duration and to the histogram as answered ones do: four at 30 µs
    // make 120000 ns.
    EXPECT_EQ(one.duration_sum_ns, 4U * 30'000U);
    EXPECT_EQ(one.buckets[BucketIndex(30us)], 4U);
}

// Six writers record under one guest while a reader keeps calling Read(). The sums must be exact
// once the writers have been joined, and must not fall while they run.
TEST(MetricsTest, ThreadsSumExactlyWhileBeingRead)
{
    Metrics metrics;
    const std::uint32_t guest = metrics.GuestIndex("default");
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
        writers.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < kEach; ++i) {
                // Each thread uses its own latency, 1 to 6 µs, so the duration sum depends on
                // which records arrived and not just on how many.
                metrics.Record(guest, "hostversion", std::nullopt, std::chrono::nanoseconds(1000 * (t + 1)));
            }
        });
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    // Set after the writers are joined, so the reader can go on reading until the last record is
    // in.
    done = true;
    reader.join();
    const MetricsReport report = metrics.Read();
    const auto &counts = report.guests.at(guest);
    // Column 0 is the one for success, and all 600000 records must be in it.
    EXPECT_EQ(counts.requests[kVersion][0], kThreads * kEach);
    EXPECT_EQ(counts.Count(), kThreads * kEach);
    // 1 µs + 2 µs + ... + 6 µs, kEach times each.
    EXPECT_EQ(counts.duration_sum_ns, kEach * 1000 * (1 + 2 + 3 + 4 + 5 + 6));
}

TEST(MetricsTest, AGuestAddedLaterIsCountedAndEarlierCountsStay)
{
    Metrics metrics;
    const std::uint32_t first = metrics.GuestIndex("default");
    metrics.Record(first, "hostserial", std::nullopt, 1ms);
    // A reload that adds many guests: this thread's table has to grow.
    std::uint32_t last = first;
    for (int i = 0; i < 100; ++i) {
        // The index of the latest name is kept, so after the loop `last` belongs to "guest-99".
        last = metrics.GuestIndex("guest-" + std::to_string(i));
    }
    metrics.Record(last, "status", std::nullopt, 1ms);
    metrics.Record(first, "hostserial", std::nullopt, 1ms);
    const MetricsReport report = metrics.Read();
    // The 100 new guests and "default". A guest is reported from the moment it has an index, even
    // with nothing recorded.
    ASSERT_EQ(report.guests.size(), 101U);
    // One record was made before the table grew and one after it; losing the old cells in the move
    // would leave 1.
    EXPECT_EQ(Guest(report, "default").Count(), 2U);
    EXPECT_EQ(Guest(report, "guest-99").Count(), 1U);
    EXPECT_EQ(Guest(report, "guest-50").Count(), 0U);
}

// A latency equal to a bound belongs to the bucket that ends there: 1000 ns falls in bucket 0 and
// 1001 ns in bucket 1. 5 s is the last bound, so 6 s goes to the bucket beyond it, and a negative
// latency is counted in the first.
TEST(MetricsTest, BucketBoundsAreInclusive)
{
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
    // With no samples there is no rank to look for, and the answer is 0.
    EXPECT_EQ(Quantile(buckets, 0.5), 0);
    // 100 in (10 µs, 20 µs], so the median lies half way.
    buckets[BucketIndex(15us)] = 100;
    EXPECT_NEAR(Quantile(buckets, 0.5), 15e-6, 1e-9);
    // Rank 99 of 100 lies 99 hundredths of the way from 10 to 20 µs, at 19.9 µs.
    EXPECT_NEAR(Quantile(buckets, 0.99), 19.9e-6, 1e-9);
    // One slow outlier beyond the last bound moves p99 no further than it.
    buckets.back() = 2;
    // Of 102 samples, rank 101.9 falls in the last bucket. That one has no upper end to
    // interpolate towards, so the last bound, 5 s, is returned.
    EXPECT_NEAR(Quantile(buckets, 0.999), 5.0, 1e-9);
}

TEST(MetricsTest, StatusJsonHoldsEveryCounter)
{
    Metrics metrics;
    const std::uint32_t guest = metrics.GuestIndex("default");
    metrics.Record(guest, "hostserial", std::nullopt, 3us);
    metrics.Record(guest, "hostserial", ErrorCode{310}, 3us);
    metrics.RecordReload(false);
    MetricsReport report = metrics.Read();
    // The connection numbers are set on the report after Read(); this test records none through
    // Metrics.
    report.connections_open = 7;
    report.connections_parked = 1;
    const std::string text = RenderStatusJson(report);
    // Owns the whole tree; the json_object pointers taken from it below are borrowed and valid as
    // long as root is.
    const JsonDocument root(json_tokener_parse(text.c_str()));
    ASSERT_TRUE(root) << text;
    json_object *data = json_object_object_get(root.get(), "data");
    // Follows a path of member names. A missing name gives null, which json_object_get_int() reads
    // as 0, so the numbers expected below are all nonzero.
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
    // The failed reload has not advanced the generation.
    EXPECT_EQ(json_object_get_int(at(data, {"generation"})), 1);
    json_object *entry = json_object_array_get_idx(at(data, {"guests"}), 0);
    EXPECT_EQ(json_object_get_int(at(entry, {"by_method", "hostserial", "ok"})), 1);
    EXPECT_EQ(json_object_get_int(at(entry, {"by_method", "hostserial", "310"})), 1);
    // The buckets include one beyond the last bound, so this array is longer than the list of
    // bounds.
    EXPECT_EQ(json_object_array_length(at(entry, {"duration_seconds", "buckets"})), kLatencyBuckets);
    EXPECT_EQ(json_object_array_length(at(data, {"latency_bounds_seconds"})), kLatencyBoundsNs.size());
}

TEST(MetricsTest, PrometheusLabelsAreEscapedAndTheHistogramIsCumulative)
{
    Metrics metrics;
    // Holds the three characters that need escaping in a label value: quote, backslash and
    // newline.
    const std::uint32_t guest = metrics.GuestIndex("a\"b\\c\nd");
    metrics.Record(guest, "status", std::nullopt, 3us);
    metrics.Record(guest, "status", std::nullopt, 3ms);
    const std::string text = RenderPrometheus(metrics.Read());
    EXPECT_NE(text.find(R"(pexa_hostd_requests_total{guest="a\"b\\c\nd",method="status",code="ok"} 2)"),
              std::string::npos)
        << text;
    // Each bucket also counts the faster requests: the 3 µs one is within 5 µs and the 3 ms one is
    // not, while +Inf covers both.
    EXPECT_NE(text.find(R"(_bucket{guest="a\"b\\c\nd",le="0.000005"} 1)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(_bucket{guest="a\"b\\c\nd",le="+Inf"} 2)"), std::string::npos) << text;
    // Durations are summed in nanoseconds and shown in seconds: 3 µs and 3 ms make 0.003003.
    EXPECT_NE(text.find(R"(_sum{guest="a\"b\\c\nd"} 0.003003)"), std::string::npos) << text;
    // One sample or comment per line: the newline in the name did not break one.
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = text.find('\n', begin);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(text.data() + begin, end - begin);
        // A raw newline in the guest name would leave a line starting with its 'd', which matches
        // none of these beginnings.
        EXPECT_TRUE(line.starts_with("# HELP pexa_hostd_") || line.starts_with("# TYPE pexa_hostd_") ||
                    line.starts_with("pexa_hostd_"))
            << line;
        begin = end + 1;
    }
}

}  // namespace
}  // namespace vexo::hostd
