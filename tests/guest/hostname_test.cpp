// VEXOPEXASetHostname and the two fixed answers.
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "guest_support.h"
#include "sandboxed_test.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test::guest {
namespace {

// Setting a host name is expected to accept any non-null pointer without touching the system's
// name, the error record or the log, while a null pointer is refused with a record and one log
// line. The host name tests plant a known error record before the call, so that both a kept and a
// replaced record can be told apart afterwards, and some read the name back through gethostname.
// The two fixed answers are called over and over while the process is moved through several
// states.
std::string SystemHostname()
{
    // One byte more than the longest name, so that a name of full length still has its terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0) {
        return "<gethostname failed>";
    }
    return name;
}

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// or underscores; the hostname can hold anything.
struct HostnameCase {
    const char *name;
    std::string hostname;
};

// gtest finds this by argument type and prints the short name, instead of dumping control
// characters or a text of 100000 bytes.
void PrintTo(const HostnameCase &c, std::ostream *out)
{
    *out << c.name;
}

class SetHostnameTest : public SandboxedTest, public ::testing::WithParamInterface<HostnameCase> {
protected:
    // The new namespace starts with a copy of the current name, so the test still reads the usual
    // name before its call.
    void SetUp() override
    {
        SandboxedTest::SetUp();
        // The host name of this thread only: were a name ever set, it could
        // not reach the machine. Without the privilege the test still sees
        // any change.
        (void)unshare(CLONE_NEWUTS);
    }
};

TEST_P(SetHostnameTest, AcceptsAnyTextAndChangesNothing)
{
    const std::string before = SystemHostname();
    const ErrorRecord marked = ErrorRecord::Mark();
    EXPECT_EQ(VEXOPEXASetHostname(GetParam().hostname.c_str()), 0);
    EXPECT_EQ(ErrorRecord::Current(), marked);
    EXPECT_EQ(SystemHostname(), before);
    // If the system already bore the tested name, the check before this one could not tell a set
    // name from an untouched one.
    EXPECT_NE(SystemHostname(), GetParam().hostname);
    EXPECT_NO_LOG();
}

// The lengths lie on both sides of the system limit: with HOST_NAME_MAX at 64, as on Linux, names
// of 64 and 65 characters are tried. The format directives would show up if the name were ever
// used as a format string.
INSTANTIATE_TEST_SUITE_P(Names, SetHostnameTest,
                         ::testing::Values(HostnameCase{"Empty", ""}, HostnameCase{"Plain", "guest-node-7"},
                                           HostnameCase{"LongestValid", std::string(HOST_NAME_MAX, 'h')},
                                           HostnameCase{"OneTooLong", std::string(HOST_NAME_MAX + 1, 'h')},
                                           HostnameCase{"VeryLong", std::string(100000, 'x')},
                                           HostnameCase{"Blanks", "not a host name"},
                                           HostnameCase{"LeadingHyphen", "-guest"},
                                           HostnameCase{"EmptyLabel", "a..b"},
                                           HostnameCase{"Punctuation", "guest!@#$%^&*()"},
                                           HostnameCase{"ControlCharacters", "guest\t\r\n"},
                                           HostnameCase{"NonAscii", "g\xC3\xBC\x65st-\xE2\x98\x83"},
                                           HostnameCase{"FormatDirectives", "%s%n%d%p"}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

class HostnameTest : public SandboxedTest {};

// The name is never read: a pointer into a page that cannot be read is
// accepted like any other.
TEST_F(HostnameTest, NameIsNotEvenLookedAt)
{
    const long page = sysconf(_SC_PAGESIZE);
    void *guard =
        mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    const ErrorRecord marked = ErrorRecord::Mark();
    // A single read through this pointer would raise SIGSEGV and end the process, so getting a
    // result at all shows that the text was not touched.
    EXPECT_EQ(VEXOPEXASetHostname(static_cast<const char *>(guard)), 0);
    EXPECT_EQ(ErrorRecord::Current(), marked);
    munmap(guard, static_cast<std::size_t>(page));
    EXPECT_NO_LOG();
}

TEST_F(HostnameTest, NullNameIsRefusedWithOneLogLine)
{
    const std::string before = SystemHostname();
    // Replaces whatever record was there, so the check after the call can pass only if this
    // refusal wrote its own.
    ErrorRecord::Mark();
    EXPECT_EQ(VEXOPEXASetHostname(nullptr), -1);
    EXPECT_TRUE(RecordIs(KESTL_ERR_BAD_PARAMETER, kHostnameUnit));
    EXPECT_LOG({kHostnameUnit, "Invaild Argument (((void *)0) != szHostname)=[0]\n"});
    EXPECT_EQ(SystemHostname(), before);
}

// Each refusal writes its own line and records again; an accepted name in
// between leaves the last refusal's record.
TEST_F(HostnameTest, RefusalsAndAcceptancesInTurn)
{
    for (int i = 0; i < 3; ++i) {
        // Wipes the refusal of the previous round; without it, the second and third rounds would
        // pass on a record left from the first.
        KESTLErrSetEx(0x1111, "other.cpp", i + 1);
        EXPECT_EQ(VEXOPEXASetHostname(nullptr), -1);
        const ErrorRecord refused = ErrorRecord::Current();
        EXPECT_TRUE(RecordIs(KESTL_ERR_BAD_PARAMETER, kHostnameUnit));
        EXPECT_EQ(VEXOPEXASetHostname("guest"), 0);
        EXPECT_EQ(ErrorRecord::Current(), refused);
    }
    // Three rounds give three lines, so the accepted names in between added none.
    EXPECT_LOG({kHostnameUnit, "Invaild Argument (((void *)0) != szHostname)=[0]\n"},
               {kHostnameUnit, "Invaild Argument (((void *)0) != szHostname)=[0]\n"},
               {kHostnameUnit, "Invaild Argument (((void *)0) != szHostname)=[0]\n"});
}

class FixedAnswersTest : public SandboxedTest {};

// The answers hold on every call and whatever state the process is in: with
// or without an error recorded, with or without the files of the guest.
TEST_F(FixedAnswersTest, AlwaysPrivilegedNeverSuchAContainer)
{
    struct State {
        const char *name;
        void (*apply)();
    };
    // The states build on each other, since nothing is undone between them: the serial file is
    // still there when the debug flag is written, and the last entry removes both. Keep that entry
    // last, or the debug flag outlives the loop.
    const State states[] = {
        {"fresh", [] {}},
        {"after a failure", [] { KESTLErrSetEx(KESTL_ERR_READ_FAILED, "elsewhere.cpp", 9); }},
        {"with a serial file", [] { WriteFile(kSerialPath, "SERIAL\n"); }},
        {"with the debug flag", [] { WriteFile(kDebugFlag, ""); }},
        {"without the guest files",
         [] {
             (void)unlink(kSerialPath);
             (void)unlink(kDebugFlag);
         }},
    };
    for (const State &state : states) {
        state.apply();
        // Taken after the state is applied, because one of the states sets a record itself and
        // that one has to survive the 200 calls.
        const ErrorRecord before = ErrorRecord::Current();
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(VEXOPEXAIsPrivilegedMode(), 1) << state.name << ", call " << i;
            ASSERT_EQ(VEXOIsDockerQOR(), 0) << state.name << ", call " << i;
        }
        EXPECT_EQ(ErrorRecord::Current(), before) << state.name;
    }
    (void)unlink(kSerialPath);
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::guest
