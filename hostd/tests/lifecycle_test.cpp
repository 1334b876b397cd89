// pexa-hostd's life under a service manager: its sockets handed to the
// descriptor store and taken back by the next start, a stop that finishes
// what it accepted, and the rate limit over a window.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "protocol.h"
#include "test_util.h"
#include "tuning.h"

namespace vexo::hostd {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";

std::string SerialReply(std::string_view serial)
{
    return R"({"success":true,"data":{"serialnumber":")" + std::string(serial) + R"("}})";
}

// A stand-in for the service manager's notification socket: a datagram
// socket that receives the daemon's messages and the descriptors they carry.
class NotifySocket {
public:
    struct Message {
        std::string text;
        std::vector<UniqueFd> fds;
    };

    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }

    std::string Variable() const { return "NOTIFY_SOCKET=" + path_; }

    // The next message; none when nothing comes in time. Its descriptors
    // are left inheritable, for a daemon started next.
    std::optional<Message> Next(std::chrono::milliseconds timeout = 10s)
    {
        pollfd readable{fd_.Get(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        char text[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
        iovec part{text, sizeof text};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_.Get(), &header, 0);
        if (got < 0) {
            return std::nullopt;
        }
        Message message{std::string(text, static_cast<std::size_t>(got)), {}};
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    message.fds.emplace_back(fd);
                }
            }
        }
        return message;
    }

    // Reads messages until one contains `text`; false when none does in time.
    bool WaitFor(std::string_view text, std::vector<Message> *seen = nullptr)
    {
        for (;;) {
            std::optional<Message> message = Next();
            if (!message) {
                return false;
            }
            const bool found = message->text.find(text) != std::string::npos;
            if (seen != nullptr) {
                seen->push_back(std::move(*message));
            }
            if (found) {
                return true;
            }
        }
    }

private:
    std::string path_;
    UniqueFd fd_;
};

class LifecycleTest : public ::testing::Test {
protected:
    std::string GuestSocket() const { return dir_.File("g.sock"); }

    void WriteConfig(bool with_guest)
    {
        std::string text = R"({"serial": "TOP", "hibernation_flag_file": ")" + dir_.File("flag") + R"(")";
        if (with_guest) {
            text += R"(, "guests": [{"name": "g", "socket": ")" + GuestSocket() + R"(", "serial": "G"}])";
        }
        WriteFile(config_, text + "}");
    }

    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"--config", config_, "--socket", socket_, "--threads", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    TempDir dir_;
    const std::string config_ = dir_.File("config.json");
    const std::string socket_ = dir_.File("host.sock");
};

// Each socket the daemon makes goes to the store under its guest's name; a
// stop leaves it and its file in place, a guest waiting meanwhile sits in
// its backlog and is answered by the next start, which takes the sockets
// back by name; a reload that removes the guest takes its socket out of the
// store and removes its file.
TEST_F(LifecycleTest, SocketsGoToTheDescriptorStoreAndComeBackAtTheNextStart)
{
    if (FindTool("python3").empty()) {
        GTEST_SKIP() << "python3 is not installed: the next start cannot be given the stored sockets";
    }
    WriteConfig(true);
    NotifySocket notify(dir_.File("notify"));
    std::map<std::string, UniqueFd> stored;
    {
        DaemonProcess first(dir_);
        first.AddEnvironment(notify.Variable());
        ASSERT_TRUE(first.Start(Args())) << first.Stderr();
        std::vector<NotifySocket::Message> seen;
        ASSERT_TRUE(notify.WaitFor("READY=1", &seen)) << first.Stderr();
        for (NotifySocket::Message &message : seen) {
            const std::size_t name = message.text.find("FDNAME=");
            if (message.text.starts_with("FDSTORE=1") && name != std::string::npos &&
                message.fds.size() == 1) {
                stored[message.text.substr(name + 7)] = std::move(message.fds[0]);
            }
        }
        ASSERT_EQ(stored.size(), 2U);
        ASSERT_TRUE(stored.count("default") == 1 && stored.count("g") == 1);
        ASSERT_TRUE(first.Signal(SIGTERM));
        EXPECT_EQ(first.WaitExit(), 0) << first.Stderr();
    }
    EXPECT_TRUE(Exists(socket_));
    EXPECT_TRUE(Exists(GuestSocket()));
    // Between two runs: queued in the stored socket's backlog.
    const UniqueFd waiting = Connect(GuestSocket());
    ASSERT_TRUE(waiting && SendAll(waiting.Get(), TextFrame(kSerialRequest)));

    // The service manager's part: the stored sockets from descriptor 3 on,
    // with their names.
    const std::string pass =
        "import os, sys, fcntl\n"
        "fds = [fcntl.fcntl(int(fd), fcntl.F_DUPFD, 50) for fd in sys.argv[1].split(',')]\n"
        "for i, fd in enumerate(fds): os.dup2(fd, 3 + i)\n"
        "os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(len(fds)),\n"
        "                  LISTEN_FDNAMES=sys.argv[2])\n"
        "os.execv(sys.argv[3], sys.argv[3:])\n";
    std::vector<std::string> argv{
        FindTool("python3"),
        "-c",
        pass,
        std::to_string(stored["g"].Get()) + "," + std::to_string(stored["default"].Get()),
        "g:default",
        DaemonBinary()};
    for (const std::string &arg : Args()) {
        argv.push_back(arg);
    }
    DaemonProcess second(dir_);
    second.AddEnvironment(notify.Variable());
    second.Spawn(argv);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << second.Stderr();
    EXPECT_EQ(ReadReply(waiting.Get(), 10s).payload, SerialReply("G")) << second.Stderr();
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP"));

    WriteConfig(false);
    ASSERT_TRUE(second.Signal(SIGHUP));
    ASSERT_TRUE(notify.WaitFor("FDSTOREREMOVE=1\nFDNAME=g")) << second.Stderr();
    ASSERT_TRUE(notify.WaitFor("READY=1")) << second.Stderr();
    EXPECT_FALSE(Exists(GuestSocket()));
    ASSERT_TRUE(second.Signal(SIGTERM));
    EXPECT_EQ(second.WaitExit(), 0) << second.Stderr();
    EXPECT_TRUE(Exists(socket_)) << "a stored socket's file stays for the next start";

    // A start given a stored socket of a guest configured no more takes it
    // out of the store and serves the others.
    DaemonProcess third(dir_);
    third.AddEnvironment(notify.Variable());
    third.Spawn(argv);
    ASSERT_TRUE(notify.WaitFor("FDSTOREREMOVE=1\nFDNAME=g")) << third.Stderr();
    ASSERT_TRUE(notify.WaitFor("READY=1")) << third.Stderr();
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP"));
    ASSERT_TRUE(third.Signal(SIGTERM));
    EXPECT_EQ(third.WaitExit(), 0) << third.Stderr();
}

// A guest renamed in a reload keeps the socket at its path, also when two
// guests swap their names: each path then serves the guest now named for
// it, and the store knows each socket by its new name.
TEST_F(LifecycleTest, ARenamedGuestKeepsItsSocketAndTheStoreLearnsItsName)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> before;  // guest, socket file
        std::vector<std::pair<std::string, std::string>> after;
    };
    const std::vector<Case> cases{
        {"renamed", {{"a", "x.sock"}}, {{"c", "x.sock"}}},
        {"names swapped", {{"a", "x.sock"}, {"b", "y.sock"}}, {{"b", "x.sock"}, {"a", "y.sock"}}},
    };
    const auto write = [&](const std::vector<std::pair<std::string, std::string>> &guests) {
        std::string text = R"({"serial": "TOP", "guests": [)";
        for (std::size_t i = 0; i < guests.size(); ++i) {
            text += std::string(i == 0 ? "" : ", ") + R"({"name": ")" + guests[i].first +
                    R"(", "socket": ")" + dir_.File(guests[i].second) + R"(", "serial": "S-)" +
                    guests[i].first + R"("})";
        }
        WriteFile(config_, text + "]}");
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write(c.before);
        NotifySocket notify(dir_.File(std::string("notify-") + c.after[0].first + c.after[0].second));
        DaemonProcess daemon(dir_);
        daemon.AddEnvironment(notify.Variable());
        ASSERT_TRUE(daemon.Start(Args())) << daemon.Stderr();
        ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon.Stderr();
        write(c.after);
        ASSERT_TRUE(daemon.Signal(SIGHUP));
        std::vector<NotifySocket::Message> seen;
        ASSERT_TRUE(notify.WaitFor("RELOADING=1"));
        ASSERT_TRUE(notify.WaitFor("READY=1", &seen)) << daemon.Stderr();
        std::map<std::string, int> stored;  // name: stores less removals
        for (const NotifySocket::Message &message : seen) {
            const std::size_t name = message.text.find("FDNAME=");
            if (name != std::string::npos) {
                stored[message.text.substr(name + 7)] += message.text.starts_with("FDSTORE=1") ? 1 : -1;
            }
        }
        for (const auto &[guest, file] : c.after) {
            EXPECT_EQ(Ask(dir_.File(file), kSerialRequest).payload, SerialReply("S-" + guest))
                << daemon.Stderr();
            EXPECT_EQ(stored[guest], c.before.size() == 1 ? 1 : 0) << guest;
        }
        if (c.before.size() == 1) {
            EXPECT_EQ(stored[c.before[0].first], -1) << "the old name stays in the store";
        }
        ASSERT_TRUE(daemon.Signal(SIGTERM));
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    }
}

// A stop first stops accepting (the socket file goes at once), then
// finishes every exchange it accepted, then exits.
TEST_F(LifecycleTest, AStopFinishesWhatItAcceptedAfterItStoppedAccepting)
{
    WriteConfig(false);
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args({"--timeout-ms", "60000"}))) << daemon.Stderr();
    const std::string frame = TextFrame(kSerialRequest);
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(Connect(socket_));
        ASSERT_TRUE(slow.back() && SendAll(slow.back().Get(), frame.substr(0, 6)));
    }
    // Accepted: a whole exchange after them is answered.
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP"));
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    ASSERT_TRUE(WaitUntil([&] { return !Exists(socket_); }, 10s));
    EXPECT_FALSE(Connect(socket_));
    EXPECT_FALSE(daemon.WaitExit(0ms)) << "exited with exchanges in flight";
    for (const UniqueFd &fd : slow) {
        ASSERT_TRUE(SendAll(fd.Get(), frame.substr(6)));
        EXPECT_EQ(ReadReply(fd.Get(), 10s).payload, SerialReply("TOP"));
    }
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
}

// A stop ends once the last exchange in flight has timed out, although its
// peer keeps the connection open: the deadline that closes it ends the stop.
TEST_F(LifecycleTest, AStopEndsWhenTheLastExchangeInFlightTimesOut)
{
    WriteConfig(false);
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args({"--timeout-ms", "300"}))) << daemon.Stderr();
    const UniqueFd silent = Connect(socket_);
    ASSERT_TRUE(silent);
    // Accepted: a whole exchange after it is answered.
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP"));
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    EXPECT_NE(daemon.Stderr().find("no complete request within 300 ms"), std::string::npos)
        << daemon.Stderr();
}

// A peer that connects and says nothing does not hold a stop back for its
// timeout (here an hour): it is closed shortly after the stop begins, while
// an exchange begun before the stop is still finished.
TEST_F(LifecycleTest, AStopDoesNotWaitOutTheTimeoutOfAPeerThatSentNothing)
{
    WriteConfig(false);
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args({"--timeout-ms", "3600000"}))) << daemon.Stderr();
    const std::string frame = TextFrame(kSerialRequest);
    const UniqueFd silent = Connect(socket_);
    const UniqueFd begun = Connect(socket_);
    ASSERT_TRUE(silent && begun && SendAll(begun.Get(), frame.substr(0, 6)));
    // Accepted: a whole exchange after them is answered.
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP"));
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_TRUE(WaitForClose(silent.Get(), 20s));
    ASSERT_TRUE(SendAll(begun.Get(), frame.substr(6)));
    EXPECT_EQ(ReadReply(begun.Get(), 10s).payload, SerialReply("TOP"));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    EXPECT_NE(daemon.Stderr().find("nothing sent within 500 ms of the stop"), std::string::npos)
        << daemon.Stderr();
}

// A peer that sends its request right after a stop begins is answered,
// also when the daemon is held up past its time to begin and finds the
// request unread only then: it began in time.
TEST_F(LifecycleTest, AStopAnswersARequestThatCameInTimeButWasReadLate)
{
    WriteConfig(false);
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args({"--timeout-ms", "3600000"}))) << daemon.Stderr();
    const UniqueFd late = Connect(socket_);
    ASSERT_TRUE(late);
    // Accepted: a whole exchange after it is answered.
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP"));
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    // The socket file goes once every serving thread has taken the stop.
    ASSERT_TRUE(WaitUntil([&] { return !Exists(socket_); }, 10s));
    ASSERT_TRUE(daemon.Signal(SIGSTOP));
    ASSERT_TRUE(WaitUntil([&] { return AllThreadsStopped(daemon.Pid()); }, 10s));
    ASSERT_TRUE(SendAll(late.Get(), TextFrame(kSerialRequest)));
    // At least its time to begin passes before the daemon runs again.
    std::this_thread::sleep_for(2 * tuning::kStopSilence);
    ASSERT_TRUE(daemon.Signal(SIGCONT));
    EXPECT_EQ(ReadReply(late.Get(), 10s).payload, SerialReply("TOP")) << daemon.Stderr();
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
}

// One exchange of `bytes`, the sending side shut down after them, as a guest
// that has said all it will; the reply or what came instead. A refusal may
// come, and the daemon close, before all is sent: the reply is read anyway.
ReplyResult SendAndRead(const std::string &socket, std::string_view bytes)
{
    const UniqueFd fd = Connect(socket);
    if (!fd) {
        return {};
    }
    (void)SendAll(fd.Get(), bytes);
    (void)::shutdown(fd.Get(), SHUT_WR);
    return ReadReply(fd.Get());
}

std::string OversizedFrame()
{
    std::string header(kHeaderSize, '\0');
    EncodeHeader(1U << 20U, header.data());
    return header + "{}";
}

// An answer is charged to the uid's rate when it is given: a request that
// comes well after its connect is not charged as of the connect, before
// the answers given meanwhile, which would put it past the rate. Here each
// answer may follow the last after a microsecond.
TEST_F(LifecycleTest, ARequestThatComesLateIsChargedWhenItIsAnswered)
{
    WriteConfig(false);
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args({"--rate-per-uid", "1000000", "--burst-per-uid", "1"}))) << daemon.Stderr();
    const UniqueFd late = Connect(socket_);
    ASSERT_TRUE(late);
    // Accepted after it, and answered before its request comes.
    EXPECT_EQ(Ask(socket_, kSerialRequest).payload, SerialReply("TOP"));
    ASSERT_TRUE(SendAll(late.Get(), TextFrame(kSerialRequest)));
    EXPECT_EQ(ReadReply(late.Get(), 10s).payload, SerialReply("TOP")) << daemon.Stderr();
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
}

// Every answer counts against the uid's rate, a refusal or an answer to a
// broken frame as much as a fact: within the window a uid gets at most
// burst + rate * window answers, and is told it is busy past them.
TEST_F(LifecycleTest, AUidGetsNoMoreThanBurstPlusRateTimesTheWindow)
{
    constexpr int kRate = 1000;
    constexpr int kBurst = 1000;
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        std::string bytes;
        std::optional<ErrorCode> refusal;  // the answer within the rate; none: the serial
    };
    const std::vector<Case> cases{
        {"plain questions", {}, TextFrame(kSerialRequest), std::nullopt},
        {"a uid the allow list refuses",
         {"--allow-uid", "4242"},
         TextFrame(kSerialRequest),
         ErrorCode::kForbidden},
        {"frames cut short", {}, TextFrame(kSerialRequest).substr(0, 10), ErrorCode::kTruncatedRequest},
        {"frames too large", {}, OversizedFrame(), ErrorCode::kRequestTooLarge},
    };
    WriteConfig(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> extra{"--rate-per-uid", std::to_string(kRate), "--burst-per-uid",
                                       std::to_string(kBurst)};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        DaemonProcess daemon(dir_);
        ASSERT_TRUE(daemon.Start(Args(extra))) << daemon.Stderr();
        std::atomic<int> answered{0};
        std::atomic<int> busy{0};
        std::atomic<int> other{0};
        std::mutex first_other_mutex;
        std::string first_other;
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            clients.emplace_back([&] {
                while (!done.load()) {
                    const ReplyResult reply = SendAndRead(socket_, c.bytes);
                    const std::string &payload = reply.payload;
                    const std::optional<ErrorReply> error = ParseErrorReply(payload);
                    if (error && error->code == static_cast<int>(ErrorCode::kBusy)) {
                        ++busy;
                    } else if (c.refusal ? error && error->code == static_cast<int>(*c.refusal)
                                         : payload == SerialReply("TOP")) {
                        ++answered;
                    } else if (++other == 1) {
                        const std::lock_guard lock(first_other_mutex);
                        first_other =
                            "status " + std::to_string(static_cast<int>(reply.status)) + ": " + payload;
                    }
                }
            });
        }
        // Until the bucket has run dry and refilled a good while.
        const bool dry_and_refilled =
            WaitUntil([&] { return busy.load() > 0 && answered.load() > kBurst + kRate / 2; }, 60s);
        done = true;
        for (std::thread &client : clients) {
            client.join();
        }
        EXPECT_TRUE(dry_and_refilled) << answered.load() << " answered, " << busy.load() << " busy";
        const double window = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LE(answered.load(), kBurst + static_cast<int>(kRate * window) + 1)
            << answered.load() << " answered, " << busy.load() << " busy, in " << window << " s";
        EXPECT_EQ(other.load(), 0) << "the first: " << first_other << "\n" << daemon.Stderr();
        ASSERT_TRUE(daemon.Signal(SIGTERM));
        EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
    }
}

}  // namespace
}  // namespace vexo::hostd
