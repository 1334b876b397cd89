#pragma once

#include <errno.h>
#include <syslog.h>

#include "vexocore/vexocore.h"

// Every message goes to the process's own system log connection at LOG_ERR and
// starts with "file:line ", the file being the source's base name
// (__FILE_NAME__), not the build machine's directory layout. The library never
// opens or closes the log. errno is kept across the line, so a caller still
// finds the failed call's error number after the library returns.
#define VEXO_LOG(fmt, ...)                                                                 \
    do {                                                                                   \
        const int vexo_log_errno = errno;                                                  \
        syslog(LOG_ERR, "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
        errno = vexo_log_errno;                                                            \
    } while (0)

// Records a failure in the core layer's per-thread error record, naming the
// source file and line as a log line does.
#define VEXO_RECORD_FAILURE(code) KESTLErrSetEx((code), __FILE_NAME__, __LINE__)
