// Reading the tool's output back in tests.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo/json_document.h"

namespace vexo::tool::test {

// "label: value" lines in order.
std::vector<std::pair<std::string, std::string>> ParseListing(const std::string &out);

// Seconds of a human form "D day[s] HH:MM:SS"; nothing when it is not one.
std::optional<std::int64_t> ParseHumanDuration(const std::string &text);

// Checks "N seconds (D days HH:MM:SS)": N non-negative and the human form
// the same amount. Returns N, or a failure message.
struct UptimeCheck {
    std::optional<std::int64_t> seconds;
    std::string problem;
};
UptimeCheck CheckUptimeText(const std::string &text);

using Json = vexo::JsonDocument;

// The whole text as one JSON value (trailing white space allowed); null when
// it is not.
Json ParseJson(const std::string &text);
// The tool's JSON output read as a strict parser reads it: one object, then
// the newline the tool ends it with and nothing else, UTF-8 checked; null
// when it is not.
Json ParseStrictJson(const std::string &out);
// A member of an object, or null.
json_object *Member(json_object *object, const char *name);
std::vector<std::string> MemberNames(json_object *object);

// bytes as a JSON string literal: quote, backslash and controls escaped, any
// other byte as it is (the way a host service with a careless encoder would
// send it).
std::string JsonQuoted(const std::string &bytes);

}  // namespace vexo::tool::test
