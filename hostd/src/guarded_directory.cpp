#include "guarded_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace vexo::hostd {

UniqueFd OpenGuardedDirectory(const std::string &directory, const std::string &what, std::string &problem,
                              DirectoryLink link)
{
    const std::string named = EscapeText(directory);
    const int no_link = link == DirectoryLink::kRefuse ? O_NOFOLLOW : 0;
    UniqueFd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | no_link));
    if (!fd) {
        const int error = errno;
        struct stat entry;
        if (no_link != 0 && ::lstat(directory.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            problem = "the directory " + named + " is a symbolic link: whoever made it could replace " +
                      what + " or send it elsewhere; name the directory itself";
        } else {
            problem = "cannot open the directory " + named + ": " + std::strerror(error);
        }
        return UniqueFd();
    }
    struct stat info;
    if (::fstat(fd.Get(), &info) != 0) {
        problem = "cannot examine the directory " + named + ": " + std::strerror(errno);
        return UniqueFd();
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        problem = "the directory " + named + " belongs to uid " + std::to_string(info.st_uid) +
                  ", who could replace " + what + "; it must belong to root or to the daemon's user";
        return UniqueFd();
    }
    const bool others_write =
        (info.st_mode & S_IWOTH) != 0 ||
        ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0 && info.st_gid != ::getegid());
    if (others_write && (info.st_mode & S_ISVTX) == 0) {
        problem = "the directory " + named +
                  " is writable by other users and not sticky, so they could replace " + what +
                  "; remove their write permission or set the sticky bit";
        return UniqueFd();
    }
    return fd;
}

}  // namespace vexo::hostd
