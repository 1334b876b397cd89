// Benchmarks of the guest bridge library and pexa-hostd. Runs inside a
// private mount namespace of its own (see namespace.cpp): the servers, the
// library's fixed socket path and the files it reads exist only there.
//
//   vexo_bench [--short] [--repetitions N] [--min-time S] [--rss-queries N]
//              [--json FILE] [--markdown FILE] [--filter REGEX]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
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
#include "servers.h"
#include "vexo/json_document.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

#ifndef VEXO_BENCH_HOSTD
#error "VEXO_BENCH_HOSTD names the pexa-hostd binary under test"
#endif

namespace vexobench {
namespace {

struct Options {
    bool shortMode = false;
    int repetitions = 10;
    std::string minTime = "0.3";
    long rssQueries = 1000000;
    std::string json;
    std::string markdown;
    std::string filter;
    // Analysis runs: a command the daemon is started under (e.g. a tracer),
    // and a bounded loop of one case instead of the benchmarks.
    std::string hostdWrapper;
    std::string trace;
    long traceCalls = 10000;
    int traceThreads = 1;
    int hostdThreads = 0;  // 0: the daemon's default
};

Options Parse(int argc, char **argv)
{
    Options options;
    bool repetitionsSet = false;
    bool minTimeSet = false;
    bool rssSet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--short") {
            options.shortMode = true;
        } else if (arg == "--repetitions") {
            options.repetitions = std::stoi(value());
            repetitionsSet = true;
        } else if (arg == "--min-time") {
            options.minTime = value();
            minTimeSet = true;
        } else if (arg == "--rss-queries") {
            options.rssQueries = std::stol(value());
            rssSet = true;
        } else if (arg == "--json") {
            options.json = value();
        } else if (arg == "--markdown") {
            options.markdown = value();
        } else if (arg == "--filter") {
            options.filter = value();
        } else if (arg == "--hostd-threads") {
            options.hostdThreads = std::stoi(value());
        } else if (arg == "--hostd-wrapper") {
            options.hostdWrapper = value();
        } else if (arg == "--trace") {
            options.trace = value();
        } else if (arg == "--calls") {
            options.traceCalls = std::stol(value());
        } else if (arg == "--threads") {
            options.traceThreads = std::stoi(value());
        } else {
            throw std::runtime_error("unknown argument " + arg);
        }
    }
    if (options.shortMode) {
        options.repetitions = repetitionsSet ? options.repetitions : 3;
        options.minTime = minTimeSet ? options.minTime : "0.05";
        options.rssQueries = rssSet ? options.rssQueries : 50000;
    }
    return options;
}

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
    for (int i = 0; i < 16; ++i) {
        if (!call()) {
            throw std::runtime_error("a call failed while counting heap calls");
        }
    }
    HeapCountStart();
    bool ok = true;
    for (int i = 0; i < calls; ++i) {
        ok = call() && ok;
    }
    const HeapCounts counts = HeapCountStop();
    if (!ok) {
        throw std::runtime_error("a call failed while counting heap calls");
    }
    if (counts.allocations != counts.frees) {
        std::fprintf(stderr, "note: %ld allocations but %ld frees over %d calls\n", counts.allocations,
                     counts.frees, calls);
    }
    return static_cast<double>(counts.allocations) / calls;
}

std::string Count(double perCall)
{
    char text[32];
    std::snprintf(text, sizeof text, perCall == static_cast<long>(perCall) ? "%.0f" : "%.2f", perCall);
    return text;
}

struct HeapFigures {
    double channel = 0;        // SendDataToHost
    double floorExchange = 0;  // the floor client
    double version = 0;        // VEXOPEXAGetHostVersion
    double parseAlone = 0;     // json_tokener_parse of the reply and its put
    double uptime = 0;         // VEXOPEXAGetUptime
    double uptimeFloor = 0;    // the floor's fopen/fgets/fclose
    double listAlone = 0;      // the library's string list over one stat line
    double serial = 0;         // VEXOPEXAGetSerialNumber
};

HeapFigures CountHeapCalls(const std::string &hostdSocket, const std::string &reply)
{
    PointHostSocketAt(hostdSocket);
    HeapFigures figures;
    const int calls = 2000;
    figures.channel = HeapCallsPerCall(
        [] {
            char request[1024] = {};
            char answer[1024];
            std::memcpy(request, kVersionRequest, kVersionRequestSize);
            return SendDataToHost(request, answer, sizeof answer) == 0;
        },
        calls);
    figures.floorExchange = HeapCallsPerCall(
        [] {
            char answer[1024];
            return FloorExchange(kHostSocketPath, kVersionRequest, kVersionRequestSize, answer,
                                 sizeof answer) > 0;
        },
        calls);
    figures.version = HeapCallsPerCall(
        [] {
            HostVersionInfo version{};
            return VEXOPEXAGetHostVersion(&version) == 0;
        },
        calls);
    figures.parseAlone = HeapCallsPerCall(
        [&reply] {
            const vexo::JsonDocument document(json_tokener_parse(reply.c_str()));
            return document != nullptr;
        },
        calls);
    figures.uptime = HeapCallsPerCall(
        [] {
            int32_t uptime = 0;
            return VEXOPEXAGetUptime(&uptime) == 0;
        },
        calls);
    figures.uptimeFloor = HeapCallsPerCall(
        [] {
            int32_t uptime = 0;
            return FloorUptime(&uptime) == 0;
        },
        calls);
    std::string stat;
    std::getline(std::ifstream("/proc/1/stat"), stat);
    const std::string afterName = stat.substr(stat.rfind(')') + 1);
    figures.listAlone = HeapCallsPerCall(
        [&afterName] {
            KESTLSzList *list = KESTLSzListAlloc(1024);
            const bool ok = KESTLStrTok(afterName.c_str(), " ", &list) > 0;
            KESTLSzListFree(list);
            return ok;
        },
        calls);
    figures.serial = HeapCallsPerCall(
        [] {
            char serial[64];
            return VEXOPEXAGetSerialNumber(serial, sizeof serial) == 0;
        },
        calls);
    return figures;
}

struct MemoryFigures {
    long queries = 0;
    long failures = 0;
    long startKiB = -1;
    long endKiB = -1;
    double seconds = 0;
};

// A fresh daemon's resident set before and after `queries` host version
// queries from 8 library threads. Bounded in time as well as in count.
MemoryFigures MeasureDaemonMemory(const std::string &dir, long queries)
{
    const std::string socket = dir + "/hostd-memory.sock";
    ServerProcess daemon = StartHostd(VEXO_BENCH_HOSTD, dir, socket, 0);
    PointHostSocketAt(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    MemoryFigures figures;
    figures.startKiB = daemon.ResidentKiB();
    const int threads = 8;
    std::atomic<long> next{0};
    std::atomic<long> failures{0};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(300);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            HostVersionInfo version{};
            while (next.fetch_add(1, std::memory_order_relaxed) < queries) {
                if (VEXOPEXAGetHostVersion(&version) != 0) {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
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
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.queries = std::min(next.load(), queries);
    figures.failures = failures.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    figures.endKiB = daemon.ResidentKiB();
    return figures;
}

// Runs `calls` calls of one case from `threads` threads, for a tracer or
// profiler watching this process or a server.
int TraceCase(const std::string &name, long calls, int threads)
{
    std::function<bool()> call;
    if (name == "library-minimal" || name == "library-hostd") {
        PointHostSocketAt(name == "library-minimal" ? g_targets.minimalMany : g_targets.hostd);
        call = [] {
            HostVersionInfo version{};
            return VEXOPEXAGetHostVersion(&version) == 0;
        };
    } else if (name == "floor-minimal" || name == "floor-hostd") {
        PointHostSocketAt(name == "floor-minimal" ? g_targets.minimalMany : g_targets.hostd);
        call = [] {
            char reply[1024];
            return FloorExchange(kHostSocketPath, kVersionRequest, kVersionRequestSize, reply, sizeof reply) >
                   0;
        };
    } else if (name == "uptime-library") {
        call = [] {
            int32_t uptime = 0;
            return VEXOPEXAGetUptime(&uptime) == 0;
        };
    } else if (name == "uptime-floor") {
        call = [] {
            int32_t uptime = 0;
            return FloorUptime(&uptime) == 0;
        };
    } else {
        throw std::runtime_error("unknown case " + name);
    }
    std::atomic<long> failures{0};
    const auto start = std::chrono::steady_clock::now();
    auto loop = [&] {
        for (long i = 0; i < calls / threads; ++i) {
            if (!call()) {
                failures.fetch_add(1);
            }
        }
    };
    if (threads == 1) {
        loop();
    } else {
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back(loop);
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %ld calls from %d thread(s) in %.3f s (%.2f µs per call, %.0f calls/s), %ld failed\n",
                name.c_str(), calls, threads, seconds, seconds * 1e6 / calls, calls / seconds,
                failures.load());
    return failures.load() == 0 ? 0 : 1;
}

void BuildTable(Table &table, const CapturingReporter &r, const std::vector<int> &threadCounts,
                const HeapFigures &heap, const MemoryFigures &memory, const Options &options)
{
    using Goal = Table::Goal;
    table.Ratio("`VEXOPEXAGetHostVersion` → minimal server, latency", r.Latency("latency/library/minimal"),
                "floor client → minimal server", r.Latency("latency/floor_client/minimal"), Goal::kAtMost,
                1.08, false);
    table.Ratio("floor client → `pexa-hostd`, latency", r.Latency("latency/floor_client/hostd"),
                "floor client → minimal server", r.Latency("latency/floor_client/minimal"), Goal::kAtMost,
                1.10, false);
    table.Ratio("`VEXOPEXAGetHostVersion` → `pexa-hostd`, latency", r.Latency("latency/library/hostd"),
                "libcurl → nginx, HTTP/1.1, new connection", r.Latency("latency/curl_new_connection/nginx"),
                Goal::kAtMost, 0.60, false);
    table.Ratio("`VEXOPEXAGetHostVersion` → `pexa-hostd`, latency", r.Latency("latency/library/hostd"),
                "libcurl → nginx, HTTP/1.1, reused connection",
                r.Latency("latency/curl_reused_connection/nginx"), Goal::kNone, 0, false);
    for (int threads : threadCounts) {
        const std::string suffix = "@" + std::to_string(threads);
        const std::string label = "`pexa-hostd` throughput, " + std::to_string(threads) + " library thread" +
                                  (threads > 1 ? "s" : "");
        table.Ratio(label, r.Rate("throughput/library/hostd" + suffix), "minimal server, same clients",
                    r.Rate("throughput/library/minimal" + suffix), Goal::kAtLeast, 0.90, true);
        table.Ratio(label, r.Rate("throughput/library/hostd" + suffix),
                    "nginx, " + std::to_string(threads) + " libcurl thread" + (threads > 1 ? "s" : "") +
                        ", new connections",
                    r.Rate("throughput/curl_new_connection/nginx" + suffix), Goal::kAtLeast, 1.50, true);
    }
    table.Ratio("`VEXOPEXAGetUptime`, latency", r.Latency("uptime/library"),
                "floor: `sysinfo` + `fopen`/`fgets`/`fclose` + field 22 by hand", r.Latency("uptime/floor"),
                Goal::kAtMost, 1.25, false);
    table.Ratio("`VEXOPEXAGetUptime`, latency", r.Latency("uptime/library"),
                "libproc2 `procps_pids_new`/`select`/`unref` per call", r.Latency("uptime/libproc2_per_call"),
                Goal::kAtMost, 0.35, false);
    table.Ratio("`VEXOPEXAGetUptime`, latency", r.Latency("uptime/library"),
                "libproc2 `procps_pids_select`, context kept", r.Latency("uptime/libproc2_kept_context"),
                Goal::kNone, 0, false);
    table.Ratio("`VEXOPEXAGetSerialNumber`, latency", r.Latency("serial/library"), "`open`+`read`+`close`",
                r.Latency("serial/open_read_close"), Goal::kNone, 0, false);
    table.Ratio("`VEXOPEXAIsPrivilegedMode`, latency", r.Latency("privileged/library"),
                "empty noinline function", r.Latency("privileged/empty_call"), Goal::kNone, 0, false);
    table.Ratio("3 debug-flag `access` checks (one exchange's)", r.Latency("cost/debug_flag_checks_x3"),
                "floor client → minimal server", r.Latency("latency/floor_client/minimal"), Goal::kNone, 0,
                false);
    table.Ratio("2 timeout `setsockopt`s (one exchange's)", r.Latency("cost/timeout_options_x2"),
                "floor client → minimal server", r.Latency("latency/floor_client/minimal"), Goal::kNone, 0,
                false);
    table.Ratio("json-c parse of the version reply + 4 lookups", r.Latency("cost/json_parse_version_reply"),
                "floor client → minimal server", r.Latency("latency/floor_client/minimal"), Goal::kNone, 0,
                false);

    table.Plain("heap calls per `SendDataToHost`", Count(heap.channel), "floor client",
                Count(heap.floorExchange), "—", "0", heap.channel == 0 ? "met" : "**missed**");
    table.Plain("heap calls per `VEXOPEXAGetHostVersion`", Count(heap.version),
                "json-c parse of the reply alone", Count(heap.parseAlone), "—", "only the reply document",
                heap.version == heap.parseAlone ? "met" : "**missed**");
    table.Plain(
        "heap calls per `VEXOPEXAGetUptime`", Count(heap.uptime), "string list alone + floor's `fopen`",
        Count(heap.listAlone) + " + " + Count(heap.uptimeFloor), "—", "only the string list (and `fopen`'s)",
        heap.uptime == heap.listAlone + heap.uptimeFloor ? "met" : "**missed**");
    table.Plain("heap calls per `VEXOPEXAGetSerialNumber`", Count(heap.serial), "", "", "—", "printed", "—");

    char figure[96];
    char start[64];
    const long growth = memory.endKiB - memory.startKiB;
    std::snprintf(figure, sizeof figure, "%+ld KiB after %ld queries%s", growth, memory.queries,
                  options.shortMode ? " (short mode)" : "");
    std::snprintf(start, sizeof start, "%ld KiB at start", memory.startKiB);
    const bool memoryOk = memory.startKiB > 0 && memory.endKiB > 0 && memory.failures == 0 && growth < 1024;
    table.Plain("`pexa-hostd` VmRSS", figure, "VmRSS", start, "—", "grows < 1 MiB",
                memoryOk ? "met" : "**missed**");
}

int Run(int argc, char **argv)
{
    const Options options = Parse(argc, argv);
    const std::string dir = EnterPrivateNamespace();
    const pid_t keeper = StartProcessKeeper();
    struct KeeperStop {
        pid_t pid;
        ~KeeperStop()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } keeperStop{keeper};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int cpus = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));

    // pexa-hostd first: its reply is what every other server must give.
    ServerProcess hostd =
        StartHostd(VEXO_BENCH_HOSTD, dir, dir + "/hostd.sock", options.hostdThreads, options.hostdWrapper);
    g_targets.hostd = hostd.Socket();
    const std::string reply = Exchange(hostd.Socket());
    if (!ParseVersionReply(reply.c_str(), &g_targets.expected)) {
        throw std::runtime_error("pexa-hostd's version reply does not parse: " + reply);
    }
    ServerProcess minimalOne = StartMinimal(dir + "/minimal-1.sock", 1, vexotest::Frame(reply));
    ServerProcess minimalMany = StartMinimal(dir + "/minimal-n.sock", cpus, vexotest::Frame(reply));
    ServerProcess nginx = StartNginx(dir, dir + "/nginx.sock", reply, cpus);
    g_targets.minimalOne = minimalOne.Socket();
    g_targets.minimalMany = minimalMany.Socket();
    g_targets.nginx = nginx.Socket();

    for (const ServerProcess *server : {&minimalOne, &minimalMany}) {
        if (Exchange(server->Socket()) != reply) {
            throw std::runtime_error("the " + server->Name() + " does not give pexa-hostd's reply bytes");
        }
    }
    std::string body;
    if (!CurlFetchOnce(nginx.Socket(), &body) || body != reply) {
        throw std::runtime_error("nginx does not serve pexa-hostd's reply text: " + body);
    }
    std::printf("version reply (%zu bytes), identical from every server: %s\n", reply.size(), reply.c_str());
    std::printf(
        "servers: pexa-hostd pid %d (%d threads, 0: default), minimal servers with 1 and %d accepting "
        "threads, "
        "nginx with %d workers\n",
        hostd.Pid(), options.hostdThreads, cpus, cpus);

    if (!options.trace.empty()) {
        return TraceCase(options.trace, options.traceCalls, options.traceThreads);
    }
    const HeapFigures heap = CountHeapCalls(hostd.Socket(), reply);

    const std::vector<int> threadCounts = {1, 2, 4, 8, 32};
    RegisterBenchmarks(threadCounts, reply, options.repetitions);
    std::vector<std::string> flags = {
        argv[0],
        "--benchmark_repetitions=1",
        "--benchmark_min_time=" + options.minTime,
        "--benchmark_time_unit=ns",
    };
    if (!options.json.empty()) {
        flags.push_back("--benchmark_out=" + options.json);
        flags.push_back("--benchmark_out_format=json");
    }
    if (!options.filter.empty()) {
        flags.push_back("--benchmark_filter=" + options.filter);
    }
    std::vector<char *> benchArgv;
    for (std::string &flag : flags) {
        benchArgv.push_back(flag.data());
    }
    int benchArgc = static_cast<int>(benchArgv.size());
    benchArgv.push_back(nullptr);
    benchmark::Initialize(&benchArgc, benchArgv.data());
    CapturingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const MemoryFigures memory = MeasureDaemonMemory(dir, options.rssQueries);
    std::printf("pexa-hostd memory run: %ld queries (%ld failed) in %.1f s; VmRSS %ld KiB -> %ld KiB\n",
                memory.queries, memory.failures, memory.seconds, memory.startKiB, memory.endKiB);

    nginx.Stop();
    minimalMany.Stop();
    minimalOne.Stop();
    hostd.Stop();

    Table table;
    BuildTable(table, reporter, threadCounts, heap, memory, options);
    const std::string markdown = table.Markdown();
    std::printf(
        "\n%s run: %d repetitions of at least %s s each; medians, spread = half the range over "
        "repetitions\n\n%s\n",
        options.shortMode ? "Short" : "Full", options.repetitions, options.minTime.c_str(), markdown.c_str());
    if (!options.markdown.empty()) {
        std::ofstream(options.markdown) << markdown;
    }
    std::printf("%d goal(s) missed\n", table.Missed());
    curl_global_cleanup();
    return 0;
}

}  // namespace
}  // namespace vexobench

int main(int argc, char **argv)
{
    try {
        return vexobench::Run(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "vexo_bench: %s\n", error.what());
        return 1;
    }
}
