// The README's tables and the man pages name every setting of the table in
// settings.h with its range and its default; they, the Python module and the
// completion name every host fact and error code of the wire contract.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "settings.h"
#include "vexo/host_contract.h"

namespace vexo::hostd {
namespace {

std::string Slurp(const std::string &path)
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
        const std::string member_row = LineWith(readme, "| `" + std::string(setting.member) + "`");
        EXPECT_FALSE(member_row.empty()) << setting.member << " has no row in the member table";
        EXPECT_TRUE(Has(member_row, setting.default_text)) << setting.member << ": " << member_row;
        // A switch takes no value: its option stands alone in the cell.
        const std::string option_row = LineWith(
            readme, "| `" + std::string(setting.option) + (setting.kind == SettingKind::kSwitch ? "`" : " "));
        EXPECT_FALSE(option_row.empty()) << setting.option << " has no row in the option table";
        if (setting.kind == SettingKind::kInteger) {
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

// Where the checkout's own files are: the man pages' folder is in it.
std::string SourceFile(std::string_view relative)
{
    std::string root = PEXA_HOSTD_MAN_DIR;
    root.erase(root.rfind('/'));
    return root + "/" + std::string(relative);
}

// The options `pexa-hostd --help` lists.
std::set<std::string> HelpOptions()
{
    const std::string command = std::string("'") + PEXA_HOSTD_BINARY + "' --help";
    const std::unique_ptr<FILE, int (*)(FILE *)> help(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    char chunk[4096];
    std::size_t got = 0;
    while (help && (got = std::fread(chunk, 1, sizeof chunk, help.get())) > 0) {
        text.append(chunk, got);
    }
    std::set<std::string> options;
    const std::regex option(R"((^|\n) +(-[a-z], )?(--[a-z-]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator();
         ++it) {
        options.insert((*it)[3]);
    }
    return options;
}

// The member lists of a guest entry name exactly the settings a guest may
// set for itself.
TEST(SettingsDocTest, GuestEntriesListExactlyThePerGuestSettings)
{
    const std::string config_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.conf.5.scd");
    const std::string readme = Slurp(PEXA_HOSTD_README);
    const std::string page_list = ParagraphWith(config_page, "*guests*");
    const std::size_t start = readme.find("* **Guests.**");
    ASSERT_NE(start, std::string::npos);
    const std::string readme_list = readme.substr(start, readme.find("\n* ", start + 1) - start);
    ASSERT_FALSE(page_list.empty());
    for (const Setting &setting : kSettings) {
        const std::string member(setting.member);
        EXPECT_EQ(Has(page_list, "*" + member + "*"), setting.per_guest) << member << ": " << page_list;
        EXPECT_EQ(Has(readme_list, "`" + member + "`"), setting.per_guest) << member << ": " << readme_list;
    }
}

TEST(ContractDocTest, ReadmeAndManPageExplainEveryErrorCode)
{
    const std::string readme = Slurp(PEXA_HOSTD_README);
    const std::string daemon_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.8.scd");
    for (const wire::ErrorInfo &error : wire::kErrors) {
        const std::string code = std::to_string(static_cast<int>(error.code));
        EXPECT_FALSE(LineWith(readme, "| " + code + "  |").empty()) << code << " has no row in the README";
        EXPECT_TRUE(Has(daemon_page, "\n*" + code + "*") || Has(daemon_page, ", *" + code + "*"))
            << code << " is not explained in pexa-hostd(8)";
    }
}

// The codes `text` names, one by one ("300", "310/311/312", "400 and 401")
// or as ranges ("310 to 312", "100..203").
std::set<int> CodesNamedIn(const std::string &text)
{
    std::set<int> codes;
    const std::regex code(R"(\b([1-5][0-9][0-9])(?:(?: to |\.\.)([1-5][0-9][0-9]))?\b)");
    for (auto match = std::sregex_iterator(text.begin(), text.end(), code); match != std::sregex_iterator();
         ++match) {
        const int first = std::stoi((*match)[1]);
        const int last = (*match)[2].matched ? std::stoi((*match)[2]) : first;
        for (int c = first; c <= last; ++c) {
            codes.insert(c);
        }
    }
    return codes;
}

// The guest tool explains every refusal in words; its page and README say
// which codes those are, so a code added to the contract must be named there.
TEST(ContractDocTest, ToolPageAndReadmeNameEveryCodeTheToolExplains)
{
    const std::string page = Slurp(PEXA_HOSTD_MAN_DIR "/vexopexa.1.scd");
    const std::string readme = Slurp(SourceFile("tool/README.md"));
    const std::size_t start = page.find("a refusal by the");
    ASSERT_NE(start, std::string::npos);
    const std::set<int> in_page =
        CodesNamedIn(page.substr(start, page.find("answer the library", start) - start));
    const std::set<int> in_readme = CodesNamedIn(LineWith(readme, "`refused by the host service:"));
    for (const wire::ErrorInfo &error : wire::kErrors) {
        const int code = static_cast<int>(error.code);
        EXPECT_TRUE(in_page.count(code) != 0) << code << " is not named in vexopexa(1)'s refusals";
        EXPECT_TRUE(in_readme.count(code) != 0) << code << " is not named in tool/README.md's refusals";
    }
}

TEST(ContractDocTest, ManPagesAndCompletionNameEveryHostFact)
{
    const std::string daemon_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.8.scd");
    const std::string config_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.conf.5.scd");
    const std::string completion = Slurp(SourceFile("tool/completion/pexa-hostd"));
    const std::string option = ParagraphWith(daemon_page, "*--withhold*");
    const std::string member = ParagraphWith(config_page, "*withhold*");
    std::string names;
    for (const wire::HostFactInfo &fact : wire::kHostFacts) {
        const std::string name(fact.name);
        EXPECT_TRUE(Has(option, "*" + name + "*")) << option;
        EXPECT_TRUE(Has(member, "*\"" + name + "\"*")) << member;
        EXPECT_TRUE(Has(member, std::to_string(static_cast<int>(fact.withheld)))) << member;
        names += (names.empty() ? "" : " ") + name;
    }
    EXPECT_TRUE(Has(completion, "-W \"" + names + "\"")) << "the completion of --withhold offers other facts";
}

TEST(ContractDocTest, ReadmeAndManPagesShowEveryRequestAndItsAnswerMembers)
{
    const std::string readme = Slurp(PEXA_HOSTD_README);
    const std::string daemon_page = Slurp(PEXA_HOSTD_MAN_DIR "/pexa-hostd.8.scd");
    const std::string library_page = Slurp(PEXA_HOSTD_MAN_DIR "/libvexopexa.3.scd");
    for (const wire::HostFactInfo &fact : wire::kHostFacts) {
        const std::string request(fact.request.data());
        const std::string row = LineWith(readme, "| `" + request + "`");
        EXPECT_FALSE(row.empty()) << request << " has no row in the README";
        EXPECT_TRUE(Has(daemon_page, "*" + request + "*")) << request << " is not in pexa-hostd(8)";
        EXPECT_TRUE(Has(library_page, "*" + request + "*")) << request << " is not in libvexopexa(3)";
        for (const wire::AnswerMember &member : fact.members) {
            if (!member.name.empty()) {
                EXPECT_TRUE(Has(row, "\"" + std::string(member.name) + "\"")) << row;
            }
        }
    }
}

TEST(ContractDocTest, CompletionOffersEveryOptionOfTheHelp)
{
    const std::string completion = Slurp(SourceFile("tool/completion/pexa-hostd"));
    const std::size_t start = completion.find("local options=\"");
    ASSERT_NE(start, std::string::npos);
    std::istringstream words(completion.substr(start + 15, completion.find('"', start + 15) - start - 15));
    std::set<std::string> offered;
    for (std::string word; words >> word;) {
        offered.insert(word);
    }
    const std::set<std::string> listed = HelpOptions();
    ASSERT_FALSE(listed.empty());
    for (const std::string &option : listed) {
        EXPECT_TRUE(offered.count(option) != 0) << "the completion does not offer " << option;
    }
    for (const Setting &setting : kSettings) {
        EXPECT_TRUE(listed.count(std::string(setting.option)) != 0) << setting.option << " is not in --help";
    }
}

TEST(ContractDocTest, PythonModuleTellsEveryCodeAndAsksEveryFactAsTheContractDoes)
{
    const std::string module = Slurp(SourceFile("python/vexopexa/__init__.py"));
    ASSERT_FALSE(module.empty());
    const std::size_t start = module.find("_REFUSALS = {");
    ASSERT_NE(start, std::string::npos);
    const std::string table = module.substr(start, module.find("\n}", start) - start);
    std::size_t rows = 0;
    for (std::size_t at = table.find("\n    "); at != std::string::npos; at = table.find("\n    ", at + 1)) {
        ++rows;
    }
    EXPECT_EQ(rows, wire::kErrors.size()) << table;
    for (const wire::ErrorInfo &error : wire::kErrors) {
        const std::string row = "    " + std::to_string(static_cast<int>(error.code)) + ": \"" +
                                std::string(error.explanation) + "\",";
        EXPECT_TRUE(Has(table, row)) << "the Python module lacks " << row;
    }
    for (const wire::HostFactInfo &fact : wire::kHostFacts) {
        const std::string request(fact.request.data());
        EXPECT_TRUE(Has(module, "'" + request + "'")) << "the Python module does not ask " << request;
    }
}

}  // namespace
}  // namespace vexo::hostd
