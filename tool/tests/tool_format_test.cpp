// The tool's wording of durations, error codes and values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "facts.h"
#include "render.h"
#include "tool_test_util.h"

namespace vexotool {
namespace {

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
    for (const Case &c :
         {Case{0x0D00, "bad parameter"}, Case{0x0900, "open failed"}, Case{0x0A00, "read failed"},
          Case{0x0200, "out of memory"}, Case{0, "failed"}, Case{0x1234, "failed"}}) {
        EXPECT_EQ(CoreErrorWords(c.code), c.words) << c.code;
    }
}

TEST(ToolFormat, ListingAlignsLabelsAndNamesCodes)
{
    std::vector<FactResult> results(2);
    results[0].info = &Info(FactId::Docker);
    results[0].ok = true;
    results[0].value.kind = FactValue::Kind::Flag;
    results[0].value.flag = false;
    results[1].info = &Info(FactId::GuestSerial);
    results[1].error = CoreErrorWords(0x0A00);
    results[1].code = 0x0A00;
    EXPECT_EQ(Listing(results),
              "docker:       no\n"
              "guest serial: unavailable: read failed (code 0x0A00)\n");
    test::Json report = test::ParseJson(JsonReport(results));
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(json_object_get_int(test::Member(test::Member(report.get(), "guest_serial"), "code")), 0x0A00);
    EXPECT_FALSE(json_object_get_boolean(test::Member(test::Member(report.get(), "docker"), "value")));
}

}  // namespace
}  // namespace vexotool
