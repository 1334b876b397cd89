#pragma once

#include <syslog.h>

namespace vexo::lib {

// Base name of a source path, so log lines name "comm_socket_util.cpp" and not
// the build machine's directory layout. Evaluated at compile time.
consteval const char *SourceBaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace vexo::lib

// Every message goes to the process's own system log connection at LOG_ERR and
// starts with "file:line ". The library never opens or closes the log.
#define VEXO_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s:%d " fmt, ::vexo::lib::SourceBaseName(__FILE__), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
