// How fact results are shown: a labelled listing, a bare value, or JSON.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "facts.h"

namespace vexo::tool {

// The value as words: "ABC", "yes", "273849 seconds (3 days 04:04:09)", or
// "unavailable: <reason>". Texts of the host and of the guest are shown
// TerminalSafe, so nothing they hold can act on the terminal or start a line.
std::string ValueText(const FactResult &result);

// As ValueText, but a text value is given byte for byte as the library gave
// it (a reason for a failure is still made safe).
std::string RawValueText(const FactResult &result);

// The value alone, as a command prints it for scripts: a text TerminalSafe
// (byte for byte with raw), "yes"/"no", whole seconds without the human form.
std::string BareValueText(const FactResult &result, bool raw);

// One "label: value" line per result, labels aligned.
std::string Listing(const std::vector<FactResult> &results);

// One JSON object with a member per result: {"source":..., "value":...} or
// {"source":..., "error":..., "code":..., "host_code":...}; "code" only where
// the core error record gave one, "host_code" only where the host service
// refused with one. The document is UTF-8: a text value that is not gets its
// ill-formed parts replaced by U+FFFD and its exact bytes in "value_hex".
// Compact on one line unless pretty.
std::string JsonReport(const std::vector<FactResult> &results, bool pretty = false);

// A JSON document as the tool prints it: compact, or indented with pretty,
// slashes unescaped, ended by a newline.
std::string JsonOutput(json_object *document, bool pretty);

}  // namespace vexo::tool
