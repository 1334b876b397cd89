// Benchmarks of the guest bridge library and pexa-hostd. Runs inside a
// private mount namespace of its own (see namespace.cpp): the servers, the
// library's fixed socket path and the files it reads exist only there.
//
//   vexo_bench [--short] [--rounds N] [--rate-rounds N] [--rate-seconds S]
//              [--rss-queries N] [--out DIR] [--hostd-threads N]
//              [--minimal-threads N] [--hostd-wrapper CMD] [--twin]
//              [--old-hostd PATH]
//   vexo_bench --trace CASE --calls N [--threads T]
#include <curl/curl.h>
#include <fcntl.h>
#include <json.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "floor.h"
#include "frame.h"
#include "malloc_count.h"
#include "namespace.h"
#include "report.h"
#include "rounds.h"
#include "servers.h"
#include "syscalls.h"
#include "vexo/json_document.h"
#include "vexo/unique_fd.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

#ifndef VEXO_BENCH_HOSTD
#error "VEXO_BENCH_HOSTD names the pexa-hostd binary under test"
#endif

namespace vexo::bench {
namespace {

// Settings of one run; the defaults are those of a full run. calls, syscall_calls, cdf_rounds and
// idle_connections have no argument of their own: --calls sets trace_calls, and --short changes
// only syscall_calls and cdf_rounds among these four.
struct Options {
    bool short_mode = false;
    int rounds = 300;            // latency rounds
    int calls = 100;             // calls per side and latency round
    int rate_rounds = 60;        // throughput rounds per thread count
    double rate_seconds = 0.03;  // per side and throughput round
    int syscall_calls = 3000;    // load calls under strace per server and thread count
    int cdf_rounds = 100;        // rounds of single timed calls for the latency distribution
    int idle_connections = 1000;
    long rss_queries = 1000000;
    std::string out = ".";
    // Analysis runs: a command the daemon is started under (e.g. a tracer),
    // and a bounded loop of one case instead of the benchmarks.
    std::string hostd_wrapper;
    // When not empty, Run starts and checks the servers as usual, runs this one case through
    // TraceCase and returns before the benchmarks.
    std::string trace;
    long trace_calls = 10000;
    int trace_threads = 1;
    int hostd_threads = 0;    // 0: the daemon's default
    int minimal_threads = 0;  // 0: as many as the daemon's
    // The method checked against itself: a second minimal server, the same
    // as the first, measured beside it in every throughput round.
    bool twin = false;
    // A second daemon binary (an earlier build) measured beside this one.
    std::string old_hostd;
};

// Walks the arguments once from left to right, a repeated one overriding the earlier value. An
// unknown argument, a missing value or text without a number where one is needed throws, which
// main turns into a message and exit status 1.
Options Parse(int argc, char **argv)
{
    Options options;
    std::map<std::string, bool> set;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after arg as its value, whatever it looks like, and moves i past it
        // so that the loop does not read it as a name. It also notes arg in set, which lets the
        // short mode tell a requested value from a default.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error(arg + " needs a value");
            }
            set[arg] = true;
            return argv[++i];
        };
        if (arg == "--short") {
            options.short_mode = true;
        } else if (arg == "--rounds") {
            options.rounds = std::stoi(value());
        } else if (arg == "--rate-rounds") {
            options.rate_rounds = std::stoi(value());
        } else if (arg == "--rate-seconds") {
            options.rate_seconds = std::stod(value());
        } else if (arg == "--rss-queries") {
            options.rss_queries = std::stol(value());
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--hostd-threads") {
            options.hostd_threads = std::stoi(value());
        } else if (arg == "--minimal-threads") {
            options.minimal_threads = std::stoi(value());
        } else if (arg == "--hostd-wrapper") {
            options.hostd_wrapper = value();
        } else if (arg == "--old-hostd") {
            options.old_hostd = value();
        } else if (arg == "--twin") {
            options.twin = true;
        } else if (arg == "--trace") {
            options.trace = value();
        } else if (arg == "--calls") {
            options.trace_calls = std::stol(value());
        } else if (arg == "--threads") {
            options.trace_threads = std::stoi(value());
        } else {
            throw std::runtime_error("unknown argument " + arg);
        }
    }
    // Applied after the loop, so --short may stand anywhere on the command line. Given values win:
    // --short --rounds 100 keeps 100 latency rounds but takes 5 throughput rounds of 0.015 s and
    // 50000 memory queries. A name missing from set reads as false.
    if (options.short_mode) {
        // Every row, range and plot as in a full run, from far fewer rounds.
        options.rounds = set["--rounds"] ? options.rounds : 60;
        options.rate_rounds = set["--rate-rounds"] ? options.rate_rounds : 5;
        options.rate_seconds = set["--rate-seconds"] ? options.rate_seconds : 0.015;
        options.rss_queries = set["--rss-queries"] ? options.rss_queries : 50000;
        options.syscall_calls = 300;
        options.cdf_rounds = 20;
    }
    return options;
}

// Fetches one server's raw version reply with the bare floor client, as bytes to compare. It
// leaves the library's fixed socket path pointing at socket, so the next user of that path must
// point it again. An empty reply is a failure too.
std::string Exchange(const std::string &socket)
{
    PointHostSocketAt(socket);
    char reply[1024];
    const long got =
        FloorExchange(kHostSocketPath, kVersionRequest, kVersionRequestSize, reply, sizeof reply);
    if (got <= 0) {
        throw std::runtime_error("no version reply from " + socket);
    }
    return std::string(reply, static_cast<std::size_t>(got));
}

// Heap calls per call of `call`, on this thread only, after a warm-up.
template <class Call>
double HeapCallsPerCall(Call call, int calls)
{
    // Whatever a call allocates only in its first runs falls into these 16 calls; counted, it
    // would add a fraction to a figure that is later compared for equality.
    for (int i = 0; i < 16; ++i) {
        if (!call()) {
            throw std::runtime_error("a call failed while counting heap calls");
        }
    }
    HeapCountStart();
    // A failure is only remembered inside the counted stretch. Throwing there would leave the
    // counting switched on. call() stands before ok so that the loop makes all its calls even
    // after one failed.
    bool ok = true;
    for (int i = 0; i < calls; ++i) {
        ok = call() && ok;
    }
    const HeapCounts counts = HeapCountStop();
    if (!ok) {
        throw std::runtime_error("a call failed while counting heap calls");
    }
    // An imbalance is worth a note but does not stop the run; the figure rests on the allocations
    // alone, so 4000 of them over 2000 calls give 2.
    if (counts.allocations != counts.frees) {
        std::fprintf(stderr, "note: %ld allocations but %ld frees over %d calls\n", counts.allocations,
                     counts.frees, calls);
    }
    return static_cast<double>(counts.allocations) / calls;
}

// A whole figure prints without decimals, any other with two. One stray allocation in 2000 calls
// therefore stays visible: 2 per call prints as "2", 2.0005 as "2.00".
std::string Count(double per_call)
{
    char text[32];
    std::snprintf(text, sizeof text, per_call == static_cast<long>(per_call) ? "%.0f" : "%.2f", per_call);
    return text;
}

// Heap allocations per call, for library functions and for the baselines they are held against.
// Run expects version to equal parse_alone, uptime to equal list_alone plus uptime_floor, and
// channel to be 0.
struct HeapFigures {
    double channel = 0;         // SendDataToHost
    double floor_exchange = 0;  // the floor client
    double version = 0;         // VEXOPEXAGetHostVersion
    double parse_alone = 0;     // json_tokener_parse of the reply and its put
    double uptime = 0;          // VEXOPEXAGetUptime
    double uptime_floor = 0;    // the floor's fopen/fgets/fclose
    double list_alone = 0;      // the library's string list over one stat line
    double serial = 0;          // VEXOPEXAGetSerialNumber
};

// Measures each figure with single calls on the calling thread, since the counters see no other.
// The version calls go to the daemon; reply is its answer, parsed here without a connection to
// give the baseline.
HeapFigures CountHeapCalls(const std::string &hostd_socket, const std::string &reply)
{
    PointHostSocketAt(hostd_socket);
    HeapFigures figures;
    const int calls = 2000;
    figures.channel = HeapCallsPerCall(
        [] {
            // Both buffers are on the stack, so any heap call counted here comes from
            // SendDataToHost.
            char request[1024] = {};
            char answer[1024];
            std::memcpy(request, kVersionRequest, kVersionRequestSize);
            return SendDataToHost(request, answer, sizeof answer) == 0;
        },
        calls);
    figures.floor_exchange = HeapCallsPerCall([] { return FloorVersionCalls(1); }, calls);
    figures.version = HeapCallsPerCall([] { return LibraryVersionCalls(1); }, calls);
    figures.parse_alone = HeapCallsPerCall(
        [&reply] {
            const vexo::JsonDocument document(json_tokener_parse(reply.c_str()));
            return document != nullptr;
        },
        calls);
    figures.uptime = HeapCallsPerCall([] { return LibraryUptimeCalls(1); }, calls);
    figures.uptime_floor = HeapCallsPerCall([] { return FloorUptimeCalls(1); }, calls);
    std::string stat;
    std::getline(std::ifstream("/proc/1/stat"), stat);
    // The line is read and cut once, outside the counted calls. What remains starts with the blank
    // after the process name, so blanks inside the name cannot add list entries.
    const std::string after_name = stat.substr(stat.rfind(')') + 1);
    figures.list_alone = HeapCallsPerCall(
        [&after_name] {
            // Allocating and freeing the list are both part of the counted call, so the figure
            // covers its whole life.
            KESTLSzList *list = KESTLSzListAlloc(1024);
            const bool ok = KESTLStrTok(after_name.c_str(), " ", &list) > 0;
            KESTLSzListFree(list);
            return ok;
        },
        calls);
    figures.serial = HeapCallsPerCall([] { return LibrarySerialCalls(1); }, calls);
    return figures;
}

// `calls` library queries from `threads` threads, bounded to `limit` as
// well; returns the calls made, and counts the failed ones.
long QueryFromThreads(long calls, int threads, std::chrono::seconds limit, std::atomic<long> *failures)
{
    // The threads draw tickets from one counter: a fetch_add that returns less than calls is leave
    // to make one query. Fast threads thus take more of the work, and no share has to be fixed
    // beforehand.
    std::atomic<long> next{0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            while (next.fetch_add(1, std::memory_order_relaxed) < calls) {
                if (!LibraryVersionCalls(1)) {
                    failures->fetch_add(1, std::memory_order_relaxed);
                }
                // The clock is read only when the shared counter is seen at a multiple of 1024,
                // which keeps its cost out of most queries. Each thread stops by itself, so the
                // limit is overrun a little rather than met exactly.
                if ((next.load(std::memory_order_relaxed) & 1023) == 0 &&
                    std::chrono::steady_clock::now() > deadline) {
                    break;
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    // Each thread that runs out of work has drawn one ticket too many: with 8 threads and 1000000
    // calls the counter ends at 1000008, and the smaller number is the true one.
    return std::min(next.load(), calls);
}

// One daemon's memory run. The -1 in the two readings means not measured and makes Growth print
// "n/a", which also covers the object Run leaves untouched when there is no old daemon.
struct MemoryFigures {
    long queries = 0;
    long failures = 0;
    long start_kib = -1;
    long end_kib = -1;
    double seconds = 0;
};

// A fresh daemon's resident set before and after `queries` host version
// queries from 8 library threads. Bounded in time as well as in count.
MemoryFigures MeasureDaemonMemory(const std::string &binary, const std::string &dir, const std::string &name,
                                  long queries)
{
    // name goes into the socket's file name, so the runs of the new and the old daemon do not
    // collide in dir.
    const std::string socket = dir + "/" + name + "-memory.sock";
    ServerProcess daemon = StartHostd(binary, dir, socket, 0);
    PointHostSocketAt(socket);
    // Gives the daemon time to finish starting before its first reading; memory taken during
    // start-up would otherwise count as growth. The same pause after the queries lets it settle
    // before the second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MemoryFigures figures;
    figures.start_kib = daemon.ResidentKiB();
    std::atomic<long> failures{0};
    const auto start = std::chrono::steady_clock::now();
    figures.queries = QueryFromThreads(queries, 8, std::chrono::seconds(300), &failures);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.failures = failures.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    figures.end_kib = daemon.ResidentKiB();
    return figures;
}

// Silent connections to `socket`, kept open.
std::vector<vexo::UniqueFd> OpenIdle(const std::string &socket, int count)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    std::vector<vexo::UniqueFd> idle;
    for (int i = 0; i < count; ++i) {
        vexo::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // One failed connection ends the run, so the result holds exactly count connections and
        // the memory per connection is divided by the right number.
        if (!fd || connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot open idle connection " + std::to_string(i) + ": " +
                                     std::strerror(errno));
        }
        idle.push_back(std::move(fd));
    }
    return idle;
}

// How many of `idle` the server has not closed.
int StillOpen(const std::vector<vexo::UniqueFd> &idle)
{
    int open = 0;
    for (const vexo::UniqueFd &fd : idle) {
        // With a timeout of 0, poll returns 0 when nothing has happened. These clients sent
        // nothing, so an event means the server ended the connection or wrote to it; either way,
        // and on a poll error, it does not count as open.
        pollfd watch{fd.Get(), POLLIN | POLLRDHUP, 0};
        open += poll(&watch, 1, 0) == 0;
    }
    return open;
}

// The idle connections and the daemon's memory around them. The object owns the connections, so
// they last as long as it does and must outlive the rounds measured beside them. HoldIdle leaves
// still_open at 0; Run fills it in once those rounds are over.
struct IdleFigures {
    long before_kib = -1;
    long with_kib = -1;
    int still_open = 0;
    std::vector<vexo::UniqueFd> connections;
    // The growth is divided as a double to keep fractions of a KiB: from 6000 to 8500 KiB with
    // 1000 connections gives 2.5. With no connections the answer is 0, not a division by zero.
    double KiBPerConnection() const
    {
        return connections.empty()
                   ? 0
                   : static_cast<double>(with_kib - before_kib) / static_cast<double>(connections.size());
    }
};

// `count` silent connections to `daemon`, kept open, and its VmRSS before
// and with them; it has answered some queries first.
IdleFigures HoldIdle(const ServerProcess &daemon, int count)
{
    PointHostSocketAt(daemon.Socket());
    (void)LibraryVersionCalls(100);
    // The queries before this pause make the daemon take the memory it needs for any traffic, so
    // that it lies in the first reading and is not charged to the idle connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    IdleFigures figures;
    figures.before_kib = daemon.ResidentKiB();
    figures.connections = OpenIdle(daemon.Socket(), count);
    // A connect to a Unix socket succeeds once it is queued, before the server has accepted it.
    // The pause lets the daemon take them all up before the second reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    figures.with_kib = daemon.ResidentKiB();
    return figures;
}

// "+76 KiB after 1000000 queries (6116 KiB at start)", or "n/a".
std::string Growth(const MemoryFigures &memory)
{
    // A reading of 0 or less is no resident size, so a difference from it would mean nothing.
    if (memory.start_kib <= 0 || memory.end_kib <= 0) {
        return "n/a";
    }
    char text[128];
    std::snprintf(text, sizeof text, "%+ld KiB after %ld queries (%ld KiB at start)",
                  memory.end_kib - memory.start_kib, memory.queries, memory.start_kib);
    return text;
}

// The text is made in any case and given up for "n/a" when either reading is missing.
std::string IdleText(const IdleFigures &idle)
{
    char text[160];
    std::snprintf(text, sizeof text, "%.2f KiB (%ld → %ld KiB, %d of %zu still open)",
                  idle.KiBPerConnection(), idle.before_kib, idle.with_kib, idle.still_open,
                  idle.connections.size());
    return idle.before_kib > 0 && idle.with_kib > 0 ? std::string(text) : std::string("n/a");
}

// The daemon's memory per idle connection; against the old daemon's, when
// there is one, no more than a tenth above it.
void AddIdleRow(Table &table, const IdleFigures &idle, const IdleFigures *old)
{
    // This is judged before the memory: a daemon that had dropped connections would look thrifty,
    // because the growth is still divided by all that were opened.
    const bool all_open = idle.still_open == static_cast<int>(idle.connections.size());
    if (old == nullptr) {
        table.Plain("`pexa-hostd` VmRSS per open idle connection", IdleText(idle), "", "", "printed",
                    all_open ? "—" : "**missed** (connections closed)");
        return;
    }
    // With 2.00 KiB per connection for the old daemon, up to 2.20 KiB passes.
    const bool held = idle.KiBPerConnection() <= 1.10 * old->KiBPerConnection();
    table.Plain("`pexa-hostd` VmRSS per open idle connection", IdleText(idle), "the old `pexa-hostd`",
                IdleText(*old), "≤ 1.10x the old one's",
                !all_open ? "**missed** (connections closed)"
                : held    ? "met"
                          : "**missed**");
}

// Runs `calls` calls of one case from `threads` threads, for a tracer or
// profiler watching this process or a server.
int TraceCase(const std::string &name, long calls, int threads, const std::string &minimal,
              const std::string &hostd)
{
    // The name picks both the client and the server. The fixed socket path is pointed once here,
    // before the threads start, since they all share it; the uptime cases need no server.
    std::function<bool()> call;
    if (name == "library-minimal" || name == "library-hostd") {
        PointHostSocketAt(name == "library-minimal" ? minimal : hostd);
        call = [] { return LibraryVersionCalls(1); };
    } else if (name == "floor-minimal" || name == "floor-hostd") {
        PointHostSocketAt(name == "floor-minimal" ? minimal : hostd);
        call = [] { return FloorVersionCalls(1); };
    } else if (name == "contract-minimal" || name == "contract-hostd") {
        PointHostSocketAt(name == "contract-minimal" ? minimal : hostd);
        call = [] { return ContractVersionCalls(kFloorAll, 1); };
    } else if (name == "uptime-library") {
        call = [] { return LibraryUptimeCalls(1); };
    } else if (name == "uptime-floor") {
        call = [] { return FloorUptimeCalls(1); };
    } else {
        throw std::runtime_error("unknown case " + name);
    }
    std::atomic<long> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            for (long j = 0; j < calls / threads; ++j) {
                if (!call()) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The time per call is elapsed time over all calls, not what one caller waits: 10000 calls in
    // 0.5 s print as 50.00 µs and 20000 calls/s, whatever the number of threads.
    std::printf("%s: %ld calls from %d thread(s) in %.3f s (%.2f µs per call, %.0f calls/s), %ld failed\n",
                name.c_str(), calls, threads, seconds, seconds * 1e6 / calls, calls / seconds,
                failures.load());
    // A single failed call makes the exit status 1, so a script around the tracer can tell that
    // its recording includes failures.
    return failures.load() == 0 ? 0 : 1;
}

// Every series of the run, per round, for a closer look.
void WriteJson(const std::string &path, const std::map<std::string, Series> &groups)
{
    // The result maps each group to its sides and each side to its values by round. Adding an
    // object to another hands over its ownership, so only the outermost one has an owner here and
    // releases the whole tree.
    const vexo::JsonDocument document(json_object_new_object());
    for (const auto &[group, series] : groups) {
        json_object *sides = json_object_new_object();
        for (const auto &[key, values] : series) {
            json_object *array = json_object_new_array();
            for (const double value : values) {
                json_object_array_add(array, json_object_new_double(value));
            }
            json_object_object_add(sides, key.c_str(), array);
        }
        json_object_object_add(document.get(), group.c_str(), sides);
    }
    if (json_object_to_file_ext(path.c_str(), document.get(), JSON_C_TO_STRING_PLAIN) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Takes nanoseconds: 12340 and 5600 give "12.34 / 5.60 µs".
std::string PerRequest(double ns_a, double ns_b)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f / %.2f µs", ns_a / 1000, ns_b / 1000);
    return text;
}

std::string SyscallFigure(const SyscallCount &count)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", count.per_call);
    return count.ok ? std::string(text) : std::string("n/a");
}

std::string SyscallPair(const SyscallCount &a, const SyscallCount &b)
{
    return SyscallFigure(a) + " / " + SyscallFigure(b);
}

std::string Plural(int count, const std::string &noun)
{
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The rounds of `key`, none when it was not measured.
const std::vector<double> &Rounds(const Series &series, const std::string &key)
{
    // A missing key must still yield something to refer to, hence the one empty vector that
    // outlives the call. find is used because series is const and must not gain an entry.
    static const std::vector<double> kNone;
    const auto found = series.find(key);
    return found != series.end() ? found->second : kNone;
}

using RateSeries = std::map<int, Series>;
using SyscallCounts = std::map<int, std::map<std::string, SyscallCount>>;

// The daemon under test against the old one at every client count, from
// the same rounds: throughput, server CPU per request, the median and 99th
// percentile of the calls' own times, and system calls per request.
void AddOldDaemonRows(Table &table, const RateSeries &rates, const SyscallCounts &syscalls)
{
    for (const auto &[threads, r] : rates) {
        const std::string clients = Plural(threads, "library thread");
        // A suffix selects one measure of both daemons: "/cpu" compares "hostd/cpu" with
        // "old/cpu", and an empty one compares the throughputs stored under the bare keys. Every
        // ratio row has goal kNone, as this comparison is only printed.
        auto row = [&](const std::string &what, const std::string &suffix, Unit unit) {
            table.Ratio("new `pexa-hostd` " + what + ", " + clients, Summarize(Rounds(r, "hostd" + suffix)),
                        "old `pexa-hostd`", Summarize(Rounds(r, "old" + suffix)),
                        RatioOf(Rounds(r, "hostd" + suffix), Rounds(r, "old" + suffix)), unit,
                        Table::Goal::kNone, 0);
        };
        row("throughput", "", Unit::kPerSecond);
        row("server CPU per request", "/cpu", Unit::kNanoseconds);
        row("latency, median call", "/p50", Unit::kNanoseconds);
        row("latency, 99th percentile call", "/p99", Unit::kNanoseconds);
        // at throws on a missing entry. Run stores these three sides for every client count when
        // there is an old daemon, even where the count failed, and such a failure prints as "n/a".
        const auto &calls = syscalls.at(threads);
        table.Plain("new `pexa-hostd` system calls per request, " + clients, SyscallFigure(calls.at("hostd")),
                    "old `pexa-hostd` / minimal server",
                    SyscallFigure(calls.at("old")) + " / " + SyscallFigure(calls.at("minimal-n")), "printed",
                    "—");
    }
}

// Every setting of the minimal server at every client count: median
// throughput and server CPU per request, the fastest (the floor) in bold.
std::string MinimalSettingsMarkdown(const RateSeries &rates, const std::map<int, std::string> &fastest,
                                    int threads)
{
    // The order of the keys is the order of the columns in the heading below; change both
    // together.
    const std::vector<std::string> keys = {"minimal-1", "minimal-clients", "minimal-n", "minimal-epoll"};
    std::string text = "| Clients | 1 thread | as many threads as clients | " + Plural(threads, "thread") +
                       " | epoll, " + Plural(threads, "thread") + " |\n|---:|---:|---:|---:|---:|\n";
    for (const auto &[clients, r] : rates) {
        text += "| " + std::to_string(clients) + " |";
        for (const std::string &key : keys) {
            const Spread rate = Summarize(Rounds(r, key));
            const Spread cpu = Summarize(Rounds(r, key + "/cpu"));
            // The dash stays where a setting was not measured. That happens for "as many threads
            // as clients" at one client and at the daemon-sized thread count, where another column
            // already holds the same server.
            char cell[96] = "—";
            if (rate.ok) {
                const char *bold = fastest.at(clients) == key ? "**" : "";
                std::snprintf(cell, sizeof cell, "%s%.1f k/s%s, %.2f µs", bold, rate.median / 1000, bold,
                              cpu.median / 1000);
            }
            text += std::string(" ") + cell + " |";
        }
        text += "\n";
    }
    return text;
}

// The client counts of the throughput rows.
const std::vector<int> kClientCounts = {1, 2, 4, 8, 16, 32, 64};

// All long-lived servers of a run. The old daemon and the twin are started only on request, and
// the default object left otherwise is recognised by a Pid() that is not above 0. Run keeps this
// object to its end, since the sides it measures connect to these sockets.
struct Servers {
    ServerProcess hostd;
    ServerProcess old_hostd;     // the earlier build, with --old-hostd
    ServerProcess minimal_one;   // one accepting thread
    ServerProcess minimal_many;  // as many accepting threads as the daemon
    // As many threads as clients, for each client count that is neither.
    std::map<int, ServerProcess> minimal_per_clients;
    ServerProcess minimal_epoll;  // an epoll set per thread, as many as the daemon's
    ServerProcess minimal_twin;   // the same as minimal_many, with --twin
    ServerProcess nginx;
    int threads = 0;  // the daemon's accepting threads
};

// The settings of the minimal server a throughput row can be measured
// against at `clients` clients, as rate sides: one thread, as many as the
// clients, as many as the daemon's, and the epoll variant.
std::vector<RateSide> MinimalSides(const Servers &s, int clients,
                                   const std::function<std::function<bool()>()> &client)
{
    // Makes a rate side from a server. The path is copied into the closure, which may run long
    // after this function has returned, and the server's pid tells the measurement whose CPU time
    // to read.
    auto side = [&](const std::string &key, const ServerProcess &server) {
        const std::string socket = server.Socket();
        return RateSide{key, [socket] { PointHostSocketAt(socket); }, client, {server.Pid()}};
    };
    std::vector<RateSide> sides = {side("minimal-1", s.minimal_one), side("minimal-n", s.minimal_many),
                                   side("minimal-epoll", s.minimal_epoll)};
    // Nothing is found when clients is 1 or equals the daemon-sized thread count; minimal-1 or
    // minimal-n is then already the server with as many threads as clients.
    const auto per_clients = s.minimal_per_clients.find(clients);
    if (per_clients != s.minimal_per_clients.end()) {
        sides.push_back(side("minimal-clients", per_clients->second));
    }
    return sides;
}

// What a minimal side's key stands for, at `clients` clients.
std::string MinimalSetting(const std::string &key, int clients, int threads)
{
    // Throughput series use the bare keys, the latency group puts "library/" before them, so both
    // spellings are handled. What reaches the last line is the many-threaded server under either
    // key.
    if (key == "minimal-1") {
        return "minimal server, 1 thread";
    }
    if (key == "minimal-clients") {
        return "minimal server, " + Plural(clients, "thread");
    }
    if (key == "minimal-epoll" || key == "library/minimal-epoll") {
        return "minimal epoll server, " + Plural(threads, "thread");
    }
    if (key == "library/minimal-1") {
        return "minimal server, 1 thread";
    }
    return "minimal server, " + Plural(threads, "thread");
}

// Runs everything in a fixed order: private namespace, servers, a check that they all give the
// same reply, then one stage of measuring after another, the table and the data files. Stages
// follow each other because they share this machine's CPUs and the one socket path of the library.
// Returns 0 when every row was measured and 3 when one was not; a trace run returns TraceCase's
// result instead.
int Run(int argc, char **argv)
{
    Options options = Parse(argc, argv);
    // The sandbox lays an overlay over /tmp, which would keep the results of
    // a build directory there inside it: they are written through a
    // descriptor of the directory opened before, which also reaches the
    // children that write beside them.
    const vexo::UniqueFd out_dir(::open(options.out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out_dir) {
        throw std::runtime_error("cannot open the output directory " + options.out + ": " +
                                 std::strerror(errno));
    }
    const std::string dir = EnterPrivateNamespace();
    // With pid 4242 and descriptor 5 this becomes /proc/4242/fd/5. The pid is spelled out because
    // /proc/self would mean the child in a child process, where this close-on-exec descriptor is
    // gone. out_dir has to stay open until the last file is written.
    options.out = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(out_dir.Get());
    const pid_t keeper = StartProcessKeeper();
    // Kills and reaps the keeper on every way out of Run, an exception included. It is declared
    // before the servers and so destroyed after them. The test for a positive pid matters: kill
    // with 0 would hit the whole process group, and with -1 every process it may signal.
    struct KeeperStop {
        pid_t pid;
        ~KeeperStop()
        {
            if (pid > 0) {
                (void)kill(pid, SIGKILL);
                (void)waitpid(pid, nullptr, 0);
            }
        }
    } keeper_stop{keeper};
    // Room for the idle connections and every client thread's socket.
    rlimit files{};
    // Raises the soft limit to the hard one. The servers are started later and inherit it, which
    // they need as well, because each idle connection takes a descriptor at both ends. A failure
    // is ignored here and would show up when connections cannot be opened.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // hardware_concurrency may return 0 when the number is unknown, and the servers need at least
    // one thread.
    const int cpus = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    // The fixed seed gives the measuring functions the same random sequence in every run.
    std::mt19937 random(20261224);
    const auto began = std::chrono::steady_clock::now();
    // Prints the time since the start with each stage, and flushes so that progress also shows
    // when the output goes to a file or a pipe.
    auto stage = [&](const char *what) {
        std::printf("[%5.1f s] %s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), what);
        std::fflush(stdout);
    };

    // pexa-hostd first: its reply is what every other server must give.
    Servers s;
    // Without an option the thread count is taken to be the number of CPUs, and the minimal
    // servers follow the daemon: on 8 CPUs both get 8, with --hostd-threads 4 both get 4. Only
    // --minimal-threads separates them.
    s.threads = options.hostd_threads > 0 ? options.hostd_threads : cpus;
    const int minimal_threads = options.minimal_threads > 0 ? options.minimal_threads : s.threads;
    s.hostd =
        StartHostd(VEXO_BENCH_HOSTD, dir, dir + "/hostd.sock", options.hostd_threads, options.hostd_wrapper);
    const std::string reply = Exchange(s.hostd.Socket());
    // Fills g_expected_version from the daemon's own reply. This has to come before the first
    // version client runs, and the exchange above needs only the raw bytes.
    if (!ParseVersionReply(reply.c_str(), &g_expected_version)) {
        throw std::runtime_error("pexa-hostd's version reply does not parse: " + reply);
    }
    // Each minimal server gets the complete frame once, at its start, so its measured work
    // contains no composing of an answer.
    s.minimal_one = StartMinimal(dir + "/minimal-1.sock", 1, vexo::test::Frame(reply));
    s.minimal_many = StartMinimal(dir + "/minimal-n.sock", minimal_threads, vexo::test::Frame(reply));
    s.minimal_epoll =
        StartMinimalEpoll(dir + "/minimal-epoll.sock", minimal_threads, vexo::test::Frame(reply));
    // Counts already covered by minimal_one and minimal_many get no server of their own: with 8
    // threads, only 2, 4, 16, 32 and 64 do.
    for (const int clients : kClientCounts) {
        if (clients != 1 && clients != minimal_threads) {
            s.minimal_per_clients[clients] = StartMinimal(
                dir + "/minimal-" + std::to_string(clients) + "c.sock", clients, vexo::test::Frame(reply));
        }
    }
    if (options.twin) {
        s.minimal_twin = StartMinimal(dir + "/minimal-twin.sock", minimal_threads, vexo::test::Frame(reply));
    }
    if (!options.old_hostd.empty()) {
        s.old_hostd = StartHostd(options.old_hostd, dir, dir + "/old-hostd.sock", options.hostd_threads);
    }
    s.nginx = StartNginx(dir, dir + "/nginx.sock", reply, cpus);
    // Pointers into s, which must therefore not be moved while the list is in use; the elements of
    // its map keep their addresses. The twin and the old daemon are listed even if they were not
    // started, and the Pid() test below skips them.
    std::vector<const ServerProcess *> same_bytes = {&s.minimal_one, &s.minimal_many, &s.minimal_epoll,
                                                     &s.minimal_twin, &s.old_hostd};
    for (const auto &[clients, server] : s.minimal_per_clients) {
        same_bytes.push_back(&server);
    }
    for (const ServerProcess *server : same_bytes) {
        // Equal bytes keep the comparison fair: no server gains from a shorter reply, and the
        // clients have the same parsing to do everywhere.
        if (server->Pid() > 0 && Exchange(server->Socket()) != reply) {
            throw std::runtime_error("the " + server->Name() + " does not give pexa-hostd's reply bytes");
        }
    }
    std::string body;
    // nginx sends the reply as an HTTP body, so the text without the frame is compared.
    if (!CurlFetchOnce(s.nginx.Socket(), &body) || body != reply) {
        throw std::runtime_error("nginx does not serve pexa-hostd's reply text: " + body);
    }
    std::printf("version reply (%zu bytes), identical from every server: %s\n", reply.size(), reply.c_str());
    std::printf(
        "servers: pexa-hostd pid %d with %d threads%s, minimal servers with 1, %d and as many threads as "
        "clients, a minimal epoll server with %d, nginx with %d workers\n",
        s.hostd.Pid(), s.threads, options.old_hostd.empty() ? "" : " (the old daemon as many)",
        minimal_threads, minimal_threads, cpus);
    // Comes after the checks, so a trace never runs against a server with a different reply. The
    // minimal cases use the server with many threads.
    if (!options.trace.empty()) {
        return TraceCase(options.trace, options.trace_calls, options.trace_threads, s.minimal_many.Socket(),
                         s.hostd.Socket());
    }

    // Makes the step that a side runs before its calls. The library knows one fixed path only, and
    // sides for different servers take turns within a round, so each must point that path at its
    // own server again. Sides that do not use the path get nullptr.
    auto aim = [](const std::string &socket) { return [socket] { PointHostSocketAt(socket); }; };
    const std::string &min1 = s.minimal_one.Socket();
    const std::string &min_n = s.minimal_many.Socket();
    const std::string &hostd = s.hostd.Socket();
    const std::string &nginx = s.nginx.Socket();
    // The references taken into this map below stay valid while more groups are added, as a
    // std::map does not move its elements. The table reads them at the very end.
    std::map<std::string, Series> groups;

    stage("heap calls");
    const HeapFigures heap = CountHeapCalls(hostd, reply);

    // The library against the floors, every side on the one-thread minimal
    // server. The contract floor's variants each leave out one step of the
    // full one, which measures that step in place.
    stage("the library against the floors");
    // The flags add up to 3 for the contract floor and 7 with the timeouts; leaving out the
    // look-ups gives 6, the parse 5. All sides run in the same rounds against the same server, so
    // subtracting two of them isolates a step.
    const std::vector<LatencySide> exchange_sides = {
        {"library", aim(min1), LibraryVersionCalls},
        {"floor", aim(min1), FloorVersionCalls},
        {"contract", aim(min1), [](int n) { return ContractVersionCalls(kFloorContract, n); }},
        {"contract+timeouts", aim(min1), [](int n) { return ContractVersionCalls(kFloorAll, n); }},
        {"contract+timeouts-lookups", aim(min1),
         [](int n) { return ContractVersionCalls(kFloorAll & ~kFloorLookups, n); }},
        {"contract+timeouts-parse", aim(min1),
         [](int n) { return ContractVersionCalls(kFloorAll & ~kFloorParse, n); }},
    };
    const Series &ex = groups["exchange"] =
        RunLatencyRounds(exchange_sides, options.rounds, options.calls, random);

    stage("single steps alone");
    // One call here does as much of its step as one exchange does, three look-ups or two
    // setsockopt calls, so these figures can stand beside the in-place ones. None of them
    // connects, hence no preparation.
    const std::vector<LatencySide> step_sides = {
        {"lookups", nullptr, DebugFlagLookupCalls},
        {"timeouts", nullptr, TimeoutOptionCalls},
        {"parse", nullptr, [&reply](int n) { return ParseReplyCalls(reply, n); }},
    };
    const Series &alone = groups["alone"] =
        RunLatencyRounds(step_sides, options.rounds, options.calls, random);

    // A single client's latency against a server varies most from round to
    // round (each call waits for a server thread to wake): these groups get
    // four times the rounds, the goal pair a group of its own.
    stage("the servers, one client");
    // The short mode only has to show the method works: twice its rounds.
    const int pair_rounds = (options.short_mode ? 2 : 4) * options.rounds;
    // The daemon against every setting of the minimal server (the goal row
    // takes the fastest) and against the old daemon.
    std::vector<LatencySide> server_sides = {
        {"library/hostd", aim(hostd), LibraryVersionCalls},
        {"library/minimal-1", aim(min1), LibraryVersionCalls},
        {"library/minimal-n", aim(min_n), LibraryVersionCalls},
        {"library/minimal-epoll", aim(s.minimal_epoll.Socket()), LibraryVersionCalls},
    };
    if (s.old_hostd.Pid() > 0) {
        server_sides.push_back({"library/old", aim(s.old_hostd.Socket()), LibraryVersionCalls});
    }
    // The default settings make this 1200 rounds in a full run and 120 in a short one.
    const Series &sv = groups["servers"] = RunLatencyRounds(server_sides, pair_rounds, options.calls, random);
    // The library against the daemon is measured again, although the group before has it, because
    // a ratio to nginx needs both sides from the same rounds.
    const std::vector<LatencySide> other_sides = {
        {"library/hostd", aim(hostd), LibraryVersionCalls},
        {"floor/hostd", aim(hostd), FloorVersionCalls},
        {"floor/minimal-1", aim(min1), FloorVersionCalls},
        {"curl-new/nginx", nullptr,
         [&nginx](int n) {
             // The easy handle is made once per batch, so its cost is spread over n calls, while
             // every call still opens a connection of its own.
             const std::function<bool()> call = MakeCurlClient(nginx, false);
             for (int i = 0; i < n; ++i) {
                 if (!call()) {
                     return false;
                 }
             }
             return true;
         }},
        {"curl-reused/nginx", nullptr,
         [&nginx](int n) {
             // The connection is opened by a first request outside the count.
             const std::function<bool()> call = MakeCurlClient(nginx, true);
             // The loop includes n, so a batch of 100 makes 101 requests on the kept connection.
             for (int i = 0; i <= n; ++i) {
                 if (!call()) {
                     return false;
                 }
             }
             return true;
         }},
    };
    const Series &ov = groups["other-servers"] =
        RunLatencyRounds(other_sides, pair_rounds, options.calls, random);

    stage("guest facts");
    const std::vector<LatencySide> guest_sides = {
        {"uptime/library", nullptr, LibraryUptimeCalls},
        {"uptime/floor", nullptr, FloorUptimeCalls},
        {"uptime/libproc2-per-call", nullptr, [](int n) { return Proc2UptimeCalls(false, n); }},
        {"uptime/libproc2-kept", nullptr, [](int n) { return Proc2UptimeCalls(true, n); }},
        {"serial/library", nullptr, LibrarySerialCalls},
        {"serial/floor", nullptr, FloorSerialCalls},
    };
    const Series &gf = groups["guest"] = RunLatencyRounds(guest_sides, options.rounds, options.calls, random);
    const std::vector<LatencySide> tiny_sides = {
        {"privileged/library", nullptr, LibraryPrivilegedCalls},
        {"privileged/empty", nullptr, EmptyCalls},
    };
    // These functions take far less time than reading the clock, so a batch holds 100000 calls
    // instead of the usual hundred.
    const Series &tiny = groups["tiny"] = RunLatencyRounds(tiny_sides, options.rounds, 100000, random);

    stage("latency distribution");
    // Made once, outside the sampled calls; a handle created inside would add its set-up to every
    // sample. The lambda below therefore ignores the call count it is given.
    const std::function<bool()> curl_new = MakeCurlClient(nginx, false);
    const std::vector<LatencySide> cdf_sides = {
        {"library/hostd", aim(hostd), LibraryVersionCalls},
        {"floor/minimal-1", aim(min1), FloorVersionCalls},
        {"curl-new/nginx", nullptr, [&curl_new](int) { return curl_new(); }},
    };
    // Kept apart from groups, so these samples go into latency-cdf.dat but not into results.json.
    const Series cdf = SampleLatencies(cdf_sides, options.cdf_rounds, 100, random);

    // Throughput: the daemon against every setting of the minimal server
    // in the same rounds (each row takes the fastest at its count), the old
    // daemon with as many threads, nginx with a worker per CPU.
    const std::vector<int> &thread_counts = kClientCounts;
    // The worker processes do the serving, so nginx's CPU time must be summed over its children as
    // well as the parent.
    const std::vector<pid_t> nginx_pids = WithChildren(s.nginx.Pid());
    // A client factory, called to get a client for a thread. The library's client needs no state
    // of its own; the curl one below builds a handle each time.
    auto library_client = [] { return std::function<bool()>([] { return LibraryVersionCalls(1); }); };
    // Rebuilt for every client count because the server with as many threads as clients changes
    // with it. The throughput and the system call stages both use it, so their rows describe the
    // same servers under the same keys.
    auto rate_sides_at = [&](int clients) {
        std::vector<RateSide> sides = {
            {"hostd", aim(hostd), library_client, {s.hostd.Pid()}},
            {"nginx", nullptr, [&nginx] { return MakeCurlClient(nginx, false); }, nginx_pids},
        };
        for (RateSide &minimal : MinimalSides(s, clients, library_client)) {
            sides.push_back(std::move(minimal));
        }
        if (s.old_hostd.Pid() > 0) {
            sides.push_back({"old", aim(s.old_hostd.Socket()), library_client, {s.old_hostd.Pid()}});
        }
        if (options.twin) {
            sides.push_back({"twin", aim(s.minimal_twin.Socket()), library_client, {s.minimal_twin.Pid()}});
        }
        return sides;
    };
    std::map<int, Series> rates;
    std::map<int, std::map<std::string, SyscallCount>> syscalls;
    for (const int threads : thread_counts) {
        stage(("throughput, " + Plural(threads, "client thread")).c_str());
        // Few clients make few calls in a window: they get more rounds.
        const int rounds = options.rate_rounds * std::max(3, 8 / threads) / 2;
        // With 60 rate rounds, one client gets 60 * 8 / 2 = 240 rounds, two get 120, and four or
        // more get 90, where the lower bound of 3 applies. The result is stored twice: by number
        // for the table, by name for results.json.
        rates[threads] = groups["throughput@" + std::to_string(threads)] =
            RunRateRounds(rate_sides_at(threads), threads, rounds, options.rate_seconds, random);
    }
    stage("system calls per request");
    // A pass separate from the throughput rounds, because watching a server's system calls slows
    // it and would spoil the times.
    for (const int threads : thread_counts) {
        for (const RateSide &side : rate_sides_at(threads)) {
            // The blocking minimal server makes the same calls at every
            // thread count: one of its settings is counted.
            if (side.key == "twin" || side.key == "minimal-1" || side.key == "minimal-clients") {
                continue;
            }
            // The nginx side has no preparation, and calling an empty std::function would throw.
            if (side.prepare) {
                side.prepare();
            }
            // Rounded down, at least 1: 3000 calls over 64 threads are 46 each, 2944 in all. The
            // lambda returns the product rather than the option, so the figure per request is
            // divided by the requests really made.
            const long per_thread = std::max(1, options.syscall_calls / threads);
            syscalls[threads][side.key] = CountSyscalls(
                side.server,
                [&] {
                    std::atomic<bool> ok{true};
                    std::vector<std::thread> workers;
                    for (int i = 0; i < threads; ++i) {
                        workers.emplace_back([&] {
                            // Each thread makes its own client, since a curl handle must not be
                            // used by two threads at once.
                            const std::function<bool()> call = side.make_client();
                            for (long j = 0; j < per_thread; ++j) {
                                ok = call() && ok;
                            }
                        });
                    }
                    for (std::thread &worker : workers) {
                        worker.join();
                    }
                    // One failed call turns the reported number of requests into 0, so a partly
                    // failed load does not pass as a full one.
                    return ok ? per_thread * threads : 0L;
                },
                options.out + "/syscalls-" + side.key + "-" + std::to_string(threads) + ".txt");
            // A failed count does not end the run: it is noted here, and SyscallFigure prints
            // "n/a" in its place.
            if (!syscalls[threads][side.key].ok) {
                std::fprintf(stderr, "note: %s, %d threads: %s\n", side.key.c_str(), threads,
                             syscalls[threads][side.key].error.c_str());
            }
        }
    }

    // Work that grows: idle connections beside a guest, on two daemons alike
    // but for the idle connections one of them holds.
    stage("idle connections");
    // Room for 4096 connections in all and per user, and a timeout of 3600000 ms, one hour. The
    // 1000 idle connections then stay within the limits and are not timed out during the rounds.
    const std::string roomy =
        "{\"max_connections\": 4096, \"max_connections_per_uid\": 4096, \"timeout_ms\": 3600000}\n";
    ServerProcess busy = StartHostd(VEXO_BENCH_HOSTD, dir, dir + "/hostd-idle.sock", 0, {}, roomy);
    ServerProcess quiet = StartHostd(VEXO_BENCH_HOSTD, dir, dir + "/hostd-quiet.sock", 0, {}, roomy);
    // The connections live in idle, so it has to stay in scope during the rounds below; letting it
    // go would make both daemons alike and the comparison empty.
    IdleFigures idle = HoldIdle(busy, options.idle_connections);
    const std::vector<LatencySide> idle_sides = {
        {"idle", aim(busy.Socket()), LibraryVersionCalls},
        {"none", aim(quiet.Socket()), LibraryVersionCalls},
    };
    const Series &id = groups["idle"] = RunLatencyRounds(idle_sides, pair_rounds, options.calls, random);
    // Counted after the rounds, to show that the connections were there during the whole
    // measurement and not just at its start.
    idle.still_open = StillOpen(idle.connections);
    IdleFigures old_idle;
    if (!options.old_hostd.empty()) {
        // This daemon exists only inside the block, so its open connections are counted here,
        // before it goes out of scope.
        ServerProcess old_busy = StartHostd(options.old_hostd, dir, dir + "/old-idle.sock", 0, {}, roomy);
        old_idle = HoldIdle(old_busy, options.idle_connections);
        old_idle.still_open = StillOpen(old_idle.connections);
    }

    stage("daemon memory after many queries");
    const MemoryFigures memory = MeasureDaemonMemory(VEXO_BENCH_HOSTD, dir, "hostd", options.rss_queries);
    std::printf("pexa-hostd memory run: %ld queries (%ld failed) in %.1f s; VmRSS %ld KiB -> %ld KiB\n",
                memory.queries, memory.failures, memory.seconds, memory.start_kib, memory.end_kib);
    MemoryFigures old_memory;
    if (!options.old_hostd.empty()) {
        old_memory = MeasureDaemonMemory(options.old_hostd, dir, "old", options.rss_queries);
        std::printf(
            "old pexa-hostd memory run: %ld queries (%ld failed) in %.1f s; VmRSS %ld KiB -> %ld KiB\n",
            old_memory.queries, old_memory.failures, old_memory.seconds, old_memory.start_kib,
            old_memory.end_kib);
    }
    stage("done measuring");

    // ---- the table --------------------------------------------------------
    using Goal = Table::Goal;
    Table table;
    auto at = [](const Series &series, const std::string &key) -> const std::vector<double> & {
        static const std::vector<double> kNone;
        const auto found = series.find(key);
        return found != series.end() ? found->second : kNone;
    };
    // Adds a row for two sides of one group. The ratio is formed from the rounds of both, not from
    // the two summaries, so a and b have to come from the same series. With Goal::kNone the limit
    // is passed as 0 and has no meaning.
    auto latency = [&](const std::string &measured, const Series &series, const std::string &a,
                       const std::string &against, const std::string &b, Goal goal, double limit) {
        table.Ratio(measured, Summarize(at(series, a)), against, Summarize(at(series, b)),
                    RatioOf(at(series, a), at(series, b)), Unit::kNanoseconds, goal, limit);
    };
    const std::string lib_version = "`VEXOPEXAGetHostVersion`";
    latency(lib_version + " → minimal server, latency", ex, "library",
            "contract floor + 2 timeout `setsockopt`s", "contract+timeouts", Goal::kAtMost, 1.03);
    latency(lib_version + " → minimal server, latency", ex, "library", "contract floor", "contract",
            Goal::kAtMost, 1.10);
    latency(lib_version + " → minimal server, latency", ex, "library", "bare floor client", "floor",
            Goal::kNone, 0);
    latency("contract floor → minimal server, latency", ex, "contract", "bare floor client", "floor",
            Goal::kNone, 0);
    // Each cost is a difference between two sides of the same rounds. If the full contract floor
    // took 21.0 µs and the one without look-ups 19.5, the look-ups cost 1.5 in place. The timeouts
    // are the full floor less the one without them, the rest is the library less the full floor.
    const Spread lookups = DifferenceOf(at(ex, "contract+timeouts"), at(ex, "contract+timeouts-lookups"));
    const Spread parse = DifferenceOf(at(ex, "contract+timeouts"), at(ex, "contract+timeouts-parse"));
    const Spread timeouts = DifferenceOf(at(ex, "contract+timeouts"), at(ex, "contract"));
    const Spread rest = DifferenceOf(at(ex, "library"), at(ex, "contract+timeouts"));
    table.Cost("3 debug-flag look-ups, in place", lookups, "the same alone, in a loop",
               Summarize(at(alone, "lookups")));
    table.Cost("reply parse and checks, in place", parse, "json-c parse + 4 look-ups alone, in a loop",
               Summarize(at(alone, "parse")));
    table.Cost("2 timeout `setsockopt`s, in place", timeouts, "the same alone, in a loop",
               Summarize(at(alone, "timeouts")));
    // There is no loop that runs this remainder alone, so the other side of the row stays empty.
    table.Cost("the library beyond the contract floor + timeouts", rest, "", Spread{});

    // One client: against the fastest setting of the minimal server, each
    // setting's own row printed beside it.
    const std::string lone_best =
        BestSide(sv, {"library/minimal-1", "library/minimal-n", "library/minimal-epoll"}, "", true);
    // Only this row carries the goal, and against the fastest setting, which is the hardest one to
    // meet. The loop below prints the other settings without a goal and skips the one already
    // shown.
    latency(lib_version + " → `pexa-hostd`, latency, 1 client", sv, "library/hostd",
            "→ the fastest: " + MinimalSetting(lone_best, 1, minimal_threads), lone_best, Goal::kAtMost,
            1.05);
    for (const char *key : {"library/minimal-1", "library/minimal-n", "library/minimal-epoll"}) {
        if (key != lone_best) {
            latency(lib_version + " → `pexa-hostd`, latency, 1 client", sv, "library/hostd",
                    "→ " + MinimalSetting(key, 1, minimal_threads), key, Goal::kNone, 0);
        }
    }
    if (s.old_hostd.Pid() > 0) {
        latency(lib_version + " → `pexa-hostd`, latency, 1 client", sv, "library/hostd",
                "→ the old `pexa-hostd`", "library/old", Goal::kNone, 0);
    }
    latency("floor client → `pexa-hostd`, latency", ov, "floor/hostd",
            "floor client → minimal server, 1 thread", "floor/minimal-1", Goal::kNone, 0);
    latency(lib_version + " → `pexa-hostd`, latency", ov, "library/hostd", "libcurl → nginx, new connection",
            "curl-new/nginx", Goal::kAtMost, 0.60);
    latency(lib_version + " → `pexa-hostd`, latency", ov, "library/hostd",
            "libcurl → nginx, reused connection", "curl-reused/nginx", Goal::kNone, 0);

    // Each count's fastest minimal server, by median throughput over the
    // same rounds; its CPU per request is the CPU row's floor too.
    std::map<int, std::string> fastest;
    for (const int threads : thread_counts) {
        fastest[threads] = BestSide(
            rates[threads], {"minimal-1", "minimal-n", "minimal-clients", "minimal-epoll"}, "", false);
    }
    for (const int threads : thread_counts) {
        const Series &r = rates[threads];
        const auto &calls = syscalls[threads];
        const std::string &floor = fastest[threads];
        // The one-thread and the per-client servers were left out of the system call count. When
        // one of them is the fastest, the figure of minimal-n stands in, as it is the same
        // blocking server and makes the same calls per request.
        const SyscallCount &floor_calls = calls.at(calls.count(floor) != 0 ? floor : "minimal-n");
        const std::string label = "`pexa-hostd` throughput, " + Plural(threads, "library thread");
        const Spread hostd_cpu = Summarize(at(r, "hostd/cpu"));
        const Spread minimal_cpu = Summarize(at(r, floor + "/cpu"));
        const Spread nginx_cpu = Summarize(at(r, "nginx/cpu"));
        const std::string setting = MinimalSetting(floor, threads, minimal_threads);
        // Throughput is better when higher, so the goal is a lower bound here, and an upper one
        // for the CPU row that follows. Both rows use the same floor, so a server cannot be fast
        // in one and thrifty in the other by a change of opponent.
        table.Ratio(label, Summarize(at(r, "hostd")), "the fastest: " + setting, Summarize(at(r, floor)),
                    RatioOf(at(r, "hostd"), at(r, floor)), Unit::kPerSecond, Goal::kAtLeast, 0.95,
                    PerRequest(hostd_cpu.median, minimal_cpu.median),
                    SyscallPair(calls.at("hostd"), floor_calls));
        table.Ratio("`pexa-hostd` server CPU per request, " + Plural(threads, "library thread"), hostd_cpu,
                    setting, minimal_cpu, RatioOf(at(r, "hostd/cpu"), at(r, floor + "/cpu")),
                    Unit::kNanoseconds, Goal::kAtMost, 1.10);
        table.Ratio(label, Summarize(at(r, "hostd")),
                    "nginx, " + Plural(threads, "libcurl thread") + ", new connections",
                    Summarize(at(r, "nginx")), RatioOf(at(r, "hostd"), at(r, "nginx")), Unit::kPerSecond,
                    Goal::kAtLeast, 1.50, PerRequest(hostd_cpu.median, nginx_cpu.median),
                    SyscallPair(calls.at("hostd"), calls.at("nginx")));
    }
    if (s.old_hostd.Pid() > 0) {
        AddOldDaemonRows(table, rates, syscalls);
    }
    // Two identical servers: how far from 1.00 the method puts them is how
    // closely a ratio to the minimal server can be read.
    if (options.twin) {
        for (const int threads : thread_counts) {
            const Series &r = rates[threads];
            const Spread minimal_cpu = Summarize(at(r, "minimal-n/cpu"));
            const Spread twin_cpu = Summarize(at(r, "twin/cpu"));
            const std::string twin = "the same minimal server again, " + Plural(minimal_threads, "thread");
            table.Ratio("minimal server throughput, " + Plural(threads, "library thread"),
                        Summarize(at(r, "minimal-n")), twin, Summarize(at(r, "twin")),
                        RatioOf(at(r, "minimal-n"), at(r, "twin")), Unit::kPerSecond, Goal::kNone, 0,
                        PerRequest(minimal_cpu.median, twin_cpu.median));
            table.Ratio("minimal server CPU per request, " + Plural(threads, "library thread"), minimal_cpu,
                        twin, twin_cpu, RatioOf(at(r, "minimal-n/cpu"), at(r, "twin/cpu")),
                        Unit::kNanoseconds, Goal::kNone, 0);
        }
    }

    latency("`VEXOPEXAGetUptime`, latency", gf, "uptime/library",
            "floor: `sysinfo` + `fopen`/`fgets`/`fclose` + field 22 by hand", "uptime/floor", Goal::kAtMost,
            1.25);
    latency("`VEXOPEXAGetUptime`, latency", gf, "uptime/library",
            "libproc2 `procps_pids_new`/`select`/`unref` per call", "uptime/libproc2-per-call", Goal::kAtMost,
            0.35);
    latency("`VEXOPEXAGetUptime`, latency", gf, "uptime/library",
            "libproc2 `procps_pids_select`, context kept", "uptime/libproc2-kept", Goal::kNone, 0);
    latency("`VEXOPEXAGetSerialNumber`, latency", gf, "serial/library", "`open`+`read`+`close`",
            "serial/floor", Goal::kNone, 0);
    latency("`VEXOPEXAIsPrivilegedMode`, latency", tiny, "privileged/library", "empty noinline function",
            "privileged/empty", Goal::kNone, 0);

    latency(lib_version + " → `pexa-hostd`, " + std::to_string(options.idle_connections) +
                " idle connections open",
            id, "idle", "the same daemon, none idle", "none", Goal::kNone, 0);
    // A null pointer selects the row without a comparison, so the empty old_idle is not read.
    AddIdleRow(table, idle, s.old_hostd.Pid() > 0 ? &old_idle : nullptr);

    table.Plain("heap calls per `SendDataToHost`", Count(heap.channel), "floor client",
                Count(heap.floor_exchange), "0", heap.channel == 0 ? "met" : "**missed**");
    // Comparing doubles for equality works here because both are counts divided by the same 2000
    // calls: equal counts give equal figures, and one extra allocation makes them differ.
    table.Plain("heap calls per `VEXOPEXAGetHostVersion`", Count(heap.version),
                "json-c parse of the reply alone", Count(heap.parse_alone), "only the reply document",
                heap.version == heap.parse_alone ? "met" : "**missed**");
    // The library's uptime should allocate what its parts allocate and nothing more, for example 5
    // per call against 3 for the list and 2 for the file. Whole numbers per call add up exactly,
    // so equality can be asked for.
    table.Plain(
        "heap calls per `VEXOPEXAGetUptime`", Count(heap.uptime), "string list alone + floor's `fopen`",
        Count(heap.list_alone) + " + " + Count(heap.uptime_floor), "only the string list (and `fopen`'s)",
        heap.uptime == heap.list_alone + heap.uptime_floor ? "met" : "**missed**");
    table.Plain("heap calls per `VEXOPEXAGetSerialNumber`", Count(heap.serial), "", "", "printed", "—");
    // Needs two valid readings and not one failed query, since a daemon that refuses work would
    // hardly grow. Growth of 1023 KiB still passes, 1024 does not.
    const bool memory_ok = memory.start_kib > 0 && memory.end_kib > 0 && memory.failures == 0 &&
                           memory.end_kib - memory.start_kib < 1024;
    table.Plain("`pexa-hostd` VmRSS", Growth(memory), s.old_hostd.Pid() > 0 ? "the old `pexa-hostd`" : "",
                s.old_hostd.Pid() > 0 ? Growth(old_memory) : "", "grows < 1 MiB",
                memory_ok ? "met" : "**missed**");

    // ---- the figures' data ------------------------------------------------
    {
        // A line has ten columns: the client count and three values for each of three servers. The
        // middle server may be a different setting from line to line.
        std::ofstream out(options.out + "/throughput.dat");
        out << "# client threads, then median, first and third quartile in k/s of pexa-hostd, the fastest "
               "minimal server at that count, nginx\n";
        for (const int threads : thread_counts) {
            out << threads;
            for (const std::string &key : {std::string("hostd"), fastest[threads], std::string("nginx")}) {
                const Spread rate = Summarize(at(rates[threads], key));
                out << ' ' << rate.median / 1000 << ' ' << rate.q1 / 1000 << ' ' << rate.q3 / 1000;
            }
            out << '\n';
        }
    }
    // The old daemon's line, drawn when this file is there.
    const std::string old_data = options.out + "/throughput-old.dat";
    (void)std::remove(old_data.c_str());
    // Any file left by an earlier run into the same directory was removed just before; otherwise a
    // run without an old daemon would still be drawn with that line.
    if (s.old_hostd.Pid() > 0) {
        std::ofstream out(old_data);
        out << "# client threads, then median, first and third quartile in k/s of the old pexa-hostd\n";
        for (const int threads : thread_counts) {
            const Spread rate = Summarize(at(rates[threads], "old"));
            out << threads << ' ' << rate.median / 1000 << ' ' << rate.q1 / 1000 << ' ' << rate.q3 / 1000
                << '\n';
        }
    }
    {
        std::ofstream out(options.out + "/latency-cdf.dat");
        for (const char *key : {"library/hostd", "floor/minimal-1", "curl-new/nginx"}) {
            // A copy, because sorting would disturb the order of the samples in cdf.
            std::vector<double> values = at(cdf, key);
            std::sort(values.begin(), values.end());
            out << "# " << key << ": µs, fraction of calls at most that long\n";
            // Thins the curve to a size that can be plotted: 10000 samples give a step of 5 and
            // 2000 points, and fewer than 4000 are all written. The lower bound of 1 keeps the
            // loop moving when there are under 2000.
            const std::size_t step = std::max<std::size_t>(1, values.size() / 2000);
            for (std::size_t i = 0; i < values.size(); i += step) {
                out << values[i] / 1000 << ' '
                    << static_cast<double>(i + 1) / static_cast<double>(values.size()) << '\n';
            }
            // The stepping can pass over the slowest call: with 10000 samples and a step of 5 the
            // last index is 9995. Writing the maximum with fraction 1 always closes the curve.
            if (!values.empty()) {
                out << values.back() / 1000 << " 1\n";
            }
            // The blank lines separate the three curves, which share one file.
            out << "\n\n";
        }
    }
    {
        // One exchange of the library split into its steps: the contract
        // floor's steps measured in place, the rest of the contract floor as
        // the exchange, and what the library does beyond them.
        const Spread full = Summarize(at(ex, "contract+timeouts"));
        // What is left of the full contract floor once its three measured steps are taken off: 30
        // µs less 1, 2 and 5 leave 22 for the exchange. The first four parts of the bar therefore
        // add up to the full floor, and rest brings it to the library.
        const double in_place_exchange = full.median - timeouts.median - lookups.median - parse.median;
        std::ofstream out(options.out + "/where-time-goes.dat");
        out << "# bar, then µs of: exchange, 2 timeouts, 3 look-ups, parse and checks, the library's own\n";
        out << "\"in place\" " << in_place_exchange / 1000 << ' ' << timeouts.median / 1000 << ' '
            << lookups.median / 1000 << ' ' << parse.median / 1000 << ' ' << rest.median / 1000 << '\n';
        // The second bar uses the steps measured by themselves, with the bare floor client as the
        // exchange. The library's own share was not measured that way, hence the fixed 0.
        out << "\"alone, in loops\" " << Summarize(at(ex, "floor")).median / 1000 << ' '
            << Summarize(at(alone, "timeouts")).median / 1000 << ' '
            << Summarize(at(alone, "lookups")).median / 1000 << ' '
            << Summarize(at(alone, "parse")).median / 1000 << " 0\n";
    }
    WriteJson(options.out + "/results.json", groups);

    // The same text goes to the terminal and into results.md, so the two cannot differ.
    const std::string markdown =
        table.Markdown() +
        "\nThe minimal server's settings, median throughput and server CPU per "
        "request (in bold the fastest, which the rows above are measured against):\n\n" +
        MinimalSettingsMarkdown(rates, fastest, minimal_threads);
    std::printf(
        "\n%s run: %d latency rounds of %d calls per side, %d throughput rounds of %.0f ms per side; "
        "ratios are medians of per-round ratios\n\n%s\n",
        options.short_mode ? "Short" : "Full", options.rounds, options.calls, options.rate_rounds,
        options.rate_seconds * 1000, markdown.c_str());
    std::ofstream(options.out + "/results.md") << markdown;
    std::printf("System calls per request, most frequent (a run of its own):\n");
    for (const int threads : thread_counts) {
        for (const char *key : {"hostd", "old", "minimal-n", "minimal-epoll", "nginx"}) {
            // Looked up rather than indexed, since "old" exists only when an old daemon was given.
            const auto found = syscalls[threads].find(key);
            if (found != syscalls[threads].end()) {
                std::printf("  %-13s %2d threads, %s: %.2f: %s\n", key, threads, found->second.method.c_str(),
                            found->second.per_call, TopSyscalls(found->second, 8).c_str());
            }
        }
    }
    std::printf(
        "%d goal(s) missed; %d ratio row(s) whose median is known to less than ±3%% (widest ±%.1f%%); "
        "%d row(s) not measured\n",
        table.Missed(), table.Wide(0.03), 100 * table.WidestRange(), table.Unmeasured());
    curl_global_cleanup();
    // Goals decide nothing here; a row that could not be measured does.
    return table.Unmeasured() == 0 ? 0 : 3;
}

}  // namespace
}  // namespace vexo::bench

// Catching here makes sure that Run's objects are destroyed after an error, the keeper's guard
// among them; an exception that nobody catches may end the process without that. An error gives
// status 1, distinct from the 3 that Run returns for rows it could not measure.
int main(int argc, char **argv)
{
    try {
        return vexo::bench::Run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vexo_bench: %s\n", error.what());
        return 1;
    }
}
