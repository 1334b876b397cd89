#include <unistd.h>

#include <cstring>

#include "argument_check.h"
#include "log.h"
#include "regular_file.h"
#include "vexo/unique_fd.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

namespace {

constexpr char kSerialPath[] = "/usr/vexo/etc/vexopexa/serial";
// The serial is at most this many bytes; bytes after them are never read.
constexpr std::size_t kMaxSerialBytes = 35;

}  // namespace

extern "C" int VEXOPEXAGetSerialNumber(char *sz_serial, int32_t cb_size)
{
    VEXO_REQUIRE_ARGUMENT(sz_serial != nullptr, "((void *)0) != szSerial");
    VEXO_REQUIRE_ARGUMENT(0 < cb_size, "0 < cbSize");

    // Closed once on every path, after the error record is set. A directory
    // opens and fails at the read; anything else but a regular file at the
    // path takes the open-failure path, without waiting.
    vexo::UniqueFd file(vexo::lib::OpenRegularFile(kSerialPath, vexo::lib::DirectoryOpens::kYes));
    if (file.Get() < 0) {
        VEXO_RECORD_FAILURE(KESTL_ERR_OPEN_FAILED);
        return -1;
    }

    char serial[kMaxSerialBytes + 1] = {};
    const ssize_t got = read(file.Get(), serial, kMaxSerialBytes);
    if (got < 0) {
        VEXO_RECORD_FAILURE(KESTL_ERR_READ_FAILED);
        return -1;
    }
    serial[got] = '\0';

    std::size_t length = std::strlen(serial);
    if (length > 0 && serial[length - 1] == '\n') {
        serial[--length] = '\0';
    }
    if (length >= static_cast<std::size_t>(cb_size)) {
        std::memset(sz_serial, 0, static_cast<std::size_t>(cb_size));
        VEXO_RECORD_FAILURE(KESTL_ERR_BAD_PARAMETER);
        return -1;
    }
    std::memcpy(sz_serial, serial, length + 1);
    return 0;
}
