#include "routing_host.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fake_host.h"
#include "sandbox.h"

namespace vexotool::test {
namespace {

constexpr int kWaitMs = 10000;
constexpr std::uint32_t kLargestRequest = 1 << 16;

bool Readable(int fd, int stopFd, int ms)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    return poll(fds, 2, ms) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

bool WriteAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string RequestMethod(const std::string &frame)
{
    if (frame.size() <= sizeof(std::uint32_t)) {
        return {};
    }
    std::string text = frame.substr(sizeof(std::uint32_t));
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    json_object *request = json_tokener_parse(text.c_str());
    std::string method;
    json_object *member = nullptr;
    if (request != nullptr && json_object_object_get_ex(request, "method", &member) &&
        json_object_is_type(member, json_type_string)) {
        method = json_object_get_string(member);
    }
    json_object_put(request);
    return method;
}

RoutingHost::RoutingHost(std::map<std::string, std::string> replies, std::string path)
    : replies_(std::move(replies)), path_(std::move(path))
{
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path || pipe2(stopPipe_, O_CLOEXEC) != 0) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    vexotest::MakeParents(path_);
    unlink(path_.c_str());
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        return;
    }
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listenFd_, 64) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return;
    }
    loop_ = std::thread([this] { Loop(); });
}

RoutingHost::~RoutingHost()
{
    if (stopPipe_[1] >= 0) {
        const char byte = 0;
        (void)!write(stopPipe_[1], &byte, 1);
    }
    if (loop_.joinable()) {
        loop_.join();
    }
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(path_.c_str());
    }
    for (int fd : stopPipe_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::vector<std::string> RoutingHost::Requests()
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void RoutingHost::Loop()
{
    // The tool asks one fact after another, so one connection at a time is
    // enough.
    while (Readable(listenFd_, stopPipe_[0], -1)) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Serve(fd);
            close(fd);
        }
    }
}

void RoutingHost::Serve(int fd)
{
    std::string frame;
    auto readExactly = [&](std::size_t size) {
        char buffer[512];
        while (size > 0) {
            if (!Readable(fd, stopPipe_[0], kWaitMs)) {
                return false;
            }
            const ssize_t n = read(fd, buffer, std::min(size, sizeof buffer));
            if (n <= 0) {
                return false;
            }
            frame.append(buffer, static_cast<std::size_t>(n));
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    bool complete = readExactly(sizeof(std::uint32_t));
    if (complete) {
        std::uint32_t length = 0;
        std::memcpy(&length, frame.data(), sizeof length);
        complete = length <= kLargestRequest && readExactly(length);
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(frame);
    }
    if (!complete) {
        return;
    }
    const auto reply = replies_.find(RequestMethod(frame));
    if (reply != replies_.end()) {
        (void)WriteAll(fd, vexotest::FrameBytes(reply->second));
    }
}

}  // namespace vexotool::test
