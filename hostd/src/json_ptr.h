#pragma once

#include <json-c/json.h>

#include <memory>

#include "vexo/json_document.h"

namespace pexa::hostd {

// Owns one reference to a json-c value.
using JsonPtr = vexo::JsonDocument;

struct JsonTokenerFree {
    void operator()(json_tokener *tokener) const noexcept { json_tokener_free(tokener); }
};
using JsonTokenerPtr = std::unique_ptr<json_tokener, JsonTokenerFree>;

}  // namespace pexa::hostd
