// How fact results are shown: a labelled listing, a bare value, or JSON.
#pragma once

#include <string>
#include <vector>

#include "facts.h"

namespace vexotool {

// The value as words: "ABC", "yes", "273849 seconds (3 days 04:04:09)", or
// "unavailable: <reason>".
std::string ValueText(const FactResult &result);

// One "label: value" line per result, labels aligned.
std::string Listing(const std::vector<FactResult> &results);

// One JSON object with a member per result: {"source":..., "value":...} or
// {"source":..., "error":..., "code":...}; "code" only where the core error
// record gave one.
std::string JsonReport(const std::vector<FactResult> &results);

}  // namespace vexotool
