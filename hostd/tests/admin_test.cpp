// The daemon's counters from the outside: the admin socket and who may use
// it, `pexa-hostd status`, the Prometheus file and the hostserial audit
// lines.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

#include "child_process.h"
#include "daemon_harness.h"
#include "metrics.h"
#include "test_util.h"
#include "vexo/json_document.h"
#include "vexo/wire.h"

namespace vexo::hostd {
namespace {

using namespace test;
using Status = ReplyResult::Status;

constexpr std::string_view kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
constexpr std::string_view kVersionRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"})";
// Not used by anybody on a test machine.
constexpr uid_t kOtherUid = 65533;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros of their own, Clang through __has_feature, so both are
// asked. Under either sanitizer the memory growth in
// StatusAndMemoryStayBoundedWhileGuestsComeAndGo is printed as a note instead of being checked.
constexpr bool kResidentSizeTellsLeaks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The question stands in an #if of its own: joined with && to the defined() test, a compiler
// without __has_feature could not parse the line, even though its outcome would not matter.
constexpr bool kResidentSizeTellsLeaks = false;
#else
constexpr bool kResidentSizeTellsLeaks = true;
#endif
#else
constexpr bool kResidentSizeTellsLeaks = true;
#endif
constexpr gid_t kOtherGroup = 65532;

// One admin exchange; the reply may be larger than a guest's.
std::optional<std::string> AskAdmin(const std::string &path, std::string_view text = R"({"method":"status"})")
{
    // UniqueFd closes the connection on each way out of the function, so the returns below need no
    // cleanup.
    const UniqueFd fd = Connect(path);
    if (!fd || !SendAll(fd.Get(), TextFrame(text))) {
        return std::nullopt;
    }
    std::string received;
    // One deadline for the whole reply, not one per read: a daemon that trickles bytes still ends
    // the exchange after 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        // The size is compared first for two reasons: DecodeHeader needs a complete header to
        // read, and the unsigned subtraction would wrap round to a huge number if fewer bytes were
        // held. With a header announcing 20 bytes, the loop goes on until the header and 20 more
        // are in.
        if (received.size() >= wire::kHeaderSize &&
            received.size() - wire::kHeaderSize >= wire::DecodeHeader(received.data())) {
            return received.substr(wire::kHeaderSize);
        }
        pollfd readable{fd.Get(), POLLIN, 0};
        // The cast cuts off fractions, so less than one millisecond left becomes 0 and counts as
        // time up in the next test.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is tested before poll is called, because a negative timeout would make
        // poll wait without end.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        // An end of stream here means that the daemon closed before the announced length was
        // reached: a partial reply counts as none.
        if (got <= 0) {
            return std::nullopt;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// Walks down nested objects by key and returns null as soon as a step is missing. The result is
// borrowed from the document it was found in, so that document has to outlive it; no reference is
// taken and none must be dropped. An empty path gives back the object itself.
json_object *At(json_object *object, std::initializer_list<const char *> path)
{
    for (const char *name : path) {
        json_object *next = nullptr;
        // Null is tested at each step, not just at the start: json-c represents a JSON null as a
        // null pointer, so a key that is present may still lead nowhere.
        if (object == nullptr || !json_object_object_get_ex(object, name, &next)) {
            return nullptr;
        }
        object = next;
    }
    return object;
}

// A missing value gives -1, which no counter can have, so that an absent counter cannot pass for
// one that stands at 0.
int IntAt(json_object *object, std::initializer_list<const char *> path)
{
    json_object *value = At(object, path);
    return value == nullptr ? -1 : json_object_get_int(value);
}

// What Run brings back. When not_run is set, nothing was started and the other fields keep their
// defaults; an exit_code of -1 otherwise means that the command did not end in time.
struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    // Why the command could not be run at all (as another uid), if so.
    std::string not_run;
};

// The fixture gives each test a directory, a configuration file and socket paths of its own. Tests
// start the daemon with StartDaemon, read its counters through the admin socket with Status or
// through the command with Run, and end it with Stop, which also checks the exit code.
class AdminTest : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, so config_ already holds its path.
    // The empty object leaves the settings to the command line and the defaults.
    AdminTest() { WriteFile(config_, "{}"); }

    // Starts a daemon on the fixture's paths, with `extra` put after the fixed options. Returns
    // null when it did not become ready, so each caller asserts on the result before using it.
    std::unique_ptr<DaemonProcess> StartDaemon(std::vector<std::string> extra = {}, const char *threads = "2")
    {
        std::vector<std::string> args{"--config", config_,     "--socket", socket_,          "--serial",
                                      "SN-ADMIN", "--threads", threads,    "--admin-socket", admin_};
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<DaemonProcess>(dir_);
        const bool ready = daemon->Start(args);
        // A fatal ASSERT needs a function returning void. The failure is recorded here with the
        // daemon's own output, and the null result lets the caller stop.
        EXPECT_TRUE(ready) << daemon->Stderr();
        return ready ? std::move(daemon) : nullptr;
    }

    // A fatal failure in here returns from this helper alone, not from the test that called it.
    // Stopping waits for the exit, so whatever the daemon writes on its way out, such as the last
    // metrics or log lines, can be read afterwards.
    void Stop(DaemonProcess &daemon)
    {
        ASSERT_TRUE(daemon.Signal(SIGTERM));
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    }

    // Shares its name with the alias for ReplyResult::Status. Tests can use both, because the
    // lookup of a name in front of :: passes over functions. A missing or unreadable reply records
    // a failure and gives an empty document, on which the caller has to stop.
    JsonDocument Status()
    {
        const auto reply = AskAdmin(admin_);
        EXPECT_TRUE(reply);
        JsonDocument root(reply ? json_tokener_parse(reply->c_str()) : nullptr);
        EXPECT_TRUE(root) << reply.value_or("");
        return root;
    }

    // `pexa-hostd ARGS`, as `uid` when given.
    CommandResult Run(const std::vector<std::string> &args, std::optional<uid_t> uid = std::nullopt)
    {
        const std::string out_path = dir_.File("out-" + std::to_string(runs_));
        // The number goes up here and not in the line before, so that both files of one run carry
        // the same one: out-0 and err-0, then out-1 and err-1.
        const std::string err_path = dir_.File("err-" + std::to_string(runs_++));
        // Output goes to files rather than pipes: however much the command prints, it cannot block
        // on a full pipe while this process merely waits for it to end.
        const UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        CommandResult result;
        std::string program = DaemonBinary();
        if (uid) {
            ProgramCopy copy = CopyRunnableBy(*uid, program, dir_);
            // Having no copy that the other user can run is a matter of the machine, not of the
            // daemon. It is handed back as not_run, so that the test can skip with the reason
            // instead of failing.
            if (copy.path.empty()) {
                result.not_run = std::move(copy.problem);
                return result;
            }
            program = std::move(copy.path);
        }
        vexo::test::SpawnOptions options;
        options.argv = {program};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.in = vexo::test::SpawnOptions::kClosed;
        options.out = out.Get();
        options.err = err.Get();
        options.uid = uid;
        vexo::test::ChildProcess child(options);
        EXPECT_TRUE(child.Started()) << child.Failure();
        // Bounds a command that hangs. StatusGivesUpOnASocketThatNeverAccepts relies on this being
        // longer than its own limit of 19 seconds.
        const auto status = child.Wait(20s);
        EXPECT_TRUE(status);
        result.exit_code = status ? vexo::test::ExitCode(*status) : -1;
        // Read once the wait is over, so that a command that ended has its complete output here.
        result.out = ReadFile(out_path);
        result.err = ReadFile(err_path);
        return result;
    }

    // Has to stay the first member: the paths below are made from it, and members are initialised
    // in the order of their declaration.
    TempDir dir_;
    const std::string config_ = dir_.File("config.json");
    const std::string socket_ = dir_.File("host.sock");
    const std::string admin_ = dir_.File("admin.sock");
    int runs_ = 0;
};

// Sends a known mix of requests, each on a connection of its own, and then compares the status
// reply with what was sent: per method and code, in total, and in the histogram.
TEST_F(AdminTest, CountersMoveAsRequestsAreAnsweredAndTheHistogramAddsUp)
{
    // Withholding the version makes hostversion fail with 311, so a refusal that was routed to its
    // method is among the counted answers.
    auto daemon = StartDaemon({"--withhold", "version"});
    ASSERT_TRUE(daemon);
    // The method and code are the keys under which the answers are expected in by_method; a code
    // is "ok" or the error number as text.
    struct Case {
        std::string frame;
        const char *method;
        const char *code;
        int times;
    };
    // Seven requests in all: 3 + 2 + 1 + 1. The text that is not JSON names no method, so its
    // error 103 is expected under "other".
    const Case cases[] = {
        {TextFrame(kSerialRequest), "hostserial", "ok", 3},
        {TextFrame(kVersionRequest), "hostversion", "311", 2},
        {TextFrame("{not json"), "other", "103", 1},
        {TextFrame(R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"})"), "status",
         "ok", 1},
    };
    int total = 0;
    for (const Case &c : cases) {
        for (int i = 0; i < c.times; ++i) {
            const UniqueFd fd = Connect(socket_);
            ASSERT_TRUE(fd && SendAll(fd.Get(), c.frame));
            // Each reply is read before the next request goes out, so all seven have been answered
            // when the counters are fetched.
            ASSERT_EQ(ReadReply(fd.Get()).status, Status::kReply);
            ++total;
        }
    }
    const JsonDocument root = Status();
    ASSERT_TRUE(root);
    // The pointer belongs to `root`, which therefore stays alive to the end of the test. The name
    // checked below confirms that the first entry is the default guest.
    json_object *guest = json_object_array_get_idx(At(root.get(), {"data", "guests"}), 0);
    ASSERT_NE(guest, nullptr);
    EXPECT_STREQ(json_object_get_string(At(guest, {"name"})), "default");
    for (const Case &c : cases) {
        EXPECT_EQ(IntAt(guest, {"by_method", c.method, c.code}), c.times) << c.method << " " << c.code;
    }
    EXPECT_EQ(IntAt(guest, {"requests"}), total);
    // The buckets add up to the count, and the time spent is not nothing.
    json_object *buckets = At(guest, {"duration_seconds", "buckets"});
    ASSERT_EQ(json_object_array_length(buckets), kLatencyBuckets);
    // The status gives each bucket its own count, not a running total as the Prometheus file does.
    // Seven answers that all fall into one bucket add up to 7 here; with running totals, the later
    // buckets would count them again.
    int in_buckets = 0;
    for (std::size_t i = 0; i < kLatencyBuckets; ++i) {
        in_buckets += json_object_get_int(json_object_array_get_idx(buckets, i));
    }
    EXPECT_EQ(in_buckets, total);
    EXPECT_EQ(IntAt(guest, {"duration_seconds", "count"}), total);
    EXPECT_GT(json_object_get_double(At(guest, {"duration_seconds", "sum"})), 0);
    // The admin connection that asks is not among those counted, or this could not be 0 while the
    // status is being answered.
    EXPECT_EQ(IntAt(root.get(), {"data", "connections", "open"}), 0);
    EXPECT_STREQ(json_object_get_string(At(root.get(), {"data", "version"})), PEXA_HOSTD_VERSION);
    Stop(*daemon);
}

// Each refused before its request is routed, right after a hostserial
// answered by the same (only) thread: none is counted under that method.
TEST_F(AdminTest, ARefusalBeforeRoutingCountsUnderNoMethodWhateverCameBefore)
{
    // With a single thread, the refused request is sure to be handled by the thread that has just
    // answered a hostserial, so a method left over from that exchange would show up in the
    // counters.
    auto daemon = StartDaemon({}, "1");
    ASSERT_TRUE(daemon);
    std::string too_large(wire::kHeaderSize, '\0');
    // Just a header is sent, announcing 5000 bytes that do not follow: the refusal has to come
    // from the length alone.
    wire::EncodeHeader(5000, too_large.data());
    const std::string whole = TextFrame(kSerialRequest);
    struct Case {
        std::string sent;
        bool shut;
        const char *code;
    };
    // The second case sends the first 10 bytes of a valid frame and then ends the stream, so the
    // request can no longer become complete.
    const Case cases[] = {{too_large, false, "100"}, {whole.substr(0, 10), true, "101"}};
    for (const Case &c : cases) {
        const UniqueFd asked = Connect(socket_);
        ASSERT_TRUE(asked && SendAll(asked.Get(), whole));
        ASSERT_EQ(ReadReply(asked.Get()).status, Status::kReply);
        const UniqueFd fd = Connect(socket_);
        ASSERT_TRUE(fd && SendAll(fd.Get(), c.sent));
        if (c.shut) {
            // Shuts the sending side alone: the daemon sees the end of the request, and its
            // refusal can still be read on the same descriptor.
            ASSERT_EQ(::shutdown(fd.Get(), SHUT_WR), 0);
        }
        ASSERT_EQ(ReadReply(fd.Get()).status, Status::kReply);
    }
    const JsonDocument root = Status();
    ASSERT_TRUE(root);
    json_object *guest = json_object_array_get_idx(At(root.get(), {"data", "guests"}), 0);
    ASSERT_NE(guest, nullptr);
    // One whole hostserial per case makes two; a refusal counted under this method by mistake
    // would appear in the check for its code below.
    EXPECT_EQ(IntAt(guest, {"by_method", "hostserial", "ok"}), 2);
    for (const Case &c : cases) {
        EXPECT_EQ(IntAt(guest, {"by_method", "other", c.code}), 1) << c.code;
        // Asks for the missing key itself, not for a count of 0: the code must not be listed under
        // hostserial at all.
        EXPECT_EQ(At(guest, {"by_method", "hostserial", c.code}), nullptr) << c.code;
    }
    Stop(*daemon);
}

TEST_F(AdminTest, TheSocketIsPrivateAndGoesAtTheEnd)
{
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    struct stat info {};
    ASSERT_EQ(::stat(admin_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask takes in the setuid, setgid and sticky bits too, so the mode has to be 0600 and
    // nothing more.
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // Anything but the one request is refused, without details.
    const auto unknown = AskAdmin(admin_, R"({"method":"reboot"})");
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->find(R"("code":201)"), std::string::npos) << *unknown;
    const auto broken = AskAdmin(admin_, "[");
    ASSERT_TRUE(broken);
    EXPECT_NE(broken->find(R"("code":103)"), std::string::npos) << *broken;
    Stop(*daemon);
    // Stop has waited for the exit, so the socket file must be gone by now and not shortly after.
    EXPECT_FALSE(Exists(admin_));
}

// A socket path in a directory that does not exist is a fatal error when it was given as an
// option. The message has to name the path, and the guests' socket must not be left behind by the
// failed start.
TEST_F(AdminTest, AnAdminSocketThatCannotBeMadeStopsStartUpWhenNamed)
{
    DaemonProcess daemon(dir_);
    EXPECT_FALSE(daemon.Start({"--config", config_, "--socket", socket_, "--serial", "SN", "--admin-socket",
                               dir_.File("missing/admin.sock")}));
    EXPECT_EQ(daemon.WaitExit(), 1);
    EXPECT_NE(daemon.Stderr().find("missing"), std::string::npos) << daemon.Stderr();
    EXPECT_FALSE(Exists(socket_));
}

// How a peer with these ids fares on the admin socket: 0 answered, 1
// refused with code 300, 2 another reply, 3 no reply, 4 cannot connect.
int AdminOutcomeAs(const std::string &path, uid_t uid, gid_t gid, std::vector<gid_t> groups)
{
    // Written out before the fork so that the child does not inherit a copy of output still
    // waiting in the buffers.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The order matters: the user id goes last, because once root is given up the process may
        // no longer change its groups. A failure ends in exit code 5, which no case expects, so it
        // cannot pass for an answer of the daemon.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(5);
        }
        // Connected after the change of ids, since the kernel records a Unix socket peer's
        // credentials at connect; a descriptor opened earlier would still speak for root.
        const UniqueFd fd = Connect(path);
        if (!fd) {
            ::_exit(4);
        }
        // A refusal may come, and the daemon close, before the request is
        // sent: the reply is read whatever the send did.
        (void)SendAll(fd.Get(), TextFrame(R"({"method":"status"})"));
        std::string reply;
        char buffer[4096];
        pollfd readable{fd.Get(), POLLIN, 0};
        // Reads until the daemon closes the connection, without looking at the announced length.
        // The 10 seconds apply to each wait for data, not to the whole reply.
        while (::poll(&readable, 1, 10000) > 0) {
            const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        if (reply.find(R"("success":true)") != std::string::npos) {
            ::_exit(0);
        }
        if (reply.find(R"("code":300)") != std::string::npos) {
            ::_exit(1);
        }
        ::_exit(reply.empty() ? 3 : 2);
    }
    int status = 0;
    // Tried again when a signal interrupts the wait; otherwise `status` would be read before the
    // child has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives -1, which matches none of the expected outcomes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a daemon per case, since the admin group is fixed by its options, and connects as the
// uid, gid and groups of the case. The group counts whether it is the peer's own gid or a
// supplementary one; uid 65533 without gid 65532 in either place is refused.
TEST_F(AdminTest, PeersAreCheckedByTheirCredentialsNotTheFileMode)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as other users";
    }
    // The directory must let the other user reach the socket.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    struct Case {
        const char *what;
        std::vector<std::string> options;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        int outcome;
    };
    const std::string group = std::to_string(kOtherGroup);
    const Case cases[] = {
        {"root", {}, 0, 0, {}, 0},
        {"another uid", {}, kOtherUid, kOtherUid, {}, 1},
        {"another uid in the admin group", {"--admin-group", group}, kOtherUid, kOtherGroup, {}, 0},
        {"a supplementary member", {"--admin-group", group}, kOtherUid, kOtherUid, {kOtherGroup}, 0},
        {"another uid outside the admin group", {"--admin-group", group}, kOtherUid, kOtherUid, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto daemon = StartDaemon(c.options);
        ASSERT_TRUE(daemon);
        struct stat info {};
        ASSERT_EQ(::stat(admin_.c_str(), &info), 0);
        // An admin group widens the file mode from 0600 to 0660, so that its members can connect
        // at all.
        EXPECT_EQ(info.st_mode & 0777, c.options.empty() ? 0600U : 0660U);
        // Open the file to everybody: the daemon must still say no.
        ASSERT_EQ(::chmod(admin_.c_str(), 0666), 0);
        EXPECT_EQ(AdminOutcomeAs(admin_, c.uid, c.gid, c.groups), c.outcome);
        Stop(*daemon);
    }
}

// Checks the command's three kinds of result against one daemon with a known history: tables,
// indented JSON, and an error on stderr with exit code 1.
TEST_F(AdminTest, StatusPrintsTablesAndJsonAndNamesTheSocketWhenItFails)
{
    auto daemon = StartDaemon({"--withhold", "version"});
    ASSERT_TRUE(daemon);
    // Two serials answered and one version withheld: 3 requests, which the table has to sum up as
    // "ok 2, 311 1".
    for (const std::string_view request : {kSerialRequest, kSerialRequest, kVersionRequest}) {
        ASSERT_EQ(Ask(socket_, request).status, Status::kReply);
    }
    ASSERT_TRUE(daemon->Signal(SIGHUP));
    ASSERT_EQ(daemon->NextNotice(), "RELOADED");
    // A thread count of 0 is refused at the reload. The generation therefore stays at 2, reached
    // by the successful reload before it, and the failure is counted apart.
    WriteFile(config_, "{\"threads\": 0}");
    ASSERT_TRUE(daemon->Signal(SIGHUP));
    ASSERT_EQ(daemon->NextNotice(), "RELOAD-FAILED");

    const CommandResult table = Run({"status", "--admin-socket", admin_});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_NE(table.out.find("configuration generation 2"), std::string::npos) << table.out;
    bool row = false;
    for (const std::string &line : Lines(table.out)) {
        // The trailing space makes this the whole name in the first column and not merely the
        // beginning of a longer one.
        if (line.starts_with("default ")) {
            row = true;
            EXPECT_NE(line.find(" 3 "), std::string::npos) << line;
            EXPECT_NE(line.find("ok 2, 311 1"), std::string::npos) << line;
            EXPECT_NE(line.find(" ms "), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(row) << table.out;
    EXPECT_NE(table.out.find("connections: 0 open, 0 parked"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("reloads: 1 ok, 1 failed; last failed at "), std::string::npos) << table.out;

    // The daemon's own option names the socket as well.
    const CommandResult json = Run({"--admin-socket", admin_, "status", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    const JsonDocument root(json_tokener_parse(json.out.c_str()));
    ASSERT_TRUE(root) << json.out;
    // The line break and two spaces in front of the key show the indentation, which the parsed
    // document can no longer tell.
    EXPECT_NE(json.out.find("\n  \"data\""), std::string::npos) << "not indented: " << json.out;
    EXPECT_EQ(IntAt(json_object_array_get_idx(At(root.get(), {"data", "guests"}), 0), {"requests"}), 3);
    EXPECT_EQ(IntAt(root.get(), {"data", "reloads", "ok"}), 1);

    const std::string missing = dir_.File("nobody.sock");
    const CommandResult failed = Run({"status", "--admin-socket", missing});
    EXPECT_EQ(failed.exit_code, 1);
    // A failed command leaves stdout empty, so that a program reading the JSON is not handed an
    // error message in its place.
    EXPECT_TRUE(failed.out.empty()) << failed.out;
    EXPECT_NE(failed.err.find("admin socket " + missing + ": cannot connect"), std::string::npos)
        << failed.err;

    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        // With the directory and the socket file open to everybody, the other user can connect,
        // and the refusal has to come from the daemon's check of the peer.
        ASSERT_EQ(::chmod(admin_.c_str(), 0666), 0);
        const CommandResult refused = Run({"status", "--admin-socket", admin_}, kOtherUid);
        if (!refused.not_run.empty()) {
            GTEST_SKIP() << refused.not_run;
        }
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find("admin socket " + admin_ + " refused the request: forbidden (code 300)"),
                  std::string::npos)
            << refused.err;
    }
    Stop(*daemon);
}

sockaddr_un AddressOf(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating zero. On Linux sun_path has 108 bytes, so a
    // path may have at most 107.
    EXPECT_LT(path.size(), sizeof address.sun_path);
    // The expectation above does not stop the function, so the copy is limited as well: a path of
    // 120 bytes is cut to 107. The zero after it comes from the initialisation of `address`.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    return address;
}

// A socket listening at `path` that nobody accepts on; empty if that failed.
UniqueFd ListenOn(const std::string &path, int backlog)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = AddressOf(path);
    // Tested in order, each step needing the one before it; the first failure ends the chain and
    // its errno is the one reported.
    if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), backlog) != 0) {
        ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

// Socket activated, the daemon runs from the first guest query on: before
// it, the service manager holds the guests' socket and there is no admin
// socket yet. That is said as such, not as a failure to connect.
TEST_F(AdminTest, StatusBeforeTheFirstActivationSaysTheDaemonStartsWithTheFirstQuery)
{
    // The test plays the service manager: it holds the guests' socket, listening, and accepts
    // nothing. A backlog of 8 leaves room for a connection, so a command that did connect would be
    // seen by the poll below.
    const UniqueFd held = ListenOn(socket_, 8);
    ASSERT_TRUE(held);

    const CommandResult waiting = Run({"--socket", socket_, "status", "--admin-socket", admin_});
    EXPECT_EQ(waiting.exit_code, 1);
    EXPECT_NE(waiting.err.find("admin socket " + admin_ +
                               ": pexa-hostd is not running: the service manager "
                               "holds its socket " +
                               socket_ + " and starts it with the first guest query"),
              std::string::npos)
        << waiting.err;
    // Only looked at: asking the status starts nothing.
    pollfd pending{held.Get(), POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting to be accepted. None ready,
    // asked without any waiting, means that the command did not connect to it.
    EXPECT_EQ(::poll(&pending, 1, 0), 0);

    // The counterpart: with nobody holding the guests' socket either, the plain connection error
    // has to be given, not the hint about the first query.
    const CommandResult nothing =
        Run({"--socket", dir_.File("no-guest.sock"), "status", "--admin-socket", admin_});
    EXPECT_EQ(nothing.exit_code, 1);
    EXPECT_NE(nothing.err.find("admin socket " + admin_ + ": cannot connect"), std::string::npos)
        << nothing.err;
}

// A socket that listens and never accepts, its backlog full: the command
// gives up in bounded time with a clear error instead of hanging.
TEST_F(AdminTest, StatusGivesUpOnASocketThatNeverAccepts)
{
    const UniqueFd listener = ListenOn(admin_, 0);
    ASSERT_TRUE(listener);
    const sockaddr_un address = AddressOf(admin_);
    std::vector<UniqueFd> queued;
    for (;;) {
        // Non-blocking, so that a full queue shows as EAGAIN; a blocking connect would hang the
        // test in the very state it is trying to bring about.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(fd);
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        // How many connections fit into the queue is the kernel's affair (on Linux a backlog of 0
        // still lets one in), so they are added until one is turned away. The bound below ends the
        // loop if that does not happen.
        queued.push_back(std::move(fd));
        ASSERT_LT(queued.size(), 64U);
    }
    const auto started = std::chrono::steady_clock::now();
    const CommandResult result = Run({"status", "--admin-socket", admin_});
    // Less than the 20 seconds after which Run stops waiting, so a command that gave up by itself
    // is told apart from one that was still hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 19s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("admin socket " + admin_ + ": cannot connect"), std::string::npos)
        << result.err;
}

// Guests that come and go with containers: each reload replaces the one
// guest with a new name, which is asked once. The status keeps the guest
// configured and the last kKeptRemovedGuests removed, and neither it nor the
// daemon's memory grows with the reloads.
TEST_F(AdminTest, StatusAndMemoryStayBoundedWhileGuestsComeAndGo)
{
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    // One round: a configuration with a single new guest, a reload, and one question on the
    // guest's own socket. The question follows the RELOADED notice, by which time the new socket
    // has to answer.
    const auto replace_guest = [&](int i) {
        const std::string name = "g" + std::to_string(i);
        ReplaceFile(config_, R"({"guests": [{"name": ")" + name + R"(", "socket": ")" +
                                 dir_.File(name + ".sock") + R"("}]})");
        ASSERT_TRUE(daemon->Signal(SIGHUP));
        ASSERT_EQ(daemon->NextNotice(), "RELOADED") << daemon->Stderr();
        ASSERT_EQ(Ask(dir_.File(name + ".sock"), kSerialRequest).status, Status::kReply);
    };
    const auto status_size = [&] { return AskAdmin(admin_).value_or("").size(); };
    // The first 100 rounds fill the list of removed guests and let the allocator settle; the
    // measured part is the 1000 rounds from 100 to 1099.
    constexpr int kWarmUp = 100;
    constexpr int kReloads = 1100;
    for (int i = 0; i < kWarmUp; ++i) {
        // An ASSERT inside the lambda returns from the lambda alone. This wrapper ends the test as
        // well, instead of running on through the remaining rounds.
        ASSERT_NO_FATAL_FAILURE(replace_guest(i));
    }
    const std::size_t status_before = status_size();
    const long rss_before = vexo::test::ResidentKiB(daemon->Pid());
    for (int i = kWarmUp; i < kReloads; ++i) {
        ASSERT_NO_FATAL_FAILURE(replace_guest(i));
    }
    const long rss_after = vexo::test::ResidentKiB(daemon->Pid());
    ASSERT_GT(rss_before, 0);

    // The last guest removed is retired once the threads have let go of its
    // configuration, which they may do a moment after the reload.
    const auto listed = [&] {
        // Asks directly and not through Status(), which would record a failure for a single
        // missing reply; here that counts as 0 guests and WaitUntil tries again.
        const auto reply = AskAdmin(admin_);
        const JsonDocument now(reply ? json_tokener_parse(reply->c_str()) : nullptr);
        return now ? json_object_array_length(At(now.get(), {"data", "guests"})) : 0;
    };
    // The default guest, the one configured, the removed ones kept.
    EXPECT_TRUE(WaitUntil([&] { return listed() == 2 + kKeptRemovedGuests; }, 20s)) << listed();
    const JsonDocument root = Status();
    json_object *guests = At(root.get(), {"data", "guests"});
    ASSERT_EQ(json_object_array_length(guests), 2 + kKeptRemovedGuests);
    // The order in the list is the default guest, the configured one, then the removed ones with
    // the latest at the end. After 1100 rounds, g1099 is in force and g1098 was removed last.
    EXPECT_STREQ(json_object_get_string(At(json_object_array_get_idx(guests, 1), {"name"})),
                 ("g" + std::to_string(kReloads - 1)).c_str());
    json_object *last_removed = json_object_array_get_idx(guests, 1 + kKeptRemovedGuests);
    EXPECT_STREQ(json_object_get_string(At(last_removed, {"name"})),
                 ("g" + std::to_string(kReloads - 2)).c_str());
    EXPECT_TRUE(json_object_get_boolean(At(last_removed, {"removed"})));
    // The counters of a removed guest are kept with it: the one question of its round is still
    // there.
    EXPECT_EQ(IntAt(last_removed, {"requests"}), 1);
    // Names two digits longer, and a few more digits in the uptime and the
    // reload counts.
    EXPECT_LE(status_size(), status_before + 2 * (2 + kKeptRemovedGuests) + 32) << status_before;
    // A thousand guests' counters, each in a block of its own, would take
    // more than 1 MiB; what is left is the allocator's noise. A sanitizer's
    // own bookkeeping grows with every allocation and would hide it.
    if (kResidentSizeTellsLeaks) {
        EXPECT_LT(rss_after - rss_before, 512) << rss_before << " KiB before, " << rss_after << " KiB after";
    } else {
        std::cout << "[   NOTE   ] resident size not checked under a sanitizer: " << rss_before
                  << " KiB before, " << rss_after << " KiB after\n";
    }
    const CommandResult table = Run({"status", "--admin-socket", admin_});
    // The line break in front ties the name to the start of a table row.
    EXPECT_NE(table.out.find("\ng" + std::to_string(kReloads - 2) + " (removed) "), std::string::npos)
        << table.out;
    Stop(*daemon);
}

// A metrics directory others could swap entries in is refused at each
// write; said once, the guests answered all the while, and said again when
// the file is written after all.
TEST_F(AdminTest, AMetricsDirectoryOthersCouldMeddleWithIsLoggedOnceAndServingGoesOn)
{
    const std::string metrics_dir = dir_.File("metrics");
    ASSERT_EQ(::mkdir(metrics_dir.c_str(), 0755), 0);
    // The mode given to mkdir is cut down by the umask, so the wide-open mode is set separately.
    // It lacks the sticky bit, without which other users could replace entries in the directory.
    ASSERT_EQ(::chmod(metrics_dir.c_str(), 0777), 0);
    const std::string file = metrics_dir + "/pexa-hostd.prom";
    auto daemon = StartDaemon({"--metrics-file", file});
    ASSERT_TRUE(daemon);
    const std::string refusal = "cannot write the metrics file " + file + ": the directory " + metrics_dir +
                                " is writable by other users and not sticky";
    // The first write, which may come a while after the start on a busy
    // machine, is refused before the directory is mended.
    ASSERT_TRUE(WaitUntil([&] { return daemon->Stderr().find(refusal) != std::string::npos; }, 20s))
        << daemon->Stderr();
    // Each reload writes the file at once.
    for (int i = 0; i < 3; ++i) {
        // Three more attempts that are refused like the first; the count at the end of the test
        // shows that they added no further message.
        ASSERT_TRUE(daemon->Signal(SIGHUP));
        ASSERT_EQ(daemon->NextNotice(), "RELOADED");
        EXPECT_EQ(Ask(socket_, kSerialRequest).status, Status::kReply);
    }
    ASSERT_EQ(::chmod(metrics_dir.c_str(), 0755), 0);
    ASSERT_TRUE(daemon->Signal(SIGHUP));
    ASSERT_EQ(daemon->NextNotice(), "RELOADED");
    ASSERT_TRUE(WaitUntil([&] { return daemon->Stderr().find("written again") != std::string::npos; }, 20s))
        << daemon->Stderr();
    EXPECT_TRUE(Exists(file));
    const std::string log = daemon->Stderr();
    const std::size_t first = log.find(refusal);
    EXPECT_NE(first, std::string::npos) << log;
    // Searched from just behind the start of the first match, so any second occurrence is found.
    // The log was taken after the successful write, and thus covers all the refused ones.
    EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << "said more than once: " << log;
    Stop(*daemon);
}

// The file is written once more at a stop, after the last exchange: what
// was answered since the last interval is not lost.
TEST_F(AdminTest, TheMetricsFileIsWrittenOnceMoreAtTheStop)
{
    const std::string file = dir_.File("pexa-hostd.prom");
    // An interval of 86400 seconds is a full day, so no periodic write falls into the test: what
    // the file holds at the end comes from the write at the stop.
    auto daemon = StartDaemon({"--metrics-file", file, "--metrics-interval-s", "86400"});
    ASSERT_TRUE(daemon);
    // The first write has to be over before the questions are asked; a late one could already
    // contain them and hide a missing write at the stop.
    ASSERT_TRUE(WaitUntil([&] { return Exists(file); }, 20s)) << "the first write at the start";
    constexpr int kQuestions = 5;
    for (int i = 0; i < kQuestions; ++i) {
        ASSERT_EQ(Ask(socket_, kSerialRequest).status, Status::kReply);
    }
    Stop(*daemon);
    // The line break belongs to the text looked for: without it, a count of 5 would also be found
    // in 50.
    const std::string counted =
        R"(pexa_hostd_requests_total{guest="default",method="hostserial",code="ok"} )" +
        std::to_string(kQuestions) + "\n";
    EXPECT_NE(ReadFile(file).find(counted), std::string::npos) << ReadFile(file);
}

// A thread reads the file over and over while 40 reloads rewrite it, and counts each reading that
// is not a whole file. The finished file then goes through Prometheus' own parser, if there is
// one.
TEST_F(AdminTest, MetricsFileParsesAndIsNeverSeenHalfWritten)
{
    const std::string file = dir_.File("pexa-hostd.prom");
    auto daemon = StartDaemon({"--metrics-file", file, "--metrics-interval-s", "1"});
    ASSERT_TRUE(daemon);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Ask(socket_, kSerialRequest).status, Status::kReply);
    }
    // Each reload rewrites the file; a reader meanwhile sees whole files only.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> partial{0};
    // Needs no lock: the reader thread alone fills it, and this thread looks at it after the join.
    std::set<std::string> generations;
    std::thread reader([&] {
        const std::string last = "pexa_hostd_config_generation ";
        while (!done.load()) {
            const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) {
                continue;  // not written yet
            }
            std::string text;
            char buffer[65536];
            ssize_t got;
            // Read to the end through one descriptor, so a file that was emptied or rewritten in
            // place would be caught in an unfinished state.
            while ((got = ::read(fd.Get(), buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            }
            ++reads;
            const std::size_t at = text.rfind(last);
            // A whole file has its first line, the generation metric and a final line break. An
            // empty text already fails the first test, so back() is not called on it.
            if (!text.starts_with("# HELP pexa_hostd_requests_total ") || at == std::string::npos ||
                text.back() != '\n') {
                ++partial;
                continue;
            }
            // Keeps the value with its line break, such as "7" and the break after it; the set
            // then tells how many different versions of the file were seen.
            generations.insert(text.substr(at + last.size()));
        }
    });
    constexpr int kReloads = 40;
    for (int i = 0; i < kReloads; ++i) {
        ASSERT_TRUE(daemon->Signal(SIGHUP));
        ASSERT_EQ(daemon->NextNotice(), "RELOADED");
        // The reader reads between rewrites, however the threads are scheduled.
        const int before = reads.load();
        // Waits for at least one further reading before the next reload, or all 40 rewrites might
        // pass while the reader thread gets no time to run.
        ASSERT_TRUE(WaitUntil([&] { return reads.load() > before; }, 10s));
    }
    // The daemon starts at generation 1 and each successful reload adds one, so 40 reloads end at
    // 41.
    const std::string final_generation = std::to_string(kReloads + 1) + "\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(file).ends_with("generation " + final_generation); }, 10s));
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
    // At least two generations seen means that the reader did meet the file across a rewrite;
    // otherwise the absence of partial readings would prove nothing.
    EXPECT_GE(generations.size(), 2U);

    // Prometheus' own parser, where it is installed.
    const std::string script = dir_.File("check.py");
    // The script gets the file and the expected number of reloads, and exits with 77 when the
    // parser is not installed. The parser names counters without their _total suffix, hence
    // pexa_hostd_requests. Buckets in this format are running totals: they must not decrease, and
    // the last must equal the count of 5.
    WriteFile(script, R"(import sys
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)
families = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}
want = {"pexa_hostd_requests": "counter", "pexa_hostd_request_duration_seconds": "histogram",
        "pexa_hostd_connections_open": "gauge", "pexa_hostd_connections_parked": "gauge",
        "pexa_hostd_reloads": "counter"}
for name, kind in want.items():
    assert families[name].type == kind, (name, families[name].type)
served = [s for s in families["pexa_hostd_requests"].samples
          if s.labels == {"guest": "default", "method": "hostserial", "code": "ok"}]
assert served and served[0].value == 5, served
samples = families["pexa_hostd_request_duration_seconds"].samples
buckets = [s.value for s in samples if s.name.endswith("_bucket")]
count = [s.value for s in samples if s.name.endswith("_count")]
assert buckets == sorted(buckets) and buckets[-1] == count[0] == 5, (buckets, count)
reloads = {s.labels["result"]: s.value for s in families["pexa_hostd_reloads"].samples}
assert reloads == {"ok": int(sys.argv[2]), "failed": 0}, reloads
)");
    vexo::test::SpawnOptions options;
    options.argv = {"/usr/bin/python3", script, file, std::to_string(kReloads)};
    vexo::test::ChildProcess python(options);
    ASSERT_TRUE(python.Started()) << python.Failure();
    const auto status = python.Wait(30s);
    ASSERT_TRUE(status);
    if (vexo::test::ExitCode(*status) == 77) {
        GTEST_SKIP() << "python3-prometheus-client is not installed: the file's format is checked above only";
    }
    EXPECT_EQ(vexo::test::ExitCode(*status), 0) << ReadFile(file);
    Stop(*daemon);
}

// Asks 60 times in quick succession and accounts for each question in the log: either it has an
// audit line of its own or it is included in a number of suppressed lines.
TEST_F(AdminTest, AuditLinesNameTheCallerAndShareTheRateLimit)
{
    auto daemon = StartDaemon({"--audit-hostserial", "--withhold", "version"});
    ASSERT_TRUE(daemon);
    constexpr int kRequests = 60;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(Ask(socket_, kSerialRequest).status, Status::kReply);
    }
    // Neither another fact nor a refusal is audited.
    ASSERT_EQ(Ask(socket_, kVersionRequest).status, Status::kReply);
    // Stopped before the log is read, so that lines still held back at the end have been reported
    // too.
    Stop(*daemon);

    // The questions are asked from this very process, so the caller named in each line has to have
    // its pid and effective ids.
    const std::string expected = "audit: hostserial told to guest default: pid " +
                                 std::to_string(::getpid()) + " uid " + std::to_string(::geteuid()) +
                                 " gid " + std::to_string(::getegid());
    int lines = 0;
    std::uint64_t suppressed = 0;
    for (const std::string &line : Lines(daemon->Stderr())) {
        if (line.find("audit:") != std::string::npos) {
            ++lines;
            EXPECT_NE(line.find(expected), std::string::npos) << line;
            unsigned long long held = 0;
            // A written line may carry in brackets the number of lines held back before it. Once a
            // bracket is there it must have exactly this form, or the sum below would miss a
            // number without notice.
            if (const auto at = line.find(" ("); at != std::string::npos) {
                ASSERT_EQ(std::sscanf(line.c_str() + at, " (%llu similar lines suppressed)", &held), 1)
                    << line;
            }
            suppressed += held;
        }
        unsigned long long held = 0;
        // The other way to report them: a line of its own, not attached to an audit line. It lacks
        // the "audit:" looked for above, so no number is added twice.
        if (std::sscanf(line.c_str(), "pexa-hostd: %llu similar lines suppressed about hostserial audit",
                        &held) == 1) {
            suppressed += held;
        }
    }
    // What was not written is counted, and said.
    EXPECT_LE(lines, kRequests);
    // Without any suppressed line the rate limit would not have been reached, and the sum would
    // say nothing about it.
    EXPECT_GT(suppressed, 0U) << daemon->Stderr();
    // For example, 20 lines written and 40 reported as suppressed account for the 60 questions.
    EXPECT_EQ(lines + suppressed, static_cast<std::uint64_t>(kRequests)) << daemon->Stderr();
}

TEST_F(AdminTest, NoAuditLinesUnlessAskedFor)
{
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(Ask(socket_, kSerialRequest).status, Status::kReply);
    Stop(*daemon);
    EXPECT_EQ(daemon->Stderr().find("audit"), std::string::npos) << daemon->Stderr();
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// `pexa-hostd reload` returns once the reload is done: a guest added then
// answers, and a reload that fails says why and exits 1 while the old
// configuration keeps serving.
TEST_F(AdminTest, ReloadCommandReturnsOnceTheReloadIsDoneWithItsOutcome)
{
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    const std::string added = dir_.File("added.sock");
    WriteFile(config_,
              R"({"guests": [{"name": "added", "socket": ")" + added + R"(", "serial": "SN-ADDED"}]})");
    // The daemon is sent no signal here: the command alone starts the reload, and its exit code
    // carries the outcome.
    const CommandResult good = Run({"reload", "--admin-socket", admin_});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(daemon->NextNotice(), "RELOADED");
    EXPECT_EQ(Ask(added, kSerialRequest).payload, R"({"success":true,"data":{"serialnumber":"SN-ADMIN"}})");

    // The serial is a number where a string is expected, which makes the reload fail; the error on
    // stderr has to name both the file and the key.
    WriteFile(config_, R"({"guests": [{"name": "added", "socket": ")" + added + R"(", "serial": 7}]})");
    const CommandResult bad = Run({"--admin-socket", admin_, "reload"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find(config_), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("serial"), std::string::npos) << bad.err;
    EXPECT_EQ(daemon->NextNotice(), "RELOAD-FAILED");
    // The guest added by the first reload still answers as before: the failed one has changed
    // nothing.
    EXPECT_EQ(Ask(added, kSerialRequest).payload, R"({"success":true,"data":{"serialnumber":"SN-ADMIN"}})");

    const CommandResult unreachable = Run({"reload", "--admin-socket", dir_.File("nobody.sock")});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_NE(unreachable.err.find("nobody.sock"), std::string::npos) << unreachable.err;
    Stop(*daemon);
}

// Parked waits are counted within the descriptors the limit leaves, so
// plain questions always find one: past that room a wait is answered 429.
TEST_F(AdminTest, ParkedWaitsLeaveDescriptorsForPlainQuestions)
{
    const std::string prlimit = "/usr/bin/prlimit";
    if (::access(prlimit.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "prlimit (package util-linux) is not installed";
    }
    // Both caps on waits are set to 4096, far above the 300 waits sent, so that they are not what
    // stops the parking; the limit of 256 descriptors is.
    std::vector<std::string> args{"--config",
                                  config_,
                                  "--socket",
                                  socket_,
                                  "--serial",
                                  "SN-ADMIN",
                                  "--threads",
                                  "2",
                                  "--admin-socket",
                                  admin_,
                                  "--max-waits-per-uid",
                                  "4096",
                                  "--max-waits-per-guest",
                                  "4096",
                                  "--hibernation-file",
                                  dir_.File("flag")};
    DaemonProcess daemon(dir_);
    // Started directly and not through StartDaemon, since prlimit has to be put in front of the
    // command. The limit thus applies to the daemon, while the test itself keeps descriptors for
    // its 300 connections.
    ASSERT_TRUE(daemon.Start(args, 20s, {prlimit, "--nofile=256", "--"})) << daemon.Stderr();
    constexpr int kWaits = 300;
    // The caller says that it knows the state as not hibernating, and the flag file is not created
    // in this test. There is no news to tell, so the wait can be parked.
    const std::string wait =
        TextFrame(R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation",)"
                  R"("is_hibernation":false})");
    std::vector<UniqueFd> waits;
    for (int i = 0; i < kWaits; ++i) {
        waits.push_back(Connect(socket_));
        ASSERT_TRUE(waits.back() && SendAll(waits.back().Get(), wait)) << i;
    }
    // Every wait is parked or answered (429) before the plain questions.
    int parked = 0;
    int answered = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const JsonDocument status = Status();
            parked = IntAt(status.get(), {"data", "connections", "parked"});
            // A parked wait is not yet among the requests, an answered one is, so the two numbers
            // add up to 300 once each wait has been dealt with.
            answered =
                IntAt(json_object_array_get_idx(At(status.get(), {"data", "guests"}), 0), {"requests"});
            return parked + answered >= kWaits;
        },
        20s))
        << parked << " parked, " << answered << " answered\n"
        << daemon.Stderr();
    EXPECT_GT(parked, 16);
    // Some waits must have been refused, or the room was not exhausted and the checks below would
    // have nothing to look at.
    EXPECT_LT(parked, kWaits);
    // The waits past the room were told the service is busy, not dropped.
    std::vector<pollfd> polled;
    for (const UniqueFd &fd : waits) {
        polled.push_back({.fd = fd.Get(), .events = POLLIN, .revents = 0});
    }
    int busy = 0;
    // Polled without waiting, the result is the number of connections with something to read. With
    // 180 parked, for example, 120 have to be ready.
    EXPECT_TRUE(
        WaitUntil([&] { return (busy = ::poll(polled.data(), polled.size(), 0)) >= kWaits - parked; }, 20s))
        << busy << " of the " << kWaits - parked << " waits not parked were answered";
    // The loop above is content with more than expected; this check is not. A parked wait that was
    // answered or closed too early would be readable as well and make the number too high.
    EXPECT_EQ(busy, kWaits - parked);
    for (const pollfd &ready : polled) {
        if ((ready.revents & POLLIN) != 0) {
            const ReplyResult reply = ReadReply(ready.fd);
            const std::optional<ErrorReply> error = ParseErrorReply(reply.payload);
            EXPECT_TRUE(error && error->code == 429) << reply.payload;
        }
    }
    // Asked while the parked waits are still held open, which is when descriptors are scarcest;
    // twice as many questions as the daemon has threads.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Ask(socket_, kSerialRequest).payload,
                  R"({"success":true,"data":{"serialnumber":"SN-ADMIN"}})");
    }
    // Closes the test's ends of all the waits, parked ones included, before the daemon is told to
    // stop; it must still exit with 0.
    waits.clear();
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
}

}  // namespace
}  // namespace vexo::hostd
