/*
 * Answers one request with the canned reply filed under its method name. The method is parsed from
 * the JSON text behind the frame's four-byte prefix, and an unlisted method gets no reply.
 */
#include "routing_host.h"

#include <json-c/json.h>

#include <cstdint>
#include <optional>

namespace vexo::tool::test {

std::string RequestMethod(const std::string &frame)
{
    if (frame.size() <= sizeof(std::uint32_t)) {
        return {};
    }
    std::string text = frame.substr(sizeof(std::uint32_t));
    // One trailing NUL is accepted as part of the frame and dropped before parsing.
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    json_object *request = json_tokener_parse(text.c_str());
    std::string method;
    json_object *member = nullptr;
    if (request != nullptr && json_object_object_get_ex(request, "method", &member) &&
        json_object_is_type(member, json_type_string)) {
        // Copied into method before the put below frees the document that owns the text.
        method = json_object_get_string(member);
    }
    (void)json_object_put(request);
    return method;
}

RoutingHost::RoutingHost(const std::map<std::string, std::string> &replies, std::string path)
    : FakeHost(
          {vexo::test::HostStep::ReadRequest(),
           vexo::test::HostStep::Answer([replies](const std::string &frame) -> std::optional<std::string> {
               // The lambda holds its own copy of the map, so the caller's may go away.
               const auto reply = replies.find(RequestMethod(frame));
               if (reply == replies.end()) {
                   return std::nullopt;
               }
               return reply->second;
           })},
          std::move(path))
{
}

}  // namespace vexo::tool::test
