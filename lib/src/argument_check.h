#pragma once

#include "log.h"
#include "vexocore/vexocore.h"

// Refuses a call whose argument fails `condition`: logs the condition's text
// with its value (always 0 here), records a bad parameter and returns -1.
#define VEXO_REQUIRE_ARGUMENT(condition, conditionText)                 \
    do {                                                                \
        if (!(condition)) {                                             \
            VEXO_LOG("Invaild Argument (%s)=[%d]\n", conditionText, 0); \
            VEXO_RECORD_FAILURE(KESTL_ERR_BAD_PARAMETER);               \
            return -1;                                                  \
        }                                                               \
    } while (0)
