/*
 * Runs a fixed series of checks from the host socket to the guest's own files and turns the
 * findings into a report, printed as aligned text or as JSON. The first checks form a chain: the
 * socket path, a connection, a round trip and the hello reply, each tried only when the one before
 * it worked. The library's host queries and the guest checks follow whatever the chain found.
 * Findings gather in one report whose pass flag falls with the first problem, and the hello reply
 * is kept between the round trip that fetches it and the check that reads it. Details hold raw
 * bytes until a renderer escapes or repairs them.
 */
#include "doctor.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "facts.h"
#include "hello.h"
#include "host_diagnosis.h"
#include "render.h"
#include "socket_findings.h"
#include "text_safety.h"
#include "vexo/host_contract.h"
#include "vexo/unique_fd.h"

namespace vexo::tool {
namespace {

constexpr const char kDebugFlagPath[] = "/tmp/pexa_debug";
// The library reads at most this many bytes of the serial file.
constexpr std::size_t kSerialBytesRead = 35;

// Opens path for reading without waiting, and only when the descriptor is a
// regular file: a FIFO or a terminal laid over the path (which the library
// refuses at once) must not hang the doctor. errno says why it failed,
// EINVAL for a file of another kind.
vexo::UniqueFd OpenRegularFile(const char *path, struct stat &entry)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The kind of file is judged only afterwards, on
    // the descriptor, so a swap of the path in between cannot mislead it.
    vexo::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return fd;
    }
    int error = 0;
    if (fstat(fd.Get(), &entry) != 0) {
        error = errno;
    } else if (!S_ISREG(entry.st_mode)) {
        // A directory gets EISDIR so that callers print the system's own words for it; they take
        // EINVAL alone to mean "not a regular file".
        error = S_ISDIR(entry.st_mode) ? EISDIR : EINVAL;
    }
    if (error != 0) {
        // Closing the descriptor may change errno, so the saved error is put back after the reset.
        fd.Reset();
        errno = error;
    }
    return fd;
}

std::string Octal(mode_t mode)
{
    // The mask leaves at most four octal digits, which fit with their NUL: a socket's mode 0140660
    // becomes "0660".
    char text[8];
    (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string UserName(uid_t uid)
{
    // An id without an entry, common in containers, is shown as the bare number; user 0 usually
    // reads "0 (root)".
    const passwd *entry = getpwuid(uid);
    return std::to_string(uid) + (entry != nullptr ? std::string(" (") + entry->pw_name + ")" : "");
}

std::string GroupName(gid_t gid)
{
    const group *entry = getgrgid(gid);
    return std::to_string(gid) + (entry != nullptr ? std::string(" (") + entry->gr_name + ")" : "");
}

// The effective ids are shown because they, not the real ones, normally decide whether a connect
// is permitted.
std::string Us()
{
    return "uid " + std::to_string(geteuid()) + " gid " + std::to_string(getegid());
}

// A socket file bind-mounted on its own keeps the inode it had when the
// container started; a host service restarted since listens on a new one.
bool IsMountPoint(const std::string &path)
{
    // The fifth field of a mountinfo line is the mount point. It is compared as text, so path must
    // be spelled as the kernel lists it; when the file cannot be opened the answer is false.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path) {
            return true;
        }
    }
    return false;
}

std::string Milliseconds(Clock::duration took)
{
    // Goes through whole microseconds so that short times keep a decimal: 12345 microseconds gives
    // "12.3 ms".
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f ms",
                        std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0);
    return text;
}

class Doctor {
public:
    DoctorReport Run()
    {
        // NotTried returns false, so one failure passes down the chain: with no socket, the report
        // has one problem and then hints for connect, round trip and hello.
        const bool reachable = CheckSocket();
        const bool connects =
            reachable ? CheckConnect() : NotTried("connect", "the socket cannot be reached");
        const bool answers =
            connects ? CheckRoundTrip() : NotTried("round trip", "no connection can be made");
        CheckHello(answers);
        CheckQueries();
        CheckSerialFile();
        CheckInit();
        CheckDebugFlag();
        // Moves the report out of the member, so a Doctor is good for a single Run.
        return std::move(report_);
    }

private:
    void Add(const char *name, Status status, std::string detail)
    {
        report_.checks.push_back({name, status, std::move(detail)});
        // The flag can only go from true to false; a later good check never restores it.
        report_.passed = report_.passed && status != Status::kProblem;
    }

    // A check that depends on one that found a problem.
    bool NotTried(const char *name, const std::string &why)
    {
        // A hint, because the problem that caused it is already in the report and has cleared the
        // pass flag.
        Add(name, Status::kHint, "not tried: " + why);
        return false;
    }

    bool CheckSocket()
    {
        if (auto problem = SocketPathProblem(kHostSocketPath)) {
            // Here the question is whether the directory is a mount; CheckConnect asks the same of
            // the socket file itself.
            Add("socket", Status::kProblem, SocketMissingFinding(*problem, IsMountPoint(kGuestSocketDir)));
            return false;
        }
        struct stat entry {};
        (void)stat(kHostSocketPath, &entry);
        Add("socket", Status::kOk,
            std::string(kHostSocketPath) + " is a socket, mode " + Octal(entry.st_mode) + ", owner " +
                UserName(entry.st_uid) + ", group " + GroupName(entry.st_gid));
        return true;
    }

    bool CheckConnect()
    {
        // Non-blocking, so that a full queue shows up as EAGAIN at once instead of holding up the
        // doctor.
        const vexo::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, kHostSocketPath, sizeof kHostSocketPath);
        if (fd && connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            Add("connect", Status::kOk, "this process (" + Us() + ") may connect");
            return true;
        }
        // Taken before anything else can overwrite it. When socket() itself failed, connect was
        // skipped and this is socket()'s error, which ends in the default case.
        const int error = errno;
        switch (error) {
            case EACCES:
            case EPERM:
                Add("connect", Status::kProblem, PermissionFinding());
                break;
            case ECONNREFUSED:
                // A refusal means the file exists but has no listener. Only a file mounted on its
                // own points to a restarted service, so the two cases get different advice.
                if (IsMountPoint(kHostSocketPath)) {
                    Add("connect", Status::kProblem,
                        std::string("stale socket: nothing listens at ") + kHostSocketPath +
                            ", a socket file bound into this guest on its own; a host service restarted "
                            "since listens on a new file this guest cannot see (bind the directory "
                            "instead, or restart the container)");
                } else {
                    Add("connect", Status::kProblem, NotListeningFinding());
                }
                break;
            case EAGAIN:
                Add("connect", Status::kProblem,
                    "the host service does not take connections (its queue is full)");
                break;
            default:
                Add("connect", Status::kProblem, std::string("cannot connect: ") + std::strerror(error));
                break;
        }
        return false;
    }

    bool CheckRoundTrip()
    {
        const auto begin = Clock::now();
        hello_ = AskHello();
        const auto took = Clock::now() - begin;
        // An error code from the host proves the trip as well as a reply does; whether it matters
        // for hello is decided in CheckHello.
        if (!hello_.answer.reply && !hello_.answer.host_code) {
            Add("round trip", Status::kProblem, hello_.answer.problem);
            return false;
        }
        Add("round trip", Status::kOk, "the host service answered in " + Milliseconds(took));
        return true;
    }

    void CheckHello(bool answers)
    {
        if (!answers) {
            Add("hello", Status::kHint, "not asked: the host service cannot be reached");
            return;
        }
        if (!hello_.offered) {
            // A service that does not know the method still works for the other queries, so this
            // is only a hint; any other failed hello is a problem.
            if (hello_.answer.host_code == kUnknownMethodCode) {
                Add("hello", Status::kHint, "not offered by this host service (older version)");
            } else {
                Add("hello", Status::kProblem, hello_.answer.problem);
            }
            return;
        }
        const HelloInfo &info = hello_.info;
        std::string detail = "host service " + (info.version.empty() ? std::string("?") : info.version);
        if (info.protocol) {
            detail += " (protocol " + std::to_string(*info.protocol) + ")";
        }
        detail += ", guest " + (info.guest.empty() ? std::string("?") : info.guest);
        // Ids the reply left out are shown as "?", so that they are not mistaken for 0.
        auto number = [](const std::optional<std::int64_t> &value) {
            return value ? std::to_string(*value) : std::string("?");
        };
        detail +=
            ", sees us as uid " + number(info.uid) + " gid " + number(info.gid) + " pid " + number(info.pid);
        std::string withheld;
        for (const std::string &fact : info.withheld) {
            withheld += (withheld.empty() ? "" : ", ") + fact;
        }
        detail += ", withheld: " + (withheld.empty() ? std::string("none") : withheld);
        Add("hello", Status::kOk, detail);
    }

    void CheckQueries()
    {
        // Asks through the library, as a real caller would, where the checks above use the tool's
        // own exchange. It also runs after a broken chain, and then shows what each fact's failure
        // looks like.
        std::vector<const FactInfo *> host;
        for (const FactInfo &info : AllFacts()) {
            if (info.source == Source::kHost) {
                host.push_back(&info);
            }
        }
        bool abandoned = false;
        // AskAll gives one result per wanted fact, in the same order, so each host fact becomes a
        // check named by its label.
        for (const FactResult &result : AskAll(host, AskOptions{}, Clock::now(), abandoned)) {
            if (result.ok) {
                Add(result.info->label, Status::kOk, BareValueText(result, true));
            } else {
                // Only a refusal by the host's policy gets the note about the allow list; other
                // failures would be sent the wrong way by it.
                const bool forbidden =
                    result.host_code == static_cast<std::int64_t>(wire::ErrorCode::kForbidden);
                Add(result.info->label, Status::kProblem, result.error + (forbidden ? AllowListNote() : ""));
            }
        }
    }

    void CheckSerialFile()
    {
        struct stat entry {};
        // Looks without opening first, so that a missing file and one of another kind each get
        // their own words.
        if (stat(kGuestSerialPath, &entry) != 0) {
            const int error = errno;
            Add("serial file", Status::kProblem,
                std::string(kGuestSerialPath) + ": " + std::strerror(error) +
                    (error == ENOENT ? " (the guest serial is unavailable)" : ""));
            return;
        }
        if (!S_ISREG(entry.st_mode)) {
            Add("serial file", Status::kProblem, std::string(kGuestSerialPath) + " is not a regular file");
            return;
        }
        // Swapped for a FIFO since the look above, it is refused all the same.
        const vexo::UniqueFd fd = OpenRegularFile(kGuestSerialPath, entry);
        if (!fd && errno == EINVAL) {
            Add("serial file", Status::kProblem, std::string(kGuestSerialPath) + " is not a regular file");
            return;
        }
        if (!fd) {
            Add("serial file", Status::kProblem,
                std::string("cannot read ") + kGuestSerialPath + ": " + std::strerror(errno));
            return;
        }
        // Much larger than the library's limit, so that a serial that is too long is seen as such
        // instead of being cut unnoticed.
        std::string content(4096, '\0');
        const ssize_t got = read(fd.Get(), content.data(), content.size());
        content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        std::string text = content;
        // Drops one final newline before measuring: 35 characters and a newline are reported as 36
        // bytes, yet pass the limit of 35.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        const std::string size = std::to_string(entry.st_size) + (entry.st_size == 1 ? " byte" : " bytes");
        // The NUL is looked for before the length because it ends the serial earlier: "AB", a NUL
        // and "CD" give the serial "AB". The size printed is that of the opened file, since
        // OpenRegularFile filled entry again from the descriptor.
        if (text.find('\0') != std::string::npos) {
            Add("serial file", Status::kProblem,
                size + ", holding a NUL byte: the serial ends there (" + text.substr(0, text.find('\0')) +
                    ")");
        } else if (text.empty()) {
            Add("serial file", Status::kProblem, size + ": the serial is empty");
        } else if (text.size() > kSerialBytesRead) {
            Add("serial file", Status::kProblem,
                size + ": more than the " + std::to_string(kSerialBytesRead) +
                    " bytes the library reads, the serial is cut to " + text.substr(0, kSerialBytesRead));
        } else {
            Add("serial file", Status::kOk, size + ", serial " + text);
        }
    }

    // Joins three sources: the name in the stat line, the age from the library, and /proc/self to
    // tell whose process 1 this is.
    void CheckInit()
    {
        struct stat entry {};
        const vexo::UniqueFd fd = OpenRegularFile(kInitStatPath, entry);
        if (!fd && errno == EINVAL) {
            Add("process 1", Status::kProblem,
                std::string(kInitStatPath) + " is not a regular file (the guest uptime is unavailable)");
            return;
        }
        // A fixed buffer, as files in /proc report a size of 0 and entry cannot tell how much to
        // read.
        std::string line(4096, '\0');
        const ssize_t got = fd ? read(fd.Get(), line.data(), line.size()) : -1;
        if (got <= 0) {
            Add("process 1", Status::kProblem,
                std::string("cannot read ") + kInitStatPath + ": " +
                    (got == 0 ? std::string("it is empty") : std::strerror(errno)) +
                    " (the guest uptime is unavailable)");
            return;
        }
        line.resize(static_cast<std::size_t>(got));
        // Without a newline find gives npos, the largest value, and min keeps the whole line.
        line.resize(std::min(line.size(), line.find('\n')));
        const std::size_t open = line.find('(');
        // The name may itself hold parentheses, so it runs from the first "(" to the last ")": "1
        // (my (x) y) S 0" gives "my (x) y".
        const std::size_t close = line.rfind(')');
        const std::string name =
            open != std::string::npos && close > open ? line.substr(open + 1, close - open - 1) : "?";
        std::vector<const FactInfo *> uptime{&Info(FactId::kGuestUptime)};
        bool abandoned = false;
        // A guest fact is asked on this thread with no host call to wait for, and one wanted fact
        // means one result, so front() is there.
        const FactResult age = AskAll(uptime, AskOptions{}, Clock::now(), abandoned).front();
        const std::string age_text =
            age.ok ? "started " + HumanDuration(age.value.seconds) + " ago" : "age unknown: " + age.error;
        // /proc shows the processes of the pid namespace it was mounted for;
        // when that is ours, its process 1 is this container's init.
        char self[32] = {};
        // The link gives our pid as the mounted /proc numbers it. If it says 4312 while getpid()
        // says 7, /proc is another namespace's. readlink adds no NUL; the zeroed last byte
        // supplies it.
        const bool ours =
            readlink("/proc/self", self, sizeof self - 1) > 0 && std::to_string(getpid()) == self;
        const std::string who = "process 1 (" + name + ")";
        // Comes before the age, because an uptime read from a foreign /proc may look fine and
        // still belong to another process.
        if (!ours) {
            Add("process 1", Status::kProblem,
                "/proc belongs to another pid namespace, so " + who +
                    " is not this container's init and the uptime is not the guest's");
        } else if (!age.ok) {
            Add("process 1", Status::kProblem, who + ", " + age_text);
        } else {
            Add("process 1", Status::kOk, who + " is this container's init, " + age_text);
        }
    }

    void CheckDebugFlag()
    {
        // Only the presence of the file counts, not its content, and as a hint it leaves the pass
        // flag alone.
        if (access(kDebugFlagPath, F_OK) == 0) {
            Add("debug flag", Status::kHint,
                std::string(kDebugFlagPath) +
                    " exists: the library logs every request and reply it exchanges (remove it to stop)");
        } else {
            Add("debug flag", Status::kOk, std::string(kDebugFlagPath) + " absent, no debug traces");
        }
    }

    DoctorReport report_;
    // Filled by CheckRoundTrip, so CheckHello may read it only after that check succeeded.
    HelloOutcome hello_;
};

}  // namespace

const char *StatusName(Status status)
{
    // Both outputs use these words, so changing one also changes the JSON. There is no default,
    // which lets the compiler point out a new enumerator.
    switch (status) {
        case Status::kOk:
            return "ok";
        case Status::kProblem:
            return "problem";
        case Status::kHint:
            return "hint";
    }
    return "?";
}

DoctorReport RunDoctor()
{
    return Doctor().Run();
}

std::string DoctorText(const DoctorReport &report)
{
    std::size_t width = 0;
    for (const Check &check : report.checks) {
        width = std::max(width, check.name.size());
    }
    std::string out;
    for (const Check &check : report.checks) {
        std::string status = StatusName(check.status);
        // "problem" has seven letters, so eight columns leave one space; resize would cut a longer
        // word.
        status.resize(8, ' ');
        std::string name = check.name;
        // Two spaces follow the longest name: if that is "round trip", with 10 characters, each
        // name fills 12 columns.
        name.resize(width + 2, ' ');
        out += status + name + TerminalSafe(check.detail) + "\n";
    }
    return out;
}

std::string DoctorJson(const DoctorReport &report, bool pretty)
{
    // The document owns the root, and adding a value to an object or array hands over its
    // ownership, so nothing below the root is released separately.
    const JsonDocument document(json_object_new_object());
    (void)json_object_object_add(document.get(), "passed", json_object_new_boolean(report.passed ? 1 : 0));
    json_object *checks = json_object_new_array();
    for (const Check &check : report.checks) {
        json_object *entry = json_object_new_object();
        (void)json_object_object_add(entry, "check", json_object_new_string(check.name.c_str()));
        (void)json_object_object_add(entry, "status", json_object_new_string(StatusName(check.status)));
        // Details may hold bytes that are not UTF-8, which JSON does not allow. The length is
        // passed along so that a NUL byte inside does not end the text early.
        const std::string detail = Utf8Replaced(check.detail);
        (void)json_object_object_add(
            entry, "detail", json_object_new_string_len(detail.data(), static_cast<int>(detail.size())));
        (void)json_object_array_add(checks, entry);
    }
    (void)json_object_object_add(document.get(), "checks", checks);
    return JsonOutput(document.get(), pretty);
}

}  // namespace vexo::tool
