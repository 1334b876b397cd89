#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sandboxed_test.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test {
namespace {

using std::chrono::steady_clock;

constexpr const char kUtil[] = "comm_socket_util.cpp";

// Gives the raw memory bytes of the integer, the same byte order that the functions under test use
// on this machine.
std::string NativeHeader(std::uint32_t length)
{
    return std::string(reinterpret_cast<const char *>(&length), sizeof length);
}

// Everything the far end can read right now, without waiting.
std::string ReadAvailable(int fd)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Ends both when nothing is waiting and when the peer has closed; the caller gets what was
        // collected up to then.
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The bytes must fit in the socket buffer, as nobody may be reading yet. A failed ASSERT leaves
// this helper only, so the calling test goes on with a recorded failure.
void SendAll(int fd, const std::string &bytes)
{
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Waits until the peer of fd has read everything fd sent.
void WaitDrained(int fd)
{
    // For a Unix socket SIOCOUTQ tells how many sent bytes the peer has not read yet. The 10 s
    // limit turns a stuck reader into a failed test instead of a hang.
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    int unread = 0;
    while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && steady_clock::now() < deadline) {
        usleep(200);
    }
}

double SecondsSince(steady_clock::time_point start)
{
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// A signal shows up here when it was raised while blocked. This catches a write that blocks
// SIGPIPE for its own duration and leaves the signal waiting for its caller.
bool SigpipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A reader buffer that starts as a known text, so a test sees exactly which
// bytes were written.
struct ReplyBuffer {
    std::vector<char> bytes;
    // The size must be at least 1, because the last byte is set to NUL. That NUL lets Text() stop
    // inside the buffer even when nothing was stored.
    explicit ReplyBuffer(std::size_t size) : bytes(size, '~') { bytes.back() = '\0'; }
    std::string Text() const { return std::string(bytes.data()); }
    // One less than the size, as the last byte is the NUL: a buffer of 8 gives seven tildes, a
    // buffer of 1 an empty text.
    std::string Untouched() const { return std::string(bytes.size() - 1, '~'); }
};

// ---- SocketConnectByPath -------------------------------------------------

class ConnectTest : public SandboxedTest {};

TEST_F(ConnectTest, ConnectsToAListeningService)
{
    FakeHost host(std::vector<HostStep>{HostStep::Hold(1000)}, "/tmp/service.sock");
    ASSERT_TRUE(host.Listening());
    int fd = -1;
    ASSERT_EQ(SocketConnectByPath("/tmp/service.sock", &fd), 0);
    EXPECT_GE(fd, 0);
    // Any time limit on the connect must not leave the socket in non-blocking mode for the caller.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "a blocking socket";
    (void)close(fd);
    host.WaitIdle();
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_NO_LOG();
}

TEST_F(ConnectTest, FailedConnectLeavesTheDescriptorToTheCaller)
{
    const int before = OpenDescriptorCount();
    int fd = -7;
    EXPECT_EQ(SocketConnectByPath("/tmp/nobody-listens.sock", &fd), -1);
    const int error = errno;
    EXPECT_EQ(error, ENOENT) << "errno still tells why, after the log line";
    ASSERT_GE(fd, 0) << "the new descriptor is stored even though connect failed";
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "and it is still open";
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    (void)close(fd);
    EXPECT_LOG({kUtil, "error when connect socket, errno=No such file or directory"});
}

// sun_path holds 108 bytes on Linux, so 107 characters and the NUL are the longest path that fits:
// 5 for "/tmp/" and 102 more.
TEST_F(ConnectTest, PathOf107BytesIsUsedWhole)
{
    const std::string path = "/tmp/" + std::string(102, 'p');
    ASSERT_EQ(path.size(), 107u);
    FakeHost host(std::vector<HostStep>{}, path);
    ASSERT_TRUE(host.Listening());
    int fd = -1;
    ASSERT_EQ(SocketConnectByPath(path.c_str(), &fd), 0);
    (void)close(fd);
    host.WaitIdle();
    EXPECT_EQ(host.Connections(), 1);
    EXPECT_NO_LOG();
}

// At 108 characters there is no room left for the NUL. A path cut to 107 bytes could name another
// service, so one listens exactly there and must see no connection. Unlike after a failed connect,
// the caller gets -1 and has nothing to close.
TEST_F(ConnectTest, LongerPathIsRefusedNotCut)
{
    for (std::size_t length : {108u, 109u, 300u}) {
        const std::string path = "/tmp/" + std::string(length - 5, 'p');
        // A service at the path's first 107 bytes must not be reached.
        FakeHost cut_target(std::vector<HostStep>{}, path.substr(0, 107));
        ASSERT_TRUE(cut_target.Listening());
        const int before = OpenDescriptorCount();
        int fd = 12345;
        EXPECT_EQ(SocketConnectByPath(path.c_str(), &fd), -1) << length;
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(OpenDescriptorCount(), before) << "no socket is made";
        EXPECT_EQ(cut_target.Connections(), 0);
        EXPECT_LOG({kUtil, "socket path too long"});
    }
}

// With a null path the output is still reset, from 99 to -1, so a caller that ignores the result
// does not hold a stale number.
TEST_F(ConnectTest, NullArgumentsAreRefused)
{
    const int before = OpenDescriptorCount();
    int fd = 99;
    EXPECT_EQ(SocketConnectByPath(nullptr, &fd), -1);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(SocketConnectByPath("/tmp/x.sock", nullptr), -1);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_LOG({kUtil, "parameter error"}, {kUtil, "parameter error"});
}

TEST_F(ConnectTest, ConnectToAFullBacklogGivesUpInBoundedTime)
{
    // A listener that never accepts: once its backlog is full, a blocking
    // connect would wait for ever.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/tmp/full-backlog.sock");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A backlog of 0 still lets Linux queue a connection; the loop fills the queue until a
    // non-blocking connect is turned away.
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i) {
        int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            (void)close(filler);
            break;
        }
        fillers.push_back(filler);
    }
    ASSERT_FALSE(fillers.empty());

    int fd = -1;
    auto start = steady_clock::now();
    EXPECT_EQ(SocketConnectByPath("/tmp/full-backlog.sock", &fd), -1);
    const double waited = SecondsSince(start);
    // The lower bound shows that the connect did wait for room, and the upper one that it stopped
    // waiting.
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 30.0);
    // This failure also leaves an open descriptor behind, which the test has to close.
    ASSERT_GE(fd, 0);
    (void)close(fd);
    for (int filler : fillers) {
        (void)close(filler);
    }
    (void)close(listener);
    (void)unlink("/tmp/full-backlog.sock");
    EXPECT_LOG({kUtil, "error when connect socket, errno=Resource temporarily unavailable"});
}

// ---- WriteDataToSocket ---------------------------------------------------

class WriteTest : public SandboxedTest {};

// The length counts the NUL, so the empty text is sent as a header of 1 and a single zero byte.
// The text with percent signs must arrive unchanged, which it would not if it were used as a
// format string.
TEST_F(WriteTest, SendsLengthHeaderThenTextWithItsNul)
{
    const std::string texts[] = {"", "a", "{\"api\":\"x\"}", "%s%n%d", std::string(5000, 'z')};
    for (const std::string &text : texts) {
        SocketPair pair;
        ASSERT_EQ(WriteDataToSocket(pair.near, text.c_str()), 0);
        const std::string wire = ReadAvailable(pair.far);
        EXPECT_EQ(wire,
                  NativeHeader(static_cast<std::uint32_t>(text.size() + 1)) + text + std::string(1, '\0'))
            << "text of " << text.size() << " bytes";
    }
    EXPECT_NO_LOG();
}

// Only -1 is caught by the argument check. With -2 the call goes on to the first write, which
// fails on the bad descriptor, so the third message is that of the header step.
TEST_F(WriteTest, RefusesMinusOneAndNullButNotOtherNegatives)
{
    SocketPair pair;
    EXPECT_EQ(WriteDataToSocket(-1, "x"), -1);
    EXPECT_EQ(WriteDataToSocket(pair.near, nullptr), -1);
    EXPECT_EQ(WriteDataToSocket(-2, "x"), -1);
    EXPECT_EQ(ReadAvailable(pair.far), "");
    EXPECT_LOG({kUtil, "parameter error"}, {kUtil, "parameter error"}, {kUtil, "Failed to prepare size"});
}

// The header is written first, so a missing peer is noticed there and both calls log the same
// message. The pipe matters because MSG_NOSIGNAL works for sockets only; the write needs a way to
// avoid SIGPIPE that also holds for other descriptors.
TEST_F(WriteTest, PeerThatIsGoneFailsTheWriteWithoutSigpipe)
{
    // With the default action SIGPIPE would end the test process.
    struct sigaction old {};
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dflt, &old);

    SocketPair pair;
    pair.CloseFar();
    EXPECT_EQ(WriteDataToSocket(pair.near, "hello"), -1);

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    (void)close(pipe_fds[0]);
    EXPECT_EQ(WriteDataToSocket(pipe_fds[1], "hello"), -1) << "a pipe whose reader is gone";
    (void)close(pipe_fds[1]);

    // No signal may be left waiting either, as it would strike once the caller unblocks it.
    EXPECT_FALSE(SigpipePending());
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_LOG({kUtil, "Failed to prepare size"}, {kUtil, "Failed to prepare size"});
}

// The frame is 8 bytes: four of header and four of text, where the length given to the string
// constructor takes in the NUL of "abc".
TEST_F(WriteTest, WorksOnDescriptorsThatAreNotSockets)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(WriteDataToSocket(pipe_fds[1], "abc"), 0);
    char wire[16] = {};
    ASSERT_EQ(read(pipe_fds[0], wire, sizeof wire), 8);
    EXPECT_EQ(std::string(wire, 8), NativeHeader(4) + std::string("abc", 4));
    (void)close(pipe_fds[0]);
    (void)close(pipe_fds[1]);
    EXPECT_NO_LOG();
}

// A text of 4 GiB or more, laid out from one small shared block mapped over
// and over, so the test needs little memory.
class HugeText {
public:
    explicit HugeText(std::size_t length)
    {
        const std::size_t block = 2 << 20;
        // For a length of 0xFFFFFFFF and blocks of 2 MiB this gives 2047 + 1 = 2048 blocks, 4 GiB
        // in all, and the NUL falls on the very last byte.
        const std::size_t blocks = length / block + 1;
        size_ = blocks * block;
        // Two memory files are needed: the first is mapped for every block but the last. If the
        // last block shared it, the NUL written there would appear in each block and end the text
        // early.
        int filled = memfd_create("huge-text", MFD_CLOEXEC);
        int last = memfd_create("huge-text-end", MFD_CLOEXEC);
        if (filled < 0 || last < 0 || ftruncate(filled, block) != 0 || ftruncate(last, block) != 0) {
            return;
        }
        // Reserves one unbroken address range without access; the loop then lays the blocks over
        // it with MAP_FIXED, which replaces just these pages.
        void *base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) {
            return;
        }
        // Stored before the blocks are mapped, so the destructor releases the range even when the
        // loop gives up halfway.
        base_ = static_cast<char *>(base);
        for (std::size_t i = 0; i < blocks; ++i) {
            const int fd = i + 1 < blocks ? filled : last;
            if (mmap(base_ + i * block, block, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
                MAP_FAILED) {
                return;
            }
        }
        // Filling one block is enough for all the mappings of the first file, because they share
        // the same memory.
        std::memset(base_, 'h', block);
        std::memset(base_ + (blocks - 1) * block, 'h', block);
        // The mappings stay valid after the files are closed below, since each mapping keeps its
        // file alive.
        base_[length] = '\0';  // inside the last block
        (void)close(filled);
        (void)close(last);
        ok_ = length >= (blocks - 1) * block;
    }
    ~HugeText()
    {
        // base_ stays null when the range could not be reserved, and then there is nothing to
        // unmap.
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
    bool Ok() const { return ok_; }
    const char *CStr() const { return base_; }

private:
    char *base_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

// 0xFFFFFFFF characters and the NUL make 0x100000000, which would wrap to 0 in the 32-bit header.
// The call has to refuse before the header is written, so the far end must see no byte at all.
TEST_F(WriteTest, TextTooLongForTheLengthHeaderIsRefused)
{
    // Its length plus the NUL does not fit in the 32-bit header; a frame that
    // announced the wrapped length would carry another text.
    HugeText text(std::size_t{0xFFFFFFFF});
    // A machine that cannot map the text skips the test, as that says nothing about the write.
    if (!text.Ok()) {
        GTEST_SKIP() << "cannot lay out a 4 GiB text here";
    }
    ASSERT_EQ(std::strlen(text.CStr()), std::size_t{0xFFFFFFFF});
    SocketPair pair;
    EXPECT_EQ(WriteDataToSocket(pair.near, text.CStr()), -1);
    EXPECT_EQ(ReadAvailable(pair.far), "") << "nothing is sent";
    EXPECT_LOG({kUtil, "parameter error"});
}

TEST_F(WriteTest, ShortTextWriteIsAFailure)
{
    SocketPair pair;
    // A small send buffer in non-blocking mode makes the 1 MiB text stop partway instead of
    // waiting for a reader.
    int small = 4096;
    (void)setsockopt(pair.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    (void)fcntl(pair.near, F_SETFL, fcntl(pair.near, F_GETFL) | O_NONBLOCK);
    const std::string text(1 << 20, 'q');
    EXPECT_EQ(WriteDataToSocket(pair.near, text.c_str()), -1);
    const std::string wire = ReadAvailable(pair.far);
    ASSERT_GE(wire.size(), 4u);
    // The header went out whole and promises 1,048,577 bytes, the text and its NUL.
    EXPECT_EQ(wire.substr(0, 4), NativeHeader((1u << 20) + 1));
    // A whole frame would be the text plus 5 bytes: four of header and one NUL. Less than that
    // arrived, so the far end holds a broken frame and the write must not report success.
    EXPECT_LT(wire.size(), text.size() + 5) << "the text went out only in part";
    EXPECT_LOG({kUtil, "Failed to send command"});
}

// 64 MiB cannot fit in the socket buffer, so the write blocks until its time limit. The host
// stalls for 20 s without reading, and the log shows that the header was still accepted.
TEST_F(WriteTest, WriteToAServiceThatNeverReadsGivesUpInBoundedTime)
{
    FakeHost host(std::vector<HostStep>{HostStep::Stall(20000)}, "/tmp/stalled.sock");
    int fd = -1;
    ASSERT_EQ(SocketConnectByPath("/tmp/stalled.sock", &fd), 0);
    const std::string text(64 << 20, 'w');
    auto start = steady_clock::now();
    EXPECT_EQ(WriteDataToSocket(fd, text.c_str()), -1);
    const double waited = SecondsSince(start);
    (void)close(fd);
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 30.0);
    EXPECT_LOG({kUtil, "Failed to send command"});
}

// The flag is looked at again for each write: the second call logs nothing once it is gone. The
// percent signs in the text must reach the log as they are.
TEST_F(WriteTest, TraceShowsTheTextWhileTheFlagExists)
{
    SocketPair pair;
    SetDebugFlag(true);
    ASSERT_EQ(WriteDataToSocket(pair.near, "{\"q\":\"%s %n\"}"), 0);
    EXPECT_LOG({kUtil, "write {\"q\":\"%s %n\"} to socket"});
    SetDebugFlag(false);
    ASSERT_EQ(WriteDataToSocket(pair.near, "quiet"), 0);
    EXPECT_NO_LOG();
}

// ---- ReadDataFromSocket --------------------------------------------------

struct ReadCase {
    const char *name;
    std::string wire;         // sent before the read starts
    bool close_after_wire;    // the peer closes after sending it
    std::size_t buffer_size;  // cbBuf
    int result;
    std::string stored;  // expected buffer text; "~" for untouched
    std::vector<ExpectedLine> log;
};

// Makes GoogleTest show the case by name in its messages.
void PrintTo(const ReadCase &c, std::ostream *out)
{
    *out << c.name;
}

class ReadReplyTest : public SandboxedTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadReplyTest, StoresOrRefusesTheReply)
{
    const ReadCase &c = GetParam();
    SocketPair pair;
    // The whole input is sent before the read starts, so one thread can play both ends.
    SendAll(pair.far, c.wire);
    if (c.close_after_wire) {
        pair.CloseFar();
    }
    ReplyBuffer buffer(c.buffer_size);
    EXPECT_EQ(ReadDataFromSocket(pair.near, buffer.bytes.data(), c.buffer_size), c.result);
    // The single tilde is a marker for "nothing stored", so no case can use it as the text of a
    // real reply.
    if (c.stored == "~") {
        EXPECT_EQ(buffer.Text(), buffer.Untouched());
    } else {
        EXPECT_EQ(buffer.Text(), c.stored);
    }
    EXPECT_TRUE(LogLinesAre(SystemLog()->Take(), c.log));
}

// 1023 bytes is the longest payload the reader takes; 300 is long enough to be cut into parts.
const std::string k1023(1023, 'r');
const std::string k300(300, 's');

// A buffer needs one byte more than the payload: 1023 bytes fit in 1024 but not in 1023. Lengths
// of 1024 and up are refused whatever the buffer size, also those that would be negative as signed
// numbers. An empty reply succeeds and writes not even a NUL. Bytes past the announced length that
// come in the same read are kept and counted: a header of 3 with "abcdef" stores six bytes, and is
// refused for a buffer of 5, although three bytes and a NUL would fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReplyTest,
    ::testing::Values(
        ReadCase{"Simple", NativeHeader(5) + "hello", false, 1024, 0, "hello", {}},
        ReadCase{"EmptyReplyWritesNothing", NativeHeader(0), false, 64, 0, "~", {}},
        ReadCase{"Largest", NativeHeader(1023) + k1023, false, 1024, 0, k1023, {}},
        ReadCase{"LargestIntoOneByteLess",
                 NativeHeader(1023) + k1023,
                 false,
                 1023,
                 -1,
                 "~",
                 {{kUtil, "Failed to get data, exceed buffer size"}}},
        ReadCase{"OneByteBufferTakesOnlyEmpty",
                 NativeHeader(1) + "a",
                 false,
                 1,
                 -1,
                 "~",
                 {{kUtil, "Failed to get data, exceed buffer size"}}},
        ReadCase{"Length1024",
                 NativeHeader(1024) + k1023 + "x",
                 false,
                 2048,
                 -1,
                 "~",
                 {{kUtil, "Illegal data length"}}},
        ReadCase{
            "AllBitsSet", NativeHeader(0xFFFFFFFFu), false, 2048, -1, "~", {{kUtil, "Illegal data length"}}},
        ReadCase{"TopBitSet",
                 NativeHeader(0x80000005u) + "hello",
                 false,
                 2048,
                 -1,
                 "~",
                 {{kUtil, "Illegal data length"}}},
        ReadCase{"NoHeaderAtAll", "", true, 64, -1, "~", {{kUtil, "Failed to get data length"}}},
        ReadCase{"HalfAHeader",
                 NativeHeader(5).substr(0, 2),
                 false,
                 64,
                 -1,
                 "~",
                 {{kUtil, "Failed to get data length"}}},
        ReadCase{"PeerClosesInsidePayload",
                 NativeHeader(300) + k300.substr(0, 200),
                 true,
                 1024,
                 -1,
                 k300.substr(0, 200),
                 {{kUtil, "Failed on read data from socket"}}},
        ReadCase{"PeerClosesBeforePayload",
                 NativeHeader(10),
                 true,
                 64,
                 -1,
                 "~",
                 {{kUtil, "Failed on read data from socket"}}},
        ReadCase{"NulInsideStopsTheTextButCounts",
                 NativeHeader(5) + std::string("ab\0cd", 5),
                 false,
                 8,
                 0,
                 "ab",
                 {}},
        ReadCase{
            "BytesBeyondTheLengthInTheSameReadCount", NativeHeader(3) + "abcdef", false, 64, 0, "abcdef", {}},
        ReadCase{"BytesBeyondTheLengthMustFitToo",
                 NativeHeader(3) + "abcdef",
                 false,
                 5,
                 -1,
                 "~",
                 {{kUtil, "Failed to get data, exceed buffer size"}}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

class ReadTest : public SandboxedTest {};

// Copying stops at the NUL: "cd" is received and counts towards the length of 5 but is not stored,
// so bytes 3 to 6 keep their tildes.
TEST_F(ReadTest, BytesAfterANulKeepTheBufferContent)
{
    SocketPair pair;
    SendAll(pair.far, NativeHeader(5) + std::string("ab\0cd", 5));
    ReplyBuffer buffer(8);
    ASSERT_EQ(ReadDataFromSocket(pair.near, buffer.bytes.data(), 8), 0);
    EXPECT_EQ(std::string(buffer.bytes.data(), 8), std::string("ab\0~~~~\0", 8));
}

// A reply of no bytes leaves the buffer as it was, and the closing trace
// shows the text it held, bounded by the buffer's size where no NUL ends it.
TEST_F(ReadTest, AnEmptyReplyTracesTheBufferAsItWas)
{
    struct Case {
        std::string before;
        std::string traced;
    };
    for (const Case &c : {Case{std::string("keep\0~~~", 8), "keep"}, Case{std::string(8, '~'), "~~~~~~~~"},
                          Case{std::string(8, '\0'), ""}}) {
        SCOPED_TRACE(c.traced);
        SocketPair pair;
        SendAll(pair.far, NativeHeader(0));
        SetDebugFlag(true);
        std::vector<char> buffer(c.before.begin(), c.before.end());
        EXPECT_EQ(ReadDataFromSocket(pair.near, buffer.data(), buffer.size()), 0);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), c.before);
        EXPECT_LOG({kUtil, "read " + c.traced + " from socket"});
    }
}

// Descriptor 0 is an acceptable number, so the second and third calls are refused for the size and
// the null buffer alone. The -2 passes the check and fails in the read of the header.
TEST_F(ReadTest, RefusesMinusOneZeroSizeAndNullButNotOtherNegatives)
{
    ReplyBuffer buffer(16);
    EXPECT_EQ(ReadDataFromSocket(-1, buffer.bytes.data(), 16), -1);
    EXPECT_EQ(ReadDataFromSocket(0, buffer.bytes.data(), 0), -1);
    EXPECT_EQ(ReadDataFromSocket(0, nullptr, 16), -1);
    EXPECT_EQ(ReadDataFromSocket(-2, buffer.bytes.data(), 16), -1);
    EXPECT_EQ(buffer.Text(), buffer.Untouched());
    EXPECT_LOG({kUtil, "parameter error"}, {kUtil, "parameter error"}, {kUtil, "parameter error"},
               {kUtil, "Failed to get data length"});
}

TEST_F(ReadTest, FailedPayloadReadIsAFailure)
{
    // A non-blocking socket with nothing more to read fails the read at once.
    SocketPair pair;
    (void)fcntl(pair.near, F_SETFL, fcntl(pair.near, F_GETFL) | O_NONBLOCK);
    SendAll(pair.far, NativeHeader(300) + k300.substr(0, 200));
    SetDebugFlag(true);
    ReplyBuffer buffer(1024);
    EXPECT_EQ(ReadDataFromSocket(pair.near, buffer.bytes.data(), 1024), -1);
    // The 200 bytes that arrived stay in the buffer as a closed text; without a NUL after them
    // Text() would run on into the tildes. A caller must therefore go by the result and not by the
    // content.
    EXPECT_EQ(buffer.Text(), k300.substr(0, 200));
    // The chunk that arrived is traced; the failure writes no closing trace.
    EXPECT_LOG({kUtil, "[" + k300.substr(0, 200) + "], total read: 200, read: 200"},
               {kUtil, "Failed on read data from socket"});
}

// Waits until the thread is asleep waiting for more, in read(2) or in the
// ppoll(2) that watches its deadline: it has finished with what it read
// before, trace points included.
void WaitUntilBlockedInRead(pid_t tid)
{
    // The thread's stat file gives its state and its syscall file the number of the call it is
    // blocked in. Both are needed, as a thread may also sleep in some other call.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    // Gives up silently after 10 s; the test then fails on its trace lines instead of hanging.
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline) {
        std::ifstream stat_file(task + "/stat");
        std::string stat;
        std::getline(stat_file, stat);
        std::ifstream syscall_file(task + "/syscall");
        std::string number;
        syscall_file >> number;
        // The thread name stands in parentheses and may itself contain spaces or parentheses, so
        // the search is for the last one. In "1234 (test) S" it is at index 10 and the state
        // letter two further on, at 12.
        const std::size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S' &&
            (number == std::to_string(SYS_read) || number == std::to_string(SYS_ppoll))) {
            return;
        }
        usleep(200);
    }
}

// Sends a reply in pieces, each one only once the reader took the last and
// waits for more.
void SendInPieces(int fd, pid_t reader, const std::vector<std::string> &pieces,
                  const std::function<void(std::size_t)> &before = {})
{
    // Both waits are needed. An empty socket alone does not show that the reader is done with its
    // trace, and a sleeping reader alone may not have woken for the last piece yet. The first
    // piece skips the second wait because the reader may not have started. The hook runs while the
    // reader sleeps, so a change it makes applies from the next piece on.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        WaitDrained(fd);
        if (i > 0) {
            WaitUntilBlockedInRead(reader);
        }
        if (before) {
            before(i);
        }
        send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
}

// Each read has to continue where the one before it stopped, at offsets 0, 100 and 200. The traces
// show the text so far, the running total and the size of the latest read.
TEST_F(ReadTest, PayloadInThreeReadsIsStoredWithoutGaps)
{
    const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
    SocketPair pair;
    SetDebugFlag(true);
    // Taken here because the read runs on this thread; inside the lambda gettid() would name the
    // sending thread.
    const pid_t reader = gettid();
    std::thread peer([&] { SendInPieces(pair.far, reader, {NativeHeader(300) + a, b, c}); });
    ReplyBuffer buffer(1024);
    EXPECT_EQ(ReadDataFromSocket(pair.near, buffer.bytes.data(), 1024), 0);
    peer.join();
    EXPECT_EQ(buffer.Text(), a + b + c);
    EXPECT_LOG({kUtil, "[" + a + "], total read: 100, read: 100"},
               {kUtil, "[" + a + b + "], total read: 200, read: 100"},
               {kUtil, "[" + a + b + c + "], total read: 300, read: 100"},
               {kUtil, "read " + a + b + c + " from socket"});
}

// The hook sets the flag just before piece 1 is sent and removes it before piece 2. One line is
// left, with a total of 20 after 10 new bytes. A flag read once at the start of the call would
// give no line at all.
TEST_F(ReadTest, DebugFlagIsLookedAtAnewAtEachTracePoint)
{
    const std::string a(10, 'a'), b(10, 'b'), c(10, 'c');
    SocketPair pair;
    // Absent for the first piece, present for the second, gone again for the
    // third and for the closing trace.
    const pid_t reader = gettid();
    std::thread peer([&] {
        SendInPieces(pair.far, reader, {NativeHeader(30) + a, b, c},
                     [](std::size_t i) { SetDebugFlag(i == 1); });
    });
    ReplyBuffer buffer(64);
    EXPECT_EQ(ReadDataFromSocket(pair.near, buffer.bytes.data(), 64), 0);
    peer.join();
    EXPECT_EQ(buffer.Text(), a + b + c);
    EXPECT_LOG({kUtil, "[" + a + b + "], total read: 20, read: 10"});
}

TEST_F(ReadTest, SilentServiceMakesTheReadGiveUpInBoundedTime)
{
    // The first host never sends a header; the second sends one with 3 of 10 payload bytes. Each
    // of the two waits must have an end, and the message tells which one ran out.
    struct Case {
        std::vector<HostStep> script;
        const char *message;
    } cases[] = {
        {{HostStep::Hold(20000)}, "Failed to get data length"},
        {{HostStep::Send(NativeHeader(10) + "abc"), HostStep::Hold(20000)},
         "Failed on read data from socket"},
    };
    for (auto &c : cases) {
        FakeHost host(c.script, "/tmp/silent.sock");
        int fd = -1;
        ASSERT_EQ(SocketConnectByPath("/tmp/silent.sock", &fd), 0);
        ReplyBuffer buffer(64);
        auto start = steady_clock::now();
        EXPECT_EQ(ReadDataFromSocket(fd, buffer.bytes.data(), 64), -1);
        const double waited = SecondsSince(start);
        (void)close(fd);
        EXPECT_GE(waited, 4.0);
        EXPECT_LT(waited, 30.0);
        EXPECT_LOG({kUtil, c.message});
    }
}

// Hosts that keep a reader busy well past 5 s. Each read on its own is
// short, so only a deadline for the whole call ends it.
struct SlowReply {
    const char *name;
    std::vector<HostStep> script;
    bool own_limit;               // connected by SocketConnectByPath, or a plain socket with no limit
    std::string payload;          // the payload bytes the host sends, slowly
    std::size_t stored_at_least;  // how many of them arrive before the deadline
    const char *message;          // what the reader logs when the deadline ends it
};

void PrintTo(const SlowReply &c, std::ostream *out)
{
    *out << c.name;
}

const std::string kTrickled(40, 't');  // 12 s at one byte every 0.3 s

// Works on its own copy of the head and returns it with the tail added.
std::vector<HostStep> Then(std::vector<HostStep> head, const std::vector<HostStep> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class ReadDeadlineTest : public SandboxedTest, public ::testing::WithParamInterface<SlowReply> {};

TEST_P(ReadDeadlineTest, EndsWithin5sOfItsStart)
{
    const SlowReply &c = GetParam();
    FakeHost host(c.script, "/tmp/slow.sock");
    ASSERT_TRUE(host.Listening());
    int fd = -1;
    if (c.own_limit) {
        ASSERT_EQ(SocketConnectByPath("/tmp/slow.sock", &fd), 0);
    } else {
        // This socket has no timeout set on it, so the limit must come from the read call itself.
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/tmp/slow.sock");
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    ReplyBuffer buffer(1024);
    auto start = steady_clock::now();
    EXPECT_EQ(ReadDataFromSocket(fd, buffer.bytes.data(), 1024), -1);
    const double waited = SecondsSince(start);
    (void)close(fd);
    // The limit is 5 s for the whole call; 4.9 allows for small timing differences and the extra
    // second above for a busy machine.
    EXPECT_GE(waited, 4.9) << "the reader gave up before its deadline";
    EXPECT_LT(waited, 5.0 + 1.0);
    // What arrived in time is stored, as after any failed payload read.
    if (c.payload.empty()) {
        EXPECT_EQ(buffer.Text(), buffer.Untouched());
    } else {
        const std::string stored = buffer.Text();
        // At one byte every 0.3 s about 16 bytes arrive in 5 s. Asking for 5 leaves room for a
        // slow host.
        EXPECT_GE(stored.size(), c.stored_at_least);
        // What is stored must be the beginning of the payload; a stored text longer than the
        // payload would also compare as different.
        EXPECT_EQ(c.payload.compare(0, stored.size(), stored), 0) << stored;
    }
    EXPECT_LOG({kUtil, c.message});
}

// In LateHeaderThenSilence the header comes after 4.5 s, so just half a second is left for the
// payload; a new limit for each read would let the call run to about 9.5 s. The two cases without
// a socket limit would otherwise trickle on for 12 s or wait until the host lets go after 20 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDeadlineTest,
    ::testing::Values(SlowReply{"TrickledPayload", Then({HostStep::Header(40)}, Trickle(kTrickled, 300)),
                                true, kTrickled, 5, "Failed on read data from socket"},
                      SlowReply{"TrickledPayloadOnASocketWithNoLimit",
                                Then({HostStep::Header(40)}, Trickle(kTrickled, 300)), false, kTrickled, 5,
                                "Failed on read data from socket"},
                      SlowReply{"LateHeaderThenSilence",
                                {HostStep::Pause(4500), HostStep::Send(NativeHeader(10) + "abc"),
                                 HostStep::Hold(20000)},
                                true,
                                "abc",
                                3,
                                "Failed on read data from socket"},
                      SlowReply{"SilenceOnASocketWithNoLimit",
                                {HostStep::Hold(20000)},
                                false,
                                "",
                                0,
                                "Failed to get data length"}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The deadline only ever shortens a wait: a shorter limit that the caller
// put on its own socket still ends each read.
TEST_F(ReadTest, CallersShorterLimitStillHolds)
{
    SocketPair pair;
    // 500,000 microseconds, half a second, well below the reader's own 5 s.
    const timeval limit{0, 500000};
    ASSERT_EQ(setsockopt(pair.near, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    ReplyBuffer buffer(64);
    auto start = steady_clock::now();
    EXPECT_EQ(ReadDataFromSocket(pair.near, buffer.bytes.data(), 64), -1);
    // 3 s lies between the two limits, so passing means that the caller's shorter one ended the
    // read.
    EXPECT_LT(SecondsSince(start), 3.0);
    // The first call ran out before any byte came, so the stream is still at the start of a frame
    // and the socket can be used again. This time the payload wait is the one that is cut short.
    SendAll(pair.far, NativeHeader(10) + "abc");
    start = steady_clock::now();
    EXPECT_EQ(ReadDataFromSocket(pair.near, buffer.bytes.data(), 64), -1);
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_EQ(buffer.Text(), "abc");
    EXPECT_LOG({kUtil, "Failed to get data length"}, {kUtil, "Failed on read data from socket"});
}

// The host keeps the connection open for 20 s after its frame. The reader must stop by the
// announced length; one that waited for the end of the stream would miss the 3 s bound.
TEST_F(ReadTest, ReturnsOnceTheLengthArrivedWithoutWaitingForClose)
{
    FakeHost host(std::vector<HostStep>{HostStep::Frame("{}"), HostStep::Hold(20000)}, "/tmp/open.sock");
    int fd = -1;
    ASSERT_EQ(SocketConnectByPath("/tmp/open.sock", &fd), 0);
    ReplyBuffer buffer(64);
    auto start = steady_clock::now();
    EXPECT_EQ(ReadDataFromSocket(fd, buffer.bytes.data(), 64), 0);
    EXPECT_LT(SecondsSince(start), 3.0);
    (void)close(fd);
    EXPECT_EQ(buffer.Text(), "{}");
    EXPECT_NO_LOG();
}

}  // namespace
}  // namespace vexo::test
