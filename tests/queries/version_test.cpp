// VEXOPEXAGetHostVersion against replies of every shape: the result and each
// of the four fields afterwards, which start out holding marks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include "query_support.h"

namespace vexo::test::queries {
namespace {

// Checks the version query through the four fields of the caller's record, which start with
// distinct marks. The rows show the fields being filled in the order major, minor, build,
// smallfix, with a member that is missing or not a 32-bit integer counting as -1. The first
// negative value is still stored, then ends the call with -1, so later fields keep their marks.
// Success needs four values of zero or more.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct VersionCase {
    const char *name;
    std::string data;  // the reply's "data" member
    int result;
    // A -1 here was stored by the call, while 222, 333 or 444 means that the call ended before
    // reaching that field.
    HostVersionInfo after;
};

void PrintTo(const VersionCase &c, std::ostream *out)
{
    *out << c.name;
}

// A "data" object with the four members in this order, each given as JSON
// text; an empty text leaves that member out.
std::string Data(const std::string &major, const std::string &minor, const std::string &build,
                 const std::string &smallfix)
{
    std::string members;
    // The table points at the parameters instead of copying them, which is fine because it does
    // not outlive the call.
    const std::pair<const char *, const std::string *> all[] = {{"majorversion", &major},
                                                                {"minorversion", &minor},
                                                                {"buildnumber", &build},
                                                                {"smallfixnumber", &smallfix}};
    for (const auto &[key, value] : all) {
        if (!value->empty()) {
            // The comma depends on what has been written so far and not on the position, so
            // leaving out the first member still gives valid JSON: Data("", "2", "", "4") yields
            // {"minorversion":2,"smallfixnumber":4}. Values go in without added quotes, so a
            // string value must bring its own.
            members += (members.empty() ? "\"" : ",\"") + std::string(key) + "\":" + *value;
        }
    }
    return "{" + members + "}";
}

// TwoNegatives traces the rule: 1 is stored, -2 is stored and ends the call, and -3 is never
// reached, which leaves {1, -2, 333, 444}. The order is that of the fields, not of the JSON text,
// as MembersInOtherOrder shows for a good reply. In MinorBeyond32Bits, 4294967297 cut to 32 bits
// would pass as 1, so the expected -1 proves a range check.
const VersionCase kVersionCases[] = {
    {"Good", Data("1", "2", "3", "4"), 0, {1, 2, 3, 4}},
    {"MembersInOtherOrder",
     "{\"smallfixnumber\":4,\"buildnumber\":3,\"minorversion\":2,\"majorversion\":1}",
     0,
     {1, 2, 3, 4}},
    {"AllZeros", Data("0", "0", "0", "0"), 0, {0, 0, 0, 0}},
    {"NegativeZero", Data("-0", "0", "0", "0"), 0, {0, 0, 0, 0}},
    {"AllAtTheLargest",
     Data("2147483647", "2147483647", "2147483647", "2147483647"),
     0,
     {kMax, kMax, kMax, kMax}},
    {"MixedLarge", Data("10", "2147483647", "65536", "4294967"), 0, {10, kMax, 65536, 4294967}},
    // The first negative ends the call; the ones after it stay as they were.
    {"MinorNegative", Data("7", "-1", "3", "4"), -1, {7, -1, 333, 444}},
    {"MajorNegative", Data("-5", "2", "3", "4"), -1, {-5, 222, 333, 444}},
    {"BuildNegative", Data("1", "2", "-9", "4"), -1, {1, 2, -9, 444}},
    {"SmallfixAtTheSmallest", Data("1", "2", "3", "-2147483648"), -1, {1, 2, 3, kMin}},
    {"TwoNegatives", Data("1", "-2", "-3", "4"), -1, {1, -2, 333, 444}},
    // Beyond 32 bits is no value at all.
    {"MajorJustBeyondTheLargest", Data("2147483648", "2", "3", "4"), -1, {-1, 222, 333, 444}},
    {"MinorBeyond32Bits", Data("1", "4294967297", "3", "4"), -1, {1, -1, 333, 444}},
    {"BuildJustBelowTheSmallest", Data("1", "2", "-2147483649", "4"), -1, {1, 2, -1, 444}},
    {"SmallfixBeyond64Bits", Data("1", "2", "3", "18446744073709551616"), -1, {1, 2, 3, -1}},
    {"SmallfixLargestUnsigned64", Data("1", "2", "3", "18446744073709551615"), -1, {1, 2, 3, -1}},
    {"MajorBelow64Bits", Data("-9223372036854775809", "2", "3", "4"), -1, {-1, 222, 333, 444}},
    // Missing or null.
    {"MajorMissing", Data("", "2", "3", "4"), -1, {-1, 222, 333, 444}},
    {"MinorMissing", Data("1", "", "3", "4"), -1, {1, -1, 333, 444}},
    {"BuildNull", Data("1", "2", "null", "4"), -1, {1, 2, -1, 444}},
    {"SmallfixMissing", Data("1", "2", "3", ""), -1, {1, 2, 3, -1}},
    {"SmallfixNull", Data("1", "2", "3", "null"), -1, {1, 2, 3, -1}},
    {"KeyOfOtherCase",
     "{\"Majorversion\":1,\"minorversion\":2,\"buildnumber\":3,\"smallfixnumber\":4}",
     -1,
     {-1, 222, 333, 444}},
    // Not an integer.
    {"BuildStringOfDigits", Data("1", "2", "\"3\"", "4"), -1, {1, 2, -1, 444}},
    {"BuildFraction", Data("1", "2", "1.5", "4"), -1, {1, 2, -1, 444}},
    {"BuildWholeFraction", Data("1", "2", "3.0", "4"), -1, {1, 2, -1, 444}},
    {"BuildExponent", Data("1", "2", "1e3", "4"), -1, {1, 2, -1, 444}},
    {"BuildTrue", Data("1", "2", "true", "4"), -1, {1, 2, -1, 444}},
    {"BuildObject", Data("1", "2", "{\"value\":3}", "4"), -1, {1, 2, -1, 444}},
    {"BuildArray", Data("1", "2", "[3]", "4"), -1, {1, 2, -1, 444}},
    {"MajorFalse", Data("false", "2", "3", "4"), -1, {-1, 222, 333, 444}},
    {"SmallfixString", Data("1", "2", "3", "\"four\""), -1, {1, 2, 3, -1}},
    // "data" that holds no members at all.
    {"DataEmptyObject", "{}", -1, {-1, 222, 333, 444}},
    {"DataNumber", "7", -1, {-1, 222, 333, 444}},
    {"DataArray", "[1,2,3,4]", -1, {-1, 222, 333, 444}},
    {"DataArrayOfTheObject", "[" + Data("1", "2", "3", "4") + "]", -1, {-1, 222, 333, 444}},
    {"DataString", "\"1.2.3.4\"", -1, {-1, 222, 333, 444}},
    {"DataFalse", "false", -1, {-1, 222, 333, 444}},
};

class VersionReplyTest : public QueryTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionReplyTest, ResultAndFields)
{
    const VersionCase &c = GetParam();
    SCOPED_TRACE(c.data);
    FakeHost host(GoodReply(c.data));
    HostVersionInfo version = kVersionMarks;
    EXPECT_EQ(VEXOPEXAGetHostVersion(&version), c.result);
    EXPECT_TRUE(SameVersion(version, c.after))
        << "got " << Describe(version) << ", want " << Describe(c.after);
    host.WaitIdle();
    // One connection serves all four fields, and a failing row does not lead to a second request.
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_NO_LOG();
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionReplyTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

// A record the caller reuses is overwritten in full by a good reply.
TEST_F(QueryTest, AGoodReplyOverwritesEveryField)
{
    FakeHost host(GoodReply(Data("5", "6", "7", "8")));
    // The old values are negative on purpose: they must neither survive a good reply nor count as
    // a failure of the new call.
    HostVersionInfo version = {-1, -1, -1, -1};
    // The second half relies on the 5, 6, 7, 8 left by this call, so a failure here has to end the
    // test.
    ASSERT_EQ(VEXOPEXAGetHostVersion(&version), 0);
    EXPECT_TRUE(SameVersion(version, HostVersionInfo{5, 6, 7, 8})) << Describe(version);
    // Only the major version is sent now. 9 is stored, the missing minor version is stored as -1
    // and ends the call, and 7 and 8 remain from the earlier reply. After a result of -1 the
    // record can therefore mix old and new values, and is meaningful as a whole only after 0.
    host.SetScript({HostStep::ReadRequest(), HostStep::Frame(GoodReply(Data("9", "", "", "")))});
    EXPECT_EQ(VEXOPEXAGetHostVersion(&version), -1);
    EXPECT_TRUE(SameVersion(version, HostVersionInfo{9, -1, 7, 8})) << Describe(version);
    host.WaitIdle();
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::queries
