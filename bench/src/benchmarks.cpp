// The benchmark cases. Every case of the library or the floor client first
// points the library's fixed socket path at its server, outside the timed
// loop; both connect through that path.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "floor.h"
#include "servers.h"
#include "vexo/json_document.h"
#include "vexocore/vexocore.h"

namespace vexobench {

// RegisterBenchmarks gives the cases the addresses of this object's socket strings, and a case
// reads its string when it runs, not when it is registered. The sockets and the expected version
// must be filled in before the run starts and left alone until it ends.
Targets g_targets;

namespace {

constexpr const char kSerialPath[] = "/usr/vexo/etc/vexopexa/serial";
constexpr const char kDebugFlagPath[] = "/tmp/pexa_debug";

bool SameVersion(const HostVersionInfo &a, const HostVersionInfo &b)
{
    return a.nMajor == b.nMajor && a.nMinor == b.nMinor && a.nBuildNumber == b.nBuildNumber &&
           a.nSmallfixNumber == b.nSmallfixNumber;
}

void Aim(benchmark::State &state, const std::string &socket)
{
    // The path is shared by the whole process, so one thread moves it. The other threads need no
    // wait of their own here: Google Benchmark holds them at the start of the timed loop until all
    // have arrived, which is after thread 0 has aimed the path.
    if (state.thread_index() == 0) {
        PointHostSocketAt(socket);
    }
}

// ---- host version over the host channel --------------------------------

void LibraryVersion(benchmark::State &state, const std::string *socket)
{
    Aim(state, *socket);
    HostVersionInfo version{};
    for (auto _ : state) {
        if (VEXOPEXAGetHostVersion(&version) != 0) {
            // SkipWithError marks the run as failed but does not leave a ranged loop, so the break
            // has to follow it.
            state.SkipWithError("VEXOPEXAGetHostVersion failed");
            break;
        }
    }
    // Compared once after the loop, so the check adds nothing to the measured time; it sees the
    // last reply alone. The iteration test keeps a run that made no call, whose version is still
    // all zero, from being reported as a wrong answer.
    if (!SameVersion(version, g_targets.expected) && state.iterations() > 0) {
        state.SkipWithError("wrong host version");
    }
    state.SetItemsProcessed(state.iterations());
}

void FloorVersion(benchmark::State &state, const std::string *socket)
{
    Aim(state, *socket);
    char reply[1024];
    for (auto _ : state) {
        // FloorExchange returns the payload length, so an empty reply (0) fails here as well as an
        // error (-1). The text is neither parsed nor compared with the expected version.
        if (FloorExchange(kHostSocketPath, kVersionRequest, kVersionRequestSize, reply, sizeof reply) <= 0) {
            state.SkipWithError("floor exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- the same document over HTTP/1.1 -------------------------------------

struct Body {
    char text[1024];
    std::size_t length;
};

std::size_t OnBody(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *body = static_cast<Body *>(user);
    const std::size_t bytes = size * count;
    // The >= leaves one byte for the NUL that Fetch appends. With 1000 bytes stored, a chunk of 23
    // fits (1023) and one of 24 is refused (1024). Returning fewer bytes than were delivered makes
    // libcurl abort the transfer with a write error, so an oversized reply fails instead of being
    // cut.
    if (body->length + bytes >= sizeof body->text) {
        return 0;
    }
    std::memcpy(body->text + body->length, data, bytes);
    body->length += bytes;
    return bytes;
}

// The handle keeps the body pointer, so the Body must stay at its address for as long as the
// handle makes transfers. The socket string may go away, because libcurl copies string options.
// The caller frees the handle with curl_easy_cleanup.
CURL *MakeHandle(const char *socket, bool reuse, Body *body)
{
    CURL *handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, "http://localhost/hostversion");
    // The connection goes to this Unix socket; the host in the URL is not looked up and ends up in
    // the Host header.
    curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, socket);
    // Keeps libcurl from using signals, which act on the whole process and do not mix with the
    // several threads of the throughput cases.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // With 1 libcurl closes the connection after each transfer, so the next Fetch has to connect
    // again; with 0 it stays in the handle for the next one.
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, body);
    return handle;
}

// Fetch returns just a bool, so the code is left here for CurlVersion's error message. It is per
// thread because threads fetch at the same time and would overwrite each other's code.
thread_local CURLcode t_last_curl_error = CURLE_OK;

// The body must be the one given to MakeHandle, since OnBody writes there. An HTTP error status
// still counts as success here, because a transfer that completes gives CURLE_OK; callers that
// care ask for the response code.
bool Fetch(CURL *handle, Body *body)
{
    // OnBody appends, so without this reset a second reply would land behind the first.
    body->length = 0;
    t_last_curl_error = curl_easy_perform(handle);
    if (t_last_curl_error != CURLE_OK) {
        return false;
    }
    body->text[body->length] = '\0';
    return true;
}

// libcurl is given nginx's socket itself: every thread opens its connection
// before the timed loop, when the fixed path may still name another server.
void CurlVersion(benchmark::State &state, const std::string *socket, bool reuse)
{
    Body body{};
    CURL *handle = MakeHandle(socket->c_str(), reuse, &body);
    HostVersionInfo version{};
    // With reuse the connection is opened here, before timing.
    bool ok = Fetch(handle, &body) && ParseVersionReply(body.text, &version);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The status and the version are checked on this untimed request alone. Inside the loop a
    // reply just has to arrive and parse. A failure here skips the loop but still reaches the
    // cleanup below.
    if (!ok || status != 200 || !SameVersion(version, g_targets.expected)) {
        state.SkipWithError("HTTP request failed");
    } else {
        for (auto _ : state) {
            if (!Fetch(handle, &body) || !ParseVersionReply(body.text, &version)) {
                // Static storage keeps the text alive after this block is left, and thread_local
                // lets several threads fail at once without sharing the string.
                static thread_local std::string message;
                message = std::string("HTTP request failed: ") + curl_easy_strerror(t_last_curl_error);
                state.SkipWithError(message.c_str());
                break;
            }
        }
    }
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations());
}

// ---- guest facts -----------------------------------------------------------

void LibraryUptime(benchmark::State &state)
{
    int32_t uptime = 0;
    for (auto _ : state) {
        if (VEXOPEXAGetUptime(&uptime) != 0) {
            state.SkipWithError("VEXOPEXAGetUptime failed");
            break;
        }
        benchmark::DoNotOptimize(uptime);
    }
}

void FloorUptimeCase(benchmark::State &state)
{
    int32_t uptime = 0;
    for (auto _ : state) {
        if (FloorUptime(&uptime) != 0) {
            state.SkipWithError("floor uptime failed");
            break;
        }
        benchmark::DoNotOptimize(uptime);
    }
}

void Proc2UptimeCase(benchmark::State &state, bool keepContext)
{
    int32_t uptime = 0;
    pids_info *kept = nullptr;
    // The kept context is made before the loop, so its cost is not measured. Without keepContext
    // the pointer stays null, and Proc2Uptime makes and frees a context within each timed call.
    if (keepContext && Proc2ContextNew(&kept) != 0) {
        state.SkipWithError("procps_pids_new failed");
        return;
    }
    for (auto _ : state) {
        if (Proc2Uptime(&uptime, keepContext ? &kept : nullptr) != 0) {
            state.SkipWithError("libproc2 uptime failed");
            break;
        }
        benchmark::DoNotOptimize(uptime);
    }
    if (kept != nullptr) {
        Proc2ContextFree(&kept);
    }
}

void LibrarySerial(benchmark::State &state)
{
    char serial[64];
    for (auto _ : state) {
        if (VEXOPEXAGetSerialNumber(serial, sizeof serial) != 0) {
            state.SkipWithError("VEXOPEXAGetSerialNumber failed");
            break;
        }
        benchmark::DoNotOptimize(serial);
    }
}

void FloorSerial(benchmark::State &state)
{
    char serial[64];
    for (auto _ : state) {
        // At most 35 bytes are read into the 64, and no NUL is added, so the buffer must not be
        // used as a string. An empty file (0) counts as a failure.
        if (FloorReadFile(kSerialPath, serial, 35) <= 0) {
            state.SkipWithError("reading the serial failed");
            break;
        }
        benchmark::DoNotOptimize(serial);
    }
}

void LibraryPrivileged(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(VEXOPEXAIsPrivilegedMode());
    }
}

void EmptyCall(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(FloorEmptyCall());
    }
}

// ---- what single steps of an exchange cost --------------------------------

// The library's three debug-flag checks per exchange.
void DebugFlagChecks(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(KESTLFileExist(kDebugFlagPath));
        benchmark::DoNotOptimize(KESTLFileExist(kDebugFlagPath));
        benchmark::DoNotOptimize(KESTLFileExist(kDebugFlagPath));
    }
}

// The library's two timeout options per connection.
void TimeoutOptions(benchmark::State &state)
{
    // A single unconnected socket serves all iterations, so that creating and closing it stays out
    // of the figure.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval limit{5, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit));
        benchmark::DoNotOptimize(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
    }
    close(fd);
}

// Parsing the reply and reading its four members, as the library does.
void ParseReply(benchmark::State &state, const std::string *reply)
{
    HostVersionInfo version{};
    for (auto _ : state) {
        if (!ParseVersionReply(reply->c_str(), &version)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(version);
    }
}

std::string g_reply_text;

}  // namespace

// Fills the fields one after the other and stops at the first member that is missing or not an
// integer. On false *version may be partly written: if "buildnumber" is missing, nMajor and nMinor
// already hold new values.
bool ParseVersionReply(const char *text, HostVersionInfo *version)
{
    // json_tokener_parse gives null for text that is not JSON. The objects fetched below are
    // borrowed from this tree, as json_object_object_get_ex adds no reference, so they must not be
    // released on their own.
    const vexo::JsonDocument owner(json_tokener_parse(text));
    json_object *document = owner.get();
    json_object *success = nullptr;
    json_object *data = nullptr;
    bool ok = document != nullptr && json_object_object_get_ex(document, "success", &success) &&
              json_object_get_boolean(success) && json_object_object_get_ex(document, "data", &data);
    const struct {
        const char *key;
        int32_t HostVersionInfo::*field;
    } members[] = {
        {"majorversion", &HostVersionInfo::nMajor},
        {"minorversion", &HostVersionInfo::nMinor},
        {"buildnumber", &HostVersionInfo::nBuildNumber},
        {"smallfixnumber", &HostVersionInfo::nSmallfixNumber},
    };
    for (const auto &member : members) {
        json_object *value = nullptr;
        // The test of ok comes first, so data is not consulted when the envelope was already
        // rejected.
        if (!ok || !json_object_object_get_ex(data, member.key, &value) ||
            !json_object_is_type(value, json_type_int)) {
            ok = false;
            break;
        }
        version->*member.field = json_object_get_int(value);
    }
    return ok;
}

bool CurlFetchOnce(const std::string &socket, std::string *body)
{
    Body received{};
    CURL *handle = MakeHandle(socket.c_str(), false, &received);
    const bool ok = Fetch(handle, &received);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    // Whatever arrived is handed over even when the result is false, so a caller can show the body
    // of an error reply.
    body->assign(received.text, received.length);
    return ok && status == 200;
}

void RegisterBenchmarks(const std::vector<int> &throughputThreads, const std::string &reply, int rounds)
{
    using benchmark::RegisterBenchmark;
    Targets &t = g_targets;
    // ParseReply is registered with a pointer to its text and runs after this function has
    // returned, so it needs a copy that outlives the caller's string.
    g_reply_text = reply;

    // The entries register a case when called; they do not run it. UseRealTime is set throughout
    // because a client spends part of an exchange waiting for the server, which its own CPU time
    // would not show.
    std::vector<std::function<void()>> cases = {
        [&t] {
            RegisterBenchmark("latency/floor_client/minimal", FloorVersion, &t.minimalOne)->UseRealTime();
        },
        [&t] { RegisterBenchmark("latency/library/minimal", LibraryVersion, &t.minimalOne)->UseRealTime(); },
        [&t] { RegisterBenchmark("latency/floor_client/hostd", FloorVersion, &t.hostd)->UseRealTime(); },
        [&t] { RegisterBenchmark("latency/library/hostd", LibraryVersion, &t.hostd)->UseRealTime(); },
        [&t] {
            RegisterBenchmark("latency/curl_new_connection/nginx", CurlVersion, &t.nginx, false)
                ->UseRealTime();
        },
        [&t] {
            RegisterBenchmark("latency/curl_reused_connection/nginx", CurlVersion, &t.nginx, true)
                ->UseRealTime();
        },
    };
    // Adds three cases per thread count. With two counts the list holds 6 + 2 * 3 + 11 = 23 cases,
    // and three rounds register 69 runs.
    for (int threads : throughputThreads) {
        cases.push_back([&t, threads] {
            RegisterBenchmark("throughput/library/hostd", LibraryVersion, &t.hostd)
                ->Threads(threads)
                ->UseRealTime();
        });
        cases.push_back([&t, threads] {
            RegisterBenchmark("throughput/library/minimal", LibraryVersion, &t.minimalMany)
                ->Threads(threads)
                ->UseRealTime();
        });
        cases.push_back([&t, threads] {
            RegisterBenchmark("throughput/curl_new_connection/nginx", CurlVersion, &t.nginx, false)
                ->Threads(threads)
                ->UseRealTime();
        });
    }
    cases.insert(
        cases.end(),
        {
            [] { RegisterBenchmark("uptime/library", LibraryUptime)->UseRealTime(); },
            [] { RegisterBenchmark("uptime/floor", FloorUptimeCase)->UseRealTime(); },
            [] { RegisterBenchmark("uptime/libproc2_per_call", Proc2UptimeCase, false)->UseRealTime(); },
            [] { RegisterBenchmark("uptime/libproc2_kept_context", Proc2UptimeCase, true)->UseRealTime(); },
            [] { RegisterBenchmark("serial/library", LibrarySerial)->UseRealTime(); },
            [] { RegisterBenchmark("serial/open_read_close", FloorSerial)->UseRealTime(); },
            [] { RegisterBenchmark("privileged/library", LibraryPrivileged)->UseRealTime(); },
            [] { RegisterBenchmark("privileged/empty_call", EmptyCall)->UseRealTime(); },
            [] { RegisterBenchmark("cost/debug_flag_checks_x3", DebugFlagChecks)->UseRealTime(); },
            [] { RegisterBenchmark("cost/timeout_options_x2", TimeoutOptions)->UseRealTime(); },
            [] {
                RegisterBenchmark("cost/json_parse_version_reply", ParseReply, &g_reply_text)->UseRealTime();
            },
        });

    // Each round runs every case once; a figure's repetitions are its runs
    // in all rounds. Every other round goes backwards, so that a pair of
    // cases compared in the table is measured close together in time and
    // drift during the run falls on both alike.
    for (int round = 0; round < rounds; ++round) {
        // Rounds 0, 2, ... go forwards and rounds 1, 3, ... backwards. Google Benchmark runs cases
        // in the order of registration, so the order of these calls is the order of measurement.
        if (round % 2 == 0) {
            for (const auto &add : cases) {
                add();
            }
        } else {
            for (auto add = cases.rbegin(); add != cases.rend(); ++add) {
                (*add)();
            }
        }
    }
}

}  // namespace vexobench
