#pragma once

#include <json-c/json.h>

#include <memory>

namespace pexa::hostd {

struct JsonPut {
    void operator()(json_object *object) const noexcept { json_object_put(object); }
};
// Owns one reference to a json-c value.
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct JsonTokenerFree {
    void operator()(json_tokener *tokener) const noexcept { json_tokener_free(tokener); }
};
using JsonTokenerPtr = std::unique_ptr<json_tokener, JsonTokenerFree>;

}  // namespace pexa::hostd
