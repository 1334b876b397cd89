#pragma once

#include <functional>
#include <string>

#include "vexo/wire.h"
#include "vexopexa/vexopexa.h"

namespace vexo::bench {

// The request the library sends for the host version, with its NUL.
using vexo::wire::kVersionRequest;
inline constexpr unsigned kVersionRequestSize = sizeof kVersionRequest;

// What every server must answer the version request with.
extern HostVersionInfo g_expected_version;

bool SameVersion(const HostVersionInfo &a, const HostVersionInfo &b);

// json-c parse of a version reply into *version, as the library does it.
bool ParseVersionReply(const char *text, HostVersionInfo *version);

// One HTTP GET of the version document over `socket`, parsed. For setup
// checks; the benchmarks keep their handles.
bool CurlFetchOnce(const std::string &socket, std::string *body);

// The clients a benchmark side runs: `calls` calls in a row, false when one
// failed. The host channel's clients connect through the library's fixed
// socket path; point it first (PointHostSocketAt).
bool LibraryVersionCalls(int calls);
bool FloorVersionCalls(int calls);
// The floor with the FloorStep flags `steps`.
bool ContractVersionCalls(int steps, int calls);
// A libcurl client of its own for the calling thread: one easy handle,
// kept; with `reuse` its connection is kept too.
std::function<bool()> MakeCurlClient(const std::string &socket, bool reuse);

bool LibraryUptimeCalls(int calls);
bool FloorUptimeCalls(int calls);
bool Proc2UptimeCalls(bool keep_context, int calls);
bool LibrarySerialCalls(int calls);
bool FloorSerialCalls(int calls);
bool LibraryPrivilegedCalls(int calls);
bool EmptyCalls(int calls);

// Single steps of an exchange, alone in a loop.
bool DebugFlagLookupCalls(int calls);  // three look-ups per call
bool TimeoutOptionCalls(int calls);    // two setsockopt per call, one socket
bool ParseReplyCalls(const std::string &reply, int calls);

}  // namespace vexo::bench
