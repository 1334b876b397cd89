#include "interpose.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "vexocore/vexocore.h"

namespace vexo::test::guest::fault {
namespace {

constexpr char kStatPath[] = "/proc/1/stat";

std::atomic<bool> g_tickFixed{false};
std::atomic<long> g_tickRate{0};
std::atomic<int> g_sysinfoError{0};
std::atomic<int> g_openError{0};
std::atomic<bool> g_allocFails{false};
std::atomic<Tokenizer> g_tokenizer{Tokenizer::Real};
std::atomic<int32_t> g_tokenizerCode{KESTL_ERR_NO_MEMORY};

std::atomic<bool> g_recording{false};
std::mutex g_mutex;
std::vector<std::string> g_events;
std::set<FILE *> g_statFiles;
std::atomic<int> g_statFd{-1};  // the descriptor of the last open of the stat file
KESTLSzList *g_allocated = nullptr;
KESTLSzList *g_replaced = nullptr;

void Note(const char *event)
{
    if (g_recording.load()) {
        std::lock_guard lock(g_mutex);
        g_events.emplace_back(event);
    }
}

template <typename Fn>
Fn Next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using SysconfFn = long (*)(int);
using SysinfoFn = int (*)(struct sysinfo *);
using OpenFn = int (*)(const char *, int, ...);
using FdopenFn = FILE *(*)(int, const char *);
using FcloseFn = int (*)(FILE *);
using AllocFn = KESTLSzList *(*)(int32_t);
using FreeFn = int (*)(KESTLSzList *);
using TokFn = int32_t (*)(const char *, const char *, KESTLSzList **);

// Looked up once, at first use; a race only repeats the same lookup.
template <typename Fn>
Fn Real(std::atomic<Fn> &slot, const char *name)
{
    Fn fn = slot.load();
    if (fn == nullptr) {
        fn = Next<Fn>(name);
        slot.store(fn);
    }
    return fn;
}

std::atomic<SysconfFn> g_sysconf{nullptr};
std::atomic<SysinfoFn> g_sysinfo{nullptr};
std::atomic<OpenFn> g_open{nullptr};
std::atomic<OpenFn> g_open64{nullptr};
std::atomic<FdopenFn> g_fdopen{nullptr};
std::atomic<FcloseFn> g_fclose{nullptr};
std::atomic<AllocFn> g_alloc{nullptr};
std::atomic<FreeFn> g_free{nullptr};
std::atomic<TokFn> g_tok{nullptr};

}  // namespace

void Reset()
{
    g_tickFixed = false;
    g_sysinfoError = 0;
    g_openError = 0;
    g_allocFails = false;
    g_tokenizer = Tokenizer::Real;
    g_tokenizerCode = KESTL_ERR_NO_MEMORY;
    g_recording = false;
    std::lock_guard lock(g_mutex);
    g_events.clear();
    g_allocated = nullptr;
    g_replaced = nullptr;
}

void FixTickRate(long ticksPerSecond)
{
    g_tickRate = ticksPerSecond;
    g_tickFixed = true;
}

void FailSysinfo(int error) { g_sysinfoError = error; }
void FailStatOpen(int error) { g_openError = error; }
void FailListAllocation() { g_allocFails = true; }
void SetTokenizer(Tokenizer mode, int32_t failureCode)
{
    g_tokenizerCode = failureCode;
    g_tokenizer = mode;
}

void StartRecording()
{
    {
        std::lock_guard lock(g_mutex);
        g_events.clear();
        g_allocated = nullptr;
        g_replaced = nullptr;
    }
    g_recording = true;
}

std::vector<std::string> StopRecording()
{
    g_recording = false;
    std::lock_guard lock(g_mutex);
    std::vector<std::string> events;
    events.swap(g_events);
    return events;
}

}  // namespace vexo::test::guest::fault

using namespace vexo::test::guest::fault;

extern "C" {

long sysconf(int name) noexcept
{
    if (name == _SC_CLK_TCK) {
        Note("ticks");
        if (g_tickFixed.load()) {
            return g_tickRate.load();
        }
    }
    return Real(g_sysconf, "sysconf")(name);
}

int sysinfo(struct sysinfo *info) noexcept
{
    Note("sysinfo");
    if (const int error = g_sysinfoError.load(); error != 0) {
        errno = error;
        return -1;
    }
    return Real(g_sysinfo, "sysinfo")(info);
}

// The library opens "/proc/1/stat" with open(2) and then fdopen(3); "open"
// is noted once the buffered file exists.
int OpenAndNote(OpenFn real, const char *path, int flags, mode_t mode)
{
    const bool stat = path != nullptr && std::strcmp(path, kStatPath) == 0;
    if (stat) {
        if (const int error = g_openError.load(); error != 0) {
            Note("open:failed");
            errno = error;
            return -1;
        }
    }
    const int fd = real(path, flags, mode);
    if (stat) {
        if (fd < 0) {
            Note("open:failed");
        } else {
            g_statFd = fd;
        }
    }
    return fd;
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return OpenAndNote(Real(g_open, "open"), path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return OpenAndNote(Real(g_open64, "open64"), path, flags, mode);
}

FILE *fdopen(int fd, const char *mode) noexcept
{
    FILE *file = Real(g_fdopen, "fdopen")(fd, mode);
    int expected = fd;
    if (fd >= 0 && g_statFd.compare_exchange_strong(expected, -1)) {
        Note(file != nullptr ? "open" : "open:failed");
        if (file != nullptr) {
            std::lock_guard lock(g_mutex);
            g_statFiles.insert(file);
        }
    }
    return file;
}

int fclose(FILE *file)
{
    bool stat = false;
    {
        std::lock_guard lock(g_mutex);
        stat = g_statFiles.erase(file) > 0;
    }
    if (stat) {
        Note("close");
    }
    return Real(g_fclose, "fclose")(file);
}

KESTLSzList *KESTLSzListAlloc(int32_t nCapacityHint)
{
    if (g_allocFails.load()) {
        Note("alloc:none");
        return nullptr;
    }
    KESTLSzList *list = Real(g_alloc, "KESTLSzListAlloc")(nCapacityHint);
    Note(list != nullptr ? "alloc" : "alloc:none");
    if (g_recording.load()) {
        std::lock_guard lock(g_mutex);
        g_allocated = list;
    }
    return list;
}

int KESTLSzListFree(KESTLSzList *pList)
{
    if (g_recording.load()) {
        const char *event = "free:other";
        {
            std::lock_guard lock(g_mutex);
            if (pList == nullptr) {
                event = "free:none";
            } else if (pList == g_allocated) {
                event = "free:allocated";
            } else if (pList == g_replaced) {
                event = "free:replaced";
            }
        }
        Note(event);
    }
    return Real(g_free, "KESTLSzListFree")(pList);
}

int32_t KESTLStrTok(const char *szText, const char *szDelims, KESTLSzList **ppList)
{
    Note("tokenize");
    const Tokenizer mode = g_tokenizer.load();
    if (mode == Tokenizer::Real) {
        return Real(g_tok, "KESTLStrTok")(szText, szDelims, ppList);
    }
    if (mode == Tokenizer::FailReplacing || mode == Tokenizer::SucceedWithNone) {
        // The new list is made before the old one goes, so the two never
        // share an address.
        KESTLSzList *replacement = mode == Tokenizer::FailReplacing ? Real(g_alloc, "KESTLSzListAlloc")(4) : nullptr;
        Real(g_free, "KESTLSzListFree")(*ppList);
        *ppList = replacement;
        std::lock_guard lock(g_mutex);
        g_replaced = replacement;
    }
    if (mode == Tokenizer::SucceedWithNone) {
        return 0;
    }
    KESTLErrSetEx(g_tokenizerCode.load(), "string_list.cpp", 77);
    return -1;
}

}  // extern "C"
