#include "servers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "namespace.h"

namespace vexo::bench {
namespace {

// Reads errno, so it has to follow the failed call before another call can change it.
[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un Address(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool Connects(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address(path);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    (void)close(fd);
    return ok;
}

// Tries every 10 ms for up to 10 s. An exit of the child is looked for after each failed try, so a
// server that rejects its configuration is reported early. The path must not belong to an older
// server that still listens, as that one would answer instead.
void WaitUntilConnects(const std::string &path, vexo::test::ChildProcess &child, const std::string &name)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Connects(path)) {
        if (child.Wait(std::chrono::milliseconds(0))) {
            throw std::runtime_error(name + " exited before listening");
        }
        if (std::chrono::steady_clock::now() > until) {
            throw std::runtime_error(name + " did not start listening on " + path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// In a new child of `parent`: dies with it (and exits at once when it is
// gone already). The death signal follows the forking thread: servers are
// started from the main thread.
void DieWithParent(pid_t parent)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Forked into the keeper's PID namespace, the child sees no parent (0);
    // the keeper, which dies with us, takes it along then.
    const pid_t now = getppid();
    // Tested after prctl, because a parent that died before the request was made sends no signal;
    // a changed parent id is then the only sign of it.
    if (now != parent && now != 0) {
        _exit(127);
    }
}

// A server program tied to this process, leading a process group of its
// own (so that stopping reaches a wrapper's child too), with stdin from
// /dev/null and stdout and stderr appended to `log`. `notices` becomes its
// descriptor 3. With `keeper` it runs in the keeper's PID namespace, which
// takes its own children along when this process dies.
vexo::test::ChildProcess Spawn(const std::vector<std::string> &args, const std::string &log, int notices = -1,
                               bool keeper = true)
{
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null < 0) {
        Fail("open " + log + " or /dev/null");
    }
    vexo::test::SpawnOptions options;
    options.argv = args;
    options.in = null;
    options.out = log_fd;
    options.err = log_fd;
    options.notices = notices;
    options.own_process_group = true;
    options.fork = keeper ? ForkServer : nullptr;
    vexo::test::ChildProcess child(options);
    (void)close(log_fd);
    (void)close(null);
    if (!child.Started()) {
        throw std::runtime_error("cannot start " + args.at(0) + ": " + child.Failure());
    }
    return child;
}

using ServeLoop = void (*)(int listen_fd, const char *frame, size_t frame_size);

struct ServeArgs {
    int fd;
    const std::string *frame;
    ServeLoop serve;
};

void *ServeThread(void *raw)
{
    const auto *args = static_cast<const ServeArgs *>(raw);
    args->serve(args->fd, args->frame->data(), args->frame->size());
    return nullptr;
}

// `threads` threads of `serve` on one listening socket, in a child process.
ServerProcess StartFixedReplyServer(const std::string &socket, int threads, const std::string &frame,
                                    ServeLoop serve, int socket_flags, const std::string &name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0);
    const sockaddr_un address = Address(socket);
    (void)unlink(socket.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 4096) != 0) {
        Fail(name + " on " + socket);
    }
    const pid_t parent = getpid();
    const pid_t pid = ForkServer();
    if (pid < 0) {
        Fail("fork");
    }
    if (pid == 0) {
        DieWithParent(parent);
        (void)signal(SIGTERM, SIG_DFL);
        ServeArgs args{fd, &frame, serve};
        for (int i = 1; i < threads; ++i) {
            pthread_t thread;
            pthread_create(&thread, nullptr, ServeThread, &args);
        }
        ServeThread(&args);
        _exit(0);
    }
    (void)close(fd);
    return ServerProcess(vexo::test::ChildProcess::Adopt(pid), socket, name);
}

}  // namespace

// Stops the server held so far before taking over the other. The move constructor comes through
// here with default members, so Stop must cope with a child that was never started.
ServerProcess &ServerProcess::operator=(ServerProcess &&other) noexcept
{
    if (this != &other) {
        Stop();
        child_ = std::move(other.child_);
        socket_ = std::move(other.socket_);
        name_ = std::move(other.name_);
    }
    return *this;
}

void ServerProcess::Stop()
{
    // Servers started by Spawn lead their own process group and get the
    // signal all together; the minimal server gets it alone.
    (void)child_.Stop(SIGTERM, std::chrono::seconds(5));
}

// Covers the started process alone: nginx's workers are not in it, nor a daemon that a wrapper
// runs as its own child.
long ServerProcess::ResidentKiB() const
{
    return vexo::test::ResidentKiB(child_.Pid());
}

ServerProcess StartHostd(const std::string &binary, const std::string &dir, const std::string &socket,
                         int threads, const std::string &wrapper, const std::string &config)
{
    // One file per socket: several daemons may run at once.
    const std::string name = socket.substr(socket.rfind('/') + 1);
    const std::string config_path = dir + "/" + name + ".json";
    const std::string log_path = dir + "/" + name + ".log";
    std::ofstream(config_path) << config;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        Fail("pipe2");
    }
    std::vector<std::string> args;
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    args.insert(args.end(),
                {binary, "--config", config_path, "--socket", socket, "--host-version", "4.2.1234.1",
                 "--serial", "VX-BENCH-000123", "--hibernation-file", dir + "/hibernating", "--ready-fd", "3",
                 // The benchmark asks from one uid as fast as it
                 // can: far above the per-uid rate a guest is held to.
                 "--rate-per-uid", "1000000", "--burst-per-uid", "1000000"});
    if (threads > 0) {
        args.push_back("--threads");
        args.push_back(std::to_string(threads));
    }
    // The daemon starts no children, and its death signal suffices: it runs
    // in our PID namespace, as a host's daemon sees its guests, so a
    // client's pid comes with its request as it would there. (In the
    // keeper's namespace every client would be a peer it cannot see.) A
    // wrapper may start children: then the keeper's namespace.
    vexo::test::ChildProcess child = Spawn(args, log_path, ready[1], !wrapper.empty());
    (void)close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char word[16] = {};
    const bool ready_in_time = poll(&wait, 1, 10000) == 1 && read(ready[0], word, sizeof word - 1) > 0;
    (void)close(ready[0]);
    ServerProcess process(std::move(child), socket, "pexa-hostd");
    if (!ready_in_time || std::strncmp(word, "READY", 5) != 0) {
        std::ifstream log(log_path);
        const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error("pexa-hostd did not become ready; it said: " + said);
    }
    return process;
}

ServerProcess StartMinimal(const std::string &socket, int threads, const std::string &frame)
{
    return StartFixedReplyServer(socket, threads, frame, FloorServe, 0, "minimal server");
}

ServerProcess StartMinimalEpoll(const std::string &socket, int threads, const std::string &frame)
{
    return StartFixedReplyServer(socket, threads, frame, FloorServeEpoll, SOCK_NONBLOCK,
                                 "minimal epoll server");
}

ServerProcess StartNginx(const std::string &dir, const std::string &socket, const std::string &body,
                         int workers)
{
    const std::string prefix = dir + "/nginx";
    mkdir(prefix.c_str(), 0755);
    for (const char *sub : {"/logs", "/temp"}) {
        mkdir((prefix + sub).c_str(), 0755);
    }
    // Inside a quoted nginx string these three characters have a meaning of their own: end of
    // string, escape and variable. JSON with an escaped quote in it is thus turned down.
    if (body.find('\'') != std::string::npos || body.find('\\') != std::string::npos ||
        body.find('$') != std::string::npos) {
        throw std::runtime_error("the reply body cannot be quoted for nginx");
    }
    std::ostringstream conf;
    // With daemon off the master stays our direct child, which stopping it and noticing its exit
    // depend on.
    conf << "daemon off;\n"
         << "master_process on;\n"
         << "worker_processes " << workers << ";\n"
         << "user root;\n"
         << "pid " << prefix << "/nginx.pid;\n"
         << "error_log stderr warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n"
         << "    access_log off;\n"
         << "    client_body_temp_path " << prefix << "/temp/body;\n"
         << "    proxy_temp_path " << prefix << "/temp/proxy;\n"
         << "    fastcgi_temp_path " << prefix << "/temp/fastcgi;\n"
         << "    uwsgi_temp_path " << prefix << "/temp/uwsgi;\n"
         << "    scgi_temp_path " << prefix << "/temp/scgi;\n"
         << "    keepalive_timeout 600s;\n"
         << "    keepalive_requests 100000000;\n"
         << "    server {\n"
         << "        listen unix:" << socket << " backlog=4096;\n"
         << "        location / {\n"
         << "            default_type application/json;\n"
         << "            return 200 '" << body << "';\n"
         << "        }\n"
         << "    }\n"
         << "}\n";
    const std::string conf_path = prefix + "/nginx.conf";
    std::ofstream(conf_path) << conf.str();
    (void)unlink(socket.c_str());
    vexo::test::ChildProcess child =
        Spawn({"/usr/sbin/nginx", "-e", "stderr", "-p", prefix, "-c", conf_path}, dir + "/nginx.log");
    WaitUntilConnects(socket, child, "nginx");
    return ServerProcess(std::move(child), socket, "nginx");
}

void PointHostSocketAt(const std::string &socket)
{
    const std::string staging = std::string(kHostSocketPath) + ".next";
    (void)unlink(staging.c_str());
    // symlink can't replace an existing name, so the link is made beside the old one and renamed
    // over it. A client connecting meanwhile meets the old link or the new one, and connections
    // already open stay with their server.
    if (symlink(socket.c_str(), staging.c_str()) != 0 || rename(staging.c_str(), kHostSocketPath) != 0) {
        Fail("pointing " + std::string(kHostSocketPath) + " at " + socket);
    }
}

}  // namespace vexo::bench
