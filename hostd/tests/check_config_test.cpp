// `pexa-hostd --check-config`: what a unit runs before it starts or reloads
// the daemon. It must pass a usable file silently and refuse a broken one with
// the loader's reason and a status of its own, without serving.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_harness.h"
#include "test_util.h"

namespace vexo::hostd {
namespace {

using namespace test;

constexpr int kConfigStatus = 78;

struct Checked {
    int status = -1;
    std::string out;
    std::string err;
};

Checked RunCheck(const TempDir &dir, const std::string &config)
{
    const std::string out = dir.File("out"), err = dir.File("err");
    const std::string command = std::string("'") + DaemonBinary() + "' --check-config --config '" + config +
                                "' --socket '" + dir.File("never.sock") + "' >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    Checked checked;
    checked.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    checked.out = ReadFile(out);
    checked.err = ReadFile(err);
    return checked;
}

struct Case {
    const char *what;
    const char *content;  // nullptr: no file at all
    int status;
    std::vector<std::string> in_message;
};

TEST(CheckConfigTest, ExitsWithTheLoadersVerdict)
{
    const std::vector<Case> cases = {
        {"usable file", R"({"serial": "SN-1", "guests": [{"name": "beta"}]})", 0, {}},
        {"cut off", R"({"serial": "SN-1", "guests": [{"name": )", kConfigStatus, {"not valid JSON"}},
        {"wrong type", R"({"threads": "many"})", kConfigStatus, {"\"threads\""}},
        {"bad guest", R"({"guests": [{"name": "../up"}]})", kConfigStatus, {"\"guests[0].name\""}},
        {"missing file", nullptr, kConfigStatus, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string config = dir.File("config.json");
        if (c.content != nullptr) {
            WriteFile(config, c.content);
        }
        const Checked checked = RunCheck(dir, config);
        EXPECT_EQ(checked.status, c.status);
        EXPECT_EQ(checked.out, "");
        if (c.status == 0) {
            EXPECT_EQ(checked.err, "");
        } else {
            // One line that names the file, then what is wrong.
            EXPECT_EQ(checked.err.rfind(config, 0), 0u) << checked.err;
            EXPECT_EQ(Lines(checked.err).size(), 1u) << checked.err;
        }
        for (const std::string &part : c.in_message) {
            EXPECT_NE(checked.err.find(part), std::string::npos) << checked.err;
        }
        // A check never serves: no socket was made.
        EXPECT_FALSE(Exists(dir.File("never.sock")));
    }
}

}  // namespace
}  // namespace vexo::hostd
