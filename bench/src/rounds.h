#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vexo::bench {

// Order statistics of one figure over rounds.
struct Spread {
    bool ok = false;
    int count = 0;
    double median = 0;
    double q1 = 0;
    double q3 = 0;
    // A 95% confidence interval of the median, from the order statistics.
    double low = 0;
    double high = 0;
    // Half the interquartile range relative to the median.
    double HalfWidth() const;
    // Half the median's confidence interval relative to the median.
    double MedianHalfWidth() const;
};
Spread Summarize(std::vector<double> values);

// Per-round values of every side of one group, in round order.
using Series = std::map<std::string, std::vector<double>>;

// The per-round ratios a[i] / b[i], or differences a[i] - b[i], summarized.
Spread RatioOf(const std::vector<double> &a, const std::vector<double> &b);
Spread DifferenceOf(const std::vector<double> &a, const std::vector<double> &b);

// One side of a latency comparison, on one thread.
struct LatencySide {
    std::string key;
    // Outside the timing, before each round of this side: aim the socket.
    std::function<void()> prepare;
    // `calls` calls in a row; false when one failed.
    std::function<bool(int calls)> run;
};

// Nanoseconds per call of each side in each round. Each round runs every
// side once, in an order shuffled anew, so that the sides of a pair are
// measured close together and drift falls on all of them alike. One round
// before the first is run and dropped. Throws when a side fails.
Series RunLatencyRounds(const std::vector<LatencySide> &sides, int rounds, int calls, std::mt19937 &random);

// Wall time of single calls, nanoseconds, `per_round` of each side per
// round, sides interleaved as above.
Series SampleLatencies(const std::vector<LatencySide> &sides, int rounds, int per_round,
                       std::mt19937 &random);

// One side of a throughput comparison.
struct RateSide {
    std::string key;
    std::function<void()> prepare;
    // Called on each client thread before the start: that thread's call.
    std::function<std::function<bool()>()> make_client;
    // The server's processes, whose CPU time is counted.
    std::vector<pid_t> server;
};

// Per-round calls per second (key), server CPU nanoseconds per call
// (key + "/cpu") and the median and 99th percentile of the calls' own
// times in nanoseconds (key + "/p50", key + "/p99") of each side, `threads`
// client threads, `seconds` a side and round, sides shuffled per round.
Series RunRateRounds(const std::vector<RateSide> &sides, int threads, int rounds, double seconds,
                     std::mt19937 &random);

// Of the sides `keys`, the one whose figure `suffix` (key + suffix in
// `series`) has the highest median, or with `lowest` the lowest; keys
// without rounds are passed over. Empty when none has any.
std::string BestSide(const Series &series, const std::vector<std::string> &keys, const std::string &suffix,
                     bool lowest);

// CPU time the processes' threads have used so far, nanoseconds, from
// /proc/PID/task/TID/schedstat. A thread that ends between two readings
// takes its time along: fit for servers, whose threads stay, not for the
// process that starts the client threads.
double CpuNanoseconds(const std::vector<pid_t> &pids);

// The process and its children (nginx's master and workers).
std::vector<pid_t> WithChildren(pid_t pid);

}  // namespace vexo::bench
