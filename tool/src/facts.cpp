#include "facts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host_diagnosis.h"
#include "text_safety.h"
#include "vexo/unique_fd.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

namespace vexotool {
namespace {

constexpr std::array<FactInfo, 7> kFacts{{
    {FactId::HostSerial, "host_serial", "host serial", "host-serial", "The host's serial number",
     Source::Host},
    {FactId::HostVersion, "host_version", "host version", "host-version",
     "The host's version (major.minor.build.smallfix)", Source::Host},
    {FactId::HostHibernation, "host_hibernation", "host hibernating", "hibernation",
     "Whether the host hibernates", Source::Host},
    {FactId::GuestSerial, "guest_serial", "guest serial", "serial", "This guest's serial number",
     Source::Guest},
    {FactId::GuestUptime, "guest_uptime", "guest uptime", "uptime",
     "Time since this guest's process 1 started", Source::Guest},
    {FactId::Privileged, "privileged_mode", "privileged mode", "privileged",
     "Whether this guest runs privileged", Source::Guest},
    {FactId::Docker, "docker", "docker", "docker", "Whether this guest is a docker container", Source::Guest},
}};

FactValue Text(std::string text)
{
    FactValue value;
    value.kind = FactValue::Kind::Text;
    value.text = std::move(text);
    return value;
}

FactValue Flag(bool flag)
{
    FactValue value;
    value.kind = FactValue::Kind::Flag;
    value.flag = flag;
    return value;
}

FactValue Seconds(std::int64_t seconds)
{
    FactValue value;
    value.kind = FactValue::Kind::Seconds;
    value.seconds = seconds;
    return value;
}

// The texts the library sends for the host facts; the tool's own exchange,
// when it looks for a failure's reason, asks the same question.
constexpr char kSerialRequest[] = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
constexpr char kVersionRequest[] = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"})";
constexpr char kHibernationRequest[] =
    R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"})";

void NameHostFailure(FactResult &result, const AskOptions &options)
{
    HostDiagnosis diagnosis;
    switch (result.info->id) {
        case FactId::HostSerial:
            diagnosis = DiagnoseHost(kHostSocketPath, kSerialRequest, Expect::Serial);
            break;
        case FactId::HostVersion:
            diagnosis = DiagnoseHost(kHostSocketPath, kVersionRequest, Expect::Version);
            break;
        default:
            diagnosis = DiagnoseHost(kHostSocketPath, kHibernationRequest, Expect::Hibernation);
            break;
    }
    result.error = "no usable answer from the host service: " + diagnosis.reason;
    result.error += options.verbose ? " (see the library's log lines above)"
                                    : " (see the system log, or run with --verbose)";
    result.hostCode = diagnosis.hostCode;
}

FactResult HostFact(const FactInfo &info, const AskOptions &options)
{
    FactResult result;
    result.info = &info;
    switch (info.id) {
        case FactId::HostSerial: {
            char serial[kHostSerialBufferSize] = {};
            if (VEXOPEXAGetHostSerial(serial, sizeof serial) == 0) {
                result.ok = true;
                result.value = Text(serial);
            }
            break;
        }
        case FactId::HostVersion: {
            HostVersionInfo version{};
            if (VEXOPEXAGetHostVersion(&version) == 0) {
                result.ok = true;
                result.value = Text(std::to_string(version.nMajor) + "." + std::to_string(version.nMinor) +
                                    "." + std::to_string(version.nBuildNumber) + "." +
                                    std::to_string(version.nSmallfixNumber));
            }
            break;
        }
        case FactId::HostHibernation: {
            std::int32_t hibernating = 0;
            if (VEXOPEXAIsHostHibernation(&hibernating) == 0) {
                result.ok = true;
                result.value = Flag(hibernating != 0);
            }
            break;
        }
        default:
            break;
    }
    if (!result.ok) {
        NameHostFailure(result, options);
    }
    return result;
}

// Guest facts come with the core error record: it is cleared before the call
// so that a code left from earlier is not taken for this call's reason.
FactResult GuestFact(const FactInfo &info)
{
    FactResult result;
    result.info = &info;
    KESTLErrSetEx(0, "", 0);
    switch (info.id) {
        case FactId::GuestSerial: {
            char serial[kGuestSerialBufferSize] = {};
            if (VEXOPEXAGetSerialNumber(serial, kGuestSerialBufferSize) == 0) {
                result.ok = true;
                result.value = Text(std::string(serial, strnlen(serial, sizeof serial)));
            }
            break;
        }
        case FactId::GuestUptime: {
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
        case FactId::Privileged:
        case FactId::Docker: {
            const int answer = info.id == FactId::Privileged ? VEXOPEXAIsPrivilegedMode() : VEXOIsDockerQOR();
            if (answer == 0 || answer == 1) {
                result.ok = true;
                result.value = Flag(answer == 1);
            } else if (answer > 1) {
                result.error = "the library gave an unexpected answer (" + std::to_string(answer) + ")";
                return result;
            }
            break;
        }
        default:
            break;
    }
    if (!result.ok) {
        result.code = KESTLErrGet();
        result.error = CoreErrorWords(result.code);
    }
    return result;
}

// With --verbose the C library copies each log line to stderr as it is
// (LOG_PERROR), and a debug trace of the library holds the host's reply
// bytes. While a fact is asked, stderr is a datagram socket, one datagram per
// line, and each line is then printed made safe. The socket does not block:
// a line that does not fit is lost, the tool never hangs on it.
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
        }
    }
    ~LibraryLines()
    {
        if (!saved_) {
            return;
        }
        (void)dup2(saved_.Get(), STDERR_FILENO);
        char line[8192];
        ssize_t got = 0;
        while ((got = recv(reader_.Get(), line, sizeof line, 0)) >= 0) {
            std::string_view text(line, static_cast<std::size_t>(got));
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
            }
            std::fprintf(stderr, "%s\n", TerminalSafe(text).c_str());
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
    return source == Source::Host ? "host" : "guest";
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

FactResult Ask(const FactInfo &info, const AskOptions &options)
{
    const LibraryLines lines(options.verbose);
    return info.source == Source::Host ? HostFact(info, options) : GuestFact(info);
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
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", rest / 3600, rest / 60 % 60, rest % 60);
    return std::to_string(days) + (days == 1 ? " day " : " days ") + clock;
}

}  // namespace vexotool
