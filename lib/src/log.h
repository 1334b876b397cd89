#pragma once

#include <syslog.h>

#include "vexocore/vexocore.h"

// Every message goes to the process's own system log connection at LOG_ERR and
// starts with "file:line ", the file being the source's base name
// (__FILE_NAME__), not the build machine's directory layout. The library never
// opens or closes the log.
#define VEXO_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Records a failure in the core layer's per-thread error record, naming the
// source file and line as a log line does.
#define VEXO_RECORD_FAILURE(code) KESTLErrSetEx((code), __FILE_NAME__, __LINE__)
