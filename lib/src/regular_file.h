#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "vexo/unique_fd.h"

namespace vexo::lib {

// Whether a directory at the path opens (its read then fails, EISDIR) or is
// refused as the other kinds of file are.
enum class DirectoryOpens { kNo, kYes };

// Opens path for reading when it is a regular file (or, when asked, a
// directory); anything else fails as a failed open does, at once. The open
// never waits (on a FIFO it would wait for a writer) and the type is checked
// on the descriptor that was opened, so a file swapped in after any earlier
// look changes nothing. A terminal there never becomes the caller's
// controlling one. errno tells why: EISDIR for a refused directory, EINVAL
// for any other kind of file.
inline int OpenRegularFile(const char *path, DirectoryOpens directory = DirectoryOpens::kNo)
{
    vexo::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return -1;
    }
    struct stat info {};
    int error = 0;
    if (fstat(fd.Get(), &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode) && directory == DirectoryOpens::kYes) {
        return fd.Release();
    } else if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    } else if (fcntl(fd.Get(), F_SETFL, 0) != 0) {
        // Reads then wait as on any regular file; the flag was for the open.
        error = errno;
    }
    if (error != 0) {
        fd.Reset();
        errno = error;
        return -1;
    }
    return fd.Release();
}

}  // namespace vexo::lib
