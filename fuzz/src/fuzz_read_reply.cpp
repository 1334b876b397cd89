// Reply frames fed to ReadDataFromSocket through a socket pair, in writes of
// sizes taken from the input.
//
// Input: flags (1 byte), cbBuf (2 bytes, mapped to 1..2048), the number of
// write sizes (1 byte, 0..7), the write sizes (1 byte each), then the bytes
// the peer sends. Flags:
//   0x01  the buffer has a guard area after its cbBuf bytes (otherwise it is
//         allocated with exactly cbBuf bytes, so ASan sees any overrun)
//   0x02  a header announcing the sent bytes' length is put before them
//   0x04  the debug flag file exists (trace paths run)
//
// The writer thread sends each piece only once the reader has taken all of
// the one before, so every read of the library sees exactly the rest of one
// piece. That makes the outcome a function of the input, and it is checked
// against a model of the reader: result, every byte of the buffer, guard.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "vexopexa/vexopexa.h"

namespace {

using vexo::fuzz::InputReader;

constexpr std::size_t kMaxBuffer = 2048;
constexpr std::size_t kGuardSize = 64;
constexpr unsigned char kFill = 0xA5;
constexpr unsigned char kGuardFill = 0x5C;
constexpr std::uint32_t kMaxReplyLength = 1023;
constexpr std::size_t kReadChunk = 1023;
// How long the writer waits for the reader to take a piece. Reaching it means
// the machine is very slow; the input is then only checked loosely.
constexpr auto kDrainLimit = std::chrono::seconds(3);

// The stat file of the thread that calls the reader.
int g_reader_stat = -1;

struct Plan {
    std::size_t cb_buf = 1;
    bool guard = false;
    bool debug = false;
    std::vector<std::string> pieces;
};

Plan Decode(const std::uint8_t *data, std::size_t size)
{
    InputReader in(data, size);
    Plan plan;
    const std::uint8_t flags = in.Byte();
    plan.guard = (flags & 0x01) != 0;
    plan.debug = (flags & 0x04) != 0;
    plan.cb_buf = in.U16() % kMaxBuffer + 1;
    std::vector<std::size_t> sizes;
    const unsigned count = in.Byte() % 8;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t b = in.Byte();
        // 1..128, or 16..2048 in steps of 16.
        std::size_t piece = (b & 0x7F) + 1u;
        if ((b & 0x80) != 0) {
            piece *= 16;
        }
        sizes.push_back(piece);
    }
    std::string wire = in.Rest();
    if ((flags & 0x02) != 0) {
        wire = vexo::test::Frame(wire);
    }
    if (sizes.empty()) {
        sizes.push_back(wire.size());
    }
    for (std::size_t at = 0, i = 0; at < wire.size(); ++i) {
        const std::size_t piece = std::min(sizes[i % sizes.size()], wire.size() - at);
        plan.pieces.push_back(wire.substr(at, piece));
        at += piece;
    }
    return plan;
}

// What the reader sees of the pieces: each read gets at most the rest of the
// current piece; 0 once all are taken and the peer has closed.
class Stream {
public:
    explicit Stream(const std::vector<std::string> &pieces) : pieces_(pieces) {}
    std::size_t Read(char *out, std::size_t wanted)
    {
        if (index_ == pieces_.size()) {
            return 0;
        }
        const std::string &piece = pieces_[index_];
        const std::size_t got = std::min(wanted, piece.size() - offset_);
        std::memcpy(out, piece.data() + offset_, got);
        offset_ += got;
        if (offset_ == piece.size()) {
            ++index_;
            offset_ = 0;
        }
        return got;
    }

private:
    const std::vector<std::string> &pieces_;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

// The reader as its callers rely on it: a whole 4-byte header in one read, a
// length of at most 1023, then reads of up to 1023 bytes until the length is
// reached, every byte read counting; the text before a NUL in each read is
// stored after what came before, with its NUL; more than cbBuf - 1 bytes in
// all is a failure.
int Model(const std::vector<std::string> &pieces, unsigned char *buffer, std::size_t cb_buf)
{
    Stream stream(pieces);
    std::uint32_t length = 0;
    if (stream.Read(reinterpret_cast<char *>(&length), sizeof length) != sizeof length) {
        return -1;
    }
    if (length > kMaxReplyLength) {
        return -1;
    }
    std::size_t received = 0;
    char chunk[kReadChunk + 1];
    while (received < length) {
        const std::size_t got = stream.Read(chunk, kReadChunk);
        if (got == 0) {
            return -1;
        }
        chunk[got] = '\0';
        if (received + got > cb_buf - 1) {
            return -1;
        }
        const std::size_t text = std::strlen(chunk);
        std::memcpy(buffer + received, chunk, text + 1);
        received += got;
    }
    return 0;
}

// True when the thread whose stat file is open on statFd is asleep.
bool Sleeping(int stat_fd)
{
    char text[512];
    const ssize_t got = pread(stat_fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    const char *close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

// Waits until the reader has taken everything sent so far and sleeps waiting
// for more, or has returned. An empty queue alone is not enough: a read that
// has just emptied it may still take a piece sent at that moment.
bool WaitDrained(int reader_fd, int reader_stat_fd, const std::atomic<bool> &reader_done)
{
    const auto until = std::chrono::steady_clock::now() + kDrainLimit;
    for (unsigned spin = 0;; ++spin) {
        if (reader_done.load(std::memory_order_acquire)) {
            return true;
        }
        int queued = 0;
        FUZZ_CHECK(ioctl(reader_fd, FIONREAD, &queued) == 0);
        if (queued == 0 && Sleeping(reader_stat_fd)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        if (spin < 64) {
            std::this_thread::yield();
        } else {
            poll(nullptr, 0, 1);
        }
    }
}

void SendAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    // Inputs are far smaller than a socket pair's buffer; the bound only
    // keeps a failing send from spinning.
    for (int attempt = 0; done < bytes.size() && attempt < 64; ++attempt) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return;  // the reader has gone; what it did not take does not matter
        }
        done += static_cast<std::size_t>(sent);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vexo::fuzz::EnterSandboxOrExit("fuzz_read_reply");
    // The reader is the thread that runs the inputs, this one.
    const std::string stat = "/proc/self/task/" + std::to_string(gettid()) + "/stat";
    g_reader_stat = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(g_reader_stat >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Plan plan = Decode(data, size);
    vexo::fuzz::SetDebugFlag(plan.debug);

    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    const int reader = fds[0];
    const int writer = fds[1];
    // A last guard against a send that waits although the reader is gone.
    const timeval send_limit{5, 0};
    (void)setsockopt(writer, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

    const std::size_t allocated = plan.cb_buf + (plan.guard ? kGuardSize : 0);
    auto *buffer = static_cast<unsigned char *>(std::malloc(allocated));
    FUZZ_CHECK(buffer != nullptr);
    std::memset(buffer, kFill, plan.cb_buf);
    std::memset(buffer + plan.cb_buf, kGuardFill, allocated - plan.cb_buf);

    std::atomic<bool> reader_done{false};
    std::atomic<bool> synced{true};
    std::thread peer([&] {
        for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
            if (i > 0 && !WaitDrained(reader, g_reader_stat, reader_done)) {
                synced.store(false, std::memory_order_relaxed);
            }
            if (reader_done.load(std::memory_order_acquire)) {
                break;  // nothing more is read
            }
            SendAll(writer, plan.pieces[i]);
        }
        // Whatever the reader still wants after this ends at end of stream.
        (void)close(writer);
    });
    int result;
    {
        const vexo::fuzz::AlarmsHeld held;
        result = ReadDataFromSocket(reader, reinterpret_cast<char *>(buffer), plan.cb_buf);
    }
    reader_done.store(true, std::memory_order_release);
    // Many small pieces the reader no longer takes would fill the pair's send
    // budget; shutting the reader down makes a waiting send fail instead.
    (void)shutdown(reader, SHUT_RDWR);
    peer.join();
    (void)close(reader);

    FUZZ_CHECK(result == 0 || result == -1);
    for (std::size_t i = plan.cb_buf; i < allocated; ++i) {
        FUZZ_CHECK(buffer[i] == kGuardFill);
    }
    const bool terminated = std::memchr(buffer, '\0', plan.cb_buf) != nullptr;
    if (result == 0) {
        FUZZ_CHECK(terminated || (plan.pieces.size() >= 1 && plan.pieces[0].size() >= 4 &&
                                  std::memcmp(plan.pieces[0].data(), "\0\0\0\0", 4) == 0));
    } else {
        bool untouched = true;
        for (std::size_t i = 0; i < plan.cb_buf && untouched; ++i) {
            untouched = buffer[i] == kFill;
        }
        FUZZ_CHECK(untouched || terminated);
    }

    if (synced.load(std::memory_order_relaxed)) {
        std::vector<unsigned char> expected(plan.cb_buf, kFill);
        const int expected_result = Model(plan.pieces, expected.data(), plan.cb_buf);
        FUZZ_CHECK(result == expected_result);
        FUZZ_CHECK(std::memcmp(buffer, expected.data(), plan.cb_buf) == 0);
    }
    std::free(buffer);
    return 0;
}
