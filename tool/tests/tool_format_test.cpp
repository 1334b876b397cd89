// The tool's wording of durations, error codes and values.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facts.h"
#include "render.h"
#include "text_safety.h"
#include "tool_test_util.h"
#include "watch.h"

namespace vexo::tool {
namespace {

// Checks the text helpers behind the tool's output without running the tool: durations, error
// words, the listing and JSON report, terminal escaping and UTF-8 repair. Most tests walk a table
// of inputs and exact results. Where a form is meant to be reversible, a reader turns the text
// back and the result must equal the input, so a change of wording or escaping has to be made in
// the reader as well.
TEST(ToolFormat, HumanDurationSpellsDaysAndClock)
{
    struct Case {
        std::int64_t seconds;
        const char *text;
    };
    const std::vector<Case> cases = {
        {0, "0 days 00:00:00"},
        {59, "0 days 00:00:59"},
        {3600, "0 days 01:00:00"},
        {86399, "0 days 23:59:59"},
        {86400, "1 day 00:00:00"},
        {90061, "1 day 01:01:01"},
        {172799, "1 day 23:59:59"},
        {172800, "2 days 00:00:00"},
        {3 * 86400 + 4 * 3600 + 12 * 60 + 9, "3 days 04:12:09"},
        {2147483647, "24855 days 03:14:07"},
        {-5, "0 days 00:00:00"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HumanDuration(c.seconds), c.text) << c.seconds;
        if (c.seconds >= 0) {
            EXPECT_EQ(test::ParseHumanDuration(c.text), c.seconds) << c.text;
        }
    }
}

TEST(ToolFormat, CoreErrorCodesInWords)
{
    struct Case {
        std::int32_t code;
        const char *words;
    };
    // Zero and a code without words of its own both fall back to "failed", so there is a text for
    // unknown codes too.
    for (const Case &c :
         {Case{0x0D00, "bad parameter"}, Case{0x0900, "open failed"}, Case{0x0A00, "read failed"},
          Case{0x0200, "out of memory"}, Case{0, "failed"}, Case{0x1234, "failed"}}) {
        EXPECT_EQ(CoreErrorWords(c.code), c.words) << c.code;
    }
}

// What the command line refuses is checked by running the tool; these are
// the numbers it takes.
TEST(ToolFormat, IntervalsArePlainDecimalSeconds)
{
    struct Case {
        const char *text;
        double seconds;
    };
    for (const Case &c : {Case{"0.1", 0.1}, Case{"2", 2.0}, Case{"1.", 1.0}, Case{".5", 0.5},
                          Case{"3600", 3600.0}, Case{"0003600.000", 3600.0}}) {
        EXPECT_EQ(ParseIntervalSeconds(c.text), std::optional<double>(c.seconds)) << c.text;
    }
    for (const char *text : {"nan", "0x1p-3", " 1", "1 ", "3600.001", "0.0999"}) {
        EXPECT_EQ(ParseIntervalSeconds(text), std::nullopt) << text;
    }
}

TEST(ToolFormat, ListingAlignsLabelsAndNamesCodes)
{
    // One fact that succeeded and one that failed are enough to show both line forms. The order of
    // the results is the order of the lines.
    std::vector<FactResult> results(2);
    results[0].info = &Info(FactId::kDocker);
    results[0].ok = true;
    results[0].value.kind = FactValue::Kind::kFlag;
    results[0].value.flag = false;
    results[1].info = &Info(FactId::kGuestSerial);
    results[1].error = CoreErrorWords(0x0A00);
    results[1].code = 0x0A00;
    // Values start in one column set by the longest label: "guest serial:" and a space take 14
    // columns, so "docker:" is followed by seven spaces. The code is shown as four hex digits here
    // but is a plain number in the JSON report.
    EXPECT_EQ(Listing(results),
              "docker:       no\n"
              "guest serial: unavailable: read failed (code 0x0A00)\n");
    test::Json report = test::ParseJson(JsonReport(results));
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(json_object_get_int(test::Member(test::Member(report.get(), "guest_serial"), "code")), 0x0A00);
    EXPECT_FALSE(json_object_get_boolean(test::Member(test::Member(report.get(), "docker"), "value")));
}

// Reads TerminalSafe's form back; nothing when it is not in that form.
std::optional<std::string> Unescaped(const std::string &text)
{
    std::string bytes;
    // Each round consumes one plain byte or one whole escape. It is strict on purpose: an unknown
    // escape or a lone backslash at the end gives nullopt, which can never equal the expected
    // bytes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        // The letters stand in the order of the codes 7 to 13, so the position is the distance
        // from '\a': 'n' is at 3 and gives 7 + 3 = 10, the line feed.
        const std::string named = "abtnvfr";
        if (text[i] == '\\') {
            bytes += '\\';
        } else if (named.find(text[i]) != std::string::npos) {
            bytes += static_cast<char>('\a' + named.find(text[i]));
        } else if (text[i] == 'x' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Here i is on the x, so for \x1b the two digits after it give 0x1b. Adding 2 leaves i
            // on the last digit, and the loop's own step moves past it.
            bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

TEST(ToolFormat, TerminalSafeEscapesWhatCouldActOnTheTerminal)
{
    struct Case {
        std::string bytes;
        std::string shown;
    };
    // Some literals are split because a hex escape takes every hex digit that follows: without the
    // break, the "31" after \x9b or the "cba" after \xae would become part of the escape.
    const std::vector<Case> cases = {
        {"DEMO-HOST-4711", "DEMO-HOST-4711"},
        {"ok\rguest serial: FAKE", "ok\\rguest serial: FAKE"},
        {"a\nguest serial: FAKE", "a\\nguest serial: FAKE"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"\x1b]0;owned\a", "\\x1b]0;owned\\a"},
        {"\x1b[2J\x01\x1f\x7f", "\\x1b[2J\\x01\\x1f\\x7f"},
        {"back\\slash \\x41", "back\\\\slash \\\\x41"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},  // C1 control sequence introducer
        {"abc\xe2\x80\xae"
         "cba",
         "abc\\xe2\\x80\\xaecba"},                                       // right-to-left override
        {"\xe2\x80\xa8\xe2\x81\xa6", "\\xe2\\x80\\xa8\\xe2\\x81\\xa6"},  // line separator, isolate
        {"\xff\xfe", "\\xff\\xfe"},
        {"AB\xc3", "AB\\xc3"},                                  // cut inside a character
        {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong slash, surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // above U+10FFFF
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TerminalSafe(c.bytes), c.shown) << c.shown;
        EXPECT_EQ(Unescaped(c.shown), c.bytes) << c.shown;
    }
}

// The form is unambiguous: every byte value, alone and after each lead byte,
// reads back to itself, and nothing below 0x20 or DEL is left.
TEST(ToolFormat, TerminalSafeReadsBackToTheSameBytes)
{
    for (int first = 0; first < 256; ++first) {
        // -1 stands for no second byte. The others are an ASCII letter, continuation bytes from
        // the low end, middle and high end of their range, and a lead byte that leaves the first
        // one unfinished. In all, 256 * 6 = 1536 strings are tried, the single NUL among them.
        for (const int second : {-1, 0x41, 0x80, 0xa0, 0xbf, 0xc3}) {
            std::string bytes(1, static_cast<char>(first));
            if (second >= 0) {
                bytes += static_cast<char>(second);
            }
            const std::string shown = TerminalSafe(bytes);
            EXPECT_EQ(Unescaped(shown), bytes) << shown;
            for (const char c : shown) {
                EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << shown;
            }
        }
    }
}

TEST(ToolFormat, Utf8ReplacedPutsOneReplacementPerMaximalSubpart)
{
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string bytes;
        std::string replaced;
    };
    // A sequence that is cut short but correct so far counts as one unit: F0 9F 98 gives one
    // replacement. A byte that cannot follow its lead ends the unit at once: A0 may not come after
    // ED, so ED A0 80 gives three.
    const std::vector<Case> cases = {
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"AB\xc3", "AB" + fffd},
        {"\xe2\x82"
         "A",
         fffd + "A"},
        {"\xf0\x9f\x98", fffd},
        {"\xff\xfe", fffd + fffd},
        {"\xc0\xaf", fffd + fffd},
        {"\xed\xa0\x80", fffd + fffd + fffd},
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80\xbf", fffd + fffd},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Utf8Replaced(c.bytes), c.replaced) << HexBytes(c.bytes);
        // Ties the two functions together: text is valid exactly when the repair leaves it
        // unchanged.
        EXPECT_EQ(IsUtf8(c.bytes), c.bytes == c.replaced) << HexBytes(c.bytes);
    }
    // Two lower-case digits per byte, with the leading zero kept, so the text can be split back
    // into bytes.
    EXPECT_EQ(HexBytes("\x01\xff\x7f"), "01ff7f");
}

}  // namespace
}  // namespace vexo::tool
