#pragma once

#include <string>

#include "vexo/unique_fd.h"

namespace vexo::hostd {

// Whether the directory may be named through a symbolic link.
enum class DirectoryLink { kFollow, kRefuse };

// Opens `directory` (O_PATH; a link there is followed, as guests follow it,
// or refused) and checks that nobody but root, the daemon's user and its
// group can swap entries in it: it belongs to root or to us, and nobody else
// may write there unless it is sticky. Whatever is made there is then made
// relative to this descriptor, so what was checked is where the daemon
// works. `what` names the file at stake in a refusal ("the socket file").
// On failure the result is empty and `problem` says why, naming the
// directory.
UniqueFd OpenGuardedDirectory(const std::string &directory, const std::string &what, std::string &problem,
                              DirectoryLink link = DirectoryLink::kFollow);

}  // namespace vexo::hostd
