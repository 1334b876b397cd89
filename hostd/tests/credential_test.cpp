// The DMI serial handed in by the service manager as the credential
// "dmi-serial" becomes the default serial file when it holds a serial.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "config.h"
#include "options.h"
#include "test_util.h"

namespace vexo::hostd {
namespace {

using test::TempDir;
using test::WriteFile;

// Sets or clears CREDENTIALS_DIRECTORY for one test, then restores it.
class CredentialsDirectory {
public:
    explicit CredentialsDirectory(const std::optional<std::string> &value)
    {
        if (const char *old = ::getenv(kName)) {
            old_ = old;
        }
        if (value) {
            ::setenv(kName, value->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    CredentialsDirectory(const CredentialsDirectory &) = delete;
    CredentialsDirectory &operator=(const CredentialsDirectory &) = delete;
    ~CredentialsDirectory()
    {
        if (old_) {
            ::setenv(kName, old_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }

private:
    static constexpr const char *kName = "CREDENTIALS_DIRECTORY";
    std::optional<std::string> old_;
};

std::string DefaultSerialFile()
{
    const char *argv[] = {"pexa-hostd"};
    std::ostringstream out, err;
    const ParseOutcome outcome = ParseCommandLine(1, argv, out, err);
    EXPECT_TRUE(outcome.command_line.has_value()) << err.str();
    return outcome.command_line ? outcome.command_line->load.default_serial_file : std::string();
}

struct CredentialCase {
    const char *name;
    bool set_directory;
    // No value: no credential file in the directory.
    std::optional<std::string> content;
    bool credential_used;
};

void PrintTo(const CredentialCase &param, std::ostream *out)
{
    *out << param.name;
}

std::string CaseName(const ::testing::TestParamInfo<CredentialCase> &test)
{
    return test.param.name;
}

class HostdCredentialTest : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(HostdCredentialTest, PicksTheDefaultSerialFile)
{
    const CredentialCase &param = GetParam();
    const TempDir dir;
    if (param.content) {
        WriteFile(dir.File("dmi-serial"), *param.content);
    }
    const CredentialsDirectory env(param.set_directory ? std::optional<std::string>(dir.Path())
                                                       : std::nullopt);
    EXPECT_EQ(DefaultSerialFile(),
              param.credential_used ? dir.File("dmi-serial") : std::string(kDefaultSerialFile));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostdCredentialTest,
                         ::testing::Values(CredentialCase{"NoCredentialsDirectory", false, "VX-1\n", false},
                                           CredentialCase{"SerialCredential", true, "VX-1\n", true},
                                           CredentialCase{"OneCharacterSerial", true, "X", true},
                                           // The unit's default on a machine without a DMI serial.
                                           CredentialCase{"BareLineEnd", true, "\n", false},
                                           CredentialCase{"EmptyCredential", true, "", false},
                                           CredentialCase{"NoCredentialFile", true, std::nullopt, false}),
                         CaseName);

// A FIFO as the credential neither holds up the start nor passes unseen:
// it is taken as the serial file, which the load then refuses by name.
TEST(HostdCredentialFifoTest, AFifoIsTakenWithoutWaiting)
{
    const TempDir dir;
    const std::string fifo = dir.File("dmi-serial");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const CredentialsDirectory env(dir.Path());
    auto picked = std::async(std::launch::async, [] { return DefaultSerialFile(); });
    if (picked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the waiting open go, so the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            (void)::close(writer);
        }
        ADD_FAILURE() << "the start waited on a FIFO";
    }
    EXPECT_EQ(picked.get(), fifo);
}

}  // namespace
}  // namespace vexo::hostd
