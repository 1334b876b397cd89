/*
 * Keeps the last failure of each thread in thread-local storage; the setter overwrites the whole
 * record and the getters read it back, so no lock is needed.
 */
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

extern "C" int32_t KESTLErrSetEx(int32_t n_code, const char *sz_file, int32_t n_line)
{
    t_record.code = n_code;
    t_record.line = n_line;
    t_record.file[0] = '\0';
    if (sz_file != nullptr) {
        // At most 255 bytes are taken, leaving room for the NUL: a 1000-character name keeps its
        // first 255.
        std::size_t len = strnlen(sz_file, sizeof t_record.file - 1);
        std::memcpy(t_record.file, sz_file, len);
        t_record.file[len] = '\0';
    }
    return n_code;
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
