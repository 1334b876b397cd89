// Start-up of the real pexa-hostd: how it creates its socket file when
// somebody meddles with the directory, and signals that arrive before it
// serves.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "test_util.h"

namespace vexo::hostd {
namespace {

using namespace test;

constexpr std::string_view kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
constexpr std::string_view kSerialReply = R"({"success":true,"data":{"serialnumber":"SN-TEST-1"}})";

class StartupTest : public ::testing::Test {
protected:
    StartupTest() { WriteFile(config_, "{}"); }

    std::vector<std::string> Args(const std::string &socket, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"--config",           config_,          "--socket",  socket,
                                      "--serial",           "SN-TEST-1",      "--threads", "2",
                                      "--hibernation-file", dir_.File("flag")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The directory itself is private; `name` inside it gets `mode` exactly.
    std::string MakeDir(const std::string &name, mode_t mode) const
    {
        const std::string path = dir_.File(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    TempDir dir_;
    const std::string config_ = dir_.File("config.json");
};

// Replaces every socket file that appears in `dir` by a symbolic link to
// `target`, as fast as it can, until stopped: what a user who can write the
// directory would do to make the daemon change `target`. (The daemon refuses
// directories other users can write; the swapper runs as the test's own
// user, so that the daemon's steps themselves are what is tried.)
class SymlinkSwapper {
public:
    SymlinkSwapper(const std::string &dir, const std::string &watched, const std::string &target)
        : dir_(dir), watched_(watched), target_(target), inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (!inotify_ || ::inotify_add_watch(inotify_.Get(), dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            throw std::runtime_error("inotify failed");
        }
        thread_ = std::thread([this] { Run(); });
    }
    SymlinkSwapper(const SymlinkSwapper &) = delete;
    SymlinkSwapper &operator=(const SymlinkSwapper &) = delete;
    ~SymlinkSwapper()
    {
        stop_.store(true);
        thread_.join();
    }

    int Swaps() const { return swaps_.load(); }

private:
    // Replaces `path` by the link if it is a socket. The link is made
    // beforehand, so one rename is all that stands between seeing the
    // socket and swapping it.
    void Swap(const std::string &path, const std::string &link)
    {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            return;
        }
        if (::rename(link.c_str(), path.c_str()) == 0) {
            swaps_.fetch_add(1);
            ::symlink(target_.c_str(), link.c_str());
        }
    }

    // Spins: the window after bind is a few microseconds. The watched name
    // is polled; any other socket file is caught through inotify.
    void Run()
    {
        const std::string link = dir_ + "/.swapper-link";
        ::symlink(target_.c_str(), link.c_str());
        alignas(inotify_event) char events[4096];
        while (!stop_.load()) {
            Swap(watched_, link);
            const ssize_t got = ::read(inotify_.Get(), events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string name = event->len > 0 ? event->name : "";
                if (!name.empty() && name != ".swapper-link") {
                    Swap(dir_ + "/" + name, link);
                }
            }
        }
    }

    const std::string dir_;
    const std::string watched_;
    const std::string target_;
    UniqueFd inotify_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

TEST_F(StartupTest, ASymlinkSwappedInNeverRedirectsModeOrGroup)
{
    const std::string sockets = MakeDir("sockets", 0700);
    const std::string socket = sockets + "/host.sock";
    const std::string victim = dir_.File("victim");
    WriteFile(victim, "root only");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(::stat(victim.c_str(), &before), 0);
    // Only root may give the socket a group it is not in; without root the
    // mode alone is watched.
    const gid_t group = ::geteuid() == 0 ? before.st_gid + 4242 : ::getegid();

    SymlinkSwapper swapper(sockets, socket, victim);
    int served = 0;
    for (int start = 0; start < 100; ++start) {
        (void)::unlink(socket.c_str());
        DaemonProcess daemon(dir_);
        if (daemon.Start(Args(socket, {"--socket-mode", "0666", "--socket-group", std::to_string(group)}))) {
            ++served;
            ASSERT_TRUE(daemon.Signal(SIGTERM));
        }
        const auto code = daemon.WaitExit();
        ASSERT_TRUE(code == 0 || code == 1) << daemon.Stderr();
        struct stat after;
        ASSERT_EQ(::stat(victim.c_str(), &after), 0);
        ASSERT_EQ(after.st_mode & 07777, 0600U) << "start " << start << "\n" << daemon.Stderr();
        ASSERT_EQ(after.st_gid, before.st_gid) << "start " << start << "\n" << daemon.Stderr();
        ASSERT_EQ(ReadFile(victim), "root only");
    }
    EXPECT_GT(swapper.Swaps(), 0);
    std::cout << served << " of 100 starts served, " << swapper.Swaps() << " sockets swapped\n";
}

std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(StartupTest, SocketDirectoryOthersCouldMeddleWithIsRefused)
{
    const bool root = ::geteuid() == 0;
    const gid_t foreign_group = ::getegid() + 4242;
    const uid_t foreign_user = ::geteuid() + 4242;
    struct Case {
        std::string name;
        mode_t mode;
        std::optional<uid_t> owner;  // set: needs root
        std::optional<gid_t> group;
        bool through_link;    // the path names a symbolic link to the directory
        std::string refusal;  // empty: accepted
    };
    const std::string open_refusal = "is writable by other users and not sticky";
    const Case cases[] = {
        {"private", 0700, {}, {}, false, ""},
        {"readable", 0755, {}, {}, false, ""},
        {"sticky", 01777, {}, {}, false, ""},
        {"own-group", 0770, {}, ::getegid(), false, ""},
        {"world-writable", 0777, {}, {}, false, open_refusal},
        {"other-writable", 0703, {}, {}, false, open_refusal},
        {"foreign-group", 0770, {}, foreign_group, false, open_refusal},
        {"foreign-group-sticky", 01770, {}, foreign_group, false, ""},
        {"foreign-owner", 0755, foreign_user, {}, false, "belongs to uid " + std::to_string(foreign_user)},
        {"link-to-private", 0700, {}, {}, true, ""},
        {"link-to-world-writable", 0777, {}, {}, true, open_refusal},
    };
    bool skipped = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool needs_root = c.owner || (c.group && *c.group != ::getegid());
        if (needs_root && !root) {
            skipped = true;
            continue;
        }
        std::string directory = MakeDir(c.name, c.mode);
        if (c.owner || c.group) {
            ASSERT_EQ(::chown(directory.c_str(), c.owner.value_or(-1), c.group.value_or(-1)), 0);
            ASSERT_EQ(::chmod(directory.c_str(), c.mode), 0);  // chown drops the sticky bit
        }
        if (c.through_link) {
            const std::string link = directory + ".link";
            ASSERT_EQ(::symlink(directory.c_str(), link.c_str()), 0);
            directory = link;
        }
        const std::string socket = directory + "/host.sock";
        DaemonProcess daemon(dir_);
        const bool served = daemon.Start(Args(socket));
        if (c.refusal.empty()) {
            ASSERT_TRUE(served) << daemon.Stderr();
            EXPECT_EQ(Ask(socket, kSerialRequest).payload, kSerialReply);
            EXPECT_EQ(Entries(directory), std::vector<std::string>{"host.sock"});
            ASSERT_TRUE(daemon.Signal(SIGTERM));
            EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
        } else {
            EXPECT_FALSE(served) << "serving on " << socket;
            if (served) {
                continue;
            }
            EXPECT_EQ(daemon.WaitExit(), 1);
            EXPECT_NE(
                daemon.Stderr().find("socket " + socket + ": the directory " + directory + " " + c.refusal),
                std::string::npos)
                << daemon.Stderr();
        }
        EXPECT_EQ(Entries(directory), std::vector<std::string>{});
    }
    if (skipped) {
        GTEST_SKIP() << "the cases with another owner or group need root";
    }
}

TEST_F(StartupTest, SocketGetsTheConfiguredModeWhateverTheUmask)
{
    const std::string socket = dir_.File("host.sock");
    for (const mode_t umask : {0000, 0022, 0077}) {
        for (const mode_t mode : {0600, 0640, 0660, 0666}) {
            char text[8];
            std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
            SCOPED_TRACE(std::string("mode ") + text + ", umask " + std::to_string(umask));
            // The daemon inherits it.
            const mode_t saved = ::umask(umask);
            DaemonProcess daemon(dir_);
            const bool served = daemon.Start(Args(socket, {"--socket-mode", text}));
            (void)::umask(saved);
            ASSERT_TRUE(served) << daemon.Stderr();
            struct stat info;
            ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, mode);
            ASSERT_TRUE(daemon.Signal(SIGTERM));
            EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
        }
    }
}

// A guest's own directory under /run/pexa-hostd/guests is made 0755 whatever
// the daemon's umask, so the guest's uid can reach its socket. The fixed
// directory is the daemon's own in a private mount namespace (a tmpfs over
// /run), looked at through the daemon's root.
TEST_F(StartupTest, AGuestDirectoryIsMadeReachableWhateverTheUmask)
{
    const std::string unshare = FindTool("unshare");
    if (::geteuid() != 0 || unshare.empty()) {
        GTEST_SKIP() << "needs root and unshare (package util-linux) for a private /run";
    }
    WriteFile(config_, R"({"guests": [{"name": "g1"}]})");
    DaemonProcess daemon(dir_);
    const bool served = daemon.Start(
        Args(dir_.File("host.sock")), 20s,
        {unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs tmpfs /run && mkdir -p /run/pexa-hostd/guests && umask 077 && exec \"$@\"", "sh"});
    if (!served && daemon.Stderr().find("mount") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << daemon.Stderr();
    }
    ASSERT_TRUE(served) << daemon.Stderr();
    const std::string root = "/proc/" + std::to_string(daemon.Pid()) + "/root";
    struct stat info;
    ASSERT_EQ(::stat((root + "/run/pexa-hostd/guests/g1").c_str(), &info), 0) << std::strerror(errno);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    ASSERT_EQ(::stat((root + "/run/pexa-hostd/guests/g1/pexa_host.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
}

// A run that died between bind and rename leaves its socket under its
// private name; the next start removes it, but nothing else.
TEST_F(StartupTest, LeftoverPrivateSocketsOfDeadRunsAreRemoved)
{
    const std::string sockets = MakeDir("sockets", 0700);
    // Pids of processes that are gone; the daemon started next gets another.
    const auto dead_pid = [&] {
        DaemonProcess gone(dir_);
        gone.Spawn({"/bin/true"});
        const pid_t pid = gone.Pid();
        EXPECT_EQ(gone.WaitExit(), 0);
        return pid;
    };
    const pid_t dead = dead_pid();
    const pid_t also_dead = dead_pid();
    const auto private_name = [](pid_t pid) { return ".pexa-hostd-" + std::to_string(pid) + ".new"; };
    const auto bind_socket = [&](const std::string &name) {
        const std::string path = sockets + "/" + name;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    };
    bind_socket(private_name(dead));
    bind_socket(private_name(::getpid()));  // alive: maybe starting right now
    WriteFile(sockets + "/" + private_name(also_dead), "not a socket");
    bind_socket(".pexa-hostd-x.new");

    const std::string socket = sockets + "/host.sock";
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args(socket))) << daemon.Stderr();
    std::vector<std::string> expected{".pexa-hostd-x.new", private_name(::getpid()), private_name(also_dead),
                                      "host.sock"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(sockets), expected);
    EXPECT_NE(daemon.Stderr().find("removed leftover socket file " + sockets + "/" + private_name(dead)),
              std::string::npos)
        << daemon.Stderr();
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
}

// Tells when a file is opened: the daemon opens its configuration file
// early in its start-up, long after its first code and before it serves.
class OpenWatch {
public:
    explicit OpenWatch(const std::string &path) : inotify_(::inotify_init1(IN_CLOEXEC))
    {
        if (!inotify_ || ::inotify_add_watch(inotify_.Get(), path.c_str(), IN_OPEN) < 0) {
            throw std::runtime_error("inotify failed");
        }
    }

    bool Wait(std::chrono::milliseconds timeout)
    {
        pollfd waiting{inotify_.Get(), POLLIN, 0};
        return ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    UniqueFd inotify_;
};

// A service manager may reload or stop the daemon right after starting it,
// before it serves: the signal must neither kill it nor get lost. Each
// signal goes out the moment the daemon opens its configuration file. (Until
// the loader has run the daemon's first code the kernel's default action
// applies whatever the daemon does.)
TEST_F(StartupTest, SignalsRightAfterStartAreHandledOnceServing)
{
    const std::string socket = dir_.File("host.sock");
    struct Case {
        int signal;
        std::vector<std::string> notices;  // after READY
        bool stops;
    };
    const Case cases[] = {
        {SIGHUP, {"RELOADED"}, false},
        {SIGTERM, {}, true},
        {SIGINT, {}, true},
    };
    int early = 0;
    int rounds = 0;
    for (int round = 0; round < 20; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(c.signal));
            ++rounds;
            OpenWatch config_opened(config_);
            DaemonProcess daemon(dir_);
            daemon.Launch(Args(socket));
            ASSERT_TRUE(config_opened.Wait(20s)) << daemon.Stderr();
            std::optional<std::string> ready = daemon.NextNotice(0ms);
            ASSERT_TRUE(daemon.Signal(c.signal));
            if (!ready) {
                ready = daemon.NextNotice();
                ++early;
            }
            ASSERT_EQ(ready, "READY") << daemon.Stderr();
            for (const std::string &notice : c.notices) {
                EXPECT_EQ(daemon.NextNotice(), notice) << daemon.Stderr();
            }
            if (!c.stops) {
                EXPECT_EQ(Ask(socket, kSerialRequest).payload, kSerialReply);
                ASSERT_TRUE(daemon.Signal(SIGTERM));
            }
            EXPECT_EQ(daemon.WaitExit(), 0) << daemon.Stderr();
            EXPECT_FALSE(Exists(socket));
        }
    }
    // Each signal is meant to arrive before the daemon serves; on a very busy
    // machine a few may come later, which proves less but still holds.
    EXPECT_GT(early, rounds / 2);
    std::cout << early << " of " << rounds << " signals came before READY\n";
}

TEST_F(StartupTest, StopIsNotHeldBackByAStreamOfReloads)
{
    const std::string socket = dir_.File("host.sock");
    DaemonProcess daemon(dir_);
    ASSERT_TRUE(daemon.Start(Args(socket))) << daemon.Stderr();
    const pid_t pid = daemon.Pid();
    std::atomic<bool> storming{true};
    // Far longer than the stop may take; a reload request is always pending.
    std::thread storm([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (storming.load() && std::chrono::steady_clock::now() < until) {
            if (::kill(pid, SIGHUP) != 0) {
                break;
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return daemon.NextNotice(0ms).has_value(); }, 10s)) << "no reload came";
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    const std::optional<int> status = daemon.WaitExit(10s);
    storming = false;
    storm.join();
    EXPECT_EQ(status, 0) << daemon.Stderr();
}

TEST_F(StartupTest, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    const std::string socket = dir_.File("host.sock");
    std::string command = std::string("exec 0<&- 1>&- 2>&- '") + DaemonBinary() + "'";
    for (const std::string &arg : Args(socket)) {
        command += " '" + arg + "'";
    }
    DaemonProcess daemon(dir_);
    daemon.Spawn({"/bin/sh", "-c", command});
    ASSERT_TRUE(WaitUntil([&] { return Ask(socket, kSerialRequest).payload == kSerialReply; }, 20s))
        << daemon.Stderr();
    // Else the daemon's own descriptors take these numbers, and its log lines
    // go into whatever sits on 2.
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(daemon.Pid()) + "/fd/" + std::to_string(fd), error);
        EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << (error ? ": " + error.message() : "");
    }
    ASSERT_TRUE(daemon.Signal(SIGTERM));
    EXPECT_EQ(daemon.WaitExit(), 0);
}

}  // namespace
}  // namespace vexo::hostd
