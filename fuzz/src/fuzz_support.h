// Helpers shared by the fuzz targets of the guest bridge library.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// A broken promise of the code under test: says which one, then aborts so
// that libFuzzer reports the input with a stack.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace vexo::fuzz {

// Exit status of a target that cannot run here (no private mount namespace;
// libFuzzer itself exits with 77 after a crash and 70 after a timeout);
// fuzz/run counts it as skipped when replaying and as a failure when fuzzing.
inline constexpr int kSkipExitCode = 86;

// Enters the test harness's private mount namespace, in which "/tmp", "/usr"
// (with "/usr/vexo" empty) and "/dev" belong to this process. Must be called
// from LLVMFuzzerInitialize, before any thread starts and before anything is
// logged. Exits with kSkipExitCode, saying why, when it cannot be made.
void EnterSandboxOrExit(const char *target);

// Creates or removes the library's debug flag file inside the sandbox, so that
// the trace paths of the socket utilities run too.
void SetDebugFlag(bool on);

// Replaces the content of path (created if missing) keeping its inode, so a
// bind mount of it keeps showing the new content.
void RewriteFile(const char *path, const void *data, std::size_t size);

// Keeps SIGALRM from the calling thread while it lives. libFuzzer's timeout
// timer sends it without SA_RESTART, and the library gives up on a socket
// call that a signal interrupts; the fuzz targets are about replies, not
// signals. An alarm taken while held goes to another thread or waits.
class AlarmsHeld {
public:
    AlarmsHeld();
    ~AlarmsHeld();
    AlarmsHeld(const AlarmsHeld &) = delete;
    AlarmsHeld &operator=(const AlarmsHeld &) = delete;

private:
    sigset_t old_;
};

// Takes a fuzz input apart from the front; reads past the end yield zeros.
class InputReader {
public:
    InputReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t U16()
    {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    std::uint32_t U32()
    {
        const std::uint32_t low = U16();
        return low | (static_cast<std::uint32_t>(U16()) << 16);
    }
    // Everything not taken yet.
    std::string Rest()
    {
        std::string rest(reinterpret_cast<const char *>(data_) + pos_, size_ - pos_);
        pos_ = size_;
        return rest;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace vexo::fuzz
