// VEXOPEXAGetUptime over stat files taken from the input. Inside the sandbox
// a file of the fuzzer's is bind-mounted over "/proc/1/stat" once; each input
// rewrites that file in place.
//
// Checks: the result is 0 or -1, *pUptime is untouched on -1, and the outcome
// agrees with an independent reading of the first line: after the last ")"
// come fields each one blank from the one before, and the 20th of them, the
// start time, is a plain decimal number.
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sandbox.h"
#include "vexopexa/vexopexa.h"

namespace {

constexpr char kStatFile[] = "/tmp/fuzz_proc_stat/stat";
constexpr char kProcStat[] = "/proc/1/stat";
// Never a valid answer: uptimes are not negative.
constexpr std::int32_t kUntouched = INT32_MIN + 0x5A5A;
// The library reads the first line into 2048 bytes, asking fgets for at most
// 2046 characters of it.
constexpr std::size_t kLineLimit = 2046;

long SystemUptime()
{
    struct sysinfo info {};
    FUZZ_CHECK(sysinfo(&info) == 0);
    return info.uptime;
}

// The start time in clock ticks, when the line has a usable one.
bool StartTicks(const std::string &content, unsigned long long *ticks)
{
    if (content.empty()) {
        return false;  // nothing to read
    }
    std::string line = content.substr(0, std::min(content.size(), kLineLimit));
    const std::size_t newline = line.find('\n');
    if (newline != std::string::npos) {
        line.resize(newline + 1);
    }
    line = line.c_str();  // the text ends at a NUL
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    // Fields 3 to 22 follow the name, each after exactly one blank and none
    // of them empty; the start time is field 22. What follows it is not
    // looked at.
    constexpr int kFieldsUpToStart = 22 - 3 + 1;
    std::vector<std::string> fields;
    std::size_t at = close + 1;
    for (int i = 0; i < kFieldsUpToStart; ++i) {
        if (at >= line.size() || line[at] != ' ') {
            return false;
        }
        const std::size_t begin = at + 1;
        const std::size_t end = std::min(line.find(' ', begin), line.size());
        if (end == begin || line[begin] == '\n') {
            return false;
        }
        fields.push_back(line.substr(begin, end - begin));
        at = end;
    }
    constexpr std::size_t kStartItem = kFieldsUpToStart - 1;
    std::string item = fields[kStartItem];
    if (!item.empty() && item.back() == '\n') {
        item.pop_back();
    }
    if (item.empty()) {
        return false;
    }
    unsigned long long value = 0;
    for (char c : item) {
        if (c < '0' || c > '9') {
            return false;
        }
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (ULLONG_MAX - digit) / 10) {
            return false;  // does not fit in 64 bits
        }
        value = value * 10 + digit;
    }
    *ticks = value;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vexo::fuzz::EnterSandboxOrExit("fuzz_proc_stat");
    vexo::test::WriteFile(kStatFile, "");
    // Kept for the life of the process; the namespace goes with it.
    static vexo::test::BindMount over(kStatFile, kProcStat);
    if (!over.Ok()) {
        std::fprintf(stderr, "fuzz_proc_stat: skipped: cannot bind a file over %s: %s\n", kProcStat,
                     std::strerror(errno));
        std::_Exit(vexo::fuzz::kSkipExitCode);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    vexo::fuzz::RewriteFile(kStatFile, data, size);
    const std::string content(reinterpret_cast<const char *>(data), size);

    std::int32_t uptime = kUntouched;
    const long before = SystemUptime();
    const int result = VEXOPEXAGetUptime(&uptime);
    const long after = SystemUptime();

    FUZZ_CHECK(result == 0 || result == -1);
    if (result == -1) {
        FUZZ_CHECK(uptime == kUntouched);
    } else {
        FUZZ_CHECK(uptime >= 0);
    }

    unsigned long long ticks = 0;
    if (!StartTicks(content, &ticks)) {
        FUZZ_CHECK(result == -1);
        return 0;
    }
    const unsigned long long start = ticks / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    if (start > static_cast<unsigned long long>(after)) {
        FUZZ_CHECK(result == -1);  // a start after the system's own
    } else if (start <= static_cast<unsigned long long>(before)) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(uptime >= before - static_cast<long>(start) && uptime <= after - static_cast<long>(start));
    }
    return 0;
}
