// The log of pexa-hostd: escaping of operator text, and a sink that never
// makes its caller wait for a slow reader.
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {
namespace {

using namespace std::chrono_literals;
using test::Lines;
using test::ReadFile;
using test::ReadUntil;
using test::TempDir;

// A text handed to an escaping function and the text that must come back. Both are std::string, so
// an input may hold a zero byte, which would end a plain C string.
struct EscapeCase {
    std::string input;
    std::string escaped;
};

// Makes 33 cases: the 32 bytes from 0x00 to 0x1f, then DEL. Each stands between an 'a' and a 'b',
// so a byte that is dropped, or that ends the text early, shows up as a mismatch.
std::vector<EscapeCase> ControlByteCases()
{
    std::vector<EscapeCase> cases;
    for (int byte = 0; byte < 0x20; ++byte) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        // Three bytes have a short form and the rest keep two hex digits: 0x0a gives \n, but 0x0b
        // gives \x0b.
        const std::string escaped = byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : byte == '\r' ? "\\r" : hex;
        // The count of 1 keeps byte 0 as a character of the string.
        cases.push_back({"a" + std::string(1, static_cast<char>(byte)) + "b", "a" + escaped + "b"});
    }
    // The literal is split because a hex escape takes in as many hex digits as follow it, and 'b'
    // is one. The tables further down are split for the same reason.
    cases.push_back(
        {"a\x7f"
         "b",
         "a\\x7fb"});
    return cases;
}

TEST(HostdEscapeText, EscapesEveryControlByteAndDel)
{
    for (const EscapeCase &c : ControlByteCases()) {
        EXPECT_EQ(EscapeText(c.input), c.escaped);
        EXPECT_EQ(SanitizeLine(c.input), c.escaped);
    }
}

TEST(HostdEscapeText, KeepsValidUtf8AndEscapesEveryByteOfInvalidSequences)
{
    // An invalid sequence is escaped byte by byte, so the two bytes e2 82 become eight ASCII
    // characters. Being well formed is not enough to be kept: U+0080 and U+009B are valid UTF-8
    // and are still escaped, as controls, while U+00A0 just past them stays.
    const EscapeCase cases[] = {
        {"plain /etc/pexa-hostd/config.json", "plain /etc/pexa-hostd/config.json"},
        {"", ""},
        {"gr\xc3\xb6\xc3\x9f"
         "e",
         "gr\xc3\xb6\xc3\x9f"
         "e"},                                                       // U+00F6, U+00DF
        {"\xc2\xa0", "\xc2\xa0"},                                    // U+00A0, first after C1
        {"\xe2\x82\xac \xef\xbf\xbd", "\xe2\x82\xac \xef\xbf\xbd"},  // U+20AC, U+FFFD
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},                            // U+D7FF, last before surrogates
        {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},  // U+1F600, U+10FFFF
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},  // C1 control CSI
        {"\xc2\x80", "\\xc2\\x80"},
        {"\x80", "\\x80"},  // continuation byte alone
        {"\xbf\xbf", "\\xbf\\xbf"},
        {"\xff\xfe", "\\xff\\xfe"},                    // never in UTF-8
        {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
        {"\xc1\xbf", "\\xc1\\xbf"},                    // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong '/'
        {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},           // overlong U+07FF
        {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},  // overlong '/'
        {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},  // overlong U+FFFF
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate U+D800
        {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},           // surrogate U+DFFF
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // U+110000
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},  // truncated at the end
        {"\xe2\x82"
         "A",
         "\\xe2\\x82"
         "A"},  // truncated before ASCII
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        {"\xc3", "\\xc3"},
        {"\xc3\xc3\xb6", "\\xc3\xc3\xb6"},  // a lead byte, then a whole character
        {"x\x1b[2J\nforged", "x\\x1b[2J\\nforged"},
        // A line or paragraph separator starts a line for some readers; a
        // bidirectional control reorders what follows it.
        {"a\xe2\x80\xa8"
         "b",
         "a\\xe2\\x80\\xa8"
         "b"},
        {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
        {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
        {"\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        // Their neighbours are ordinary characters.
        {"\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    // No input here holds a backslash, which EscapeText doubles and SanitizeLine leaves alone, so
    // one expected text serves both functions.
    for (const EscapeCase &c : cases) {
        EXPECT_EQ(EscapeText(c.input), c.escaped) << c.escaped;
        EXPECT_EQ(SanitizeLine(c.input), c.escaped) << c.escaped;
    }
}

TEST(HostdEscapeText, BackslashesAndQuotesReadBackUnambiguously)
{
    // A literal backslash-n must not look like an escaped newline.
    EXPECT_EQ(EscapeText("a\\nb\n"), "a\\\\nb\\n");
    // EscapeText leaves a double quote as it is. Only QuoteText, which puts quotes around its
    // result, has to escape the ones inside.
    EXPECT_EQ(EscapeText("say \"hi\""), "say \"hi\"");
    EXPECT_EQ(QuoteText("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(QuoteText(""), "\"\"");
    // A finished line may hold escaped text already: not escaped twice.
    EXPECT_EQ(SanitizeLine("member \"a\\nb\": unknown\n"), "member \"a\\nb\": unknown\\n");
    // ESC and a backslash become the six characters \x1b\\, and a second pass through SanitizeLine
    // must not change them. Without that, text escaped by a caller would be escaped again on its
    // way into the log.
    EXPECT_EQ(SanitizeLine(EscapeText("\x1b\\")), EscapeText("\x1b\\"));
}

TEST(HostdEscapeText, CutsOverlongLinesBetweenCharactersAndMarksTheCut)
{
    // The limit counts bytes of the escaped result, with the three dots included. "abcdefg" at 6
    // therefore keeps three letters. The euro sign takes three bytes: at 7 there is room for four
    // before the dots, which holds 'a' and one sign, but after "ab" only two bytes are left and
    // the sign is dropped whole.
    const struct {
        std::string input;
        // Three control bytes escape to 12 bytes and fit a limit of 12. At 11 there are 8 bytes
        // before the dots, enough for two escapes; at 10 there are 7, enough for one.
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abc..."},
        {"a\xe2\x82\xac\xe2\x82\xac", 7, "a\xe2\x82\xac\xe2\x82\xac"},
        {"a\xe2\x82\xac\xe2\x82\xac"
         "b",
         8,
         "a\xe2\x82\xac\xe2\x82\xac"
         "b"},
        {"a\xe2\x82\xac\xe2\x82\xac"
         "b",
         7, "a\xe2\x82\xac..."},
        {"ab\xe2\x82\xac\xe2\x82\xac"
         "b",
         7, "ab..."},  // the euro sign is not split
        {"\x01\x02\x03", 12, "\\x01\\x02\\x03"},
        {"\x01\x02\x03", 11, "\\x01\\x02..."},
        {"\x01\x02\x03", 10, "\\x01..."},  // nor an escape
        {std::string(100000, '\n'), 20, "\\n\\n\\n\\n\\n\\n\\n\\n..."},
        // Escapes already in a finished message are not split either.
        {"ab\\x1b\\x1b", 9, "ab\\x1b..."},
        {"ab\\x1b\\x1b", 8, "ab..."},
        {"abc\\\\\\\"", 7, "abc\\\\\\\""},
        {"abc\\\\\\\"", 6, "abc..."},
    };
    for (const auto &c : cases) {
        const std::string cut = SanitizeLine(c.input, c.limit);
        EXPECT_EQ(cut, c.expected);
        // A cut may end below the limit, since units are not split: the 100000 newlines at limit
        // 20 give eight escapes and the dots, 19 bytes.
        EXPECT_LE(cut.size(), c.limit);
    }
}

// Plain style puts the program name before the message and shows no severity. Journal style puts
// the severity's number in angle brackets instead, from 3 for an error to 6 for information. In
// both, a newline inside the message is escaped and one real newline ends the line.
TEST(HostdLogSink, WritesOneLineInTheStyleOfItsReader)
{
    TempDir dir;
    const std::string path = dir.File("log");
    const struct {
        LogSink::Style style;
        Severity severity;
        std::string line;
    } cases[] = {
        {LogSink::Style::kPlain, Severity::kError, "pexa-hostd: it\\nbroke\n"},
        {LogSink::Style::kPlain, Severity::kInfo, "pexa-hostd: it\\nbroke\n"},
        {LogSink::Style::kJournal, Severity::kError, "<3>it\\nbroke\n"},
        {LogSink::Style::kJournal, Severity::kWarning, "<4>it\\nbroke\n"},
        {LogSink::Style::kJournal, Severity::kNotice, "<5>it\\nbroke\n"},
        {LogSink::Style::kJournal, Severity::kInfo, "<6>it\\nbroke\n"},
    };
    for (const auto &c : cases) {
        // O_TRUNC empties the file for each case, so what is read back is the line of that case
        // alone.
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        // The sink gets the bare descriptor number. Declared after fd, it is destroyed before fd
        // closes the file.
        LogSink sink(fd.Get(), c.style, 4096);
        sink.Write(c.severity, "it\nbroke");
        // A file is written at once, so the line is there before Write returns.
        EXPECT_EQ(ReadFile(path), c.line);
    }
}

TEST(HostdLogSink, CutsAnOverlongLineButKeepsItOneLine)
{
    TempDir dir;
    const std::string path = dir.File("log");
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    LogSink sink(fd.Get(), LogSink::Style::kPlain, 4096);
    // Each ESC byte escapes to four characters, so the whole message would come to about 4 MiB.
    sink.Write(Severity::kError, "member \"" + std::string(1 << 20, '\x1b') + "\"");
    const std::string log = ReadFile(path);
    // The first newline is also the last character, so there is exactly one. For an empty log both
    // sides would equal npos; the check of the beginning below catches that case.
    EXPECT_EQ(log.find('\n'), log.size() - 1);
    EXPECT_TRUE(log.starts_with("pexa-hostd: member \"\\x1b\\x1b")) << log.substr(0, 40);
    // The cut falls after a whole escape, and the closing quote of the message is lost with the
    // rest.
    EXPECT_TRUE(log.ends_with("\\x1b...\n")) << log.substr(log.size() - 40);
    EXPECT_LE(log.size(), 1100U);
}

// The value has the form device:inode, as systemd sets it in JOURNAL_STREAM. A process inherits
// that variable even when its output has been redirected, so the numbers must be compared with
// fstat() of the descriptor itself.
TEST(HostdLogSink, JournalStreamMustNameTheFileOfTheDescriptor)
{
    TempDir dir;
    const std::string path = dir.File("log");
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    struct stat info;
    ASSERT_EQ(::fstat(fd.Get(), &info), 0);
    const std::string device = std::to_string(info.st_dev);
    const std::string inode = std::to_string(info.st_ino);
    // Each refused value departs from the right one in a single way: another inode, another
    // device, a character too many at either end, a third field, or a part left out.
    const struct {
        std::string value;
        bool journal;
    } cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(info.st_ino + 1), false},
        {std::to_string(info.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + " ", false},
        {device + ":" + inode + ":1", false},
        {" " + device + ":" + inode, false},
        {device + inode, false},
        {device + ":", false},
        {":" + inode, false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(LogSink::IsJournalStream(fd.Get(), c.value.c_str()), c.journal) << c.value;
    }
    // A null pointer is what getenv() returns for a variable that is not set.
    EXPECT_FALSE(LogSink::IsJournalStream(fd.Get(), nullptr));
}

// Fills the pipe of `write_end` so that the next write would block, leaving
// the description blocking as it was.
std::size_t FillPipe(int write_end)
{
    // O_NONBLOCK belongs to the open file description, not to the descriptor number, so it would
    // stay on for the sink too if the old flags were not put back at the end.
    const int flags = ::fcntl(write_end, F_GETFL);
    (void)::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    // '#' does not occur in the log lines of the caller, which can thus tell where the filler
    // ends.
    const std::string chunk(4096, '#');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t wrote = ::write(write_end, chunk.data(), chunk.size());
        // A full pipe makes the nonblocking write fail with EAGAIN, which ends the loop; so would
        // another error.
        if (wrote <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(wrote);
    }
    (void)::fcntl(write_end, F_SETFL, flags);
    return filled;
}

TEST(HostdLogSink, AStalledPipeQueuesThenCountsWhatDidNotFit)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd read_end(fds[0]);
    const UniqueFd write_end(fds[1]);
    (void)::fcntl(write_end.Get(), F_SETPIPE_SZ, 4096);
    const std::size_t filler = FillPipe(write_end.Get());
    ASSERT_GT(filler, 0U);

    constexpr int kLines = 200;
    {
        // Room for some 20 lines of 50 bytes.
        LogSink sink(write_end.Get(), LogSink::Style::kPlain, 1000);
        for (int i = 0; i < kLines; ++i) {
            char text[64];
            // Three digits keep the lines equally long: 47 bytes with prefix and newline. All 200
            // come to 9400 bytes, far more than the 1000 the sink may hold.
            std::snprintf(text, sizeof text, "line %03d of a log nobody reads yet", i);
            sink.Write(Severity::kWarning, text);  // returns although the pipe is full
        }
        // With nobody reading, Flush has to give up after its time and say that lines are still
        // waiting.
        EXPECT_FALSE(sink.Flush(50ms));

        // The report of dropped lines follows the queued ones, so its arrival marks the end of
        // what this test has to read.
        const std::string read = ReadUntil(read_end.Get(), [&](const std::string &text) {
            return text.find("log lines dropped\n") != std::string::npos;
        });
        // Must hold before the substr() below, which throws when its start lies beyond the end.
        ASSERT_GE(read.size(), filler);
        EXPECT_EQ(read.find_first_not_of('#'), filler);
        const std::vector<std::string> lines = Lines(std::string_view(read).substr(filler));
        ASSERT_GE(lines.size(), 2U) << read.substr(filler);
        // Whole lines in the order written, then the count of the rest.
        const std::size_t kept = lines.size() - 1;
        int previous = -1;
        for (std::size_t i = 0; i < kept; ++i) {
            int number = -1;
            char tail[64] = "";
            // Two conversions must succeed. The tail matters because the number alone would also
            // be read from a line cut short after it; %63s leaves room for the NUL in tail.
            ASSERT_EQ(std::sscanf(lines[i].c_str(), "pexa-hostd: line %d of a log nobody reads %63s", &number,
                                  tail),
                      2)
                << lines[i];
            EXPECT_STREQ(tail, "yet");
            // Strictly rising numbers rule out a repeated or reordered line but allow gaps where
            // lines were dropped.
            EXPECT_GT(number, previous);
            previous = number;
        }
        EXPECT_LT(kept, static_cast<std::size_t>(kLines));
        // Kept and dropped lines must add up to 200: with 21 kept, the report has to say 179.
        EXPECT_EQ(lines.back(), "pexa-hostd: " + std::to_string(kLines - kept) + " log lines dropped");
        EXPECT_TRUE(sink.Flush(10s));

        // Drained, the sink writes again and counts anew.
        sink.Write(Severity::kInfo, "after");
        EXPECT_EQ(ReadUntil(read_end.Get(), [](const std::string &text) { return text.ends_with("\n"); }),
                  "pexa-hostd: after\n");
    }
}

TEST(HostdLogSink, AFullSocketTakesTheRestOfALineBeforeTheNext)
{
    int fds[2];
    // A stream socket may take just part of a write, so a line can be split between what was sent
    // and what still waits.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const UniqueFd reader(fds[0]);
    const UniqueFd writer(fds[1]);
    const int small = 4096;
    (void)::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    (void)::setsockopt(reader.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::string expected;
    {
        // The 300 lines come to 63790 bytes and fit the 1 MiB queue, so none may be dropped.
        LogSink sink(writer.Get(), LogSink::Style::kJournal, 1 << 20);
        for (int i = 0; i < 300; ++i) {
            const std::string text = "line " + std::to_string(i) + " " + std::string(200, 'x');
            sink.Write(Severity::kInfo, text);  // returns although nobody reads
            expected += "<6>" + text + "\n";
        }
        const std::string read =
            ReadUntil(reader.Get(), [&](const std::string &text) { return text.size() >= expected.size(); });
        // Comparing all bytes shows that the rest of a split line went out before the next line
        // began.
        EXPECT_EQ(read, expected);
        EXPECT_TRUE(sink.Flush(10s));
    }
}

}  // namespace
}  // namespace vexo::hostd
