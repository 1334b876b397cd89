// VEXOPEXAGetSerialNumber against files, and other kinds of file, at the serial path.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fd_count.h"
#include "guest_support.h"
#include "sandboxed_test.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test::guest {
namespace {

// Larger than the 36 bytes that the longest serial and its NUL need, so a write past cb_size lands
// in the fill and shows up in the comparison.
constexpr std::size_t kBufferBytes = 64;
// Not a NUL and not a character of the serials used here, so an untouched byte can be told from a
// cleared or copied one.
constexpr char kFill = static_cast<char>(0xA5);

// For kMissing the test puts nothing at the path, which is why it first removes whatever is there.
enum class Serial { kFile, kMissing, kDirectory };

// What the caller's buffer must hold afterwards.
enum class Buffer { kUntouched, kCleared, kText };

// One call and all that it must leave behind: result, error record, buffer and log. cb_size must
// not exceed kBufferBytes when the buffer is to be cleared, because ExpectedBuffer fills that many
// bytes.
struct SerialCase {
    const char *name;
    Serial at;
    std::string content;  // the serial file's bytes, when at is File
    int32_t cb_size;
    bool null_buffer;
    int result;
    std::optional<int32_t> code;  // the error record's code; none: left as it was
    Buffer buffer;
    std::string text;           // the serial text, when buffer is Text
    const char *log_condition;  // the failed condition logged, or none
};

void PrintTo(const SerialCase &c, std::ostream *out)
{
    *out << c.name;
}

// The whole buffer as it must be: every byte beyond what the call may write
// still holds the fill.
std::string ExpectedBuffer(const SerialCase &c)
{
    // For size 10 with ten characters in the file, bytes 0 to 9 become NUL and the other 54 keep
    // the fill. For a text of ten characters, bytes 0 to 9 hold it, byte 10 is NUL and 53 keep the
    // fill, even where cb_size is larger.
    std::string bytes(kBufferBytes, kFill);
    if (c.buffer == Buffer::kCleared) {
        std::fill_n(bytes.begin(), c.cb_size, '\0');
    } else if (c.buffer == Buffer::kText) {
        std::copy(c.text.begin(), c.text.end(), bytes.begin());
        bytes[c.text.size()] = '\0';
    }
    return bytes;
}

class SerialNumberTest : public SandboxedTest, public ::testing::WithParamInterface<SerialCase> {
protected:
    void TearDown() override
    {
        (void)unlink(kSerialPath);
        // unlink does not remove a directory and rmdir does not remove a file, so the pair clears
        // the path whichever the case put there.
        rmdir(kSerialPath);
        SandboxedTest::TearDown();
    }
};

TEST_P(SerialNumberTest, ResultRecordBufferAndLog)
{
    const SerialCase &c = GetParam();
    (void)unlink(kSerialPath);
    rmdir(kSerialPath);
    if (c.at == Serial::kFile) {
        WriteFile(kSerialPath, c.content);
    } else if (c.at == Serial::kDirectory) {
        ASSERT_EQ(mkdir(kSerialPath, 0755), 0) << std::strerror(errno);
    }
    const ErrorRecord marked = ErrorRecord::Mark();
    std::string buffer(kBufferBytes, kFill);
    const int descriptors = vexo::test::OpenDescriptorCount();

    EXPECT_EQ(VEXOPEXAGetSerialNumber(c.null_buffer ? nullptr : buffer.data(), c.cb_size), c.result);
    EXPECT_EQ(vexo::test::OpenDescriptorCount(), descriptors) << "the serial file was left open";

    if (c.code) {
        EXPECT_TRUE(RecordIs(*c.code, kSerialUnit));
    } else {
        EXPECT_EQ(ErrorRecord::Current(), marked);
    }
    EXPECT_EQ(buffer, ExpectedBuffer(c));
    if (c.log_condition != nullptr) {
        EXPECT_LOG({kSerialUnit, std::string("Invaild Argument (") + c.log_condition + ")=[0]\n"});
    } else {
        EXPECT_NO_LOG();
    }
}

const std::string kTen = "A1B2C3D4E5";
// Forty characters, five more than the 35 bytes that are read, so the cut shows as a missing
// "yzABCD" tail with its last letters gone.
const std::string kForty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// A serial that fits: result 0, the text with its NUL in the buffer, no log line and the error
// record left alone.
SerialCase Fits(const char *name, std::string content, int32_t cb_size, std::string text)
{
    return {name, Serial::kFile, std::move(content), cb_size,         false,
            0,    std::nullopt,  Buffer::kText,      std::move(text), nullptr};
}

// A size with no room for the text and its NUL. The call clears the cb_size bytes it was given
// instead of leaving a shortened serial in them.
SerialCase TooSmall(const char *name, std::string content, int32_t cb_size)
{
    return {name, Serial::kFile,           std::move(content), cb_size, false,
            -1,   KESTL_ERR_BAD_PARAMETER, Buffer::kCleared,   "",      nullptr};
}

// An argument refused before the buffer is touched. The file holds a good serial, so the failure
// can come only from the size or the null buffer.
SerialCase BadSize(const char *name, int32_t cb_size, bool null_buffer, const char *condition)
{
    return {name, Serial::kFile,           kTen + "\n",        cb_size, null_buffer,
            -1,   KESTL_ERR_BAD_PARAMETER, Buffer::kUntouched, "",      condition};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialNumberTest,
    ::testing::Values(
        Fits("TenCharsAndNewlineSize11", kTen + "\n", 11, kTen),
        TooSmall("TenCharsAndNewlineSize10", kTen + "\n", 10), Fits("TenCharsSize11", kTen, 11, kTen),
        TooSmall("TenCharsSize10", kTen, 10), TooSmall("TenCharsSize1", kTen, 1),
        Fits("TenCharsLargeBuffer", kTen, static_cast<int32_t>(kBufferBytes), kTen),
        Fits("TwoNewlinesKeepTheFirst", kTen + "\n\n", 12, kTen + "\n"),
        TooSmall("TwoNewlinesSize11", kTen + "\n\n", 11),
        Fits("CarriageReturnStays", kTen + "\r\n", 12, kTen + "\r"), Fits("EmptyFile", "", 1, ""),
        Fits("OnlyANewline", "\n", 1, ""), Fits("FortyCharsGiveTheFirst35", kForty, 36, kForty.substr(0, 35)),
        TooSmall("FortyCharsSize35", kForty, 35),
        Fits("ThirtyFiveAndNewlineKeepAll", kForty.substr(0, 35) + "\n", 36, kForty.substr(0, 35)),
        TooSmall("ThirtyFiveAndNewlineSize35", kForty.substr(0, 35) + "\n", 35),
        Fits("ThirtyFourAndNewlineSize35", kForty.substr(0, 34) + "\n", 35, kForty.substr(0, 34)),
        TooSmall("ThirtyFourAndNewlineSize34", kForty.substr(0, 34) + "\n", 34),
        Fits("TwoShortLines", "first\nsecond\n", 13, "first\nsecond"),
        Fits("NulAsSixthByte", std::string("ABCDE\0FGH\n", 10), 6, "ABCDE"),
        Fits("NulAfterANewlineFifthByte", std::string("ABCD\n\0FG\n", 9), 5, "ABCD"),
        TooSmall("NulAsSixthByteSize5", std::string("ABCDE\0FGH\n", 10), 5),
        SerialCase{"MissingFile", Serial::kMissing, "", 36, false, -1, KESTL_ERR_OPEN_FAILED,
                   Buffer::kUntouched, "", nullptr},
        // It opens; the read fails.
        SerialCase{"DirectoryAtThePath", Serial::kDirectory, "", 36, false, -1, KESTL_ERR_READ_FAILED,
                   Buffer::kUntouched, "", nullptr},
        BadSize("SizeMinusOne", -1, false, "0 < cbSize"), BadSize("SizeZero", 0, false, "0 < cbSize"),
        BadSize("SizeMostNegative", INT32_MIN, false, "0 < cbSize"),
        BadSize("NullBuffer", 36, true, "((void *)0) != szSerial"),
        BadSize("NullBufferAndSizeMinusOne", -1, true, "((void *)0) != szSerial"),
        BadSize("NullBufferAndSizeZero", 0, true, "((void *)0) != szSerial")),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// Holds tests that write the file themselves, some more than once, and so cannot run from the
// table above.
class SerialNumberFileTest : public SandboxedTest {
protected:
    void TearDown() override
    {
        (void)unlink(kSerialPath);
        SandboxedTest::TearDown();
    }
};

// Nothing is cached: each call reads what the file holds now.
TEST_F(SerialNumberFileTest, EveryCallReadsTheFileAnew)
{
    // Just enough for 35 characters and the NUL.
    char buffer[36];
    WriteFile(kSerialPath, "FIRST-SERIAL\n");
    ASSERT_EQ(VEXOPEXAGetSerialNumber(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "FIRST-SERIAL");
    // Shorter than the first serial, so a missing NUL would leave the end of the old text visible.
    WriteFile(kSerialPath, "SECOND\n");
    ASSERT_EQ(VEXOPEXAGetSerialNumber(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "SECOND");
    (void)unlink(kSerialPath);
    // With the file gone, a remembered serial would still give 0 here.
    EXPECT_EQ(VEXOPEXAGetSerialNumber(buffer, sizeof buffer), -1);
    EXPECT_TRUE(RecordIs(KESTL_ERR_OPEN_FAILED, kSerialUnit));
    // A failed open leaves the buffer as it was, so the text of the call before is still there.
    // Callers have to go by the result, not by the buffer.
    EXPECT_STREQ(buffer, "SECOND");
    EXPECT_NO_LOG();
}

// Bytes after the 35th are never read, so a file of any length gives the
// same answer.
TEST_F(SerialNumberFileTest, LongFileGivesItsFirst35Bytes)
{
    // Two different letters put the border exactly after byte 35: a single T in the result would
    // mean one byte too many.
    const std::string head(35, 'S');
    WriteFile(kSerialPath, head + std::string(100000, 'T'));
    // Larger than 36 on purpose, so the cut at 35 comes from the call's own limit and not from the
    // size given.
    char buffer[64];
    ASSERT_EQ(VEXOPEXAGetSerialNumber(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), head);
    EXPECT_NO_LOG();
}

// Other kinds of file at the serial path. None is read: each fails at once
// as a failed open does; a FIFO would otherwise wait for a writer for ever.
constexpr char kSerialFifo[] = "/tmp/serial.fifo";

// code is looked at only after a failure and text only after a success, so a case leaves the other
// one at 0 or empty.
struct KindCase {
    const char *name;
    std::function<bool()> make;  // puts the file at the serial path
    int result;
    int32_t code;      // the error record after a failure
    std::string text;  // the serial text after a success
};

void PrintTo(const KindCase &c, std::ostream *out)
{
    *out << c.name;
}

bool MakeUnixSocketAt(const char *path)
{
    // If this fails, fd is -1 and bind fails as well, so the one result covers both steps.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit in sun_path with its NUL, because the copy does not check the length.
    std::strcpy(address.sun_path, path);
    // bind is what creates the socket file at the path.
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    (void)close(fd);  // the socket file stays
    return bound;
}

class SerialFileKindTest : public SandboxedTest, public ::testing::WithParamInterface<KindCase> {
protected:
    // Removing a symlink leaves its target, so the FIFO and the regular file that links point to
    // are removed by their own names.
    void TearDown() override
    {
        (void)unlink(kSerialPath);
        (void)unlink(kSerialFifo);
        (void)unlink("/tmp/serial.regular");
        SandboxedTest::TearDown();
    }
};

TEST_P(SerialFileKindTest, OnlyARegularFileIsRead)
{
    const KindCase &c = GetParam();
    // The makers call mkfifo, symlink and bind, which do not create missing directories.
    MakeParents(kSerialPath);
    (void)unlink(kSerialPath);
    ASSERT_TRUE(c.make()) << std::strerror(errno);
    std::string buffer(kBufferBytes, kFill);
    // Filled in by the callable below and read only after EndsWithin has reported that it ended.
    int result = 0;
    bool recorded = false;
    // A call that wrongly opens a FIFO for reading would block until a writer comes. The time
    // limit turns that into a failed test, and the last callable supplies a writer so that the
    // blocked call can go on.
    const bool ended = EndsWithin(
        std::chrono::seconds(3),
        [&] {
            result = VEXOPEXAGetSerialNumber(buffer.data(), 36);
            // The error record belongs to the calling thread.
            recorded = result == 0 || RecordIs(c.code, kSerialUnit);
        },
        [] { OpenFifoWriterOnce(kSerialPath); });
    ASSERT_TRUE(ended) << "the call waited on the file";
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(recorded);
    if (c.result == 0) {
        // c_str ends the comparison at the NUL; the fill after it is not looked at here.
        EXPECT_EQ(std::string(buffer.c_str()), c.text);
    } else {
        // Size 36 was passed, yet not one byte may change when the file is refused.
        EXPECT_EQ(buffer, std::string(kBufferBytes, kFill));
    }
    EXPECT_NO_LOG();
}

// The two kinds of symlink belong together: a link to a FIFO is refused and a link to a regular
// file is read, so the kind that counts is the target's, not the link's.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SerialFileKindTest,
    ::testing::Values(
        KindCase{"Fifo", [] { return mkfifo(kSerialPath, 0644) == 0; }, -1, KESTL_ERR_OPEN_FAILED, ""},
        KindCase{"FifoReachedThroughASymlink",
                 [] { return mkfifo(kSerialFifo, 0644) == 0 && symlink(kSerialFifo, kSerialPath) == 0; }, -1,
                 KESTL_ERR_OPEN_FAILED, ""},
        KindCase{"UnixSocket", [] { return MakeUnixSocketAt(kSerialPath); }, -1, KESTL_ERR_OPEN_FAILED, ""},
        // Would give 35 NUL bytes, an empty serial, if it were read.
        KindCase{"CharacterDevice", [] { return symlink("/dev/zero", kSerialPath) == 0; }, -1,
                 KESTL_ERR_OPEN_FAILED, ""},
        KindCase{"SymlinkToARegularFile",
                 [] {
                     WriteFile("/tmp/serial.regular", "LINKED-SERIAL\n");
                     return symlink("/tmp/serial.regular", kSerialPath) == 0;
                 },
                 0, 0, "LINKED-SERIAL"}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// A FIFO and a regular file take turns at the path while the calls run: the
// file is judged by what was opened, so no call ever waits, whichever it met.
TEST_F(SerialFileKindTest, FileSwappedForAFifoNeverMakesACallWait)
{
    const std::string kept_file = "/usr/vexo/etc/vexopexa/kept.regular";
    const std::string kept_fifo = "/usr/vexo/etc/vexopexa/kept.fifo";
    const std::string staged = "/usr/vexo/etc/vexopexa/staged";
    MakeParents(kSerialPath);
    WriteFile(kept_file, "SWAPPED-SERIAL\n");
    ASSERT_EQ(mkfifo(kept_fifo.c_str(), 0644), 0) << std::strerror(errno);

    std::atomic<bool> stop{false};
    std::atomic<bool> late{false};  // the calls took too long: stop making them
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        for (bool fifo = true; !stop; fifo = !fifo) {
            (void)unlink(staged.c_str());
            if (link((fifo ? kept_fifo : kept_file).c_str(), staged.c_str()) == 0 &&
                rename(staged.c_str(), kSerialPath) == 0) {
                ++swaps;
            }
        }
    });
    int read = 0;
    int refused = 0;
    int other = 0;
    const bool ended = EndsWithin(
        std::chrono::seconds(10),
        [&] {
            // Calls for a while, however slow the build: only a call that
            // waits runs into the limit.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (int i = 0; i < 20000 && !late && std::chrono::steady_clock::now() < until; ++i) {
                char buffer[36] = {};
                const int result = VEXOPEXAGetSerialNumber(buffer, sizeof buffer);
                if (result == 0 && std::strcmp(buffer, "SWAPPED-SERIAL") == 0) {
                    ++read;
                } else if (result == -1 && RecordIs(KESTL_ERR_OPEN_FAILED, kSerialUnit)) {
                    ++refused;
                } else {
                    ++other;
                }
            }
        },
        [&] {
            late = true;
            OpenFifoWriterOnce(kept_fifo);
        });
    stop = true;
    swapper.join();
    (void)unlink(kept_file.c_str());
    (void)unlink(kept_fifo.c_str());
    (void)unlink(staged.c_str());
    EXPECT_TRUE(ended) << "a call waited on the FIFO";
    EXPECT_EQ(other, 0) << "neither the serial nor a refused open";
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(swaps.load(), 100);
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test::guest
