#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

inline constexpr const char kHostSocket[] = "/usr/vexo/pexa/pexa_host.sock";

// One thing the fake host does on a connection, in script order.
struct HostStep {
    enum class Kind { kReadRequest, kSend, kAnswer, kWaitDrained, kPause, kHold, kStall, kRun };
    Kind kind;
    std::string bytes;
    int milliseconds = 0;
    std::function<void()> action;
    // For Answer: the reply payload for the request frame read so far
    // (header included), or nothing to close without a reply.
    std::function<std::optional<std::string>(const std::string &)> answer;

    // Reads one request frame (header, then as many bytes as it announces)
    // and records its bytes.
    static HostStep ReadRequest() { return {Kind::kReadRequest, {}, 0, {}, {}}; }
    static HostStep Send(std::string bytes) { return {Kind::kSend, std::move(bytes), 0, {}, {}}; }
    // A length header in native byte order.
    static HostStep Header(std::uint32_t length);
    // A whole reply frame: header and payload in one write.
    static HostStep Frame(const std::string &payload);
    // A reply frame chosen by the request that came in.
    static HostStep Answer(std::function<std::optional<std::string>(const std::string &)> answer)
    {
        return {Kind::kAnswer, {}, 0, {}, std::move(answer)};
    }
    // Waits until the client has read everything sent so far, so the next
    // send arrives as a read of its own.
    static HostStep WaitDrained() { return {Kind::kWaitDrained, {}, 0, {}, {}}; }
    static HostStep Pause(int ms) { return {Kind::kPause, {}, ms, {}, {}}; }
    // Keeps the connection open and silent until the client goes, the host
    // stops, or ms pass.
    static HostStep Hold(int ms) { return {Kind::kHold, {}, ms, {}, {}}; }
    // Keeps the connection open without reading from it for ms.
    static HostStep Stall(int ms) { return {Kind::kStall, {}, ms, {}, {}}; }
    static HostStep Run(std::function<void()> action) { return {Kind::kRun, {}, 0, std::move(action), {}}; }
};

std::string FrameBytes(const std::string &payload);

// Sends bytes one at a time, each after a pause of every_ms: a host that
// keeps a reader busy without ever going silent for long.
std::vector<HostStep> Trickle(const std::string &bytes, int every_ms);

// A scriptable host service on a Unix stream socket, listening before the
// constructor returns. Every connection plays the current script and is
// closed when the script ends.
class FakeHost {
public:
    explicit FakeHost(std::vector<HostStep> script, std::string path = kHostSocket);
    // Answers every request with this reply payload.
    explicit FakeHost(const std::string &reply_payload, std::string path = kHostSocket);
    ~FakeHost();
    FakeHost(const FakeHost &) = delete;
    FakeHost &operator=(const FakeHost &) = delete;

    bool Listening() const { return listen_fd_ >= 0; }
    void SetScript(std::vector<HostStep> script);
    // The request bytes received, one entry per connection, in arrival order.
    std::vector<std::string> Requests();
    int Connections();
    // Waits until every accepted connection has been played and closed.
    void WaitIdle();

private:
    void AcceptLoop();
    void Serve(int fd, std::size_t slot);
    bool ReadExactly(int fd, char *data, std::size_t size, std::string &record);

    std::string path_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<HostStep> script_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    int active_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vexo::test
