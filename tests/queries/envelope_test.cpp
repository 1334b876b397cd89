// Replies whose envelope is not usable: every query fails, writes nothing to
// the caller and logs nothing, whatever the answer members say.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "query_support.h"

namespace vexo::test::queries {
namespace {

struct EnvelopeCase {
    const char *name;
    std::string payload;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const EnvelopeCase &c, std::ostream *out)
{
    *out << c.name;
}

// A std::string, so that + joins it to literals. It stands above the table because objects in one
// file are initialised in order and the table's entries read it.
const std::string kData = kAllMembers;

// Entries built on kData carry correct answers, so only the envelope can make the query fail.
// There success has to be the boolean true at the top level: 1, the text "true" and [true] do not
// count, nor does a key spelled Success.
const EnvelopeCase kEnvelopeCases[] = {
    {"NotJson", "not json"},
    {"EmptyPayload", ""},
    {"CutShort", GoodReply(kData).substr(0, 40)},
    {"TrailingBraceMissing", GoodReply(kData).substr(0, GoodReply(kData).size() - 1)},
    {"TopLevelArray", "[" + GoodReply(kData) + "]"},
    {"TopLevelString", "\"success\""},
    {"TopLevelNumber", "1"},
    {"TopLevelTrue", "true"},
    {"TopLevelNull", "null"},
    {"SuccessFalse", Reply("false", kData)},
    {"SuccessNumberOne", Reply("1", kData)},
    {"SuccessStringTrue", Reply("\"true\"", kData)},
    {"SuccessNull", Reply("null", kData)},
    {"SuccessObject", Reply("{}", kData)},
    {"SuccessArrayOfTrue", Reply("[true]", kData)},
    {"SuccessMissing", "{\"data\":" + kData + "}"},
    {"SuccessKeyOfOtherCase", "{\"Success\":true,\"data\":" + kData + "}"},
    {"SuccessOnlyInsideData",
     "{\"data\":{\"success\":true,\"serialnumber\":\"S-1\",\"majorversion\":1,\"minorversion\":2,"
     "\"buildnumber\":3,\"smallfixnumber\":4,\"is_hibernation\":true}}"},
    {"DataMissing",
     "{\"success\":true,\"serialnumber\":\"S-1\",\"majorversion\":1,\"minorversion\":2,"
     "\"buildnumber\":3,\"smallfixnumber\":4,\"is_hibernation\":true}"},
    {"DataNull", Reply("true", "null")},
    {"EmptyObject", "{}"},
};

// Each of the 21 payloads is tried with each query, since all share the envelope rules.
class EnvelopeTest : public QueryTest,
                     public ::testing::WithParamInterface<std::tuple<EnvelopeCase, Query>> {};

TEST_P(EnvelopeTest, FailsWritingNothingAndLoggingNothing)
{
    const auto &[c, query] = GetParam();
    SCOPED_TRACE(c.payload);
    FakeHost host(c.payload);
    CallerStorage storage;
    EXPECT_EQ(storage.Call(query), -1);
    EXPECT_TRUE(storage.Untouched());
    host.WaitIdle();
    // One connection shows that the request did reach the host and was not repeated after the bad
    // reply.
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_NO_LOG();
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeTest,
                         ::testing::Combine(::testing::ValuesIn(kEnvelopeCases),
                                            ::testing::ValuesIn(kAllQueries)),
                         CaseAndQueryName());

// Members beside "success" and "data", at either level, change nothing.
TEST_F(QueryTest, OtherMembersAtEitherLevelAreIgnored)
{
    const std::string data =
        "{\"note\":\"x\",\"serialnumber\":\"S-1\",\"majorversion\":1,\"minorversion\":2,\"buildnumber\":3,"
        "\"smallfixnumber\":4,\"is_hibernation\":true,\"extra\":[1,2,{\"a\":null}]}";
    // The code of -1 and the error member look like a failure but must not count as one.
    FakeHost host("{\"api\":\"x\",\"success\":true,\"code\":-1,\"data\":" + data + ",\"error\":null}");
    // One storage serves all the calls; each query fills its own field, and the fields are checked
    // together at the end.
    CallerStorage storage;
    for (Query query : kAllQueries) {
        EXPECT_EQ(storage.Call(query), 0) << QueryName(query);
    }
    EXPECT_STREQ(storage.serial.c_str(), "S-1");
    EXPECT_TRUE(SameVersion(storage.version, HostVersionInfo{1, 2, 3, 4})) << Describe(storage.version);
    EXPECT_EQ(storage.hibernation, 1);
    host.WaitIdle();
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::queries
