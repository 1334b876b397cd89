// VEXOPEXAGetHostSerial against replies of every shape: the result and every
// byte of the caller's buffer afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "query_support.h"

namespace vexo::test::queries {
namespace {

// What the caller's buffer holds afterwards.
enum class Buffer {
    kUntouched,  // every byte still holds the fill
    kText,       // text and its NUL, the fill after them
    kEmpty,      // a NUL in the first byte, the fill after it
};

struct SerialCase {
    const char *name;
    std::string serial_json;  // the "serialnumber" member's JSON text
    std::size_t cb;
    int result;
    Buffer buffer;
    std::string text;  // when buffer is Text
};

void PrintTo(const SerialCase &c, std::ostream *out)
{
    *out << c.name;
}

std::string Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

std::string ExpectedBuffer(const SerialCase &c)
{
    std::string bytes(kSerialBuffer, kFill);
    if (c.buffer == Buffer::kText) {
        std::copy(c.text.begin(), c.text.end(), bytes.begin());
        bytes[c.text.size()] = '\0';
    } else if (c.buffer == Buffer::kEmpty) {
        bytes[0] = '\0';
    }
    return bytes;
}

const std::string kSixteen = "ABCDEFGHIJKLMNOP";
const std::string kLong(900, 's');
const std::string kAccented = "a\xc3\xa9";  // "a", then U+00E9 in two bytes

const SerialCase kSerialCases[] = {
    {"Plain", Quoted("S-1"), 64, 0, Buffer::kText, "S-1"},
    {"EmptyString", Quoted(""), 64, 0, Buffer::kText, ""},
    {"EmptyStringIntoOneByte", Quoted(""), 1, 0, Buffer::kText, ""},
    {"EmptyStringIntoNoBytes", Quoted(""), 0, -1, Buffer::kUntouched, ""},
    {"Number", "12345", 64, 0, Buffer::kText, "12345"},
    {"NegativeNumber", "-7", 64, 0, Buffer::kText, "-7"},
    {"Zero", "0", 64, 0, Buffer::kText, "0"},
    {"BooleanTrue", "true", 64, 0, Buffer::kText, "true"},
    {"BooleanFalse", "false", 64, 0, Buffer::kText, "false"},
    {"NumberTooLongForTheBuffer", "12345", 5, -1, Buffer::kEmpty, ""},
    {"Missing", "", 64, -1, Buffer::kUntouched, ""},
    {"Null", "null", 64, -1, Buffer::kUntouched, ""},
    // The fit boundary: n bytes of text need n + 1 bytes of buffer.
    {"SixteenIntoSeventeen", Quoted(kSixteen), 17, 0, Buffer::kText, kSixteen},
    {"SixteenIntoSixteen", Quoted(kSixteen), 16, -1, Buffer::kEmpty, ""},
    {"SixteenIntoFifteen", Quoted(kSixteen), 15, -1, Buffer::kEmpty, ""},
    {"SixteenIntoOne", Quoted(kSixteen), 1, -1, Buffer::kEmpty, ""},
    {"SixteenIntoNone", Quoted(kSixteen), 0, -1, Buffer::kUntouched, ""},
    {"GoodReplyIntoNone", Quoted("S-1"), 0, -1, Buffer::kUntouched, ""},
    {"OneIntoTwo", Quoted("Z"), 2, 0, Buffer::kText, "Z"},
    {"OneIntoOne", Quoted("Z"), 1, -1, Buffer::kEmpty, ""},
    {"LongIntoItsSize", Quoted(kLong), 901, 0, Buffer::kText, kLong},
    {"LongIntoOneLess", Quoted(kLong), 900, -1, Buffer::kEmpty, ""},
    {"LongIntoSmall", Quoted(kLong), 64, -1, Buffer::kEmpty, ""},
    {"LongIntoLarge", Quoted(kLong), 1100, 0, Buffer::kText, kLong},
    // The text is copied as it is, never used as a format.
    {"FormatDirectives", Quoted("%s%n%x%%"), 64, 0, Buffer::kText, "%s%n%x%%"},
    {"EscapedQuotes", Quoted("a\\\"b\\\""), 64, 0, Buffer::kText, "a\"b\""},
    {"BackslashEscapes", Quoted("a\\\\b\\/c\\n\\t\\r"), 64, 0, Buffer::kText, "a\\b/c\n\t\r"},
    {"UnicodeEscapes", Quoted("\\u00e9\\u4e2d"), 64, 0, Buffer::kText, "\xc3\xa9\xe4\xb8\xad"},
    {"SurrogatePair", Quoted("\\ud83d\\ude00"), 64, 0, Buffer::kText, "\xf0\x9f\x98\x80"},
    {"RawUtf8", Quoted("Zo\xc3\xab-\xe4\xb8\xad"), 64, 0, Buffer::kText, "Zo\xc3\xab-\xe4\xb8\xad"},
    // Bytes, not characters, count: no character is ever split.
    {"Utf8IntoItsBytes", Quoted(kAccented), 4, 0, Buffer::kText, kAccented},
    {"Utf8IntoOneByteLess", Quoted(kAccented), 3, -1, Buffer::kEmpty, ""},
    // A NUL inside the serial would cut it short in the caller's buffer.
    {"EmbeddedNul", Quoted("A\\u0000B"), 64, -1, Buffer::kEmpty, ""},
    {"EmbeddedNulAtTheStart", Quoted("\\u0000B"), 64, -1, Buffer::kEmpty, ""},
};

class SerialReplyTest : public QueryTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialReplyTest, ResultAndBuffer)
{
    const SerialCase &c = GetParam();
    const std::string data =
        c.serial_json.empty() ? "{\"other\":\"S-1\"}" : "{\"serialnumber\":" + c.serial_json + "}";
    SCOPED_TRACE(data);
    FakeHost host(GoodReply(data));
    std::string buffer(kSerialBuffer, kFill);
    EXPECT_EQ(VEXOPEXAGetHostSerial(buffer.data(), c.cb), c.result);
    EXPECT_EQ(buffer, ExpectedBuffer(c));
    host.WaitIdle();
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_NO_LOG();
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialReplyTest, ::testing::ValuesIn(kSerialCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// "data" present but holding no members: nothing to copy.
struct DataCase {
    const char *name;
    std::string data;
};

void PrintTo(const DataCase &c, std::ostream *out)
{
    *out << c.name;
}

const DataCase kDataNotAnObject[] = {
    {"Number", "7"},       {"Array", "[\"S-1\"]"}, {"ArrayOfTheObject", "[{\"serialnumber\":\"S-1\"}]"},
    {"String", "\"S-1\""}, {"True", "true"},       {"EmptyObject", "{}"},
};

class SerialDataTest : public QueryTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(SerialDataTest, FailsAndLeavesTheBufferAlone)
{
    FakeHost host(GoodReply(GetParam().data));
    std::string buffer(kSerialBuffer, kFill);
    EXPECT_EQ(VEXOPEXAGetHostSerial(buffer.data(), 64), -1);
    EXPECT_EQ(buffer, std::string(kSerialBuffer, kFill));
    host.WaitIdle();
    EXPECT_NO_LOG();
}

INSTANTIATE_TEST_SUITE_P(DataNotHoldingTheMember, SerialDataTest, ::testing::ValuesIn(kDataNotAnObject),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace vexo::test::queries
