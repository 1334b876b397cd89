#include <json.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "host_query_internal.h"
#include "vexo/json_document.h"
#include "vexo/wire.h"
#include "vexopexa/vexopexa.h"

namespace {

using vexo::JsonDocument;
using vexo::wire::kHibernationRequest;
using vexo::wire::kSerialRequest;
using vexo::wire::kVersionRequest;
constexpr std::size_t kBufferSize = vexo::wire::kMessageBufferSize;

// A present member: it exists and is not JSON null.
json_object *Member(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, key, &value)) {
        return nullptr;
    }
    return value;
}

bool IsTrue(json_object *value)
{
    return value != nullptr && json_object_get_type(value) == json_type_boolean &&
           json_object_get_boolean(value) == 1;
}

// Puts one fixed request to the host and checks the reply's envelope. On
// success *data is the reply's "data" member, borrowed from *document.
template <std::size_t N>
bool AskHost(const char (&request)[N], JsonDocument &document, json_object **data)
{
    static_assert(N <= kBufferSize);
    char request_buffer[kBufferSize] = {};
    char reply_buffer[kBufferSize] = {};
    std::memcpy(request_buffer, request, N);
    if (SendDataToHost(request_buffer, reply_buffer, sizeof reply_buffer) < 0) {
        return false;
    }
    document.reset(json_tokener_parse(reply_buffer));
    if (!IsTrue(Member(document.get(), "success"))) {
        return false;
    }
    *data = Member(document.get(), "data");
    return *data != nullptr;
}

}  // namespace

// The integer member sz_key of p_object, or -1 when it is missing, null, not an
// integer or does not fit in 32 bits (a saturated value would pass for a real
// one).
int32_t GetIntFromJsonObject(json_object *p_object, const char *sz_key)
{
    if (p_object == nullptr || sz_key == nullptr) {
        return -1;
    }
    json_object *member = Member(p_object, sz_key);
    if (member == nullptr || !json_object_is_type(member, json_type_int)) {
        return -1;
    }
    const int64_t value = json_object_get_int64(member);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return -1;
    }
    return static_cast<int32_t>(json_object_get_int(member));
}

extern "C" int VEXOPEXAGetHostSerial(char *sz_host_serial, size_t cb_host_serial)
{
    if (sz_host_serial == nullptr) {
        return -1;
    }
    JsonDocument document;
    json_object *data = nullptr;
    if (!AskHost(kSerialRequest, document, &data)) {
        return -1;
    }
    json_object *serial = Member(data, "serialnumber");
    if (serial == nullptr) {
        return -1;
    }
    const char *text = json_object_get_string(serial);
    const std::size_t length = std::strlen(text);
    // A serial cut to fit, or cut at a NUL it holds, would be another host's
    // serial.
    const bool holds_nul = json_object_is_type(serial, json_type_string) &&
                           static_cast<std::size_t>(json_object_get_string_len(serial)) != length;
    if (length >= cb_host_serial || holds_nul) {
        if (cb_host_serial > 0) {
            sz_host_serial[0] = '\0';
        }
        return -1;
    }
    std::memcpy(sz_host_serial, text, length + 1);
    return 0;
}

extern "C" int VEXOPEXAGetHostVersion(HostVersionInfo *p_version)
{
    JsonDocument document;
    json_object *data = nullptr;
    if (!AskHost(kVersionRequest, document, &data) || p_version == nullptr) {
        return -1;
    }
    // Each field is stored as soon as it is read; the first bad one ends the
    // call and leaves the fields after it as the caller had them.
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
        p_version->*member.field = GetIntFromJsonObject(data, member.key);
        if (p_version->*member.field < 0) {
            return -1;
        }
    }
    return 0;
}

extern "C" int VEXOPEXAIsHostHibernation(int32_t *p_is_hibernation)
{
    if (p_is_hibernation == nullptr) {
        return -1;
    }
    JsonDocument document;
    json_object *data = nullptr;
    if (!AskHost(kHibernationRequest, document, &data)) {
        return -1;
    }
    json_object *state = Member(data, "is_hibernation");
    if (state == nullptr || json_object_get_type(state) != json_type_boolean) {
        return -1;
    }
    *p_is_hibernation = json_object_get_boolean(state) == 1 ? 1 : 0;
    return 0;
}
