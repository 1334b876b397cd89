// The host service's newer questions: "hello" (who it is and how it sees
// this guest) and "wait" (an answer parked until the hibernation state
// changes). An older service refuses both with code 201 (unknown method).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_diagnosis.h"

namespace vexo::tool {

inline constexpr const char kHelloRequest[] = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hello"})";
inline constexpr std::int64_t kUnknownMethodCode = 201;
// The longest a "wait" may park; the service answers before its own
// deadline of an exchange runs out.
inline constexpr int kWaitMaxMs = 4000;

struct HelloInfo {
    std::string version;
    std::optional<std::int64_t> protocol;
    std::string guest;
    std::optional<std::int64_t> uid, gid, pid;
    std::vector<std::string> withheld;
    struct Question {
        std::string api, method, type;
    };
    std::vector<Question> supported;
    std::optional<std::int64_t> generation;

    bool Supports(const std::string &api, const std::string &method) const;
};

struct HelloOutcome {
    HostAnswer answer;     // the exchange; answer.reply set when it was answered
    bool offered = false;  // false when the service refused with code 201
    HelloInfo info;        // read from answer.reply when offered
};

HelloOutcome AskHello(int wait_ms = kDiagnosisWaitMs);

// The "wait" request: answered once the hibernation state differs from
// hibernating, the generation (when known) from generation, or after
// timeoutMs.
std::string WaitRequest(bool hibernating, std::optional<std::int64_t> generation, int timeout_ms);

// Integer, text and boolean members of a JSON object; nothing when missing
// or of another type.
std::optional<std::int64_t> IntMember(json_object *object, const char *key);
std::optional<std::string> TextMember(json_object *object, const char *key);
std::optional<bool> BoolMember(json_object *object, const char *key);
json_object *ObjectMember(json_object *object, const char *key);

}  // namespace vexo::tool
