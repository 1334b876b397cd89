// The clients the benchmarks time. Each runs its calls in a loop of its own,
// so no indirect call sits between two of them.
#include <curl/curl.h>
#include <json.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "bench.h"
#include "floor.h"
#include "servers.h"
#include "vexo/json_document.h"
#include "vexocore/vexocore.h"

namespace vexo::bench {

// All zero until set. LibraryVersionCalls and ContractVersionCalls compare against it, so it has
// to hold the servers' answer before either runs.
HostVersionInfo g_expected_version{};

namespace {

constexpr const char kSerialPath[] = "/usr/vexo/etc/vexopexa/serial";
constexpr const char kDebugFlagPath[] = "/tmp/pexa_debug";

// Keeps the compiler from dropping a result nobody reads.
template <class T>
void Keep(const T &value)
{
    // The empty asm emits no instruction, but being volatile it cannot be removed. Its operand
    // forces the value to be computed, and the memory clobber makes the compiler finish pending
    // stores, such as those into a reply buffer.
    asm volatile("" : : "r,m"(value) : "memory");
}

struct Body {
    char text[1024];
    std::size_t length;
};

std::size_t OnBody(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *body = static_cast<Body *>(user);
    const std::size_t bytes = size * count;
    // One byte stays free for Fetch's NUL, so 1023 bytes are the most that fit. Returning 0 for a
    // non-empty chunk makes libcurl abort the transfer, and Fetch then returns false.
    if (body->length + bytes >= sizeof body->text) {
        return 0;
    }
    std::memcpy(body->text + body->length, data, bytes);
    body->length += bytes;
    return bytes;
}

// The handle holds a pointer to the body beside it, so an object must not be copied or moved once
// MakeHandle has set it up: OnBody would write to the old place, and two destructors would free
// one handle. It lives on the heap for that reason.
struct CurlClient {
    CURL *handle = nullptr;
    Body body{};
    ~CurlClient()
    {
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
    }
};

std::unique_ptr<CurlClient> MakeHandle(const char *socket, bool reuse)
{
    auto client = std::make_unique<CurlClient>();
    client->handle = curl_easy_init();
    curl_easy_setopt(client->handle, CURLOPT_URL, "http://localhost/hostversion");
    curl_easy_setopt(client->handle, CURLOPT_UNIX_SOCKET_PATH, socket);
    curl_easy_setopt(client->handle, CURLOPT_NOSIGNAL, 1L);
    // With 1 the connection is closed after each transfer and the next call pays for a new one;
    // with 0 the handle keeps it.
    curl_easy_setopt(client->handle, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    curl_easy_setopt(client->handle, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(client->handle, CURLOPT_WRITEDATA, &client->body);
    return client;
}

bool Fetch(CurlClient &client)
{
    client.body.length = 0;
    if (curl_easy_perform(client.handle) != CURLE_OK) {
        return false;
    }
    // In range, because OnBody never lets the length pass 1023. The NUL lets ParseVersionReply
    // take the text as a C string.
    client.body.text[client.body.length] = '\0';
    return true;
}

}  // namespace

bool SameVersion(const HostVersionInfo &a, const HostVersionInfo &b)
{
    return a.nMajor == b.nMajor && a.nMinor == b.nMinor && a.nBuildNumber == b.nBuildNumber &&
           a.nSmallfixNumber == b.nSmallfixNumber;
}

// Returns false on broken JSON, a "success" that is not true, or a member that is missing or not
// an integer. Fields before the failing one have been overwritten by then, so *version is
// meaningful just on true.
bool ParseVersionReply(const char *text, HostVersionInfo *version)
{
    const vexo::JsonDocument owner(json_tokener_parse(text));
    json_object *document = owner.get();
    json_object *success = nullptr;
    json_object *data = nullptr;
    bool ok = document != nullptr && json_object_object_get_ex(document, "success", &success) &&
              json_object_get_boolean(success) && json_object_object_get_ex(document, "data", &data);
    const struct {
        const char *key;
        int32_t HostVersionInfo::*field;
    } members[] = {
        {"majorversion", &HostVersionInfo::nMajor},
        {"minorversion", &HostVersionInfo::nMinor},
        {"buildnumber", &HostVersionInfo::nBuildNumber},
        {"smallfixnumber", &HostVersionInfo::nSmallfixNumber},
    };
    for (const auto &member : members) {
        json_object *value = nullptr;
        if (!ok || !json_object_object_get_ex(data, member.key, &value) ||
            !json_object_is_type(value, json_type_int)) {
            ok = false;
            break;
        }
        version->*member.field = json_object_get_int(value);
    }
    return ok;
}

bool CurlFetchOnce(const std::string &socket, std::string *body)
{
    const std::unique_ptr<CurlClient> client = MakeHandle(socket.c_str(), false);
    const bool ok = Fetch(*client);
    long status = 0;
    // The response code lives in the handle, so it is read before the client goes out of scope.
    // Fetch alone would accept an error page, since libcurl reports a completed transfer as
    // success whatever its status.
    curl_easy_getinfo(client->handle, CURLINFO_RESPONSE_CODE, &status);
    body->assign(client->body.text, client->body.length);
    return ok && status == 200;
}

bool LibraryVersionCalls(int calls)
{
    HostVersionInfo version{};
    for (int i = 0; i < calls; ++i) {
        if (VEXOPEXAGetHostVersion(&version) != 0) {
            return false;
        }
    }
    // Checks the last answer alone, outside the loop, so the comparison is not repeated per call.
    return SameVersion(version, g_expected_version);
}

bool FloorVersionCalls(int calls)
{
    char reply[1024];
    for (int i = 0; i < calls; ++i) {
        if (FloorExchange(kHostSocketPath, kVersionRequest, kVersionRequestSize, reply, sizeof reply) <= 0) {
            return false;
        }
        Keep(reply);
    }
    return true;
}

bool ContractVersionCalls(int steps, int calls)
{
    // Starts from the expected answer because FloorContractVersion leaves the version alone
    // without kFloorParse. With steps = kFloorLookups the final comparison therefore passes on the
    // untouched value; with kFloorContract it tests the four fields read from the last reply.
    HostVersionInfo version = g_expected_version;
    for (int i = 0; i < calls; ++i) {
        if (FloorContractVersion(kHostSocketPath, kVersionRequest, kVersionRequestSize, steps, &version) !=
            0) {
            return false;
        }
    }
    return SameVersion(version, g_expected_version);
}

std::function<bool()> MakeCurlClient(const std::string &socket, bool reuse)
{
    // std::function needs a copyable callable, which a captured unique_ptr would not be, hence the
    // shared_ptr. Copies of the function share one handle, so they must not run in two threads at
    // once. The connection is opened by the first call, not here.
    std::shared_ptr<CurlClient> client = MakeHandle(socket.c_str(), reuse);
    return [client] {
        HostVersionInfo version{};
        return Fetch(*client) && ParseVersionReply(client->body.text, &version);
    };
}

bool LibraryUptimeCalls(int calls)
{
    int32_t uptime = 0;
    for (int i = 0; i < calls; ++i) {
        if (VEXOPEXAGetUptime(&uptime) != 0) {
            return false;
        }
        Keep(uptime);
    }
    return true;
}

bool FloorUptimeCalls(int calls)
{
    int32_t uptime = 0;
    for (int i = 0; i < calls; ++i) {
        if (FloorUptime(&uptime) != 0) {
            return false;
        }
        Keep(uptime);
    }
    return true;
}

bool Proc2UptimeCalls(bool keep_context, int calls)
{
    int32_t uptime = 0;
    pids_info *kept = nullptr;
    if (keep_context && Proc2ContextNew(&kept) != 0) {
        return false;
    }
    bool ok = true;
    // A failure ends the loop through ok rather than by returning, so that a kept context is still
    // freed below.
    for (int i = 0; i < calls && ok; ++i) {
        ok = Proc2Uptime(&uptime, keep_context ? &kept : nullptr) == 0;
        Keep(uptime);
    }
    if (kept != nullptr) {
        Proc2ContextFree(&kept);
    }
    return ok;
}

bool LibrarySerialCalls(int calls)
{
    char serial[64];
    for (int i = 0; i < calls; ++i) {
        if (VEXOPEXAGetSerialNumber(serial, sizeof serial) != 0) {
            return false;
        }
        Keep(serial);
    }
    return true;
}

bool FloorSerialCalls(int calls)
{
    char serial[64];
    for (int i = 0; i < calls; ++i) {
        // A return of 0, an empty file, is a failure as well. The bytes are not NUL-terminated.
        if (FloorReadFile(kSerialPath, serial, 35) <= 0) {
            return false;
        }
        Keep(serial);
    }
    return true;
}

bool LibraryPrivilegedCalls(int calls)
{
    for (int i = 0; i < calls; ++i) {
        Keep(VEXOPEXAIsPrivilegedMode());
    }
    return true;
}

bool EmptyCalls(int calls)
{
    for (int i = 0; i < calls; ++i) {
        Keep(FloorEmptyCall());
    }
    return true;
}

bool DebugFlagLookupCalls(int calls)
{
    for (int i = 0; i < calls; ++i) {
        // Written out three times, so 1000 calls make 3000 look-ups. Whether the file exists does
        // not matter to the result.
        Keep(KESTLFileExist(kDebugFlagPath));
        Keep(KESTLFileExist(kDebugFlagPath));
        Keep(KESTLFileExist(kDebugFlagPath));
    }
    return true;
}

bool TimeoutOptionCalls(int calls)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const timeval limit{5, 0};
    bool ok = true;
    for (int i = 0; i < calls && ok; ++i) {
        // A failed option stops the loop through ok, and the socket is still closed before
        // returning.
        ok = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
             setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
    }
    (void)close(fd);
    return ok;
}

bool ParseReplyCalls(const std::string &reply, int calls)
{
    HostVersionInfo version{};
    for (int i = 0; i < calls; ++i) {
        if (!ParseVersionReply(reply.c_str(), &version)) {
            return false;
        }
        Keep(version);
    }
    return true;
}

}  // namespace vexo::bench
