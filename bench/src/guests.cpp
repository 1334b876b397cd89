// pexa-hostd serving 1,000 guests (1,000 listening sockets) against the
// same daemon serving one, in the same run: resident memory per idle guest,
// start-up and reload time, and one guest's query latency and throughput.
// Latency and throughput are paired per round (the two daemons measured back
// to back, in an order shuffled each round: rounds.h) and reported as the
// median of the per-round ratios with their interquartile range.
//
//   vexo_bench_guests [--short] [--markdown FILE]
//
// The daemons listen in a private temporary directory; nothing else on the
// machine is touched.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "rounds.h"
#include "vexo/unique_fd.h"
#include "vexo/wire.h"

namespace vexo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts the socket given by --socket as well: the config lists g1 to g999 and the main socket is
// the thousandth. The table's headings spell out 1,000 in text, so a change here needs one there
// too.
constexpr std::size_t kGuests = 1000;

// The defaults are the full run. --short lowers every count and time here but leaves
// client_threads at 4.
struct Settings {
    int rounds = 15;
    int queries_per_round = 2000;
    std::chrono::milliseconds throughput_time{300};
    int client_threads = 4;
    int starts = 5;
    int reloads = 5;
    // Empty means the table goes to stdout alone.
    std::string markdown;
};

// One exchange the way the guest library makes it: connect, the request
// frame, the reply, close. False on any failure.
bool Query(const std::string &path)
{
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size plus one copies the terminating null too, so the path must fit sun_path with it,
    // 108 bytes on Linux. The longest path queried here, the temporary directory's with
    // /g500.sock, takes 39.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return false;
    }
    constexpr std::string_view kRequest = wire::Payload(wire::kVersionRequest);
    char frame[wire::kHeaderSize + kRequest.size()];
    wire::EncodeHeader(static_cast<std::uint32_t>(kRequest.size()), frame);
    std::memcpy(frame + wire::kHeaderSize, kRequest.data(), kRequest.size());
    // MSG_NOSIGNAL turns a peer that has closed into a failed send; without it SIGPIPE would end
    // the benchmark. Header and payload go out in one call, and a short send counts as a failure.
    if (::send(fd.Get(), frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) {
        return false;
    }
    char reply[wire::kHeaderSize + wire::kMaxReplyLength];
    std::size_t got = 0;
    // The first test keeps DecodeHeader from reading bytes that have not arrived. Once the header
    // is complete, its length decides how much more to wait for, so a reply that comes in several
    // pieces is still read whole.
    while (got < wire::kHeaderSize || got < wire::kHeaderSize + wire::DecodeHeader(reply)) {
        const ssize_t now = ::recv(fd.Get(), reply + got, sizeof reply - got, 0);
        if (now <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(now);
    }
    // A refusal (a busy reply, say) would measure something else.
    constexpr std::string_view kSuccess = R"({"success":true)";
    return std::string_view(reply + wire::kHeaderSize, got - wire::kHeaderSize).starts_with(kSuccess);
}

// A pexa-hostd child with its --ready-fd notices.
class Daemon {
public:
    // Returns only once the daemon has written READY, so a constructed Daemon can be queried at
    // once. Any failure before that throws.
    Daemon(const std::string &binary, const std::vector<std::string> &args)
    {
        int fds[2];
        // Close-on-exec keeps both ends from reaching a child by accident. The daemon is handed
        // just the write end, through options.notices, and is told its number by --ready-fd.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        notices_.Reset(fds[0]);
        // Closed in this process when the constructor returns. From then on the daemon holds the
        // writing side, so if it exits during a reload, Next sees end of file and need not wait
        // out its 60 s.
        const UniqueFd write_end(fds[1]);
        test::SpawnOptions options;
        options.argv = {binary};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.argv.insert(options.argv.end(), {"--ready-fd", "3"});
        options.err = test::SpawnOptions::kClosed;
        options.notices = write_end.Get();
        // Taken before the spawn, so the start-up figure covers creating the process and loading
        // the binary as well as reading the config and opening the sockets.
        const auto started = Clock::now();
        child_ = test::ChildProcess(options);
        if (!child_.Started() || Next(60s) != "READY") {
            throw std::runtime_error("pexa-hostd did not start: " + child_.Failure());
        }
        startup_ = Clock::now() - started;
    }
    // One object owns the child and its pipe; a copy would stop the same process twice.
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon() { child_.Stop(SIGTERM, 10s); }

    Clock::duration Startup() const { return startup_; }
    pid_t Pid() const { return child_.Pid(); }
    long ResidentKiB() const { return test::ResidentKiB(child_.Pid()); }

    // Sends SIGHUP and times how long RELOADED takes to come back. Notices are taken in order of
    // arrival, so a reload must be finished before the next is asked for, as it is here.
    Clock::duration Reload()
    {
        const auto started = Clock::now();
        if (!child_.Signal(SIGHUP) || Next(60s) != "RELOADED") {
            throw std::runtime_error("pexa-hostd did not reload");
        }
        return Clock::now() - started;
    }

private:
    // Takes the next line off the notice pipe, without its newline. Empty stands for a timeout, a
    // closed pipe or a read error, and the callers treat all three as failure. Bytes beyond the
    // newline stay in pending_: from "READY\nRELO" it returns READY and keeps RELO for the next
    // call.
    std::string Next(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Looked at before polling, because one read can bring two lines and the pipe would
            // then stay silent for the second.
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            // Worked out anew on each pass, so notices that trickle in cannot stretch the timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{notices_.Get(), POLLIN, 0};
            // The count is tested first because poll takes a negative timeout to mean forever.
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char buffer[256];
            const ssize_t got = ::read(notices_.Get(), buffer, sizeof buffer);
            if (got <= 0) {
                return {};
            }
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    UniqueFd notices_;
    std::string pending_;
    test::ChildProcess child_;
    Clock::duration startup_{};
};

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Writes the daemon's config. With one guest there is no guests list at all, only the main socket;
// with 1,000 the list has 999 entries.
void WriteConfig(const std::string &path, const std::string &dir, std::size_t guests)
{
    std::ofstream out(path);
    // The clients ask from one uid as fast as they can: far above the
    // per-uid rate a guest is held to.
    out << "{\"serial\": \"VX-BENCH\", \"version\": {\"major\": 4, \"minor\": 2, \"build\": 1234, "
           "\"smallfix\": 1}"
        << ", \"rate_per_uid\": 1000000, \"burst_per_uid\": 1000000";
    if (guests > 1) {
        out << ", \"guests\": [";
        for (std::size_t i = 1; i < guests; ++i) {
            // The separator goes before each entry but the first, which leaves no trailing comma
            // for a JSON parser to refuse.
            out << (i > 1 ? ",\n" : "\n") << "{\"name\": \"g" << i << "\", \"socket\": \"" << dir << "/g" << i
                << ".sock\"}";
        }
        out << "]";
    }
    out << "}\n";
    // A file that could not be opened and a write that failed both leave the stream in a failed
    // state, so this one test covers them.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Goes from the quiet measurements to the busy ones: start-up, resident memory, reloads, then
// latency and throughput. Memory is read before the reloads and the long query rounds so that what
// those leave behind does not count as the cost of an idle guest.
int Run(const Settings &settings)
{
    // 1,000 listening sockets and the connections on top.
    rlimit limit{};
    // Raised before any daemon starts, since children inherit the limit. If it fails the run goes
    // on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/pexa-bench-guests-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    const std::string dir = pattern;
    // Declared ahead of the daemons and so destroyed after them: the directory goes away once they
    // have been stopped, and also when a later step throws.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    const std::string one_config = dir + "/one.json";
    const std::string many_config = dir + "/many.json";
    WriteConfig(one_config, dir, 1);
    WriteConfig(many_config, dir, kGuests);
    const std::string binary = VEXO_BENCH_HOSTD;
    const auto args = [&](const std::string &config, const std::string &name) {
        return std::vector<std::string>{"--config",       config,
                                        "--socket",       dir + "/" + name + ".sock",
                                        "--admin-socket", dir + "/" + name + "-admin.sock"};
    };

    // Start-up: each daemon started and stopped a few times, in turn.
    std::vector<double> start_one;
    std::vector<double> start_many;
    for (int i = 0; i < settings.starts; ++i) {
        // The temporary Daemon is destroyed at the end of this statement, before the next start,
        // so each round can use the same socket paths again. Alternating the two spreads any drift
        // of the machine over both.
        start_one.push_back(Milliseconds(Daemon(binary, args(one_config, "one")).Startup()));
        start_many.push_back(Milliseconds(Daemon(binary, args(many_config, "many")).Startup()));
    }

    Daemon one(binary, args(one_config, "one"));
    Daemon many(binary, args(many_config, "many"));
    const std::string one_socket = dir + "/one.sock";
    // A guest in the middle of the 1,000.
    const std::string many_socket = dir + "/g" + std::to_string(kGuests / 2) + ".sock";
    // Makes a side's timed batch. The path is captured by value since the returned callable
    // outlives the argument; the first failed query ends the batch.
    const auto queries = [](const std::string &path) {
        return [path](int calls) {
            for (int i = 0; i < calls; ++i) {
                if (!Query(path)) {
                    return false;
                }
            }
            return true;
        };
    };
    // Nested one level deeper than queries: a rate side holds a maker of clients, and each client
    // is a callable that makes one query.
    const auto client = [](const std::string &path) {
        return [path] { return std::function<bool()>([path] { return Query(path); }); };
    };
    // Nothing has to be prepared: the socket path is part of each call here.
    const auto nothing = [] {};
    std::mt19937 random(20261224);
    const std::vector<RateSide> rate_sides{{"one", nothing, client(one_socket), {one.Pid()}},
                                           {"many", nothing, client(many_socket), {many.Pid()}}};
    // Warm: every accepting thread has answered, both daemons alike.
    RunRateRounds(rate_sides, settings.client_threads, 1, 0.1, random);
    std::this_thread::sleep_for(200ms);
    const long rss_one = one.ResidentKiB();
    const long rss_many = many.ResidentKiB();

    std::vector<double> reload_one;
    std::vector<double> reload_many;
    for (int i = 0; i < settings.reloads; ++i) {
        reload_one.push_back(Milliseconds(one.Reload()));
        reload_many.push_back(Milliseconds(many.Reload()));
    }

    Series latencies =
        RunLatencyRounds({{"one", nothing, queries(one_socket)}, {"many", nothing, queries(many_socket)}},
                         settings.rounds, settings.queries_per_round, random);
    Series rates = RunRateRounds(rate_sides, settings.client_threads, settings.rounds,
                                 std::chrono::duration<double>(settings.throughput_time).count(), random);

    // Only the 999 guests beyond the first are charged. With 4,000 KiB for one and 12,000 KiB for
    // 1,000, this is 8,000 / 999, about 8.01 KiB, under the goal of 16.
    const double per_guest = static_cast<double>(rss_many - rss_one) / static_cast<double>(kGuests - 1);
    // Both ratios are 1,000 guests over one, but they read in opposite directions: a latency above
    // 1 is slower, a throughput above 1 is faster. Hence one goal is an upper bound and the other
    // a lower one.
    const Spread latency = RatioOf(latencies["many"], latencies["one"]);
    const Spread throughput = RatioOf(rates["many"], rates["one"]);
    const auto verdict = [](bool met) { return met ? "met" : "missed"; };
    char text[4096];
    std::snprintf(text, sizeof text,
                  "| 1,000 guests | 1 guest | 1,000 guests | ratio (IQR) | goal | |\n"
                  "|---|---|---|---|---|---|\n"
                  "| resident memory | %ld KiB | %ld KiB | %.2f KiB per idle guest | < 16 KiB | %s |\n"
                  "| start-up (median of %d) | %.1f ms | %.1f ms | | | |\n"
                  "| reload (median of %d) | %.1f ms | %.1f ms | | | |\n"
                  "| latency of one guest's queries | %.1f µs | %.1f µs | %.3f (%.3f..%.3f) | ≤ 1.05 | %s |\n"
                  "| throughput, %d clients | %.0f/s | %.0f/s | %.3f (%.3f..%.3f) | ≥ 0.95 | %s |\n",
                  rss_one, rss_many, per_guest, verdict(per_guest < 16), settings.starts,
                  Summarize(start_one).median, Summarize(start_many).median, settings.reloads,
                  Summarize(reload_one).median, Summarize(reload_many).median,
                  Summarize(latencies["one"]).median / 1000, Summarize(latencies["many"]).median / 1000,
                  latency.median, latency.q1, latency.q3, verdict(latency.median <= 1.05),
                  settings.client_threads, Summarize(rates["one"]).median, Summarize(rates["many"]).median,
                  throughput.median, throughput.q1, throughput.q3, verdict(throughput.median >= 0.95));
    std::fputs(text, stdout);
    std::printf(
        "(%d rounds of %d queries and of %lld ms of throughput, sides shuffled per round; ratios are the "
        "median "
        "and quartiles of the per-round ratios, 1,000 guests over 1)\n",
        settings.rounds, settings.queries_per_round,
        static_cast<long long>(settings.throughput_time.count()));
    // The file gets the table alone, without the line on rounds printed above. A missed goal shows
    // only in the table; the exit status stays 0.
    if (!settings.markdown.empty()) {
        std::ofstream(settings.markdown) << text;
    }
    return 0;
}

}  // namespace
}  // namespace vexo::bench

// Exits with 0 after a complete run, 1 when a step failed and 2 for wrong usage, which includes
// --markdown with no file after it.
int main(int argc, char **argv)
{
    vexo::bench::Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--short") {
            settings.rounds = 5;
            settings.queries_per_round = 500;
            settings.throughput_time = std::chrono::milliseconds(100);
            settings.starts = 2;
            settings.reloads = 2;
        } else if (arg == "--markdown" && i + 1 < argc) {
            settings.markdown = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--short] [--markdown FILE]\n", argv[0]);
            return 2;
        }
    }
    // Catching here makes sure the stack unwinds, so the daemons are stopped and the temporary
    // directory is removed before the message is printed.
    try {
        return vexo::bench::Run(settings);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vexo_bench_guests: %s\n", error.what());
        return 1;
    }
}
