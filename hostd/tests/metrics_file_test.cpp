// Writing the metrics file into a directory that somebody else may write
// to, or where they planted a FIFO or a file of their own.
#include "metrics_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "test_util.h"
#include "vexo/unique_fd.h"

namespace vexo::hostd {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The refusal text "belongs to uid 65533" in the last test's table spells this number out, so the
// two must change together.
constexpr uid_t kOtherUid = 65533;

// lstat does not follow links, so a symbolic link at the path is reported as itself. A failed call
// is recorded without ending the test, and the caller then gets the zeroed struct.
struct stat StatOf(const std::string &path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(MetricsFileTest, WritesAPlainFileOfOursReadableByAll)
{
    TempDir dir;
    const std::string file = dir.File("pexa-hostd.prom");
    // Under this umask a mode passed only to open() would lose its group and other bits, 0644
    // becoming 0600. The 0644 checked below thus holds only if the writer sets the mode regardless
    // of the umask.
    const mode_t old_umask = ::umask(077);
    EXPECT_EQ(WriteFileAtomically(file, "a 1\n"), std::nullopt);
    EXPECT_EQ(WriteFileAtomically(file, "a 2\n"), std::nullopt);
    ::umask(old_umask);
    EXPECT_EQ(ReadFile(file), "a 2\n");
    const struct stat info = StatOf(file);
    // The mask strips the file type but keeps setuid, setgid and sticky, so those must be clear
    // too.
    EXPECT_EQ(info.st_mode & 07777, 0644U);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // No temporary left beside it.
    std::size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.Path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1U);
}

// What the writer used to open, a fixed name beside the file, planted ahead:
// a FIFO stalled it in open(), a file of somebody else's became the metrics
// file. Each is left alone and the file written.
TEST(MetricsFileTest, AFifoOrFilePlantedBesideItNeitherStallsNorTakesTheWrite)
{
    TempDir dir;
    const std::string file = dir.File("pexa-hostd.prom");
    const std::string fixed = dir.File(".pexa-hostd.prom." + std::to_string(::getpid()) + ".tmp");
    struct Case {
        const char *what;
        bool fifo;
    };
    for (const Case c : {Case{"a file", false}, Case{"a FIFO", true}}) {
        SCOPED_TRACE(c.what);
        (void)::unlink(fixed.c_str());
        if (c.fifo) {
            // mkfifo fails with EEXIST on a taken name, hence the unlink that begins each round.
            ASSERT_EQ(::mkfifo(fixed.c_str(), 0666), 0);
        } else {
            WriteFile(fixed, "planted\n");
            ASSERT_EQ(::chmod(fixed.c_str(), 0666), 0);
            // Giving a file away takes root. Without it the planted file stays ours, and the inode
            // comparison alone tells the two files apart.
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(fixed.c_str(), kOtherUid, kOtherUid), 0);
            }
        }
        const struct stat planted = StatOf(fixed);
        // The write gets its own thread so that a writer blocked in open() shows up as a timeout
        // instead of hanging the test.
        auto written = std::async(std::launch::async, [&] { return WriteFileAtomically(file, "a 1\n"); });
        if (written.wait_for(60s) != std::future_status::ready) {
            // Let the stalled writer go, so that the test ends.
            const UniqueFd reader(::open(fixed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            // A future from std::async waits for its task when destroyed, so leaving this round
            // with the writer still blocked would hang.
            written.wait();
            ADD_FAILURE() << "the write waited on the FIFO";
            continue;
        }
        EXPECT_EQ(written.get(), std::nullopt);
        const struct stat now = StatOf(file);
        // A rename keeps the inode, so equal numbers would mean that the planted file itself was
        // moved into place.
        EXPECT_NE(now.st_ino, planted.st_ino) << "the planted file became the metrics file";
        EXPECT_EQ(now.st_uid, ::geteuid());
        EXPECT_EQ(ReadFile(file), "a 1\n");
        const struct stat still = StatOf(fixed);
        EXPECT_EQ(still.st_ino, planted.st_ino);
    }
}

TEST(MetricsFileTest, ADirectoryOthersCanSwapEntriesInIsRefused)
{
    struct Case {
        const char *what;
        mode_t mode;
        bool other_owner;
        bool through_link;    // the file is named through a link to the directory
        const char *refusal;  // null: written
    };
    const Case cases[] = {
        {"writable by all", 0777, false, false, "is writable by other users and not sticky"},
        {"writable by all and sticky", 01777, false, false, nullptr},
        {"another user's", 0755, true, false, "belongs to uid 65533"},
        {"a link to a directory of ours", 0755, false, true, "is a symbolic link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_owner && ::geteuid() != 0) {
            std::cout << "[   SKIP   ] " << c.what << ": needs root to give the directory away\n";
            continue;
        }
        TempDir dir;
        const std::string sub = dir.File("metrics");
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        // mkdir cuts its mode by the umask, 0777 becoming 0755 under 022, so the exact bits are
        // set afterwards.
        ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(sub.c_str(), kOtherUid, kOtherUid), 0);
        }
        std::string named = sub;
        if (c.through_link) {
            named = dir.File("link");
            ASSERT_EQ(::symlink(sub.c_str(), named.c_str()), 0);
        }
        const std::string file = named + "/pexa-hostd.prom";
        const std::optional<std::string> problem = WriteFileAtomically(file, "a 1\n");
        if (c.refusal == nullptr) {
            EXPECT_EQ(problem, std::nullopt);
            EXPECT_EQ(ReadFile(file), "a 1\n");
        } else {
            ASSERT_TRUE(problem);
            // The message has to name the directory as the caller wrote it, which for the link
            // case is the link and not its target.
            EXPECT_NE(problem->find("the directory " + named + " "), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.refusal), std::string::npos) << *problem;
            EXPECT_NE(problem->find("could replace the metrics file"), std::string::npos) << *problem;
            // Looked up through the real directory, so a file written through the link would be
            // found as well.
            EXPECT_FALSE(Exists(sub + "/pexa-hostd.prom"));
        }
    }
}

}  // namespace
}  // namespace vexo::hostd
