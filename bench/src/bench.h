#pragma once

#include <string>
#include <vector>

#include "vexo/wire.h"
#include "vexopexa/vexopexa.h"

namespace vexobench {

// The sockets of the servers the benchmarks ask, and what they must answer.
struct Targets {
    std::string minimalOne;   // minimal server, one accepting thread
    std::string minimalMany;  // minimal server, one accepting thread per CPU
    std::string hostd;        // pexa-hostd, default threads
    std::string nginx;        // nginx, HTTP/1.1
    HostVersionInfo expected{};
};
extern Targets g_targets;

// The request the library sends for the host version, with its NUL.
using vexo::wire::kVersionRequest;
inline constexpr unsigned kVersionRequestSize = sizeof kVersionRequest;

// Registers `rounds` runs of every case. `reply` is the version reply text
// the servers give.
void RegisterBenchmarks(const std::vector<int> &throughputThreads, const std::string &reply, int rounds);

// json-c parse of a version reply into *version, as the library does it.
bool ParseVersionReply(const char *text, HostVersionInfo *version);

// One HTTP GET of the version document over `socket`, parsed. For setup
// checks; the benchmarks keep their handles.
bool CurlFetchOnce(const std::string &socket, std::string *body);

}  // namespace vexobench
