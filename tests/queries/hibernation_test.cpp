// VEXOPEXAIsHostHibernation against replies of every shape: the result and
// the caller's flag afterwards, which starts out holding a mark.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "query_support.h"

namespace vexo::test::queries {
namespace {

// Runs the hibernation query against a fake host that wraps each row's "data" text in a successful
// reply, then checks the return value, the caller's flag, the connection count and the log. Only a
// JSON boolean is accepted: true stores 1 and false stores 0, both with result 0. The other rows
// give -1 and leave the flag at its mark, 77, which differs from both stored values, so a stray
// write shows.
struct HibernationCase {
    const char *name;
    std::string data;  // the reply's "data" member
    int result;
    int32_t after;
};

void PrintTo(const HibernationCase &c, std::ostream *out)
{
    *out << c.name;
}

// No conversion to boolean is allowed. Under json-c's own conversion the number 1 and even the
// string "false", being non-empty, would count as true, yet these rows expect -1 and an unchanged
// flag.
const HibernationCase kHibernationCases[] = {
    {"True", "{\"is_hibernation\":true}", 0, 1},
    {"False", "{\"is_hibernation\":false}", 0, 0},
    {"TrueAmongOthers", "{\"state\":\"x\",\"is_hibernation\":true,\"since\":12}", 0, 1},
    {"NumberOne", "{\"is_hibernation\":1}", -1, kHibernationMark},
    {"NumberZero", "{\"is_hibernation\":0}", -1, kHibernationMark},
    {"Fraction", "{\"is_hibernation\":1.0}", -1, kHibernationMark},
    {"StringTrue", "{\"is_hibernation\":\"true\"}", -1, kHibernationMark},
    {"StringFalse", "{\"is_hibernation\":\"false\"}", -1, kHibernationMark},
    {"EmptyString", "{\"is_hibernation\":\"\"}", -1, kHibernationMark},
    {"Null", "{\"is_hibernation\":null}", -1, kHibernationMark},
    {"Missing", "{\"hibernation\":true}", -1, kHibernationMark},
    {"Object", "{\"is_hibernation\":{\"value\":true}}", -1, kHibernationMark},
    {"ArrayOfTrue", "{\"is_hibernation\":[true]}", -1, kHibernationMark},
    {"DataEmptyObject", "{}", -1, kHibernationMark},
    {"DataNumber", "1", -1, kHibernationMark},
    {"DataTrue", "true", -1, kHibernationMark},
    {"DataArray", "[true]", -1, kHibernationMark},
    {"DataArrayOfTheObject", "[{\"is_hibernation\":true}]", -1, kHibernationMark},
    {"DataString", "\"is_hibernation\"", -1, kHibernationMark},
};

class HibernationReplyTest : public QueryTest, public ::testing::WithParamInterface<HibernationCase> {};

TEST_P(HibernationReplyTest, ResultAndFlag)
{
    const HibernationCase &c = GetParam();
    SCOPED_TRACE(c.data);
    FakeHost host(GoodReply(c.data));
    int32_t flag = kHibernationMark;
    EXPECT_EQ(VEXOPEXAIsHostHibernation(&flag), c.result);
    EXPECT_EQ(flag, c.after);
    host.WaitIdle();
    // Rows that fail also expect exactly one connection: an unusable answer is not asked for
    // again.
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_NO_LOG();
}

INSTANTIATE_TEST_SUITE_P(Cases, HibernationReplyTest, ::testing::ValuesIn(kHibernationCases),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace vexo::test::queries
