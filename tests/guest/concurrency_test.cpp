// Many threads calling the guest functions at once: each gets its own right
// answer and its own error record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_support.h"
#include "sandboxed_test.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test::guest {
namespace {

// Sixteen threads are released together by a latch, and each runs one role from a table against
// the guest functions for a fixed number of rounds. Ten roles make calls that should succeed and
// check that a marker planted in the thread's error record survives. The other six make a refused
// call and then a successful one, and check the refusal's record after both. Each thread notes
// problems only in its own outcome slot, which the main thread reads after the joins. Last, the
// log lines are matched and counted against the refusals that should write one.
constexpr int kThreads = 16;
constexpr int kIterations = 300;
// Seventeen characters: with the terminator it fits the 36-byte buffer of the serial reader, but
// not the 5-byte one of a refusing role.
constexpr char kSerialText[] = "GUEST-SERIAL-0042";

class GuestConcurrencyTest : public SandboxedTest {
protected:
    void TearDown() override
    {
        (void)unlink(kSerialPath);
        SandboxedTest::TearDown();
    }
};

// What one thread saw go wrong, first problem only.
struct Outcome {
    std::string problem;
    // Later problems are dropped, so a fault that repeats over the rounds is reported where it
    // began. No lock is needed, because one thread writes each Outcome and the main thread reads
    // it only after joining.
    void Note(const std::string &what)
    {
        if (problem.empty()) {
            problem = what;
        }
    }
};

std::string Describe(const ErrorRecord &record)
{
    std::ostringstream out;
    PrintTo(record, &out);
    return out.str();
}

TEST_F(GuestConcurrencyTest, SixteenThreadsEachGetTheirOwnAnswersAndRecords)
{
    // The newline is in the file but not in the text the serial reader compares with, so the call
    // has to drop it.
    WriteFile(kSerialPath, std::string(kSerialText) + "\n");
    // The guest uptime runs with the system uptime at a fixed offset (the
    // start of process 1); learn it once from a call on the real file.
    int32_t reference = 0;
    // Both clocks count whole seconds: a system uptime of 5000 and a guest uptime of 4990 give an
    // offset of -10, or -9 if a second ticks over between the two reads.
    const long reference_system = SystemUptimeSeconds();
    ASSERT_EQ(VEXOPEXAGetUptime(&reference), 0) << "the real /proc/1/stat is not usable";
    const long offset = static_cast<long>(reference) - reference_system;
    ASSERT_GE(reference, 0);

    std::vector<Outcome> outcomes(kThreads);
    // The count must equal the number of roles that arrive, or the threads already waiting would
    // never be released.
    std::latch start(kThreads);

    // A failure's record: the code and the refusing unit.
    auto expect_refusal = [](Outcome &outcome, const char *unit, int i) {
        const ErrorRecord record = ErrorRecord::Current();
        // Only a positive line number is required, so edits to the refusing source do not break
        // the test.
        if (record.code != KESTL_ERR_BAD_PARAMETER || record.file != unit || record.line <= 0) {
            outcome.Note("call " + std::to_string(i) + " left " + Describe(record) +
                         ", expected 0xd00 from " + unit);
        }
    };

    auto uptime_reader = [&](Outcome &outcome, int i) {
        // A value no right answer can have: the reference is at least 0, so the window below never
        // reaches under -1, and a call that returns 0 without storing anything is noticed.
        int32_t uptime = -77;
        const long before = SystemUptimeSeconds();
        const int result = VEXOPEXAGetUptime(&uptime);
        const long after = SystemUptimeSeconds();
        // Bracketing the call allows for a thread held up in the middle of it, and the extra
        // second on each side absorbs rounding. With offset -10, before 5000 and after 5001, 4989
        // to 4992 pass.
        if (result != 0 || uptime < before + offset - 1 || uptime > after + offset + 1) {
            outcome.Note("uptime call " + std::to_string(i) + " gave " + std::to_string(result) + " with " +
                         std::to_string(uptime) + ", expected about " + std::to_string(before + offset));
        }
    };
    auto serial_reader = [&](Outcome &outcome, int i) {
        char buffer[36];
        // With this filling a missing terminator makes the comparison fail, where a zeroed buffer
        // would have hidden it.
        std::memset(buffer, 'x', sizeof buffer);
        if (VEXOPEXAGetSerialNumber(buffer, sizeof buffer) != 0 || std::strcmp(buffer, kSerialText) != 0) {
            outcome.Note("serial call " + std::to_string(i) + " failed or gave the wrong text");
        }
    };
    auto name_setter = [&](Outcome &outcome, int i) {
        if (VEXOPEXASetHostname("guest-name") != 0) {
            outcome.Note("hostname call " + std::to_string(i) + " refused a name");
        }
    };
    auto fixed_answers = [&](Outcome &outcome, int i) {
        if (VEXOPEXAIsPrivilegedMode() != 1 || VEXOIsDockerQOR() != 0) {
            outcome.Note("fixed answers changed at call " + std::to_string(i));
        }
    };
    // Only successes: the thread's own marker must survive every call.
    auto succeeding = [&](std::function<void(Outcome &, int)> work) {
        // The work is captured by value because the parameter is gone once this returns; the latch
        // is captured by reference and outlives the threads, which are joined in this test.
        return [&, work](int thread, Outcome &outcome) {
            const ErrorRecord marker = ErrorRecord::Mark(
                0x7000 + thread, ("thread-" + std::to_string(thread) + ".cpp").c_str(), thread + 1);
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                work(outcome, i);
                if (ErrorRecord::Current() != marker) {
                    outcome.Note("call " + std::to_string(i) + " changed the record to " +
                                 Describe(ErrorRecord::Current()));
                }
            }
        };
    };
    // A refusal, then a success that must keep the refusal's record.
    auto refusing = [&](const char *unit, std::function<int()> refuse,
                        std::function<void(Outcome &, int)> then) {
        return [&, unit, refuse, then](int, Outcome &outcome) {
            start.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                if (refuse() != -1) {
                    outcome.Note("call " + std::to_string(i) + " was not refused");
                }
                // Checked on both sides of the successful call: first that the refusal was
                // recorded on this thread, then that the success left that record alone.
                expect_refusal(outcome, unit, i);
                then(outcome, i);
                expect_refusal(outcome, unit, i);
            }
        };
    };

    const std::vector<std::function<void(int, Outcome &)>> roles = {
        succeeding(uptime_reader),
        succeeding(uptime_reader),
        succeeding(uptime_reader),
        succeeding(serial_reader),
        succeeding(serial_reader),
        succeeding(serial_reader),
        succeeding(name_setter),
        succeeding(name_setter),
        succeeding(fixed_answers),
        succeeding(fixed_answers),
        refusing(
            kUptimeUnit, [] { return VEXOPEXAGetUptime(nullptr); }, uptime_reader),
        refusing(
            kSerialUnit, [] { return VEXOPEXAGetSerialNumber(nullptr, 36); }, serial_reader),
        refusing(
            kSerialUnit,
            [] {
                char small[5];
                std::memset(small, 'x', sizeof small);
                const int result = VEXOPEXAGetSerialNumber(small, sizeof small);
                // A refusal counts only if all five bytes were zeroed; otherwise 0 is returned,
                // which the caller reports as not refused.
                return std::string(small, sizeof small) == std::string(sizeof small, '\0') ? result : 0;
            },
            uptime_reader),
        refusing(
            kHostnameUnit, [] { return VEXOPEXASetHostname(nullptr); }, name_setter),
        refusing(
            kSerialUnit, [] { return VEXOPEXAGetSerialNumber(nullptr, -1); }, fixed_answers),
        refusing(
            kUptimeUnit, [] { return VEXOPEXAGetUptime(nullptr); }, serial_reader),
    };
    // This has to come before any thread exists: a short table would be indexed past its end, and
    // leaving the test with unjoined threads would terminate the process.
    ASSERT_EQ(roles.size(), static_cast<std::size_t>(kThreads));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(
            [&, t] { roles[static_cast<std::size_t>(t)](t, outcomes[static_cast<std::size_t>(t)]); });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(outcomes[static_cast<std::size_t>(t)].problem, "") << "thread " << t;
    }

    // Logged: one line per refused null serial buffer (two threads) and per
    // refused null host name (one thread); nothing else.
    const auto records = SystemLog()->Take();
    int serial_lines = 0;
    int hostname_lines = 0;
    for (const auto &record : records) {
        if (record.message.rfind(kSerialUnit, 0) == 0) {
            ++serial_lines;
            EXPECT_TRUE(
                LogLinesAre({record}, {{kSerialUnit, "Invaild Argument (((void *)0) != szSerial)=[0]\n"}}));
        } else {
            // Whatever does not start with the serial unit's name must be the host name line, so a
            // stray message from elsewhere fails here.
            ++hostname_lines;
            EXPECT_TRUE(LogLinesAre({record},
                                    {{kHostnameUnit, "Invaild Argument (((void *)0) != szHostname)=[0]\n"}}));
        }
    }
    // That is 600 and 300 lines. The null uptime and the small buffer are refused too but should
    // log nothing.
    EXPECT_EQ(serial_lines, 2 * kIterations);
    EXPECT_EQ(hostname_lines, kIterations);
}

}  // namespace
}  // namespace vexo::test::guest
