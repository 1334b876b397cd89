// A host service for tool tests that answers each request by its method, so
// one process run can ask several facts of one host.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexotool::test {

class RoutingHost {
public:
    // replies maps a request's "method" ("hostserial", "hostversion",
    // "status") to the reply payload; a request without a reply is closed
    // unanswered.
    explicit RoutingHost(std::map<std::string, std::string> replies,
                         std::string path = "/usr/vexo/pexa/pexa_host.sock");
    ~RoutingHost();
    RoutingHost(const RoutingHost &) = delete;
    RoutingHost &operator=(const RoutingHost &) = delete;

    bool listening() const { return listenFd_ >= 0; }
    // Every request frame received (header included), in arrival order.
    std::vector<std::string> Requests();

private:
    void Loop();
    void Serve(int fd);

    std::map<std::string, std::string> replies_;
    std::string path_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread loop_;
};

// The "method" member of a request frame's JSON text; "" when it has none.
std::string RequestMethod(const std::string &frame);

}  // namespace vexotool::test
