#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

// One datagram as the system log received it.
struct LogRecord {
    int facility = -1;
    int severity = -1;
    std::string message;  // the text after "<pri>timestamp tag: "
    std::string raw;
};

// Stands where the system log listens ("/dev/log" in the sandbox) and keeps
// every datagram it receives, so tests can assert exact log lines.
class LogSink {
public:
    explicit LogSink(std::string path);
    ~LogSink();
    LogSink(const LogSink &) = delete;
    LogSink &operator=(const LogSink &) = delete;

    bool Ok() const { return fd_ >= 0; }
    // Everything received so far, oldest first; the sink is left empty.
    // Whatever the library logged before this call is included.
    std::vector<LogRecord> Take();
    // The message texts of Take().
    std::vector<std::string> TakeMessages();

    static LogRecord Parse(const std::string &datagram);

private:
    void DrainLocked();
    void Run();

    std::string path_;
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<LogRecord> records_;
    std::thread reader_;
};

// The sink of this test process at "/dev/log"; null outside the sandbox.
LogSink *SystemLog();
void StartSystemLog();

}  // namespace vexo::test
