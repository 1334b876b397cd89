// The host queries (serial, version, hibernation) against replies taken from
// the input, served by a host service thread on the library's fixed socket
// inside the sandbox.
//
// Input: a selector byte, a size byte, then the reply. Selector:
//   bits 0-1  0 serial, 1 version, 2 hibernation, 3 all three in turn
//   0x04      the reply bytes are sent as they are (the input makes its own
//             header); otherwise a header announcing their length goes first
//   0x08      the debug flag file exists (trace paths run)
//   0x10      the serial buffer has 256 + 4 * size bytes instead of size
//
// Every query must return 0 or -1 and keep its promises about the caller's
// storage. When the reply is sent with its own header, what the library
// stores is checked against an independent reading of the reply.
#include <json.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "frame.h"
#include "fuzz_support.h"
#include "vexo/json_document.h"
#include "vexo/wire.h"
#include "vexopexa/vexopexa.h"

namespace {

using vexo::fuzz::InputReader;

using vexo::wire::kHostSocketPath;
constexpr unsigned char kFill = 0xA5;
constexpr std::int32_t kUntouched = 0x5A5A5A5A;
using vexo::wire::kMaxReplyLength;

// The library's requests, each sent with its NUL.
constexpr std::string_view kSerialRequest = vexo::wire::Payload(vexo::wire::kSerialRequest);
constexpr std::string_view kVersionRequest = vexo::wire::Payload(vexo::wire::kVersionRequest);
constexpr std::string_view kHibernationRequest = vexo::wire::Payload(vexo::wire::kHibernationRequest);

// ---- the host service -------------------------------------------------

std::mutex g_reply_mutex;
std::string g_reply;  // the bytes sent to the next guest, header included

bool ReadExactly(int fd, char *out, std::size_t size)
{
    std::size_t done = 0;
    // Each read waits at most the socket's receive timeout; a guest sends a
    // request in two writes, so a few reads always suffice.
    for (int attempt = 0; done < size && attempt < 64; ++attempt) {
        const ssize_t got = read(fd, out + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return done == size;
}

void Serve(int fd)
{
    const timeval limit{2, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // The library sends only its three fixed requests, each framed with its
    // NUL.
    char header[vexo::wire::kHeaderSize];
    FUZZ_CHECK(ReadExactly(fd, header, sizeof header));
    const std::uint32_t length = vexo::wire::DecodeHeader(header);
    FUZZ_CHECK(length <= 256);
    std::string request(length, '\0');
    FUZZ_CHECK(ReadExactly(fd, request.data(), length));
    FUZZ_CHECK(request == kSerialRequest || request == kVersionRequest || request == kHibernationRequest);

    std::string reply;
    {
        const std::lock_guard lock(g_reply_mutex);
        reply = g_reply;
    }
    std::size_t done = 0;
    for (int attempt = 0; done < reply.size() && attempt < 64; ++attempt) {
        const ssize_t sent = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            break;  // the guest refused the reply and left
        }
        done += static_cast<std::size_t>(sent);
    }
    (void)close(fd);
}

void StartHostService()
{
    (void)unlink(kHostSocketPath);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listener >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kHostSocketPath, sizeof kHostSocketPath);
    FUZZ_CHECK(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    FUZZ_CHECK(listen(listener, 16) == 0);
    // Serves one guest at a time for the life of the process.
    std::thread([listener] {
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Serve(fd);
            }
        }
    }).detach();
}

// ---- an independent reading of a reply ------------------------------

vexo::JsonDocument Parse(const std::string &text)
{
    return vexo::JsonDocument(json_tokener_parse(text.c_str()));
}

json_object *Present(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value)) {
        return nullptr;
    }
    return value;
}

// The reply's "data" when its envelope says success.
json_object *SuccessData(const vexo::JsonDocument &doc)
{
    json_object *success = Present(doc.get(), "success");
    if (success == nullptr || !json_object_is_type(success, json_type_boolean) ||
        !json_object_get_boolean(success)) {
        return nullptr;
    }
    return Present(doc.get(), "data");
}

// A version field as the library must take it: an integer that fits in 32
// bits, or -1.
std::int32_t VersionField(json_object *data, const char *key)
{
    json_object *value = Present(data, key);
    if (value == nullptr || !json_object_is_type(value, json_type_int)) {
        return -1;
    }
    const std::int64_t number = json_object_get_int64(value);
    if (number < INT32_MIN || number > INT32_MAX) {
        return -1;
    }
    // A uint64 beyond INT64_MAX reads as INT64_MAX above, so it never gets here.
    return static_cast<std::int32_t>(number);
}

// ---- the queries ------------------------------------------------------

void CheckSerial(std::size_t cb, const std::optional<std::string> &text)
{
    auto *buffer = static_cast<unsigned char *>(std::malloc(cb));
    if (buffer == nullptr) {
        return;  // malloc(0) may give nothing; the call would be a refusal
    }
    std::memset(buffer, kFill, cb);
    const int result = VEXOPEXAGetHostSerial(reinterpret_cast<char *>(buffer), cb);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result == 0) {
        FUZZ_CHECK(cb > 0 && std::memchr(buffer, '\0', cb) != nullptr);
    } else if (cb > 0) {
        // "" or untouched; nothing after the first byte is ever written.
        FUZZ_CHECK(buffer[0] == '\0' || buffer[0] == kFill);
        for (std::size_t i = 1; i < cb; ++i) {
            FUZZ_CHECK(buffer[i] == kFill);
        }
    }
    if (text) {
        const vexo::JsonDocument doc = Parse(*text);
        json_object *serial = Present(SuccessData(doc), "serialnumber");
        const char *expected = serial != nullptr ? json_object_get_string(serial) : nullptr;
        // A serial holding a NUL is refused rather than cut at it.
        const bool whole =
            serial != nullptr &&
            (!json_object_is_type(serial, json_type_string) ||
             static_cast<std::size_t>(json_object_get_string_len(serial)) == std::strlen(expected));
        const bool fits = whole && std::strlen(expected) < cb;
        FUZZ_CHECK((result == 0) == fits);
        if (fits) {
            FUZZ_CHECK(std::strcmp(reinterpret_cast<const char *>(buffer), expected) == 0);
            for (std::size_t i = std::strlen(expected) + 1; i < cb; ++i) {
                FUZZ_CHECK(buffer[i] == kFill);
            }
        } else if (cb > 0 && expected != nullptr) {
            FUZZ_CHECK(buffer[0] == '\0');  // a refused serial leaves ""
        }
    }
    std::free(buffer);
}

void CheckVersion(const std::optional<std::string> &text)
{
    HostVersionInfo version{kUntouched, kUntouched, kUntouched, kUntouched};
    const int result = VEXOPEXAGetHostVersion(&version);
    FUZZ_CHECK(result == 0 || result == -1);
    const std::int32_t fields[] = {version.nMajor, version.nMinor, version.nBuildNumber,
                                   version.nSmallfixNumber};
    if (result == 0) {
        for (std::int32_t field : fields) {
            FUZZ_CHECK(field >= 0);
        }
    } else {
        // Fields before the failing one hold values, the failing one a
        // negative value, those after it are untouched; with no negative
        // field the reply was refused as a whole and all are untouched.
        int failing = -1;
        for (int i = 0; i < 4 && failing < 0; ++i) {
            if (fields[i] < 0) {
                failing = i;
            }
        }
        for (int i = failing + 1; i < 4; ++i) {
            FUZZ_CHECK(fields[i] == kUntouched);
        }
    }
    if (text) {
        const vexo::JsonDocument doc = Parse(*text);
        json_object *data = SuccessData(doc);
        std::int32_t expected[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        int expected_result = -1;
        if (data != nullptr) {
            const char *keys[] = {"majorversion", "minorversion", "buildnumber", "smallfixnumber"};
            expected_result = 0;
            for (int i = 0; i < 4; ++i) {
                expected[i] = VersionField(data, keys[i]);
                if (expected[i] < 0) {
                    expected_result = -1;
                    break;
                }
            }
        }
        FUZZ_CHECK(result == expected_result);
        for (int i = 0; i < 4; ++i) {
            FUZZ_CHECK(fields[i] == expected[i]);
        }
    }
}

void CheckHibernation(const std::optional<std::string> &text)
{
    std::int32_t state = kUntouched;
    const int result = VEXOPEXAIsHostHibernation(&state);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result == 0) {
        FUZZ_CHECK(state == 0 || state == 1);
    } else {
        FUZZ_CHECK(state == kUntouched);
    }
    if (text) {
        const vexo::JsonDocument doc = Parse(*text);
        json_object *flag = Present(SuccessData(doc), "is_hibernation");
        const bool valid = flag != nullptr && json_object_is_type(flag, json_type_boolean);
        FUZZ_CHECK((result == 0) == valid);
        if (valid) {
            FUZZ_CHECK(state == (json_object_get_boolean(flag) ? 1 : 0));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vexo::fuzz::EnterSandboxOrExit("fuzz_host_query");
    StartHostService();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    InputReader in(data, size);
    const std::uint8_t selector = in.Byte();
    const std::uint8_t size_byte = in.Byte();
    const std::string payload = in.Rest();
    const bool raw = (selector & 0x04) != 0;
    vexo::fuzz::SetDebugFlag((selector & 0x08) != 0);
    const std::size_t cb_serial = (selector & 0x10) != 0 ? 256 + 4 * std::size_t{size_byte} : size_byte;

    // The text the library reads: the payload up to its first NUL, when the
    // payload goes out whole under a header of its own length.
    // A longer payload must be refused, as an empty text would be.
    std::optional<std::string> text;
    if (!raw) {
        text = payload.size() <= kMaxReplyLength ? std::string(payload.c_str()) : std::string();
    }
    {
        const std::lock_guard lock(g_reply_mutex);
        g_reply = raw ? payload : vexo::test::Frame(payload);
    }
    const vexo::fuzz::AlarmsHeld held;
    switch (selector & 0x03) {
        case 0:
            CheckSerial(cb_serial, text);
            break;
        case 1:
            CheckVersion(text);
            break;
        case 2:
            CheckHibernation(text);
            break;
        default:
            CheckSerial(cb_serial, text);
            CheckVersion(text);
            CheckHibernation(text);
            break;
    }
    return 0;
}
