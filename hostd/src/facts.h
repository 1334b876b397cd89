#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vexo/wire.h"

namespace vexo::hostd {

// The facts a guest can ask for, in the order of kFacts.
enum class Fact : std::uint8_t { kSerial, kVersion, kHibernation };

// Everything about a fact but its answer (protocol.cpp): its name in
// "withhold" and --withhold, the request that asks for it (the type is ""
// where the method takes none), the exact bytes the guest library sends for
// it, and the refusal sent while it is withheld. A new fact is a row here,
// its enumerator above and its answer.
struct FactInfo {
    Fact fact;
    std::string_view name;
    std::string_view api;
    std::string_view method;
    std::string_view type;
    std::string_view canonical_request;
    int withheld_code;
    std::string_view withheld_name;
    std::string_view withheld_message;
};

inline constexpr std::string_view kApiSystem = "PEXA.CONTAINER.SYSTEM";
inline constexpr std::string_view kApiTirsa = "PEXA.CONTAINER.TIRSA";

inline constexpr auto kFacts = std::to_array<FactInfo>({
    {Fact::kSerial, "serial", kApiSystem, "hostserial", "", wire::Payload(wire::kSerialRequest), 310,
     "serial-withheld", "host serial number is withheld"},
    {Fact::kVersion, "version", kApiSystem, "hostversion", "", wire::Payload(wire::kVersionRequest), 311,
     "version-withheld", "host version is withheld"},
    {Fact::kHibernation, "hibernation", kApiTirsa, "status", "hibernation",
     wire::Payload(wire::kHibernationRequest), 312, "hibernation-withheld", "hibernation state is withheld"},
});
inline constexpr std::size_t kFactCount = kFacts.size();

static_assert([] {
    for (std::size_t i = 0; i < kFactCount; ++i) {
        if (static_cast<std::size_t>(kFacts[i].fact) != i || kFacts[i].canonical_request.back() != '\0') {
            return false;
        }
    }
    return true;
}());

constexpr const FactInfo &InfoOf(Fact fact)
{
    return kFacts[static_cast<std::size_t>(fact)];
}

constexpr std::string_view FactName(Fact fact)
{
    return InfoOf(fact).name;
}

constexpr std::optional<Fact> FactFromName(std::string_view name)
{
    for (const FactInfo &info : kFacts) {
        if (info.name == name) {
            return info.fact;
        }
    }
    return std::nullopt;
}

}  // namespace vexo::hostd
