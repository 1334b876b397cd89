#pragma once

#include <json-c/json.h>

#include <memory>

namespace vexo {

struct JsonPut {
    void operator()(json_object *object) const noexcept { (void)json_object_put(object); }
};
// Owns one reference to a json-c value; members looked up in it are borrowed
// and never put.
using JsonDocument = std::unique_ptr<json_object, JsonPut>;

struct JsonTokenerFree {
    void operator()(json_tokener *tokener) const noexcept { json_tokener_free(tokener); }
};
// Owns a json-c parser.
using JsonTokener = std::unique_ptr<json_tokener, JsonTokenerFree>;

}  // namespace vexo
