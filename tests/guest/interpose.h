#pragma once

// This test program defines sysconf, sysinfo, open, fdopen, fclose and the core
// layer's list calls itself, so the library's calls land here. Each one
// passes the call on to the next definition unless a test switched it.

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::test::guest::fault {

enum class Tokenizer {
    kReal,
    kFail,             // records the failure code at string_list.cpp:77 and gives -1
    kFailReplacing,    // frees the list, leaves a new one in its place, fails
    kSucceedWithNone,  // frees the list, leaves none, reports success
};

// Every switch back to passing calls on; nothing recorded.
void Reset();

void FixTickRate(long ticks_per_second);  // sysconf(_SC_CLK_TCK) gives this
void FailSysinfo(int error);              // sysinfo fails with this errno
void FailStatOpen(int error);             // the open of "/proc/1/stat" fails with this errno
void FailListAllocation();                // KESTLSzListAlloc gives none
void SetTokenizer(Tokenizer mode, int32_t failure_code = 0x0200);

// While recording, calls made are noted in order:
//   "ticks"          sysconf(_SC_CLK_TCK)
//   "alloc", "alloc:none"
//   "sysinfo"
//   "open", "open:failed"  the buffered open of "/proc/1/stat"
//   "tokenize"
//   "free:none", "free:allocated", "free:replaced", "free:other"
//   "close"          fclose of the FILE* that the open of "/proc/1/stat" gave
void StartRecording();
std::vector<std::string> StopRecording();

}  // namespace vexo::test::guest::fault
