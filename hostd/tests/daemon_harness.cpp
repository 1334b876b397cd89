/*
 * Starts the daemon as a child process and talks to it as a client would, for tests that need the
 * real program. DaemonProcess builds the command line, gives the child a pipe for its notices and
 * reads them line by line; Start returns once the first one arrives or the time is up. On the
 * client side, Connect opens the Unix socket, the send functions write a frame and ReadReply takes
 * the answer; Ask joins these steps into one exchange. Reads and waits work against a deadline, so
 * a daemon that hangs fails a test and does not block it. The remaining helpers look at processes
 * through /proc or prepare programs for another user.
 */
#include "daemon_harness.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "fd_count.h"
#include "frame.h"
#include "vexo/json_document.h"

namespace vexo::hostd::test {
namespace {

using Clock = std::chrono::steady_clock;

// Never returns a negative number, because poll takes that as "wait forever". Once the deadline
// has passed, poll still looks once without waiting.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads exactly `size` bytes unless the peer closes or time runs out.
ReplyResult::Status ReadExact(int fd, char *data, std::size_t size, Clock::time_point deadline)
{
    // A size of 0 skips the loop and counts as a complete read, which is what a reply with an
    // empty payload needs.
    while (size > 0) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, RemainingMs(deadline));
        // The deadline is a fixed point in time, so trying again after a signal does not extend
        // the wait.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ReplyResult::Status::kTimeout;
        }
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A peer that closes in the middle of the data is reported like one that sent nothing. The
        // bytes read so far do not make a reply.
        if (got <= 0) {
            return ReplyResult::Status::kClosed;
        }
        // A stream socket may deliver fewer bytes than asked for, so the loop goes on behind what
        // has arrived.
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return ReplyResult::Status::kReply;
}

// Numbers log files and admin sockets across all DaemonProcess objects, so that several daemons in
// one test directory do not share a name.
std::atomic<unsigned> g_log_counter{0};

}  // namespace

const char *DaemonBinary()
{
    return PEXA_HOSTD_BINARY;
}

// Puts a copy of the program where another user can run it, and proves it by running the copy as
// that user. The result holds either the path of the copy or an empty path and the reason.
ProgramCopy CopyRunnableBy(uid_t uid, const std::string &program, const TempDir &dir)
{
    const std::string folder = dir.File("run-as-" + std::to_string(uid));
    const std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The copy is tried only if the folder exists. Both steps share `error`, so a second attempt
    // would overwrite the first reason.
    if (!error) {
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error);
    }
    if (error) {
        return {"", "cannot copy " + program + " to " + copy + ": " + error.message()};
    }
    // Search, not read: the test's other files stay its own.
    struct stat info {};
    // Adds only the search bits to the mode the directory has, so 0700 becomes 0711. The chain
    // stops at the first failure, and errno then belongs to that call.
    if (::stat(dir.Path().c_str(), &info) != 0 ||
        ::chmod(dir.Path().c_str(), (info.st_mode & 07777) | 0111) != 0 ||
        ::chmod(folder.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
        return {"", "cannot open " + copy + " to others: " + std::strerror(errno)};
    }
    // A parent of the test's directory may still shut the uid out.
    vexo::test::SpawnOptions options;
    options.argv = {copy, "--version"};
    options.in = options.out = options.err = vexo::test::SpawnOptions::kClosed;
    options.uid = uid;
    vexo::test::ChildProcess probe(options);
    if (!probe.Started()) {
        return {"", "uid " + std::to_string(uid) + " cannot run " + copy + ": " + probe.Failure()};
    }
    const auto status = probe.Wait(20s);
    // A probe that does not end within the 20 seconds has no status. That is tested first, so the
    // status is read only when there is one.
    if (!status || vexo::test::ExitCode(*status) != 0) {
        return {"", "uid " + std::to_string(uid) + " cannot run " + copy + " --version"};
    }
    return {copy, ""};
}

std::string RawFrame(std::string_view body)
{
    return vexo::test::Frame(body);
}

std::string TextFrame(std::string_view text)
{
    return vexo::test::TextFrame(text);
}

// Returns an empty descriptor on any failure, which callers test for before use.
UniqueFd Connect(const std::string &path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its final NUL, so it must be shorter than sun_path. On Linux that
    // allows 107 bytes.
    if (!fd || path.size() >= sizeof address.sun_path) {
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A connect to a full backlog would block; bound it.
    timeval limit{10, 0};
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return {};
    }
    return fd;
}

// Goes on until all bytes are sent, as one send may take only a part. On a socket from Connect the
// send timeout applies here too, so a daemon that stops reading ends in false after about 10
// seconds.
bool SendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the daemon has closed would raise SIGPIPE
        // and end the whole test program.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Sends the bytes together with an SCM_CREDENTIALS message that states a uid and gid chosen by the
// caller. The kernel checks the claim: a sender without the privilege may only state its own ids,
// and sendmsg fails otherwise. `bytes` must not be empty, because on a stream socket such a
// message travels with at least one byte of data.
bool SendClaiming(int fd, std::string_view bytes, uid_t uid, gid_t gid)
{
    // iovec takes a pointer to writable memory, which a string_view cannot give.
    std::string copy(bytes);
    iovec part{copy.data(), copy.size()};
    // The buffer is read as a cmsghdr, so it needs that type's alignment. CMSG_SPACE includes the
    // padding after the data, while the length set in the header with CMSG_LEN does not.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred claimed{::getpid(), uid, gid};
    std::memcpy(CMSG_DATA(header), &claimed, sizeof claimed);
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A partial send counts as a failure and is not continued.
    return sent == static_cast<ssize_t>(copy.size());
}

// Reads a 4-byte length in the machine's byte order and then that many bytes. Both reads share one
// deadline. The payload means something only if the status is kReply; after a failed read it may
// be partly zeros.
ReplyResult ReadReply(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    ReplyResult result;
    std::uint32_t length = 0;
    result.status = ReadExact(fd, reinterpret_cast<char *>(&length), sizeof length, deadline);
    if (result.status != ReplyResult::Status::kReply) {
        return result;
    }
    // The length is checked before memory is set aside for it. 1023 is the largest that passes.
    if (length >= 1024) {
        result.status = ReplyResult::Status::kBadFrame;
        return result;
    }
    result.payload.resize(length);
    result.status = ReadExact(fd, result.payload.data(), length, deadline);
    return result;
}

// Reads and discards whatever still arrives until the daemon closes the connection. An error such
// as a reset also counts as closed; running out of time does not.
bool WaitForClose(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    char sink[256];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        // MSG_DONTWAIT keeps this call from blocking beyond the deadline if the data poll
        // announced is no longer there.
        const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

// Looks through the directories of PATH in order and returns the first match that may be executed,
// or an empty string.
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
        // In the last directory there is no colon. The substr above then takes all that is left,
        // and clearing `dirs` here ends the loop.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return "";
}

// Makes one complete exchange on a connection of its own. Failing to connect or to send is
// reported as kClosed, just like a daemon that hangs up without an answer.
ReplyResult Ask(const std::string &socket, std::string_view text)
{
    const UniqueFd fd = Connect(socket);
    if (!fd || !SendAll(fd.Get(), TextFrame(text))) {
        return {ReplyResult::Status::kClosed, {}};
    }
    ReplyResult reply = ReadReply(fd.Get());
    // The daemon closes its end right after the reply; waiting for that
    // keeps the exchange out of descriptor counts taken next.
    if (reply.status == ReplyResult::Status::kReply && !WaitForClose(fd.Get(), 10s)) {
        // A daemon that answers but keeps the connection open breaks the exchange, so a good reply
        // is turned into a failure here.
        reply.status = ReplyResult::Status::kBadFrame;
    }
    return reply;
}

// Accepts only the exact shape of an error: "success" is false, "error" holds an integer code and
// a text message, and neither object has another member. Anything else gives an empty result.
std::optional<ErrorReply> ParseErrorReply(std::string_view payload)
{
    const std::string text(payload);
    JsonDocument root(json_tokener_parse(text.c_str()));
    json_object *success = nullptr;
    json_object *error = nullptr;
    json_object *code = nullptr;
    json_object *message = nullptr;
    // The order matters. Each lookup fills the pointer that the next test uses, and the chain
    // stops at the first one that fails.
    if (!root || !json_object_object_get_ex(root.get(), "success", &success) ||
        !json_object_is_type(success, json_type_boolean) || json_object_get_boolean(success) ||
        !json_object_object_get_ex(root.get(), "error", &error) ||
        !json_object_object_get_ex(error, "code", &code) || !json_object_is_type(code, json_type_int) ||
        !json_object_object_get_ex(error, "message", &message) ||
        !json_object_is_type(message, json_type_string) || json_object_object_length(root.get()) != 2 ||
        json_object_object_length(error) != 2) {
        return std::nullopt;
    }
    return ErrorReply{json_object_get_int(code), json_object_get_string(message)};
}

// Tests the condition before looking at the clock, so it is tried at least once even with a
// timeout of zero, and once more after the last sleep.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::size_t OpenDescriptorCount(pid_t pid)
{
    const int count = vexo::test::OpenDescriptorCount(pid);
    // A count that could not be taken comes back negative and is reported as 0.
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

// Reads the state of each thread under /proc. If the process is gone or the listing fails, the
// answer is false, not "stopped".
bool AllThreadsStopped(pid_t pid)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error)) {
        const std::string text = ReadFile(it->path().string() + "/stat");
        // The thread's name stands in parentheses and may itself contain one, so the last closing
        // one is searched. In "12 (a) b) T 1" that finds ") T", the state of a stopped thread.
        const std::size_t state = text.rfind(')');
        if (state == std::string::npos || text.compare(state, 3, ") T") != 0) {
            return false;
        }
    }
    // A failed step of the listing also ends the loop, so reaching this line does not prove that
    // all threads were seen.
    return !error;
}

DaemonProcess::DaemonProcess(const TempDir &dir)
    : stderr_path_(dir.File("stderr-" + std::to_string(g_log_counter.fetch_add(1)) + ".log"))
{
}

// The child, if it still runs, is killed and reaped with child_.
DaemonProcess::~DaemonProcess() = default;

// Does the work for Launch and Spawn. One object runs one child at a time; after WaitExit has
// collected it, another can be started, and the log then begins empty again.
void DaemonProcess::SpawnWith(const std::vector<std::string> &argv, bool notices)
{
    if (pid_ > 0) {
        throw std::logic_error("already started");
    }
    UniqueFd log(::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log) {
        throw std::runtime_error("cannot create " + stderr_path_);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    UniqueFd read_end(pipe_fds[0]);
    // This end closes when the method returns, which leaves the child with the only writing end.
    // That is how NextNotice sees the end of the pipe when the daemon exits.
    UniqueFd write_end(pipe_fds[1]);

    // The daemon dies with the test however the test ends, and SIGKILL
    // leaves it no time to remove its socket: that lies in the test's
    // temporary directory, which a killed test leaves behind anyway.
    vexo::test::SpawnOptions options;
    options.argv = argv;
    options.environment = extra_environment_;
    options.out = log.Get();
    // If stderr_fd_ is set, error output goes there and the log receives only standard output.
    options.err = stderr_fd_ ? stderr_fd_.Get() : log.Get();
    options.notices = notices ? write_end.Get() : -1;
    child_ = vexo::test::ChildProcess(options);
    if (!child_.Started()) {
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(child_.FailedErrno()));
    }
    pid_ = child_.Pid();
    notices_ = std::move(read_end);
}

// True only if the very first notice is READY. On false the child may still be running, and it
// stays with this object.
bool DaemonProcess::Start(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
                          const std::vector<std::string> &wrapper)
{
    Launch(args, wrapper);
    return NextNotice(timeout) == "READY";
}

void DaemonProcess::Launch(const std::vector<std::string> &args, const std::vector<std::string> &wrapper)
{
    // The wrapper comes first, so it is the program that runs and gets the daemon's command line
    // as its arguments.
    std::vector<std::string> argv = wrapper;
    argv.emplace_back(DaemonBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    // The daemon's admin socket goes beside the test's files, never to the
    // machine's /run.
    if (std::find(args.begin(), args.end(), "--admin-socket") == args.end()) {
        // A test that passes this option itself keeps its own path. Only the form with a separate
        // value is recognised.
        argv.emplace_back("--admin-socket");
        argv.emplace_back(stderr_path_.substr(0, stderr_path_.rfind('/')) + "/admin-" +
                          std::to_string(g_log_counter.fetch_add(1)) + ".sock");
    }
    // The number has to match the descriptor under which the child receives the notices pipe.
    argv.emplace_back("--ready-fd");
    argv.emplace_back("3");
    SpawnWith(argv, true);
}

// Runs the command line exactly as given, with no options added and no notices, so NextNotice has
// nothing to return for such a child.
void DaemonProcess::Spawn(const std::vector<std::string> &argv)
{
    SpawnWith(argv, false);
}

bool DaemonProcess::Signal(int signal) const
{
    // The test of pid_ matters: kill with -1 would signal every process the test may reach, and
    // with 0 the test's own process group.
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

// Returns the next full line without its newline, or nothing on timeout or when the pipe has
// ended. One read can bring several lines, so the rest waits in pending_: after "READY\nRE" the
// first call returns "READY" and "RE" stays until its newline arrives.
std::optional<std::string> DaemonProcess::NextNotice(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Lines already received are handed out first, even after the pipe has been closed.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (!notices_) {
            return std::nullopt;
        }
        pollfd waiting{notices_.Get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[256];
        const ssize_t got = ::read(notices_.Get(), chunk, sizeof chunk);
        if (got <= 0) {
            notices_.Reset();  // the daemon is gone
            return std::nullopt;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Gives an empty result both when no child is running and when it does not end in time. After a
// timeout the child is still there and can be waited for again.
std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const std::optional<int> status = child_.Wait(timeout);
    if (!status) {
        return std::nullopt;
    }
    // The child has been collected and the system may reuse its number, so Signal must no longer
    // send to it.
    pid_ = -1;
    return vexo::test::ExitCode(*status);
}

std::string DaemonProcess::Stderr() const
{
    return ReadFile(stderr_path_);
}

std::vector<ClaimCase> ClaimCases()
{
    return {{kClaimedUid, false}, {::getuid(), true}};
}

// Has the connection and the message in place before the daemon can react to either. The kernel
// queues both while the daemon is stopped, and it finds them together when it continues.
UniqueFd SendClaimingWhileStopped(DaemonProcess &daemon, const std::string &socket, std::string_view bytes)
{
    // kill returns before the stop has reached every thread, so this waits until /proc shows all
    // of them stopped.
    if (!daemon.Signal(SIGSTOP) || !WaitUntil([&] { return AllThreadsStopped(daemon.Pid()); }, 10s)) {
        return UniqueFd();
    }
    UniqueFd fd = Connect(socket);
    const bool sent = fd && SendClaiming(fd.Get(), bytes, kClaimedUid, ::getgid());
    // Sending SIGCONT below may change errno, so the value is kept from here.
    const int error = errno;
    const bool resumed = daemon.Signal(SIGCONT);
    errno = error;  // why the send failed, for the caller's message
    return resumed && sent ? std::move(fd) : UniqueFd();
}

}  // namespace vexo::hostd::test
