/*
 * Sends the hello request to the host service and turns the JSON reply into typed fields, and
 * builds the text of a hibernation wait request. The member helpers check presence and JSON type
 * before reading, so a malformed reply leaves fields empty instead of failing the exchange.
 * AskHello walks the reply with them and fills the list that Supports later searches.
 */
#include "hello.h"

#include "facts.h"

namespace vexo::tool {

// The type check comes first because json-c converts on reading: the string "12" would become 12
// and an unreadable value 0, which for a uid means root. Absent and mistyped members both give
// nullopt.
std::optional<std::int64_t> IntMember(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value) ||
        !json_object_is_type(value, json_type_int)) {
        return std::nullopt;
    }
    return json_object_get_int64(value);
}

std::optional<std::string> TextMember(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value) ||
        !json_object_is_type(value, json_type_string)) {
        return std::nullopt;
    }
    // Built with the explicit length, so a NUL byte inside the JSON string does not cut the text
    // short.
    return std::string(json_object_get_string(value),
                       static_cast<std::size_t>(json_object_get_string_len(value)));
}

std::optional<bool> BoolMember(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value) ||
        !json_object_is_type(value, json_type_boolean)) {
        return std::nullopt;
    }
    return json_object_get_boolean(value) != 0;
}

// The result is borrowed from the parent object: don't release it, and don't use it after the
// parent is gone. Null is a valid input to the other helpers, so lookups can be chained without
// checks between them.
json_object *ObjectMember(json_object *object, const char *key)
{
    json_object *value = nullptr;
    if (object == nullptr || !json_object_object_get_ex(object, key, &value) ||
        !json_object_is_type(value, json_type_object)) {
        return nullptr;
    }
    return value;
}

// Compares api and method exactly and ignores type. Without a reply the list is empty and the
// result is false.
bool HelloInfo::Supports(const std::string &api, const std::string &method) const
{
    for (const Question &question : supported) {
        if (question.api == api && question.method == method) {
            return true;
        }
    }
    return false;
}

HelloOutcome AskHello(int wait_ms)
{
    HelloOutcome outcome;
    outcome.answer = AskHost(kHostSocketPath, kHelloRequest, wait_ms);
    if (!outcome.answer.reply) {
        return outcome;
    }
    // Set for any parsed reply, even one without "data"; the lookups below then run on null and
    // leave the fields empty.
    outcome.offered = true;
    json_object *data = ObjectMember(outcome.answer.reply.get(), "data");
    HelloInfo &info = outcome.info;
    info.version = TextMember(data, "version").value_or("");
    info.protocol = IntMember(data, "protocol");
    info.guest = TextMember(data, "guest").value_or("");
    json_object *caller = ObjectMember(data, "caller");
    info.uid = IntMember(caller, "uid");
    info.gid = IntMember(caller, "gid");
    info.pid = IntMember(caller, "pid");
    info.generation = IntMember(data, "generation");
    json_object *withheld = nullptr;
    if (data != nullptr && json_object_object_get_ex(data, "withheld", &withheld) &&
        json_object_is_type(withheld, json_type_array)) {
        for (std::size_t i = 0; i < json_object_array_length(withheld); ++i) {
            json_object *name = json_object_array_get_idx(withheld, i);
            if (json_object_is_type(name, json_type_string)) {
                info.withheld.emplace_back(json_object_get_string(name));
            }
        }
    }
    json_object *supported = nullptr;
    if (data != nullptr && json_object_object_get_ex(data, "supported", &supported) &&
        json_object_is_type(supported, json_type_array)) {
        for (std::size_t i = 0; i < json_object_array_length(supported); ++i) {
            json_object *entry = json_object_array_get_idx(supported, i);
            // An entry that is not an object still adds an element, with three empty strings.
            info.supported.push_back({TextMember(entry, "api").value_or(""),
                                      TextMember(entry, "method").value_or(""),
                                      TextMember(entry, "type").value_or("")});
        }
    }
    return outcome;
}

// Only booleans and integers are inserted, so no JSON escaping is needed. Without a generation the
// member is left out entirely; true, 7 and 3000 end the text with
// "is_hibernation":true,"generation":7,"timeout_ms":3000}.
std::string WaitRequest(bool hibernating, std::optional<std::int64_t> generation, int timeout_ms)
{
    std::string request =
        R"({"api":"PEXA.CONTAINER.TIRSA","method":"wait","type":"hibernation","is_hibernation":)";
    request += hibernating ? "true" : "false";
    if (generation) {
        request += ",\"generation\":" + std::to_string(*generation);
    }
    request += ",\"timeout_ms\":" + std::to_string(timeout_ms) + "}";
    return request;
}

}  // namespace vexo::tool
