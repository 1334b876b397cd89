// What the tests that run the tool binary share: the fixed paths, a host
// that answers every fact, and a fixture that starts each test clean.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frame.h"
#include "log_sink.h"
#include "routing_host.h"
#include "run_tool.h"
#include "sandbox.h"
#include "tool_test_util.h"

namespace vexo::tool::test {

// Gives the tool tests fixed paths, canned host replies and a fixture that brings those paths back
// to a known state before and after each test. A test typically turns HostFacts into a map of
// replies by method name, hands it to a host, runs the tool and compares the output with the same
// facts. The paths are shared by the whole sandbox, so tests using them must not run at the same
// time in one sandbox.
inline constexpr const char kSocket[] = "/usr/vexo/pexa/pexa_host.sock";
inline constexpr const char kSocketDir[] = "/usr/vexo/pexa";
inline constexpr const char kSerialFile[] = "/usr/vexo/etc/vexopexa/serial";
inline constexpr const char kDebugFlag[] = "/tmp/pexa_debug";

inline const std::string kSerialRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostserial"})";
inline const std::string kVersionRequest = R"({"api":"PEXA.CONTAINER.SYSTEM","method":"hostversion"})";
inline const std::string kHibernationRequest =
    R"({"api":"PEXA.CONTAINER.TIRSA","method":"status","type":"hibernation"})";

// A request frame as the library sends it: native length of text plus NUL.
inline std::string RequestFrame(const std::string &text)
{
    return vexo::test::TextFrame(text);
}

// The version numbers are ordered major, minor, build, small fix. Replies and VersionText both
// rely on that order.
struct HostFacts {
    std::string serial;
    int version[4];
    bool hibernating;
};

// The serial is placed between the quotes as it is, so it must need no JSON escaping. A test with
// control bytes, quotes or backslashes replaces the "hostserial" entry with a quoted one.
inline std::map<std::string, std::string> Replies(const HostFacts &facts)
{
    return {
        {"hostserial", R"({"success":true,"data":{"serialnumber":")" + facts.serial + R"("}})"},
        {"hostversion", "{\"success\":true,\"data\":{\"majorversion\":" + std::to_string(facts.version[0]) +
                            ",\"minorversion\":" + std::to_string(facts.version[1]) +
                            ",\"buildnumber\":" + std::to_string(facts.version[2]) +
                            ",\"smallfixnumber\":" + std::to_string(facts.version[3]) + "}}"},
        {"status", std::string(R"({"success":true,"data":{"is_hibernation":)") +
                       (facts.hibernating ? "true" : "false") + "}}"},
    };
}

inline std::string VersionText(const HostFacts &facts)
{
    return std::to_string(facts.version[0]) + "." + std::to_string(facts.version[1]) + "." +
           std::to_string(facts.version[2]) + "." + std::to_string(facts.version[3]);
}

// The process id makes the serial differ between test processes, so a value left over from another
// run is unlikely to match.
inline const HostFacts kHost{"HS-" + std::to_string(getpid()), {7, 0, 12, 305}, false};
// The long factor keeps the product from overflowing a 32-bit int: process id 4194303 gives about
// 33 billion. Process id 4242 gives "GS33592398", and even the largest ids stay well below the 35
// bytes the library reads.
inline const std::string kGuestSerial = "GS" + std::to_string(getpid() * 7919L);

// Listing compares against this exact order. kKeys names the same facts in the same order for
// JSON, but a key is not always the label with underscores: "host hibernating" goes with
// "host_hibernation".
inline const std::vector<std::string> kLabels = {"host serial",  "host version", "host hibernating",
                                                 "guest serial", "guest uptime", "privileged mode",
                                                 "docker"};
inline const std::vector<std::string> kKeys = {"host_serial",  "host_version", "host_hibernation",
                                               "guest_serial", "guest_uptime", "privileged_mode",
                                               "docker"};

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stands before anything that touches the fixed system paths.
        REQUIRE_SANDBOX();
        ASSERT_NE(vexo::test::SystemLog(), nullptr) << "no log sink at /dev/log";
        RestoreSocketDir();
        (void)unlink(kSocket);
        (void)unlink(kSerialFile);
        (void)unlink(kDebugFlag);
        // The records are dropped so that a test which counts log lines sees only those of its own
        // run.
        vexo::test::SystemLog()->Take();
    }

    void TearDown() override
    {
        // The directory is put right first, so that the socket path below it can be reached for
        // removal.
        RestoreSocketDir();
        (void)unlink(kSerialFile);
        (void)unlink(kSocket);
        (void)unlink(kDebugFlag);
    }

    // The socket's directory as the sandbox made it, after a test changed it.
    static void RestoreSocketDir()
    {
        // lstat looks at the entry itself, so a symbolic link at this path is removed rather than
        // followed. mkdir then fails harmlessly if the directory is already there, and chmod sets
        // the mode in both cases, whatever the umask or an earlier chmod did.
        struct stat entry {};
        if (lstat(kSocketDir, &entry) == 0 && !S_ISDIR(entry.st_mode)) {
            (void)unlink(kSocketDir);
        }
        (void)mkdir(kSocketDir, 0755);
        (void)chmod(kSocketDir, 0755);
    }

    static void WriteGuestSerial(const std::string &serial) { vexo::test::WriteFile(kSerialFile, serial); }

    // The listing as label -> value, after checking it has every label once,
    // in order.
    static std::map<std::string, std::string> Listing(const ToolRun &run)
    {
        std::map<std::string, std::string> values;
        std::vector<std::string> labels;
        // A repeated label would be hidden by the map, which keeps the last value, so the labels
        // are also collected in a list that shows repeats and order.
        for (const auto &[label, value] : ParseListing(run.out)) {
            labels.push_back(label);
            values[label] = value;
        }
        EXPECT_EQ(labels, kLabels) << run.out;
        return values;
    }
};

}  // namespace vexo::tool::test
