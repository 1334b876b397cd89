// The README's tables and the man pages name every setting of the table in
// settings.h with its range and its default.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "settings.h"

namespace pexa::hostd {
namespace {

std::string Slurp(const char *path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of `text` holding `key`, or "" when none does.
std::string LineWith(const std::string &text, const std::string &key)
{
    const std::size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// The paragraph of a man page that starts with `key`, up to the blank line.
std::string ParagraphWith(const std::string &text, const std::string &key)
{
    const std::size_t at = text.find("\n" + key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = text.find("\n\n", at + 1);
    const std::string raw = text.substr(at + 1, end - at - 1);
    // The lines are wrapped and indented: join them with single spaces.
    std::string paragraph;
    for (const char c : raw) {
        const bool blank = c == '\n' || c == '\t' || c == ' ';
        if (!blank) {
            paragraph += c;
        } else if (!paragraph.empty() && paragraph.back() != ' ') {
            paragraph += ' ';
        }
    }
    return paragraph;
}

std::string Number(std::int64_t value)
{
    return std::to_string(value);
}

TEST(SettingsDocTest, ReadmeTablesNameEveryIntegerSettingWithRangeAndDefault)
{
    const std::string readme = Slurp(PEXA_HOSTD_README);
    ASSERT_FALSE(readme.empty());
    for (const IntegerSetting &setting : kIntegerSettings) {
        const std::string range = Number(setting.min) + ".." + Number(setting.max);
        const std::string member_row = LineWith(readme, "| `" + std::string(setting.member) + "`");
        EXPECT_NE(member_row.find(range), std::string::npos) << setting.member << ": " << member_row;
        EXPECT_NE(member_row.find(setting.default_text), std::string::npos)
            << setting.member << ": " << member_row;
        const std::string option_row = LineWith(readme, "| `" + std::string(setting.option) + " N`");
        EXPECT_NE(option_row.find(range), std::string::npos) << setting.option << ": " << option_row;
        EXPECT_NE(option_row.find(setting.default_text), std::string::npos)
            << setting.option << ": " << option_row;
    }
}

TEST(SettingsDocTest, ManPagesNameEveryIntegerSettingWithRangeAndDefault)
{
    const std::string daemon_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.8.scd");
    const std::string config_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.conf.5.scd");
    ASSERT_FALSE(daemon_page.empty());
    ASSERT_FALSE(config_page.empty());
    for (const IntegerSetting &setting : kIntegerSettings) {
        const std::string range = Number(setting.min) + " to " + Number(setting.max);
        const std::string fallback = "Default: " + std::string(setting.default_text) + ".";
        const std::string member = ParagraphWith(config_page, "*" + std::string(setting.member) + "*");
        EXPECT_NE(member.find(range), std::string::npos) << setting.member << ": " << member;
        EXPECT_NE(member.find(fallback), std::string::npos) << setting.member << ": " << member;
        if (!setting.reloadable) {
            EXPECT_NE(member.find("next start"), std::string::npos) << setting.member << ": " << member;
        }
        const std::string option = ParagraphWith(daemon_page, "*" + std::string(setting.option) + "*");
        EXPECT_NE(option.find(range), std::string::npos) << setting.option << ": " << option;
        EXPECT_NE(option.find(fallback), std::string::npos) << setting.option << ": " << option;
    }
}

}  // namespace
}  // namespace pexa::hostd
