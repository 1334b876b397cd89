#pragma once

#include <json.h>

#include <cstdint>

// The integer member sz_key of p_object as a signed 32-bit value, or -1.
int32_t GetIntFromJsonObject(json_object *p_object, const char *sz_key);
