#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "vexo/host_contract.h"

namespace vexo::hostd {

// The host facts, as the wire contract declares them (vexo/host_contract.h).
using Fact = wire::HostFact;
using FactInfo = wire::HostFactInfo;
inline constexpr const auto &kFacts = wire::kHostFacts;
inline constexpr std::size_t kFactCount = wire::kHostFactCount;
using wire::InfoOf;

constexpr std::string_view FactName(Fact fact)
{
    return InfoOf(fact).name;
}

constexpr std::optional<Fact> FactFromName(std::string_view name)
{
    return wire::HostFactFromName(name);
}

}  // namespace vexo::hostd
