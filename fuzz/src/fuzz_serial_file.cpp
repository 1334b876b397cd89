// VEXOPEXAGetSerialNumber over serial files and buffer sizes taken from the
// input, with "/usr/vexo/etc/vexopexa/serial" rewritten per input inside the
// sandbox.
//
// Input: a size byte, a flags byte, then the file's bytes. A size byte below
// 0xC0 gives cbSize = byte % 48 - 4 (-4..43); from 0xC0 on, cbSize is the
// next four bytes as a native int32. Flag 0x01: there is no serial file.
//
// Checks: the result is 0 or -1 with the documented error record; a refused
// argument leaves the buffer untouched; a serial that does not fit clears
// cbSize bytes; a serial that fits is the file's first 35 bytes up to a NUL,
// less one ending newline, stored with its NUL and nothing else written.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fuzz_support.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

namespace {

using vexo::fuzz::InputReader;

constexpr char kSerialPath[] = "/usr/vexo/etc/vexopexa/serial";
constexpr std::size_t kMaxSerialBytes = 35;
// A buffer larger than this is never written past its first 36 bytes; it is
// allocated with this many so the run does not depend on cbSize's size.
constexpr std::size_t kMaxAllocation = 64;
constexpr unsigned char kFill = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vexo::fuzz::EnterSandboxOrExit("fuzz_serial_file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    InputReader in(data, size);
    const std::uint8_t size_byte = in.Byte();
    std::int32_t cb_size;
    if (size_byte < 0xC0) {
        cb_size = static_cast<std::int32_t>(size_byte % 48) - 4;
    } else {
        cb_size = static_cast<std::int32_t>(in.U32());
    }
    const bool missing = (in.Byte() & 0x01) != 0;
    const std::string content = in.Rest();

    if (missing) {
        FUZZ_CHECK(unlink(kSerialPath) == 0 || errno == ENOENT);
    } else {
        vexo::fuzz::RewriteFile(kSerialPath, content.data(), content.size());
    }

    const std::size_t allocated =
        cb_size > 0 ? std::min(static_cast<std::size_t>(cb_size), kMaxAllocation) : kMaxAllocation;
    auto *buffer = static_cast<unsigned char *>(std::malloc(allocated));
    FUZZ_CHECK(buffer != nullptr);
    std::memset(buffer, kFill, allocated);

    const int result = VEXOPEXAGetSerialNumber(reinterpret_cast<char *>(buffer), cb_size);
    FUZZ_CHECK(result == 0 || result == -1);
    const std::int32_t code = KESTLErrGet();

    auto untouched_from = [&](std::size_t from) {
        for (std::size_t i = from; i < allocated; ++i) {
            if (buffer[i] != kFill) {
                return false;
            }
        }
        return true;
    };

    if (cb_size <= 0) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(code == KESTL_ERR_BAD_PARAMETER);
        FUZZ_CHECK(untouched_from(0));
    } else if (missing) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(code == KESTL_ERR_OPEN_FAILED);
        FUZZ_CHECK(untouched_from(0));
    } else {
        std::string serial = content.substr(0, std::min(content.size(), kMaxSerialBytes));
        serial = serial.c_str();
        const bool two_newlines = serial.size() >= 2 && serial.compare(serial.size() - 2, 2, "\n\n") == 0;
        if (!serial.empty() && serial.back() == '\n') {
            serial.pop_back();
        }
        if (serial.size() >= static_cast<std::size_t>(cb_size)) {
            FUZZ_CHECK(result == -1);
            FUZZ_CHECK(code == KESTL_ERR_BAD_PARAMETER);
            for (std::size_t i = 0; i < static_cast<std::size_t>(cb_size); ++i) {
                FUZZ_CHECK(buffer[i] == 0);
            }
            FUZZ_CHECK(untouched_from(static_cast<std::size_t>(cb_size)));
        } else {
            FUZZ_CHECK(result == 0);
            const std::size_t length = std::strlen(reinterpret_cast<const char *>(buffer));
            FUZZ_CHECK(length < static_cast<std::size_t>(cb_size));
            FUZZ_CHECK(length == 0 || buffer[length - 1] != '\n' || two_newlines);
            FUZZ_CHECK(std::memcmp(buffer, serial.c_str(), serial.size() + 1) == 0);
            FUZZ_CHECK(untouched_from(serial.size() + 1));
        }
    }
    std::free(buffer);
    return 0;
}
