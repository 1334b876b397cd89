#include "facts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host_diagnosis.h"
#include "text_safety.h"
#include "vexo/unique_fd.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

namespace vexo::tool {
namespace {

constexpr std::array<FactInfo, 7> kFacts{{
    {FactId::kHostSerial, "host_serial", "host serial", "host-serial", "The host's serial number",
     Source::kHost},
    {FactId::kHostVersion, "host_version", "host version", "host-version",
     "The host's version (major.minor.build.smallfix)", Source::kHost},
    {FactId::kHostHibernation, "host_hibernation", "host hibernating", "hibernation",
     "Whether the host hibernates", Source::kHost},
    {FactId::kGuestSerial, "guest_serial", "guest serial", "serial", "This guest's serial number",
     Source::kGuest},
    {FactId::kGuestUptime, "guest_uptime", "guest uptime", "uptime",
     "Time since this guest's process 1 started", Source::kGuest},
    {FactId::kPrivileged, "privileged_mode", "privileged mode", "privileged",
     "Whether this guest runs privileged", Source::kGuest},
    {FactId::kDocker, "docker", "docker", "docker", "Whether this guest is a docker container",
     Source::kGuest},
}};

FactValue Text(std::string text)
{
    FactValue value;
    value.kind = FactValue::Kind::kText;
    value.text = std::move(text);
    return value;
}

FactValue Flag(bool flag)
{
    FactValue value;
    value.kind = FactValue::Kind::kFlag;
    value.flag = flag;
    return value;
}

FactValue Seconds(std::int64_t seconds)
{
    FactValue value;
    value.kind = FactValue::Kind::kSeconds;
    value.seconds = seconds;
    return value;
}

// The host fact behind each of the tool's facts; the tool's own exchange,
// when it looks for a failure's reason, asks the same question as the
// library. Every kind is named, so that the compiler sees a new one.
std::optional<vexo::wire::HostFact> HostFactOf(FactId id)
{
    switch (id) {
        case FactId::kHostSerial:
            return vexo::wire::HostFact::kSerial;
        case FactId::kHostVersion:
            return vexo::wire::HostFact::kVersion;
        case FactId::kHostHibernation:
            return vexo::wire::HostFact::kHibernation;
        case FactId::kGuestSerial:
        case FactId::kGuestUptime:
        case FactId::kPrivileged:
        case FactId::kDocker:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string LogHint(const AskOptions &options)
{
    return options.verbose ? " (see the library's log lines above)"
                           : " (see the system log, or run with --verbose)";
}

// library_took: how long the library's call took. An exchange with less
// than its own time, because the library's call used most of the bound, says
// so instead of a figure that would look like the host service's wait.
void NameHostFailure(FactResult &result, const AskOptions &options, int wait_ms, Clock::duration library_took)
{
    const std::optional<vexo::wire::HostFact> fact = HostFactOf(result.info->id);
    if (!fact) {
        result.error = "not a host fact";
        return;
    }
    // The request without its NUL, which the exchange adds to the frame.
    const std::string request(vexo::wire::InfoOf(*fact).request.data());
    const bool cut_short = wait_ms < kDiagnosisWaitMs;
    const HostDiagnosis diagnosis =
        DiagnoseHost(kHostSocketPath, request, *fact, wait_ms,
                     cut_short ? ExchangeTime::kWhatWasLeft : ExchangeTime::kFigure);
    std::string reason = diagnosis.reason;
    if (cut_short && diagnosis.timed_out) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(library_took).count();
        reason = "the library's call failed after " + SecondsText(static_cast<int>(took)) +
                 "; asked again, " + reason;
    }
    result.error = "no usable answer from the host service: " + reason + LogHint(options);
    result.host_code = diagnosis.host_code;
}

// The library's call gave up waiting (or is still waiting): a second exchange
// would wait as long again, so the reason is found without one. A connect
// that does not block tells whether the service takes connections at all.
void NameHostSilence(FactResult &result, const AskOptions &options)
{
    std::string reason;
    if (auto problem = SocketPathProblem(kHostSocketPath)) {
        reason = *problem;
    } else {
        const vexo::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, kHostSocketPath, sizeof kHostSocketPath);
        const int connected =
            probe ? connect(probe.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) : -1;
        const int error = errno;
        const std::string waited = std::to_string(kLibraryWaitMs / 1000) + " s";
        if (connected != 0 && error == EAGAIN) {
            reason = "the host service did not take the connection within " + waited;
        } else if (connected != 0 && error == ECONNREFUSED) {
            reason = std::string("nothing listens at ") + kHostSocketPath + " (connection refused)";
        } else {
            reason = "the host service took the connection but gave no answer within " + waited;
        }
    }
    result.error = "no usable answer from the host service: " + reason + LogHint(options);
}

// The library's answer alone; the reason for a failure is found later.
FactResult HostFact(const FactInfo &info)
{
    FactResult result;
    result.info = &info;
    switch (info.id) {
        case FactId::kHostSerial: {
            char serial[kHostSerialBufferSize] = {};
            if (VEXOPEXAGetHostSerial(serial, sizeof serial) == 0) {
                result.ok = true;
                result.value = Text(serial);
            }
            break;
        }
        case FactId::kHostVersion: {
            HostVersionInfo version{};
            if (VEXOPEXAGetHostVersion(&version) == 0) {
                result.ok = true;
                result.value = Text(std::to_string(version.nMajor) + "." + std::to_string(version.nMinor) +
                                    "." + std::to_string(version.nBuildNumber) + "." +
                                    std::to_string(version.nSmallfixNumber));
            }
            break;
        }
        case FactId::kHostHibernation: {
            std::int32_t hibernating = 0;
            if (VEXOPEXAIsHostHibernation(&hibernating) == 0) {
                result.ok = true;
                result.value = Flag(hibernating != 0);
            }
            break;
        }
        case FactId::kGuestSerial:
        case FactId::kGuestUptime:
        case FactId::kPrivileged:
        case FactId::kDocker:
            break;  // guest facts: GuestFact
    }
    return result;
}

// The file a guest fact is read from, where it has one.
const char *SourceFile(FactId id)
{
    switch (id) {
        case FactId::kGuestSerial:
            return kGuestSerialPath;
        case FactId::kGuestUptime:
            return kInitStatPath;
        case FactId::kHostSerial:
        case FactId::kHostVersion:
        case FactId::kHostHibernation:
        case FactId::kPrivileged:
        case FactId::kDocker:
            break;
    }
    return nullptr;
}

// Guest facts come with the core error record: it is cleared before the call
// so that a code left from earlier is not taken for this call's reason.
FactResult GuestFact(const FactInfo &info)
{
    FactResult result;
    result.info = &info;
    KESTLErrSetEx(0, "", 0);
    switch (info.id) {
        case FactId::kGuestSerial: {
            char serial[kGuestSerialBufferSize] = {};
            if (VEXOPEXAGetSerialNumber(serial, kGuestSerialBufferSize) == 0) {
                result.ok = true;
                result.value = Text(std::string(serial, strnlen(serial, sizeof serial)));
            }
            break;
        }
        case FactId::kGuestUptime: {
            std::int32_t uptime = -1;
            if (VEXOPEXAGetUptime(&uptime) == 0) {
                if (uptime >= 0) {
                    result.ok = true;
                    result.value = Seconds(uptime);
                } else {
                    result.error = "the library gave a negative uptime (" + std::to_string(uptime) + ")";
                    return result;
                }
            }
            break;
        }
        case FactId::kPrivileged:
        case FactId::kDocker: {
            const int answer =
                info.id == FactId::kPrivileged ? VEXOPEXAIsPrivilegedMode() : VEXOIsDockerQOR();
            if (answer == 0 || answer == 1) {
                result.ok = true;
                result.value = Flag(answer == 1);
            } else if (answer > 1) {
                result.error = "the library gave an unexpected answer (" + std::to_string(answer) + ")";
                return result;
            }
            break;
        }
        case FactId::kHostSerial:
        case FactId::kHostVersion:
        case FactId::kHostHibernation:
            break;  // host facts: HostFact
    }
    if (!result.ok) {
        result.code = KESTLErrGet();
        result.error = CoreErrorWords(result.code);
        // Which file could not be opened or read is the first thing to look at.
        const char *file = SourceFile(info.id);
        if (file != nullptr &&
            (result.code == KESTL_ERR_OPEN_FAILED || result.code == KESTL_ERR_READ_FAILED)) {
            result.error += std::string(": ") + file;
        }
    }
    return result;
}

// With --verbose the C library copies each log line to stderr as it is
// (LOG_PERROR), and a debug trace of the library holds the host's reply
// bytes. While a fact is asked, stderr is a datagram socket, one datagram per
// line, and each line is then printed made safe. The socket does not block:
// a line that does not fit is lost, the tool never hangs on it. The copy to
// stderr is asked for only while stderr is that socket: a call that is given
// up on and still logs, or a library call made elsewhere in the tool, never
// reaches the real stderr with the host's bytes.
class LibraryLines {
public:
    explicit LibraryLines(bool active)
    {
        int pair[2];
        if (!active || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
            return;
        }
        reader_.Reset(pair[0]);
        const vexo::UniqueFd writer(pair[1]);
        saved_.Reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!saved_ || dup2(writer.Get(), STDERR_FILENO) < 0) {
            saved_.Reset();
            return;
        }
        openlog(kLogIdent, LOG_PERROR, kLogFacility);
    }
    ~LibraryLines()
    {
        if (!saved_) {
            return;
        }
        openlog(kLogIdent, 0, kLogFacility);
        (void)dup2(saved_.Get(), STDERR_FILENO);
        char line[8192];
        ssize_t got = 0;
        while ((got = recv(reader_.Get(), line, sizeof line, 0)) >= 0) {
            std::string_view text(line, static_cast<std::size_t>(got));
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
            }
            (void)std::fprintf(stderr, "%s\n", TerminalSafe(text).c_str());
        }
    }
    LibraryLines(const LibraryLines &) = delete;
    LibraryLines &operator=(const LibraryLines &) = delete;

private:
    vexo::UniqueFd reader_;
    vexo::UniqueFd saved_;
};

}  // namespace

const char *SourceName(Source source)
{
    return source == Source::kHost ? "host" : "guest";
}

std::span<const FactInfo> AllFacts()
{
    return kFacts;
}

const FactInfo &Info(FactId id)
{
    for (const FactInfo &info : kFacts) {
        if (info.id == id) {
            return info;
        }
    }
    return kFacts.front();
}

std::vector<FactResult> AskAll(const std::vector<const FactInfo *> &wanted, const AskOptions &options,
                               Clock::time_point started, bool &abandoned)
{
    abandoned = false;
    const auto library_deadline = started + std::chrono::milliseconds(kLibraryDeadlineMs);
    const auto deadline = started + std::chrono::milliseconds(kAskBoundMs);
    // Detached, so that a call the host keeps waiting does not hold up the
    // answer; what they share outlives them.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::vector<std::optional<FactResult>> results;
        std::vector<Clock::duration> took;
    };
    const auto shared = std::make_shared<Shared>();
    shared->results.resize(wanted.size());
    shared->took.resize(wanted.size());

    std::vector<FactResult> results(wanted.size());
    // How long each library call took that was not given up on.
    std::vector<Clock::duration> took(wanted.size());
    {
        const LibraryLines lines(options.verbose);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i]->source != Source::kHost) {
                continue;
            }
            std::thread([shared, info = wanted[i], i] {
                const auto begin = Clock::now();
                FactResult result = HostFact(*info);
                const std::lock_guard lock(shared->mutex);
                shared->results[i] = std::move(result);
                shared->took[i] = Clock::now() - begin;
                shared->done.notify_all();
            }).detach();
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i]->source == Source::kGuest) {
                results[i] = GuestFact(*wanted[i]);
            }
        }
        std::unique_lock lock(shared->mutex);
        shared->done.wait_until(lock, library_deadline, [&] {
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                if (wanted[i]->source == Source::kHost && !shared->results[i]) {
                    return false;
                }
            }
            return true;
        });
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i]->source != Source::kHost) {
                continue;
            }
            if (shared->results[i]) {
                results[i] = *shared->results[i];
                took[i] = shared->took[i];
                continue;
            }
            abandoned = true;
            results[i].info = wanted[i];
            NameHostSilence(results[i], options);
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i]->source == Source::kHost && !results[i].ok && results[i].error.empty() &&
                took[i] >= std::chrono::milliseconds(kLibraryWaitMs - 100)) {
                NameHostSilence(results[i], options);
            }
        }
    }

    // The reasons for the other failures are looked for at once, each with
    // one exchange bounded by what is left of the time.
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    const int wait_ms = std::min(kDiagnosisWaitMs, left);
    std::vector<std::thread> diagnoses;
    for (std::size_t i = 0; i < results.size(); ++i) {
        FactResult &result = results[i];
        if (result.info->source != Source::kHost || result.ok || !result.error.empty()) {
            continue;
        }
        if (wait_ms < 100) {
            result.error = "no usable answer from the host service (no time was left to find out why)" +
                           LogHint(options);
            continue;
        }
        diagnoses.emplace_back([&result, &options, wait_ms, library_took = took[i]] {
            NameHostFailure(result, options, wait_ms, library_took);
        });
    }
    for (std::thread &diagnosis : diagnoses) {
        diagnosis.join();
    }
    return results;
}

std::string CoreErrorWords(std::int32_t code)
{
    switch (code) {
        case KESTL_ERR_BAD_PARAMETER:
            return "bad parameter";
        case KESTL_ERR_OPEN_FAILED:
            return "open failed";
        case KESTL_ERR_READ_FAILED:
            return "read failed";
        case KESTL_ERR_NO_MEMORY:
            return "out of memory";
        default:
            return "failed";
    }
}

std::string HumanDuration(std::int64_t seconds)
{
    if (seconds < 0) {
        seconds = 0;
    }
    const std::int64_t days = seconds / 86400;
    const int rest = static_cast<int>(seconds % 86400);
    char clock[16];
    (void)std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", rest / 3600, rest / 60 % 60, rest % 60);
    return std::to_string(days) + (days == 1 ? " day " : " days ") + clock;
}

}  // namespace vexo::tool
