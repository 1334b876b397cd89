// "vexopexa doctor": one scene per cause, each showing the finding it leads to.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "text_safety.h"
#include "tool_fixture.h"
#include "vexo/unique_fd.h"

namespace vexo::tool::test {
namespace {

// File modes do not hold back root, so scenes about closed directories and sockets run the tool
// under this uid. Their expected details spell the number out, as in "uid 65534".
constexpr uid_t kNobody = 65534;

// The all-well test looks for parts of this reply in the hello finding: the guest's name, the
// caller's three ids and the withheld list. The adjacent raw literals join into one JSON text
// without line breaks.
const std::string kHello =
    R"({"success":true,"data":{"service":"pexa-hostd","version":"1.1.0","protocol":2,"guest":"web-7",)"
    R"("caller":{"uid":0,"gid":0,"pid":42},"generation":3,"withheld":["serial"],)"
    R"("supported":[{"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation"}]}})";

// The message is "no" for each code, so the words a scene expects must come from the tool's own
// knowledge of the code. Refusal(310), for example, has to show up as "the host withholds its
// serial number (code 310)".
std::string Refusal(int code)
{
    return R"({"success":false,"error":{"code":)" + std::to_string(code) + R"(,"message":"no"}})";
}

// Starts from the standard replies and changes one, so the other checks still meet a host that
// answers as usual. A method not yet in the map is added.
std::map<std::string, std::string> RepliesWith(const std::string &method, const std::string &reply)
{
    auto replies = Replies(kHost);
    replies[method] = reply;
    return replies;
}

// A socket file nobody listens on.
void DeadSocketAt(const std::string &path)
{
    // The descriptor closes when this function returns, but the file that bind made stays. As
    // listen is never called, a later connect is refused rather than left waiting. Removing the
    // file is up to the caller.
    vexo::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // ASSERT_EQ leaves this function only: after a failed bind the test is marked as failed, but
    // the calling scene goes on.
    ASSERT_EQ(bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
        << std::strerror(errno);
}

// One entry of the report. The tests here meet the statuses "ok", "hint" and "problem".
struct Finding {
    std::string status;
    std::string detail;
};

// One row of the cause table: how to set the scene, how to run the tool, and the one check whose
// finding is compared. The run's other findings matter only through the exit status and, for a
// hint, through the rule that none may be a problem.
struct Scene {
    const char *name;
    // Sets the scene; what it returns lives until the tool has run.
    std::function<std::shared_ptr<void>()> set;
    // Must be a name from kChecks. Any other name would look up an empty finding and fail the
    // status comparison.
    std::string check;
    std::string status;
    std::string detail;  // a part of the detail
    bool as_nobody = false;
    std::vector<std::string> also = {};  // further parts of the detail
    bool in_user_namespace = false;      // root there, nobody on the host
};

// Doctor runs the tool and turns its JSON report into a map. When the tool could not be run, the
// reason is left in not_run_ and the map is empty, so tests that may meet this look at not_run_
// before they judge the findings.
class ToolDoctorTest : public ToolTest {
protected:
    // The findings of --json doctor by check name, in order in names.
    std::map<std::string, Finding> Doctor(const RunOptions &options, std::vector<std::string> &names,
                                          int &exit_code)
    {
        const ToolRun run = RunTool({"--json", "doctor"}, options);
        exit_code = run.exit_code;
        // Overwritten by each run, so a scene that could not run does not make the next one look
        // skipped too.
        not_run_ = run.not_run;
        std::map<std::string, Finding> findings;
        if (!not_run_.empty()) {
            return findings;
        }
        Json report = ParseStrictJson(run.out);
        EXPECT_NE(report, nullptr) << run.out << run.err;
        json_object *checks = Member(report.get(), "checks");
        // A report without "checks" leaves the loop at once. The names then stay empty, and the
        // caller's comparison with kChecks fails instead of the test crashing.
        for (std::size_t i = 0; checks != nullptr && i < json_object_array_length(checks); ++i) {
            json_object *entry = json_object_array_get_idx(checks, i);
            // Names are appended, so the caller must pass an empty vector. A check reported twice
            // would have one entry in the map but two here, which the comparison with kChecks
            // shows.
            names.push_back(json_object_get_string(Member(entry, "check")));
            findings[names.back()] = {json_object_get_string(Member(entry, "status")),
                                      json_object_get_string(Member(entry, "detail"))};
        }
        // The report's own verdict and the exit status must agree: "passed" is true exactly when
        // the tool exits with 0.
        const bool passed = json_object_get_boolean(Member(report.get(), "passed")) != 0;
        EXPECT_EQ(passed, exit_code == 0) << run.out;
        return findings;
    }

    std::string not_run_;
};

// The ten checks in report order. Tests compare the whole vector, so a missing, added or moved
// check fails them.
const std::vector<std::string> kChecks = {"socket",      "connect",      "round trip",       "hello",
                                          "host serial", "host version", "host hibernating", "serial file",
                                          "process 1",   "debug flag"};

TEST_F(ToolDoctorTest, AllWellPassesEveryCheckInOrder)
{
    WriteGuestSerial(kGuestSerial + "\n");
    RoutingHost host(RepliesWith("hello", kHello));
    std::vector<std::string> names;
    // Starts at a value that is neither of the expected exit statuses, 0 and 1, so a status that
    // was never filled in cannot pass for a result.
    int exit_code = -1;
    auto findings = Doctor({}, names, exit_code);
    EXPECT_EQ(names, kChecks);
    EXPECT_EQ(exit_code, 0);
    for (const std::string &name : kChecks) {
        // Indexing the map with a missing name gives an empty Finding, so an absent check fails
        // here with an empty status.
        EXPECT_EQ(findings[name].status, "ok") << name << ": " << findings[name].detail;
    }
    EXPECT_NE(findings["socket"].detail.find("mode 0755"), std::string::npos) << findings["socket"].detail;
    EXPECT_NE(findings["hello"].detail.find("guest web-7"), std::string::npos) << findings["hello"].detail;
    EXPECT_NE(findings["hello"].detail.find("uid 0 gid 0 pid 42"), std::string::npos);
    EXPECT_NE(findings["hello"].detail.find("withheld: serial"), std::string::npos);
    EXPECT_EQ(findings["host serial"].detail, kHost.serial);
    EXPECT_NE(findings["serial file"].detail.find(kGuestSerial), std::string::npos);
    EXPECT_NE(findings["process 1"].detail.find("started "), std::string::npos);

    // The text form: one line per check, the status first.
    const ToolRun text = RunTool({"doctor"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    const auto lines = ParseListing(text.out);
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), static_cast<long>(kChecks.size()))
        << text.out;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
    // status is padded to a fixed column and the socket check comes first.
    EXPECT_EQ(text.out.rfind("ok      socket ", 0), 0u) << text.out;
    (void)lines;
}

// Serials that would act on a terminal are escaped once in the text form,
// so the shown form reads back to their bytes, and kept as they are in
// the JSON form (where json-c escapes the control characters).
TEST_F(ToolDoctorTest, HostileSerialsAreEscapedExactlyOnce)
{
    // Twelve bytes: ESC, "]0;owned", BEL, a backslash and an "x". The last two look like the start
    // of an escape but are plain text, so the backslash has to be doubled in the shown form.
    // Escaping twice would double every backslash again and miss the match.
    const std::string serial = "\x1b]0;owned\a\\x";
    const std::string shown = "\\x1b]0;owned\\a\\\\x";
    // Pins the escaping itself first, so a later mismatch points to how the doctor uses it.
    ASSERT_EQ(TerminalSafe(serial), shown);
    RoutingHost host(
        RepliesWith("hostserial", R"({"success":true,"data":{"serialnumber":)" + JsonQuoted(serial) + "}}"));
    WriteGuestSerial(serial);

    const ToolRun text = RunTool({"doctor"});
    // The line breaks on both sides make this match the whole line, so nothing may follow the
    // serial.
    EXPECT_NE(text.out.find("\nok      host serial       " + shown + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(", serial " + shown + "\n"), std::string::npos) << text.out;

    std::vector<std::string> names;
    int exit_code = -1;
    auto findings = Doctor({}, names, exit_code);
    EXPECT_EQ(findings["host serial"].detail, serial);
    // The file was written without a line break, so the expected text begins with "12 bytes,
    // serial ". The length counts the raw bytes, not the longer escaped form.
    EXPECT_EQ(findings["serial file"].detail, std::to_string(serial.size()) + " bytes, serial " + serial);
}

// A FIFO laid over "/proc/1/stat" makes the library fail at once; the
// doctor, there to find such things, says so instead of waiting for a writer.
TEST_F(ToolDoctorTest, AFifoOverTheInitStatIsFoundWithoutWaiting)
{
    const char fifo[] = "/tmp/doctor-stat.fifo";
    (void)unlink(fifo);
    ASSERT_EQ(mkfifo(fifo, 0644), 0) << std::strerror(errno);
    {
        // The inner block ends the life of the mount object, and of the host, before the FIFO's
        // name is removed below.
        const vexo::test::BindMount laid(fifo, "/proc/1/stat");
        ASSERT_TRUE(laid.Ok()) << "cannot lay a FIFO over /proc/1/stat: " << std::strerror(errno);
        WriteGuestSerial(kGuestSerial);
        RoutingHost host(Replies(kHost));
        RunOptions options;
        options.limit_ms = 15000;  // never wait here for the writer that never comes
        std::vector<std::string> names;
        int exit_code = -1;
        auto findings = Doctor(options, names, exit_code);
        EXPECT_EQ(exit_code, 1);
        EXPECT_EQ(findings["process 1"].status, "problem");
        EXPECT_EQ(findings["process 1"].detail,
                  "/proc/1/stat is not a regular file (the guest uptime is unavailable)");
    }
    (void)unlink(fifo);
}

// The scene's check has its status and every part of its detail; the exit
// status follows from whether anything is a problem.
void ExpectFindings(const Scene &scene, std::map<std::string, Finding> &findings, int exit_code)
{
    EXPECT_EQ(findings[scene.check].status, scene.status) << findings[scene.check].detail;
    for (const std::string &part : scene.also) {
        EXPECT_NE(findings[scene.check].detail.find(part), std::string::npos)
            << part << " in: " << findings[scene.check].detail;
    }
    EXPECT_NE(findings[scene.check].detail.find(scene.detail), std::string::npos)
        << findings[scene.check].detail;
    // A hint alone does not fail the doctor.
    if (scene.status == "hint") {
        for (const auto &[name, finding] : findings) {
            EXPECT_NE(finding.status, "problem") << name << ": " << finding.detail;
        }
        EXPECT_EQ(exit_code, 0);
    } else {
        // Every status other than "hint" is taken as a problem here, so a scene that expects "ok"
        // does not fit this table.
        EXPECT_EQ(exit_code, 1);
    }
}

TEST_F(ToolDoctorTest, EachCauseHasItsFinding)
{
    // The shared_ptr<void> hides the type but keeps the right deleter, so a scene can return a
    // host or a mount and either is properly destroyed.
    const auto host = [](std::map<std::string, std::string> replies) {
        return std::static_pointer_cast<void>(std::make_shared<RoutingHost>(replies));
    };
    // A host whose socket has this mode.
    const auto host_at_mode = [&](std::map<std::string, std::string> replies, mode_t mode) {
        // Captures copies, because the returned function runs long after host_at_mode's arguments
        // are gone. The mode is set once the host has been created, as chmod needs the socket file
        // to exist.
        return [host, replies, mode] {
            auto running = host(replies);
            (void)chmod(kSocket, mode);
            return running;
        };
    };
    const std::vector<Scene> scenes = {
        {"older host service", [&] { return host(RepliesWith("hello", Refusal(201))); }, "hello", "hint",
         "not offered by this host service (older version)"},
        {"no directory",
         [] {
             (void)rmdir(kSocketDir);
             // Becomes an empty pointer: this scene changes only the file system and has nothing
             // to keep alive.
             return nullptr;
         },
         "socket",
         "problem",
         "no such directory: /usr/vexo/pexa",
         false,
         {"nothing is bound at /usr/vexo/pexa",
          "looked for the host service's socket at " + std::string(kSocket),
          "-v /run/pexa-hostd/guest:/usr/vexo/pexa:ro"}},
        {"no socket",
         [] { return nullptr; },
         "socket",
         "problem",
         "no such file: /usr/vexo/pexa/pexa_host.sock",
         false,
         {"nothing is bound at /usr/vexo/pexa", "-v /run/pexa-hostd/guest:/usr/vexo/pexa:ro"}},
        {"bound, no socket",
         [] {
             // Differs from "no socket" only in that something is mounted at the directory. That
             // is what must turn the advice from binding the directory to starting the service.
             const std::string empty = vexo::test::ScratchDirectory() + "/bound-socket-dir";
             (void)mkdir(empty.c_str(), 0755);
             auto bound = std::make_shared<vexo::test::BindMount>(empty, kSocketDir);
             EXPECT_TRUE(bound->Ok());
             return std::static_pointer_cast<void>(bound);
         },
         "socket",
         "problem",
         "/usr/vexo/pexa is bound, but holds no socket",
         false,
         {"the host service is stopped and its socket unit is down", "systemctl start pexa-hostd.socket"}},
        {"not a socket",
         [] {
             vexo::test::WriteFile(kSocket, "");
             return nullptr;
         },
         "socket", "problem", "/usr/vexo/pexa/pexa_host.sock is not a socket"},
        {"directory closed",
         [&] {
             // The socket is open to everyone, so a refusal can come only from the directory's
             // mode.
             auto running = host(Replies(kHost));
             (void)chmod(kSocket, 0666);
             (void)chmod(kSocketDir, 0700);
             return running;
         },
         "socket",
         "problem",
         "permission denied: may not enter the directory /usr/vexo/pexa",
         true,
         {"uid 65534", "search /run/pexa-hostd/guest"}},
        {"socket closed",
         host_at_mode(Replies(kHost), 0600),
         "connect",
         "problem",
         "permission denied on the socket /usr/vexo/pexa/pexa_host.sock",
         true,
         {"uid 65534 gid 65534", "--group-add"}},
        {"socket closed to a user namespace",
         host_at_mode(Replies(kHost), 0600),
         "connect",
         "problem",
         "this guest runs in a user namespace: uid 0 here is uid 65534 on the host",
         true,
         {"--group-add", "without a user namespace"},
         true},
        {"forbidden in a user namespace",
         host_at_mode(RepliesWith("hostversion", Refusal(300)), 0666),
         "host version",
         "problem",
         "(code 300)",
         true,
         {"uid 0 here is uid 65534 on the host", "allow lists must name that uid"},
         true},
        {"nothing listening",
         [] {
             DeadSocketAt(kSocket);
             return nullptr;
         },
         "connect",
         "problem",
         "nothing listens at /usr/vexo/pexa/pexa_host.sock (connection refused)",
         false,
         {"socket unit is down", "systemctl start pexa-hostd.socket"}},
        {"stale socket bound as a file",
         [] {
             DeadSocketAt("/usr/vexo/old.sock");
             // A bind mount of a file needs an existing file to lie on. The dead socket then
             // appears at the usual path, and the finding must name it as stale, not merely as
             // refusing.
             vexo::test::WriteFile(kSocket, "");
             auto bound = std::make_shared<vexo::test::BindMount>("/usr/vexo/old.sock", kSocket);
             EXPECT_TRUE(bound->Ok());
             return std::static_pointer_cast<void>(bound);
         },
         "connect", "problem", "stale socket"},
        {"silent host",
         [] {
             // Takes the request and holds for 30 s, far beyond the 2 s after which the doctor
             // gives up.
             return std::static_pointer_cast<void>(
                 std::make_shared<vexo::test::FakeHost>(std::vector<vexo::test::HostStep>{
                     vexo::test::HostStep::ReadRequest(), vexo::test::HostStep::Hold(30000)}));
         },
         "round trip", "problem", "gave no answer within 2 s"},
        {"forbidden", [&] { return host(RepliesWith("hostversion", Refusal(300))); }, "host version",
         "problem", "forbidden, this guest is not on the host's allow lists (code 300)"},
        {"withheld", [&] { return host(RepliesWith("hostserial", Refusal(310))); }, "host serial", "problem",
         "the host withholds its serial number (code 310)"},
        {"no serial file", [&] { return host(Replies(kHost)); }, "serial file", "problem",
         "/usr/vexo/etc/vexopexa/serial: No such file or directory"},
        {"serial file a directory",
         [&] {
             (void)mkdir(kSerialFile, 0755);
             return host(Replies(kHost));
         },
         "serial file", "problem", "is not a regular file"},
        {"serial too long",
         [&] {
             // Forty letters and the line break make the 41 bytes in the expected detail, above
             // the limit of 35.
             WriteGuestSerial(std::string(40, 'S') + "\n");
             return host(Replies(kHost));
         },
         "serial file", "problem", "41 bytes: more than the 35 bytes the library reads"},
        {"serial with a NUL",
         [&] {
             // The length of 5 is needed to keep the NUL and "CD": built from the literal alone,
             // the string would end after "AB".
             WriteGuestSerial(std::string("AB\0CD", 5));
             return host(Replies(kHost));
         },
         "serial file", "problem", "holding a NUL byte: the serial ends there (AB)"},
        {"debug traces on",
         [&] {
             vexo::test::WriteFile(kDebugFlag, "");
             return host(RepliesWith("hello", kHello));
         },
         "debug flag", "hint", "/tmp/pexa_debug exists"},
    };
    // A scene the tool cannot be run for (as another uid, in a checkout that
    // uid may not enter) is skipped alone; the others are still checked.
    std::string skipped;
    for (const Scene &scene : scenes) {
        SCOPED_TRACE(scene.name);
        {
            // A hint scene expects exit status 0, so the serial file must be there. Problem scenes
            // start without it, which "no serial file" and "serial file a directory" rely on.
            if (scene.status == "hint") {
                WriteGuestSerial(kGuestSerial);
            }
            // Declared inside the inner block so that the host or mount is gone before the cleanup
            // below touches the paths it used.
            auto held = scene.set();
            RunOptions options;
            if (scene.as_nobody) {
                options.uid = kNobody;
            }
            options.user_namespace = scene.in_user_namespace;
            std::vector<std::string> names;
            int exit_code = -1;
            auto findings = Doctor(options, names, exit_code);
            if (!not_run_.empty()) {
                skipped += std::string(skipped.empty() ? "" : "; ") + scene.name + ": " + not_run_;
            } else {
                EXPECT_EQ(names, kChecks);
                ExpectFindings(scene, findings, exit_code);
            }
        }
        // Cleans up after whatever the scene left, ignoring failures. The serial path gets both
        // rmdir and unlink because it may be a directory, a file or absent.
        RestoreSocketDir();
        (void)rmdir(kSerialFile);
        (void)unlink(kSerialFile);
        (void)unlink(kSocket);
        (void)unlink(kDebugFlag);
        (void)unlink("/usr/vexo/old.sock");
    }
    // Skipping waits until the loop is done, as GTEST_SKIP returns from the test. Failures already
    // recorded by other scenes still count.
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// The units a fix tells to start are the ones the packages install.
TEST_F(ToolDoctorTest, AStoppedServiceIsStartedByUnitsThatExist)
{
    DeadSocketAt(kSocket);
    std::vector<std::string> names;
    int exit_code = -1;
    auto findings = Doctor({}, names, exit_code);
    (void)unlink(kSocket);
    if (!not_run_.empty()) {
        GTEST_SKIP() << not_run_;
    }
    const std::string &fix = findings["connect"].detail;
    // Finds unit names by their ending: "systemctl start pexa-hostd.socket" yields
    // "pexa-hostd.socket", while the path "/run/pexa-hostd/guest" yields nothing, as a slash
    // cannot be part of a match.
    const std::regex unit(R"(pexa-hostd[A-Za-z0-9@_.-]*\.(socket|service))");
    int named = 0;
    for (auto match = std::sregex_iterator(fix.begin(), fix.end(), unit); match != std::sregex_iterator();
         ++match, ++named) {
        EXPECT_TRUE(
            std::filesystem::exists(std::string(VEXO_SOURCE_DIR "/packaging/systemd/") + match->str()))
            << match->str() << " in: " << fix;
    }
    // Without this count, a detail that names no unit would pass, since the loop would have
    // nothing to check. It counts matches, not different names.
    EXPECT_GE(named, 2) << fix;
}

}  // namespace
}  // namespace vexo::tool::test
