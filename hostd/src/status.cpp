/*
 * Asks the daemon for its status over the admin Unix socket and prints the answer as JSON or as
 * plain-text tables. RunStatus drives it: AskStatus connects, sends one framed request and reads
 * one framed reply, Parse turns that text into a document, and the reply's "success" member
 * decides between output and refusal. For tables, the "data" member goes to RenderStatusTables,
 * which joins a header line, a guest table and two summary lines. Failures on the way travel as
 * exceptions that RunStatus turns into one line on the error stream and exit code 1. The JSON
 * helpers read absent members as zero or empty text, so a reply lacking some fields still renders.
 */
#include "status.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "admin.h"
#include "log.h"
#include "metrics.h"
#include "vexo/json_document.h"
#include "vexo/unique_fd.h"
#include "vexo/wire.h"

namespace vexo::hostd {
namespace {

using Clock = std::chrono::steady_clock;
// The daemon answers within its own step timeouts; this only ends a wait
// on something that is not the daemon.
constexpr std::chrono::milliseconds kReplyTimeout{10000};

// The message is written for the user: RunStatus prints it after the socket's path, so it needs no
// mention of the path itself.
class StatusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Adds a hint to the system's text for the errors whose usual cause is known here: permission
// errors name who may connect, a missing or refusing socket asks whether the daemon runs.
std::string Reason(int error)
{
    std::string reason = std::strerror(error);
    if (error == EACCES || error == EPERM) {
        reason += " (root, the daemon's user or the admin group may use it)";
    } else if (error == ENOENT || error == ECONNREFUSED) {
        reason += " (is pexa-hostd running, with this admin_socket?)";
    }
    return reason;
}

// Waits against an absolute deadline, so a signal or a reply arriving in pieces doesn't extend the
// total time. True also covers a hangup or socket error, which the recv that follows then reports.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait before the
        // deadline has passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd waiting{fd, events, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// Reads exactly `size` bytes; false when the daemon closed first.
bool ReadExactly(int fd, char *data, std::size_t size, Clock::time_point deadline)
{
    std::size_t got = 0;
    // A stream socket may hand over fewer bytes than asked for, so this loops until all are in. A
    // size of 0 returns true without waiting.
    while (got < size) {
        if (!WaitFor(fd, POLLIN, deadline)) {
            throw StatusError("no reply within " + std::to_string(kReplyTimeout.count() / 1000) + " s");
        }
        const ssize_t now = ::recv(fd, data + got, size - got, 0);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0) {
            throw StatusError(std::string("cannot read the reply: ") + std::strerror(errno));
        }
        // Zero means the peer closed its end. Bytes read until then stay in the buffer, but the
        // callers treat the reply as failed.
        if (now == 0) {
            return false;
        }
        got += static_cast<std::size_t>(now);
    }
    return true;
}

// Follows symbolic links; a path that can't be examined counts as no socket.
bool IsSocketFile(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Why the admin socket is not there, when the daemon is socket activated
// and nothing has started it yet (or since it stopped).
std::string ConnectProblem(int error, const StatusRequest &request)
{
    // The guest socket's file still being there while the admin socket is absent or refuses is
    // what tells socket activation from a daemon that simply isn't running.
    if ((error == ENOENT || error == ECONNREFUSED) && IsSocketFile(request.guest_socket)) {
        return "pexa-hostd is not running: the service manager holds its socket " +
               EscapeText(request.guest_socket) + " and starts it with the first guest query";
    }
    return "cannot connect: " + Reason(error);
}

// Returns the payload without its header, unparsed, or throws StatusError. The descriptor is owned
// by a UniqueFd, so each throw after its creation closes it.
std::string AskStatus(const StatusRequest &request)
{
    const std::string &path = request.admin_socket;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL, which the zeroed address supplies: with
    // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused. An empty path would not name a
    // file at all.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw StatusError("not a usable socket path");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw StatusError(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    // A Unix socket's connect waits for room in a full backlog as long as
    // the send timeout allows: bounded, or a listener that never accepts
    // holds us for ever.
    timeval bound{};
    bound.tv_sec = static_cast<time_t>(kReplyTimeout.count() / 1000);
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
        throw StatusError(std::string("cannot set a timeout: ") + std::strerror(errno));
    }
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // EAGAIN is how a Unix socket's connect reports that the send timeout ran out, here after
        // 10 s.
        throw StatusError(errno == EAGAIN
                              ? "cannot connect: no room within " + std::to_string(bound.tv_sec) + " s"
                              : ConnectProblem(errno, request));
    }
    // The frame is the header, the request text and a NUL. The length in the header counts the
    // NUL, hence the + 1, but not the header itself.
    std::string frame(wire::kHeaderSize, '\0');
    wire::EncodeHeader(static_cast<std::uint32_t>(kStatusRequest.size() + 1), frame.data());
    frame += kStatusRequest;
    frame += '\0';
    // A refused client may find the connection closed before it sent: the
    // refusal is waiting to be read all the same.
    if (::send(fd.Get(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) &&
        errno != EPIPE && errno != ECONNRESET) {
        throw StatusError(std::string("cannot send the request: ") + std::strerror(errno));
    }
    // One deadline covers header and payload together; it starts only now, so time spent
    // connecting doesn't count against the reply.
    const auto deadline = Clock::now() + kReplyTimeout;
    char header[wire::kHeaderSize];
    if (!ReadExactly(fd.Get(), header, sizeof header, deadline)) {
        throw StatusError("the daemon closed the connection without a reply");
    }
    const std::uint32_t length = wire::DecodeHeader(header);
    // Checked before the buffer is allocated: a 32-bit length from something that isn't the daemon
    // could ask for almost 4 GiB.
    if (length > kMaxAdminReply) {
        throw StatusError("the reply announces " + std::to_string(length) + " bytes, more than " +
                          std::to_string(kMaxAdminReply));
    }
    std::string payload(length, '\0');
    if (!ReadExactly(fd.Get(), payload.data(), payload.size(), deadline)) {
        throw StatusError("the reply ended early");
    }
    return payload;
}

// The returned document owns the whole tree. Pointers that Member hands out are borrowed from it
// and must not outlive it.
JsonDocument Parse(const std::string &text)
{
    const JsonTokener tokener(json_tokener_new());
    if (!tokener) {
        throw std::bad_alloc();
    }
    JsonDocument root(json_tokener_parse_ex(tokener.get(), text.data(), static_cast<int>(text.size())));
    // Text that stops in the middle of a value leaves the tokener waiting for more, which is not
    // success and so is rejected. A bare null yields no root and is rejected too.
    if (!root || json_tokener_get_error(tokener.get()) != json_tokener_success) {
        throw StatusError("the reply is not valid JSON");
    }
    return root;
}

// Accepts a null object, so lookups can be nested without checking each step. An absent member, a
// JSON null and a parent that is no object all give nullptr.
json_object *Member(json_object *object, const char *name)
{
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, name, &value)) {
        return nullptr;
    }
    return value;
}

// Only a JSON integer counts: a missing member, a string or 5.0 gives 0, and so does a negative
// integer.
std::uint64_t Count(json_object *object, const char *name)
{
    json_object *value = Member(object, name);
    return value != nullptr && json_object_is_type(value, json_type_int) ? json_object_get_uint64(value) : 0;
}

// Gives the raw text, or an empty string for a missing member or another type. Callers pass it
// through EscapeText before printing, since it comes from the other end of the socket.
std::string Text(json_object *object, const char *name)
{
    json_object *value = Member(object, name);
    return value != nullptr && json_object_is_type(value, json_type_string) ? json_object_get_string(value)
                                                                            : "";
}

std::string Milliseconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
    return text;
}

// Drops the fraction of a second: 93784.9 becomes 93784, shown as "1d 02:03:04".
std::string Duration(double seconds)
{
    auto total = static_cast<long long>(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", total / 86400, total / 3600 % 24,
                  total / 60 % 60, total % 60);
    return text;
}

// Columns padded to their widest cell; the last one is not padded.
std::string Table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<std::size_t> widths;
    for (const auto &row : rows) {
        // Rows may differ in length; the widths grow to fit the longest one.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // Two spaces separate the columns: in a column 5 wide, a 1-character cell is
                // followed by 4 + 2 spaces.
                line.append(widths[i] - row[i].size() + 2, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

// "pexa-hostd VERSION, up DURATION, configuration generation N".
std::string HeaderLine(json_object *data)
{
    json_object *uptime = Member(data, "uptime_seconds");
    return "pexa-hostd " + EscapeText(Text(data, "version")) + ", up " +
           Duration(uptime != nullptr ? json_object_get_double(uptime) : 0) + ", configuration generation " +
           std::to_string(Count(data, "generation")) + "\n";
}

// The guest's requests summed over the methods, code by code in the order
// of kErrors ("ok 5, 404 1"), or "-" for none.
std::string CodesSummary(json_object *guest)
{
    std::vector<std::uint64_t> by_code(kCodeCount, 0);
    json_object *methods = Member(guest, "by_method");
    if (methods != nullptr && json_object_is_type(methods, json_type_object)) {
        json_object_object_foreach(methods, method, codes)
        {
            (void)method;
            for (std::size_t c = 0; c < kCodeCount; ++c) {
                // A method that lacks a code adds 0, so replies may leave out codes that never
                // occurred.
                by_code[c] += Count(codes, CodeLabel(c).c_str());
            }
        }
    }
    std::string codes;
    for (std::size_t c = 0; c < kCodeCount; ++c) {
        if (by_code[c] != 0) {
            codes += (codes.empty() ? "" : ", ") + CodeLabel(c) + " " + std::to_string(by_code[c]);
        }
    }
    return codes.empty() ? "-" : codes;
}

// Keeps the array's order, because Quantile gets the counts by position alone. A missing or
// mistyped list gives an empty vector.
std::vector<std::uint64_t> DurationBuckets(json_object *guest)
{
    std::vector<std::uint64_t> buckets;
    json_object *list = Member(Member(guest, "duration_seconds"), "buckets");
    for (std::size_t b = 0;
         list != nullptr && json_object_is_type(list, json_type_array) && b < json_object_array_length(list);
         ++b) {
        buckets.push_back(json_object_get_uint64(json_object_array_get_idx(list, b)));
    }
    return buckets;
}

// The cells must stay in step with the headings in GuestTable. A guest without requests shows "-"
// for both quantiles, as there is no duration to summarise.
std::vector<std::string> GuestRow(json_object *guest)
{
    const std::vector<std::uint64_t> buckets = DurationBuckets(guest);
    const std::uint64_t requests = Count(guest, "requests");
    json_object *removed = Member(guest, "removed");
    const bool gone = removed != nullptr && json_object_get_boolean(removed);
    return {EscapeText(Text(guest, "name")) + (gone ? " (removed)" : ""), std::to_string(requests),
            requests ? Milliseconds(Quantile(buckets, 0.5)) : "-",
            requests ? Milliseconds(Quantile(buckets, 0.99)) : "-", CodesSummary(guest)};
}

std::string GuestTable(json_object *data)
{
    std::vector<std::vector<std::string>> rows{{"GUEST", "REQUESTS", "P50", "P99", "BY CODE"}};
    json_object *guests = Member(data, "guests");
    const std::size_t guest_count = guests != nullptr && json_object_is_type(guests, json_type_array)
                                        ? json_object_array_length(guests)
                                        : 0;
    for (std::size_t i = 0; i < guest_count; ++i) {
        rows.push_back(GuestRow(json_object_array_get_idx(guests, i)));
    }
    return Table(rows);
}

// "connections: ..." and "reloads: ...", the last reload's result when any.
std::string ConnectionAndReloadLines(json_object *data)
{
    json_object *connections = Member(data, "connections");
    std::string text = "connections: " + std::to_string(Count(connections, "open")) + " open, " +
                       std::to_string(Count(connections, "parked")) + " parked\n";
    json_object *reloads = Member(data, "reloads");
    text += "reloads: " + std::to_string(Count(reloads, "ok")) + " ok, " +
            std::to_string(Count(reloads, "failed")) + " failed";
    json_object *last = Member(reloads, "last");
    if (last != nullptr && json_object_is_type(last, json_type_object)) {
        text += "; last " + EscapeText(Text(last, "result")) + " at " + EscapeText(Text(last, "at"));
    }
    text += "\n";
    return text;
}

}  // namespace

// Expects the text of the reply's "data" member, not the whole reply. StatusError is local to this
// namespace block, so outside callers can catch it only through its standard base classes.
std::string RenderStatusTables(const std::string &data_json)
{
    const JsonDocument root = Parse(data_json);
    json_object *data = root.get();
    if (!json_object_is_type(data, json_type_object)) {
        throw StatusError("the reply holds no status");
    }
    return HeaderLine(data) + "\n" + GuestTable(data) + "\n" + ConnectionAndReloadLines(data);
}

int RunStatus(const StatusRequest &request, std::ostream &out, std::ostream &err)
{
    const std::string where = "admin socket " + EscapeText(request.admin_socket);
    try {
        const std::string reply = AskStatus(request);
        const JsonDocument root = Parse(reply);
        json_object *success = Member(root.get(), "success");
        // Anything but a boolean true is a refusal, including a missing member. If "error" is
        // missing as well, the message is empty and the code 0.
        if (success == nullptr || !json_object_is_type(success, json_type_boolean) ||
            !json_object_get_boolean(success)) {
            json_object *error = Member(root.get(), "error");
            const std::uint64_t code = Count(error, "code");
            err << "pexa-hostd status: " << where
                << " refused the request: " << EscapeText(Text(error, "message")) << " (code " << code << ")"
                << (code == static_cast<std::uint64_t>(ErrorCode::kForbidden)
                        ? "; root, the daemon's user or the admin group may use it"
                        : "")
                << "\n";
            return 1;
        }
        if (request.json) {
            out << json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY |
                                                                  JSON_C_TO_STRING_SPACED |
                                                                  JSON_C_TO_STRING_NOSLASHESCAPE)
                << "\n";
        } else {
            // A missing "data" member serialises as null, which Parse rejects, so nothing is
            // written to out and the catch below reports it.
            out << RenderStatusTables(
                json_object_to_json_string_ext(Member(root.get(), "data"), JSON_C_TO_STRING_PLAIN));
        }
        out.flush();
        return 0;
    } catch (const std::exception &error) {
        err << "pexa-hostd status: " << where << ": " << error.what() << "\n";
        return 1;
    }
}

}  // namespace vexo::hostd
