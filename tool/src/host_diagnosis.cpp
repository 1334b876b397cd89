#include "host_diagnosis.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <json-c/json.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "vexo/unique_fd.h"
#include "vexo/wire.h"

namespace vexo::tool {
namespace {

using Clock = std::chrono::steady_clock;

using vexo::wire::kMaxReplyLength;

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// What keeps the connect from reaching a socket at path, looked at component
// by component as the kernel walks it; nothing when a socket is there.
std::optional<std::string> PathProblem(const std::string &path)
{
    struct stat entry {};
    // stat follows symbolic links, so a link that leads to a socket counts as one. Only a path
    // that does not resolve needs the walk below.
    if (stat(path.c_str(), &entry) == 0) {
        if (!S_ISSOCK(entry.st_mode)) {
            return path + " is not a socket";
        }
        return std::nullopt;
    }
    // Kept now because the calls in the walk overwrite errno, while the closing message must name
    // the failure of the whole path.
    const int error = errno;
    // The search starts at index 1 so that the leading slash of an absolute path does not yield an
    // empty first part. For "/run/a/b.sock" the parts are "/run", "/run/a" and then the whole
    // path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const bool last = slash == std::string::npos;
        const std::string part = last ? path : path.substr(0, slash);
        struct stat part_entry {};
        if (stat(part.c_str(), &part_entry) != 0) {
            if (errno == ENOENT) {
                return (last ? "no such file: " : "no such directory: ") + part;
            }
            // Errors other than a missing entry get no wording of their own; they end the walk and
            // fall to the general message with the saved error.
            break;
        }
        // The whole path resolves now although the first stat failed, so it changed in between and
        // no single part can be blamed.
        if (last) {
            break;
        }
        if (!S_ISDIR(part_entry.st_mode)) {
            return part + " is not a directory";
        }
        // Passing through a directory needs its execute bit. AT_EACCESS tests with the effective
        // ids, which the kernel also uses for connect; the default would test the real ones.
        if (faccessat(AT_FDCWD, part.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
            return "permission denied: may not enter the directory " + part;
        }
    }
    return "cannot reach " + path + ": " + ErrnoText(error);
}

// Never negative, because poll takes a negative time-out as waiting without end. With 0, poll
// still reports data that is already there.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// These limits hold for each system call, not for the exchange as a whole, so Exchange sets them
// again with the time that is left before it sends.
void LimitSocketWaits(int fd, int ms)
{
    // At least 1 ms: a zero time-out would mean waiting for ever.
    const int wait = ms > 0 ? ms : 1;
    // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
    const timeval limit{wait / 1000, (wait % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// kClosed means the peer ended the stream before all bytes came; the count in got then tells a
// silent close from a cut-off answer.
enum class ReadEnd { kComplete, kClosed, kTimedOut, kFailed };

// Reads size bytes into data by the deadline; got tells how many came.
ReadEnd ReadFully(int fd, char *data, std::size_t size, Clock::time_point deadline, std::size_t &got,
                  int &error)
{
    got = 0;
    // A stream may hand over fewer bytes than asked for, so reading goes on until size is reached.
    while (got < size) {
        pollfd ready{fd, POLLIN, 0};
        // The time left is worked out anew in each round, so neither signals nor a peer sending
        // byte by byte can stretch the deadline.
        const int polled = poll(&ready, 1, MsLeft(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            error = errno;
            return ReadEnd::kFailed;
        }
        if (polled == 0) {
            return ReadEnd::kTimedOut;
        }
        const ssize_t n = read(fd, data + got, size - got);
        // Not a failure: the loop returns to poll, which decides by the deadline whether there is
        // time for another try.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            error = errno;
            return ReadEnd::kFailed;
        }
        // At least one byte is asked for here, so 0 can only mean the end of the stream.
        if (n == 0) {
            return ReadEnd::kClosed;
        }
        got += static_cast<std::size_t>(n);
    }
    return ReadEnd::kComplete;
}

// The result is borrowed and lives as long as object does. It is null for a missing key, for a
// JSON null and when object itself is null, so lookups can be chained without a check between
// them.
json_object *Member(json_object *object, const char *key)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// What the library would miss in one member of a successful answer.
std::optional<std::string> MemberProblem(json_object *data, const vexo::wire::AnswerMember &member)
{
    const std::string name(member.name);
    json_object *value = Member(data, name.c_str());
    switch (member.kind) {
        case vexo::wire::AnswerKind::kText:
            if (value == nullptr) {
                return "the host service's answer has no \"" + name + "\"";
            }
            if (json_object_is_type(value, json_type_string) &&
                std::strlen(json_object_get_string(value)) !=
                    static_cast<std::size_t>(json_object_get_string_len(value))) {
                return "the host service's \"" + name + "\" holds a NUL byte";
            }
            return std::nullopt;
        case vexo::wire::AnswerKind::kCount:
            if (value == nullptr || !json_object_is_type(value, json_type_int) ||
                json_object_get_int64(value) < 0 ||
                json_object_get_int64(value) > std::numeric_limits<std::int32_t>::max()) {
                return "the host service's answer has no usable \"" + name +
                       "\" (an integer from 0 to 2147483647)";
            }
            return std::nullopt;
        case vexo::wire::AnswerKind::kFlag:
            if (value == nullptr || !json_object_is_type(value, json_type_boolean)) {
                return "the host service's answer has no boolean \"" + name + "\"";
            }
            return std::nullopt;
    }
    return std::nullopt;
}

// What the library would miss in the "data" of a successful answer: each
// member of the fact's answer, as the wire contract lists them.
std::optional<std::string> DataProblem(json_object *data, Expect expect)
{
    if (data == nullptr || !json_object_is_type(data, json_type_object)) {
        return "the host service's answer has no \"data\" object";
    }
    for (const vexo::wire::AnswerMember &member : vexo::wire::InfoOf(expect).members) {
        if (member.name.empty()) {
            break;
        }
        if (auto problem = MemberProblem(data, member)) {
            return problem;
        }
    }
    return std::nullopt;
}

// Works from the most exact knowledge down: known words for the code, else the bare code with the
// service's own message, else only that it refused. host_code stays unset when there is no integer
// code.
HostDiagnosis Refusal(json_object *reply)
{
    HostDiagnosis diagnosis;
    json_object *error = Member(reply, "error");
    json_object *code = Member(error, "code");
    // A reply without an "error" object ends here too, since Member passes the null on.
    if (code == nullptr || !json_object_is_type(code, json_type_int)) {
        diagnosis.reason = "refused by the host service without a code";
        return diagnosis;
    }
    diagnosis.host_code = json_object_get_int64(code);
    const std::string words = HostRefusalWords(*diagnosis.host_code);
    if (!words.empty()) {
        diagnosis.reason =
            "refused by the host service: " + words + " (code " + std::to_string(*diagnosis.host_code) + ")";
        return diagnosis;
    }
    diagnosis.reason = "refused by the host service with code " + std::to_string(*diagnosis.host_code);
    // The service's own message is used only for codes without words here, so known refusals read
    // the same whatever the service writes.
    json_object *message = Member(error, "message");
    if (message != nullptr && json_object_is_type(message, json_type_string)) {
        diagnosis.reason += std::string(": ") + json_object_get_string(message);
    }
    return diagnosis;
}

HostDiagnosis Reason(std::string reason)
{
    return HostDiagnosis{std::move(reason), std::nullopt};
}

// One connection and one exchange of request, all within waitMs; the reply
// payload in payload, or why none came (timed_out set when the time ran out).
std::optional<std::string> Exchange(const std::string &path, const std::string &request, int wait_ms,
                                    ExchangeTime time, std::string &payload, bool &timed_out)
{
    // One connection and one exchange, all within one deadline.
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    const std::string within =
        time == ExchangeTime::kWhatWasLeft ? "in the time that was left" : "within " + SecondsText(wait_ms);
    vexo::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::string("cannot make a socket: " + ErrnoText(errno));
    }
    LimitSocketWaits(fd.Get(), MsLeft(deadline));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return std::string(path + " is too long for a socket address");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        switch (error) {
            case EACCES:
            case EPERM:
                return std::string("permission denied on the socket " + path);
            case ECONNREFUSED:
                return std::string("nothing listens at " + path + " (connection refused)");
            case EAGAIN:
            case EINPROGRESS:
            case ETIMEDOUT:
                timed_out = true;
                return std::string("the host service did not take the connection " + within);
            case ENOENT:
                return std::string("no such file: " + path);
            default:
                return std::string("cannot connect to " + path + ": " + ErrnoText(error));
        }
    }

    std::string frame(vexo::wire::kHeaderSize, '\0');
    vexo::wire::EncodeHeader(static_cast<std::uint32_t>(request.size() + 1), frame.data());
    frame += request;
    frame += '\0';
    LimitSocketWaits(fd.Get(), MsLeft(deadline));
    for (std::size_t sent = 0; sent < frame.size();) {
        const ssize_t n = send(fd.Get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            timed_out = true;
            return std::string("the host service did not take the request " + within);
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            return std::string("the host service closed the connection before taking the request");
        }
        if (n < 0) {
            return std::string("sending the request failed: " + ErrnoText(errno));
        }
        sent += static_cast<std::size_t>(n);
    }

    std::uint32_t announced = 0;
    std::size_t got = 0;
    int error = 0;
    switch (
        ReadFully(fd.Get(), reinterpret_cast<char *>(&announced), sizeof announced, deadline, got, error)) {
        case ReadEnd::kComplete:
            break;
        case ReadEnd::kClosed:
            return std::string(got == 0 ? "the host service closed the connection without answering"
                                        : "the host service's answer ended inside its length header");
        case ReadEnd::kTimedOut:
            timed_out = true;
            if (got == 0) {
                return std::string("the host service took the request but gave no answer " + within);
            }
            return std::string("the host service sent " + std::to_string(got) + " of the " +
                               std::to_string(sizeof announced) +
                               " bytes of its answer's length header but no more " + within);
        case ReadEnd::kFailed:
            return std::string("reading the host service's answer failed: " + ErrnoText(error));
    }
    if (announced == 0) {
        return std::string("the host service's answer is empty");
    }
    if (announced > kMaxReplyLength) {
        return std::string("the host service's answer announces " + std::to_string(announced) +
                           " bytes, more than the " + std::to_string(kMaxReplyLength) + " a reply may hold");
    }
    payload.assign(announced, '\0');
    switch (ReadFully(fd.Get(), payload.data(), payload.size(), deadline, got, error)) {
        case ReadEnd::kComplete:
            break;
        case ReadEnd::kClosed:
            return std::string("the host service closed the connection after " + std::to_string(got) +
                               " of its " + std::to_string(announced) + " bytes");
        case ReadEnd::kTimedOut:
            timed_out = true;
            return std::string("the host service sent " + std::to_string(got) + " of its " +
                               std::to_string(announced) + " bytes but no more of its answer " + within);
        case ReadEnd::kFailed:
            return std::string("reading the host service's answer failed: " + ErrnoText(error));
    }

    return std::nullopt;
}

}  // namespace

std::string SecondsText(int ms)
{
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string HostRefusalWords(std::int64_t code)
{
    if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max()) {
        return {};
    }
    const vexo::wire::ErrorInfo *error = vexo::wire::FindError(static_cast<vexo::wire::ErrorCode>(code));
    return error != nullptr ? std::string(error->explanation) : std::string();
}

HostAnswer AskHost(const char *socket_path, const std::string &request, int wait_ms, ExchangeTime time)
{
    HostAnswer answer;
    const std::string path = socket_path;
    if (auto problem = PathProblem(path)) {
        answer.problem = *problem;
        return answer;
    }
    std::string payload;
    if (auto problem = Exchange(path, request, wait_ms, time, payload, answer.timed_out)) {
        answer.problem = *problem;
        return answer;
    }
    JsonDocument reply(json_tokener_parse(payload.c_str()));
    if (reply == nullptr) {
        answer.problem = "the host service's answer is not JSON";
        return answer;
    }
    if (!json_object_is_type(reply.get(), json_type_object)) {
        answer.problem = "the host service's answer is not a JSON object";
        return answer;
    }
    json_object *success = Member(reply.get(), "success");
    if (success == nullptr || !json_object_is_type(success, json_type_boolean)) {
        answer.problem = "the host service's answer has no boolean \"success\"";
        return answer;
    }
    if (!json_object_get_boolean(success)) {
        HostDiagnosis refusal = Refusal(reply.get());
        answer.problem = std::move(refusal.reason);
        answer.host_code = refusal.host_code;
        return answer;
    }
    answer.reply = std::move(reply);
    return answer;
}

HostDiagnosis DiagnoseHost(const char *socket_path, const std::string &request, Expect expect, int wait_ms,
                           ExchangeTime time)
{
    HostAnswer answer = AskHost(socket_path, request, wait_ms, time);
    if (!answer.reply) {
        return HostDiagnosis{std::move(answer.problem), answer.host_code, answer.timed_out};
    }
    if (auto problem = DataProblem(Member(answer.reply.get(), "data"), expect)) {
        return Reason(*problem);
    }
    return Reason("the library got no usable answer, though the host service answers the same question now");
}

std::optional<std::string> SocketPathProblem(const std::string &path)
{
    return PathProblem(path);
}

}  // namespace vexo::tool
