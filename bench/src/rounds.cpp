#include "rounds.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <latch>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace vexo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Interpolates linearly between the two nearest ranks. For 10, 20, 30, 40 and q 0.25 the position
// is 0.75, so the result is 10 * 0.25 + 20 * 0.75 = 17.5. The values must be ascending and not
// empty, since size() - 1 wraps around at zero.
double Quantile(const std::vector<double> &sorted, double q)
{
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double weight = position - static_cast<double>(below);
    return sorted[below] * (1 - weight) + sorted[above] * weight;
}

std::vector<std::size_t> Shuffled(std::size_t count, std::mt19937 &random)
{
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    return order;
}

// A directory that can't be opened gives an empty list, so a process that ends during a scan just
// adds nothing. Names starting with a dot are left out, which drops the entries . and .. as well.
std::vector<std::string> Directory(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

}  // namespace

double Spread::HalfWidth() const
{
    return ok && median != 0 ? (q3 - q1) / 2 / std::fabs(median) : 0;
}

double Spread::MedianHalfWidth() const
{
    return ok && median != 0 ? (high - low) / 2 / std::fabs(median) : 0;
}

Spread Summarize(std::vector<double> values)
{
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    spread.ok = true;
    spread.count = static_cast<int>(values.size());
    spread.median = Quantile(values, 0.5);
    spread.q1 = Quantile(values, 0.25);
    spread.q3 = Quantile(values, 0.75);
    // The ranks n/2 ± 1.96 sqrt(n)/2 bound the median with 95% confidence.
    const double n = static_cast<double>(values.size());
    const double reach = 0.98 * std::sqrt(n);
    // The clamp keeps small samples in range: 3 values give ranks -1 and 3, which become 0 and 2,
    // the whole range. With 25 values reach is 4.9 and the ranks are 7 and 17, counted from zero.
    const auto rank = [&](double r) { return static_cast<std::size_t>(std::clamp(r, 0.0, n - 1)); };
    spread.low = values[rank(std::floor(n / 2 - reach))];
    spread.high = values[rank(std::ceil(n / 2 + reach) - 1)];
    return spread;
}

// A round whose b is zero or negative is skipped, so count can be below the number of rounds, and
// ok stays false when none is left. Values past the end of the shorter series are ignored.
Spread RatioOf(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (b[i] > 0) {
            ratios.push_back(a[i] / b[i]);
        }
    }
    return Summarize(ratios);
}

// The median is taken over the paired differences, which isn't the same as the difference of the
// two medians. Negative values are kept.
Spread DifferenceOf(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> differences;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        differences.push_back(a[i] - b[i]);
    }
    return Summarize(differences);
}

Series RunLatencyRounds(const std::vector<LatencySide> &sides, int rounds, int calls, std::mt19937 &random)
{
    Series series;
    for (int round = -1; round < rounds; ++round) {
        for (const std::size_t index : Shuffled(sides.size(), random)) {
            const LatencySide &side = sides[index];
            if (side.prepare) {
                side.prepare();
            }
            // One pair of clock reads spans all the calls, so its cost is divided among them: 1000
            // calls in 5 ms give 5000 ns each.
            const auto start = Clock::now();
            if (!side.run(calls)) {
                throw std::runtime_error("a call of " + side.key + " failed");
            }
            const auto end = Clock::now();
            if (round >= 0) {
                series[side.key].push_back(std::chrono::duration<double, std::nano>(end - start).count() /
                                           calls);
            }
        }
    }
    return series;
}

Series SampleLatencies(const std::vector<LatencySide> &sides, int rounds, int per_round, std::mt19937 &random)
{
    Series series;
    for (int round = -1; round < rounds; ++round) {
        for (const std::size_t index : Shuffled(sides.size(), random)) {
            const LatencySide &side = sides[index];
            if (side.prepare) {
                side.prepare();
            }
            // Each call has its own clock reads here, and their cost is part of the sample.
            // prepare runs once for the whole batch.
            for (int i = 0; i < per_round; ++i) {
                const auto start = Clock::now();
                if (!side.run(1)) {
                    throw std::runtime_error("a call of " + side.key + " failed");
                }
                const auto end = Clock::now();
                if (round >= 0) {
                    series[side.key].push_back(std::chrono::duration<double, std::nano>(end - start).count());
                }
            }
        }
    }
    return series;
}

namespace {

struct RateRound {
    double per_second = 0;
    double cpu_per_call = 0;
    double p50 = 0;
    double p99 = 0;
};

// The times of every call in a window, each client thread's appended.
class CallTimes {
public:
    void Add(const std::vector<double> &times)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        all_.insert(all_.end(), times.begin(), times.end());
    }
    // The median and 99th percentile, once every thread has added its own.
    std::pair<double, double> Quantiles()
    {
        std::sort(all_.begin(), all_.end());
        return all_.empty() ? std::pair{0.0, 0.0} : std::pair{Quantile(all_, 0.5), Quantile(all_, 0.99)};
    }

private:
    std::mutex mutex_;
    std::vector<double> all_;
};

// What the client threads of one round share.
struct RateWindow {
    explicit RateWindow(int threads) : ready(threads) {}
    std::latch ready;
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<long> in_window{0};
    std::atomic<long> all{0};
    CallTimes times;
};

// One client thread: calls until the window closes, counting the calls
// that ended inside it apart from all it made.
void RunRateClient(const RateSide &side, RateWindow &window)
{
    const std::function<bool()> call = side.make_client();
    window.ready.count_down();
    window.go.wait(false, std::memory_order_acquire);
    long counted = 0;
    long done = 0;
    std::vector<double> mine;
    mine.reserve(4096);
    while (!window.stop.load(std::memory_order_relaxed)) {
        const auto call_start = Clock::now();
        if (!call()) {
            window.failed.store(true);
            break;
        }
        const auto call_end = Clock::now();
        ++done;
        // A call that ends after the stop is in the server's CPU time but
        // not in the window's count.
        if (!window.stop.load(std::memory_order_relaxed)) {
            ++counted;
            mine.push_back(std::chrono::duration<double, std::nano>(call_end - call_start).count());
        }
    }
    window.in_window.fetch_add(counted);
    window.all.fetch_add(done);
    window.times.Add(mine);
}

RateRound RunRateOnce(const RateSide &side, int threads, double seconds)
{
    if (side.prepare) {
        side.prepare();
    }
    RateWindow window(threads);
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] { RunRateClient(side, window); });
    }
    window.ready.wait();
    const double cpu_before = CpuNanoseconds(side.server);
    const auto start = Clock::now();
    window.go.store(true, std::memory_order_release);
    window.go.notify_all();
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
    window.stop.store(true);
    const auto end = Clock::now();
    for (std::thread &worker : workers) {
        worker.join();
    }
    const double cpu_after = CpuNanoseconds(side.server);
    if (window.failed.load() || window.all.load() == 0) {
        throw std::runtime_error("a call of " + side.key + " failed");
    }
    RateRound result;
    result.per_second =
        static_cast<double>(window.in_window.load()) / std::chrono::duration<double>(end - start).count();
    result.cpu_per_call = (cpu_after - cpu_before) / static_cast<double>(window.all.load());
    std::tie(result.p50, result.p99) = window.times.Quantiles();
    return result;
}

}  // namespace

Series RunRateRounds(const std::vector<RateSide> &sides, int threads, int rounds, double seconds,
                     std::mt19937 &random)
{
    Series series;
    for (int round = -1; round < rounds; ++round) {
        for (const std::size_t index : Shuffled(sides.size(), random)) {
            const RateSide &side = sides[index];
            const RateRound result = RunRateOnce(side, threads, round < 0 ? seconds / 2 : seconds);
            if (round >= 0) {
                series[side.key].push_back(result.per_second);
                series[side.key + "/cpu"].push_back(result.cpu_per_call);
                series[side.key + "/p50"].push_back(result.p50);
                series[side.key + "/p99"].push_back(result.p99);
            }
        }
    }
    return series;
}

std::string BestSide(const Series &series, const std::vector<std::string> &keys, const std::string &suffix,
                     bool lowest)
{
    std::string best;
    double best_median = 0;
    for (const std::string &key : keys) {
        const auto found = series.find(key + suffix);
        if (found == series.end() || found->second.empty()) {
            continue;
        }
        const double median = Summarize(found->second).median;
        if (best.empty() || (lowest ? median < best_median : median > best_median)) {
            best = key;
            best_median = median;
        }
    }
    return best;
}

double CpuNanoseconds(const std::vector<pid_t> &pids)
{
    double total = 0;
    for (const pid_t pid : pids) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const std::string &task : Directory(tasks)) {
            std::ifstream schedstat(tasks + "/" + task + "/schedstat");
            double running = 0;
            if (schedstat >> running) {
                total += running;
            }
        }
    }
    return total;
}

// Finds direct children only, by comparing the parent id of each process. The given pid comes
// first, without a check that it exists.
std::vector<pid_t> WithChildren(pid_t pid)
{
    std::vector<pid_t> pids{pid};
    for (const std::string &name : Directory("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold blanks or parentheses, so
        // parsing starts after the last one: in 12 (a) b) S 7 the state is S and the parent is 7.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return pids;
}

}  // namespace vexo::bench
