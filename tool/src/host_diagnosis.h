// Why a host question failed. The library reports a failed exchange as -1
// only (its reasons go to the system log), so the tool looks for itself: at
// the path to the socket, then with one exchange of its own.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vexo/host_contract.h"
#include "vexo/json_document.h"

namespace vexo::tool {

// Every step of the tool's own exchange ends within this time.
inline constexpr int kDiagnosisWaitMs = 2000;

struct HostDiagnosis {
    std::string reason;                     // in words, e.g. "nothing listens at ..."
    std::optional<std::int64_t> host_code;  // the code of a refusal by the host service
    bool timed_out = false;                 // the exchange's time ran out
};

// How a time-out names the exchange's time: as its figure ("within 2 s"), or,
// for an exchange that had only what was left of a larger bound, as that.
enum class ExchangeTime { kFigure, kWhatWasLeft };

// What the library needs in a successful answer to one request: the members
// of that host fact's answer.
using Expect = vexo::wire::HostFact;

// Finds why request (the text the library sent, without the frame) got no
// usable answer from the host service at socketPath, within waitMs.
HostDiagnosis DiagnoseHost(const char *socket_path, const std::string &request, Expect expect,
                           int wait_ms = kDiagnosisWaitMs, ExchangeTime time = ExchangeTime::kFigure);

using vexo::JsonDocument;

// The outcome of one question of the tool's own to the host service.
struct HostAnswer {
    std::string problem;                    // why there is no successful answer, in words
    std::optional<std::int64_t> host_code;  // the code of a refusal by the host service
    JsonDocument reply;                     // a reply with "success" true, else null
    bool timed_out = false;                 // the exchange's time ran out
};

// Puts request to the host service at socketPath on one connection, all
// within waitMs: the path is looked at first, then the frames are exchanged.
HostAnswer AskHost(const char *socket_path, const std::string &request, int wait_ms = kDiagnosisWaitMs,
                   ExchangeTime time = ExchangeTime::kFigure);

// What keeps a connect from reaching a socket at path (a missing part, a
// directory that may not be entered, something that is not a socket).
std::optional<std::string> SocketPathProblem(const std::string &path);

// ms as seconds with at most one decimal, cut rather than rounded up:
// "2 s", "0.8 s", "4.7 s".
std::string SecondsText(int ms);

// The words for a refusal code of the host service (vexo/host_contract.h);
// empty for a code it does not define.
std::string HostRefusalWords(std::int64_t code);

}  // namespace vexo::tool
