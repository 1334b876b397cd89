// Why a host question failed. The library reports a failed exchange as -1
// only (its reasons go to the system log), so the tool looks for itself: at
// the path to the socket, then with one exchange of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vexotool {

// Every step of the tool's own exchange ends within this time.
inline constexpr int kDiagnosisWaitMs = 2000;

struct HostDiagnosis {
    std::string reason;                    // in words, e.g. "nothing listens at ..."
    std::optional<std::int64_t> hostCode;  // the code of a refusal by the host service
};

// What the library needs in a successful answer to one request.
enum class Expect { Serial, Version, Hibernation };

// Finds why request (the text the library sent, without the frame) got no
// usable answer from the host service at socketPath.
HostDiagnosis DiagnoseHost(const char *socketPath, const std::string &request, Expect expect);

// The words for a refusal code of the host service; empty for a code it does
// not define.
std::string HostRefusalWords(std::int64_t code);

}  // namespace vexotool
