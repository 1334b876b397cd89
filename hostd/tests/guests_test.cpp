// pexa-hostd serving several guests, each on a socket of its own with its
// own facts and policy.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "protocol.h"
#include "test_util.h"
#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

using namespace test;
using Status = ReplyResult::Status;

constexpr std::string_view kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
constexpr std::string_view kVersionRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"})";
constexpr std::string_view kHibernationRequest =
    R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"})";

std::string SerialReply(std::string_view serial)
{
    return R"({"success":true,"data":{"serialnumber":")" + std::string(serial) + R"("}})";
}

int CodeOf(const ReplyResult &reply)
{
    if (reply.status != Status::kReply) {
        return -1;
    }
    const auto error = ParseErrorReply(reply.payload);
    return error ? error->code : -1;
}

// Clients asking for a serial in a loop until Finish(), two per socket,
// counting the replies that are the expected one and those that are not.
class SerialLoad {
public:
    struct Target {
        std::string socket;
        std::string reply;
    };

    explicit SerialLoad(const std::vector<Target> &targets, std::chrono::milliseconds pause = 0ms)
    {
        for (const Target &target : targets) {
            for (int i = 0; i < 2; ++i) {
                clients_.emplace_back([this, target, pause] {
                    while (!done_.load()) {
                        const ReplyResult reply = Ask(target.socket, kSerialRequest);
                        (reply.payload == target.reply ? answered_ : failures_).fetch_add(1);
                        std::this_thread::sleep_for(pause);
                    }
                });
            }
        }
    }
    SerialLoad(const SerialLoad &) = delete;
    SerialLoad &operator=(const SerialLoad &) = delete;
    ~SerialLoad() { Finish(); }

    void Finish()
    {
        done_ = true;
        for (std::thread &client : clients_) {
            if (client.joinable()) {
                client.join();
            }
        }
    }
    int Answered() const { return answered_.load(); }
    int Failures() const { return failures_.load(); }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> failures_{0};
    std::atomic<int> answered_{0};
    std::vector<std::thread> clients_;
};

class GuestsTest : public ::testing::Test {
protected:
    // A guest entry of the configuration, its socket in the test's directory.
    std::string GuestJson(const std::string &name, const std::string &extra = "") const
    {
        return R"({"name": ")" + name + R"(", "socket": ")" + SocketOf(name) + R"(")" +
               (extra.empty() ? "" : ", " + extra) + "}";
    }

    std::string SocketOf(const std::string &name) const { return dir_.File(name + ".sock"); }

    void WriteConfig(const std::vector<std::string> &guests, const std::string &top = "")
    {
        std::string text = R"({"serial": "TOP-SERIAL", "hibernation_flag_file": ")" + flag_ + R"(")";
        if (!top.empty()) {
            text += ", " + top;
        }
        text += R"(, "guests": [)";
        for (std::size_t i = 0; i < guests.size(); ++i) {
            text += (i == 0 ? "" : ", ") + guests[i];
        }
        WriteFile(config_, text + "]}");
    }

    std::unique_ptr<DaemonProcess> StartDaemon(std::vector<std::string> extra = {})
    {
        auto daemon = std::make_unique<DaemonProcess>(dir_);
        std::vector<std::string> args{"--config", config_, "--socket", socket_, "--threads", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        const bool ready = daemon->Start(args);
        EXPECT_TRUE(ready) << daemon->Stderr();
        return ready ? std::move(daemon) : nullptr;
    }

    void Reload(DaemonProcess &daemon, const char *expected = "RELOADED")
    {
        ASSERT_TRUE(daemon.Signal(SIGHUP));
        EXPECT_EQ(daemon.NextNotice(), expected) << daemon.Stderr();
    }

    void Stop(DaemonProcess &daemon)
    {
        ASSERT_TRUE(daemon.Signal(SIGTERM));
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    }

    TempDir dir_;
    const std::string config_ = dir_.File("config.json");
    const std::string socket_ = dir_.File("host.sock");
    const std::string flag_ = dir_.File("hibernating");
};

TEST_F(GuestsTest, EachGuestSeesOnlyItsOwnFactsAndPolicy)
{
    const std::string web_flag = dir_.File("web-hibernating");
    WriteFile(web_flag, "");
    WriteConfig(
        {GuestJson("web", R"("serial": "WEB-SERIAL", "withhold": ["version"], "hibernation_flag_file": ")" +
                              web_flag + R"(")"),
         GuestJson("db", R"("version": {"major": 9, "minor": 8, "build": 7, "smallfix": 6},
                                    "allowed_uids": [4294967294])")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);

    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP-SERIAL"));
    EXPECT_EQ(Ask(socket_, kHibernationRequest).payload,
              R"({"success":true,"data":{"is_hibernation":false}})");
    // The top level configures no version: it is refused, never told as 0.0.0.0.
    EXPECT_EQ(Ask(socket_, kVersionRequest).payload,
              R"({"success":false,"error":{"code":402,"message":"host version is not configured"}})");

    EXPECT_EQ(Ask(SocketOf("web"), kSerialRequest).payload, SerialReply("WEB-SERIAL"));
    EXPECT_EQ(CodeOf(Ask(SocketOf("web"), kVersionRequest)), 311);
    EXPECT_EQ(Ask(SocketOf("web"), kHibernationRequest).payload,
              R"({"success":true,"data":{"is_hibernation":true}})");

    // Nobody runs this test as uid 4294967294: the db guest refuses us.
    EXPECT_EQ(CodeOf(Ask(SocketOf("db"), kSerialRequest)), 300);
    EXPECT_EQ(CodeOf(Ask(SocketOf("db"), kVersionRequest)), 300);
    Stop(*daemon);
    EXPECT_FALSE(Exists(SocketOf("web"))) << "a created socket is removed at the stop";
}

TEST_F(GuestsTest, TheStartLineCountsTheOtherGuestsInWords)
{
    const struct {
        std::vector<std::string> names;
        std::string words;
    } cases[] = {
        {{"one"}, " and the socket of 1 more guest ("},
        {{"one", "two"}, " and the sockets of 2 more guests ("},
    };
    for (const auto &c : cases) {
        std::vector<std::string> guests;
        for (const std::string &name : c.names) {
            guests.push_back(GuestJson(name));
        }
        WriteConfig(guests);
        auto daemon = StartDaemon();
        ASSERT_TRUE(daemon);
        const std::string log = daemon->Stderr();
        EXPECT_NE(log.find("serving on " + socket_ + c.words), std::string::npos) << log;
        Stop(*daemon);
    }
}

TEST_F(GuestsTest, ReloadAddsAndRemovesGuestsWithoutFailingAnHonestQuery)
{
    WriteConfig({GuestJson("kept", R"("serial": "KEPT")"), GuestJson("gone", R"("serial": "GONE")")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(Ask(SocketOf("gone"), kSerialRequest).payload, SerialReply("GONE"));
    EXPECT_FALSE(Exists(SocketOf("new")));

    SerialLoad load({{socket_, SerialReply("TOP-SERIAL")}, {SocketOf("kept"), SerialReply("KEPT")}});
    // Under load before, during and after the reloads.
    ASSERT_TRUE(WaitUntil([&] { return load.Answered() >= 100; }, 20s));
    WriteConfig({GuestJson("kept", R"("serial": "KEPT")"), GuestJson("new", R"("serial": "NEW")")});
    Reload(*daemon);
    // Bound before the swap: the new guest is answered at once.
    EXPECT_EQ(Ask(SocketOf("new"), kSerialRequest).payload, SerialReply("NEW"));
    // The removed one goes once nothing uses it any more.
    EXPECT_TRUE(WaitUntil([&] { return !Exists(SocketOf("gone")); }, 10s));
    EXPECT_FALSE(Connect(SocketOf("gone")));

    // A failed reload changes nothing.
    WriteFile(config_, R"({"guests": [{"name": "bad name"}]})");
    Reload(*daemon, "RELOAD-FAILED");
    EXPECT_EQ(Ask(SocketOf("new"), kSerialRequest).payload, SerialReply("NEW"));
    EXPECT_EQ(Ask(SocketOf("kept"), kSerialRequest).payload, SerialReply("KEPT"));

    const int so_far = load.Answered();
    EXPECT_TRUE(WaitUntil([&] { return load.Answered() >= so_far + 100; }, 20s));
    load.Finish();
    EXPECT_EQ(load.Failures(), 0);
    EXPECT_GT(load.Answered(), 0);
    Stop(*daemon);
}

// Reloads that go back and forth between one guest socket and several must
// give every serving thread the new set, under load and from idle, without
// a failed query.
TEST_F(GuestsTest, ReloadsBetweenOneSocketAndSeveralServeEveryGuest)
{
    WriteConfig({});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    // Idle moments between queries: threads asleep in accept4 too.
    SerialLoad load({{socket_, SerialReply("TOP-SERIAL")}}, 1ms);
    for (int round = 0; round < 3; ++round) {
        WriteConfig({GuestJson("extra", R"("serial": "EXTRA")")});
        Reload(*daemon);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(Ask(SocketOf("extra"), kSerialRequest).payload, SerialReply("EXTRA"))
                << "round " << round;
        }
        WriteConfig({});
        Reload(*daemon);
        EXPECT_TRUE(WaitUntil([&] { return !Exists(SocketOf("extra")); }, 10s)) << "round " << round;
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP-SERIAL")) << "round " << round;
        }
    }
    load.Finish();
    EXPECT_EQ(load.Failures(), 0);
    EXPECT_GT(load.Answered(), 0);
    Stop(*daemon);
}

// Reloads that take the daemon down to one socket and back, under load, and
// a stop after them: each reload returns with the removed socket gone, and
// the stop ends promptly.
TEST_F(GuestsTest, AStopAfterReloadsDownToOneSocketEndsPromptly)
{
    const std::string two = GuestJson("extra");
    for (int daemon_run = 0; daemon_run < 3; ++daemon_run) {
        WriteConfig({two});
        auto daemon = std::make_unique<DaemonProcess>(dir_);
        ASSERT_TRUE(daemon->Start({"--config", config_, "--socket", socket_, "--threads", "4"}))
            << daemon->Stderr();
        SerialLoad load({{socket_, SerialReply("TOP-SERIAL")}});
        for (int flip = 0; flip < 30; ++flip) {
            WriteConfig({});
            Reload(*daemon);
            ASSERT_FALSE(Exists(SocketOf("extra")));
            if (flip < 29) {
                WriteConfig({two});
                Reload(*daemon);
            }
        }
        load.Finish();
        ASSERT_TRUE(daemon->Signal(SIGTERM));
        EXPECT_EQ(daemon->WaitExit(5s), 0) << "run " << daemon_run << ": " << daemon->Stderr();
    }
}

// When the reload that removes a guest returns, its socket is closed and
// its file gone; its exchange in flight still ends with that guest's
// answer, and a reload that adds the guest back at once serves it again.
TEST_F(GuestsTest, ARemovedGuestsSocketGoesWithTheReloadAndComesBackAtOnce)
{
    const std::string gone = GuestJson("gone", R"("serial": "GONE")");
    WriteConfig({gone});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    const std::string frame = TextFrame(kSerialRequest);
    const UniqueFd slow = Connect(SocketOf("gone"));
    ASSERT_TRUE(slow);
    ASSERT_TRUE(SendAll(slow.Get(), frame.substr(0, 2)));
    // Not answered, not closed: in flight.
    ASSERT_FALSE(WaitForClose(slow.Get(), 50ms));
    WriteConfig({});
    Reload(*daemon);
    EXPECT_FALSE(Exists(SocketOf("gone")));
    EXPECT_FALSE(Connect(SocketOf("gone")));
    ASSERT_TRUE(SendAll(slow.Get(), frame.substr(2)));
    EXPECT_EQ(ReadReply(slow.Get(), 10s).payload, SerialReply("GONE"));
    WriteConfig({gone});
    Reload(*daemon);
    EXPECT_EQ(Ask(SocketOf("gone"), kSerialRequest).payload, SerialReply("GONE"));
    Stop(*daemon);
}

// A guest taken out and put back at once, while a guest of the old
// configuration still holds a connection to it, is served again: its socket
// is the new configuration's. (A socket kept bound for the old exchange
// made the reload that put the guest back fail: "another service is
// listening on this socket".)
TEST_F(GuestsTest, AGuestPutBackAtOnceIsServedWhileAnOldExchangeIsInFlight)
{
    WriteConfig({GuestJson("back", R"("serial": "OLD")")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    const UniqueFd slow = Connect(SocketOf("back"));
    ASSERT_TRUE(slow);
    ASSERT_TRUE(SendAll(slow.Get(), TextFrame(kSerialRequest).substr(0, 2)));
    ASSERT_FALSE(WaitForClose(slow.Get(), 50ms));
    WriteConfig({});
    Reload(*daemon);
    WriteConfig({GuestJson("back", R"("serial": "NEW")")});
    Reload(*daemon);
    EXPECT_EQ(Ask(SocketOf("back"), kSerialRequest).payload, SerialReply("NEW"));
    Stop(*daemon);
}

TEST_F(GuestsTest, AReloadThatCannotBindANewGuestChangesNothing)
{
    WriteConfig({GuestJson("kept", R"("serial": "KEPT")")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    // The second new guest's directory does not exist: neither is added.
    WriteConfig({GuestJson("kept", R"("serial": "OTHER")"), GuestJson("fine"),
                 R"({"name": "broken", "socket": ")" + dir_.File("no-such-dir/x.sock") + R"("})"});
    Reload(*daemon, "RELOAD-FAILED");
    EXPECT_FALSE(Exists(SocketOf("fine")));
    EXPECT_EQ(Ask(SocketOf("kept"), kSerialRequest).payload, SerialReply("KEPT"));
    Stop(*daemon);
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// As the service manager passes them back from its descriptor store, or
// from a socket unit with FileDescriptorName=: one descriptor per guest,
// named after it; the default guest's socket, not passed, is made by the
// daemon.
TEST_F(GuestsTest, SocketsPassedByNameServeTheirGuests)
{
    const std::string tool = FindTool("systemd-socket-activate");
    if (tool.empty()) {
        GTEST_SKIP() << "systemd-socket-activate (package systemd) is not installed";
    }
    WriteConfig({R"({"name": "alpha", "serial": "ALPHA", "socket": "/nonexistent/alpha.sock"})",
                 R"({"name": "beta", "serial": "BETA", "socket": "/nonexistent/beta.sock"})"});
    DaemonProcess daemon(dir_);
    daemon.Spawn({tool, "-l", SocketOf("b"), "-l", SocketOf("a"), "--fdname=beta:alpha", DaemonBinary(),
                  "--config", config_, "--socket", socket_, "--threads", "2"});
    ASSERT_TRUE(WaitUntil([&] { return Exists(SocketOf("a")) && Exists(SocketOf("b")); }, 20s))
        << daemon.Stderr();
    // The activator starts the daemon on the first connection.
    EXPECT_EQ(Ask(SocketOf("a"), kSerialRequest).payload, SerialReply("ALPHA")) << daemon.Stderr();
    EXPECT_EQ(Ask(SocketOf("b"), kSerialRequest).payload, SerialReply("BETA")) << daemon.Stderr();
    ASSERT_TRUE(WaitUntil([&] { return Exists(socket_); }, 20s)) << daemon.Stderr();
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP-SERIAL"));

    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    EXPECT_TRUE(Exists(SocketOf("a"))) << "a passed socket belongs to the service manager";
    EXPECT_FALSE(Exists(socket_)) << "the one the daemon made is its own to remove";
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

constexpr std::string_view kHelloRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hello"})";

std::string WaitText(bool hibernating, std::optional<std::int64_t> generation, int timeout_ms)
{
    std::string text =
        R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation","is_hibernation":)";
    text += hibernating ? "true" : "false";
    if (generation) {
        text += ",\"generation\":" + std::to_string(*generation);
    }
    return text + ",\"timeout_ms\":" + std::to_string(timeout_ms) + "}";
}

JsonDocument Parse(const std::string &text)
{
    return JsonDocument(json_tokener_parse(text.c_str()));
}

json_object *Member(json_object *object, const char *key)
{
    json_object *value = nullptr;
    return object != nullptr && json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

std::int64_t IntOf(json_object *object, const char *key)
{
    json_object *value = Member(object, key);
    return value != nullptr && json_object_is_type(value, json_type_int) ? json_object_get_int64(value) : -1;
}

std::string TextOf(json_object *object, const char *key)
{
    json_object *value = Member(object, key);
    return value != nullptr && json_object_is_type(value, json_type_string) ? json_object_get_string(value)
                                                                            : "";
}

std::vector<std::string> Names(json_object *array)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; array != nullptr && i < json_object_array_length(array); ++i) {
        names.emplace_back(json_object_get_string(json_object_array_get_idx(array, i)));
    }
    return names;
}

// A wait sent and not yet answered: its connection and when it was sent.
struct Pending {
    UniqueFd fd;
    std::chrono::steady_clock::time_point sent;
};

Pending SendWait(const std::string &socket, const std::string &text)
{
    Pending pending{Connect(socket), std::chrono::steady_clock::now()};
    EXPECT_TRUE(pending.fd && SendAll(pending.fd.Get(), TextFrame(text)));
    return pending;
}

TEST_F(GuestsTest, HelloTellsEachGuestItsNameWithheldFactsCallerAndGeneration)
{
    WriteConfig({GuestJson("web-7", R"("withhold": ["serial", "hibernation"])")},
                R"("withhold": ["version"])");
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);

    struct Case {
        std::string socket;
        std::string guest;
        std::vector<std::string> withheld;
    };
    for (const Case &c : {Case{socket_, "default", {"version"}},
                          Case{SocketOf("web-7"), "web-7", {"serial", "hibernation"}}}) {
        const ReplyResult reply = Ask(c.socket, kHelloRequest);
        ASSERT_EQ(reply.status, Status::kReply);
        EXPECT_LE(reply.payload.size(), 1023U);
        const JsonDocument root = Parse(reply.payload);
        ASSERT_TRUE(root) << reply.payload;
        json_object *data = Member(root.get(), "data");
        EXPECT_EQ(TextOf(data, "service"), "pexa-hostd");
        EXPECT_FALSE(TextOf(data, "version").empty());
        EXPECT_EQ(IntOf(data, "protocol"), 2);
        EXPECT_EQ(TextOf(data, "guest"), c.guest);
        json_object *caller = Member(data, "caller");
        EXPECT_EQ(IntOf(caller, "uid"), ::getuid());
        EXPECT_EQ(IntOf(caller, "gid"), ::getgid());
        EXPECT_EQ(IntOf(caller, "pid"), ::getpid());
        EXPECT_EQ(Names(Member(data, "withheld")), c.withheld);
        EXPECT_EQ(IntOf(data, "generation"), 1);
        std::vector<std::string> supported;
        json_object *list = Member(data, "supported");
        for (std::size_t i = 0; list != nullptr && i < json_object_array_length(list); ++i) {
            json_object *entry = json_object_array_get_idx(list, i);
            supported.push_back(TextOf(entry, "api") + " " + TextOf(entry, "method") + " " +
                                TextOf(entry, "type"));
        }
        EXPECT_EQ(supported, (std::vector<std::string>{
                                 "PEXA.CONTAINER.SYSTEM hostserial ", "PEXA.CONTAINER.SYSTEM hostversion ",
                                 "PEXA.CONTAINER.TIRSA status hibernation", "PEXA.CONTAINER.SYSTEM hello ",
                                 "PEXA.CONTAINER.TIRSA wait hibernation"}));
    }
    // The generation changes at a good reload only.
    Reload(*daemon);
    const JsonDocument after = Parse(Ask(socket_, kHelloRequest).payload);
    EXPECT_EQ(IntOf(Member(after.get(), "data"), "generation"), 2);
    WriteFile(config_, "{bad json");
    Reload(*daemon, "RELOAD-FAILED");
    const JsonDocument failed = Parse(Ask(socket_, kHelloRequest).payload);
    EXPECT_EQ(IntOf(Member(failed.get(), "data"), "generation"), 2);
    Stop(*daemon);
}

TEST_F(GuestsTest, WaitIsWokenByAFlagFlipAndTimesOutOnTime)
{
    WriteConfig({});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    const std::string awake = R"({"success":true,"data":{"is_hibernation":false,"generation":1}})";
    const std::string hibernating = R"({"success":true,"data":{"is_hibernation":true,"generation":1}})";

    // Already different: answered at once.
    EXPECT_EQ(Ask(socket_, WaitText(true, 1, 4000)).payload, awake);

    // Parked until the flag file appears.
    Pending woken = SendWait(socket_, WaitText(false, 1, 4000));
    EXPECT_FALSE(WaitForClose(woken.fd.Get(), 100ms)) << "answered before anything changed";
    const auto flipped = std::chrono::steady_clock::now();
    WriteFile(flag_, "");
    const ReplyResult reply = ReadReply(woken.fd.Get(), 10s);
    const auto latency = std::chrono::steady_clock::now() - flipped;
    EXPECT_EQ(reply.payload, hibernating);
    // Woken, not timed out: well before its 4 s.
    EXPECT_LT(latency, 3s);
    std::printf("wake latency after the flip: %.3f ms\n",
                std::chrono::duration<double, std::milli>(latency).count());

    // Unchanged: answered with the same state once its time is up.
    Pending timed = SendWait(socket_, WaitText(true, 1, 300));
    const ReplyResult late = ReadReply(timed.fd.Get(), 10s);
    const auto waited = std::chrono::steady_clock::now() - timed.sent;
    EXPECT_EQ(late.payload, hibernating);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2300ms);

    // A reload changes the generation, which ends a wait that sent one.
    Pending reloaded = SendWait(socket_, WaitText(true, 1, 4000));
    EXPECT_FALSE(WaitForClose(reloaded.fd.Get(), 100ms));
    Reload(*daemon);
    EXPECT_EQ(ReadReply(reloaded.fd.Get(), 10s).payload,
              R"({"success":true,"data":{"is_hibernation":true,"generation":2}})");

    // Arguments it cannot use, and a withheld state.
    EXPECT_EQ(CodeOf(Ask(socket_, R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation"})")),
              203);
    EXPECT_EQ(CodeOf(Ask(socket_, R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation",
                                       "is_hibernation":true,"timeout_ms":-1})")),
              203);
    Stop(*daemon);
}

// A reload that now refuses a parked wait's uid, or withholds its guest's
// hibernation state, answers it as a new request would be answered: 300 or
// 312, never with the state and the new generation.
TEST_F(GuestsTest, AWaitParkedAcrossARevokingReloadIsRefusedByTheNewRules)
{
    struct Case {
        const char *name;
        std::string rules;
        int code;
    };
    const Case cases[] = {
        {"uid no longer allowed", R"("allowed_uids": [4294967294])", 300},
        {"hibernation withheld", R"("withhold": ["hibernation"])", 312},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig({GuestJson("g")});
        auto daemon = StartDaemon();
        ASSERT_TRUE(daemon);
        Pending parked = SendWait(SocketOf("g"), WaitText(false, std::nullopt, 4000));
        ASSERT_FALSE(WaitForClose(parked.fd.Get(), 100ms)) << "answered before anything changed";
        WriteConfig({GuestJson("g", c.rules)});
        Reload(*daemon);
        EXPECT_EQ(CodeOf(ReadReply(parked.fd.Get(), 10s)), c.code);
        EXPECT_EQ(CodeOf(Ask(SocketOf("g"), WaitText(false, std::nullopt, 4000))), c.code);
        Stop(*daemon);
    }
}

// A reload that gives a parked wait's guest allow lists judges it by who
// connected, as a new connection is judged, not by the credentials sent
// with the request: here the sender gives other ones explicitly, as root
// may.
TEST_F(GuestsTest, AWaitParkedAcrossARestrictingReloadIsJudgedByWhoConnected)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to send credentials other than its own";
    }
    for (const ClaimCase &c : ClaimCases()) {
        SCOPED_TRACE(c.allowed);
        (void)::unlink(flag_.c_str());
        WriteConfig({GuestJson("g")});
        // One thread, which parks the wait before it accepts the hello below.
        auto daemon = std::make_unique<DaemonProcess>(dir_);
        ASSERT_TRUE(daemon->Start({"--config", config_, "--socket", socket_, "--threads", "1"}))
            << daemon->Stderr();
        const UniqueFd fd =
            SendClaimingWhileStopped(*daemon, SocketOf("g"), TextFrame(WaitText(false, std::nullopt, 8000)));
        ASSERT_TRUE(fd) << std::strerror(errno);
        ASSERT_EQ(Ask(SocketOf("g"), kHelloRequest).status, Status::kReply);
        pollfd answered{fd.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&answered, 1, 0), 0) << "answered before anything changed";
        WriteConfig({GuestJson("g", R"("allowed_uids": [)" + std::to_string(c.allowed) + "]")});
        Reload(*daemon);
        WriteFile(flag_, "");
        const ReplyResult reply = ReadReply(fd.Get(), 10s);
        if (c.answered) {
            EXPECT_EQ(reply.payload, R"({"success":true,"data":{"is_hibernation":true,"generation":2}})");
        } else {
            EXPECT_EQ(CodeOf(reply), 300) << reply.payload;
        }
        Stop(*daemon);
    }
}

// Reloads that add and remove a guest make its socket through the socket
// directory's descriptor: the daemon's working directory never moves, so a
// relative flag file keeps naming the same file for everybody meanwhile.
TEST_F(GuestsTest, ARelativeFlagFileHoldsWhileReloadsAddAndRemoveAGuest)
{
    const std::string guests = dir_.File("elsewhere");
    ASSERT_EQ(::mkdir(guests.c_str(), 0755), 0);
    WriteFile(dir_.File("relative-flag"), "");
    const std::string added = R"({"name": "b", "socket": ")" + guests + R"(/b.sock"})";
    WriteConfig({});
    auto daemon = std::make_unique<DaemonProcess>(dir_);
    ASSERT_TRUE(daemon->Start(
        {"--config", config_, "--socket", socket_, "--threads", "2", "--hibernation-file", "relative-flag"},
        20s, {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir_.Path()}))
        << daemon->Stderr();
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    std::atomic<int> wrong{0};
    std::thread asker([&] {
        while (!done.load()) {
            const ReplyResult reply = Ask(socket_, kHibernationRequest);
            (reply.payload == R"({"success":true,"data":{"is_hibernation":true}})" ? asked : wrong) += 1;
        }
    });
    for (int i = 0; i < 200; ++i) {
        WriteConfig(i % 2 == 0 ? std::vector<std::string>{added} : std::vector<std::string>{});
        Reload(*daemon);
    }
    done = true;
    asker.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << asked.load() + wrong.load();
    Stop(*daemon);
}

// The kernel drops the watch of a directory that is removed; one made again
// in its place is watched anew, so waits on it are still woken by a flip.
TEST_F(GuestsTest, AFlagDirectoryMadeAgainIsWatchedAgain)
{
    const std::string directory = dir_.File("flags");
    const std::string flag = directory + "/hibernating";
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    WriteConfig({GuestJson("g", R"("hibernation_flag_file": ")" + flag + R"(")")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    const std::string request = WaitText(false, std::nullopt, 4000);
    {
        Pending first = SendWait(SocketOf("g"), request);
        ASSERT_FALSE(WaitForClose(first.fd.Get(), 100ms));
        ASSERT_EQ(::rmdir(directory.c_str()), 0);
        ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
        // Its state is unchanged: it stays parked.
        EXPECT_FALSE(WaitForClose(first.fd.Get(), 100ms));
    }
    Pending second = SendWait(SocketOf("g"), request);
    EXPECT_FALSE(WaitForClose(second.fd.Get(), 100ms));
    const auto flipped = std::chrono::steady_clock::now();
    WriteFile(flag, "");
    EXPECT_EQ(ReadReply(second.fd.Get(), 10s).payload,
              R"({"success":true,"data":{"is_hibernation":true,"generation":1}})");
    EXPECT_LT(std::chrono::steady_clock::now() - flipped, 3s) << "woken by the flip, not by its timeout";
    Stop(*daemon);
}

// A reload that moves a guest's flag file to another directory: a wait
// parked before it, and still parked after it, is woken by a flip there.
TEST_F(GuestsTest, AWaitParkedAcrossAReloadThatMovesItsFlagFileIsWokenThere)
{
    const std::string directory = dir_.File("moved");
    const std::string flag = directory + "/hibernating";
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    WriteConfig({GuestJson("g")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    Pending parked = SendWait(SocketOf("g"), WaitText(false, std::nullopt, 4000));
    ASSERT_FALSE(WaitForClose(parked.fd.Get(), 100ms)) << "answered before anything changed";
    WriteConfig({GuestJson("g", R"("hibernation_flag_file": ")" + flag + R"(")")});
    Reload(*daemon);
    // The new file does not exist either: it stays parked.
    EXPECT_FALSE(WaitForClose(parked.fd.Get(), 100ms));
    const auto flipped = std::chrono::steady_clock::now();
    WriteFile(flag, "");
    EXPECT_EQ(ReadReply(parked.fd.Get(), 10s).payload,
              R"({"success":true,"data":{"is_hibernation":true,"generation":2}})");
    EXPECT_LT(std::chrono::steady_clock::now() - flipped, 3s) << "woken by the flip, not by its timeout";
    Stop(*daemon);
}

// The inotify watches a process holds, from its descriptors' fdinfo.
std::size_t InotifyWatches(pid_t pid)
{
    std::size_t watches = 0;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(directory)) {
        for (const std::string &line : Lines(ReadFile(entry.path()))) {
            watches += line.starts_with("inotify wd:") ? 1 : 0;
        }
    }
    return watches;
}

// Guests that come and go, each with a flag directory of its own and a wait
// parked there, leave no watches behind: a reload lets go of the
// directories no parked wait looks at any more.
TEST_F(GuestsTest, GuestsThatComeAndGoLeaveNoWatchesBehind)
{
    constexpr int kGuests = 20;
    const auto guest = [&](int i) {
        const std::string directory = dir_.File("flags-" + std::to_string(i));
        (void)::mkdir(directory.c_str(), 0755);
        return GuestJson("g" + std::to_string(i), R"("hibernation_flag_file": ")" + directory + R"(/flag")");
    };
    WriteConfig({guest(0)});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    Pending parked = SendWait(SocketOf("g0"), WaitText(false, std::nullopt, 4000));
    for (int i = 1; i < kGuests; ++i) {
        WriteConfig({guest(i)});
        Reload(*daemon);
        // Its guest gone, the last wait is answered at once.
        EXPECT_EQ(ReadReply(parked.fd.Get(), 10s).status, ReplyResult::Status::kReply);
        parked = SendWait(SocketOf("g" + std::to_string(i)), WaitText(false, std::nullopt, 4000));
    }
    EXPECT_LE(InotifyWatches(daemon->Pid()), 2U) << "of " << kGuests << " guests' directories";
    Stop(*daemon);
}

TEST_F(GuestsTest, WaitsPastACapAreAnsweredBusy)
{
    WriteConfig({GuestJson("other")}, R"("max_waits_per_uid": 2)");
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    Pending first = SendWait(socket_, WaitText(false, std::nullopt, 4000));
    Pending second = SendWait(SocketOf("other"), WaitText(false, std::nullopt, 4000));
    EXPECT_FALSE(WaitForClose(second.fd.Get(), 100ms));
    // The cap is the uid's, over both guests.
    EXPECT_EQ(CodeOf(Ask(socket_, WaitText(false, std::nullopt, 4000))), 429);
    WriteFile(flag_, "");
    EXPECT_EQ(ReadReply(first.fd.Get(), 10s).payload,
              R"({"success":true,"data":{"is_hibernation":true,"generation":1}})");
    Stop(*daemon);
}

TEST_F(GuestsTest, AUidPastItsRateIsToldToRetryOnThatGuestOnly)
{
    WriteConfig({GuestJson("other", R"("serial": "OTHER")")}, R"("rate_per_uid": 1, "burst_per_uid": 5)");
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    int busy = 0;
    int answered = 0;
    for (int i = 0; i < 12; ++i) {
        const ReplyResult reply = Ask(socket_, kSerialRequest);
        if (CodeOf(reply) == 429) {
            ++busy;
            EXPECT_EQ(ParseErrorReply(reply.payload)->message, "busy, retry later");
        } else if (reply.payload == SerialReply("TOP-SERIAL")) {
            ++answered;
        }
    }
    // The burst, and what a second or so refills, is answered; the rest is
    // told to retry, never closed silently.
    EXPECT_GE(answered, 5);
    EXPECT_GE(busy, 1);
    EXPECT_EQ(answered + busy, 12);
    EXPECT_EQ(Ask(SocketOf("other"), kSerialRequest).payload, SerialReply("OTHER"));
    Stop(*daemon);
}

// 10,000 parked waits fit within the caps set for them, each costing the
// daemon a fixed small amount of memory; one more is refused busy, and one
// flip answers them all.
TEST_F(GuestsTest, TenThousandParkedWaitsWithinTheCaps)
{
    constexpr std::size_t kWaits = 10000;
    constexpr std::size_t kExtra = 20;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Each process has its own limit: ours holds the clients, the daemon's
    // the parked waits besides its table.
    const rlim_t wanted = kWaits + 4096;
    if (limit.rlim_cur < wanted) {
        // Above the hard limit only with CAP_SYS_RESOURCE; the daemon we
        // start inherits it.
        const rlim_t hard = limit.rlim_max;
        limit.rlim_cur = wanted;
        limit.rlim_max = std::max(hard, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            GTEST_SKIP() << "the descriptor limit (hard " << hard << ") cannot be raised to " << wanted
                         << " for " << kWaits << " parked waits: " << std::strerror(errno);
        }
    }
    const std::string caps = "\"max_waits\": " + std::to_string(kWaits) +
                             ", \"max_waits_per_guest\": " + std::to_string(kWaits) +
                             ", \"max_waits_per_uid\": " + std::to_string(kWaits) +
                             ", \"rate_per_uid\": 1000000, \"burst_per_uid\": 1000000" +
                             // A request slow to arrive on a loaded machine holds a
                             // connection slot until it is in: room for all of them.
                             ", \"max_connections\": " + std::to_string(kWaits) +
                             ", \"max_connections_per_uid\": " + std::to_string(kWaits);
    WriteConfig({}, caps);
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    const std::string request = WaitText(false, std::nullopt, 4500);
    // Warm: the first parked wait sets up what every later one shares.
    std::vector<Pending> waits;
    waits.reserve(kWaits + kExtra);
    waits.push_back(SendWait(socket_, request));
    ASSERT_FALSE(WaitForClose(waits[0].fd.Get(), 50ms));
    const long before = vexo::test::ResidentKiB(daemon->Pid());
    for (std::size_t i = 1; i < kWaits + kExtra; ++i) {
        waits.push_back(SendWait(socket_, request));
    }
    // Whichever come once the room is full are answered busy at once; the
    // others stay parked (for 4.5 s, far longer than this takes).
    const auto answered = [&] {
        std::size_t count = 0;
        for (const Pending &wait : waits) {
            pollfd ready{wait.fd.Get(), POLLIN, 0};
            count += ::poll(&ready, 1, 0) == 1 ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return answered() >= kExtra; }, 30s)) << answered();
    const long after = vexo::test::ResidentKiB(daemon->Pid());
    const std::size_t answered_at_once = answered();
    const auto first_sent = waits.front().sent;
    std::vector<Pending> parked;
    std::size_t busy = 0;
    for (Pending &wait : waits) {
        pollfd ready{wait.fd.Get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) == 1) {
            busy += CodeOf(ReadReply(wait.fd.Get(), 1s)) == 429 ? 1 : 0;
        } else {
            parked.push_back(std::move(wait));
        }
    }
    // A wait lasts at most kMaxWait: past it the first ones have ended on
    // their own and made room, and the cap can no longer be seen.
    const auto took = std::chrono::steady_clock::now() - first_sent;
    if (took >= kMaxWait) {
        GTEST_SKIP() << "opening " << waits.size() << " waits took "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                     << " ms, longer than a wait lasts (" << kMaxWait.count()
                     << " ms): the machine is too busy";
    }
    EXPECT_EQ(answered_at_once, kExtra) << "only the waits past the cap are answered";
    EXPECT_EQ(busy, kExtra);
    EXPECT_EQ(parked.size(), kWaits);
    ASSERT_GT(before, 0);
    std::printf("daemon RSS: %ld KiB before, %ld KiB with %zu parked waits: %.0f bytes each\n", before, after,
                kWaits, static_cast<double>(after - before) * 1024.0 / static_cast<double>(kWaits - 1));
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers pad and keep every allocation: not the daemon's cost.
    std::printf("resident size per wait not checked under a sanitizer\n");
#else
    // A small fixed record each (hostd/README says about 150 bytes, as
    // measured here), never a connection's buffers (6 KiB) nor the
    // configuration; the bound leaves room for the allocator's rounding.
    EXPECT_LT((after - before) * 1024 / static_cast<long>(kWaits - 1), 512);
#endif
    waits = std::move(parked);

    WriteFile(flag_, "");
    std::size_t woken = 0;
    for (Pending &wait : waits) {
        woken += ReadReply(wait.fd.Get(), 10s).payload.find("\"is_hibernation\":true") != std::string::npos;
    }
    EXPECT_EQ(woken, waits.size());
    Stop(*daemon);
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// The flag file's directory moved away and another put in its place while
// a wait is parked: the waits that follow are woken by a flip in the new
// one, not left to their deadline.
TEST_F(GuestsTest, WaitIsWokenInAFlagDirectoryPutInPlaceOfOneMovedAway)
{
    struct Case {
        const char *name;
        bool symlink;
    };
    for (const Case c : {Case{"directory", false}, Case{"symlink", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string flags = dir.File("flags");
        const std::string flag = flags + "/hibernating";
        ASSERT_EQ(::mkdir(flags.c_str(), 0755), 0);
        WriteConfig({GuestJson("moved", R"("hibernation_flag_file": ")" + flag + R"(")")});
        auto daemon = StartDaemon();
        ASSERT_TRUE(daemon);
        const std::string request = WaitText(false, std::nullopt, 4500);
        Pending before = SendWait(SocketOf("moved"), request);
        ASSERT_FALSE(WaitForClose(before.fd.Get(), 100ms));

        ASSERT_EQ(::rename(flags.c_str(), dir.File("flags.old").c_str()), 0);
        if (c.symlink) {
            ASSERT_EQ(::mkdir(dir.File("elsewhere").c_str(), 0755), 0);
            ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), flags.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(flags.c_str(), 0755), 0);
        }
        Pending after = SendWait(SocketOf("moved"), request);
        ASSERT_FALSE(WaitForClose(after.fd.Get(), 100ms));
        const auto flipped = std::chrono::steady_clock::now();
        WriteFile(flag, "");
        const std::string hibernating = R"({"success":true,"data":{"is_hibernation":true,"generation":1}})";
        EXPECT_EQ(ReadReply(after.fd.Get(), 10s).payload, hibernating);
        // Woken, not timed out: well before its 4.5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - flipped, 3s);
        EXPECT_EQ(ReadReply(before.fd.Get(), 10s).payload, hibernating);
        Stop(*daemon);
    }
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// The flag file's directory replaced in one step (another renamed over
// it) while a wait is parked: that wait is woken by a flip in the new one.
TEST_F(GuestsTest, AParkedWaitIsWokenInAFlagDirectoryRenamedOverItsOwn)
{
    const std::string flags = dir_.File("flags");
    const std::string flag = flags + "/hibernating";
    ASSERT_EQ(::mkdir(flags.c_str(), 0755), 0);
    WriteConfig({GuestJson("replaced", R"("hibernation_flag_file": ")" + flag + R"(")")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    Pending parked = SendWait(SocketOf("replaced"), WaitText(false, std::nullopt, 4500));
    ASSERT_FALSE(WaitForClose(parked.fd.Get(), 100ms));

    const std::string next = dir_.File("flags.next");
    ASSERT_EQ(::mkdir(next.c_str(), 0755), 0);
    ASSERT_EQ(::rename(next.c_str(), flags.c_str()), 0);
    const auto flipped = std::chrono::steady_clock::now();
    WriteFile(flag, "");
    EXPECT_EQ(ReadReply(parked.fd.Get(), 10s).payload,
              R"({"success":true,"data":{"is_hibernation":true,"generation":1}})");
    // Woken, not timed out: well before its 4.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - flipped, 3s);
    Stop(*daemon);
}

}  // namespace
}  // namespace vexo::hostd

namespace vexo::hostd {
namespace {

// A start-up that cannot make a later guest's socket leaves none of the
// sockets it made before behind.
TEST_F(GuestsTest, AStartThatCannotMakeAGuestsSocketLeavesNoSocketFileBehind)
{
    const std::string open = dir_.File("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    struct Case {
        const char *what;
        std::string socket;
    };
    for (const Case &c : {Case{"a missing directory", dir_.File("missing/bad.sock")},
                          Case{"a directory anybody may write to", open + "/bad.sock"}}) {
        SCOPED_TRACE(c.what);
        WriteConfig({GuestJson("good"), R"({"name": "bad", "socket": ")" + c.socket + R"("})"});
        DaemonProcess daemon(dir_);
        EXPECT_FALSE(daemon.Start({"--config", config_, "--socket", socket_, "--threads", "2"}));
        EXPECT_EQ(daemon.WaitExit(), 1) << daemon.Stderr();
        EXPECT_NE(daemon.Stderr().find(c.socket), std::string::npos) << daemon.Stderr();
        EXPECT_FALSE(Exists(socket_));
        EXPECT_FALSE(Exists(SocketOf("good")));
    }
}

}  // namespace
}  // namespace vexo::hostd
