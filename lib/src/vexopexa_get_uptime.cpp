#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "log.h"
#include "regular_file.h"
#include "vexo/unique_fd.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

namespace {

constexpr char kStatPath[] = "/proc/1/stat";
constexpr int kLineBufferSize = 2048;
constexpr int32_t kListSizeHint = 1024;
// Field 22 of the stat line is the start time. Fields are counted from the
// one after the ")" that closes the process name (field 3), since the name
// itself may hold blanks and parentheses.
constexpr int kFirstFieldAfterName = 3;
constexpr int kStartTimeField = 22;
constexpr int32_t kStartTimeItem = kStartTimeField - kFirstFieldAfterName;

struct FileClose {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Frees the list on every path, also when there is none: the free is made
// once whatever the list variable holds at the end.
struct ListOwner {
    KESTLSzList *list = nullptr;
    ListOwner() = default;
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
    ~ListOwner() { KESTLSzListFree(list); }
};

// The kernel separates the fields after the name by single blanks, while the
// tokenizer takes a run of blanks as one separator. An empty field up to the
// start time would shift the count, so each of those fields must be one blank
// away from the one before and hold something.
bool FieldsUpToStartTimeAreWhole(const char *after_name)
{
    const char *p = after_name;
    for (int field = kFirstFieldAfterName; field <= kStartTimeField; ++field) {
        if (p[0] != ' ' || p[1] == ' ' || p[1] == '\0' || p[1] == '\n') {
            return false;
        }
        p += 1 + std::strcspn(p + 1, " ");
    }
    return true;
}

// A plain decimal number that fits in 64 bits; the newline that ends the
// line may follow it.
bool ParseTicks(const char *text, uint64_t *ticks)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno == ERANGE || !(end[0] == '\0' || (end[0] == '\n' && end[1] == '\0'))) {
        return false;
    }
    *ticks = value;
    return true;
}

// The stat file for buffered reading. Anything but a regular file there (a
// FIFO bound over it, say) fails as a failed open does, without waiting.
FILE *OpenStatFile()
{
    vexo::UniqueFd fd(vexo::lib::OpenRegularFile(kStatPath));
    if (!fd) {
        return nullptr;
    }
    FILE *file = fdopen(fd.Get(), "r");
    if (file == nullptr) {
        const int error = errno;
        fd.Reset();
        errno = error;
        return nullptr;
    }
    fd.Release();
    return file;
}

}  // namespace

extern "C" int VEXOPEXAGetUptime(int32_t *p_uptime)
{
    // The file is declared before the list so that the list is freed first.
    std::unique_ptr<FILE, FileClose> file;
    ListOwner owner;
    char sz_stat[kLineBufferSize] = {};
    const long ticks_per_second = sysconf(_SC_CLK_TCK);

    if (p_uptime == nullptr) {
        VEXO_RECORD_FAILURE(KESTL_ERR_BAD_PARAMETER);
        return -1;
    }
    if (ticks_per_second <= 0) {
        VEXO_LOG("Invalid clock tick rate [%ld]", ticks_per_second);
        return -1;
    }

    owner.list = KESTLSzListAlloc(kListSizeHint);
    if (owner.list == nullptr) {
        VEXO_RECORD_FAILURE(KESTL_ERR_NO_MEMORY);
        return -1;
    }

    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        VEXO_LOG("Fail get system uptime, errno=[%d/%m]", errno);
        return -1;
    }

    file.reset(OpenStatFile());
    if (!file) {
        VEXO_LOG("Fail to open file [%s], errno=[%d/%m]", kStatPath, errno);
        return -1;
    }
    if (std::fgets(sz_stat, kLineBufferSize - 1, file.get()) == nullptr) {
        VEXO_LOG("Fail to read [%s], errno=[%d/%m]", kStatPath, errno);
        return -1;
    }

    const char *name_end = std::strrchr(sz_stat, ')');
    if (name_end == nullptr) {
        VEXO_LOG("Unrecognized [%s]", kStatPath);
        return -1;
    }
    if (KESTLStrTok(name_end + 1, " ", &owner.list) < 0) {
        // Read in this order: code, file, line.
        const int32_t code = KESTLErrGet();
        const char *where = KESTLErrorGetFile();
        const int32_t line = KESTLErrorGetLine();
        VEXO_LOG("KESTLStrTok szStat Failed[0x%04X %s:%d]", static_cast<unsigned>(code), where, line);
        return -1;
    }
    if (owner.list == nullptr || owner.list->nCount <= kStartTimeItem) {
        VEXO_LOG("Unrecognized [%s]", kStatPath);
        return -1;
    }
    const char *start_item = KESTLSzListGet(owner.list, kStartTimeItem);
    if (start_item == nullptr) {
        VEXO_LOG("Unrecognized [%s]", kStatPath);
        return -1;
    }

    uint64_t start_ticks = 0;
    if (!FieldsUpToStartTimeAreWhole(name_end + 1) || !ParseTicks(start_item, &start_ticks)) {
        VEXO_LOG("Unrecognized [%s]", kStatPath);
        return -1;
    }
    const uint64_t start_seconds = start_ticks / static_cast<uint64_t>(ticks_per_second);
    // A start after the system's own uptime cannot be true; never store a
    // wrapped difference.
    if (info.uptime < 0 || start_seconds > static_cast<uint64_t>(info.uptime)) {
        VEXO_LOG("Unrecognized [%s]", kStatPath);
        return -1;
    }
    const uint64_t uptime = static_cast<uint64_t>(info.uptime) - start_seconds;
    *p_uptime = static_cast<int32_t>(static_cast<uint32_t>(uptime));
    return 0;
}
