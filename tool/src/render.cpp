/*
 * Turns fact results into text, either lines for a terminal or one JSON object. ValueText escapes
 * text values and leaves every other case to RawValueText; BareValueText picks between them for a
 * single value. Listing and JsonReport go through the results in the given order and show failed
 * facts among the others. Each result's info pointer must be set wherever a label, key or source
 * is read from it.
 */
#include "render.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "text_safety.h"
#include "vexo/json_document.h"

namespace vexo::tool {
namespace {

using JsonPtr = vexo::JsonDocument;

// The unsigned cast prints a negative code as its 32-bit pattern: 26 gives "0x001A", -1 gives
// "0xFFFFFFFF". That longest form takes 11 bytes with its NUL.
std::string CodeText(std::int32_t code)
{
    char hex[16];
    (void)std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    return hex;
}

// json-c writes a string's bytes as they are, so only well-formed UTF-8 may
// go in.
json_object *JsonText(std::string_view text)
{
    // The length is passed along, so a NUL inside the text does not cut it short.
    const std::string valid = Utf8Replaced(text);
    return json_object_new_string_len(valid.data(), static_cast<int>(valid.size()));
}

// The caller owns the returned object until it is added to a parent, which then takes over the
// reference.
json_object *JsonFact(const FactResult &result)
{
    json_object *fact = json_object_new_object();
    (void)json_object_object_add(fact, "source", json_object_new_string(SourceName(result.info->source)));
    if (!result.ok) {
        (void)json_object_object_add(fact, "error", JsonText(result.error));
        // Here 0 stands for no code and is left out, whereas host_code is optional and would be
        // shown even as 0.
        if (result.code != 0) {
            (void)json_object_object_add(fact, "code", json_object_new_int(result.code));
        }
        if (result.host_code) {
            (void)json_object_object_add(fact, "host_code", json_object_new_int64(*result.host_code));
        }
        return fact;
    }
    switch (result.value.kind) {
        case FactValue::Kind::kText:
            (void)json_object_object_add(fact, "value", JsonText(result.value.text));
            // The replaced value loses the invalid bytes; these keep them.
            if (!IsUtf8(result.value.text)) {
                (void)json_object_object_add(fact, "value_hex",
                                             json_object_new_string(HexBytes(result.value.text).c_str()));
            }
            break;
        case FactValue::Kind::kFlag:
            (void)json_object_object_add(fact, "value", json_object_new_boolean(result.value.flag ? 1 : 0));
            break;
        // The plain number serves programs, the second member people.
        case FactValue::Kind::kSeconds:
            (void)json_object_object_add(fact, "value", json_object_new_int64(result.value.seconds));
            (void)json_object_object_add(fact, "human",
                                         json_object_new_string(HumanDuration(result.value.seconds).c_str()));
            break;
    }
    return fact;
}

}  // namespace

std::string ValueText(const FactResult &result)
{
    if (result.ok && result.value.kind == FactValue::Kind::kText) {
        return TerminalSafe(result.value.text);
    }
    return RawValueText(result);
}

std::string RawValueText(const FactResult &result)
{
    if (!result.ok) {
        // The error text is escaped even here; "raw" concerns only a successful text value.
        std::string text = "unavailable: " + TerminalSafe(result.error);
        if (result.code != 0) {
            text += " (code " + CodeText(result.code) + ")";
        }
        return text;
    }
    switch (result.value.kind) {
        case FactValue::Kind::kText:
            return result.value.text;
        case FactValue::Kind::kFlag:
            return result.value.flag ? "yes" : "no";
        case FactValue::Kind::kSeconds:
            return std::to_string(result.value.seconds) + " seconds (" + HumanDuration(result.value.seconds) +
                   ")";
    }
    return {};
}

std::string BareValueText(const FactResult &result, bool raw)
{
    // Just the digits, without unit or readable form, so that a script can use them directly.
    if (result.ok && result.value.kind == FactValue::Kind::kSeconds) {
        return std::to_string(result.value.seconds);
    }
    return raw ? RawValueText(result) : ValueText(result);
}

std::string Listing(const std::vector<FactResult> &results)
{
    std::size_t width = 0;
    for (const FactResult &result : results) {
        width = std::max(width, std::strlen(result.info->label));
    }
    std::string out;
    for (const FactResult &result : results) {
        const std::string label = std::string(result.info->label) + ":";
        out += label;
        // Values line up two columns past the longest label, one of them taken by the colon. With
        // a longest label of 12, one of 6 is 7 with its colon and gets 12 + 2 - 7 = 7 spaces; the
        // longest gets 1, so the count cannot go below zero.
        out.append(width + 2 - label.size(), ' ');
        out += ValueText(result);
        out += '\n';
    }
    return out;
}

std::string JsonOutput(json_object *document, bool pretty)
{
    const int flags = (pretty ? JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED : JSON_C_TO_STRING_PLAIN) |
                      JSON_C_TO_STRING_NOSLASHESCAPE;
    // json-c keeps the returned buffer inside the document, so it is copied before the caller
    // releases that document.
    return std::string(json_object_to_json_string_ext(document, flags)) + "\n";
}

std::string JsonReport(const std::vector<FactResult> &results, bool pretty)
{
    JsonPtr report(json_object_new_object());
    for (const FactResult &result : results) {
        (void)json_object_object_add(report.get(), result.info->key, JsonFact(result));
    }
    return JsonOutput(report.get(), pretty);
}

}  // namespace vexo::tool
