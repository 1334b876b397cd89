#include "vexocore/vexocore.h"

#include <cstring>

namespace {

// Each thread keeps its own record, so concurrent callers never read one
// another's failure.
struct ErrorRecord {
    int32_t code = 0;
    int32_t line = 0;
    char file[256] = {};
};

thread_local ErrorRecord t_record;

}  // namespace

extern "C" int32_t KESTLErrSetEx(int32_t nCode, const char *szFile, int32_t nLine)
{
    t_record.code = nCode;
    t_record.line = nLine;
    t_record.file[0] = '\0';
    if (szFile != nullptr) {
        std::size_t len = strnlen(szFile, sizeof t_record.file - 1);
        std::memcpy(t_record.file, szFile, len);
        t_record.file[len] = '\0';
    }
    return nCode;
}

extern "C" int32_t KESTLErrGet(void)
{
    return t_record.code;
}

extern "C" const char *KESTLErrorGetFile(void)
{
    return t_record.file;
}

extern "C" int32_t KESTLErrorGetLine(void)
{
    return t_record.line;
}
