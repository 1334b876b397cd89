/*
 * Stands in front of a few C library and list calls so that a test can make them fail and can see
 * their order. Each call first looks at its switch, an atomic that the functions in the fault
 * namespace set, and then either answers by itself or goes on to the definition that dlsym finds
 * next. While recording is on, calls also leave short event names in one shared list. A test sets
 * its switches, calls StartRecording, makes the library call, takes the list with StopRecording
 * and clears everything with Reset.
 */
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

std::atomic<bool> g_tick_fixed{false};
std::atomic<long> g_tick_rate{0};
std::atomic<int> g_sysinfo_error{0};
std::atomic<int> g_open_error{0};
std::atomic<bool> g_alloc_fails{false};
std::atomic<Tokenizer> g_tokenizer{Tokenizer::kReal};
std::atomic<int32_t> g_tokenizer_code{KESTL_ERR_NO_MEMORY};

std::atomic<bool> g_recording{false};
// Guards g_events, g_stat_files, g_allocated and g_replaced. Note takes it and it is not
// recursive, so a caller must let go of it before calling Note.
std::mutex g_mutex;
std::vector<std::string> g_events;
std::set<FILE *> g_stat_files;
std::atomic<int> g_stat_fd{-1};  // the descriptor of the last open of the stat file
// Kept only to compare addresses when a list is freed; neither pointer is followed or owned here.
KESTLSzList *g_allocated = nullptr;
KESTLSzList *g_replaced = nullptr;

void Note(const char *event)
{
    // Tested before the lock, so calls made outside a recording cost one atomic load and leave
    // nothing behind.
    if (g_recording.load()) {
        std::lock_guard lock(g_mutex);
        g_events.emplace_back(event);
    }
}

template <typename Fn>
Fn Next(const char *name)
{
    // RTLD_NEXT skips the definitions in this program; a plain lookup by name could find the
    // function below again and recurse without end.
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

// Null means not looked up yet. These are constant-initialized, so a call made before other static
// objects are built still finds a usable slot.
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
    // g_tick_rate keeps its old value, which sysconf does not read while this flag is false.
    g_tick_fixed = false;
    g_sysinfo_error = 0;
    g_open_error = 0;
    g_alloc_fails = false;
    g_tokenizer = Tokenizer::kReal;
    g_tokenizer_code = KESTL_ERR_NO_MEMORY;
    g_recording = false;
    std::lock_guard lock(g_mutex);
    g_events.clear();
    g_allocated = nullptr;
    g_replaced = nullptr;
}

void FixTickRate(long ticks_per_second)
{
    // Stored before the flag, so a sysconf call that sees the flag also sees this rate.
    g_tick_rate = ticks_per_second;
    g_tick_fixed = true;
}

void FailSysinfo(int error)
{
    // An error of 0 switches the failure off again.
    g_sysinfo_error = error;
}
void FailStatOpen(int error)
{
    g_open_error = error;
}
void FailListAllocation()
{
    g_alloc_fails = true;
}
void SetTokenizer(Tokenizer mode, int32_t failure_code)
{
    // Stored before the mode, so a tokenizer call that sees the new mode reports the matching
    // code.
    g_tokenizer_code = failure_code;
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
    // Switched on last, after the old events and list addresses are gone.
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
        if (g_tick_fixed.load()) {
            return g_tick_rate.load();
        }
    }
    return Real(g_sysconf, "sysconf")(name);
}

int sysinfo(struct sysinfo *info) noexcept
{
    Note("sysinfo");
    if (const int error = g_sysinfo_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    return Real(g_sysinfo, "sysinfo")(info);
}

// The library opens "/proc/1/stat" with open(2) and then fdopen(3); "open"
// is noted once the buffered file exists.
int OpenAndNote(OpenFn real, const char *path, int flags, mode_t mode)
{
    // Only this exact spelling counts; another path to the same file is passed on unnoted.
    const bool stat = path != nullptr && std::strcmp(path, kStatPath) == 0;
    if (stat) {
        if (const int error = g_open_error.load(); error != 0) {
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
            // Remembered so that fdopen can tell this descriptor from others; nothing is noted
            // until then.
            g_stat_fd = fd;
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
    // The mode stays 0 when the caller gave none, and the real call ignores it then.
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
    // A copy, because a failed exchange overwrites it.
    int expected = fd;
    // Taking the descriptor out makes one open count once. The test for fd >= 0 keeps a failed
    // descriptor of -1 from matching the -1 that means none.
    if (fd >= 0 && g_stat_fd.compare_exchange_strong(expected, -1)) {
        Note(file != nullptr ? "open" : "open:failed");
        if (file != nullptr) {
            std::lock_guard lock(g_mutex);
            g_stat_files.insert(file);
        }
    }
    return file;
}

int fclose(FILE *file)
{
    bool stat = false;
    {
        std::lock_guard lock(g_mutex);
        // Erased before the real fclose, since the freed FILE's address may be given to a later,
        // unrelated file.
        stat = g_stat_files.erase(file) > 0;
    }
    if (stat) {
        Note("close");
    }
    return Real(g_fclose, "fclose")(file);
}

KESTLSzList *KESTLSzListAlloc(int32_t n_capacity_hint)
{
    if (g_alloc_fails.load()) {
        Note("alloc:none");
        return nullptr;
    }
    KESTLSzList *list = Real(g_alloc, "KESTLSzListAlloc")(n_capacity_hint);
    Note(list != nullptr ? "alloc" : "alloc:none");
    if (g_recording.load()) {
        std::lock_guard lock(g_mutex);
        g_allocated = list;
    }
    return list;
}

int KESTLSzListFree(KESTLSzList *p_list)
{
    if (g_recording.load()) {
        // The kind is settled before the real free, while the address still belongs to this list.
        const char *event = "free:other";
        {
            std::lock_guard lock(g_mutex);
            if (p_list == nullptr) {
                event = "free:none";
            } else if (p_list == g_allocated) {
                event = "free:allocated";
            } else if (p_list == g_replaced) {
                event = "free:replaced";
            }
        }
        Note(event);
    }
    return Real(g_free, "KESTLSzListFree")(p_list);
}

int32_t KESTLStrTok(const char *sz_text, const char *sz_delims, KESTLSzList **pp_list)
{
    Note("tokenize");
    const Tokenizer mode = g_tokenizer.load();
    if (mode == Tokenizer::kReal) {
        return Real(g_tok, "KESTLStrTok")(sz_text, sz_delims, pp_list);
    }
    if (mode == Tokenizer::kFailReplacing || mode == Tokenizer::kSucceedWithNone) {
        // The new list is made before the old one goes, so the two never
        // share an address.
        KESTLSzList *replacement =
            mode == Tokenizer::kFailReplacing ? Real(g_alloc, "KESTLSzListAlloc")(4) : nullptr;
        // Goes straight to the real function, so this release is not noted as one of the library's
        // own.
        Real(g_free, "KESTLSzListFree")(*pp_list);
        *pp_list = replacement;
        std::lock_guard lock(g_mutex);
        g_replaced = replacement;
    }
    if (mode == Tokenizer::kSucceedWithNone) {
        return 0;
    }
    // In the kFail mode the caller's list is left as it was, so the library still has the
    // allocated one to free.
    KESTLErrSetEx(g_tokenizer_code.load(), "string_list.cpp", 77);
    return -1;
}

}  // extern "C"
