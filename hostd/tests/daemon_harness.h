#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "test_util.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd::test {

using namespace std::chrono_literals;

// A request frame for `text`: the length header, the text and its NUL.
std::string TextFrame(std::string_view text);
// A frame whose header announces exactly `body.size()` bytes of `body`.
std::string RawFrame(std::string_view body);

// Connects to a Unix stream socket; an empty result when that failed.
UniqueFd Connect(const std::string &path);
bool SendAll(int fd, std::string_view bytes);
// Sends `bytes` in one message with the credentials `uid` and `gid` given
// explicitly (as root may); false unless all of it went.
bool SendClaiming(int fd, std::string_view bytes, uid_t uid, gid_t gid);

struct ReplyResult {
    enum class Status { kReply, kClosed, kTimeout, kBadFrame };
    Status status = Status::kTimeout;
    std::string payload;
};
// Reads one reply frame, waiting at most `timeout`.
ReplyResult ReadReply(int fd, std::chrono::milliseconds timeout = 10s);
// True when the other side closes the connection within `timeout`.
bool WaitForClose(int fd, std::chrono::milliseconds timeout);
// One whole exchange the way the guest library does it: connect, send the
// frame, read the reply without shutting down the sending side. Returns once
// the daemon has closed its end too (a reply without that is kBadFrame).
ReplyResult Ask(const std::string &socket, std::string_view text);
// The program NAME as found on PATH; "" when it is not there.
std::string FindTool(const char *name);

struct ErrorReply {
    int code = 0;
    std::string message;
};
// Parses {"success":false,"error":{"code":N,"message":"..."}}.
std::optional<ErrorReply> ParseErrorReply(std::string_view payload);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout);

std::size_t OpenDescriptorCount(pid_t pid);
// Whether every thread of `pid` has stopped (SIGSTOP takes a moment).
bool AllThreadsStopped(pid_t pid);

// The real pexa-hostd (or a command wrapping it) as a child process, with
// its stderr captured in a file and a pipe for its --ready-fd notices.
class DaemonProcess {
public:
    explicit DaemonProcess(const TempDir &dir);
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;
    // Kills the child if it still runs.
    ~DaemonProcess();

    // Starts pexa-hostd with `args` plus --ready-fd and waits for READY.
    // False when it exited (or did not get ready in time) instead.
    // `wrapper` (argv[0] a path) runs the daemon, e.g. with other limits.
    bool Start(const std::vector<std::string> &args, std::chrono::milliseconds timeout = 20s,
               const std::vector<std::string> &wrapper = {});
    // The same without waiting: returns as soon as the program is executed.
    void Launch(const std::vector<std::string> &args, const std::vector<std::string> &wrapper = {});
    // Starts `argv` as is (argv[0] a path), without a notice pipe.
    void Spawn(const std::vector<std::string> &argv);

    // Before starting: stderr goes to `fd` instead of the captured file.
    void SetStderr(UniqueFd fd) { stderr_fd_ = std::move(fd); }
    // Before starting: "NAME=value" added to the child's environment.
    void AddEnvironment(std::string variable) { extra_environment_.push_back(std::move(variable)); }

    pid_t Pid() const { return pid_; }
    bool Signal(int signal) const;
    // The next line written to the notice descriptor, if one comes in time.
    std::optional<std::string> NextNotice(std::chrono::milliseconds timeout = 20s);
    // Exit code (128 + signal when killed by one); empty on timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s);
    std::string Stderr() const;

private:
    void SpawnWith(const std::vector<std::string> &argv, bool notices);

    std::string stderr_path_;
    UniqueFd stderr_fd_;
    std::vector<std::string> extra_environment_;
    vexo::test::ChildProcess child_;
    pid_t pid_ = -1;
    UniqueFd notices_;
    std::string pending_;
};

// The daemon binary under test.
const char *DaemonBinary();

// Whose ids the allow lists go by, told apart by a sender that claims
// credentials other than its own (as root may): allowing the claimed uid
// must refuse the connector, allowing the connector's own must answer it.
inline constexpr uid_t kClaimedUid = 65533;
struct ClaimCase {
    uid_t allowed;
    bool answered;
};
std::vector<ClaimCase> ClaimCases();
// A new connection to `socket` whose `bytes` are sent, claiming kClaimedUid,
// while `daemon` is stopped, so that the whole request is queued with those
// credentials when it accepts; the daemon runs on after. Empty on failure.
UniqueFd SendClaimingWhileStopped(DaemonProcess &daemon, const std::string &socket, std::string_view bytes);

// `program` as another uid may run it: a copy in a directory of `dir` that
// everybody may search (the build tree may lie where that uid cannot go, a
// home of mode 0700). Lets others search `dir` itself. `problem` says why
// there is none (the path is then empty): a test reports itself skipped.
struct ProgramCopy {
    std::string path;
    std::string problem;
};
ProgramCopy CopyRunnableBy(uid_t uid, const std::string &program, const TempDir &dir);

}  // namespace vexo::hostd::test
