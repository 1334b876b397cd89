// The real pexa-hostd and its log: a reader that stalls, operator text in
// messages, the journal's stream, the service manager's status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "test_util.h"

namespace vexo::hostd {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
// The serial in this reply is the one Args() passes with --serial, so a reply equal to this text
// shows that the daemon took that value and is still answering.
constexpr std::string_view kSerialReply = R"({"success":true,"data":{"serialnumber":"SN-LOG"}})";

class DaemonLogTest : public ::testing::Test {
protected:
    // An empty object is a valid configuration, so a test that does not touch the file starts with
    // one that loads and reloads without error.
    DaemonLogTest() { WriteFile(config_, "{}"); }

    // Tests edit the result by position: index 1 is the configuration path, 3 the socket path, and
    // 4 and 5 are --serial with its value. New options therefore belong at the end or in `extra`,
    // which is appended last.
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        // Few connections, so that no descriptor limit warning comes
        // between the lines these tests expect.
        std::vector<std::string> args{"--config",           config_,  "--socket",          socket_,
                                      "--serial",           "SN-LOG", "--threads",         "4",
                                      "--hibernation-file", flag_,    "--max-connections", "64"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Must stay ahead of the three paths, whose initialisers call it; members are initialised in
    // the order of their declaration.
    TempDir dir_;
    const std::string config_ = dir_.File("config.json");
    const std::string socket_ = dir_.File("host.sock");
    const std::string flag_ = dir_.File("hibernating");
};

// Makes the pipe of `write_end` full, so that the next write would block,
// and leaves the description blocking.
void FillPipe(int write_end)
{
    // O_NONBLOCK belongs to the open file description, which every duplicate shares. If the old
    // flags were not put back, a daemon that inherits the pipe would get EAGAIN where the test
    // wants a write that blocks.
    const int flags = ::fcntl(write_end, F_GETFL);
    (void)::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    // 4096 bytes is PIPE_BUF on Linux, so each write goes in whole or fails with EAGAIN, and that
    // failure ends the loop. The '#' filler lets a test tell the padding from log lines.
    const std::string chunk(4096, '#');
    while (::write(write_end, chunk.data(), chunk.size()) > 0) {
    }
    (void)::fcntl(write_end, F_SETFL, flags);
}

TEST_F(DaemonLogTest, AStderrNobodyReadsStopsNeitherServiceNorShutdown)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    FillPipe(write_end.Get());

    DaemonProcess daemon(dir_);
    daemon.SetStderr(std::move(write_end));
    // The pipe is already full here, so the very first log line cannot be written. Becoming ready
    // within 10 seconds shows that startup does not wait for it.
    ASSERT_TRUE(daemon.Start(Args(), 10s)) << "no READY while stderr is full";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);
    }
    // Refusals and a storm of reloads log more while nothing is read.
    EXPECT_EQ(Ask(socket_, "not json").status, ReplyResult::Status::kReply);
    // Waiting for each notice before the next signal matters: pending SIGHUPs of one process merge
    // into one, so signals sent without a pause could cause fewer than 50 reloads.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(daemon.Signal(SIGHUP));
        ASSERT_EQ(daemon.NextNotice(), "RELOADED");
    }
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, kSerialReply);

    // Once drained, the lines held back arrive, whole and in order.
    const std::string log = ReadUntil(read_end.Get(), [](const std::string &text) {
        return text.find("configuration reloaded\n") != std::string::npos;
    });
    // Cuts off the leading padding, so that lines[0] is the first line the daemon logged.
    const std::vector<std::string> lines = Lines(log.substr(log.find_first_not_of('#')));
    ASSERT_GE(lines.size(), 3U) << log;
    EXPECT_TRUE(lines[0].starts_with("pexa-hostd: serving on ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("pexa-hostd: refused request from pid ")) << lines[1];
    // Compared whole, not by prefix: the first reload line must come without a count of suppressed
    // lines. How many lines follow it is left open, hence the lower bound of three above.
    EXPECT_EQ(lines[2], "pexa-hostd: configuration reloaded");

    // Stalled again, SIGTERM still ends the daemon at once.
    FillPipe(fds[1]);  // the daemon's descriptor is the same pipe
    const auto start = Clock::now();
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(10s), 0);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(DaemonLogTest, OperatorTextInMessagesIsEscapedIntoOneLine)
{
    struct Case {
        std::string name;  // of the configuration file, in dir_
        std::string escaped_name;
        std::string content;  // of it
        std::string line;     // after "pexa-hostd: <path of the file>"
    };
    const std::string dir = dir_.Path() + "/";
    const Case cases[] = {
        {"a.json", "a.json", R"({"bad\nmember": 1})", ": member \"bad\\nmember\": unknown member"},
        {"a.json", "a.json", R"({"\u001b[31mred": 1})", ": member \"\\x1b[31mred\": unknown member"},
        {"a.json", "a.json", R"({"\u0085 pexa-hostd: forged": 1})",
         ": member \"\\xc2\\x85 pexa-hostd: forged\": unknown member"},
        {"a.json", "a.json", R"({"q\"uo\\te": 1})", ": member \"q\\\"uo\\\\te\": unknown member"},
        {"a.json", "a.json", R"({"gr\u00f6\u00dfe": 1})",
         ": member \"gr\xc3\xb6\xc3\x9f"
         "e\": unknown member"},
        {"a.json", "a.json", R"({"version": {"major": 1, "minor": 2, "build": 3, "smallfix": 4, "x\ny": 5}})",
         ": member \"version.x\\ny\": unknown member"},
        {"a.json", "a.json", R"({"socket_group": "no\nsuch\u001bgroup"})",
         ": member \"socket_group\": no group named \"no\\nsuch\\x1bgroup\""},
        {"a.json", "a.json", R"({"serial_file": ")" + dir + R"(no\ndir\u001b[2J/serial"})",
         ": member \"serial_file\": cannot open \"" + dir +
             "no\\ndir\\x1b[2J/serial\": No such file or directory"},
        // JSON strings hold valid UTF-8 only; a file name can hold any byte.
        {"new\nline\x1b]0;title\x07\xfe\xc3.json", "new\\nline\\x1b]0;title\\x07\\xfe\\xc3.json",
         R"({"colour": "blue"})", ": member \"colour\": unknown member"},
    };
    for (const Case &c : cases) {
        const std::string file = dir + c.name;
        WriteFile(file, c.content);
        std::vector<std::string> args = Args();
        args[1] = file;
        args.erase(args.begin() + 4, args.begin() + 6);  // no --serial, so that serial_file counts
        DaemonProcess daemon(dir_);
        // Each case holds a configuration the daemon rejects, so it must end by itself without
        // becoming ready.
        EXPECT_FALSE(daemon.Start(args));
        EXPECT_EQ(daemon.WaitExit(), 78);
        // The whole of stderr is compared, so a newline that got through unescaped, or any further
        // line, fails the case.
        EXPECT_EQ(daemon.Stderr(), "pexa-hostd: " + dir + c.escaped_name + c.line + "\n");
        (void)::unlink(file.c_str());
    }
}

TEST_F(DaemonLogTest, OperatorTextOnTheCommandLineIsEscaped)
{
    const std::string dir = dir_.Path() + "/";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The bytes c0 af never form valid UTF-8, so each is escaped on its own. The --withhold
    // message starts with the option and not with the program's name, and the socket message
    // quotes both the path and its directory, each of which has to be escaped.
    const Case cases[] = {
        {{"--serial-file", dir + "x\n\x1b[1m\xc0\xaf"},
         "pexa-hostd: option --serial-file: cannot open \"" + dir +
             "x\\n\\x1b[1m\\xc0\\xaf\": No such file or directory\n"},
        {{"--withhold", "x\n\x1b[1m\xc0\xaf"},
         "--withhold: x\\n\\x1b[1m\\xc0\\xaf not in {serial,version,hibernation}\n"},
        {{"--serial", "SN-LOG", "--socket", dir + "no\n\x1b[1m\xc0\xaf/s.sock"},
         "pexa-hostd: socket " + dir + "no\\n\\x1b[1m\\xc0\\xaf/s.sock: cannot open the directory " + dir +
             "no\\n\\x1b[1m\\xc0\\xaf: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{DaemonBinary(), "--config", config_};
        // The first argument doubles as the mark of the socket case. The others get the ordinary
        // socket path, so that only the option under test is at fault.
        if (c.args[0] != "--serial") {  // the socket case brings its own
            argv.insert(argv.end(), {"--socket", socket_});
        }
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        DaemonProcess daemon(dir_);
        daemon.Spawn(argv);
        EXPECT_NE(daemon.WaitExit(), 0);
        const std::string log = daemon.Stderr();
        // Only the beginning is fixed, as more output may follow the message; the next check
        // covers all of it for raw escape and c0 bytes.
        EXPECT_TRUE(log.starts_with(c.line)) << log;
        EXPECT_EQ(log.find_first_of("\x1b\xc0"), std::string::npos) << log;
    }

    // A socket path serves, and is quoted escaped.
    const std::string socket = dir + "s\n\x1b.sock";
    DaemonProcess daemon(dir_);
    std::vector<std::string> args = Args();
    args[3] = socket;
    ASSERT_TRUE(daemon.Start(args)) << daemon.Stderr();
    EXPECT_EQ(Ask(socket, kSerialRequest).payload, kSerialReply);
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0);
    const std::vector<std::string> lines = Lines(daemon.Stderr());
    // Serving, stopping on the signal and stopped: an unescaped newline in the socket path would
    // add a line here.
    ASSERT_EQ(lines.size(), 3U) << daemon.Stderr();
    EXPECT_TRUE(lines[0].starts_with("pexa-hostd: serving on " + dir + "s\\n\\x1b.sock (")) << lines[0];
}

// Builds the device:inode pair in the form systemd uses for JOURNAL_STREAM, by which a process can
// tell whether its stderr is still the journal's stream. Gives an empty string if the descriptor
// cannot be examined.
std::string JournalStreamOf(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        return "";
    }
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST_F(DaemonLogTest, OnTheJournalLinesCarryTheirPriorityInsteadOfTheName)
{
    struct Case {
        bool matching;
        std::vector<std::string> lines;
    };
    // Both cases list the same six events in the order the steps below cause them. The numbers are
    // syslog priorities: 6 for information, 4 for a warning, 3 for an error.
    const Case cases[] = {
        {true,
         {"<6>serving on ", "<4>refused request from ", "<6>configuration reloaded",
          "<3>reload failed, the previous configuration stays in force: ", "<6>stopping on signal 15",
          "<6>stopped"}},
        {false,
         {"pexa-hostd: serving on ", "pexa-hostd: refused request from ",
          "pexa-hostd: configuration reloaded",
          "pexa-hostd: reload failed, the previous configuration stays in force: ",
          "pexa-hostd: stopping on signal 15", "pexa-hostd: stopped"}},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const UniqueFd journal(fds[0]);
        UniqueFd stream(fds[1]);
        int other[2];
        // A second, live pair supplies a well-formed value that belongs to another socket. The
        // mismatch case thus tests the comparison with stderr and not merely whether the variable
        // is set.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
        const UniqueFd other_a(other[0]);
        const UniqueFd other_b(other[1]);

        // The previous case left a configuration that is rejected, with which the next daemon
        // would not start.
        WriteFile(config_, "{}");
        DaemonProcess daemon(dir_);
        // The identity has to be taken before `stream` is moved into the harness on the next step.
        daemon.AddEnvironment("JOURNAL_STREAM=" + JournalStreamOf(c.matching ? stream.Get() : other_b.Get()));
        daemon.SetStderr(std::move(stream));
        ASSERT_TRUE(daemon.Start(Args()));
        EXPECT_EQ(Ask(socket_, "not json").status, ReplyResult::Status::kReply);
        ASSERT_TRUE(daemon.Signal(SIGHUP));
        ASSERT_EQ(daemon.NextNotice(), "RELOADED");
        ReplaceFile(config_, R"({"colour": 1})");
        ASSERT_TRUE(daemon.Signal(SIGHUP));
        ASSERT_EQ(daemon.NextNotice(), "RELOAD-FAILED");
        ASSERT_TRUE(daemon.Signal(SIGTERM));
        EXPECT_EQ(daemon.WaitExit(), 0);

        // The daemon's end may be closed by now, but what it wrote stays readable in the socket.
        // Waiting for the final "stopped" line ensures that all six are there.
        const std::vector<std::string> lines = Lines(
            ReadUntil(journal.Get(), [](const std::string &text) { return text.ends_with("stopped\n"); }));
        // Fatal on a mismatch, since the loop indexes both lists with the same counter.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
            if (c.matching) {
                EXPECT_EQ(lines[i].find("pexa-hostd: "), std::string::npos) << lines[i];
            }
        }
    }
}

TEST_F(DaemonLogTest, AStormOfReloadsIsLoggedAtTheRateLimitWithACount)
{
    constexpr int kReloads = 200;
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args()));
    const auto start = Clock::now();
    for (int i = 0; i < kReloads; ++i) {
        ASSERT_TRUE(daemon.Signal(SIGHUP));
        ASSERT_EQ(daemon.NextNotice(), "RELOADED");
    }
    // The cast truncates, so adding 1 gives a number of seconds no smaller than the time taken:
    // 0.4 s becomes 1 and 1.2 s becomes 2.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 1;
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    ASSERT_EQ(daemon.WaitExit(), 0);

    // Every reload is either a line or counted in one.
    const std::regex reloaded(
        R"(pexa-hostd: configuration reloaded(?: \((\d+) similar lines suppressed\))?)");
    // Suppressed reloads can also be reported on a line of their own, which adds to the count but
    // does not itself stand for a reload.
    const std::regex summary(R"(pexa-hostd: (\d+) similar lines suppressed about reloads)");
    long shown = 0;
    long counted = 0;
    for (const std::string &line : Lines(daemon.Stderr())) {
        std::smatch match;
        if (std::regex_match(line, match, reloaded)) {
            ++shown;
            // The group is unmatched when the line has no suffix. A line ending in "(7 similar
            // lines suppressed)" accounts for eight reloads: one shown, seven counted.
            counted += match[1].matched ? std::stol(match[1]) : 0;
        } else if (std::regex_match(line, match, summary)) {
            counted += std::stol(match[1]);
        }
    }
    EXPECT_EQ(shown + counted, kReloads) << daemon.Stderr();
    // The allowance is 20 lines a second with one more second to spare: a storm of 0.4 s may show
    // at most 40 of its 200 reloads.
    EXPECT_LE(shown, 20 * (seconds + 1)) << daemon.Stderr();
    // Without this, a daemon that suppressed nothing could pass the sum above.
    EXPECT_LT(shown, kReloads);
}

// A datagram socket in the place of the service manager's.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path)
        : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A failure is kept in `bound_` for the test to assert on. The socket must be bound before
        // the daemon starts, or its first message would have nowhere to go.
        bound_ = fd_ && ::bind(fd_.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }

    bool Bound() const { return bound_; }

    // The next message that holds `part`, skipping others.
    std::optional<std::string> Next(std::string_view part)
    {
        // Messages that do not match are consumed and lost, so callers must ask in the order the
        // daemon sends. After 20 seconds without a match the result is empty.
        const auto deadline = Clock::now() + 20s;
        char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd ready{fd_.Get(), POLLIN, 0};
            // Waits in slices of at most a second, so that the deadline is looked at again after a
            // timeout or an interrupted poll.
            if (::poll(&ready, 1, 1000) <= 0) {
                continue;
            }
            // One recv takes one whole datagram, so a notification never arrives in pieces or
            // joined to the next.
            const ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
            if (got > 0 &&
                std::string_view(buffer, static_cast<std::size_t>(got)).find(part) != std::string::npos) {
                return std::string(buffer, static_cast<std::size_t>(got));
            }
        }
        return std::nullopt;
    }

private:
    std::string path_;
    UniqueFd fd_;
    bool bound_ = false;
};

TEST_F(DaemonLogTest, StatusTellsWhereItServesAndHowTheLastReloadWent)
{
    NotifySocket manager(dir_.File("notify"));
    ASSERT_TRUE(manager.Bound());
    DaemonProcess daemon(dir_);
    daemon.AddEnvironment("NOTIFY_SOCKET=" + dir_.File("notify"));
    ASSERT_TRUE(daemon.Start(Args()));
    // The 4 is the --threads value from Args().
    const std::string serving = "STATUS=serving on " + socket_ + " with 4 serving threads";
    EXPECT_EQ(manager.Next("READY=1"), "READY=1\n" + serving);

    ASSERT_TRUE(daemon.Signal(SIGHUP));
    ASSERT_EQ(daemon.NextNotice(), "RELOADED");
    // Has to come before the search for READY=1, which would skip this message and drop it. Both
    // wait in the socket's queue while the test reads the notice.
    const auto reloading = manager.Next("RELOADING=1");
    ASSERT_TRUE(reloading);
    EXPECT_TRUE(std::regex_match(
        *reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=\\d+\nSTATUS=reloading the configuration")))
        << *reloading;
    const auto ok = manager.Next("READY=1");
    ASSERT_TRUE(ok);
    const std::string when = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    EXPECT_TRUE(std::regex_match(*ok, std::regex("READY=1\n" + serving + "; last reload: ok at " + when)))
        << *ok;

    // A reason that would add an assignment of its own stays in STATUS=.
    ReplaceFile(config_, R"({"x\nSTOPPING=1": 1})");
    ASSERT_TRUE(daemon.Signal(SIGHUP));
    ASSERT_EQ(daemon.NextNotice(), "RELOAD-FAILED");
    // Searching for READY=1 would not tell success from failure; this text occurs only once a
    // reload has failed.
    const auto failed = manager.Next("last reload: failed");
    ASSERT_TRUE(failed);
    const std::vector<std::string> lines = Lines(*failed);
    // Notification messages hold one assignment a line. Had the newline in the member's name been
    // passed on, STOPPING=1 would start a third line and count as an assignment.
    ASSERT_EQ(lines.size(), 2U) << *failed;
    EXPECT_EQ(lines[0], "READY=1");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(serving + "; last reload: failed at " + when + ": .*")))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(config_ + ": member \"x\\nSTOPPING=1\": unknown member")) << lines[1];

    ASSERT_TRUE(daemon.Signal(SIGTERM));
    // The failed status also contains the text STOPPING=1, from the member's name, but it was
    // consumed above, so this finds the real stop message.
    EXPECT_EQ(manager.Next("STOPPING=1"), "STOPPING=1\nSTATUS=stopping on signal 15");
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// A daemon in a pid namespace of its own sees peers outside it as pid 0:
// its lines say the pid is unknown rather than name process 0.
TEST_F(DaemonLogTest, APeerOutsideTheDaemonsPidNamespaceIsLoggedAsPidUnknown)
{
    const std::string unshare = FindTool("unshare");
    if (::geteuid() != 0 || unshare.empty()) {
        GTEST_SKIP() << "needs root and unshare (package util-linux) for a pid namespace";
    }
    DaemonProcess daemon(dir_);
    // unshare puts only its children in the new pid namespace, hence --fork; --kill-child takes
    // the daemon down if unshare dies. Withholding "version" makes the request below one that is
    // refused and logged.
    if (!daemon.Start(Args({"--withhold", "version"}), 20s, {unshare, "--pid", "--fork", "--kill-child"})) {
        GTEST_SKIP() << "no pid namespace here: " << daemon.Stderr();
    }
    EXPECT_EQ(Ask(socket_, R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"})").status,
              ReplyResult::Status::kReply);
    // The reply can reach the client before the log line can be read from stderr, so the line is
    // waited for.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return daemon.Stderr().find("refused request from pid unknown uid 0 gid 0") != std::string::npos;
        },
        10s))
        << daemon.Stderr();
    EXPECT_EQ(daemon.Stderr().find("from pid 0 "), std::string::npos) << daemon.Stderr();
}

}  // namespace
}  // namespace vexo::hostd
