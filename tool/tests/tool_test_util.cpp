/*
 * Turns text printed by the tool into values a test can compare, and builds JSON string literals.
 * Malformed text comes back as an empty optional, a null document or a problem message, so the
 * caller decides how to fail. The uptime check runs on the duration parser, and the member lookups
 * work on the objects that the two JSON readers return.
 */
#include "tool_test_util.h"

#include <cstdio>
#include <regex>
#include <sstream>

namespace vexo::tool::test {

std::vector<std::pair<std::string, std::string>> ParseListing(const std::string &out)
{
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first colon only, so "at: 10:30" gives "at" and "10:30". A line with no
        // colon, even a blank one, stays as a label with an empty value.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            lines.emplace_back(line, "");
            continue;
        }
        std::size_t start = colon + 1;
        while (start < line.size() && line[start] == ' ') {
            ++start;
        }
        lines.emplace_back(line.substr(0, colon), line.substr(start));
    }
    return lines;
}

std::optional<std::int64_t> ParseHumanDuration(const std::string &text)
{
    static const std::regex kForm(R"(^(\d+) (day|days) (\d\d):(\d\d):(\d\d)$)");
    std::smatch match;
    if (!std::regex_match(text, match, kForm)) {
        return std::nullopt;
    }
    const std::int64_t days = std::stoll(match[1]);
    const int hours = std::stoi(match[3]);
    const int minutes = std::stoi(match[4]);
    const int seconds = std::stoi(match[5]);
    // The word must agree with the number: "1 day" and "0 days" pass, "1 days" and "2 day" do not.
    // The regex admits any two digits, so the clock ranges are checked here.
    if ((days == 1) != (match[2] == "day") || hours > 23 || minutes > 59 || seconds > 59) {
        return std::nullopt;
    }
    return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

UptimeCheck CheckUptimeText(const std::string &text)
{
    // The pattern is loose on purpose of the messages below: a minus sign or a bad human form
    // still matches and gets its own problem text. "90061 seconds (1 day 01:01:01)" passes, as
    // 86400 + 3600 + 60 + 1 = 90061.
    static const std::regex kForm(R"(^(-?\d+) seconds \((.*)\)$)");
    std::smatch match;
    if (!std::regex_match(text, match, kForm)) {
        return {std::nullopt, "not \"N seconds (human form)\": " + text};
    }
    const std::int64_t seconds = std::stoll(match[1]);
    if (seconds < 0) {
        return {std::nullopt, "negative uptime: " + text};
    }
    const auto human = ParseHumanDuration(match[2]);
    if (!human) {
        return {std::nullopt, "bad human form: " + match[2].str()};
    }
    if (*human != seconds) {
        return {std::nullopt, "human form " + match[2].str() + " is not " + match[1].str() + " seconds"};
    }
    return {seconds, {}};
}

Json ParseJson(const std::string &text)
{
    json_tokener *tokener = json_tokener_new();
    json_object *value = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
    // The parser can succeed and stop early, so the rest is searched for anything but white space.
    // This must come before the tokener is freed, and a value parsed ahead of trailing text must
    // still be released.
    const bool whole =
        json_tokener_get_error(tokener) == json_tokener_success &&
        text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tokener)) == std::string::npos;
    json_tokener_free(tokener);
    if (!whole) {
        (void)json_object_put(value);
        return nullptr;
    }
    return Json(value);
}

Json ParseStrictJson(const std::string &out)
{
    if (out.size() < 2 || out.back() != '\n') {
        return nullptr;
    }
    // Drops exactly one newline; a second one stays in the text and fails the end check.
    const std::string text = out.substr(0, out.size() - 1);
    json_tokener *tokener = json_tokener_new();
    json_tokener_set_flags(tokener, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object *value = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
    const bool whole = json_tokener_get_error(tokener) == json_tokener_success &&
                       json_tokener_get_parse_end(tokener) == text.size();
    json_tokener_free(tokener);
    if (!whole) {
        (void)json_object_put(value);
        return nullptr;
    }
    return Json(value);
}

std::string JsonQuoted(const std::string &bytes)
{
    std::string out = "\"";
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for controls without
        // this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The result is borrowed from the object, so it must not be released and is valid only while its
// owner lives. A member holding JSON null also reads as null.
json_object *Member(json_object *object, const char *name)
{
    json_object *member = nullptr;
    if (object == nullptr || !json_object_is_type(object, json_type_object) ||
        !json_object_object_get_ex(object, name, &member)) {
        return nullptr;
    }
    return member;
}

std::vector<std::string> MemberNames(json_object *object)
{
    // The names are copies and outlive the object.
    std::vector<std::string> names;
    if (object != nullptr && json_object_is_type(object, json_type_object)) {
        json_object_object_foreach(object, key, value)
        {
            (void)value;
            names.emplace_back(key);
        }
    }
    return names;
}

}  // namespace vexo::tool::test
