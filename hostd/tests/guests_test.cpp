// pexa-hostd serving several guests, each on a socket of its own with its
// own facts and policy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "protocol.h"
#include "test_util.h"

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
    EXPECT_EQ(
        Ask(socket_, kVersionRequest).payload,
        R"({"success":true,"data":{"majorversion":0,"minorversion":0,"buildnumber":0,"smallfixnumber":0}})");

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

TEST_F(GuestsTest, ReloadAddsAndRemovesGuestsWithoutFailingAnHonestQuery)
{
    WriteConfig({GuestJson("kept", R"("serial": "KEPT")"), GuestJson("gone", R"("serial": "GONE")")});
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(Ask(SocketOf("gone"), kSerialRequest).payload, SerialReply("GONE"));
    EXPECT_FALSE(Exists(SocketOf("new")));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (const std::string &socket : {socket_, SocketOf("kept")}) {
        for (int i = 0; i < 2; ++i) {
            clients.emplace_back([&, socket] {
                const std::string expected = SerialReply(socket == socket_ ? "TOP-SERIAL" : "KEPT");
                while (!done.load()) {
                    const ReplyResult reply = Ask(socket, kSerialRequest);
                    (reply.payload == expected ? answered : failures).fetch_add(1);
                }
            });
        }
    }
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

    done = true;
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(answered.load(), 0);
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

std::string FindTool(const char *name)
{
    const char *path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return "";
}

// As pexa-hostd-guest@NAME.socket units pass them: one descriptor per guest,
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
