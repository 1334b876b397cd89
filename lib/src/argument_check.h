#pragma once

#include "log.h"
#include "vexocore/vexocore.h"

// Refuses a call whose argument fails `condition`: logs the condition's text
// with its value (always 0 here), records a bad parameter and returns -1.
#define VEXO_REQUIRE_ARGUMENT(condition, conditionText)                                              \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            VEXO_LOG("Invaild Argument (%s)=[%d]\n", conditionText, 0);                              \
            KESTLErrSetEx(KESTL_ERR_BAD_PARAMETER, ::vexo::lib::SourceBaseName(__FILE__), __LINE__); \
            return -1;                                                                               \
        }                                                                                            \
    } while (0)
