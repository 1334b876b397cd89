#pragma once

#include <json.h>

#include <cstdint>

// The integer member szKey of pObject as a signed 32-bit value, or -1.
int32_t GetIntFromJsonObject(json_object *p_object, const char *sz_key);
