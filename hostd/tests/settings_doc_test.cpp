// The README's tables and the man pages name every setting of the table in
// settings.h with its range and its default.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "settings.h"

namespace vexo::hostd {
namespace {

// A file that cannot be opened gives an empty string rather than an error, which is why both tests
// assert that each text is non-empty before they search it.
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
    // On the first line rfind returns npos, and adding 1 wraps that to 0, the start of the text.
    // On a last line without a newline the count below is huge, and substr cuts it at the end.
    const std::size_t begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// The paragraph of a man page that starts with `key`, up to the blank line.
std::string ParagraphWith(const std::string &text, const std::string &key)
{
    // The leading newline ties the key to the start of a line, so a mention in the middle of a
    // sentence does not match.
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
            // Blanks before the first word are dropped and a run of them becomes one space:
            // "*a*\n\tDefault:  5." turns into "*a* Default: 5.". Without this, a phrase wrapped
            // over two lines would not be found.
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

bool Has(const std::string &text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// Without the man page's markup (*bold*, _underlined_, quotes), so that a
// default compares as the table writes it.
std::string Plain(std::string_view text)
{
    std::string plain;
    for (const char c : text) {
        // This also drops underscores inside a word, so a_b becomes ab. Both sides of a comparison
        // must therefore go through Plain.
        if (c != '*' && c != '_' && c != '"') {
            plain += c;
        }
    }
    return plain;
}

TEST(SettingsDocTest, ReadmeTablesNameEverySettingWithItsDefault)
{
    const std::string readme = Slurp(PEXA_HOSTD_README);
    ASSERT_FALSE(readme.empty());
    for (const Setting &setting : kSettings) {
        // The closing backtick keeps a name from matching the row of a longer name that begins
        // with it. The option key below ends in a space for the same reason.
        const std::string member_row = LineWith(readme, "| `" + std::string(setting.member) + "`");
        EXPECT_FALSE(member_row.empty()) << setting.member << " has no row in the member table";
        EXPECT_TRUE(Has(member_row, setting.default_text)) << setting.member << ": " << member_row;
        const std::string option_row = LineWith(readme, "| `" + std::string(setting.option) + " ");
        EXPECT_FALSE(option_row.empty()) << setting.option << " has no row in the option table";
        if (setting.kind == SettingKind::kInteger) {
            // The README writes a range with two dots, so 1 and 64 give "1..64"; the man pages
            // write "1 to 64".
            const std::string range = Number(setting.min) + ".." + Number(setting.max);
            EXPECT_TRUE(Has(member_row, range)) << setting.member << ": " << member_row;
            EXPECT_TRUE(Has(option_row, range)) << setting.option << ": " << option_row;
            EXPECT_TRUE(Has(option_row, setting.default_text)) << setting.option << ": " << option_row;
        }
    }
}

TEST(SettingsDocTest, ManPagesNameEverySettingWithItsDefault)
{
    const std::string daemon_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.8.scd");
    const std::string config_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.conf.5.scd");
    ASSERT_FALSE(daemon_page.empty());
    ASSERT_FALSE(config_page.empty());
    for (const Setting &setting : kSettings) {
        const std::string member = ParagraphWith(config_page, "*" + std::string(setting.member) + "*");
        EXPECT_FALSE(member.empty()) << setting.member << " is not described";
        const std::string option = ParagraphWith(daemon_page, "*" + std::string(setting.option) + "*");
        EXPECT_FALSE(option.empty()) << setting.option << " is not described";
        // An empty default would otherwise demand the text "Default: ." from the page.
        if (!setting.default_text.empty()) {
            // The full stop ends the value: "Default: 10." is not found in "Default: 100.".
            const std::string fallback = "Default: " + Plain(setting.default_text) + ".";
            EXPECT_TRUE(Has(Plain(member), fallback)) << setting.member << ": " << member;
        }
        // Checked in one direction only: a reloadable setting whose paragraph has this phrase
        // still passes.
        if (!setting.reloadable) {
            EXPECT_TRUE(Has(member, "next start")) << setting.member << ": " << member;
        }
        if (setting.kind == SettingKind::kInteger) {
            const std::string range = Number(setting.min) + " to " + Number(setting.max);
            const std::string fallback = "Default: " + std::string(setting.default_text) + ".";
            EXPECT_TRUE(Has(member, range)) << setting.member << ": " << member;
            EXPECT_TRUE(Has(option, range)) << setting.option << ": " << option;
            EXPECT_TRUE(Has(option, fallback)) << setting.option << ": " << option;
        }
    }
}

}  // namespace
}  // namespace vexo::hostd
