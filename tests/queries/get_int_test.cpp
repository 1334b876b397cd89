// GetIntFromJsonObject on its own: objects built by json-c from JSON text,
// every member type and both ends of the 32-bit range.
#include <gtest/gtest.h>
#include <json.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "host_query_internal.h"

namespace {

// Checks how one integer member is read out of a json-c object, where -1 is a possible stored
// value and also the answer when there is no usable 32-bit integer. A table of JSON texts drives a
// parameterized test that parses a row, makes the lookup, compares the document's text from before
// and after, and then releases it. A second test builds its objects through json-c's constructors,
// so the values arrive without passing through the parser.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct GetIntCase {
    const char *name;
    const char *json;  // the object looked in, as JSON text; null: no object at all
    const char *key;   // null: no key
    int32_t result;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the struct's
// own namespace; without it, failures would show the row as raw bytes.
void PrintTo(const GetIntCase &c, std::ostream *out)
{
    *out << c.name;
}

// The big numbers tell a range check from a conversion: 4294967297 is 2^32 + 1 and would become 1
// if cut to 32 bits, and 2147483648 would become kMax if clamped, yet both must give -1. The type
// counts as well, so "42", 42.0 and true are not converted. The MinusOne row gives the same result
// as a missing member, so callers cannot tell the two apart.
const GetIntCase kGetIntCases[] = {
    {"NullObject", nullptr, "n", -1},
    {"NullKey", "{\"n\":5}", nullptr, -1},
    {"ObjectIsAnArray", "[5]", "n", -1},
    {"ObjectIsAnInteger", "5", "n", -1},
    {"ObjectIsAString", "\"n\"", "n", -1},
    {"ObjectIsABoolean", "true", "n", -1},
    {"Missing", "{\"m\":5}", "n", -1},
    {"EmptyObject", "{}", "n", -1},
    {"KeyOfOtherCase", "{\"N\":5}", "n", -1},
    {"Null", "{\"n\":null}", "n", -1},
    {"Integer", "{\"n\":42}", "n", 42},
    {"Zero", "{\"n\":0}", "n", 0},
    {"NegativeZero", "{\"n\":-0}", "n", 0},
    {"MinusOne", "{\"n\":-1}", "n", -1},
    {"Negative", "{\"n\":-7}", "n", -7},
    {"EmptyKey", "{\"\":9}", "", 9},
    {"OneOfMany", "{\"a\":1,\"n\":2,\"z\":3}", "n", 2},
    {"NestedIsNotLookedInto", "{\"o\":{\"n\":5}}", "n", -1},
    {"Largest", "{\"n\":2147483647}", "n", kMax},
    {"JustBeyondTheLargest", "{\"n\":2147483648}", "n", -1},
    {"Smallest", "{\"n\":-2147483648}", "n", kMin},
    {"JustBelowTheSmallest", "{\"n\":-2147483649}", "n", -1},
    {"Unsigned32Largest", "{\"n\":4294967295}", "n", -1},
    {"Unsigned32Wrap", "{\"n\":4294967296}", "n", -1},
    {"Unsigned32WrapPlusOne", "{\"n\":4294967297}", "n", -1},
    {"Signed64Largest", "{\"n\":9223372036854775807}", "n", -1},
    {"Signed64Smallest", "{\"n\":-9223372036854775808}", "n", -1},
    {"Unsigned64Range", "{\"n\":9223372036854775808}", "n", -1},
    {"Unsigned64Largest", "{\"n\":18446744073709551615}", "n", -1},
    {"Beyond64Bits", "{\"n\":18446744073709551616}", "n", -1},
    {"StringOfDigits", "{\"n\":\"42\"}", "n", -1},
    {"EmptyString", "{\"n\":\"\"}", "n", -1},
    {"Fraction", "{\"n\":1.5}", "n", -1},
    {"WholeFraction", "{\"n\":42.0}", "n", -1},
    {"Exponent", "{\"n\":1e3}", "n", -1},
    {"NegativeFraction", "{\"n\":-1.5}", "n", -1},
    {"True", "{\"n\":true}", "n", -1},
    {"False", "{\"n\":false}", "n", -1},
    {"Object", "{\"n\":{\"v\":42}}", "n", -1},
    {"Array", "{\"n\":[42]}", "n", -1},
    {"EmptyArray", "{\"n\":[]}", "n", -1},
};

class GetIntFromJsonObjectTest : public ::testing::TestWithParam<GetIntCase> {};

TEST_P(GetIntFromJsonObjectTest, GivesTheMemberOrMinusOne)
{
    const GetIntCase &c = GetParam();
    SCOPED_TRACE(c.json != nullptr ? c.json : "(no object)");
    json_object *document = nullptr;
    if (c.json != nullptr) {
        document = json_tokener_parse(c.json);
        // A failed parse also yields null, and a null object gives -1, so without this stop a
        // malformed row that expects -1 would pass for the wrong reason.
        ASSERT_NE(document, nullptr) << "the case's JSON does not parse";
    }
    // The copy is needed because json-c owns the returned text and reuses its buffer at the next
    // serialization of the same object.
    const std::string before = document != nullptr ? json_object_to_json_string(document) : "";
    EXPECT_EQ(GetIntFromJsonObject(document, c.key), c.result);
    if (document != nullptr) {
        // The member is borrowed: the document is whole and still ours to put.
        EXPECT_EQ(std::string(json_object_to_json_string(document)), before);
        // json_object_put returns 1 only when it drops the last reference and frees the object.
        EXPECT_EQ(json_object_put(document), 1) << "the document had another reference";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GetIntFromJsonObjectTest, ::testing::ValuesIn(kGetIntCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// Objects made in code rather than parsed: json-c's own 64-bit integers.
TEST(GetIntFromJsonObjectBuiltTest, IntegersMadeInCodeAtTheRangeBounds)
{
    // The input is 64 bits wide so that it can hold values just outside the 32-bit range; kMax and
    // kMin are widened before the 1 is added or subtracted, since doing that in 32 bits would
    // overflow.
    struct {
        int64_t value;
        int32_t result;
    } const cases[] = {
        {0, 0},
        {kMax, kMax},
        {static_cast<int64_t>(kMax) + 1, -1},
        {kMin, kMin},
        {static_cast<int64_t>(kMin) - 1, -1},
        {std::numeric_limits<int64_t>::max(), -1},
        {std::numeric_limits<int64_t>::min(), -1},
    };
    for (const auto &c : cases) {
        json_object *object = json_object_new_object();
        ASSERT_NE(object, nullptr);
        // The object takes over the new integer's reference, so the single put below frees both.
        json_object_object_add(object, "n", json_object_new_int64(c.value));
        EXPECT_EQ(GetIntFromJsonObject(object, "n"), c.result) << c.value;
        EXPECT_EQ(json_object_put(object), 1);
    }
    json_object *object = json_object_new_object();
    ASSERT_NE(object, nullptr);
    json_object_object_add(object, "n", json_object_new_uint64(std::numeric_limits<uint64_t>::max()));
    // 7.0 has a whole value but is stored as a double, and the stored type decides.
    json_object_object_add(object, "d", json_object_new_double(7.0));
    // json-c represents JSON null as a null pointer, so this key exists without a value, unlike a
    // missing key.
    json_object_object_add(object, "z", nullptr);
    EXPECT_EQ(GetIntFromJsonObject(object, "n"), -1);
    EXPECT_EQ(GetIntFromJsonObject(object, "d"), -1);
    EXPECT_EQ(GetIntFromJsonObject(object, "z"), -1);
    EXPECT_EQ(json_object_put(object), 1);
}

}  // namespace
